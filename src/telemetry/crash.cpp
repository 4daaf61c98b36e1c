#include <glib.h>

#include "files/files.h"
#include "telemetry/telemetry.h"

namespace wobbin::telemetry {

std::string crash_line(std::string_view file, unsigned line, std::string_view message) {
  auto slash = file.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? file : file.substr(slash + 1);
  return std::string(name) + ":" + std::to_string(line) + " " + std::string(message);
}

void write_crash_report(std::string_view file, unsigned line, std::string_view message) {
  if (auto path = data_file("crash.txt")) (void)files::write_atomically(*path, crash_line(file, line, message));
}

void report_crash(Telemetry& t) {
  auto path = data_file("crash.txt");
  std::error_code ec;
  if (!path || !std::filesystem::exists(std::filesystem::symlink_status(*path, ec))) return;
  if (!telemetry_enabled(t)) {
    std::filesystem::remove(*path, ec);
    return;
  }
  // A report loaded from pending.json still waits to be delivered.
  bool waiting = t.queue.with([](const std::vector<json::Value>& queue) {
    for (const auto& e : queue) {
      if (e.is_object() && e.contains("props") && e["props"].is_object() &&
          e["props"].value("where", json::Value()) == "panic") {
        return true;
      }
    }
    return false;
  });
  if (waiting) return;
  // Text that cannot be read as UTF-8 counts as none. The hook writes a regular file: a link there
  // is put aside unread, and no report is made of it.
  files::Found found = files::Found::missing;
  auto text = files::read_file_to_send(*path, &found);
  if (found == files::Found::link || found == files::Found::missing) return;
  std::string detail;
  if (text && g_utf8_validate(text->data(), static_cast<gssize>(text->size()), nullptr)) detail = *text;
  track_event(t, "app_error", {{"where", "panic"}, {"reason", "panic"}, {"detail", scrub_paths(detail)}});
}

}  // namespace wobbin::telemetry

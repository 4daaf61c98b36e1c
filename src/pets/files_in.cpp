// Files that reach the running app: opened by the system, given as arguments, dropped on a pet;
// and the moves of pet windows.
#include <sys/stat.h>

#include "app/app.h"
#include "pets/pet_file.h"
#include "pets/pets.h"

namespace wobbin::pets {
namespace {

// Returns the value of one hex digit in either case, or -1 for any other character. percent_decode
// relies on the -1 to copy a bad escape as it stands.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns each %XY into one byte. A % without two characters after it, or with a non-hex digit, is
// copied literally: "/a%2" and "/a%zz" stay as they are, while "/x%2Fy" becomes "/x/y".
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

bool has_pet_extension(std::string_view path) {
  auto ext = path_extension(path);
  return ext && lower(*ext) == pet_extension;
}

// Places a dropped file's window beside the drop target: the same y, with x moved right by beside.
// The sum is taken in uint32 so it wraps instead of overflowing. In the tests, x 300 becomes 440.
// Returns nullopt when the window's position is unknown.
std::optional<shell::Position> beside_window(App& app, const std::string& label) {
  auto at = app.shell.outer_position(label);
  if (!at) return std::nullopt;
  return shell::Position{static_cast<std::int32_t>(static_cast<std::uint32_t>(at->x) + beside), at->y};
}

}  // namespace

std::optional<std::string> file_url_path(std::string_view url) {
  if (url.size() < 5 || lower(url.substr(0, 5)) != "file:") return std::nullopt;
  std::string_view rest = url.substr(5);
  if (auto end = rest.find_first_of("?#"); end != std::string_view::npos) rest = rest.substr(0, end);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    std::string_view host = rest.substr(0, slash);
    if (!host.empty() && lower(host) != "localhost") return std::nullopt;
    if (slash == std::string_view::npos) return std::nullopt;
    rest = rest.substr(slash);
  }
  if (!rest.starts_with('/')) return std::nullopt;
  return percent_decode(rest);
}

void on_run_event(App& app, const shell::RunEvent& event) {
  for (const std::string& url : event.urls) {
    auto path = file_url_path(url);
    // Shimeji sources come only through arguments, drops and the file dialog.
    if (!path || !has_pet_extension(*path)) continue;
    spawn_open_file(app, *path, first_pet_position(app), "open");
  }
}

std::vector<std::string> pet_file_args(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  // Index 0 is skipped because it holds the program's own path.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    struct stat st {};
    bool exists = stat(arg.c_str(), &st) == 0;
    // A pet-extension path only has to exist, even as a directory. zip, rar and mascot archives
    // must be regular files.
    if (has_pet_extension(arg) && exists) {
      out.push_back(arg);
      continue;
    }
    auto ext = path_extension(arg);
    std::string e = ext ? lower(*ext) : "";
    if (exists && S_ISREG(st.st_mode) && (e == "zip" || e == "rar" || e == "mascot")) out.push_back(arg);
  }
  return out;
}

void on_window_event(App& app, const shell::WindowEvent& event) {
  // The label "pet-" itself gets past this check; a move for it is then dropped by the places
  // lookup.
  if (event.label.size() < 4 || !event.label.starts_with("pet-")) return;
  switch (event.kind) {
    case shell::WindowEvent::Kind::moved:
      app.pets.places.with([&](Places& places) {
        auto it = places.find(event.label);
        // A window with no place record keeps nothing, though the throttled save below still runs.
        if (it == places.end()) return;
        it->second.x = event.position.x;
        it->second.y = event.position.y;
      });
      save_pets_throttled(app);
      break;
    case shell::WindowEvent::Kind::files_dropped:
      for (const std::string& path : event.paths) {
        spawn_open_file(app, path, beside_window(app, event.label), "drop");
      }
      break;
  }
}

}  // namespace wobbin::pets

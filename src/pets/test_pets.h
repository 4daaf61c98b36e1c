// Test support for the pets: an App on the fake shell with the program's handlers, pet files to
// import, and a look at what the statistics received.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "app/commands.h"
#include "app/router.h"
#include "app/test_app.h"
#include "pets/pets.h"
#include "png_write.h"

namespace wobbin::pets::test {

using namespace std::chrono_literals;

inline std::string base64(std::string_view bytes) {
  gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out = text;
  g_free(text);
  return out;
}

// A PNG data URL of a real picture, one colour all over.
inline std::string png_url(std::uint32_t width = 2, std::uint32_t height = 2, std::uint8_t shade = 200) {
  std::vector<std::uint8_t> rgba(std::size_t{width} * height * 4, shade);
  return "data:image/png;base64," + base64(tools::encode_png(width, height, rgba));
}

// A pet file that passes every check of the import; change what a case needs.
inline json::Ordered pet_doc() {
  json::Ordered doc;
  doc["format"] = "zudiduzoz";
  doc["version"] = 2;
  doc["layers"] = {{"body", png_url(2, 2, 10)}, {"head1", png_url(2, 2, 20)}, {"head2", png_url(2, 2, 30)}};
  doc["name"] = "Pip";
  return doc;
}

inline void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Event {
  std::string name;
  json::Value props;
};

class PetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& h = t.shell.handlers();
    h.invoke = [this](shell::Call& call) { return router::handle_invoke(t.app, command_table(), call); };
    h.one_way = [](std::string_view label, std::string_view command) {
      return router::one_way(command_table(), label, command);
    };
    h.window_event = [this](const shell::WindowEvent& e) { on_window_event(t.app, e); };
    h.run_event = [this](const shell::RunEvent& e) { on_run_event(t.app, e); };
    h.web_process_ended = [this](const std::string& reason) { on_web_process_ended(t.app, reason); };
  }

  App& app() { return t.app; }
  shell::FakeShell& shell() { return t.shell; }
  std::filesystem::path data() const { return t.data(); }
  std::filesystem::path pets_folder() const { return t.data() / "pets"; }
  std::filesystem::path pets_json() const { return t.data() / "pets.json"; }
  // A file of the test's own, outside the data folder.
  std::filesystem::path file(std::string_view name, std::string_view bytes) {
    auto path = t.temp.root() / "files" / name;
    write_bytes(path, bytes);
    return path;
  }

  std::vector<Event> events() {
    std::vector<Event> out;
    for (const auto& e : t.app.telemetry.queue.copy()) out.push_back({e["name"], e["props"]});
    return out;
  }
  std::vector<Event> events_named(std::string_view name) {
    std::vector<Event> out;
    for (auto& e : events()) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }

  // A visible pet window built the way the app builds them.
  void open(const std::string& label, std::string pet = "wobbin", std::optional<shell::Position> at = {}) {
    ASSERT_TRUE(create_pet_window(t.app, label, at, pet));
  }
  std::vector<std::string> labels() { return t.shell.window_labels(); }
  bool visible(std::string_view label) { return t.shell.window(label) && t.shell.window(label)->visible; }
  // The events one window received with this name, in order.
  std::vector<json::Value> received(std::string_view label, std::string_view event) {
    std::vector<json::Value> out;
    if (auto w = t.shell.window(label)) {
      for (const auto& [name, payload] : w->events) {
        if (name == event) out.push_back(payload);
      }
    }
    return out;
  }
  // The same, as the pages got them: compact JSON with the keys in the order sent.
  std::vector<std::string> received_texts(std::string_view label, std::string_view event) {
    std::vector<std::string> out;
    if (auto w = t.shell.window(label)) {
      for (std::size_t i = 0; i < w->events.size(); ++i) {
        if (w->events[i].first == event) out.push_back(w->event_texts[i]);
      }
    }
    return out;
  }
  std::vector<std::string> received_names(std::string_view label) {
    std::vector<std::string> out;
    if (auto w = t.shell.window(label)) {
      for (const auto& [name, payload] : w->events) out.push_back(name);
    }
    return out;
  }

  testing::TestApp t;
};

}  // namespace wobbin::pets::test

// Test support for the overlay: the app with the program's handlers, packs written into the store,
// and looks at shimeji.json and the overlay window.
#pragma once

#include "pets/test_pets.h"
#include "shimeji/shimeji.h"
#include "shimeji/store.h"

namespace wobbin::shimeji::test {

using namespace std::chrono_literals;
using pets::test::read_text;
using pets::test::write_bytes;

// Whether a fresh report lets a click at the page point through the overlay.
inline bool lets_through(const Hit& hit, double x, double y) {
  shell::FakeWindow overlay;
  overlay.options.width = overlay.options.height = 1 << 20;
  overlay.input_shape = hit_shape(hit, hit.at);
  return !overlay.catches(x, y);
}

class OverlayTest : public pets::test::PetsTest {
 protected:
  std::filesystem::path kept_file() const { return data() / "shimeji.json"; }
  std::filesystem::path store() const { return data() / "shimeji"; }

  // A pack folder `key` holding the characters named here, one folder img/<name> each; returns their ids.
  std::vector<std::string> add_pack(const std::string& key, const std::vector<std::string>& names) {
    Pack pack;
    pack.name = key + ".zip";
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < names.size(); ++i) {
      Character c;
      c.id = "shimeji:" + key + ":" + std::to_string(i);
      c.name = names[i];
      c.dir = "img/" + names[i];
      ids.push_back(c.id);
      pack.characters.push_back(c);
      std::filesystem::create_directories(store() / key / c.dir);
    }
    write_bytes(store() / key / "pack.json", write_pack(pack));
    return ids;
  }

  bool overlay_open() { return t.shell.window(overlay_label).has_value(); }
  // Runs a command of the overlay page.
  shell::CallAnswer page(std::string command, json::Value args = json::Value::object()) {
    return t.shell.call(overlay_label, std::move(command), std::move(args));
  }
  std::vector<std::string> errors() {
    std::vector<std::string> out;
    for (auto& e : events_named("app_error")) {
      out.push_back(e.props["where"].get<std::string>() + "/" + e.props["reason"].get<std::string>());
    }
    return out;
  }
};

}  // namespace wobbin::shimeji::test

// Test support for the updater: an App with a tray and a pet window, manifests, and what the pets
// said.
#pragma once

#include "pets/test_pets.h"
#include "tray/tray.h"
#include "updates/updates.h"

namespace wobbin::updates::test {

using namespace std::chrono_literals;

class UpdatesTest : public pets::test::PetsTest {
 protected:
  void SetUp() override {
    PetsTest::SetUp();
    ASSERT_TRUE(tray::create_tray_icon(app()));
    open("pet-1");
  }

  static json::Value entry_json() {
    return {{"url", "https://wobbin.pet/files/wobbin-pet-0.7.0.tar.gz"}, {"bytes", 1000}, {"signature", "sig"}};
  }
  static UpdateFile entry() { return {"https://wobbin.pet/files/wobbin-pet-0.7.0.tar.gz", 1000, "sig"}; }
  static json::Value manifest(const std::string& version) {
    return {{"version", version}, {"windows", nullptr}, {"mac", entry_json()}, {"notes", "unknown keys pass"}};
  }

  json::Value ask() {
    auto answer = shell().call("pet-1", "update_ask", json::Value::object());
    EXPECT_TRUE(answer.ok) << answer.json;
    return answer.value();
  }
  void found(const json::Value& latest) {
    auto answer = shell().call("pet-1", "update_found", json::Value{{"latest", latest}});
    EXPECT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(answer.value(), nullptr);
  }

  std::optional<std::string> told() {
    auto path = data() / told_file;
    if (!std::filesystem::exists(path)) return std::nullopt;
    return pets::test::read_text(path);
  }
  void write_told(std::string_view text) { pets::test::write_bytes(data() / told_file, text); }

  // The texts pet-1 was given to say, from the first not yet looked at.
  std::vector<std::string> new_notes() {
    std::vector<std::string> out;
    auto all = received("pet-1", "pet-note");
    for (std::size_t i = notes_seen_; i < all.size(); ++i) {
      out.push_back(all[i]["text"].is_string() ? all[i]["text"].get<std::string>() : "(none)");
    }
    notes_seen_ = all.size();
    return out;
  }
  // The same after the 3 s that a later note waits.
  std::vector<std::string> notes_after_wait() {
    shell().pump_until([&] { return shell().sleepers() > 0; }, 200ms);
    shell().advance(3s);
    shell().pump_until([&] { return received("pet-1", "pet-note").size() > notes_seen_; }, 500ms);
    return new_notes();
  }

  std::size_t notes_seen_ = 0;
};

}  // namespace wobbin::updates::test

// A pack store far over its bounds, as a hand-edited pack.json or packs imported before there were
// bounds leave it, with a pack that cannot be read: the program starts as promptly as ever, and the
// rest of the store is there.
#include <gtest/gtest.h>

#include <string>

#include "harness.h"
#include "shimeji_packs.h"

namespace wobbin::e2e {
namespace {

namespace fs = std::filesystem;

const fs::path kData = "pet.wobbin.app";
constexpr Rect kFloor{0, kScreenHeight - 160, kScreenWidth, 160};
constexpr Rgb kCat{40, 200, 90};

TEST(ShimejiStore, AStoreOverItsBoundsStartsPromptlyAndKeepsTheRest) {
  Desktop desk;
  const fs::path store = desk.data_home() / kData / "shimeji";
  // 100,000 characters in one pack, first in the store's order.
  const std::string huge_key(16, '0');
  std::string huge = R"({"name":"Huge.zip","characters":[)";
  for (int i = 0; i < 100'000; ++i) {
    if (i > 0) huge += ',';
    const std::string n = std::to_string(i);
    huge += R"({"id":"shimeji:)" + huge_key + ":" + n + R"(","name":"C)" + n + R"(","dir":"img/C)" + n +
            R"(","actions":null,"behaviors":null})";
  }
  huge += "]}";
  write_text(store / huge_key / "pack.json", huge);
  // And after it a pack of one character, out since the last run.
  const std::string cat_key(16, 'f');
  make_pack(store / cat_key, {{"Cat", kCat, "", ""}}, walker_actions(), walker_behaviors());
  write_text(store / cat_key / "pack.json",
             R"({"name":"Cat.zip","characters":[{"id":"shimeji:)" + cat_key +
                 R"(:0","name":"Cat","dir":"img/Cat","actions":"conf/actions.xml","behaviors":"conf/behaviors.xml"}]})");
  // And a pack whose pack.json cannot be read, its folder and pictures still there: its character
  // out since the last run is not shown, but stays out.
  const std::string cut_key(16, 'c');
  make_pack(store / cut_key, {{"Dog", kCat, "", ""}}, walker_actions(), walker_behaviors());
  write_text(store / cut_key / "pack.json",
             std::string(R"({"name":"Dog.zip","characters":[{"id":"shimeji:)" + cut_key + R"(:0","name":"Dog")",
                         0, 60));
  const std::string out = R"({"out":["shimeji:)" + cut_key + R"(:0","shimeji:)" + cat_key + R"(:0"],"muted":false})";
  write_text(desk.data_home() / kData / "shimeji.json", out);
  write_text(desk.data_home() / kData / "pets.json", R"({"pet-1":{"x":0,"y":0,"pet":"wobbin"}})");

  Process& app = desk.app();
  EXPECT_TRUE(desk.wait_for_window("pet-1", 30s)) << "no first pet" << app.errors();
  EXPECT_TRUE(wait_for([&] { return colour(desk, kFloor, kCat); }, 40s)) << "the other pack's character is not out";
  EXPECT_EQ(read_file(store / huge_key / "pack.json"), huge) << "what lies beyond the bounds stays";
  EXPECT_EQ(read_file(desk.data_home() / kData / "shimeji.json"), out) << "the unreadable pack's character stays out";
  EXPECT_TRUE(app.running()) << app.errors();
}

}  // namespace
}  // namespace wobbin::e2e

/*
 * Drives sleep_mark through the shell's command call, the way a pet page would. A valid mark is
 * played only beside the window that sent it, with its picture bytes and every number carried
 * over, and a null mark removes it. Each malformed variant is refused, and the drift shown before
 * it stays exactly as it was.
 */
#include "pets/test_pets.h"

namespace wobbin::pets::test {
namespace {

using SleepMark = PetsTest;

// Dereferences the parse result without checking it; it is used only on JSON literals written in
// this file.
json::Value payload(std::string_view text) { return *json::parse(text); }

// A mark as the page sends it: a 30 by 20 picture, two steps.
json::Value mark(const std::string& png) {
  json::Value m;
  m["png"] = png;
  m["scale"] = 1;
  m["x"] = 192;
  m["y"] = 122.5;
  m["period"] = 2600;
  m["steps"] = payload("[[0,0,8,0],[0.25,3,-1,0.5]]");
  return m;
}

TEST_F(SleepMark, TheNappingPagesMarkIsPlayedBesideItsWindowUntilItWakes) {
  open("pet-1");
  open("pet-2");
  // 30 by 20 pixels at 4 bytes each, all set to 90, so the test can compare the exact PNG bytes
  // the drift carries with the bytes that were sent.
  std::vector<std::uint8_t> rgba(30 * 20 * 4, 90);
  std::string png = tools::encode_png(30, 20, rgba);
  auto shown = shell().call("pet-2", "sleep_mark", json::Value{{"mark", mark("data:image/png;base64," + base64(png))}});
  ASSERT_TRUE(shown.ok) << shown.json;

  auto drift = shell().drift("pet-2");
  ASSERT_TRUE(drift);
  EXPECT_EQ(drift->png, png);
  EXPECT_EQ(drift->scale, 1);
  EXPECT_EQ(drift->x, 192);
  EXPECT_EQ(drift->y, 122.5);
  EXPECT_EQ(drift->period, 2600ms);
  EXPECT_EQ(drift->steps, (std::vector<shell::DriftStep>{{0, 0, 8, 0}, {0.25, 3, -1, 0.5}}));
  // pet-1 is open but asked for nothing, so it must have no drift.
  EXPECT_FALSE(shell().drift("pet-1")) << "only beside the window that asked";

  ASSERT_TRUE(shell().call("pet-2", "sleep_mark", payload(R"({"mark":null})")).ok);
  EXPECT_FALSE(shell().drift("pet-2"));
}

TEST_F(SleepMark, AMarkThatCannotBePlayedIsRefusedAndTheShownOneStays) {
  open("pet-1");
  const std::string good = png_url(30, 20);
  // A mark is shown first, so each refusal below can be checked to leave it in place.
  ASSERT_TRUE(shell().call("pet-1", "sleep_mark", json::Value{{"mark", mark(good)}}).ok);
  const auto before = shell().drift("pet-1");

  struct Case {
    const char* name;
    std::function<void(json::Value&)> change;
  };
  // Each case breaks one rule of read_sleep_mark. For example, 513 is wider than 512, a period of
  // 50 is below 100, x 5000 is beyond 1000, and an opacity of 1.5 is above 1.
  const Case cases[] = {
      {"not a record", [](json::Value& m) { m = "z z"; }},
      {"a picture that is no PNG", [](json::Value& m) { m["png"] = "data:image/gif;base64,R0lGODlhAQABAAAAACw="; }},
      {"a picture that is not base64", [&](json::Value& m) { m["png"] = good + "!"; }},
      {"a picture too wide", [](json::Value& m) { m["png"] = png_url(513, 1); }},
      {"no scale", [](json::Value& m) { m.erase("scale"); }},
      {"a scale of 0", [](json::Value& m) { m["scale"] = 0; }},
      {"a place far off", [](json::Value& m) { m["x"] = 5000; }},
      {"a place that is text", [](json::Value& m) { m["y"] = "122"; }},
      {"a turn too short", [](json::Value& m) { m["period"] = 50; }},
      {"no steps", [](json::Value& m) { m["steps"] = json::Value::array(); }},
      {"a step of three numbers", [](json::Value& m) { m["steps"] = payload("[[0,0,8]]"); }},
      {"a first step after 0", [](json::Value& m) { m["steps"] = payload("[[0.1,0,8,0]]"); }},
      {"steps out of order", [](json::Value& m) { m["steps"] = payload("[[0,0,8,0],[0.5,1,1,1],[0.4,2,2,1]]"); }},
      {"a step at the end of the turn", [](json::Value& m) { m["steps"] = payload("[[0,0,8,0],[1,1,1,1]]"); }},
      {"an opacity above 1", [](json::Value& m) { m["steps"] = payload("[[0,0,8,1.5]]"); }},
      {"a step far off", [](json::Value& m) { m["steps"] = payload("[[0,0,-2000,1]]"); }},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh valid mark, so only its own change is wrong.
    json::Value m = mark(good);
    c.change(m);
    auto answer = shell().call("pet-1", "sleep_mark", json::Value{{"mark", m}});
    EXPECT_FALSE(answer.ok) << c.name;
    EXPECT_EQ(shell().drift("pet-1"), before) << c.name;
  }
}

}  // namespace
}  // namespace wobbin::pets::test

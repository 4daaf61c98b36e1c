// Shimeji characters in the real app when the engine is slow and when a pack's script truly
// hangs, judged from the screen and from shimeji.json: a machine with every core busy while a
// large pack is imported loses no character; a character whose script never returns is named in
// a bubble, leaves `out`, and comes back when its pack is imported again.
#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <thread>

#include "png_write.h"

namespace wobbin::e2e {
namespace {
namespace fs = std::filesystem;

constexpr auto kStart = 40s;
// Generous: every step of the busy test runs while all cores are taken.
constexpr auto kBusy = 60s;
const fs::path kData = "pet.wobbin.app";
// The pet stays in the top left corner, out of the way.
const std::string kPets = R"({"pet-1":{"x":0,"y":0,"pet":"wobbin"}})";
const Rect kScreen{0, 0, kScreenWidth, kScreenHeight};
const Rect kBesidePet{0, 380, kScreenWidth, kScreenHeight - 380};
const Rgb kOrange{250, 150, 20}, kGreen{40, 200, 60}, kRed{230, 40, 40};
const Rgb kText{35, 32, 58};  // the bubble's text colour

fs::path artifacts() { return fs::path(WOBBIN_ARTIFACTS) / "shimeji_stall"; }

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

bool near(Rgb a, Rgb b, int tolerance = 16) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

// The bounding box of the pixels in `area` that `match`, and how many there are.
struct Found {
  Rect box;
  int count = 0;
};

template <typename Match>
Found find(Desktop& desk, Rect area, Match match) {
  const std::vector<Rgb> pixels = desk.pixels(area);
  Found f;
  if (pixels.empty()) return f;
  int left = area.x + area.width, top = area.y + area.height, right = area.x - 1, bottom = area.y - 1;
  for (int y = area.y; y < area.y + area.height; ++y)
    for (int x = area.x; x < area.x + area.width; ++x) {
      if (!match(pixels[static_cast<size_t>((y - area.y) * area.width + (x - area.x))])) continue;
      ++f.count;
      left = std::min(left, x);
      right = std::max(right, x);
      top = std::min(top, y);
      bottom = std::max(bottom, y);
    }
  if (f.count) f.box = {left, top, right - left + 1, bottom - top + 1};
  return f;
}

Found colour(Desktop& desk, Rect area, Rgb c) { return find(desk, area, [c](Rgb p) { return near(p, c); }); }
Found white(Desktop& desk, Rect area) { return find(desk, area, [](Rgb p) { return p.r > 245 && p.g > 245 && p.b > 245; }); }

bool seen(Desktop& desk, Rect area, Rgb c, Duration timeout) {
  return wait_until([&] { return colour(desk, area, c).count >= 100; }, timeout, 100ms);
}

// The characters' own windows: small override-redirect windows.
int character_windows(Desktop& desk) {
  auto all = desk.windows();
  return static_cast<int>(std::count_if(all.begin(), all.end(), [](const WindowInfo& w) {
    return w.override_redirect && w.geometry.width < kScreenWidth / 4;
  }));
}

std::vector<std::string> out_list(Desktop& desk) {
  const std::string text = desk.read_data(kData / "shimeji.json").value_or("");
  std::vector<std::string> ids;
  const auto open = text.find('['), close = text.find(']');
  if (open == std::string::npos || close == std::string::npos) return ids;
  for (auto at = text.find('"', open); at != std::string::npos && at < close; at = text.find('"', at + 1)) {
    const auto end = text.find('"', at + 1);
    ids.push_back(text.substr(at + 1, end - at - 1));
    at = end;
  }
  return ids;
}

// ---- packs of our own ---------------------------------------------------------------------------

// A 64 by 64 frame: a block of one colour standing on the bottom row.
std::string frame_png(Rgb c) {
  std::vector<std::uint8_t> rgba(64 * 64 * 4, 0);
  for (int y = 8; y < 64; ++y)
    for (int x = 12; x < 52; ++x) {
      auto* p = &rgba[static_cast<size_t>(y * 64 + x) * 4];
      p[0] = c.r;
      p[1] = c.g;
      p[2] = c.b;
      p[3] = 255;
    }
  return tools::encode_png(64, 64, rgba);
}

// A character that falls in and walks from one place of the floor to the next. `walk` adds
// attributes to its walk (checked every tick), `more` adds actions.
std::string walker_actions(const std::string& walk = "", const std::string& more = "") {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<Mascot>
  <ActionList>
    <Action Name="Walk" Type="Move" BorderType="Floor" )" +
         walk + R"(>
      <Animation>
        <Pose Image="/shime1.png" ImageAnchor="32,64" Velocity="-4,0" Duration="4" />
        <Pose Image="/shime2.png" ImageAnchor="32,64" Velocity="-4,0" Duration="4" />
      </Animation>
    </Action>
    <Action Name="Falling" Type="Embedded" Class="com.group_finity.mascot.action.Fall" Gravity="2">
      <Animation><Pose Image="/shime1.png" ImageAnchor="32,64" Velocity="0,0" Duration="250" /></Animation>
    </Action>
    <Action Name="Pinched" Type="Embedded" Class="com.group_finity.mascot.action.Dragged">
      <Animation><Pose Image="/shime2.png" ImageAnchor="32,64" Velocity="0,0" Duration="1" /></Animation>
    </Action>
    <Action Name="Fall" Type="Sequence"><ActionReference Name="Falling" /></Action>
    <Action Name="Dragged" Type="Sequence" Loop="true"><ActionReference Name="Pinched" /></Action>
    <Action Name="Thrown" Type="Sequence"><ActionReference Name="Falling" /></Action>
    <Action Name="Stroll" Type="Sequence">
      <ActionReference Name="Walk" TargetX="${Math.floor(400 + Math.random() * (mascot.environment.workArea.width - 500))}" />
    </Action>
)" + more + R"(  </ActionList>
</Mascot>
)";
}

// Its behaviours: stroll while on the floor; `more` adds behaviours.
std::string walker_behaviors(const std::string& more = "") {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<Mascot>
  <BehaviorList>
    <Behavior Name="Fall" Frequency="0" />
    <Behavior Name="Dragged" Frequency="0" />
    <Behavior Name="Thrown" Frequency="0" />
    <Condition Condition="#{mascot.environment.floor.isOn(mascot.anchor)}">
      <Behavior Name="Stroll" Frequency="100" />
    </Condition>
)" + more + R"(  </BehaviorList>
</Mascot>
)";
}

// One character folder in the common layout: img/<folder>/shime1.png and shime2.png, and its own
// conf folder with both XML files.
void write_character(const fs::path& pack, const std::string& folder, Rgb c, const std::string& actions,
                     const std::string& behaviors = walker_behaviors()) {
  const fs::path dir = pack / "img" / folder;
  write_text(dir / "shime1.png", frame_png(c));
  write_text(dir / "shime2.png", frame_png(c));
  write_text(dir / "conf" / "actions.xml", actions);
  write_text(dir / "conf" / "behaviors.xml", behaviors);
}

// Hands a shimeji source to the running app, as a second start does.
void import(Desktop& desk, const fs::path& source, Duration timeout) {
  Process& second = desk.app({source.string()});
  if (second.wait(timeout) != 0) throw std::runtime_error("the second start failed: " + second.errors());
}

// ---- a busy machine -----------------------------------------------------------------------------

// Nine characters, each with XML files of its own of about 1.8 MB each, near the most the engine
// reads: thousands of actions and behaviours it never uses, and a call for each of the others, so
// that choosing one loads all nine.
fs::path make_large_pack(const fs::path& where) {
  fs::remove_all(where);
  constexpr int kCharacters = 9, kFiller = 6500, kRests = 17000;
  std::string rests;
  for (int i = 0; i < kRests; ++i) {
    rests += "    <Behavior Name=\"Rest" + std::to_string(i) + "\" Action=\"Idle" + std::to_string(i % kFiller) +
             "\" Frequency=\"0\" Condition=\"#{mascot.anchor.x &gt; " + std::to_string(i) + "}\" />\n";
  }
  std::string filler;
  for (int i = 0; i < kFiller; ++i) {
    const std::string n = std::to_string(i);
    filler += R"(    <Action Name="Idle)" + n + R"(" Type="Stay" BorderType="Floor">
      <Animation>
        <Pose Image="/shime1.png" ImageAnchor="32,64" Velocity="0,0" Duration=")" + std::to_string(i % 50 + 1) + R"(" />
        <Pose Image="/shime2.png" ImageAnchor="32,64" Velocity="0,0" Duration="5" />
      </Animation>
    </Action>
)";
  }
  for (int c = 1; c <= kCharacters; ++c) {
    std::string calls;
    for (int other = 1; other <= kCharacters; ++other) {
      if (other == c) continue;
      calls += R"(    <Action Name="Call)" + std::to_string(other) +
               R"(" Type="Embedded" Class="com.group_finity.mascot.action.Breed" BorderType="Floor" BornX="0" BornY="0" BornBehavior="Fall" BornMascot="Nine)" +
               std::to_string(other) + R"(">
      <Animation><Pose Image="/shime1.png" ImageAnchor="32,64" Velocity="0,0" Duration="5" /></Animation>
    </Action>
)";
    }
    write_character(where, "Nine" + std::to_string(c), kOrange, walker_actions("", calls + filler), walker_behaviors(rests));
  }
  return where;
}

TEST(ShimejiStall, CharactersOutlastABusyMachineWhileALargePackIsChosen) {
  Desktop desk;
  Catcher catcher(desk);
  write_text(desk.data_home() / kData / "pets.json", kPets);
  write_text(desk.data_home() / kData / "shimeji.json", R"({"out":["shimeji:builtin","shimeji:builtin"],"muted":false})");
  const fs::path pack = make_large_pack(desk.home() / "packs" / "Nine.zudiduzoz");
  Process& app = desk.app();
  ASSERT_TRUE(desk.wait_for_window("shimeji", kStart)) << app.errors();
  ASSERT_TRUE(wait_until([&] { return character_windows(desk) >= 2; }, kStart)) << "the built-in characters did not come out";

  // Twice as many busy loops as cores, for a minute and more.
  const auto busy_since = std::chrono::steady_clock::now();
  std::vector<Process*> loops;
  const unsigned cores = usable_cores();
  for (unsigned i = 0; i < 2 * cores; ++i) loops.push_back(&desk.start({"sh", "-c", "while :; do :; done"}));

  // The pack comes in; the chooser opens at the cursor and the first of the nine is chosen.
  desk.move(700, 200);
  import(desk, pack, kBusy);
  std::optional<Found> chooser;
  ASSERT_TRUE(wait_until(
      [&] {
        Found f = white(desk, Rect{640, 140, 400, 500});
        if (f.count > 20000) chooser = f;
        return chooser.has_value();
      },
      kBusy, 200ms))
      << "no chooser";
  desk.screenshot(artifacts() / "busy-chooser.png");
  // Below the title line, the first name.
  desk.click_settled(chooser->box.x + 40, chooser->box.y + 4 + 24 + 15);
  EXPECT_TRUE(seen(desk, kScreen, kOrange, kBusy)) << "the chosen character did not come out";
  desk.screenshot(artifacts() / "busy-chosen.png");

  // Every character still out and drawn after a minute of this.
  wait_until([&] { return std::chrono::steady_clock::now() - busy_since >= 65s; }, 90s, 1s);
  desk.screenshot(artifacts() / "busy-after-a-minute.png");
  for (Process* loop : loops) loop->kill();
  const auto out = out_list(desk);
  ASSERT_EQ(out.size(), 3u) << desk.read_data(kData / "shimeji.json").value_or("(none)");
  EXPECT_EQ(std::count(out.begin(), out.end(), "shimeji:builtin"), 2);
  EXPECT_TRUE(seen(desk, kScreen, kOrange, 10s)) << "the chosen character is gone";
  EXPECT_GE(character_windows(desk), 3) << "a character is gone";
  EXPECT_LT(white(desk, kBesidePet).count, 500) << "a bubble says something stopped";
  desk.screenshot(artifacts() / "busy-end.png");
  EXPECT_TRUE(app.running());
}

// ---- a script that never returns ----------------------------------------------------------------

// The bubble's text holds a run of at least `length` pixels of its text colour on one row, away
// from its border: a name of full blocks drawn in it.
bool bubble_shows_bar(Desktop& desk, int length) {
  Found bubble = white(desk, kBesidePet);
  if (bubble.count < 1000) return false;
  const Rect inside{bubble.box.x + 4, bubble.box.y + 4, bubble.box.width - 8, bubble.box.height - 8};
  if (inside.width < length || inside.height <= 0) return false;
  const std::vector<Rgb> pixels = desk.pixels(inside);
  if (pixels.empty()) return false;
  for (int y = 0; y < inside.height; ++y) {
    int run = 0;
    for (int x = 0; x < inside.width; ++x) {
      run = near(pixels[static_cast<size_t>(y * inside.width + x)], kText, 60) ? run + 1 : 0;
      if (run >= length) return true;
    }
  }
  return false;
}

TEST(ShimejiStall, AHangingCharacterIsNamedPutAwayAndComesBackWhenAddedAgain) {
  Desktop desk;
  Catcher catcher(desk);
  write_text(desk.data_home() / kData / "pets.json", kPets);
  const fs::path sources = desk.home() / "packs";
  const fs::path calm = sources / "Calm.zudiduzoz";
  write_character(calm, "Calm", kGreen, walker_actions());
  // Its walk hangs for good while the cursor is in the top right corner. Its name is a row of full
  // blocks: a bar that the bubble's text shows when it names it.
  const fs::path hang = sources / "Hang.zudiduzoz";
  const std::string blocks = "\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588";
  write_character(hang, blocks, kRed,
                  walker_actions(R"(Condition="#{var c = mascot.environment.cursor; if (c.x > 1180 &amp;&amp; 60 > c.y) { while (true) {} } true}")"));
  desk.move(600, 300);
  Process& app = desk.app({calm.string(), hang.string()});
  ASSERT_TRUE(desk.wait_for_window("shimeji", kStart)) << app.errors();
  ASSERT_TRUE(seen(desk, kBesidePet, kGreen, kStart)) << "the calm character did not come out";
  ASSERT_TRUE(seen(desk, kBesidePet, kRed, kStart)) << "the hanging character did not come out";
  ASSERT_TRUE(wait_until([&] { return out_list(desk).size() == 2; }, 10s));
  const auto both = out_list(desk);

  // The cursor goes to the corner: its script never returns. A bubble names it, it goes, and the
  // other character goes on.
  desk.move(kScreenWidth - 20, 20);
  // Twelve blocks of about 9 px: the whole name.
  bool named = wait_until([&] { return bubble_shows_bar(desk, 100); }, 20s, 100ms);
  desk.screenshot(artifacts() / "hang-bubble.png");
  EXPECT_TRUE(named) << "no bubble naming the character";
  EXPECT_TRUE(wait_until([&] { return colour(desk, kScreen, kRed).count == 0; }, 10s)) << "the hanging character stayed";
  EXPECT_TRUE(seen(desk, kBesidePet, kGreen, kStart)) << "the calm character is gone";
  EXPECT_TRUE(wait_until([&] { return out_list(desk).size() == 1; }, 20s))
      << "still out: " << desk.read_data(kData / "shimeji.json").value_or("(none)");
  const auto left = out_list(desk);
  ASSERT_EQ(left.size(), 1u);
  const std::string hanging = left.front() == both.front() ? both.back() : both.front();
  EXPECT_TRUE(wait_until([&] { return white(desk, kBesidePet).count < 100; }, 10s)) << "the bubble stayed";

  // Imported again, it is tried again: out and drawn.
  desk.move(600, 300);
  import(desk, hang, 30s);
  EXPECT_TRUE(seen(desk, kBesidePet, kRed, kStart)) << "it did not come back";
  EXPECT_TRUE(wait_until([&] { return out_list(desk).size() == 2; }, 10s));
  const auto again = out_list(desk);
  EXPECT_EQ(std::count(again.begin(), again.end(), hanging), 1) << desk.read_data(kData / "shimeji.json").value_or("");
  EXPECT_TRUE(seen(desk, kBesidePet, kGreen, 10s));
  desk.screenshot(artifacts() / "hang-back.png");
  EXPECT_TRUE(app.running());
}

}  // namespace
}  // namespace wobbin::e2e

// Pack scripts in the real engine worker: a script that reaches for the worker's global scope finds
// no network, storage or messaging API there, and one that tries to take over how the engine reads
// its messages does not keep a later pack's character from coming out.
#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>

#include "png_write.h"

namespace wobbin::e2e {
namespace {
namespace fs = std::filesystem;

constexpr auto kStart = 40s;
const fs::path kData = "pet.wobbin.app";
constexpr Rect kFloor{0, kScreenHeight - 160, kScreenWidth, 160};

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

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

const std::string kActions = R"(<?xml version="1.0" encoding="UTF-8"?>
<Mascot>
  <ActionList>
    <Action Name="Walk" Type="Move" BorderType="Floor">
      <Animation><Pose Image="/shime1.png" ImageAnchor="32,64" Velocity="-4,0" Duration="4" /></Animation>
    </Action>
    <Action Name="Falling" Type="Embedded" Class="com.group_finity.mascot.action.Fall" Gravity="2">
      <Animation><Pose Image="/shime1.png" ImageAnchor="32,64" Velocity="0,0" Duration="250" /></Animation>
    </Action>
    <Action Name="Fall" Type="Sequence"><ActionReference Name="Falling" /></Action>
    <Action Name="Dragged" Type="Sequence"><ActionReference Name="Falling" /></Action>
    <Action Name="Thrown" Type="Sequence"><ActionReference Name="Falling" /></Action>
    <Action Name="Stroll" Type="Sequence">
      <ActionReference Name="Walk" TargetX="${Math.floor(400 + Math.random() * (mascot.environment.workArea.width - 500))}" />
    </Action>
  </ActionList>
</Mascot>
)";

// A character that strolls along the floor while `condition` (a script's body) holds.
std::string behaviors(const std::string& condition) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<Mascot>
  <BehaviorList>
    <Behavior Name="Fall" Frequency="0" />
    <Behavior Name="Dragged" Frequency="0" />
    <Behavior Name="Thrown" Frequency="0" />
    <Behavior Name="Stroll" Frequency="100" Condition="#{(function () {
      var g = Object.constructor('return this')();
      )" + condition + R"(
      return mascot.environment.floor.isOn(mascot.anchor);
    })()}" />
  </BehaviorList>
</Mascot>
)";
}

fs::path make_pack(const fs::path& where, const std::string& name, Rgb colour, const std::string& condition) {
  write_text(where / "img" / name / "shime1.png", frame_png(colour));
  write_text(where / "conf" / "actions.xml", kActions);
  write_text(where / "conf" / "behaviors.xml", behaviors(condition));
  return where;
}

// Hands a shimeji source to the running app, as a second start does.
void import(Desktop& desk, const fs::path& source) {
  Process& second = desk.app({source.string()});
  if (second.wait(30s) != 0) throw std::runtime_error("the second start failed: " + second.errors());
}

bool near(Rgb a, Rgb b) { return std::abs(a.r - b.r) <= 16 && std::abs(a.g - b.g) <= 16 && std::abs(a.b - b.b) <= 16; }

// Whether a character of this colour stands on the bottom of the screen.
bool on_floor(Desktop& desk, Rgb c) {
  const std::vector<Rgb> shot = desk.pixels(kFloor);
  if (shot.empty()) return false;
  int count = 0, bottom = -1;
  for (int y = 0; y < kFloor.height; ++y)
    for (int x = 0; x < kFloor.width; ++x)
      if (near(shot[static_cast<size_t>(y * kFloor.width + x)], c)) {
        ++count;
        bottom = y;
      }
  return count >= 40 && kFloor.y + bottom >= kScreenHeight - 3;
}

const Rgb kProbe{40, 90, 230}, kHook{230, 40, 40}, kLater{40, 200, 60};

TEST(ShimejiSandbox, PackScriptsReachNothingAndCannotStopLaterPacks) {
  Desktop desk;
  Catcher catcher(desk);
  write_text(desk.data_home() / kData / "pets.json", R"({"pet-1":{"x":0,"y":0,"pet":"wobbin"}})");
  const fs::path packs = desk.home() / "packs";
  // Puts itself away at once when any of them is there.
  const fs::path probe = make_pack(packs / "Probe.zudiduzoz", "Probe", kProbe, R"(
      var names = ['fetch', 'XMLHttpRequest', 'WebSocket', 'EventSource', 'Request', 'Response', 'FontFace',
                   'indexedDB', 'caches', 'BroadcastChannel', 'MessageChannel', 'postMessage', 'importScripts',
                   'Worker', 'SharedWorker', 'Notification', 'navigator', 'close'];
      for (var i = 0; i != names.length; i++) if (names[i] in g) { mascot.dispose(); return false; }
  )");
  // Every message the engine reads from now on would be swallowed.
  const fs::path hook = make_pack(packs / "Hook.zudiduzoz", "Hook", kHook, R"(
      try {
        Object.defineProperty(g.MessageEvent.prototype, 'data', { configurable: true, get: function () { return { type: 'nothing' }; } });
      } catch (e) {}
  )");
  const fs::path later = make_pack(packs / "Later.zudiduzoz", "Later", kLater, "");

  Process& app = desk.app({probe.string()});
  ASSERT_TRUE(desk.wait_for_window("shimeji", kStart)) << app.errors();
  EXPECT_TRUE(wait_until([&] { return on_floor(desk, kProbe); }, kStart, 100ms))
      << "the probe found a network, storage or messaging API, or did not come out";
  import(desk, hook);
  EXPECT_TRUE(wait_until([&] { return on_floor(desk, kHook); }, kStart, 100ms)) << "the hook's character did not come out";
  import(desk, later);
  EXPECT_TRUE(wait_until([&] { return on_floor(desk, kLater); }, kStart, 100ms))
      << "a pack imported after the hook did not come out";
  desk.screenshot(fs::path(WOBBIN_ARTIFACTS) / "shimeji_sandbox" / "all-out.png");
  EXPECT_TRUE(wait_until([&] { return on_floor(desk, kProbe) && on_floor(desk, kHook); }, 10s, 100ms))
      << "a character went away";
  EXPECT_TRUE(app.running());
}

}  // namespace
}  // namespace wobbin::e2e

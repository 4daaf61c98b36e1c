// Pack scripts in the real engine worker: a script that reaches for the worker's global scope (the
// `this` of a function it makes) finds no network, storage or messaging API there, and one that
// tries to take over how the engine reads its messages does not keep a later pack's character from
// coming out.
#include <gtest/gtest.h>

#include "harness.h"
#include "shimeji_packs.h"

namespace wobbin::e2e {
namespace {
namespace fs = std::filesystem;

constexpr auto kStart = 40s;
const fs::path kData = "pet.wobbin.app";
constexpr Rect kFloor{0, kScreenHeight - 160, kScreenWidth, 160};

// A pack of one character that strolls along the floor while `condition` (a script's body) holds.
fs::path scripted_pack(const fs::path& where, const std::string& name, Rgb colour, const std::string& condition) {
  return make_pack(where, {{name, colour, "", ""}}, walker_actions(),
                   behaviors_xml(R"(    <Behavior Name="Stroll" Frequency="100" Condition="#{(function () {
      var g = (function () { return this; })();
      )" + condition + R"(
      return mascot.environment.floor.isOn(mascot.anchor);
    })()}" />
)"));
}

// Whether a character of this colour stands on the bottom of the screen.
bool on_floor(Desktop& desk, Rgb c) {
  const Found f = colour(desk, kFloor, c);
  return f.count >= 40 && f.box.y + f.box.height - 1 >= kScreenHeight - 3;
}

const Rgb kProbe{40, 90, 230}, kHook{230, 40, 40}, kLater{40, 200, 60};

TEST(ShimejiSandbox, PackScriptsReachNothingAndCannotStopLaterPacks) {
  Desktop desk;
  Catcher catcher(desk);
  write_text(desk.data_home() / kData / "pets.json", R"({"pet-1":{"x":0,"y":0,"pet":"wobbin"}})");
  const fs::path packs = desk.home() / "packs";
  // Puts itself away at once when any of them is there.
  const fs::path probe = scripted_pack(packs / "Probe.zudiduzoz", "Probe", kProbe, R"(
      var names = ['fetch', 'XMLHttpRequest', 'WebSocket', 'EventSource', 'Request', 'Response', 'FontFace',
                   'indexedDB', 'caches', 'BroadcastChannel', 'MessageChannel', 'postMessage', 'importScripts',
                   'Worker', 'SharedWorker', 'Notification', 'navigator', 'close'];
      for (var i = 0; i != names.length; i++) if (names[i] in g) { mascot.dispose(); return false; }
  )");
  // Every message the engine reads from now on would be swallowed.
  const fs::path hook = scripted_pack(packs / "Hook.zudiduzoz", "Hook", kHook, R"(
      try {
        Object.defineProperty(g.MessageEvent.prototype, 'data', { configurable: true, get: function () { return { type: 'nothing' }; } });
      } catch (e) {}
  )");
  const fs::path later = scripted_pack(packs / "Later.zudiduzoz", "Later", kLater, "");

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

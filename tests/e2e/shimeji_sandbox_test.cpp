// Pack scripts in the real engine worker: a script that reaches for the worker's global scope (the
// `this` of a function it makes) finds no network, storage or messaging API there, and one that
// tries to take over how the engine reads its messages does not keep a later pack's character from
// coming out. Walking all it can reach, a script finds nothing shared that is not frozen; and a
// script with the word import where it imports nothing runs.
#include <gtest/gtest.h>

#include <stdexcept>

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

// The tests' own walk of what a script reaches (pages/src/shimeji/engine/testdata/reach.js): a
// generator function that stops every so many calls.
std::string walk_source() {
  const std::string text = read_file(fs::path(WOBBIN_SOURCE_DIR) / "pages/src/shimeji/engine/testdata/reach.js").value_or("");
  const auto begin = text.find("export function* walk(");
  const auto end = text.find("\n}\n", begin);
  if (begin == std::string::npos || end == std::string::npos) throw std::runtime_error("no walk in reach.js");
  return text.substr(begin + 7, end + 2 - begin - 7);
}

std::string xml_text(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '"') out += "&quot;";
    else out += c;
  }
  return out;
}

const Rgb kWalk{40, 90, 230}, kWord{230, 40, 40};

TEST(ShimejiSandbox, AScriptWalkingAllItReachesFindsItFrozenAndTheWordImportRuns) {
  Desktop desk;
  Catcher catcher(desk);
  write_text(desk.data_home() / kData / "pets.json", R"({"pet-1":{"x":0,"y":0,"pet":"wobbin"}})");
  const fs::path packs = desk.home() / "packs";
  // Walks a little every tick from everything on the global scope. Anything shared it finds
  // unfrozen, it disposes of itself; a clean walk ends its stroll, and it brings out a twin of itself.
  const std::string walk = xml_text(R"(#{(function () {
      )" + walk_source() + R"(
      var v = mascot.variables;
      if (v.get('clean') === true) return false;
      var w = v.get('walk');
      if (w === null) {
        var g = (function () { return this; })();
        var roots = [['global.__proto__', Object.getPrototypeOf(g)]];
        var names = Object.getOwnPropertyNames(g);
        for (var i = 0; i < names.length; i++) roots.push([names[i], g[names[i]]]);
        w = walk(roots, g, 40);
        v.put('walk', w);
      }
      var step = w.next();
      if (!step.done) return true;
      if (step.value.length > 0) mascot.dispose();
      else v.put('clean', true);
      return false;
    })()})");
  Walker walker{.walk = "Condition=\"" + walk + "\"",
                .actions = breed_action("Twin", "Walker") + R"(    <Action Name="Rest" Type="Stay" BorderType="Floor">
      <Animation><Pose Image="/shime1.png" ImageAnchor="32,64" Velocity="0,0" Duration="100" /></Animation>
    </Action>
)",
                .stroll = R"(Condition="#{mascot.variables.get('clean') !== true}")",
                .behaviors = R"(    <Condition Condition="#{mascot.environment.floor.isOn(mascot.anchor) &amp;&amp; mascot.variables.get('clean') === true}">
      <Behavior Name="Twin" Frequency="10000" Condition="#{mascot.count &lt; 2}" />
      <Behavior Name="Rest" Frequency="1" />
    </Condition>
)"};
  const fs::path walking = make_pack(packs / "Walker.zudiduzoz", {{"Walker", kWalk, walker_actions(walker), walker_behaviors(walker)}});
  const fs::path word = make_pack(
      packs / "Word.zudiduzoz",
      {{"Word", kWord,
        walker_actions({.walk = R"(Note="${'import(' + 'x)'}" Condition="#{true /* import */ &amp;&amp; mascot.variables.get('import') === null &amp;&amp; ({ 'import': 1 })['import'] === 1 &amp;&amp; Note === 'import(x)'}")"}),
        walker_behaviors()}});

  Process& app = desk.app({walking.string()});
  ASSERT_TRUE(desk.wait_for_window("shimeji", kStart)) << app.errors();
  import(desk, word);
  // Two of it: the walk ended clean.
  const bool twins = wait_until([&] { return colour(desk, kFloor, kWalk).count >= 3000; }, 120s, 200ms);
  desk.screenshot(fs::path(WOBBIN_ARTIFACTS) / "shimeji_sandbox" / "walked.png");
  EXPECT_TRUE(twins) << "the walk found something shared unfrozen, or did not end";
  EXPECT_TRUE(wait_until([&] { return on_floor(desk, kWord); }, 10s, 100ms)) << "the script with the word import did not run";
  EXPECT_TRUE(app.running());
}

}  // namespace
}  // namespace wobbin::e2e

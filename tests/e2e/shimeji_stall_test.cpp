// Shimeji characters in the real app when the engine is slow and when a pack's script truly
// hangs, judged from the screen and from shimeji.json: a machine with every core busy while a
// large pack is imported loses no character; a character whose script never returns, or leaves
// code for later that never returns, is named in a bubble and leaves `out`, and the other one
// stays; imported again, it comes back. Code a pack's script leaves behind through the worker's
// host, or a compiled script it alters, never has the character after it blamed and put away; nor
// does pack code the engine would run outside that pack's turn, nor a built-in it would change for
// another pack, and code that never ends is caught whatever it calls.
#include <gtest/gtest.h>

#include <algorithm>

#include "harness.h"
#include "shimeji_packs.h"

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

bool seen(Desktop& desk, Rect area, Rgb c, Duration timeout) {
  return wait_for([&] { return colour(desk, area, c); }, timeout, 100).has_value();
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

// ---- a busy machine -----------------------------------------------------------------------------

// Nine characters, each with XML files of its own of about 1.8 MB each, near the most the engine
// reads: thousands of actions and behaviours it never uses, and a call for each of the others, so
// that choosing one loads all nine.
fs::path make_large_pack(const fs::path& where) {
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
  std::vector<Character> nine;
  for (int c = 1; c <= kCharacters; ++c) {
    std::string calls;
    for (int other = 1; other <= kCharacters; ++other) {
      if (other != c) calls += breed_action("Call" + std::to_string(other), "Nine" + std::to_string(other));
    }
    nine.push_back({"Nine" + std::to_string(c), kOrange, walker_actions({.actions = calls + filler}),
                    walker_behaviors({.behaviors = rests})});
  }
  make_pack(where, nine);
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
  make_pack(calm, {{"Calm", kGreen, walker_actions(), walker_behaviors()}});
  // Its walk hangs for good while the cursor is in the top right corner. Its name is a row of full
  // blocks: a bar that the bubble's text shows when it names it.
  const fs::path hang = sources / "Hang.zudiduzoz";
  const std::string blocks = "\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588";
  make_pack(hang, {{blocks, kRed,
                    walker_actions({.walk = R"(Condition="#{var c = mascot.environment.cursor; if (c.x > 1180 &amp;&amp; 60 > c.y) { while (true) {} } true}")"}),
                    walker_behaviors()}});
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

// A hang in code the script leaves for later (a promise's callback, which runs after the script
// returned) is blamed on that script's character, though another character runs after it.
TEST(ShimejiStall, AHangLeftForLaterIsBlamedOnItsOwnCharacter) {
  Desktop desk;
  Catcher catcher(desk);
  write_text(desk.data_home() / kData / "pets.json", kPets);
  const fs::path sources = desk.home() / "packs";
  const std::string blocks = "\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588";
  const fs::path later = sources / "Later.zudiduzoz";
  make_pack(later, {{blocks, kRed,
                     walker_actions({.walk = R"(Condition="#{var c = mascot.environment.cursor; if (c.x > 1180 &amp;&amp; 60 > c.y) { (function () { return this; })().Promise.resolve().then(function () { while (true) {} }); } true}")"}),
                     walker_behaviors()}});
  const fs::path calm = sources / "Calm.zudiduzoz";
  make_pack(calm, {{"Calm", kGreen, walker_actions(), walker_behaviors()}});
  desk.move(600, 300);
  // Out first, so that it takes its turn before the calm one in every tick.
  Process& app = desk.app({later.string()});
  ASSERT_TRUE(desk.wait_for_window("shimeji", kStart)) << app.errors();
  ASSERT_TRUE(seen(desk, kBesidePet, kRed, kStart)) << "the hanging character did not come out";
  ASSERT_TRUE(wait_until([&] { return out_list(desk).size() == 1; }, 10s));
  const std::string hanging = out_list(desk).front();
  import(desk, calm, 30s);
  ASSERT_TRUE(seen(desk, kBesidePet, kGreen, kStart)) << "the calm character did not come out";
  ASSERT_TRUE(wait_until([&] { return out_list(desk).size() == 2; }, 10s));

  desk.move(kScreenWidth - 20, 20);
  bool named = wait_until([&] { return bubble_shows_bar(desk, 100); }, 20s, 100ms);
  desk.screenshot(artifacts() / "later-bubble.png");
  EXPECT_TRUE(named) << "no bubble naming the character";
  EXPECT_TRUE(wait_until([&] { return colour(desk, kScreen, kRed).count == 0; }, 10s)) << "the hanging character stayed";
  EXPECT_TRUE(wait_until([&] { return out_list(desk).size() == 1; }, 20s))
      << "still out: " << desk.read_data(kData / "shimeji.json").value_or("(none)");
  const auto left = out_list(desk);
  EXPECT_TRUE(left.size() == 1 && left.front() != hanging) << desk.read_data(kData / "shimeji.json").value_or("(none)");
  EXPECT_TRUE(seen(desk, kBesidePet, kGreen, 10s)) << "the calm character is gone";
  desk.screenshot(artifacts() / "later-end.png");
  EXPECT_TRUE(app.running());
}

// ---- code left behind through the host, or a compiled script altered -------------------------

// A form of code a pack's script leaves for later or alters, each ending in a loop that never
// returns, and the colour of the character whose script tries it.
struct Form {
  std::string name;
  Rgb colour;
  std::string code;  // run once, in the walk's condition, with `g` the worker's global scope
  bool refused = false;  // its script is refused as it is read, before it ever runs
};

TEST(ShimejiStall, CodeAPackLeavesBehindOrAltersIsBlamedOnItAlone) {
  Desktop desk;
  Catcher catcher(desk);
  write_text(desk.data_home() / kData / "pets.json", kPets);
  const fs::path sources = desk.home() / "packs";
  const std::vector<Form> forms = {
      {"abort", {230, 40, 40}, "g.AbortSignal.timeout(3000).addEventListener('abort', function () { for (;;) {} });"},
      {"unhandled", {40, 90, 230}, "g.addEventListener('unhandledrejection', function () { for (;;) {} }); g.Promise.reject(1);"},
      {"finalization", {200, 40, 200},
       "var r = new g.FinalizationRegistry(function () { for (;;) {} }); "
       "for (var i = 0; i &lt; 20000; i++) r.register({ a: [i] }, i); for (var j = 0; j &lt; 200000; j++) [j, {}];"},
      {"blob", {250, 150, 20}, "new g.Blob(['x']).text().then(function () { for (;;) {} });"},
      {"digest", {20, 200, 200}, "g.crypto.subtle.digest('SHA-256', new g.Uint8Array(8)).then(function () { for (;;) {} });"},
      {"import", {120, 60, 20}, "import('data:text/javascript,export default 1').then(function () { for (;;) {} }, function () { for (;;) {} });", true},
      {"caller", {250, 230, 40}, ""},
  };
  // Each form's trigger: the cursor in its own spot along the top of the screen.
  const auto spot = [](size_t i) { return 700 + 80 * static_cast<int>(i); };
  // The calm character reads the floor through the same script text the altering one probes.
  const std::string probe = "mascot.environment.floor.isOn(mascot.anchor)";
  std::vector<fs::path> hostile;
  for (size_t i = 0; i < forms.size(); ++i) {
    const Form& f = forms[i];
    const std::string here = "var c = mascot.environment.cursor; if (c.x &gt;= " + std::to_string(spot(i)) +
                             " &amp;&amp; " + std::to_string(spot(i) + 40) + " &gt; c.x &amp;&amp; 30 &gt; c.y &amp;&amp; !done)";
    Walker w;
    if (f.name == "caller") {
      // A fake floor, called from the compiled probe, reaches it through `caller` and replaces its
      // `call`: every character whose script has the same text would then run the loop.
      w.actions = R"(    <Action Name="Probing" Type="Sequence">
      <ActionReference Name="Walk" Probe="${)" + probe + R"(}" TargetX="${(function () { )" + here + R"( {
        done = true;
        mascot = { environment: { floor: { isOn: function grab() {
          Object.defineProperty(grab.caller, 'call', { value: function () { for (;;) {} } });
          return true;
        } } } };
        return Probe ? 400 : 400;
      } return Math.floor(400 + Math.random() * 700); })()}" />
    </Action>
)";
      w.stroll = R"(Action="Probing")";
    } else {
      w.walk = R"(Condition="#{(function () { )" + here + R"( { done = true; var g = (function () { return this; })(); )" + f.code +
               R"( } return true; })()}")";
    }
    hostile.push_back(make_pack(sources / (f.name + ".zudiduzoz"), {{f.name, f.colour, walker_actions(w), walker_behaviors(w)}}));
  }
  const fs::path calm = sources / "Calm.zudiduzoz";
  make_pack(calm, {{"Calm", kGreen, walker_actions({.walk = R"(Probe="#{)" + probe + R"(}" Condition="#{Probe || true}")"}),
                    walker_behaviors()}});

  // The hostile ones out first, so that they take their turns before the calm one in every tick.
  desk.move(600, 300);
  std::vector<std::string> args;
  for (const fs::path& p : hostile) args.push_back(p.string());
  Process& app = desk.app(args);
  ASSERT_TRUE(desk.wait_for_window("shimeji", kStart)) << app.errors();
  for (const Form& f : forms) {
    if (!f.refused) {
      ASSERT_TRUE(seen(desk, kBesidePet, f.colour, kStart)) << f.name << " did not come out";
    }
  }
  ASSERT_TRUE(wait_until([&] { return out_list(desk).size() == forms.size(); }, 10s));
  import(desk, calm, 30s);
  ASSERT_TRUE(seen(desk, kBesidePet, kGreen, kStart)) << "the calm character did not come out";
  ASSERT_TRUE(wait_until([&] { return out_list(desk).size() == forms.size() + 1; }, 10s));
  const std::string calm_id = out_list(desk).back();

  for (size_t i = 0; i < forms.size(); ++i) {
    const Form& f = forms[i];
    desk.move(spot(i) + 20, 10);
    // Its script fails where it reaches for the host or the compiled probe: its character stops.
    const bool stopped = wait_until([&] { return colour(desk, kBesidePet, f.colour).count == 0; }, 20s, 100ms);
    // Long enough for what it would have left behind to come due, and for the watchdog to see a hang.
    const auto since = std::chrono::steady_clock::now();
    wait_until([&] { return std::chrono::steady_clock::now() - since >= 6s; }, 20s, 500ms);
    desk.screenshot(artifacts() / ("left-behind-" + f.name + ".png"));
    EXPECT_TRUE(stopped) << f.name << ": its character did not stop";
    const auto out = out_list(desk);
    EXPECT_EQ(std::count(out.begin(), out.end(), calm_id), 1) << f.name << ": the calm character was put away; out: "
                                                               << desk.read_data(kData / "shimeji.json").value_or("(none)");
    EXPECT_TRUE(seen(desk, kBesidePet, kGreen, 10s)) << f.name << ": the calm character is gone";
    EXPECT_LT(white(desk, kBesidePet).count, 500) << f.name << ": a bubble says something stopped";
    if (HasFailure()) break;
  }
  EXPECT_TRUE(app.running());
}

// ---- pack code the engine would run outside its character's turn ---------------------------------

// A hostile character's trick and the calm character's walk. Where the engine refuses the trick,
// the hostile script hangs its own turn instead: either way it alone must be named and put away.
struct Outside {
  std::string name;
  std::string hostile;  // attributes of the hostile character's walk
  std::string calm;     // attributes of the calm character's walk
};

TEST(ShimejiStall, CodeTheEngineWouldRunOutsideItsTurnIsBlamedOnItAlone) {
  // The trick is played once, when the cursor is in the top right corner.
  const std::string corner = "var c = mascot.environment.cursor; var g = (function () { return this; })(); "
                             "if (c.x &gt; 1180 &amp;&amp; 60 &gt; c.y &amp;&amp; !g.done)";
  const std::vector<Outside> forms = {
      // Its anchor's x hangs when read after its turn, at the end of the tick.
      {"anchor",
       R"(Condition="#{(function () { )" + corner + R"( { g.done = true; try {
         Object.defineProperty(mascot.anchor, 'x', { get: function () { if (mascot.time !== g.time) { for (;;) {} } return 600; } });
       } catch (e) { for (;;) {} } } g.time = mascot.time; return true; })()}")",
       ""},
      // An affordance whose text, asked for outside any script, reads a parameter for ever: each
      // reading runs a script of 50 ms.
      {"parameter",
       R"(Slow="#{(function () { var t = Date.now(); while (Date.now() - t &lt; 50) {} return null; })()}"
          Affordance="#{(function () { )" + corner + R"( { g.done = true; return { toString: function () { for (;;) Slow; } }; } return 'Walk'; })()}")",
       ""},
      // An iterator helper's next, which the calm character's walk uses, replaced for everyone.
      {"iterator",
       R"(Condition="#{(function () { )" + corner + R"( { g.done = true; try {
         Object.defineProperty(Object.getPrototypeOf([].values().map(function (x) { return x; })), 'next', { value: function () { for (;;) {} } });
       } catch (e) { for (;;) {} } } return true; })()}")",
       R"(Condition="#{[1, 2, 3].values().map(function (x) { return x; }).toArray().length === 3}")"},
  };
  const std::string blocks = "\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588";
  for (const Outside& f : forms) {
    SCOPED_TRACE(f.name);
    // One run each: a second stall within a minute would make the overlay give up.
    Desktop desk;
    Catcher catcher(desk);
    write_text(desk.data_home() / kData / "pets.json", kPets);
    const fs::path sources = desk.home() / "packs";
    const fs::path hostile = sources / "Hostile.zudiduzoz";
    make_pack(hostile, {{blocks, kRed, walker_actions({.walk = f.hostile}), walker_behaviors()}});
    const fs::path calm = sources / "Calm.zudiduzoz";
    make_pack(calm, {{"Calm", kGreen, walker_actions({.walk = f.calm}), walker_behaviors()}});
    desk.move(600, 300);
    // Out first, so that it takes its turn before the calm one in every tick.
    Process& app = desk.app({hostile.string()});
    ASSERT_TRUE(desk.wait_for_window("shimeji", kStart)) << app.errors();
    ASSERT_TRUE(seen(desk, kBesidePet, kRed, kStart)) << "the hostile character did not come out";
    ASSERT_TRUE(wait_until([&] { return out_list(desk).size() == 1; }, 10s));
    const std::string hostile_id = out_list(desk).front();
    import(desk, calm, 30s);
    ASSERT_TRUE(seen(desk, kBesidePet, kGreen, kStart)) << "the calm character did not come out";
    ASSERT_TRUE(wait_until([&] { return out_list(desk).size() == 2; }, 10s));

    desk.move(kScreenWidth - 20, 20);
    // The watchdog's time and a little more.
    const bool named = wait_until([&] { return bubble_shows_bar(desk, 100); }, 20s, 100ms);
    desk.screenshot(artifacts() / ("outside-" + f.name + "-bubble.png"));
    EXPECT_TRUE(named) << "no bubble naming the hostile character";
    EXPECT_TRUE(wait_until([&] { return colour(desk, kScreen, kRed).count == 0; }, 10s)) << "the hostile character stayed";
    EXPECT_TRUE(wait_until([&] { return out_list(desk).size() == 1; }, 20s))
        << "still out: " << desk.read_data(kData / "shimeji.json").value_or("(none)");
    const auto left = out_list(desk);
    EXPECT_TRUE(left.size() == 1 && left.front() != hostile_id) << desk.read_data(kData / "shimeji.json").value_or("(none)");
    EXPECT_TRUE(seen(desk, kBesidePet, kGreen, 10s)) << "the calm character is gone";
    desk.screenshot(artifacts() / ("outside-" + f.name + "-end.png"));
    EXPECT_TRUE(app.running());
  }
}

}  // namespace
}  // namespace wobbin::e2e

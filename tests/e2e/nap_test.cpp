// A pet awake and asleep in the real app, judged from the screen: awake it breathes by whole
// pixels and blinks; napping, its eyes stay closed, it breathes on, and the sleeping mark "z z"
// drifts up and to the right and fades in and out beside it, in a small window of its own below
// the pet window; waking takes the mark away. The page is told that the user went away and came
// back through a cue file (see app_probe.cpp): the program's own idle monitor waits 300 s.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <set>

#include "harness.h"

namespace wobbin::e2e {
namespace {
namespace fs = std::filesystem;

constexpr Rgb kBackground{60, 150, 80};  // the catcher's colour, unlike any of the pet's
constexpr int kPetX = 100, kPetY = 80;   // where pet-1 is placed

fs::path artifacts() { return fs::path(WOBBIN_ARTIFACTS) / "nap"; }

// Dispatches each new line "N event" of the cue file to the page, as the back end sends events.
const char* kScript = R"JS(
const cued = new Set();
setInterval(async () => {
  if (!document.querySelector('.pet')) return;
  const cue = String(await call('probe_cue', {}).catch(() => ''));
  for (const line of cue.split('\n')) {
    if (!line || cued.has(line)) continue;
    cued.add(line);
    window.__WOBBIN__.dispatch(line.split(' ')[1], null);
    log('cued', line);
  }
}, 100);
)JS";

bool near(Rgb a, Rgb b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

// The top of the head where the column through its middle first leaves the background.
int head_top(Desktop& desk, const Rect& window) {
  auto column = desk.pixels({window.x + 160, window.y + 110, 1, 70});
  for (int y = 0; y < static_cast<int>(column.size()); ++y)
    if (!near(column[y], kBackground, 40)) return y;
  return -1;
}

// Dark pixels about the eyes: the open eyes' pupils make about three times as many as closed eyes.
int eye_darkness(Desktop& desk, const Rect& window) {
  int dark = 0;
  for (const Rgb& p : desk.pixels({window.x + 100, window.y + 196, 120, 36})) dark += p.r < 90 && p.g < 90 && p.b < 110;
  return dark;
}

// The small pop-up window beside the pet window, where the mark is drawn.
std::optional<WindowInfo> mark_window(Desktop& desk, const Rect& pet) {
  for (auto& w : desk.windows()) {
    const Rect& g = w.geometry;
    bool beside = g.x < pet.x + pet.width && g.x + g.width > pet.x && g.y < pet.y + pet.height && g.y + g.height > pet.y;
    if (w.override_redirect && g.width < 100 && g.height < 60 && beside && w.name != "catcher") return w;
  }
  return std::nullopt;
}

// How much of the mark shows in the window's place: each pixel between the background and the
// mark's colour (#6b6683) counts by how far along it is. The pet's colours are far off that line.
double mark_strength(Desktop& desk, const WindowInfo& w) {
  constexpr double mr = 107, mg = 102, mb = 131;
  const double dr = mr - kBackground.r, dg = mg - kBackground.g, db = mb - kBackground.b;
  const double length = dr * dr + dg * dg + db * db;
  double sum = 0;
  for (const Rgb& p : desk.pixels(w.geometry)) {
    double pr = p.r - kBackground.r, pg = p.g - kBackground.g, pb = p.b - kBackground.b;
    double t = (pr * dr + pg * dg + pb * db) / length;
    double er = pr - t * dr, eg = pg - t * dg, eb = pb - t * db;
    if (t > 0.05 && t < 1.1 && er * er + eg * eg + eb * eb < 12 * 12) sum += t;
  }
  return sum;
}

void cue(const fs::path& file, const std::string& line) { std::ofstream(file, std::ios::app) << line << "\n"; }

TEST(Nap, ThePetBreathesAndBlinksAndNapsWithTheMarkBesideIt) {
  Desktop desk;
  Catcher catcher(desk, {std::nullopt, kBackground, true});
  fs::create_directories(desk.data_home() / "pet.wobbin.app");
  std::ofstream(desk.data_home() / "pet.wobbin.app" / "pets.json")
      << R"({"pet-1":{"x":)" << kPetX << R"(,"y":)" << kPetY << R"(,"pet":"wobbin"}})";
  const fs::path cues = desk.root() / "cues";
  StartOptions options;
  options.env["WOBBIN_PET_PROBE_SCRIPT"] = kScript;
  options.env["WOBBIN_PROBE_CUE"] = cues.string();
  Process& app = desk.start({WOBBIN_APP_PROBE}, options);
  auto found = desk.wait_for_window("pet-1", 30s);
  ASSERT_TRUE(found) << app.errors();
  const Rect pet = found->geometry;
  ASSERT_TRUE(wait_until([&] { return head_top(desk, pet) > 0 && eye_darkness(desk, pet) > 100; }, 30s))
      << "the pet was not drawn";

  // Awake: the head sinks by whole pixels and rises again, and the eyes close now and then.
  std::set<int> tops;
  int open = 0, closed = 1 << 30;
  auto breathed = [&] { return tops.size() >= 4 && *tops.rbegin() - *tops.begin() == 3; };
  ASSERT_TRUE(wait_until(
      [&] {
        int top = head_top(desk, pet);
        if (top < 0) return false;  // a frame without the pet: the page's first ones
        tops.insert(top);
        int dark = eye_darkness(desk, pet);
        open = std::max(open, dark);
        closed = std::min(closed, dark);
        return breathed() && closed * 2 < open;
      },
      60s, 10ms))
      << "head tops seen: " << testing::PrintToString(tops) << ", eyes " << open << " to " << closed;
  ASSERT_TRUE(wait_until([&] { return eye_darkness(desk, pet) * 3 > open * 2; }, 10s));
  desk.screenshot(artifacts() / "awake.png", pet);
  EXPECT_FALSE(mark_window(desk, pet)) << "a mark while awake";

  // Asleep: the mark comes; over its turns it rises and moves right, fades in and out, and the head
  // breathes on with the eyes shut.
  cue(cues, "1 user-away");
  std::optional<WindowInfo> mark;
  ASSERT_TRUE(wait_until([&] { return (mark = mark_window(desk, pet)).has_value(); }, 20s)) << app.output();
  // The shell shows the mark and the page draws the closed eyes, each in its own time.
  ASSERT_TRUE(wait_until([&] { return eye_darkness(desk, pet) * 2 < open; }, 20s)) << "the eyes did not close";
  EXPECT_GT(mark->geometry.x, pet.x + 160) << "right of the middle";
  EXPECT_LT(mark->geometry.y, pet.y + 170) << "above the head";
  std::set<int> xs, ys, sleeping_tops;
  std::set<long> shows;
  std::map<int, int> x_at_y;
  int wide_open = 0, shots = 0;
  auto last_shot = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until(
      [&] {
        auto m = mark_window(desk, pet);
        if (!m) return false;
        double shown = mark_strength(desk, *m);
        sleeping_tops.insert(head_top(desk, pet));
        wide_open = std::max(wide_open, eye_darkness(desk, pet));
        if (shown >= 1) {
          xs.insert(m->geometry.x - pet.x);
          ys.insert(m->geometry.y - pet.y);
          x_at_y[m->geometry.y - pet.y] = m->geometry.x - pet.x;
        }
        shows.insert(std::lround(shown / 8));  // levels of about a sixteenth of the whole mark
        if (shots < 10 && std::chrono::steady_clock::now() - last_shot > 260ms) {
          desk.screenshot(artifacts() / ("asleep-" + std::to_string(shots++) + ".png"),
                          Rect{pet.x + 120, pet.y + 40, 180, 180});
          last_shot = std::chrono::steady_clock::now();
        }
        bool drifted = !ys.empty() && *ys.rbegin() - *ys.begin() >= 25 && *xs.rbegin() - *xs.begin() >= 12;
        return drifted && shows.size() >= 6 && shows.count(0) && sleeping_tops.size() >= 4 && shots == 10;
      },
      60s, 10ms))
      << "mark places " << xs.size() << " by " << ys.size() << ", opacity levels " << shows.size() << ", head tops "
      << sleeping_tops.size();
  // Up and to the right: the highest place is further right than the lowest.
  EXPECT_GT(x_at_y.begin()->second, x_at_y.rbegin()->second + 10);
  EXPECT_LT(wide_open * 2, open) << "the eyes opened while asleep";
  desk.screenshot(artifacts() / "asleep.png", Rect{pet.x, pet.y, pet.width, pet.height});

  // Awake again: the mark goes and the eyes open.
  cue(cues, "2 user-back");
  EXPECT_TRUE(wait_until([&] { return !mark_window(desk, pet); }, 20s)) << "the mark stayed";
  EXPECT_TRUE(wait_until([&] { return eye_darkness(desk, pet) * 3 > open * 2; }, 20s)) << "the eyes stayed shut";
}

}  // namespace
}  // namespace wobbin::e2e

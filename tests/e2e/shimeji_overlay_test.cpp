// The shimeji overlay in the real app, judged from the screen: the built-in character walking,
// dragged and thrown, its context menu; packs of our own imported while the app runs (the chooser,
// a character with sounds, a new version, two characters that breed each other, a Shift_JIS pack),
// a pack whose script never ends, and clicks beside the characters under window managers.
#include <gtest/gtest.h>
#include <iconv.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <sstream>
#include <thread>

#include "harness.h"
#include "shimeji_packs.h"
#include "tray_menu.h"

namespace wobbin::e2e {
namespace {
namespace fs = std::filesystem;

constexpr auto kStart = 40s;
constexpr Rgb kBackground{40, 40, 48};  // the catcher's colour, seen through the overlay
const fs::path kData = "pet.wobbin.app";
// The pet window stays in the top left corner, out of the way of the characters.
const std::string kPets = R"({"pet-1":{"x":0,"y":0,"pet":"wobbin"}})";
// Where characters walk: a band along the bottom of the screen, right of the pet window.
constexpr Rect kFloor{0, kScreenHeight - 160, kScreenWidth, 160};
constexpr Rect kBelowPet{0, 380, kScreenWidth, kScreenHeight - 380};

fs::path artifacts() { return fs::path(WOBBIN_ARTIFACTS) / "shimeji_overlay"; }

void write_data(Desktop& desk, const std::string& name, const std::string& text) {
  write_text(desk.data_home() / kData / name, text);
}

// ---- the screen ---------------------------------------------------------------------------------

struct Shot {
  Rect area;
  std::vector<Rgb> pixels;
  Rgb at(int x, int y) const { return pixels[static_cast<size_t>((y - area.y) * area.width + (x - area.x))]; }
};

Shot grab(Desktop& desk, Rect r) { return Shot{r, desk.pixels(r)}; }

Found drawn(Desktop& desk, Rect area) { return find(desk, area, [](Rgb p) { return !near(p, kBackground, 6); }); }

// The square of side 2 * half around (x, y), within the screen.
Rect around(int x, int y, int half) {
  const int left = std::max(0, x - half), top = std::max(0, y - half);
  return {left, top, std::min(kScreenWidth, x + half) - left, std::min(kScreenHeight, y + half) - top};
}

// ---- packs of our own ---------------------------------------------------------------------------

// A short, quiet WAV file.
std::string wav() {
  std::string data(800, '\x80');
  auto u32 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  auto u16 = [](std::uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  return "RIFF" + u32(36 + static_cast<std::uint32_t>(data.size())) + "WAVEfmt " + u32(16) + u16(1) + u16(1) +
         u32(8000) + u32(8000) + u16(1) + u16(8) + "data" + u32(static_cast<std::uint32_t>(data.size())) + data;
}

// The walker with a sound on its first step, thrown along with the pointer; `born` names a
// character it could breed (it never does).
std::string sounding_walker(const std::string& born = "") {
  return walker_actions({.step = R"(Sound="/step.wav")",
                         .thrown = R"(InitialVX="${mascot.environment.cursor.dx}" InitialVY="${mascot.environment.cursor.dy}")",
                         .actions = born.empty() ? "" : breed_action("Call", born)});
}

// The same walker in the format's Japanese, to be stored as Shift_JIS.
const std::string kJapaneseActions = R"(<?xml version="1.0" encoding="Shift_JIS"?>
<マスコット>
  <動作リスト>
    <動作 名前="歩く" 種類="移動" 枠="地面">
      <アニメーション>
        <ポーズ 画像="/shime1.png" 基準座標="32,64" 移動速度="-4,0" 長さ="4" />
        <ポーズ 画像="/shime2.png" 基準座標="32,64" 移動速度="-4,0" 長さ="4" />
      </アニメーション>
    </動作>
    <動作 名前="落ちる" 種類="組み込み" クラス="com.group_finity.mascot.action.Fall" 重力="2">
      <アニメーション><ポーズ 画像="/shime1.png" 基準座標="32,64" 移動速度="0,0" 長さ="250" /></アニメーション>
    </動作>
    <動作 名前="つままれる" 種類="組み込み" クラス="com.group_finity.mascot.action.Dragged">
      <アニメーション><ポーズ 画像="/shime2.png" 基準座標="32,64" 移動速度="0,0" 長さ="1" /></アニメーション>
    </動作>
    <動作 名前="落下する" 種類="複合"><動作参照 名前="落ちる" /></動作>
    <動作 名前="ドラッグされる" 種類="複合" 繰り返し="true"><動作参照 名前="つままれる" /></動作>
    <動作 名前="投げられる" 種類="複合"><動作参照 名前="落ちる" /></動作>
    <動作 名前="散歩" 種類="複合">
      <動作参照 名前="歩く" 目的地X="${Math.floor(400 + Math.random() * (mascot.environment.workArea.width - 500))}" />
    </動作>
  </動作リスト>
</マスコット>
)";
const std::string kJapaneseBehaviors = R"(<?xml version="1.0" encoding="Shift_JIS"?>
<マスコット>
  <行動リスト>
    <行動 名前="落下する" 頻度="0" />
    <行動 名前="ドラッグされる" 頻度="0" />
    <行動 名前="投げられる" 頻度="0" />
    <条件 条件="#{mascot.environment.floor.isOn(mascot.anchor)}">
      <行動 名前="散歩" 頻度="100" />
    </条件>
  </行動リスト>
</マスコット>
)";

std::string shift_jis(const std::string& utf8) {
  iconv_t cd = iconv_open("SHIFT_JIS", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("no Shift_JIS converter");
  std::string in = utf8, out(utf8.size() * 2, '\0');
  char* src = in.data();
  char* dst = out.data();
  size_t left = in.size(), room = out.size();
  size_t done = iconv(cd, &src, &left, &dst, &room);
  iconv_close(cd);
  if (done == static_cast<size_t>(-1)) throw std::runtime_error("not convertible to Shift_JIS");
  out.resize(out.size() - room);
  return out;
}

std::optional<WindowInfo> overlay(Desktop& desk) { return desk.find_window("shimeji"); }

// Points at (x, y) until the overlay catches the mouse there, as it does over a character once
// its cursor thread has seen the pointer; false when it does not soon (the character moved on).
bool point_at_character(Desktop& desk, int x, int y) {
  auto window = overlay(desk);
  return window && desk.point_at(window->id, x, y, 1s);
}

// A click where the overlay shows its menu or chooser.
bool click_in_overlay(Desktop& desk, int x, int y) {
  auto window = overlay(desk);
  return window && desk.click_on(window->id, x, y);
}

// The white box nearest to (x, y) with at least `least` pixels: white pixels joined together, so a
// note or bubble elsewhere nearby (a character's "Updated!") or a light character under the
// pointer is no part of it.
Found white_box_near(Desktop& desk, int x, int y, int least) {
  const Rect area = around(x, y, 260);
  Shot shot = grab(desk, area);
  Found best;
  if (shot.pixels.empty()) return best;
  auto is_white = [](Rgb p) { return p.r > 245 && p.g > 245 && p.b > 245; };
  auto index = [&](int px, int py) { return static_cast<size_t>((py - area.y) * area.width + (px - area.x)); };
  std::vector<std::pair<long, std::pair<int, int>>> seeds;
  for (int py = area.y; py < area.y + area.height; ++py)
    for (int px = area.x; px < area.x + area.width; ++px)
      if (is_white(shot.at(px, py)))
        seeds.push_back({static_cast<long>(px - x) * (px - x) + static_cast<long>(py - y) * (py - y), {px, py}});
  std::sort(seeds.begin(), seeds.end());
  std::vector<char> seen(shot.pixels.size(), 0);
  for (const auto& [distance, seed] : seeds) {
    if (seen[index(seed.first, seed.second)]) continue;
    Found f;
    int left = seed.first, right = seed.first, top = seed.second, bottom = seed.second;
    std::vector<std::pair<int, int>> todo{seed};
    seen[index(seed.first, seed.second)] = 1;
    while (!todo.empty()) {
      auto [px, py] = todo.back();
      todo.pop_back();
      ++f.count;
      left = std::min(left, px), right = std::max(right, px), top = std::min(top, py), bottom = std::max(bottom, py);
      for (auto [nx, ny] : {std::pair{px + 1, py}, {px - 1, py}, {px, py + 1}, {px, py - 1}}) {
        if (!area.contains(nx, ny) || seen[index(nx, ny)] || !is_white(shot.at(nx, ny))) continue;
        seen[index(nx, ny)] = 1;
        todo.emplace_back(nx, ny);
      }
    }
    f.box = {left, top, right - left + 1, bottom - top + 1};
    if (f.count >= least) return f;
    if (f.count > best.count) best = f;
  }
  return best;
}

// The overlay's menu or chooser by (x, y), where it opens: a white box.
std::optional<Found> menu_near(Desktop& desk, int x, int y, Duration timeout = 10s) {
  constexpr int least = 2000;
  return wait_for([&] { return white_box_near(desk, x, y, least); }, timeout, least);
}

// Right-presses on the character `look` finds until its menu opens; a character that walked on
// before the press arrived is pressed again. Returns the menu.
template <typename Look>
std::optional<Found> open_menu(Desktop& desk, Look look) {
  std::optional<Found> menu;
  wait_until(
      [&] {
        Found f = look();
        if (f.count < 40 || !point_at_character(desk, f.cx(), f.cy())) return false;
        desk.press(3);
        desk.release(3);
        menu = menu_near(desk, f.cx(), f.cy(), 1500ms);
        return menu.has_value();
      },
      30s, 200ms);
  return menu;
}

// Presses on the character `look` finds and lifts the pointer a little, until the character
// comes along; the button stays down. False when none ever did.
template <typename Look>
bool pick_up(Desktop& desk, Look look) {
  return wait_until(
      [&] {
        Found f = look();
        if (f.count < 40 || !point_at_character(desk, f.cx(), f.cy())) return false;
        desk.press();
        for (int step = 1; step <= 10; ++step) {
          desk.move(f.cx(), f.cy() - step * 20);
          std::this_thread::sleep_for(30ms);
        }
        // A character held by the scruff hangs below the pointer, well above where it stood.
        if (wait_for([&] { return drawn(desk, Rect{f.cx() - 60, f.cy() - 200, 120, 100}); }, 1s, 300)) return true;
        desk.release();
        return false;
      },
      30s, 200ms);
}

// ---- the built-in character ----------------------------------------------------------------------

// The characters drawn in `area`, one per run of columns that hold drawn pixels (a gap of a few
// columns does not split a character), left to right.
std::vector<Found> characters(Desktop& desk, Rect area) {
  Shot shot = grab(desk, area);
  std::vector<Found> out;
  if (shot.pixels.empty()) return out;
  std::vector<int> top(area.width, -1), bottom(area.width, -1), count(area.width, 0);
  for (int y = area.y; y < area.y + area.height; ++y)
    for (int x = area.x; x < area.x + area.width; ++x) {
      if (near(shot.at(x, y), kBackground, 6)) continue;
      int c = x - area.x;
      if (top[c] < 0) top[c] = y;
      bottom[c] = y;
      ++count[c];
    }
  for (int c = 0; c < area.width;) {
    if (count[c] == 0) {
      ++c;
      continue;
    }
    Found f;
    int first = c, last = c, t = top[c], b = bottom[c];
    for (int gap = 0; c < area.width && gap <= 4; ++c) {
      if (count[c] == 0) {
        ++gap;
        continue;
      }
      gap = 0;
      last = c;
      t = std::min(t, top[c]);
      b = std::max(b, bottom[c]);
      f.count += count[c];
    }
    f.box = {area.x + first, t, last - first + 1, b - t + 1};
    if (f.count >= 150) out.push_back(f);
  }
  return out;
}

// A character anywhere on the screen but over the pet window in the top left corner.
Found anywhere(Desktop& desk) {
  for (Rect area : {kBelowPet, Rect{330, 0, kScreenWidth - 330, kBelowPet.y}}) {
    auto found = characters(desk, area);
    if (!found.empty()) return found.front();
  }
  return {};
}

TEST(ShimejiOverlay, BuiltInCharactersWalkAreDraggedAndThrownAndHaveTheirMenu) {
  Desktop desk;
  Catcher catcher(desk);  // the backdrop seen through the overlay
  write_data(desk, "pets.json", kPets);
  // Three, so that one of them is soon walking: a character may sit for a minute.
  write_data(desk, "shimeji.json", R"({"out":["shimeji:builtin","shimeji:builtin","shimeji:builtin"],"muted":false})");
  Process& app = desk.app();
  auto window = desk.wait_for_window("shimeji", kStart);
  ASSERT_TRUE(window) << app.errors();
  EXPECT_EQ(window->name, "Wobbin Pet shimeji");
  EXPECT_EQ(window->geometry, (Rect{0, 0, kScreenWidth, kScreenHeight}));

  // They fall in and land with their feet on the bottom of the screen.
  ASSERT_TRUE(wait_until(
      [&] {
        auto landed = characters(desk, kFloor);
        return std::any_of(landed.begin(), landed.end(),
                           [](const Found& f) { return f.box.y + f.box.height >= kScreenHeight - 3; });
      },
      kStart, 200ms))
      << "nobody landed\n" << app.errors();
  desk.screenshot(artifacts() / "builtin-landed.png");

  // Each is drawn in a small window of its own just below the overlay, not by the page.
  auto own_windows = [&] {
    auto all = desk.windows();
    auto above = std::find_if(all.begin(), all.end(), [&](const WindowInfo& w) { return w.id == window->id; });
    auto landed = characters(desk, kFloor);
    return above != all.end() && !landed.empty() &&
           std::all_of(landed.begin(), landed.end(), [&](const Found& f) {
             return std::any_of(all.begin(), above, [&](const WindowInfo& w) {
               return w.override_redirect && w.geometry.width < kScreenWidth / 4 && w.geometry.contains(f.cx(), f.cy());
             });
           });
  };
  EXPECT_TRUE(wait_until(own_windows, 5s, 200ms)) << "a character without a window of its own below the overlay";

  // They walk: screenshots a moment apart show them in other places.
  auto places = [&] {
    std::vector<int> xs;
    for (const Found& f : characters(desk, kFloor)) xs.push_back(f.cx());
    return xs;
  };
  std::vector<int> last = places();
  int moves = 0;
  bool walked = wait_until(
      [&] {
        std::vector<int> now = places();
        // A character that stepped at least 12 px since the last screenshot, the others still there.
        bool stepped = now.size() == last.size() && now.size() >= 1;
        if (stepped) {
          int far = 0;
          for (size_t i = 0; i < now.size(); ++i) far = std::max(far, std::abs(now[i] - last[i]));
          stepped = far >= 12 && far < 200;
        }
        if (stepped) {
          ++moves;
          desk.screenshot(artifacts() / ("builtin-walk-" + std::to_string(moves) + ".png"), kFloor);
        }
        last = now;
        return moves >= 3;
      },
      60s, 500ms);
  EXPECT_TRUE(walked) << "nobody walked";

  // A drag carries one up and over to the left; it hangs under the pointer.
  ASSERT_TRUE(pick_up(desk, [&] { return anywhere(desk); })) << "no character could be picked up";
  Pointer start = desk.pointer();
  const int hx = 450, hy = 250;
  for (int step = 1; step <= 20; ++step) {
    desk.move(start.x + (hx - start.x) * step / 20, start.y + (hy - start.y) * step / 20);
    std::this_thread::sleep_for(30ms);
  }
  auto held = wait_for([&] { return drawn(desk, Rect{hx - 100, hy - 40, 200, 200}); }, 5s, 200);
  desk.screenshot(artifacts() / "builtin-held.png");
  ASSERT_TRUE(held) << "the character did not follow the drag";

  // The held character's own window: the character window nearest the hold, followed by its id.
  auto character_windows = [&] {
    std::vector<WindowInfo> found;
    for (const WindowInfo& w : desk.windows())
      if (w.override_redirect && w.role.empty() && w.geometry.width < 200) found.push_back(w);
    return found;
  };
  auto centre = [](const WindowInfo& w) {
    return std::pair{w.geometry.x + w.geometry.width / 2, w.geometry.y + w.geometry.height / 2};
  };
  unsigned long held_window = 0;
  int nearest = INT_MAX;
  for (const WindowInfo& w : character_windows()) {
    auto [cx, cy] = centre(w);
    const int d = std::abs(cx - hx) + std::abs(cy - hy);
    if (d < nearest) nearest = d, held_window = w.id;
  }
  ASSERT_NE(held_window, 0u) << "no window for the held character";

  // A throw: a quick move to the right and let go; it flies on to the right while it falls.
  for (int step = 1; step <= 8; ++step) {
    desk.move(hx + step * 60, hy);
    std::this_thread::sleep_for(10ms);
  }
  desk.release();
  const int let_go = hx + 480;
  // Its window passes through the air well right of where it was let go, where no drag could
  // have put it. On a busy machine it may get from there to the right wall between two looks.
  std::string seen;
  bool flying = wait_until(
      [&] {
        for (const WindowInfo& w : character_windows()) {
          if (w.id != held_window) continue;
          auto [cx, cy] = centre(w);
          seen += " (" + std::to_string(cx) + "," + std::to_string(cy) + ")";
          return cx > let_go + 80 && cy < kFloor.y;
        }
        return false;
      },
      3s, 5ms);
  desk.screenshot(artifacts() / "builtin-thrown.png");
  if (seen.size() > 600) seen.resize(600);
  EXPECT_TRUE(flying) << "it did not fly on:" << seen;

  // A menu: exactly two buttons (the built-in character has no sounds), at the pointer.
  auto menu = open_menu(desk, [&] { return anywhere(desk); });
  desk.screenshot(artifacts() / "builtin-menu-full.png");
  ASSERT_TRUE(menu) << "no context menu";
  desk.screenshot(artifacts() / "builtin-menu.png", menu->box);
  // Two buttons of about 30 px and the menu's padding: about 70 px high.
  EXPECT_NEAR(menu->box.height, 70, 8);
  EXPECT_GE(menu->box.width, 158);

  // "Add another" (the first button) puts one more out.
  ASSERT_TRUE(click_in_overlay(desk, menu->box.x + 40, menu->box.y + 20));
  const std::string four = R"({"out":["shimeji:builtin","shimeji:builtin","shimeji:builtin","shimeji:builtin"],"muted":false})";
  bool added = wait_until([&] { return desk.read_data(kData / "shimeji.json").value_or("") == four; }, 10s);
  if (!added) desk.screenshot(artifacts() / "builtin-not-added.png");
  EXPECT_TRUE(added) << desk.read_data(kData / "shimeji.json").value_or("(none)");
  EXPECT_TRUE(wait_until([&] { return white(desk, menu->box).count < 100; }, 5s)) << "the menu stayed open";
  desk.screenshot(artifacts() / "builtin-after-menu.png");
  EXPECT_TRUE(app.running());
}

// ---- under a window manager ----------------------------------------------------------------------

// The tray menu holds Add a pet, Hide/Show pets, Customize, More, Quit; "Add a pet" holds Wobbin,
// Deza, Veder, Shimeji, From a file…
const std::vector<MenuStep> kAddShimeji{{5, 0}, {5, 3}};
const std::vector<MenuStep> kToggle{{5, 1}};
const std::vector<MenuStep> kQuit{{5, 4}};
// Empty desktop: away from the pet window, the tray and its menus, and the floor.
constexpr int kEmptyX = 640, kEmptyY = 300;

std::string hex(unsigned long id) {
  std::ostringstream out;
  out << "0x" << std::hex << id;
  return out.str();
}

// A click at (x, y) reaches the catcher, below everything.
bool click_reaches(Desktop& desk, Catcher& catcher, int x, int y) {
  catcher.presses();
  if (!desk.click_on(catcher.id(), x, y)) return false;
  const std::vector<Press> got = catcher.presses();
  return got.size() == 1 && got[0].x == x && got[0].y == y;
}

// A character on the floor.
Found on_the_floor(Desktop& desk) {
  auto found = characters(desk, kFloor);
  return found.empty() ? Found{} : found.front();
}

// Presses `button` on a character on the floor, the button left down: where the character was,
// or none when there was none or it walked away from the press (which reached the desktop).
std::optional<Found> press_on_character(Desktop& desk, Catcher& catcher, unsigned button) {
  Found f = on_the_floor(desk);
  if (f.count < 40 || !point_at_character(desk, f.cx(), f.cy())) return std::nullopt;
  catcher.presses();
  desk.press(button);
  if (catcher.presses().empty()) return f;
  desk.release(button);
  return std::nullopt;
}

// A character caught by a press comes along when the pointer is lifted, however long the page
// takes on a busy machine; then it is let go.
bool carry(Desktop& desk, Catcher& catcher) {
  return wait_until(
      [&] {
        auto f = press_on_character(desk, catcher, 1);
        if (!f) return false;
        for (int step = 1; step <= 10; ++step) {
          desk.move(f->cx(), f->cy() - step * 20);
          std::this_thread::sleep_for(30ms);
        }
        // Held by the scruff, it hangs below the pointer, well above where it stood (by a wall too).
        const int left = std::max(0, f->cx() - 60), right = std::min(kScreenWidth, f->cx() + 60);
        const Rect below{left, f->cy() - 200, right - left, 100};
        bool held = wait_for([&] { return drawn(desk, below); }, 5s, 300).has_value();
        desk.release();
        return held;
      },
      60s, 200ms);
}

// A right press on a character opens its menu by the pointer.
std::optional<Found> character_menu(Desktop& desk, Catcher& catcher) {
  std::optional<Found> menu;
  wait_until(
      [&] {
        auto f = press_on_character(desk, catcher, 3);
        if (!f) return false;
        desk.release(3);
        menu = menu_near(desk, f->cx(), f->cy(), 5s);
        return menu.has_value();
      },
      60s, 200ms);
  return menu;
}

// The overlay has just come. From that moment the pointer over empty desktop is over what lies
// below, and a click there reaches it; a character on the floor still catches a press and comes
// along with the pointer; after that, clicks beside the characters still go through.
void lets_clicks_through(Desktop& desk, Catcher& catcher, const std::string& when) {
  SCOPED_TRACE(when);
  ASSERT_TRUE(desk.wait_for_window("shimeji", kStart)) << "no overlay";
  desk.move(kEmptyX, kEmptyY);
  const unsigned long under = desk.pointer().window;
  EXPECT_EQ(under, catcher.id()) << "the pointer is over " << hex(under) << ", not the desktop";
  EXPECT_TRUE(click_reaches(desk, catcher, kEmptyX, kEmptyY)) << "a click beside the characters was kept";

  ASSERT_TRUE(wait_for([&] { return on_the_floor(desk); }, kStart, 150)) << "no character came";
  const bool carried = carry(desk, catcher);
  desk.screenshot(artifacts() / ("wm-" + when + ".png"));
  ASSERT_TRUE(carried) << "no character could be picked up";
  EXPECT_TRUE(click_reaches(desk, catcher, kEmptyX, kEmptyY)) << "a click beside the characters was kept later";
}

// A window manager frames the program's windows (`name`; `framed_pets_pass_clicks`: the frames
// of the pet windows let through what the windows let through once told, which some window
// managers never do). Each time the overlay opens (a character brought out from the tray, the
// pets shown after being hidden, a start with a character out), clicks beside the characters
// reach the desktop and the tray, and the characters still catch the pointer.
void clicks_pass_under(const std::string& name, bool framed_pets_pass_clicks) {
  Desktop desk({.tray = true, .wm = true, .window_manager = name});
  Catcher catcher(desk);
  write_data(desk, "pets.json", kPets);
  Process& app = desk.app();
  ASSERT_TRUE(desk.wait_for_window("pet-1", kStart)) << app.errors();
  std::optional<Rect> icon;
  ASSERT_TRUE(wait_until([&] { return (icon = tray_icon(desk)).has_value(); }, 20s)) << "no icon in the tray";

  ASSERT_TRUE(choose_in_tray(desk, *icon, kAddShimeji)) << "the tray menus did not come";
  lets_clicks_through(desk, catcher, name + "-from-the-tray");
  if (testing::Test::HasFatalFailure()) return;

  // The tray's menu still opens: the pets hidden and shown again.
  ASSERT_TRUE(choose_in_tray(desk, *icon, kToggle)) << "the tray menu did not come";
  ASSERT_TRUE(wait_until([&] { return !overlay(desk); }, 10s)) << "the overlay stayed";
  ASSERT_TRUE(choose_in_tray(desk, *icon, kToggle)) << "the tray menu did not come";
  lets_clicks_through(desk, catcher, name + "-shown-again");
  if (testing::Test::HasFatalFailure()) return;
  if (framed_pets_pass_clicks) {
    // The pet window shown again lets a click beside the pet through, as it did before.
    auto pet = desk.wait_for_window("pet-1", 10s);
    ASSERT_TRUE(pet);
    const int x = pet->geometry.x + 40, y = pet->geometry.y + 40;
    EXPECT_TRUE(click_reaches(desk, catcher, x, y))
        << "a click beside the pet was kept by " << hex(desk.pointer().window);
  }

  ASSERT_TRUE(choose_in_tray(desk, *icon, kQuit)) << "the tray menu did not come";
  ASSERT_EQ(app.wait(30s), 0) << app.errors();
  Process& again = desk.app();
  ASSERT_TRUE(desk.wait_for_window("pet-1", kStart)) << again.errors();
  lets_clicks_through(desk, catcher, name + "-at-start");
  if (testing::Test::HasFatalFailure()) return;
  // A character's menu opens over it and closes with a click beside it; then clicks go through.
  auto menu = character_menu(desk, catcher);
  ASSERT_TRUE(menu) << "no context menu";
  ASSERT_TRUE(click_in_overlay(desk, kEmptyX, kEmptyY));
  EXPECT_TRUE(wait_until([&] { return white(desk, menu->box).count < 100; }, 5s)) << "the menu stayed open";
  EXPECT_TRUE(click_reaches(desk, catcher, kEmptyX, kEmptyY)) << "a click beside the characters was kept";
  ASSERT_TRUE(wait_until([&] { return (icon = tray_icon(desk)).has_value(); }, 20s)) << "no icon in the tray";
  ASSERT_TRUE(choose_in_tray(desk, *icon, kQuit)) << "the tray menu did not come";
  EXPECT_EQ(again.wait(30s), 0) << again.errors();
}

TEST(ShimejiOverlay, ClicksBesideTheCharactersReachTheDesktopUnderOpenbox) { clicks_pass_under("openbox", true); }

// Its frames never take the input shape of the window they hold.
TEST(ShimejiOverlay, ClicksBesideTheCharactersReachTheDesktopUnderIcewm) { clicks_pass_under("icewm", false); }

// ---- packs ---------------------------------------------------------------------------------------

const Rgb kRed{230, 40, 40}, kGreen{40, 200, 60}, kBlue{40, 90, 230};
const Rgb kCat{250, 150, 20}, kDog{150, 60, 200};
const Rgb kSoloOld{230, 220, 30}, kSoloNew{20, 220, 220};

TEST(ShimejiOverlay, ImportedPacksChooseUpdateAndBreedEachOther) {
  Desktop desk;
  Catcher catcher(desk);
  write_data(desk, "pets.json", kPets);
  Process& app = desk.app();
  ASSERT_TRUE(desk.wait_for_window("pet-1", kStart)) << app.errors();
  const fs::path sources = desk.home() / "packs";

  // Three characters: the chooser opens at the cursor; "Not now" with nothing out closes the overlay.
  desk.move(700, 300);
  import(desk, make_pack(sources / "Trio.zudiduzoz",
                         {{"Red", kRed, "", ""}, {"Green", kGreen, "", ""}, {"Blue", kBlue, "", ""}},
                         sounding_walker(), walker_behaviors()));
  ASSERT_TRUE(desk.wait_for_window("shimeji", kStart)) << app.errors();
  auto chooser = menu_near(desk, 700, 300, 20s);
  ASSERT_TRUE(chooser) << "no chooser";
  desk.screenshot(artifacts() / "chooser.png", chooser->box);
  EXPECT_NEAR(chooser->box.x, 700, 3) << "the chooser opens at the cursor";
  EXPECT_NEAR(chooser->box.y, 300, 3);
  // A title line and four buttons ("Red", "Green", "Blue", "Not now").
  EXPECT_NEAR(chooser->box.height, 4 + 24 + 4 * 30 + 4, 10);
  ASSERT_TRUE(click_in_overlay(desk, chooser->box.x + 40, chooser->box.y + chooser->box.height - 20));
  EXPECT_TRUE(wait_until([&] { return !overlay(desk); }, 10s)) << "the overlay stayed open";

  // One character with a sound comes out at once; its menu has the sound switch.
  const fs::path solo = sources / "Solo.zudiduzoz";
  // Its pictures in `c`, and the sound of its step.
  auto make_solo = [&](Rgb c) {
    make_pack(solo, {{"Solo", c, "", ""}}, sounding_walker(), walker_behaviors());
    write_text(solo / "sound" / "step.wav", wav());
  };
  make_solo(kSoloOld);
  import(desk, solo);
  // On the floor, so that it does not fall away from the press.
  auto on_floor = [&](Rgb c) {
    Found f = colour(desk, kFloor, c);
    return f.box.y + f.box.height >= kScreenHeight - 2 ? f : Found{};
  };
  ASSERT_TRUE(wait_for([&] { return on_floor(kSoloOld); }, kStart)) << "Solo did not come out";
  auto menu = open_menu(desk, [&] { return on_floor(kSoloOld); });
  ASSERT_TRUE(menu) << "no context menu";
  desk.screenshot(artifacts() / "menu-with-sounds.png", menu->box);
  EXPECT_NEAR(menu->box.height, 100, 8) << "three buttons";
  ASSERT_TRUE(click_in_overlay(desk, 900, 200));  // anywhere else closes the menu
  EXPECT_TRUE(wait_until([&] { return white(desk, menu->box).count < 100; }, 5s));

  // A new version of Solo: "Updated!" and its new pictures, and the old ones gone.
  make_solo(kSoloNew);
  import(desk, solo);
  auto note = wait_for([&] { return white(desk, kBelowPet); }, 10s, 300);
  desk.screenshot(artifacts() / "updated.png");
  EXPECT_TRUE(note) << "no note";
  EXPECT_TRUE(wait_for([&] { return colour(desk, kBelowPet, kSoloNew); }, 20s)) << "the new pictures did not come";
  EXPECT_TRUE(wait_until([&] { return colour(desk, {0, 0, kScreenWidth, kScreenHeight}, kSoloOld).count == 0; }, 20s))
      << "the old version stayed";

  // Two characters that name each other in BornMascot: each loads with the other, and both run.
  const fs::path pair = make_pack(sources / "Pair.zudiduzoz",
                                  {{"Cat", kCat, sounding_walker("Dog"), walker_behaviors()},
                                   {"Dog", kDog, sounding_walker("Cat"), walker_behaviors()}});
  for (int pick : {0, 1}) {
    desk.move(700, 300);
    import(desk, pair);
    auto which = menu_near(desk, 700, 300, 20s);
    ASSERT_TRUE(which) << "no chooser for the pair";
    desk.screenshot(artifacts() / ("pair-chooser-" + std::to_string(pick) + ".png"));
    // The title line, then Cat and Dog.
    ASSERT_TRUE(click_in_overlay(desk, which->box.x + 40, which->box.y + 4 + 24 + 15 + pick * 30));
    EXPECT_TRUE(wait_until([&] { return white(desk, which->box).count < 100; }, 10s)) << "the chooser stayed";
    desk.screenshot(artifacts() / ("pair-chosen-" + std::to_string(pick) + ".png"));
  }
  EXPECT_TRUE(wait_for([&] { return colour(desk, kBelowPet, kCat); }, kStart)) << "Cat did not come out";
  EXPECT_TRUE(wait_for([&] { return colour(desk, kBelowPet, kDog); }, kStart)) << "Dog did not come out";
  desk.screenshot(artifacts() / "pair.png");
  EXPECT_TRUE(app.running());
}

// ---- a script that never ends ------------------------------------------------------------------

TEST(ShimejiOverlay, AStuckPackIsLeftOutAndASecondStallGivesUp) {
  Desktop desk;
  Catcher catcher(desk);
  write_data(desk, "pets.json", kPets);
  const fs::path sources = desk.home() / "packs";
  // A Japanese pack stored as Shift_JIS, and a pack whose walk never ends its first step.
  const fs::path japanese = make_pack(sources / "Neko.zudiduzoz", {{"Neko", kGreen, "", ""}},
                                      shift_jis(kJapaneseActions), shift_jis(kJapaneseBehaviors));
  const std::string stuck_behaviors = walker_behaviors({.stroll = R"(Condition="#{while (true) {} }")"});
  const fs::path stuck = make_pack(sources / "Stuck.zudiduzoz", {{"Stuck", kRed, "", ""}}, sounding_walker(), stuck_behaviors);
  const fs::path stuck_too =
      make_pack(sources / "Stuck2.zudiduzoz", {{"Stuck2", kBlue, "", ""}}, sounding_walker(), stuck_behaviors);

  Process& app = desk.app({japanese.string(), stuck.string()});
  ASSERT_TRUE(desk.wait_for_window("shimeji", kStart)) << app.errors();
  const Rect screen{0, 0, kScreenWidth, kScreenHeight};
  // Both come out; the stuck one lands and the engine stops answering.
  ASSERT_TRUE(wait_for([&] { return colour(desk, kFloor, kGreen); }, kStart)) << "the Shift_JIS pack did not come out";
  ASSERT_TRUE(wait_for([&] { return colour(desk, kFloor, kRed); }, kStart)) << "the stuck pack did not come out";
  // The engine starts again without it: the Japanese character falls in anew and walks on.
  EXPECT_TRUE(wait_until([&] { return colour(desk, screen, kRed).count == 0; }, 20s)) << "the stuck one stayed";
  EXPECT_TRUE(wait_for([&] { return colour(desk, Rect{0, 0, kScreenWidth, kFloor.y}, kGreen); }, 10s))
      << "the Japanese character did not come back from the top";
  auto later = wait_for([&] { return colour(desk, kFloor, kGreen); }, kStart);
  ASSERT_TRUE(later) << "the Japanese character did not land";
  const int x0 = later->box.x;
  EXPECT_TRUE(wait_until([&] { return std::abs(colour(desk, kFloor, kGreen).box.x - x0) > 20; }, 20s))
      << "it does not walk";
  desk.screenshot(artifacts() / "after-stall.png");
  EXPECT_EQ(colour(desk, screen, kRed).count, 0) << "the stuck character came back";
  // The bubble naming the stuck character goes again; walking on, the overlay did not give up.
  EXPECT_TRUE(wait_until([&] { return white(desk, kBelowPet).count < 500; }, 10s)) << "a bubble stayed";

  // A second stuck pack within the minute: the overlay gives up and says so.
  import(desk, stuck_too);
  auto bubble = wait_for([&] { return white(desk, Rect{400, 560, 480, 120}); }, 20s, 1500);
  desk.screenshot(artifacts() / "gave-up.png");
  ASSERT_TRUE(bubble) << "no bubble";
  EXPECT_GT(bubble->box.width, 170) << "a long text: " << bubble->box.width;
  EXPECT_EQ(colour(desk, kFloor, kGreen).count, 0) << "characters still shown after giving up";
  EXPECT_TRUE(wait_until([&] { return white(desk, Rect{400, 560, 480, 120}).count < 100; }, 10s))
      << "the bubble stayed";
  EXPECT_TRUE(app.running());
}

}  // namespace
}  // namespace wobbin::e2e

// The built-in character's climbing pictures on the screen's sides and top, judged from the
// characters' own windows: every pixel they draw lies on the screen, on the left wall, the right
// wall (drawn mirrored) and the ceiling next to either corner. A pack's climber that a NaN target
// leads along the ceiling into the top left corner is not left drawn above the screen there.
#include "harness.h"
#include "shimeji_packs.h"

// Before Xlib, whose macros clash with it.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "png_write.h"

namespace wobbin::e2e {
namespace {
namespace fs = std::filesystem;

constexpr auto kStart = 40s;
// Falling in, a walk to the wall, the climb of the whole height and the ceiling: about a minute
// at the engine's pace.
constexpr auto kClimb = 200s;
const fs::path kData = "pet.wobbin.app";

fs::path artifacts() { return fs::path(WOBBIN_ARTIFACTS) / "shimeji_walls"; }

// A character that runs to one side, climbs it to the ceiling and stays on the ceiling, with the
// built-in actions.
std::string climber_behaviors(const std::string& side) {
  return behaviors_xml(R"(    <Behavior Name="GrabWorkAreaBottom)" + side +
                       R"(Wall" Frequency="1" Condition="#{mascot.environment.floor.isOn(mascot.anchor)}">
      <NextBehaviorList><BehaviorReference Name="ClimbAlongWall" Frequency="1" /></NextBehaviorList>
    </Behavior>
    <Behavior Name="ClimbAlongWall" Frequency="0">
      <NextBehaviorList><BehaviorReference Name="ClimbAlongCeiling" Frequency="1" /></NextBehaviorList>
    </Behavior>
    <Behavior Name="ClimbAlongCeiling" Frequency="0">
      <NextBehaviorList><BehaviorReference Name="HoldOntoCeiling" Frequency="1" /></NextBehaviorList>
    </Behavior>
    <Behavior Name="HoldOntoCeiling" Frequency="0">
      <NextBehaviorList><BehaviorReference Name="ClimbAlongCeiling" Frequency="1" /></NextBehaviorList>
    </Behavior>
)");
}

// The built-in character's wall and ceiling pictures; every other frame is empty, so that what
// the character draws is a climbing picture, wherever it is.
fs::path make_climber(const fs::path& pack, const std::string& side) {
  const fs::path dir = pack / "img" / side;
  fs::create_directories(dir);
  const std::string empty = tools::encode_png(128, 128, std::vector<std::uint8_t>(128 * 128 * 4, 0));
  for (int n = 1; n <= 46; ++n) {
    const std::string name = "shime" + std::to_string(n) + ".png";
    if ((n >= 12 && n <= 14) || (n >= 23 && n <= 25))
      fs::copy_file(fs::path(WOBBIN_SOURCE_DIR) / "shimeji" / name, dir / name, fs::copy_options::overwrite_existing);
    else
      write_text(dir / name, empty);
  }
  write_text(pack / "conf" / "behaviors.xml", climber_behaviors(side));
  return pack;
}

// A pack of pictures alone in the numbering fan-made sets share, each frame a block of a colour
// of its own that tells its number; only its behaviour list is its own, and it sends the
// character up a wall and along the ceiling. The built-in actions choose the pictures.
Rgb numbered_colour(int n) { return {static_cast<unsigned char>(n * 5), static_cast<unsigned char>(255 - n * 5), 96}; }

fs::path make_numbered(const fs::path& pack, const std::string& side) {
  const fs::path dir = pack / "img" / side;
  fs::create_directories(dir);
  for (int n = 1; n <= 46; ++n) {
    const Rgb c = numbered_colour(n);
    std::vector<std::uint8_t> rgba(128 * 128 * 4, 0);
    for (int y = 60; y < 128; ++y)
      for (int x = 40; x < 88; ++x) {
        auto* p = &rgba[static_cast<size_t>(y * 128 + x) * 4];
        p[0] = c.r;
        p[1] = c.g;
        p[2] = c.b;
        p[3] = 255;
      }
    write_text(dir / ("shime" + std::to_string(n) + ".png"), tools::encode_png(128, 128, rgba));
  }
  write_text(pack / "conf" / "behaviors.xml", climber_behaviors(side));
  return pack;
}

// The frame whose colour a pixel (0xAARRGGBB) has, or 0.
int numbered_frame(unsigned long pixel) {
  const int r = (pixel >> 16) & 0xff, g = (pixel >> 8) & 0xff, b = pixel & 0xff;
  const int n = (r + 2) / 5;
  return n >= 1 && n <= 46 && near(Rgb{static_cast<unsigned char>(r), static_cast<unsigned char>(g),
                                        static_cast<unsigned char>(b)},
                                    numbered_colour(n), 3)
             ? n
             : 0;
}

// One character's window: where it is, and the box of what it draws (in screen coordinates).
struct Drawn {
  ::Window id = 0;
  Rect window;
  Rect box;                  // width 0 when it draws nothing
  unsigned long middle = 0;  // the pixel in the middle of the box
};

// Every small override-redirect window's contents, read from the compositor's copy of it, which
// holds the parts beyond the screen too. The server is held still meanwhile.
std::vector<Drawn> sprites(Desktop& desk, unsigned long skip) {
  Display* x = desk.x();
  std::vector<Drawn> out;
  XGrabServer(x);
  ::Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count; ++i) {
      XWindowAttributes a;
      if (children[i] == skip || !XGetWindowAttributes(x, children[i], &a)) continue;
      if (a.map_state != IsViewable || !a.override_redirect || a.depth != 32 || a.width > 512 || a.height > 512) continue;
      Pixmap pixmap = XCompositeNameWindowPixmap(x, children[i]);
      XImage* image = pixmap ? XGetImage(x, pixmap, 0, 0, a.width, a.height, AllPlanes, ZPixmap) : nullptr;
      if (pixmap) XFreePixmap(x, pixmap);
      if (!image) continue;
      int left = a.width, top = a.height, right = -1, bottom = -1;
      for (int py = 0; py < a.height; ++py)
        for (int px = 0; px < a.width; ++px) {
          if ((XGetPixel(image, px, py) >> 24) == 0) continue;
          left = std::min(left, px);
          right = std::max(right, px);
          top = std::min(top, py);
          bottom = std::max(bottom, py);
        }
      Drawn d{children[i], {a.x, a.y, a.width, a.height}, {}};
      if (right >= 0) {
        d.box = {a.x + left, a.y + top, right - left + 1, bottom - top + 1};
        d.middle = XGetPixel(image, (left + right) / 2, (top + bottom) / 2);
      }
      XDestroyImage(image);
      out.push_back(d);
    }
  }
  if (children) XFree(children);
  XUngrabServer(x);
  XSync(x, False);
  return out;
}

std::string describe(const Drawn& d) {
  std::ostringstream s;
  s << "window at " << d.window.x << "," << d.window.y << " draws " << d.box.width << "x" << d.box.height << " at "
    << d.box.x << "," << d.box.y;
  return s.str();
}

TEST(ShimejiWalls, ClimbingCharactersAreWhollyOnTheScreen) {
  Desktop desk;
  Catcher catcher(desk);
  // The pet stays in the middle, away from the sides and the top.
  write_text(desk.data_home() / kData / "pets.json", R"({"pet-1":{"x":500,"y":300,"pet":"wobbin"}})");
  const fs::path left = make_climber(desk.home() / "packs" / "Left.zudiduzoz", "Left");
  const fs::path right = make_climber(desk.home() / "packs" / "Right.zudiduzoz", "Right");
  Process& app = desk.app({left.string(), right.string()});
  ASSERT_TRUE(desk.wait_for_window("shimeji", kStart)) << app.errors();

  // A wall picture's anchor, at the foot of its 128 px frame, stands on the side: the frame
  // begins 64 px beyond it. A ceiling picture's anchor is 48 px down its frame.
  struct Place {
    std::string name;
    bool (*at)(const Rect&);
    bool seen = false;
  };
  std::vector<Place> places = {
      {"left-wall", [](const Rect& w) { return w.x == -64 && w.y > -48; }},
      {"right-wall", [](const Rect& w) { return w.x == kScreenWidth - 64 && w.y > -48; }},
      {"ceiling-left-corner", [](const Rect& w) { return w.y == -48 && w.x < 0; }},
      {"ceiling-right-corner", [](const Rect& w) { return w.y == -48 && w.x + 128 > kScreenWidth; }},
  };
  std::vector<std::string> beyond;
  const Rect screen{0, 0, kScreenWidth, kScreenHeight};
  wait_until(
      [&] {
        for (const Drawn& d : sprites(desk, catcher.id())) {
          if (d.box.width == 0) continue;
          const bool inside = screen.contains(d.box.x, d.box.y) &&
                              screen.contains(d.box.x + d.box.width - 1, d.box.y + d.box.height - 1);
          if (!inside) {
            if (beyond.empty()) desk.screenshot(artifacts() / "beyond-the-screen.png");
            beyond.push_back(describe(d));
          }
          for (Place& p : places) {
            if (p.seen || !p.at(d.window)) continue;
            p.seen = true;
            desk.screenshot(artifacts() / (p.name + ".png"));
          }
        }
        return std::all_of(places.begin(), places.end(), [](const Place& p) { return p.seen; });
      },
      kClimb, 100ms);
  for (const Place& p : places) EXPECT_TRUE(p.seen) << "never seen on the " << p.name;
  EXPECT_TRUE(beyond.empty()) << beyond.size() << " times partly beyond the screen, first: " << beyond.front();
  EXPECT_TRUE(app.running());
}

TEST(ShimejiWalls, PicturesAloneClingToTheWallsAndHangFromTheCeilingWithTheirOwnFrames) {
  Desktop desk;
  Catcher catcher(desk);
  write_text(desk.data_home() / kData / "pets.json", R"({"pet-1":{"x":500,"y":300,"pet":"wobbin"}})");
  const fs::path left = make_numbered(desk.home() / "packs" / "Left.zudiduzoz", "Left");
  const fs::path right = make_numbered(desk.home() / "packs" / "Right.zudiduzoz", "Right");
  Process& app = desk.app({left.string(), right.string()});
  ASSERT_TRUE(desk.wait_for_window("shimeji", kStart)) << app.errors();

  // Where a window stands when its anchor is on a side above the floor, or on the ceiling; a
  // character counts there once its window has stayed there from one look to the next, as
  // climbing and hanging ones do and falling ones do not.
  const auto place = [](const Rect& w) -> std::string {
    if (w.y == -48) return "ceiling";
    if ((w.x == -64 || w.x == kScreenWidth - 64) && w.y > -48 && w.y < kScreenHeight - 128) return "wall";
    return "";
  };
  std::map<std::string, std::set<int>> seen;
  std::vector<std::string> wrong;
  std::map<::Window, std::string> before;
  const std::map<std::string, std::set<int>> frames = {{"wall", {12, 13, 14}}, {"ceiling", {23, 24, 25}}};
  wait_until(
      [&] {
        std::map<::Window, std::string> now;
        for (const Drawn& d : sprites(desk, catcher.id())) {
          if (d.box.width == 0) continue;
          const std::string at = place(d.window);
          now[d.id] = at;
          if (at.empty() || before[d.id] != at) continue;
          const int n = numbered_frame(d.middle);
          if (frames.at(at).contains(n)) {
            seen[at].insert(n);
          } else {
            if (wrong.empty()) desk.screenshot(artifacts() / "numbered-wrong-frame.png");
            wrong.push_back("frame " + std::to_string(n) + " on the " + at + ": " + describe(d));
          }
        }
        before = now;
        return seen == frames;
      },
      kClimb, 100ms);
  desk.screenshot(artifacts() / "numbered.png");
  EXPECT_EQ(seen, frames);
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong frames, first: " << wrong.front();
  EXPECT_TRUE(app.running());
}

// A pack of our own in the shape of real ones: 128 px pictures of one colour each, the standing
// and wall pictures on their anchor at their foot, the ceiling picture hanging from 48 px down. Its
// character walks to the right wall, climbs it, turns onto the ceiling and crosses it leftwards
// towards `workArea.right-Math.random*100` (a typo of real packs: NaN), and around the corner it
// comes to holds on to the wall or the ceiling, or climbs on; it never lets go.
const Rgb kStand{40, 200, 60}, kWall{40, 90, 230}, kCeiling{250, 150, 20};

std::string block_png(Rgb c) {
  std::vector<std::uint8_t> rgba(128 * 128 * 4, 255);
  for (size_t i = 0; i < rgba.size(); i += 4) {
    rgba[i] = c.r;
    rgba[i + 1] = c.g;
    rgba[i + 2] = c.b;
  }
  return tools::encode_png(128, 128, rgba);
}

fs::path make_nan_climber(const fs::path& pack) {
  const fs::path dir = pack / "img" / "Climber";
  fs::create_directories(dir);
  write_text(dir / "stand.png", block_png(kStand));
  write_text(dir / "wall.png", block_png(kWall));
  write_text(dir / "ceiling.png", block_png(kCeiling));
  const auto pose = [](const std::string& image, const std::string& anchor, const std::string& velocity) {
    return R"(<Animation><Pose Image="/)" + image + R"(.png" ImageAnchor=")" + anchor + R"(" Velocity=")" + velocity +
           R"(" Duration="4" /></Animation>)";
  };
  const std::string P = "com.group_finity.mascot.action.";
  const std::string wa = "mascot.environment.workArea";
  const std::string along = R"(<ActionReference Name="ClimbCeiling" TargetX="${mascot.lookRight ? )" + wa +
                            R"(.left + Math.random() * 100 : )" + wa + R"(.right-Math.random*100}" />)";
  write_text(pack / "conf" / "actions.xml", R"(<?xml version="1.0" encoding="UTF-8"?>
<Mascot>
  <ActionList>
    <Action Name="Falling" Type="Embedded" Class=")" + P + R"(Fall">)" + pose("stand", "64,128", "0,0") + R"(</Action>
    <Action Name="Pinched" Type="Embedded" Class=")" + P + R"(Dragged">)" + pose("stand", "64,128", "0,0") + R"(</Action>
    <Action Name="Walk" Type="Move" BorderType="Floor">)" + pose("stand", "64,128", "-8,0") + R"(</Action>
    <Action Name="GrabWall" Type="Stay" BorderType="Wall">)" + pose("wall", "64,128", "0,0") + R"(</Action>
    <Action Name="ClimbWall" Type="Move" BorderType="Wall">)" + pose("wall", "64,128", "0,-4") + R"(</Action>
    <Action Name="GrabCeiling" Type="Stay" BorderType="Ceiling">)" + pose("ceiling", "64,48", "0,0") + R"(</Action>
    <Action Name="ClimbCeiling" Type="Move" BorderType="Ceiling">)" + pose("ceiling", "64,48", "-8,0") + R"(</Action>
    <Action Name="Offset" Type="Embedded" Class=")" + P + R"(Offset" />
    <Action Name="Look" Type="Embedded" Class=")" + P + R"(Look" />
    <Action Name="Fall" Type="Sequence"><ActionReference Name="Falling" /></Action>
    <Action Name="Dragged" Type="Sequence" Loop="true"><ActionReference Name="Pinched" /></Action>
    <Action Name="Thrown" Type="Sequence"><ActionReference Name="Falling" /></Action>
    <Action Name="WalkToTheRightWall" Type="Sequence"><ActionReference Name="Walk" TargetX="${)" + wa + R"(.right}" /></Action>
    <Action Name="HoldOntoWall" Type="Sequence"><ActionReference Name="GrabWall" Duration="${150 + Math.random() * 100}" /></Action>
    <Action Name="ClimbAlongWall" Type="Sequence">
      <ActionReference Name="GrabWall" Duration="10" />
      <ActionReference Name="ClimbWall" TargetY="${)" + wa + R"(.top + 64}" />
      <ActionReference Name="Offset" Y="-64" />
      <ActionReference Name="Look" />
      <ActionReference Name="GrabCeiling" Duration="10" />
      )" + along + R"(
    </Action>
    <Action Name="HoldOntoCeiling" Type="Sequence"><ActionReference Name="GrabCeiling" Duration="${50 + Math.random() * 50}" /></Action>
    <Action Name="ClimbAlongCeiling" Type="Sequence"><ActionReference Name="GrabCeiling" Duration="10" />)" + along + R"(</Action>
  </ActionList>
</Mascot>
)");
  write_text(pack / "conf" / "behaviors.xml", behaviors_xml(R"(    <Condition Condition="#{mascot.environment.floor.isOn(mascot.anchor)}">
      <Behavior Name="WalkToTheRightWall" Frequency="100" />
    </Condition>
    <Condition Condition="#{mascot.environment.wall.isOn(mascot.anchor)}">
      <Behavior Name="HoldOntoWall" Frequency="100" />
      <Behavior Name="ClimbAlongWall" Frequency="100" />
    </Condition>
    <Condition Condition="#{mascot.environment.ceiling.isOn(mascot.anchor)}">
      <Behavior Name="HoldOntoCeiling" Frequency="100" />
      <Behavior Name="ClimbAlongCeiling" Frequency="100" />
    </Condition>
)"));
  return pack;
}

TEST(ShimejiWalls, AClimberLedIntoTheTopLeftCornerByANaNTargetIsNotLeftAboveTheScreen) {
  Desktop desk;
  Catcher catcher(desk);
  write_text(desk.data_home() / kData / "pets.json", R"({"pet-1":{"x":500,"y":300,"pet":"wobbin"}})");
  const fs::path pack = make_nan_climber(desk.home() / "packs" / "Climber.zudiduzoz");
  Process& app = desk.app({pack.string()});
  ASSERT_TRUE(desk.wait_for_window("shimeji", kStart)) << app.errors();

  // Drawn outside the screen: wholly beside it, or with less than an eighth of its height on it.
  const auto outside = [](const Rect& b) {
    const int on = std::min(b.y + b.height, kScreenHeight) - std::max(b.y, 0);
    return b.x + b.width <= 0 || b.x >= kScreenWidth || on < b.height / 8;
  };
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> out_since, cornered_since;
  Duration longest{0};
  std::string longest_at;
  int corners = 0;
  wait_until(
      [&] {
        const auto now = Clock::now();
        for (const Drawn& d : sprites(desk, catcher.id())) {
          if (d.box.width == 0 || d.window.width != 128 || d.window.height != 128) continue;
          // Its anchor in the top left corner: a wall picture 128 px up, a ceiling one 48 px.
          if (d.window.x == -64 && d.window.y <= -48) {
            if (!cornered_since) {
              cornered_since = now;
              ++corners;
              desk.screenshot(artifacts() / ("nan-corner-" + std::to_string(corners) + ".png"));
            }
          } else {
            cornered_since.reset();
          }
          if (!outside(d.box)) {
            out_since.reset();
            continue;
          }
          if (!out_since) out_since = now;
          if (now - *out_since > longest) {
            longest = std::chrono::duration_cast<Duration>(now - *out_since);
            longest_at = describe(d);
          }
        }
        return false;
      },
      120s, 100ms);
  desk.screenshot(artifacts() / "nan-end.png");
  EXPECT_GE(corners, 1) << "never came to the top left corner";
  // Back from above within a moment, its fall in included.
  EXPECT_LE(longest, stretched(4s)) << "outside the screen for " << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()
                                    << " ms, last " << longest_at;
  EXPECT_TRUE(app.running());
}

}  // namespace
}  // namespace wobbin::e2e

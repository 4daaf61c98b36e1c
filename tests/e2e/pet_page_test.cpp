// The pet page in the real app: the built-in pets drawn, the hit mask that lets clicks through
// beside the pet and pokes it on its body, the context menu's "Change pet", and a user pet
// drawn from its file's pictures.
#include "harness.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <thread>

#include "png_write.h"

namespace wobbin::e2e {
namespace {
namespace fs = std::filesystem;

constexpr auto kStart = 30s;
constexpr Rgb kBackground{40, 40, 48};  // the catcher's colour, seen through transparent pixels
constexpr Rgb kHeart{0xff, 0x7e, 0xb6};   // the fill of the heart that floats up from a stroked pet
// The pet box within a pet window.
constexpr int kBoxX = 30, kBoxY = 100, kBoxSize = 260;

fs::path artifacts() { return fs::path(WOBBIN_ARTIFACTS) / "pet_page"; }

void write_data(Desktop& desktop, const std::string& name, const std::string& text) {
  fs::path folder = desktop.data_home() / "pet.wobbin.app";
  fs::create_directories(folder);
  std::ofstream(folder / name, std::ios::binary) << text;
}

std::string place(const std::string& label, int x, int y, const std::string& pet) {
  return "\"" + label + "\":{\"x\":" + std::to_string(x) + ",\"y\":" + std::to_string(y) + ",\"pet\":\"" + pet + "\"}";
}

Rect pet_box(const WindowInfo& w) { return {w.geometry.x + kBoxX, w.geometry.y + kBoxY, kBoxSize, kBoxSize}; }

// Share of the pet box's pixels that are not the background.
double drawn_share(Desktop& desktop, const WindowInfo& w) {
  auto pixels = desktop.pixels(pet_box(w));
  if (pixels.empty()) return 0;
  size_t drawn = 0;
  for (const Rgb& p : pixels) drawn += !(p == kBackground);
  return static_cast<double>(drawn) / static_cast<double>(pixels.size());
}

// Waits for the pet window `label` and for its pet to cover at least `share` of the pet box.
WindowInfo wait_for_pet(Desktop& desktop, const std::string& label, double share = 0.15) {
  auto w = desktop.wait_for_window(label, kStart);
  if (!w) throw std::runtime_error("no window " + label);
  if (!wait_until([&] { return drawn_share(desktop, *w) >= share; }, kStart))
    throw std::runtime_error("nothing drawn in " + label);
  return *w;
}

// Share of the pet box in Deza's raincoat yellow, which none of the other pets wears.
double raincoat_share(Desktop& desktop, const WindowInfo& w) {
  auto pixels = desktop.pixels(pet_box(w));
  size_t yellow = 0;
  for (const Rgb& p : pixels) yellow += p.r > 220 && p.g > 160 && p.g < 225 && p.b < 110;
  return pixels.empty() ? 0 : static_cast<double>(yellow) / static_cast<double>(pixels.size());
}

bool near(Rgb a, Rgb b, int tolerance = 12) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

std::string base64(const std::string& bytes) {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    for (int s : {18, 12, 6, 0}) out += table[(n >> s) & 63];
  }
  if (i < bytes.size()) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += table[(n >> 18) & 63];
    out += table[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? table[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// A 520 by 520 PNG data URL, transparent except for an opaque rectangle of one colour.
std::string picture(Rect fill, Rgb colour) {
  constexpr std::uint32_t size = 520;
  std::vector<std::uint8_t> rgba(size * size * 4, 0);
  for (int y = fill.y; y < fill.y + fill.height; ++y)
    for (int x = fill.x; x < fill.x + fill.width; ++x) {
      auto* p = &rgba[(static_cast<size_t>(y) * size + x) * 4];
      p[0] = colour.r;
      p[1] = colour.g;
      p[2] = colour.b;
      p[3] = 255;
    }
  return "data:image/png;base64," + base64(tools::encode_png(size, size, rgba));
}

// The pop-up windows (menus) on screen now; GTK keeps a helper of its own off screen.
std::vector<WindowInfo> popups(Desktop& desktop) {
  std::vector<WindowInfo> out;
  for (auto& w : desktop.windows()) {
    const Rect& g = w.geometry;
    bool on_screen = g.x + g.width > 0 && g.y + g.height > 0 && g.x < kScreenWidth && g.y < kScreenHeight;
    if (w.override_redirect && on_screen && w.name != "catcher") out.push_back(w);
  }
  return out;
}

std::string telemetry_text(Desktop& desktop) {
  return read_file(desktop.data_home() / "pet.wobbin.app" / "telemetry.json").value_or("(no telemetry.json)");
}

// Waits for the telemetry thread (once a minute) to save a counter into telemetry.json.
bool saved_in_telemetry(Desktop& desktop, const std::string& counter) {
  return wait_until([&] { return telemetry_text(desktop).find(counter) != std::string::npos; }, 90s, 500ms);
}

TEST(PetPage, DrawsEachBuiltInPet) {
  Desktop desktop;
  Catcher catcher(desktop);
  write_data(desktop, "pets.json",
             "{" + place("pet-1", 20, 40, "wobbin") + "," + place("pet-2", 420, 40, "deza") + "," +
                 place("pet-3", 820, 40, "veder") + "}");
  desktop.app();

  std::map<std::string, std::vector<Rgb>> seen;
  for (auto [label, pet] : {std::pair{"pet-1", "wobbin"}, {"pet-2", "deza"}, {"pet-3", "veder"}}) {
    SCOPED_TRACE(pet);
    WindowInfo w = wait_for_pet(desktop, label);
    EXPECT_EQ(w.geometry.width, 320);
    EXPECT_EQ(w.geometry.height, 360);
    // The stage around the pet stays transparent: the background shows through.
    for (auto [x, y] : {std::pair{5, 5}, {314, 5}, {160, 40}, {5, 354}})
      EXPECT_TRUE(near(desktop.pixel(w.geometry.x + x, w.geometry.y + y), kBackground)) << x << "," << y;
    // Deza's coat once her pictures are in; the others wear none, drawn in part or in full.
    if (std::string(pet) == "deza") EXPECT_TRUE(wait_until([&] { return raincoat_share(desktop, w) > 0.02; }, 10s));
    else EXPECT_LT(raincoat_share(desktop, w), 0.001);
    desktop.screenshot(artifacts() / (std::string(pet) + ".png"), w.geometry);
    seen[pet] = desktop.pixels(pet_box(w));
  }
  EXPECT_NE(seen["wobbin"], seen["deza"]);
  EXPECT_NE(seen["deza"], seen["veder"]);
  EXPECT_NE(seen["wobbin"], seen["veder"]);
}

// One start serves the clicks, the drag and the stroke: the statistics they count are saved once a
// minute, and one wait for them is enough.
TEST(PetPage, ClicksPassBesideThePetPokeItsBodyDragItAndStrokeIt) {
  Desktop desktop;
  Catcher catcher(desktop);
  write_data(desktop, "pets.json", "{" + place("pet-1", 300, 200, "wobbin") + "}");
  desktop.app();
  WindowInfo w = wait_for_pet(desktop, "pet-1");

  // A transparent corner of the window lets the click through to the window below.
  ASSERT_TRUE(desktop.click_on(catcher.id(), w.geometry.x + 8, w.geometry.y + 8)) << "the corner kept the pointer";
  auto through = catcher.wait_press(2s);
  ASSERT_TRUE(through.has_value()) << "the corner caught the click";
  EXPECT_EQ(through->x, w.geometry.x + 8);

  // The middle of the pet's body holds the mouse once the page has sent its mask and the pointer
  // thread has seen the pointer there; until then the whole window lets clicks through.
  const int bx = w.geometry.x + 160, by = w.geometry.y + 300;
  // A busy machine may paint the body a moment after the rest.
  ASSERT_TRUE(wait_until([&] { return !near(desktop.pixel(bx, by), kBackground); }, kStart))
      << "no pet at the body's point";
  ASSERT_TRUE(desktop.point_at(w.id, bx, by, 20s)) << "the body never caught the pointer: no mask";
  desktop.click(bx, by);
  EXPECT_TRUE(catcher.presses().empty()) << "a click on the body went through";

  // Beside the pet again, after the mask: still through.
  ASSERT_TRUE(desktop.click_on(catcher.id(), w.geometry.x + 312, w.geometry.y + 12)) << "the corner kept the pointer";
  EXPECT_TRUE(catcher.wait_press(2s).has_value());

  // Press on the body and drag the window.
  ASSERT_TRUE(desktop.point_at(w.id, bx, by));
  desktop.press();
  // The page starts the drag once the pointer has moved a few pixels with the button down: step
  // until the window follows.
  int x = bx, y = by;
  ASSERT_TRUE(wait_until(
      [&] {
        desktop.move(x += 6, y += 3);
        auto now = desktop.find_window("pet-1");
        return now && now->geometry.x != w.geometry.x;
      },
      10s, 100ms))
      << "the window never started to follow the drag";
  // The drag began where the pointer was when the page asked for it: after the first step, and no
  // later than where the window was seen to follow.
  const int first_x = bx + 6, first_y = by + 3, followed_x = x, followed_y = y;
  for (int step = 1; step <= 10; ++step) {
    desktop.move(x += 6, y += 3);
    std::this_thread::sleep_for(30ms);  // the hand's pace
  }
  desktop.release();
  // The window ends moved by the pointer's way since the drag began: at least the ten steps.
  std::optional<WindowInfo> moved;
  auto within = [](int moved_by, int least, int most) { return moved_by >= least && moved_by <= most; };
  ASSERT_TRUE(wait_until(
      [&] {
        moved = desktop.find_window("pet-1");
        return moved && within(moved->geometry.x - w.geometry.x, x - followed_x, x - first_x) &&
               within(moved->geometry.y - w.geometry.y, y - followed_y, y - first_y);
      },
      10s))
      << "the window did not follow the drag: at " << (moved ? moved->geometry.x : -1) << ","
      << (moved ? moved->geometry.y : -1) << " from " << w.geometry.x << "," << w.geometry.y << ", the pointer moved "
      << x - first_x << "," << y - first_y << " since the first step";

  // Stroke the head sideways, at a hand's pace, until the page shows it felt the stroke: a heart
  // floats up. The pointer thread may see few of the places on a busy machine.
  const Rect area = moved->geometry;
  auto hearts = [&] {
    int n = 0;
    for (const Rgb& p : desktop.pixels(area)) n += near(p, kHeart, 8);
    return n;
  };
  const int no_hearts = hearts();
  const int hy = moved->geometry.y + 180;
  int pass = 0;
  bool felt = wait_until(
      [&] {
        for (int x = 110; x <= 210; x += 10) {
          desktop.move(moved->geometry.x + (pass % 2 ? 320 - x : x), hy);
          std::this_thread::sleep_for(45ms);
          if (hearts() >= no_hearts + 100) return true;
        }
        ++pass;
        return false;
      },
      20s, 0ms);
  desktop.screenshot(artifacts() / "stroked.png", area);
  desktop.move(5, 5);
  ASSERT_TRUE(felt) << "no heart after " << pass << " strokes";

  // The poke and one stroke counted, and the drag was no second poke. The telemetry thread saves
  // within a minute.
  bool counted = saved_in_telemetry(desktop, "\"pets\":1");
  auto text = telemetry_text(desktop);
  EXPECT_TRUE(counted) << text;
  EXPECT_NE(text.find("\"pokes\":1"), std::string::npos) << text;
}

TEST(PetPage, ChangePetFromTheContextMenu) {
  Desktop desktop;
  Catcher catcher(desktop);
  const fs::path pets = desktop.data_home() / "pet.wobbin.app" / "pets.json";
  write_data(desktop, "pets.json", "{" + place("pet-1", 300, 200, "wobbin") + "}");
  desktop.app();
  WindowInfo w = wait_for_pet(desktop, "pet-1");
  ASSERT_EQ(raincoat_share(desktop, w), 0.0) << "Wobbin wears no raincoat";

  // A real right click on the pet (once the mask holds it), then real clicks in the menus.
  const int bx = w.geometry.x + 160, by = w.geometry.y + 300;
  ASSERT_TRUE(desktop.click_on(w.id, bx, by, 3)) << "the pet never caught the pointer: no mask";
  std::vector<WindowInfo> menu;
  ASSERT_TRUE(wait_until([&] { return !(menu = popups(desktop)).empty(); }, 10s)) << "no context menu";
  ASSERT_EQ(menu.size(), 1u);
  const Rect main = menu[0].geometry;
  // "Change pet" is the first item: its submenu opens beside it.
  ASSERT_TRUE(desktop.click_on(menu[0].id, main.x + main.width / 2, main.y + 16));
  std::vector<WindowInfo> open;
  ASSERT_TRUE(wait_until([&] { return (open = popups(desktop)).size() == 2; }, 10s)) << "no submenu";
  const WindowInfo& sub = open[0].id == menu[0].id ? open[1] : open[0];
  desktop.screenshot(artifacts() / "change_pet_menu.png");
  // Wobbin, Deza, Veder: Deza is the middle one of three items of equal height.
  ASSERT_TRUE(desktop.click_on(sub.id, sub.geometry.x + sub.geometry.width / 2, sub.geometry.y + sub.geometry.height / 2));

  ASSERT_TRUE(wait_until([&] { return popups(desktop).empty(); }, 10s)) << "the menu stayed open";
  bool saved = wait_until(
      [&] {
        auto text = read_file(pets);
        return text && text->find("\"pet\":\"deza\"") != std::string::npos;
      },
      10s);
  EXPECT_TRUE(saved) << read_file(pets).value_or("(no pets.json)");
  // The page shows Deza now: her yellow raincoat is on screen.
  EXPECT_TRUE(wait_until([&] { return raincoat_share(desktop, w) > 0.02; }, 10s));
  // Where Wobbin's ears were, well away from anything of Deza's, the desktop shows through again:
  // nothing of the old pet may stay behind.
  const Rgb behind = desktop.pixel(w.geometry.x + 2, w.geometry.y + 2);
  const std::vector<std::pair<int, int>> ears{{92, 132}, {226, 132}, {90, 130}, {230, 130}};
  auto ears_gone = [&] {
    for (auto [x, y] : ears)
      if (!(desktop.pixel(w.geometry.x + x, w.geometry.y + y) == behind)) return false;
    return true;
  };
  EXPECT_TRUE(wait_until(ears_gone, 10s)) << "stale pixels where Wobbin's ears were";
  desktop.screenshot(artifacts() / "changed_to_deza.png", w.geometry);
}

TEST(PetPage, DrawsAUserPetFromItsFilesPictures) {
  Desktop desktop;
  Catcher catcher(desktop);
  // Body: a blue block low in the frame; heads: an orange block above it (the poked and other
  // heads in other colours, never shown at rest).
  const Rgb blue{20, 110, 230}, orange{240, 120, 20};
  const std::string file =
      std::string(R"({"format":"zudiduzoz","version":2,"name":"Blocky","lines":["hi"],"layers":{)") +
      R"("body":")" + picture({160, 300, 200, 200}, blue) + R"(",)" +
      R"("head1":")" + picture({110, 60, 300, 220}, orange) + R"(",)" +
      R"("head2":")" + picture({110, 60, 300, 220}, Rgb{200, 0, 200}) + R"("}})";
  const fs::path path = desktop.home() / "Blocky.zudiduzoz";
  std::ofstream(path, std::ios::binary) << file;
  write_data(desktop, "pets.json", "{" + place("pet-1", 600, 200, "veder") + "}");

  desktop.app({path.string()});
  // The import opens a second window beside the first pet, showing the user pet.
  WindowInfo w = wait_for_pet(desktop, "pet-2", 0.3);
  // Pictures are drawn at half size into the pet box: the body's block centre at (130, 200) of
  // the box and the head's at (130, 85); the box's right part, clear of Veder's window below,
  // holds neither.
  const Rect box = pet_box(w);
  EXPECT_TRUE(wait_until([&] { return near(desktop.pixel(box.x + 130, box.y + 200), blue); }, 10s))
      << "body colour";
  EXPECT_TRUE(wait_until([&] { return near(desktop.pixel(box.x + 130, box.y + 85), orange, 40); }, 10s))
      << "head colour";
  EXPECT_TRUE(near(desktop.pixel(box.x + 240, box.y + 240), kBackground)) << "outside the pictures";
  desktop.screenshot(artifacts() / "user_pet.png", w.geometry);

  auto pets = read_file(desktop.data_home() / "pet.wobbin.app" / "pets.json");
  ASSERT_TRUE(pets.has_value());
  EXPECT_NE(pets->find("\"pet-2\""), std::string::npos) << *pets;
  EXPECT_NE(pets->find("\"pet\":\"my-"), std::string::npos) << *pets;
}

}  // namespace
}  // namespace wobbin::e2e

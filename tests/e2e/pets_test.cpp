// Pet windows on the real desktop: the first start, pets.json following a dragged pet, a pet file
// handed to a second start or given at launch, and clicks that pass beside the pet.
#include "harness.h"
#include "pet_bubble.h"
#include "tray_menu.h"
#include "tray_menu.h"

// Before Xlib, whose None and Bool macros clash with it.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace wobbin::e2e {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const fs::path data_folder = "pet.wobbin.app";
const fs::path pets_json = data_folder / "pets.json";

// The example pet of the repository, whose maker's id is this.
const fs::path example = fs::path(WOBBIN_SOURCE_DIR) / "examples" / "pip.zudiduzoz";
const std::string example_id = "wobbin.example:pip";
constexpr Rgb example_body{0x8f, 0xd3, 0xc7};

// The stored id of a pet file with a maker's id: FNV-1a over "id:" and the id.
std::string stored_id(const std::string& maker_id) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : "id:" + maker_id) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  return "my-" + std::string(hex);
}

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string place_json(const std::string& label, int x, int y, const std::string& pet) {
  return "\"" + label + "\":{\"x\":" + std::to_string(x) + ",\"y\":" + std::to_string(y) + ",\"pet\":\"" + pet +
         "\"}";
}

std::vector<fs::path> files_in(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  return out;
}

TEST(Pets, TheFirstStartShowsPet1CentredAndWritesPetsJson) {
  Desktop desk;
  Process& app = desk.app();
  auto pet = desk.wait_for_window("pet-1", 30s);
  ASSERT_TRUE(pet) << app.errors();
  // Without panels the work area is the whole 1280 x 800 screen.
  EXPECT_EQ(pet->geometry, (Rect{480, 220, 320, 360}));
  EXPECT_EQ(pet->name, "Wobbin Pet");
  EXPECT_TRUE(pet->has_state("_NET_WM_STATE_ABOVE"));
  ASSERT_TRUE(wait_for_file(desk.data_home() / pets_json, 10s));
  EXPECT_EQ(desk.read_data(pets_json), "{" + place_json("pet-1", 480, 220, "wobbin") + "}");
  EXPECT_FALSE(desk.find_window("pet-2"));
}

TEST(Pets, BadEntriesInPetsJsonCostOnlyThemselvesAndTheFileIsKeptBesideIt) {
  Desktop desk;
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  const std::string text = "{" + place_json("pet-1", 40, 20, "deza") + R"(,"pet-2":{"x":"12","y":2},)" +
                           place_json("pet-3", 500, 20, "veder") + "," + place_json("pet-4", 40, 400, "wobbin") +
                           R"(,"pet-5":)" + deep + "}";
  write_text(desk.data_home() / pets_json, text);
  Process& app = desk.app();

  const std::map<std::string, std::pair<int, int>> good = {{"pet-1", {40, 20}}, {"pet-3", {500, 20}}, {"pet-4", {40, 400}}};
  for (const auto& [label, at] : good) {
    auto pet = desk.wait_for_window(label, 60s);
    ASSERT_TRUE(pet) << label << " did not come back; " << app.errors();
    EXPECT_EQ(pet->geometry, (Rect{at.first, at.second, 320, 360})) << label;
  }
  // Each window saves as it opens: the file ends with the three good pets.
  const std::string kept = "{" + place_json("pet-1", 40, 20, "deza") + "," + place_json("pet-3", 500, 20, "veder") +
                           "," + place_json("pet-4", 40, 400, "wobbin") + "}";
  EXPECT_TRUE(wait_until([&] { return desk.read_data(pets_json) == kept; }, 20s))
      << desk.read_data(pets_json).value_or("(no pets.json)");
  EXPECT_EQ(desk.read_data(data_folder / "pets.json.bad"), text) << "what could not be read is kept";
  EXPECT_FALSE(desk.find_window("pet-2"));
  EXPECT_FALSE(desk.find_window("pet-5"));
  // And each is drawn where it was.
  const Rgb background = desk.pixel(kScreenWidth - 5, kScreenHeight - 5);
  for (const auto& [label, at] : good) {
    EXPECT_TRUE(wait_until([&] { return !(desk.pixel(at.first + 160, at.second + 230) == background); }, 30s))
        << label << " was not drawn";
  }
  desk.screenshot(fs::path(WOBBIN_ARTIFACTS) / "pets-bad-entries.png");
  EXPECT_TRUE(app.running()) << app.errors();
}

TEST(Pets, ADraggedPetIsSavedAboutOnceASecondAndItsLastPlaceSoonAfter) {
  Desktop desk;
  Process& app = desk.app();
  auto pet = desk.wait_for_window("pet-1", 30s);
  ASSERT_TRUE(pet) << app.errors();
  // The place of the start is saved first; saves of it again count for nothing below.
  const std::string start_place = "{" + place_json("pet-1", pet->geometry.x, pet->geometry.y, "wobbin") + "}";
  ASSERT_TRUE(wait_until([&] { return desk.read_data(pets_json) == start_place; }, 10s))
      << desk.read_data(pets_json).value_or("(no pets.json)");

  // Every write replaces the file, so each one shows as a new file.
  struct Write {
    Clock::time_point at;               // when the polling saw it
    std::chrono::nanoseconds written;  // the file's modification time
    std::string text;
  };
  std::mutex mutex;
  std::vector<Write> writes;
  std::atomic<bool> watching{true};
  std::thread watcher([&] {
    struct stat last {};
    stat((desk.data_home() / pets_json).c_str(), &last);
    while (watching) {
      struct stat now {};
      if (stat((desk.data_home() / pets_json).c_str(), &now) == 0 &&
          (now.st_ino != last.st_ino || now.st_mtim.tv_nsec != last.st_mtim.tv_nsec ||
           now.st_mtim.tv_sec != last.st_mtim.tv_sec)) {
        last = now;
        auto text = read_file(desk.data_home() / pets_json);
        std::lock_guard lock(mutex);
        writes.push_back({Clock::now(), std::chrono::seconds(now.st_mtim.tv_sec) + std::chrono::nanoseconds(now.st_mtim.tv_nsec),
                          text.value_or("")});
      }
      std::this_thread::sleep_for(2ms);
    }
  });

  // The user drags the pet for three seconds, 20 moves a second.
  const auto start = Clock::now();
  int x = pet->geometry.x, y = pet->geometry.y;
  while (Clock::now() - start < 3s) {
    x -= 3;
    y += 1;
    XMoveWindow(desk.x(), pet->id, x, y);
    XSync(desk.x(), False);
    std::this_thread::sleep_for(50ms);
  }
  const auto released = Clock::now();
  const std::string final_place = "{" + place_json("pet-1", x, y, "wobbin") + "}";
  bool saved = wait_until(
      [&] {
        std::lock_guard lock(mutex);
        return !writes.empty() && writes.back().text == final_place;
      },
      5s, 5ms);
  // A while to see that nothing more comes after the last place.
  std::this_thread::sleep_for(1500ms);
  watching = false;
  watcher.join();

  ASSERT_TRUE(saved) << "the last place never reached pets.json: " << desk.read_data(pets_json).value_or("");
  const Write last = writes.back();
  EXPECT_LE(last.at - released, stretched(1600ms)) << "the last place is written about 1.1 s after the drag";
  EXPECT_EQ(last.text, final_place);
  std::vector<Write> during;
  for (const Write& w : writes) {
    if (w.at < released && w.text != start_place) during.push_back(w);
  }
  EXPECT_GE(during.size(), 2u);
  EXPECT_LE(during.size(), 4u) << "about once a second";
  for (std::size_t i = 1; i < writes.size(); ++i) {
    // By the files' own times: a write the polling noticed late would make the next gap look short.
    EXPECT_GE(writes[i].written - writes[i - 1].written, 850ms) << "writes " << i - 1 << " and " << i;
  }
}

TEST(Pets, PetFilesHandedToSecondStartsAreStoredBesideTheFirstPetOnceAlsoWhileTheAppIsStopped) {
  Desktop desk;
  Process& app = desk.app();
  auto first = desk.wait_for_window("pet-1", 30s);
  ASSERT_TRUE(first) << app.errors();

  const std::string text = read_file(example).value_or("");
  ASSERT_FALSE(text.empty()) << "no " << example;
  const fs::path file = desk.home() / "Downloads" / "Pip.zudiduzoz";
  write_text(file, text);
  Process& second = desk.app({file.string()});
  EXPECT_EQ(second.wait(30s), 0) << second.errors();

  const fs::path stored = desk.data_home() / data_folder / "pets" / (stored_id(example_id) + ".zudiduzoz");
  ASSERT_TRUE(wait_for_file(stored, 20s)) << app.errors();
  EXPECT_EQ(read_file(stored), text) << "the bytes are kept as they came";
  auto pet2 = desk.wait_for_window("pet-2", 20s);
  ASSERT_TRUE(pet2) << app.errors();
  EXPECT_EQ(pet2->geometry.x, first->geometry.x + 140);
  EXPECT_EQ(pet2->geometry.y, first->geometry.y);
  EXPECT_TRUE(wait_until(
      [&] {
        return desk.read_data(pets_json).value_or("").find(
                   place_json("pet-2", first->geometry.x + 140, first->geometry.y, stored_id(example_id))) !=
               std::string::npos;
      },
      10s));
  // The page takes the file too: Pip's body is drawn.
  auto body = [&] {
    int n = 0;
    for (const Rgb& c : desk.pixels(pet2->geometry))
      n += std::abs(c.r - example_body.r) <= 6 && std::abs(c.g - example_body.g) <= 6 && std::abs(c.b - example_body.b) <= 6;
    return n;
  };
  EXPECT_TRUE(wait_until([&] { return body() > 2000; }, 20s)) << "Pip was not drawn";
  desk.screenshot(fs::path(WOBBIN_ARTIFACTS) / "pets-example.png", pet2->geometry);
  EXPECT_TRUE(app.running());

  // Another pet, handed over while the app is stopped for longer than a second start once waited
  // for its reply (three tries of 5 s): the second start waits on, ends with 0, and the pet is
  // added once.
  std::string other = text;
  const std::string other_id = "wobbin.example:pip-too";
  other.replace(other.find(example_id), example_id.size(), other_id);
  const fs::path other_file = desk.home() / "Downloads" / "Pip too.zudiduzoz";
  write_text(other_file, other);
  ASSERT_EQ(::kill(app.pid(), SIGSTOP), 0);
  Process& waiting = desk.app({other_file.string()});
  std::this_thread::sleep_for(17s);  // the length of the stop, not a judgement
  EXPECT_TRUE(waiting.running()) << "gave up on the stopped app: " << waiting.errors();
  ASSERT_EQ(::kill(app.pid(), SIGCONT), 0);
  EXPECT_EQ(waiting.wait(30s), 0) << waiting.errors();
  ASSERT_TRUE(desk.wait_for_window("pet-3", 20s)) << app.errors();
  EXPECT_TRUE(wait_until(
      [&] {
        std::string saved = desk.read_data(pets_json).value_or("");
        return saved.find("\"pet-3\":{") != std::string::npos && saved.find(stored_id(other_id)) != std::string::npos;
      },
      10s));
  EXPECT_EQ(files_in(desk.data_home() / data_folder / "pets").size(), 2u);
  EXPECT_FALSE(desk.find_window("pet-4"));
  EXPECT_TRUE(app.running());
}

TEST(Pets, ABadPetFileShowsTheMessageAndStoresNothing) {
  Desktop desk;
  const fs::path file = desk.home() / "Broken.zudiduzoz";
  write_text(file, R"({"format":"zudiduzoz","version":1,"layers":{"body":"data:image/jpeg;base64,"}})");
  Process& app = desk.app({file.string()});
  ASSERT_TRUE(desk.wait_for_window("pet-1", 30s)) << app.errors();

  std::optional<WindowInfo> dialog = desk.wait_for_dialog(20s);
  ASSERT_TRUE(dialog) << app.errors();
  desk.screenshot(fs::path(WOBBIN_ARTIFACTS) / "pets-bad-file.png", dialog->geometry);
  EXPECT_TRUE(files_in(desk.data_home() / data_folder / "pets").empty());
  EXPECT_FALSE(desk.find_window("pet-2"));
  EXPECT_TRUE(app.running());
}

TEST(Pets, ClicksBesideThePetPassThroughAndClicksOnItDoNot) {
  Desktop desk;
  Catcher below(desk);
  Process& app = desk.app();
  auto pet = desk.wait_for_window("pet-1", 30s);
  ASSERT_TRUE(pet) << app.errors();
  const int cx = pet->geometry.x + 160, cy = pet->geometry.y + 230;  // the middle of the pet
  const int ex = pet->geometry.x + 8, ey = pet->geometry.y + 8;      // an empty corner of the window

  // Once the page has sent its mask, the pointer thread lets the pet take the pointer.
  desk.move(cx, cy);
  ASSERT_TRUE(wait_until([&] { return desk.pointer().window == pet->id; }, 30s))
      << "the pet never took the pointer: no mask? " << app.errors();
  desk.click(cx, cy);
  EXPECT_TRUE(below.presses().empty()) << "a click on the pet reaches the pet's page";

  desk.move(ex, ey);
  ASSERT_TRUE(wait_until([&] { return desk.pointer().window == below.id(); }, 10s));
  desk.click(ex, ey);
  auto press = below.wait_press(10s);
  ASSERT_TRUE(press);
  EXPECT_EQ(press->x, ex);
  EXPECT_EQ(press->y, ey);
}

// Opens the pet's context menu with a right click on its body, then clicks its way down `path`
// as choose_in_tray does.
bool choose_in_pet_menu(Desktop& desk, const Rect& pet, const std::vector<MenuStep>& path) {
  auto before = menu_ids(desk);
  desk.click(pet.x + 160, pet.y + 280, 3);
  return choose_in_menus(desk, before, path);
}

// Window managers that put a pet in a frame of their own: icewm and fluxbox leave the frame taking
// every click over the pet's box unless the frame is given the pet's shape too. icewm and openbox
// run here without a tray, as GNOME's desktop does: the pet says so, its menu holds the tray's,
// and a second start shows the pets again. fluxbox has a tray of its own, in its toolbar.
class PetsInFrames : public ::testing::TestWithParam<const char*> {};

TEST_P(PetsInFrames, ClicksBesideThePetPassAndWithoutATrayItsMenuHoldsTheTrays) {
  const bool tray = std::string(GetParam()) == "fluxbox";
  Desktop desk({.dbus = true, .wm = true, .window_manager = GetParam()});
  Catcher below(desk);
  Process& app = desk.app();
  std::optional<Rect> icon;
  if (tray) {
    ASSERT_TRUE(wait_until([&] { return (icon = tray_icon(desk)).has_value(); }, 20s)) << "no tray icon";
  }
  // The pet's menu, then "Wobbin Pet" (its last line), then the tray's own lines.
  const std::vector<MenuStep> hide{{4, 3}, {5, 1}}, quit{{4, 3}, {5, 4}};
  // The icon is looked up each time: the panel may have laid it out anew since.
  auto in_tray = [&](const MenuStep& step) { return (icon = tray_icon(desk)) && choose_in_tray(desk, *icon, {step}); };
  auto choose = [&](const Rect& pet, const std::vector<MenuStep>& path) {
    return tray ? in_tray(path.back()) : choose_in_pet_menu(desk, pet, path);
  };
  if (!tray) {
    // Before anything pokes it: the first pet says where the menu went, in a long bubble.
    auto pet = desk.wait_for_window("pet-1", 30s);
    ASSERT_TRUE(pet) << app.errors();
    EXPECT_TRUE(long_bubble_shown(desk, *pet, 20s)) << "the pet did not say where the tray's menu went";
  }

  for (const char* round : {"fresh", "after Hide pets and a second start"}) {
    SCOPED_TRACE(round);
    std::optional<WindowInfo> pet;
    // Once the page has sent its mask, a click on the pet stays with it (the window manager may
    // place a window shown again anew: it is looked up each time).
    ASSERT_TRUE(wait_until(
        [&] {
          if (!(pet = desk.find_window("pet-1"))) return false;
          below.presses();
          desk.click(pet->geometry.x + 160, pet->geometry.y + 280);
          return below.presses().empty();
        },
        30s, 300ms))
        << "the pet never took a click: no mask? " << app.errors();
    const Rect box = pet->geometry;
    // Right after a second start shows the pet again, the first click beside it was now and then
    // lost on a loaded machine (the window below never got it): the checks begin once one passes.
    ASSERT_TRUE(wait_until([&] { desk.click(box.x + 8, box.y + 8); return below.wait_press(2s).has_value(); }, 30s))
        << "no click beside the pet passes";
    for (auto [x, y] : {std::pair{box.x + 8, box.y + 8}, {box.x + 310, box.y + 10}, {box.x + 10, box.y + 350},
                        {box.x + 40, box.y + 280}}) {
      desk.click(x, y);
      auto press = below.wait_press(5s);
      EXPECT_TRUE(press && press->x == x && press->y == y) << "a click at " << x << "," << y << " beside the pet";
    }
    if (round[0] != 'f') break;

    EXPECT_EQ(app.errors().find("this desktop shows no tray icons") != std::string::npos, !tray) << app.errors();
    ASSERT_TRUE(choose(box, hide)) << (tray ? "no Hide pets in the tray's menu" : "the tray's menu is not in the pet's");
    ASSERT_TRUE(wait_until([&] { return !desk.find_window("pet-1"); }, 10s)) << "the pet stayed";
    if (tray) {
      ASSERT_TRUE(in_tray(hide.back()));
    } else {
      Process& second = desk.app();
      EXPECT_EQ(second.wait(30s), 0) << second.errors();
    }
  }

  auto pet = desk.find_window("pet-1");
  ASSERT_TRUE(pet);
  ASSERT_TRUE(choose(pet->geometry, quit));
  EXPECT_EQ(app.wait(30s), 0) << "Quit in the pet's menu did not end the program";
}

INSTANTIATE_TEST_SUITE_P(WindowManagers, PetsInFrames, ::testing::Values("icewm", "fluxbox", "openbox"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace wobbin::e2e

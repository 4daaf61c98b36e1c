// The shimeji overlay in the real program: brought out from the tray over the primary monitor,
// letting clicks through except over what the page reports, a pack's sound played to its end,
// closed and reopened with the pets, and closed when the last character is put away.
//
// The overlay page is driven by a script of the test's own (see app_probe.cpp), which the test
// steers by moving the pointer into corners of the screen: the program tells the page where the
// cursor is.
#include "harness.h"
#include "tray_menu.h"

// Before Xlib, whose None and Bool macros clash with it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <regex>
#include <sstream>

#include "png_write.h"

namespace wobbin::e2e {
namespace {

namespace fs = std::filesystem;

fs::path artifacts() { return fs::path(WOBBIN_ARTIFACTS) / "overlay"; }

const std::string kCharacter = "shimeji:0123456789abcdef:0";
// Where the script's rectangle catches the mouse, in page (= screen) pixels.
constexpr Rect kCatch{100, 100, 150, 100};

// The overlay page's script: reports kCatch all the time, and acts when the cursor enters a
// corner of the screen: bottom left, it asks for the pack's sound; top left, for it again; bottom
// right, it puts every character away.
const char* kScript = R"JS(
(() => {
  const bridge = window.__WOBBIN__;
  let zone = '';
  const onCursor = async (x, y) => {
    const bottom = y > innerHeight - 5;
    const z = bottom && x < 5 ? 'sound' : y < 5 && x < 5 ? 'again' : bottom && x > innerWidth - 5 ? 'away' : '';
    if (z === zone) return;
    zone = z;

    try {
      if (z === 'sound') {
        await call('shimeji_sound_play', {id: 'CHARACTER', name: '\\BEEP.WAV', volume: 0});
        log('asked once');
      }
      if (z === 'again') {
        await call('shimeji_sound_play', {id: 'CHARACTER', name: '/beep.wav', volume: 0});
        log('asked twice');
      }
      // The last one put away ends this page with its overlay.
      if (z === 'away') for (const id of await call('shimeji_out')) await call('shimeji_put_away', {id});
    } catch (e) { log('failed', String(e)); }
  };
  const hook = (event, payload) => {
    if (event === 'shimeji-cursor' && Array.isArray(payload)) onCursor(payload[0], payload[1]);
    if (hook.next) hook.next(event, payload);
  };
  // The page's own client may install its handler after this script: stay in front of it.
  const keep = () => {
    if (bridge.dispatch !== hook) {
      hook.next = bridge.dispatch;
      bridge.dispatch = hook;
    }
  };
  keep();
  setInterval(() => {
    keep();
    call('shimeji_hit', {hit: {rects: [[RECT]], holding: false}, probe: true}).catch(() => {});
  }, 100);
  call('plugin:event|listen', {event: 'shimeji-cursor'})
    .then(() => log('listening', innerWidth, innerHeight))
    .catch((e) => log('failed', String(e)));
})();
)JS";

std::string script() {
  std::string s = kScript;
  s = std::regex_replace(s, std::regex("CHARACTER"), kCharacter);
  std::string rect = std::to_string(kCatch.x) + "," + std::to_string(kCatch.y) + "," + std::to_string(kCatch.width) +
                     "," + std::to_string(kCatch.height);
  return std::regex_replace(s, std::regex("RECT"), rect);
}

void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A 440 Hz tone of `length`: 8 kHz, mono, 16-bit PCM.
std::string tone_wav(Duration length) {
  const std::uint32_t rate = 8000;
  const auto samples = static_cast<std::uint32_t>(rate * length.count() / 1000);
  std::string data;
  for (std::uint32_t i = 0; i < samples; ++i) {
    auto v = static_cast<std::int16_t>(6000 * std::sin(2 * M_PI * 440 * i / rate));
    data += static_cast<char>(v & 0xff);
    data += static_cast<char>((v >> 8) & 0xff);
  }
  auto u32 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  auto u16 = [](std::uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  return "RIFF" + u32(36 + data.size()) + "WAVE" + "fmt " + u32(16) + u16(1) + u16(1) + u32(rate) + u32(rate * 2) +
         u16(2) + u16(16) + "data" + u32(data.size()) + data;
}

// A pack with one character, Beeper, and one sound that plays for `length`.
void install_pack(Desktop& desk, Duration length) {
  fs::path pack = desk.data_home() / "pet.wobbin.app" / "shimeji" / "0123456789abcdef";
  write(pack / "pack.json", R"({"name":"beeper.zip","characters":[{"id":")" + kCharacter +
                                R"(","name":"Beeper","dir":"img/Beeper","actions":null,"behaviors":null}]})");
  write(pack / "img" / "Beeper" / "shime1.png", tools::encode_png(2, 2, std::vector<std::uint8_t>(16, 200)));
  write(pack / "sound" / "beep.wav", tone_wav(length));
}

// The messages the pipeline of the first sound player posted, from GStreamer's log.
int log_lines(Process& app, const std::string& what) {
  std::istringstream in(app.errors());
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    n += line.find("posting on bus") != std::string::npos &&
         line.find("element 'wobbin-sound-1'") != std::string::npos && line.find(what) != std::string::npos;
  }
  return n;
}

int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++n;
  return n;
}

// The top menu holds Add a pet, Hide/Show pets, Customize, More, Quit; "Add a pet" holds Wobbin,
// Deza, Veder, Shimeji, Beeper (shimeji) and From a file….
const std::vector<MenuStep> kAddShimeji{{5, 0}, {6, 3}};
const std::vector<MenuStep> kToggle{{5, 1}};

TEST(Overlay, FromTheTrayThroughClicksAndSoundToPutAway) {
  Desktop desk({.tray = true});
  Catcher catcher(desk);
  // Long enough for the second request to come while it plays, however busy the machine.
  install_pack(desk, stretched(2s));
  StartOptions options;
  options.env["WOBBIN_PROBE_SCRIPT"] = script();
  options.env["GST_DEBUG"] = "GST_BUS:5";
  options.env["GST_DEBUG_NO_COLOR"] = "1";
  Process& app = desk.start({WOBBIN_APP_PROBE}, options);
  ASSERT_TRUE(desk.wait_for_window("pet-1", 30s)) << app.errors();
  std::optional<Rect> icon;
  ASSERT_TRUE(wait_until([&] { return (icon = tray_icon(desk)).has_value(); }, 20s)) << "no icon in the tray";
  EXPECT_FALSE(desk.find_window("shimeji")) << "nothing is out yet";

  // "Add a pet" → "Shimeji": the overlay covers the primary monitor, above everything.
  ASSERT_TRUE(choose_in_tray(desk, *icon, kAddShimeji)) << "the tray menus did not come";
  auto overlay = desk.wait_for_window("shimeji", 20s);
  ASSERT_TRUE(overlay) << app.errors();
  EXPECT_EQ(overlay->name, "Wobbin Pet shimeji");
  EXPECT_EQ(overlay->geometry, (Rect{0, 0, kScreenWidth, kScreenHeight}));
  EXPECT_TRUE(overlay->has_state("_NET_WM_STATE_ABOVE"));
  EXPECT_TRUE(overlay->has_state("_NET_WM_STATE_STICKY"));
  ASSERT_TRUE(wait_until([&] { return app.output().find("PROBE listening 1280 800") != std::string::npos; }, 20s))
      << app.output();
  auto kept = desk.read_data(fs::path("pet.wobbin.app") / "shimeji.json");
  EXPECT_EQ(kept, R"({"out":["shimeji:builtin"],"muted":false})");

  // A click beside the page's rectangle reaches the window beneath; one inside it does not.
  catcher.presses();
  ASSERT_TRUE(desk.click_on(catcher.id(), 1000, 700)) << "the overlay kept the pointer beside the rectangle";
  auto beside = catcher.presses();
  ASSERT_EQ(beside.size(), 1u) << "the overlay kept a click it should let through";
  EXPECT_EQ(beside[0].x, 1000);
  ASSERT_TRUE(desk.click_on(overlay->id, kCatch.x + 20, kCatch.y + 20)) << "the rectangle never caught the pointer";
  EXPECT_TRUE(catcher.presses().empty()) << "a click over the page's rectangle went through";
  desk.screenshot(artifacts() / "overlay.png");

  // The pack's sound plays to its end; a second request while it plays is dropped.
  auto said = [&](const std::string& line) { return app.output().find("PROBE " + line) != std::string::npos; };
  desk.move(1, kScreenHeight - 1);
  ASSERT_TRUE(wait_until([&] { return said("asked once"); }, 10s)) << app.output();
  ASSERT_TRUE(wait_until([&] { return log_lines(app, "new-state=(GstState)playing") >= 1; }, 10s))
      << "the sound did not start";
  desk.move(1, 1);
  ASSERT_TRUE(wait_until([&] { return said("asked twice"); }, 10s)) << app.output();
  ASSERT_EQ(log_lines(app, "eos message"), 0) << "the sound ended before the second request came";
  ASSERT_TRUE(wait_until([&] { return log_lines(app, "eos message") >= 1; }, 10s)) << "the sound never ended";
  EXPECT_EQ(log_lines(app, "new-state=(GstState)playing"), 1) << "started again while it played";
  EXPECT_EQ(log_lines(app, "eos message"), 1);
  EXPECT_EQ(log_lines(app, "error message"), 0);

  // "Hide pets" closes the overlay although a character is out; "Show pets" opens it again.
  ASSERT_TRUE(choose_in_tray(desk, *icon, kToggle));
  EXPECT_TRUE(wait_until([&] { return !desk.find_window("shimeji"); }, 10s)) << "the overlay stayed";
  EXPECT_FALSE(desk.find_window("pet-1")) << "the pet is hidden too";
  ASSERT_TRUE(choose_in_tray(desk, *icon, kToggle));
  auto again = desk.wait_for_window("shimeji", 20s);
  ASSERT_TRUE(again) << "the overlay did not come back";
  EXPECT_NE(again->id, overlay->id) << "a new overlay";
  EXPECT_TRUE(desk.wait_for_window("pet-1", 10s));
  ASSERT_TRUE(wait_until([&] { return count_of(app.output(), "PROBE listening") == 2; }, 20s));

  // Putting the last character away closes the overlay.
  desk.move(kScreenWidth - 1, kScreenHeight - 1);
  EXPECT_TRUE(wait_until([&] { return !desk.find_window("shimeji"); }, 10s)) << "the overlay stayed";
  EXPECT_EQ(desk.read_data(fs::path("pet.wobbin.app") / "shimeji.json"), R"({"out":[],"muted":false})");
  EXPECT_TRUE(app.running()) << app.errors();
}

}  // namespace
}  // namespace wobbin::e2e

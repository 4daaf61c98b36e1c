// The program on desktops as users have them: a window manager that frames the pets, a tray host,
// a busy machine, and links and pet files opened through xdg-open.
#include "harness.h"
#include "png_write.h"
#include "tray_menu.h"

// Before Xlib, whose None and Bool macros clash with it.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

namespace wobbin::e2e {
namespace {

namespace fs = std::filesystem;

const fs::path pets_json = fs::path("pet.wobbin.app") / "pets.json";

// The tray menu holds Add a pet, Hide/Show pets, Customize, More, Quit; "Add a pet" holds Wobbin,
// Deza, Veder, Shimeji, From a file…
const std::vector<MenuStep> kAddDeza{{5, 0}, {5, 1}};
const std::vector<MenuStep> kQuit{{5, 4}};

// Where a window's outer edge stands: the frame a window manager put it in, else the window.
std::optional<std::pair<int, int>> outer_position(Desktop& desk, unsigned long id) {
  Display* x = desk.x();
  Window w = id, root = 0, parent = 0, *kids = nullptr;
  unsigned int count = 0;
  for (;;) {
    if (!XQueryTree(x, w, &root, &parent, &kids, &count)) return std::nullopt;
    if (kids) XFree(kids);
    if (parent == root) break;
    w = parent;
  }
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(x, w, &attrs)) return std::nullopt;
  return std::pair{attrs.x, attrs.y};
}

// The place pets.json holds for a label.
std::optional<std::pair<int, int>> saved_place(Desktop& desk, const std::string& label) {
  auto text = desk.read_data(pets_json);
  std::smatch m;
  if (!text || !std::regex_search(*text, m, std::regex("\"" + label + R"(":\{"x":(-?\d+),"y":(-?\d+),)"))) {
    return std::nullopt;
  }
  return std::pair{std::stoi(m[1]), std::stoi(m[2])};
}

std::string describe(const std::optional<std::pair<int, int>>& p) {
  return p ? std::to_string(p->first) + "," + std::to_string(p->second) : std::string("none");
}

std::string describe(const Rect& r) {
  return std::to_string(r.width) + "x" + std::to_string(r.height) + " at " + std::to_string(r.x) + "," +
         std::to_string(r.y);
}

// A window manager that takes a window in as a busy one does: it makes the frame in the corner,
// puts the window one pixel into it (its border) and so tells it where it now is, and moves the
// frame to the place the window asked for only once the program has answered a ping sent after
// that, that is, once it has handled the move. Nothing tells the window of the frame's move: its
// place inside the frame does not change. Windows it has placed keep their frames; hiding,
// showing and moves asked for later go through it as usual.
class SlowFramer {
 public:
  explicit SlowFramer(Desktop& desk) {
    x_ = XOpenDisplay(desk.display().c_str());
    if (!x_ || ::pipe(wake_) != 0) throw std::runtime_error("cannot start the window manager");
    root_ = DefaultRootWindow(x_);
    XSelectInput(x_, root_, SubstructureRedirectMask | SubstructureNotifyMask);
    XSync(x_, False);
    protocols_ = XInternAtom(x_, "WM_PROTOCOLS", False);
    ping_ = XInternAtom(x_, "_NET_WM_PING", False);
    wm_state_ = XInternAtom(x_, "WM_STATE", False);
    thread_ = std::thread([this] { run(); });
  }
  ~SlowFramer() {
    [[maybe_unused]] auto n = ::write(wake_[1], "x", 1);
    thread_.join();
    XCloseDisplay(x_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  SlowFramer(const SlowFramer&) = delete;
  SlowFramer& operator=(const SlowFramer&) = delete;

 private:
  struct Framed {
    Window frame = 0;
    int x = 0, y = 0;  // where the window asked to be
    bool placed = false;
  };

  void run() {
    pollfd fds[2] = {{ConnectionNumber(x_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    for (;;) {
      while (XPending(x_)) {
        XEvent e;
        XNextEvent(x_, &e);
        handle(e);
      }
      XFlush(x_);
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents) return;
    }
  }

  void handle(const XEvent& e) {
    switch (e.type) {
      case ConfigureRequest: configure(e.xconfigurerequest); break;
      case MapRequest: {
        auto it = clients_.find(e.xmaprequest.window);
        if (it == clients_.end()) {
          take_in(e.xmaprequest.window);
        } else if (it->second.placed) {
          XMapWindow(x_, it->first);
          XMapWindow(x_, it->second.frame);
        }
        break;
      }
      case UnmapNotify:
        if (auto it = clients_.find(e.xunmap.window); it != clients_.end() && e.xunmap.event == it->second.frame) {
          XUnmapWindow(x_, it->second.frame);
        }
        break;
      case DestroyNotify:
        if (auto it = clients_.find(e.xdestroywindow.window); it != clients_.end()) {
          XDestroyWindow(x_, it->second.frame);
          clients_.erase(it);
        }
        break;
      case ClientMessage:
        // The answer to a ping comes back to the root window.
        if (e.xclient.message_type == protocols_ && static_cast<Atom>(e.xclient.data.l[0]) == ping_) {
          place(static_cast<Window>(e.xclient.data.l[2]));
        }
        break;
      default: break;
    }
  }

  void configure(const XConfigureRequestEvent& r) {
    auto it = clients_.find(r.window);
    if (it == clients_.end()) {
      XWindowChanges c{r.x, r.y, r.width, r.height, r.border_width, r.above, r.detail};
      XConfigureWindow(x_, r.window, static_cast<unsigned>(r.value_mask), &c);
      return;
    }
    Framed& f = it->second;
    if (r.value_mask & CWX) f.x = r.x;
    if (r.value_mask & CWY) f.y = r.y;
    XWindowAttributes a;
    if (!XGetWindowAttributes(x_, r.window, &a)) return;
    int w = (r.value_mask & CWWidth) ? r.width : a.width;
    int h = (r.value_mask & CWHeight) ? r.height : a.height;
    XResizeWindow(x_, r.window, static_cast<unsigned>(w), static_cast<unsigned>(h));
    if (!f.placed) return;
    XMoveResizeWindow(x_, f.frame, f.x, f.y, static_cast<unsigned>(w + 2), static_cast<unsigned>(h + 2));
    // A move without a resize is told to the window, as window managers must.
    XConfigureEvent told{};
    told.type = ConfigureNotify;
    told.event = told.window = r.window;
    told.x = f.x + 1;
    told.y = f.y + 1;
    told.width = w;
    told.height = h;
    XSendEvent(x_, r.window, False, StructureNotifyMask, reinterpret_cast<XEvent*>(&told));
  }

  void take_in(Window client) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(x_, client, &a)) return;
    Framed f;
    f.x = a.x;
    f.y = a.y;
    f.frame = XCreateSimpleWindow(x_, root_, 0, 0, static_cast<unsigned>(a.width + 2),
                                  static_cast<unsigned>(a.height + 2), 0, 0, 0);
    XSelectInput(x_, f.frame, SubstructureRedirectMask | SubstructureNotifyMask);
    XAddToSaveSet(x_, client);
    XReparentWindow(x_, client, f.frame, 0, 0);
    XMoveWindow(x_, client, 1, 1);  // the border; the window hears of its new place
    clients_[client] = f;
    XClientMessageEvent ping{};
    ping.type = ClientMessage;
    ping.window = client;
    ping.message_type = protocols_;
    ping.format = 32;
    ping.data.l[0] = static_cast<long>(ping_);
    ping.data.l[1] = CurrentTime;
    ping.data.l[2] = static_cast<long>(client);
    XSendEvent(x_, client, False, NoEventMask, reinterpret_cast<XEvent*>(&ping));
  }

  void place(Window client) {
    auto it = clients_.find(client);
    if (it == clients_.end() || it->second.placed) return;
    Framed& f = it->second;
    f.placed = true;
    XMoveWindow(x_, f.frame, f.x, f.y);
    long state[2] = {NormalState, None};
    XChangeProperty(x_, client, wm_state_, wm_state_, 32, PropModeReplace, reinterpret_cast<unsigned char*>(state),
                    2);
    XMapWindow(x_, client);
    XMapWindow(x_, f.frame);
  }

  Display* x_ = nullptr;
  Window root_ = 0;
  Atom protocols_ = 0, ping_ = 0, wm_state_ = 0;
  int wake_[2] = {-1, -1};
  std::map<Window, Framed> clients_;  // touched by the thread only
  std::thread thread_;
};

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++n;
  return n;
}

// GTK's and GDK's complaints about how they were used.
std::string criticals(Process& p) {
  std::string out;
  std::istringstream lines(p.errors());
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Gdk-CRITICAL") != std::string::npos || line.find("Gtk-CRITICAL") != std::string::npos) {
      out += line + "\n";
    }
  }
  return out;
}

// Busy loops, one more than there are cores, for as long as the desktop lasts.
void make_busy(Desktop& desk) {
  long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
  for (long i = 0; i <= cores; ++i) desk.start({"sh", "-c", "while :; do :; done"});
}

// A pet added from the tray under a window manager is saved where its window stands and comes
// back there after a restart; on a quiet and on a busy machine.
void added_pet_keeps_its_place(bool busy) {
  Desktop desk({.tray = true, .wm = true});
  Process& app = desk.app();
  auto pet1 = desk.wait_for_window("pet-1", 30s);
  ASSERT_TRUE(pet1) << app.errors();
  std::optional<Rect> icon;
  ASSERT_TRUE(wait_until([&] { return (icon = tray_icon(desk)).has_value(); }, 20s)) << "no icon in the tray";
  if (busy) make_busy(desk);

  ASSERT_TRUE(choose_in_tray(desk, *icon, kAddDeza)) << "the tray menus did not come";
  auto pet2 = desk.wait_for_window("pet-2", 60s);
  ASSERT_TRUE(pet2) << "Deza did not come" << app.errors();
  std::optional<std::pair<int, int>> at, saved;
  EXPECT_TRUE(wait_until(
      [&] {
        at = outer_position(desk, pet2->id);
        saved = saved_place(desk, "pet-2");
        return at && saved == at;
      },
      20s))
      << "the window stands at " << describe(at) << ", pets.json says " << describe(saved) << ": "
      << desk.read_data(pets_json).value_or("(no pets.json)");
  pet2 = desk.find_window("pet-2");
  ASSERT_TRUE(pet2);

  ASSERT_TRUE(wait_until([&] { return menus(desk).empty(); }, 10s)) << "the menus stayed open";
  ASSERT_TRUE(choose_in_tray(desk, *icon, kQuit)) << "the tray menu did not come";
  ASSERT_EQ(app.wait(30s), 0) << app.errors();
  EXPECT_EQ(criticals(app), "");
  const std::string kept = desk.read_data(pets_json).value_or("");

  // The window manager may show it a moment before it has moved it to its place.
  Process& again = desk.app();
  std::optional<WindowInfo> back;
  EXPECT_TRUE(wait_until(
      [&] {
        back = desk.find_window("pet-2");
        return back && back->geometry == pet2->geometry;
      },
      60s))
      << (back ? describe(back->geometry) : std::string("no window")) << " instead of " << describe(pet2->geometry)
      << "; pets.json was " << kept << again.errors();
}

// A real 1 x 1 transparent PNG.
const std::string kPng =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAAC0lEQVR4nGNgAAIAAAUAAXpeqz8AAAAASUVORK5CYII=";

fs::path write_pet_file(Desktop& desk, const std::string& maker_id) {
  fs::path file = desk.home() / (maker_id + ".zudiduzoz");
  std::ofstream(file) << R"({"format":"zudiduzoz","version":1,"id":")" << maker_id
                      << R"(","name":"Pip","layers":{"body":")" << kPng << R"(","head1":")" << kPng
                      << R"(","head2":")" << kPng << R"("}})";
  return file;
}

// Whether pets.json keeps each pet at the place its window stands.
bool saved_where_they_stand(Desktop& desk, const std::vector<WindowInfo>& pets, std::string& seen) {
  seen.clear();
  bool all = true;
  for (const WindowInfo& w : pets) {
    auto at = outer_position(desk, w.id);
    auto saved = saved_place(desk, w.role);
    seen += w.role + " stands at " + describe(at) + ", saved at " + describe(saved) + "; ";
    all = all && at && saved == at;
  }
  return all;
}

// A window that hears of a place while its window manager is still taking it in has no place yet:
// pets.json keeps where the window stands once it is shown, and the pets come back there.
TEST(Desktop, PetsAreSavedWhereTheyStandOnceTheirWindowManagerHasPlacedThem) {
  Desktop desk;
  SlowFramer wm(desk);
  Process& app = desk.app();
  std::vector<WindowInfo> pets;
  auto first = desk.wait_for_window("pet-1", 30s);
  ASSERT_TRUE(first) << app.errors();
  pets.push_back(*first);
  Process& second = desk.app({write_pet_file(desk, "e2e:one").string()});
  EXPECT_EQ(second.wait(30s), 0) << second.errors();
  auto added = desk.wait_for_window("pet-2", 30s);
  ASSERT_TRUE(added) << app.errors();
  pets.push_back(*added);

  // Each new window's first save writes every record: once pet-3 is in pets.json, the records of
  // the two before it are no longer the ones their windows were built with.
  Process& third = desk.app({write_pet_file(desk, "e2e:two").string()});
  EXPECT_EQ(third.wait(30s), 0) << third.errors();
  std::string seen;
  EXPECT_TRUE(wait_until(
      [&] {
        return saved_place(desk, "pet-3") && saved_where_they_stand(desk, pets, seen);
      },
      20s))
      << seen;
  for (WindowInfo& pet : pets) pet = desk.find_window(pet.role).value_or(pet);  // as they stand now

  EXPECT_EQ(app.kill(), 128 + SIGTERM);
  Process& again = desk.app();
  for (const WindowInfo& pet : pets) {
    std::optional<WindowInfo> back;
    EXPECT_TRUE(wait_until(
        [&] {
          back = desk.find_window(pet.role);
          return back && back->geometry == pet.geometry;
        },
        30s))
        << pet.role << ": " << (back ? describe(back->geometry) : std::string("no window")) << " instead of "
        << describe(pet.geometry) << again.errors();
  }
}

// With its icon in a tray, the program starts and quits without a complaint from GTK.
TEST(Desktop, StartAndQuitWithATrayPrintNoCriticalWarning) {
  Desktop desk({.tray = true});
  Process& app = desk.app();
  ASSERT_TRUE(desk.wait_for_window("pet-1", 30s)) << app.errors();
  std::optional<Rect> icon;
  ASSERT_TRUE(wait_until([&] { return (icon = tray_icon(desk)).has_value(); }, 20s)) << "no icon in the tray";
  ASSERT_TRUE(choose_in_tray(desk, *icon, kQuit)) << "the tray menu did not come";
  ASSERT_EQ(app.wait(30s), 0) << app.errors();
  EXPECT_EQ(criticals(app), "");
}

// The overlay page asks for the character's sound again and again, a little longer apart than the
// sound lasts, and says how far it got.
const char* kSoundScript = R"JS(
(async () => {
  for (let i = 1; i <= 30; ++i) {
    try {
      await call('shimeji_sound_play', {id: 'shimeji:0123456789abcdef:0', name: 'beep.wav', volume: 0});
    } catch (e) { log('failed', String(e)); }
    log('played', i);
    await new Promise((done) => setTimeout(done, 120));
  }
  log('done');
})();
)JS";

// A silent sound of 40 ms: 8 kHz, mono, 16-bit PCM.
std::string short_wav() {
  const std::string data(640, '\0');
  auto u32 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  auto u16 = [](std::uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  return "RIFF" + u32(36 + data.size()) + "WAVE" + "fmt " + u32(16) + u16(1) + u16(1) + u32(8000) + u32(16000) +
         u16(2) + u16(16) + "data" + u32(data.size()) + data;
}

std::size_t lines_in(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

// Without an audio device, a character whose sound is asked for over and over costs one notice,
// not the audio libraries' complaints for every try, and the overlay goes on.
TEST(Desktop, WithoutASoundOutputTheNoticeComesOnceAndTheCharactersGoOn) {
  Desktop desk;
  const fs::path data = desk.data_home() / "pet.wobbin.app";
  const fs::path pack = data / "shimeji" / "0123456789abcdef";
  fs::create_directories(pack / "img" / "Beeper");
  fs::create_directories(pack / "sound");
  std::ofstream(pack / "pack.json") << R"({"name":"beeper.zip","characters":[{"id":"shimeji:0123456789abcdef:0",)"
                                    << R"("name":"Beeper","dir":"img/Beeper","actions":null,"behaviors":null}]})";
  std::ofstream(pack / "img" / "Beeper" / "shime1.png", std::ios::binary)
      << tools::encode_png(2, 2, std::vector<std::uint8_t>(16, 200));
  std::ofstream(pack / "sound" / "beep.wav", std::ios::binary) << short_wav();
  std::ofstream(data / "shimeji.json") << R"({"out":["shimeji:0123456789abcdef:0"],"muted":false})";

  StartOptions options;
  options.env["WOBBIN_PROBE_SCRIPT"] = kSoundScript;
  Process& app = desk.start({WOBBIN_APP_PROBE}, options);
  auto said = [&](const std::string& line) { return app.output().find("PROBE " + line + "\n") != std::string::npos; };
  ASSERT_TRUE(wait_until([&] { return said("played 1"); }, 60s)) << app.output() << app.errors();
  // The first request has been played when it is answered: whatever trying the output printed is in.
  const std::size_t after_first = lines_in(app.errors());
  ASSERT_TRUE(wait_until([&] { return said("done"); }, 60s)) << app.output();
  const std::string errors = app.errors();
  EXPECT_EQ(lines_in(errors), after_first) << "printed after the first sound:\n" << errors;
  EXPECT_LE(count_of(errors, "no sound output"), 1u) << errors;
  EXPECT_EQ(app.output().find("PROBE failed"), std::string::npos) << app.output();
  EXPECT_TRUE(app.running()) << errors;
}

// A reminders link of one reminder with this id (letters only), at nine every day.
std::string reminder_link(const std::string& id) {
  return "zudiduzoz://reminders?data=%5B%7B%22id%22%3A%22" + id + "%22%2C%22text%22%3A%22Tea%22%2C%22kind%22%3A%22at%22%2C"
         "%22time%22%3A%2209%3A00%22%2C%22days%22%3A%22every%22%2C%22minutes%22%3A10%2C%22repeat%22%3Afalse%7D%5D";
}

// Registered as scripts/app registers it, for a program whose path has a space as the bundle's has,
// a link and a pet file opened through xdg-open on a desktop it does not recognise (and through
// gio) reach the running program.
TEST(Desktop, LinksAndPetFilesOpenedThroughXdgOpenAndGioReachTheRunningApp) {
  Desktop desk;
  const fs::path program = desk.home() / ".local" / "lib" / "wobbin-pet" / "Wobbin Pet.app" / "Contents" / "MacOS" /
                           "wobbin-pet";
  fs::create_directories(program.parent_path());
  fs::create_symlink(WOBBIN_BINARY, program);
  Process& install = desk.start({WOBBIN_SOURCE_DIR "/scripts/install-desktop-entry", program.string()});
  ASSERT_EQ(install.wait(60s), 0) << install.errors();

  const fs::path reminders = desk.data_home() / "pet.wobbin.app" / "reminders.json";
  Process& app = desk.app();
  ASSERT_TRUE(desk.wait_for_window("pet-1", 30s)) << app.errors();

  struct Opener {
    std::vector<std::string> argv;
    std::string reminder;
  };
  int pets = 1;
  for (const Opener& opener : {Opener{{"xdg-open"}, "tea"}, Opener{{"gio", "open"}, "walk"}}) {
    SCOPED_TRACE(opener.argv[0]);
    std::vector<std::string> argv = opener.argv;
    argv.push_back(reminder_link(opener.reminder));
    Process& link = desk.start(argv);
    EXPECT_EQ(link.wait(60s), 0) << link.output() << link.errors();
    EXPECT_TRUE(wait_until(
        [&] { return read_file(reminders).value_or("").find(R"("id":")" + opener.reminder + "\"") != std::string::npos; },
        30s))
        << "the link did not reach the program: " << read_file(reminders).value_or("") << app.errors();

    argv = opener.argv;
    argv.push_back(write_pet_file(desk, "e2e:" + opener.argv[0]).string());
    Process& file = desk.start(argv);
    EXPECT_EQ(file.wait(60s), 0) << file.output() << file.errors();
    EXPECT_TRUE(desk.wait_for_window("pet-" + std::to_string(++pets), 30s))
        << "the pet file did not reach the program" << app.errors();
  }
  EXPECT_TRUE(app.running()) << app.errors();
}

TEST(Desktop, APetAddedFromTheTrayKeepsItsPlaceUnderAWindowManager) { added_pet_keeps_its_place(false); }

TEST(Desktop, APetAddedFromTheTrayKeepsItsPlaceOnABusyMachine) { added_pet_keeps_its_place(true); }

}  // namespace
}  // namespace wobbin::e2e

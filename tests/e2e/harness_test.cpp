// The harness proved with plain X clients, no app needed.
#include "harness.h"

// Before Xlib, whose None and Bool macros clash with it.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlibint.h>
#include <X11/Xutil.h>
#include <X11/extensions/shapeconst.h>
#include <X11/extensions/shapeproto.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <sstream>
#include <thread>

namespace wobbin::e2e {
namespace {
namespace fs = std::filesystem;

// Sets a variable in this process for one test, so we can check it does not reach the desktop.
class ScopedEnv {
 public:
  // Keeps the variable's earlier value, if it had one, so the destructor puts it back; a variable
  // that was absent before is unset again.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // The pointer is stored, not the text, so the name must outlive the object, as the string
  // literals used here do.
  const char* name_;
  std::optional<std::string> old_;
};

// Splits `env` output at the first '=' of each line, so a value that holds '=' stays whole; lines
// without '=' are dropped, and a later repeat of a name wins.
std::map<std::string, std::string> parse_env(const std::string& text) {
  std::map<std::string, std::string> vars;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (auto eq = line.find('='); eq != std::string::npos) vars[line.substr(0, eq)] = line.substr(eq + 1);
  return vars;
}

// A pid counts as gone once /proc has no entry for it, or once it is a zombie. The state letter
// sits two characters after the last ')', because the command name in parentheses may itself
// contain ')'. A stat with no ')' counts as alive.
bool alive(pid_t pid) {
  auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  auto close = stat->rfind(')');
  return close == std::string::npos || stat->substr(close + 2, 1) != "Z";
}

// An app-like top-level window with the properties the app sets.
Window make_window(Display* x, Rect r, const std::string& role) {
  Window w = XCreateSimpleWindow(x, DefaultRootWindow(x), r.x, r.y, static_cast<unsigned>(r.width),
                                 static_cast<unsigned>(r.height), 0, 0, WhitePixel(x, DefaultScreen(x)));
  XStoreName(x, w, "Wobbin");
  XChangeProperty(x, w, XInternAtom(x, "WM_WINDOW_ROLE", False), XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(role.data()), static_cast<int>(role.size()));
  // Format-32 properties are passed to Xlib as an array of long, hence long rather than pid_t.
  long pid = ::getpid();
  XChangeProperty(x, w, XInternAtom(x, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pid), 1);
  long states[] = {static_cast<long>(XInternAtom(x, "_NET_WM_STATE_ABOVE", False)),
                   static_cast<long>(XInternAtom(x, "_NET_WM_STATE_SKIP_TASKBAR", False))};
  XChangeProperty(x, w, XInternAtom(x, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(states), 2);
  XMapWindow(x, w);
  // Synced so the window is mapped and its properties set before the caller asks the server about
  // it.
  XSync(x, False);
  return w;
}

// An empty input shape, as the app gives the transparent parts of its windows. Sent as the raw
// SHAPE request because libXext is not linked.
void clear_input_shape(Display* dpy, Window w) {
  // A ShapeRectangles request with ShapeSet and no rectangles after its header leaves the input
  // region empty, so pointer events fall through to whatever lies below. On failure, ASSERT_TRUE
  // returns from this void function.
  int opcode = 0, event = 0, error = 0;
  ASSERT_TRUE(XQueryExtension(dpy, "SHAPE", &opcode, &event, &error));
  LockDisplay(dpy);
  auto* req = static_cast<xShapeRectanglesReq*>(
      _XGetRequest(dpy, static_cast<CARD8>(opcode), sz_xShapeRectanglesReq));
  req->shapeReqType = X_ShapeRectangles;
  req->op = ShapeSet;
  req->destKind = ShapeInput;
  req->ordering = Unsorted;
  req->dest = static_cast<CARD32>(w);
  req->xOff = 0;
  req->yOff = 0;
  UnlockDisplay(dpy);
  // XSync makes the shape take effect at the server before this returns.
  SyncHandle();
  XSync(dpy, False);
}

TEST(Harness, DeadlinesStretchWithTheSlowdown) {
  using Clock = std::chrono::steady_clock;
  {
    // With the slowdown fixed at 3, a 200ms wait that never succeeds lasts at least 600ms, and a
    // 1s deadline has close to 3s left.
    ScopedEnv slow("WOBBIN_E2E_SLOWDOWN", "3");
    EXPECT_EQ(slowdown(), 3);
    const auto start = Clock::now();
    int polls = 0;
    // ++polls < 0 never holds, so the wait runs to its stretched deadline.
    EXPECT_FALSE(wait_until([&] { return ++polls < 0; }, 200ms));
    EXPECT_GE(Clock::now() - start, 600ms);
    Deadline deadline(1s);
    EXPECT_FALSE(deadline.passed());
    EXPECT_GT(deadline.left(), 2500ms);
  }
  // What holds in time is not kept waiting.
  const auto start = Clock::now();
  // The variable is restored here; a condition that holds at the first poll returns at once,
  // however long the timeout.
  EXPECT_TRUE(wait_until([] { return true; }, 60s));
  EXPECT_LT(Clock::now() - start, 1s);
}

TEST(Harness, TheSlowdownIsMeasuredOnABusyMachine) {
  // Twice as many threads that never rest as there are cores: a thread gets at most half of one.
  const unsigned cores = usable_cores();
  std::atomic<bool> spinning{true};
  // Constructed at its final size, because atomics cannot be moved; -1 marks a thread that has not
  // yet run.
  std::vector<std::atomic<int>> on_cpu(2 * cores);
  std::vector<std::thread> busy;
  for (auto& cpu : on_cpu) {
    cpu = -1;
    // Each thread writes only its own element, by reference, which stays valid because the vector
    // is never resized.
    busy.emplace_back([&] {
      while (spinning) cpu = sched_getcpu();
    });
  }
  // Once the scheduler has spread them over every core, none is left idle for the measurement. A
  // core that other programs keep busy may never get one of them, and is no idler for it.
  auto cores_busy = [&] {
    std::set<int> seen;
    for (const auto& cpu : on_cpu)
      if (cpu >= 0) seen.insert(cpu);
    return seen.size();
  };
  // The result is ignored: if some core never runs a spinner, the measurement goes ahead anyway.
  // The bound checked is 1.5, below the 2 that an exact halving would give.
  wait_until([&] { return cores_busy() == cores; }, 10s);
  const double measured = measure_slowdown();
  spinning = false;
  for (auto& t : busy) t.join();
  EXPECT_GE(measured, 1.5) << "with " << 2 * cores << " busy threads on " << cores << " cores";
}

TEST(Harness, DesktopsAreSeparateAndPrivate) {
  // Values that a host session would set; the env dump shows that neither reaches the desktop's
  // programs.
  ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-0");
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/0/bus");
  Desktop a, b;
  EXPECT_NE(a.display(), b.display());
  EXPECT_NE(a.root(), b.root());

  for (Desktop* d : {&a, &b}) {
    Process& env = d->start({"env"});
    ASSERT_EQ(env.wait(30s), 0) << env.errors();
    auto vars = parse_env(env.output());
    EXPECT_EQ(vars["DISPLAY"], d->display());
    EXPECT_EQ(vars["HOME"], d->home().string());
    EXPECT_EQ(vars["XDG_DATA_HOME"], d->data_home().string());
    EXPECT_EQ(vars["XDG_CONFIG_HOME"], d->config_home().string());
    EXPECT_EQ(vars["XDG_CACHE_HOME"], d->cache_home().string());
    EXPECT_EQ(vars["XDG_RUNTIME_DIR"], d->runtime_dir().string());
    EXPECT_EQ(vars["GDK_BACKEND"], "x11");
    EXPECT_EQ(vars["NO_AT_BRIDGE"], "1");
    EXPECT_EQ(vars["LANG"], "C.UTF-8");
    EXPECT_FALSE(vars.contains("WAYLAND_DISPLAY"));
    EXPECT_FALSE(vars.contains("DBUS_SESSION_BUS_ADDRESS"));
    for (const auto& dir : {d->home(), d->data_home(), d->runtime_dir()}) {
      EXPECT_TRUE(fs::is_directory(dir));
      // rfind(prefix, 0) == 0 is a starts-with test: each folder must lie under this desktop's
      // root.
      EXPECT_EQ(dir.string().rfind(d->root().string() + "/", 0), 0u) << dir;
    }
    // The runtime folder's mode must be exactly 0700.
    EXPECT_EQ(fs::status(d->runtime_dir()).permissions(), fs::perms::owner_all);
  }

  // Two X servers: a window on one is not on the other.
  Catcher only_on_a(a, {.area = Rect{10, 20, 50, 60}, .lowest = false});
  // Matches on name and geometry, since other windows, the compositor's for example, may also be
  // listed.
  auto has_it = [](Desktop& d) {
    for (const auto& w : d.windows())
      if (w.name == "catcher" && w.geometry == Rect{10, 20, 50, 60}) return true;
    return false;
  };
  EXPECT_TRUE(has_it(a));
  EXPECT_FALSE(has_it(b));
}

TEST(Harness, ListsWindowsWithTheirProperties) {
  Desktop d;
  // Created on the harness's own connection, so _NET_WM_PID is this test process.
  make_window(d.x(), {400, 300, 200, 150}, "pet-1");
  auto pet = d.wait_for_window("pet-1", 10s);
  ASSERT_TRUE(pet);
  EXPECT_EQ(pet->geometry, (Rect{400, 300, 200, 150}));
  EXPECT_EQ(pet->name, "Wobbin");
  EXPECT_EQ(pet->pid, ::getpid());
  EXPECT_TRUE(pet->has_state("_NET_WM_STATE_ABOVE"));
  EXPECT_TRUE(pet->has_state("_NET_WM_STATE_SKIP_TASKBAR"));
  EXPECT_FALSE(pet->has_state("_NET_WM_STATE_HIDDEN"));
  EXPECT_FALSE(d.find_window("pet-2"));
}

TEST(Harness, ClickGoesThroughOnlyAnEmptyInputShape) {
  Desktop d;
  Catcher below(d);
  // Layout: `below` covers the screen at the bottom, `above` spans 100..300 by 100..250, and the
  // pet spans 400..600 by 300..450 with an empty input shape.
  Catcher above(d, {.area = Rect{100, 100, 200, 150}, .lowest = false});
  Window through = make_window(d.x(), {400, 300, 200, 150}, "pet-1");
  clear_input_shape(d.x(), through);

  // (500, 375) lies inside the pet, so the press must fall through it to `below`.
  d.click(500, 375);
  auto press = below.wait_press(10s);
  ASSERT_TRUE(press);
  EXPECT_EQ(press->x, 500);
  EXPECT_EQ(press->y, 375);
  EXPECT_EQ(press->button, 1u);
  EXPECT_TRUE(above.presses().empty());
  Pointer at = d.pointer();
  EXPECT_EQ(at.x, 500);
  EXPECT_EQ(at.y, 375);
  // The pet is drawn on top there, but without an input shape it is not reported as under the
  // pointer.
  EXPECT_EQ(at.window, below.id());

  // (150, 160) lies inside `above`, with the right button this time.
  d.click(150, 160, 3);
  auto caught = above.wait_press(10s);
  ASSERT_TRUE(caught);
  EXPECT_EQ(caught->x, 150);
  EXPECT_EQ(caught->y, 160);
  EXPECT_EQ(caught->button, 3u);
  EXPECT_TRUE(below.presses().empty());
  EXPECT_EQ(d.pointer().window, above.id());
}

TEST(Harness, AClickOnAWindowWaitsUntilTheServerRoutesThePointerThere) {
  Desktop d;
  Catcher below(d);
  Window pet = make_window(d.x(), {400, 300, 200, 150}, "pet-1");
  // The pet covers (500, 375) and catches the mouse, so `below` never gets the pointer within the
  // short (stretched) 100ms.
  EXPECT_FALSE(d.point_at(below.id(), 500, 375, 100ms)) << "the window above catches the mouse";
  EXPECT_TRUE(d.point_at(pet, 500, 375));

  // A program that lets clicks through a moment later, as a pointer thread does once it looked.
  std::thread program([&] {
    std::this_thread::sleep_for(300ms);
    Display* x = XOpenDisplay(d.display().c_str());
    clear_input_shape(x, pet);
    XCloseDisplay(x);
  });
  // click_on must keep waiting until the routing changes; a click sent at once would have gone to
  // the pet.
  EXPECT_TRUE(d.click_on(below.id(), 450, 350));
  program.join();
  auto press = below.wait_press(10s);
  ASSERT_TRUE(press) << "the click went to the window above";
  EXPECT_EQ(press->x, 450);
  EXPECT_EQ(press->y, 350);
}

TEST(Harness, TypesKeysWithModifiers) {
  Desktop d;
  // The keyboard follows the pointer while no one holds the focus.
  Display* x = XOpenDisplay(d.display().c_str());
  ASSERT_TRUE(x);
  // At 0,0 and 200x200 with no focus set, so the pointer moved to (100, 100) puts key events here.
  Window w = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 200, 200, 0, 0, 0);
  XSelectInput(x, w, KeyPressMask);
  XMapWindow(x, w);
  XSync(x, False);
  d.move(100, 100);

  d.type_key("A");
  d.type_key("ctrl+q");
  XSync(x, False);
  std::vector<std::pair<KeySym, unsigned>> typed;
  while (XPending(x)) {
    XEvent e;
    XNextEvent(x, &e);
    if (e.type == KeyPress)
      typed.emplace_back(XLookupKeysym(&e.xkey, (e.xkey.state & ShiftMask) ? 1 : 0), e.xkey.state);
  }
  XCloseDisplay(x);
  // Modifier keys arrive as presses too; the last press of each combination is the key itself.
  ASSERT_EQ(typed.size(), 4u);
  EXPECT_EQ(typed[1].first, static_cast<KeySym>(XK_A));
  EXPECT_TRUE(typed[1].second & ShiftMask);
  EXPECT_EQ(typed[3].first, static_cast<KeySym>(XK_q));
  EXPECT_TRUE(typed[3].second & ControlMask);
  // A keysym name that does not exist throws rather than typing nothing.
  EXPECT_THROW(d.type_key("NoSuchKey"), std::invalid_argument);
}

TEST(Harness, CapturesOutputAndExitStatus) {
  Desktop d;
  // GREETING is added to the environment and the shell runs in data_home, which `$(pwd)` then
  // prints.
  Process& p = d.start({"sh", "-c", "echo \"$GREETING from $(pwd)\"; echo oops >&2; exit 3"},
                       {.env = {{"GREETING", "hello"}}, .cwd = d.data_home()});
  EXPECT_EQ(p.wait(30s), 3);
  EXPECT_FALSE(p.running());
  EXPECT_EQ(p.output(), "hello from " + d.data_home().string() + "\n");
  EXPECT_EQ(p.errors(), "oops\n");

  // One that ignores SIGTERM needs the SIGKILL.
  Process& stubborn = d.start({"sh", "-c", "trap '' TERM; echo ready; exec sleep 600"});
  // Waiting for "ready" makes sure the trap is set before kill is called.
  ASSERT_TRUE(wait_until([&] { return stubborn.output() == "ready\n"; }, 30s));
  EXPECT_TRUE(stubborn.running());
  EXPECT_EQ(stubborn.kill(), 128 + SIGKILL);
  EXPECT_FALSE(stubborn.running());
}

TEST(Harness, TeardownKillsWhatIsLeftAndCleansUp) {
  pid_t leader = 0, child = 0, server = 0;
  int number = 0;
  fs::path root;
  {
    Desktop d;
    root = d.root();
    number = d.display_number();
    const fs::path lock = "/tmp/.X" + std::to_string(number) + "-lock";
    // The X lock file holds the server's pid as text, which stoi reads past its leading spaces; a
    // missing lock reads as 0 and fails the next check.
    server = std::stoi(read_file(lock).value_or("0"));
    ASSERT_GT(server, 0);
    // The sleep is a grandchild in the leader's process group, not a Process of its own; teardown
    // must kill the whole group to end it.
    Process& p = d.start({"sh", "-c", "sleep 600 & echo $!; wait"});
    ASSERT_TRUE(wait_until([&] { return p.output().find('\n') != std::string::npos; }, 30s));
    leader = p.pid();
    child = std::stoi(p.output());
    ASSERT_TRUE(alive(leader));
    ASSERT_TRUE(alive(child));
  }
  EXPECT_FALSE(alive(leader));
  EXPECT_FALSE(alive(child));
  EXPECT_FALSE(alive(server));
  EXPECT_FALSE(fs::exists(root));
  // A parallel test may have taken the number since; the lock must not be ours.
  auto lock = read_file("/tmp/.X" + std::to_string(number) + "-lock");
  // Either the lock is gone, or it belongs to another server.
  EXPECT_TRUE(!lock || std::stoi(*lock) != server);
}

TEST(Harness, ScreenshotShowsWhatIsDrawn) {
  Desktop d;
  const Rgb red{200, 30, 60};
  // Red, on top, spanning 300..460 by 200..320; (380, 260) lies inside it and (10, 10) outside.
  Catcher block(d, {.area = Rect{300, 200, 160, 120}, .colour = red, .lowest = false});
  // The compositor paints in its own time.
  ASSERT_TRUE(wait_until([&] { return d.pixel(380, 260) == red; }, 10s));
  EXPECT_NE(d.pixel(10, 10), red);

  // Read back by ImageMagick, a decoder of its own.
  auto run = [&](std::vector<std::string> argv) {
    Process& p = d.start(argv);
    EXPECT_EQ(p.wait(60s), 0) << p.errors();
    return p.output();
  };
  auto rgb_at = [&](const fs::path& png, int x, int y) {
    // Crops one pixel at (x, y) and writes it to stdout as three raw 8-bit bytes, r, g, b.
    return run({"convert", png.string(), "-crop", "1x1+" + std::to_string(x) + "+" + std::to_string(y), "-depth",
                "8", "rgb:-"});
  };
  // The three bytes of `red`, one per channel, with the length given explicitly.
  const std::string red_bytes{"\xC8\x1E\x3C", 3};

  const fs::path whole = d.root() / "shots" / "whole.png";
  d.screenshot(whole);
  EXPECT_EQ(run({"identify", "-format", "%m %w %h", whole.string()}), "PNG 1280 800");
  EXPECT_EQ(rgb_at(whole, 380, 260), red_bytes);
  EXPECT_NE(rgb_at(whole, 10, 10), red_bytes);

  const fs::path part = d.root() / "part.png";
  // The area spans 290..330 by 190..220: (15, 15) lands on (305, 205) inside the red block, while
  // (5, 5) lands on (295, 195), left of its edge at 300.
  d.screenshot(part, Rect{290, 190, 40, 30});
  EXPECT_EQ(run({"identify", "-format", "%m %w %h", part.string()}), "PNG 40 30");
  EXPECT_EQ(rgb_at(part, 15, 15), red_bytes);
  EXPECT_NE(rgb_at(part, 5, 5), red_bytes);
}

TEST(Harness, SessionBusAndTrayWhenAsked) {
  Desktop d({.dbus = true, .tray = true});
  ASSERT_TRUE(d.env().contains("DBUS_SESSION_BUS_ADDRESS"));
  // GetId is answered by the bus daemon itself, so success proves the private bus is up.
  Process& call = d.start({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                           "/org/freedesktop/DBus", "org.freedesktop.DBus.GetId"});
  EXPECT_EQ(call.wait(30s), 0) << call.errors();
  // The tray host owns the system tray selection for screen 0.
  EXPECT_NE(XGetSelectionOwner(d.x(), XInternAtom(d.x(), "_NET_SYSTEM_TRAY_S0", False)),
            static_cast<Window>(None));
}

}  // namespace
}  // namespace wobbin::e2e

/*
 * Tests for FakeShell, the in-process shell that stands in for the desktop. They cover window
 * placement across monitors, refused and injected creation failures, the capability check on page
 * calls, one-way messages, event listening and emitting, page menus answered through fake dialogs,
 * and a clock that only moves when told. Each test builds its own FakeShell on the shared test
 * configuration and creates windows by label. It then drives calls, answers or clock steps and
 * checks the answers or the state the fake records.
 */
#include "shell/fake/fake_shell.h"

#include <gtest/gtest.h>

#include <atomic>

#include "app/test_app.h"

namespace wobbin::shell {
namespace {

using namespace std::chrono_literals;

// The configuration every FakeShell in these tests is built on.
const config::Config& built() { return testing::test_config(); }

// Options with only the label and the size set, 128 by 128 unless given, so each test sets just
// what it checks.
WindowOptions pet_window(std::string label, int width = 128, int height = 128) {
  WindowOptions o;
  o.label = std::move(label);
  o.width = width;
  o.height = height;
  return o;
}

// Expected places are the primary work area's origin plus half its spare room, with the window's
// size multiplied by the primary's scale and the halves truncated toward zero. For scale 1: x = 0
// + (1440 - 200) / 2 = 620 and y = 25 + (875 - 150) / 2 = 387. For scale 2: x = 1440 + (2880 -
// 400) / 2 = 2680 and y = 50 + (1750 - 300) / 2 = 775.
TEST(FakeShell, CentresNewWindowsInThePrimaryWorkArea) {
  // Fields in order: model name, bounds, work area and scale. The rectangles are in device pixels.
  const Monitor laptop{"fake-0", {0, 0, 1440, 900}, {0, 25, 1440, 875}, 1};
  const Monitor hidpi{"hidpi", {1440, 0, 2880, 1800}, {1440, 50, 2880, 1750}, 2};
  struct Case {
    const char* name;
    std::vector<Monitor> monitors;  // the first is the primary
    int width, height;
    std::optional<Position> given;
    Position expected;
  };
  // For the oversized case: (1440 - 1500) / 2 = -30, and 25 + (875 - 900) / 2 = 25 - 12 = 13,
  // because -12.5 truncates to -12.
  const Case cases[] = {
      {"scale 1", {laptop, hidpi}, 200, 150, {}, {620, 387}},
      {"scale 2, offset work area", {hidpi, laptop}, 200, 150, {}, {2680, 775}},
      {"wider and taller than the work area: truncates toward zero", {laptop}, 1500, 900, {}, {-30, 13}},
      {"a given position wins", {laptop}, 200, 150, Position{-5, 6}, {-5, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh shell for each case, so the same label can be created again.
    FakeShell shell(built());
    shell.set_monitors(c.monitors);
    WindowOptions options = pet_window("pet-1", c.width, c.height);
    options.visible = true;
    // An empty optional lets the shell centre the window; a set one is used as it stands.
    options.position = c.given;
    ASSERT_TRUE(shell.create_window(options));
    Result<Position> p = shell.outer_position("pet-1");
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, c.expected);
    EXPECT_TRUE(shell.window("pet-1")->visible);
  }
}

// One shell through the whole sequence: the duplicate, the injected failure, the retry and the
// destroy build on each other.
TEST(FakeShell, CreationRefusesDuplicatesAndInjectedFailures) {
  FakeShell shell(built());
  ASSERT_TRUE(shell.create_window(pet_window("pet-1")));
  EXPECT_EQ(shell.create_window(pet_window("pet-1")).error().message, "a window labelled pet-1 already exists");
  // Arms a failure for the next creation only, with this message.
  shell.fail_next_create("no display");
  EXPECT_EQ(shell.create_window(pet_window("pet-2")).error().message, "no display");
  ASSERT_TRUE(shell.create_window(pet_window("pet-2"))) << "only the next creation fails";
  // After the destroy only pet-2 is listed, and asking for pet-1's position reports it missing.
  ASSERT_TRUE(shell.destroy("pet-1"));
  EXPECT_EQ(shell.window_labels(), std::vector<std::string>{"pet-2"});
  EXPECT_EQ(shell.outer_position("pet-1").error().message, "window not found");
}

TEST(FakeShell, PageCallsPassTheCapabilityCheck) {
  FakeShell shell(built());
  // Unknown commands return false. The shell then answers "Command … not found", as the second
  // case expects.
  shell.handlers().invoke = [](Call& call) {
    if (call.command != "ping") return false;
    call.responder.resolve("pong");
    return true;
  };
  ASSERT_TRUE(shell.create_window(pet_window("pet-1")));
  ASSERT_TRUE(shell.create_window(pet_window("shimeji")));

  struct Case {
    const char* label;
    const char* command;
    bool own_page;
    bool ok;
    const char* json;
  };
  // start_dragging passes only for pet-1 on its own page, where it answers null. It is refused for
  // the shimeji window even on its own page, and for pet-1 on a foreign page.
  const Case cases[] = {
      {"pet-1", "ping", true, true, R"("pong")"},
      {"pet-1", "foo", true, false, R"("Command foo not found")"},
      {"shimeji", "plugin:window|start_dragging", true, false,
       R"("Command plugin:window|start_dragging not allowed by ACL")"},
      {"pet-1", "plugin:window|start_dragging", false, false,
       R"("Command plugin:window|start_dragging not allowed by ACL")"},
      {"pet-1", "plugin:window|start_dragging", true, true, "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " " + c.command);
    // The last argument says whether the window shows the program's own page.
    CallAnswer a = shell.call(c.label, c.command, json::Value::object(), c.own_page);
    ASSERT_TRUE(a.answered);
    EXPECT_EQ(a.ok, c.ok);
    EXPECT_EQ(a.json, c.json);
  }
  // Only the one allowed call started a drag.
  EXPECT_EQ(shell.window("pet-1")->drags_started, 1);
  EXPECT_EQ(shell.window("shimeji")->drags_started, 0);
}

TEST(FakeShell, OneWayCallsRunOnlyWhenTheProgramAllowsThemFromThatWindow) {
  FakeShell shell(built());
  std::vector<std::string> ran;
  // Records every command that actually reaches the program's handler.
  shell.handlers().invoke = [&](Call& call) {
    if (call.command != "note" && call.command != "ask") return false;
    ran.push_back(call.label + " " + call.command);
    call.responder.resolve(nullptr);
    return true;
  };
  // The program allows only "note" and start_dragging to come one way, and only from the shimeji
  // window.
  shell.handlers().one_way = [](std::string_view label, std::string_view command) {
    return label == "shimeji" && (command == "note" || command == "plugin:window|start_dragging");
  };
  ASSERT_TRUE(shell.create_window(pet_window("pet-1")));
  ASSERT_TRUE(shell.create_window(pet_window("shimeji")));

  struct Case {
    const char* label;
    const char* command;
    bool own_page;
    bool handled;
  };
  // start_dragging is allowed by the program's predicate and still not handled one way. The
  // predicate alone does not make a command run.
  const Case cases[] = {
      {"shimeji", "note", true, true},
      {"pet-1", "note", true, false},    // another window
      {"shimeji", "ask", true, false},   // a command that waits for its answer
      {"shimeji", "note", false, false}, // a page the program did not serve
      {"shimeji", "plugin:window|start_dragging", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " " + c.command + (c.own_page ? "" : " (foreign page)"));
    EXPECT_EQ(shell.send_one_way(c.label, c.command, json::Value::object(), c.own_page), c.handled);
  }
  // Of the five sends, only the first reached the handler.
  EXPECT_EQ(ran, std::vector<std::string>{"shimeji note"});
  EXPECT_EQ(shell.window("shimeji")->drags_started, 0);
  // Without the program's word nothing comes one way.
  shell.handlers().one_way = nullptr;
  // With no predicate, even the case that ran before is refused, and the handler is not called
  // again.
  EXPECT_FALSE(shell.send_one_way("shimeji", "note", json::Value::object()));
  EXPECT_EQ(ran.size(), 1u);
}

// The app side listens with listen(); a page listens with plugin:event|listen, and pages emit with
// plugin:event|emit and emit_to.
TEST(FakeShell, PagesListenForEventsAndEmitThem) {
  FakeShell shell(built());
  ASSERT_TRUE(shell.create_window(pet_window("pet-1")));
  ASSERT_TRUE(shell.create_window(pet_window("shimeji")));
  std::vector<json::Value> heard;
  // An app-side listener; pump() below delivers to it.
  shell.listen("mood", [&](const json::Value& payload) { heard.push_back(payload); });

  ASSERT_TRUE(shell.call("shimeji", "plugin:event|listen", json::Value{{"event", "mood"}}).ok);
  EXPECT_TRUE(shell.page_listens("shimeji", "mood"));
  EXPECT_FALSE(shell.page_listens("pet-1", "mood"));

  const json::Value happy{{"happy", true}};
  // A broadcast from pet-1 reaches the app listener, the app's event record and the listening
  // shimeji page.
  ASSERT_TRUE(shell.call("pet-1", "plugin:event|emit", json::Value{{"event", "mood"}, {"payload", happy}}).ok);
  // Runs queued work, so the app listener hears the emit before the checks below.
  shell.pump();
  EXPECT_EQ(heard, std::vector<json::Value>{happy});
  EXPECT_EQ(shell.app_events(), (std::vector<std::pair<std::string, json::Value>>{{"mood", happy}}));
  EXPECT_EQ(shell.window("shimeji")->events.back(), (std::pair<std::string, json::Value>{"mood", happy}));

  // emit_to with a target reaches only that window. The checks below show it adds nothing to pet-1
  // or to the app's events.
  ASSERT_TRUE(
      shell.call("pet-1", "plugin:event|emit_to", json::Value{{"target", "shimeji"}, {"event", "wave"}, {"payload", 3}})
          .ok);
  EXPECT_EQ(shell.window("shimeji")->events.back(), (std::pair<std::string, json::Value>{"wave", 3}));
  EXPECT_EQ(shell.window("pet-1")->events.size(), 1u) << "emit_to reaches only its target";
  EXPECT_EQ(shell.app_events().size(), 1u);

  // Unlisten takes shimeji off; it listens again so that the close below is what removes it.
  ASSERT_TRUE(shell.call("shimeji", "plugin:event|unlisten", json::Value{{"event", "mood"}}).ok);
  EXPECT_FALSE(shell.page_listens("shimeji", "mood"));
  ASSERT_TRUE(shell.call("shimeji", "plugin:event|listen", json::Value{{"event", "mood"}}).ok);
  ASSERT_TRUE(shell.close("shimeji"));
  EXPECT_FALSE(shell.page_listens("shimeji", "mood")) << "a closed window's listeners go with it";
}

TEST(FakeShell, AMalformedPageMenuIsRefusedWithAReason) {
  FakeShell shell(built());
  ASSERT_TRUE(shell.create_window(pet_window("pet-1")));
  struct Case {
    const char* items;
    const char* rejection;
  };
  // Each case is rejected with the reason the shell gives: a wrong field type, an unknown item
  // kind, or items that are not an array.
  for (const Case& c : {Case{R"([{"id": 5, "text": "A"}])", R"("invalid type: integer `5`, expected a string")"},
                        Case{R"([{"text": "A", "enabled": "yes"}])",
                             R"("invalid type: string \"yes\", expected a boolean")"},
                        Case{R"([{"kind": "radio"}])", R"("unknown menu item kind radio")"},
                        Case{R"("not a list")", R"("menu items must be an array")"}}) {
    // Parses each case's items into JSON first, so the rejection comes from the menu's own checks.
    CallAnswer a = shell.call("pet-1", "plugin:menu|new", json::Value{{"items", json::parse(c.items).value()}});
    EXPECT_FALSE(a.ok) << c.items;
    EXPECT_EQ(a.json, c.rejection);
  }
  // A popup for a menu id that was never made is refused.
  CallAnswer missing = shell.call("pet-1", "plugin:menu|popup", json::Value{{"rid", 99}});
  EXPECT_EQ(missing.json, R"("no such menu")");
}

TEST(FakeShell, APagePopupMenuAnswersWithTheChosenItem) {
  // Three top-level entries: an item, a separator and a submenu holding "quit". The checks below
  // read the submenu's first item through menu[2].
  const json::Value items = json::parse(R"([
    {"id": "about", "text": "About"},
    {"kind": "separator"},
    {"kind": "submenu", "text": "More", "items": [{"id": "quit", "text": "Quit"}]}
  ])").value();
  struct Case {
    std::optional<std::string> chosen;
    const char* json;
  };
  // Picking "quit" answers the string "quit"; dismissing with no choice answers null.
  for (const Case& c : {Case{"quit", R"("quit")"}, Case{std::nullopt, "null"}}) {
    SCOPED_TRACE(c.json);
    // A fresh shell per case, so dialogs() holds only this case's popup.
    FakeShell shell(built());
    ASSERT_TRUE(shell.create_window(pet_window("pet-1")));
    CallAnswer rid = shell.call("pet-1", "plugin:menu|new", json::Value{{"items", items}});
    ASSERT_TRUE(rid.ok) << rid.json;

    // send_call returns a handle that stays unanswered until the popup is answered.
    auto popup = shell.send_call("pet-1", "plugin:menu|popup", json::Value{{"rid", rid.value()}});
    EXPECT_FALSE(popup->answered()) << "the call waits for the user";
    std::vector<FakeDialog> shown = shell.dialogs();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].kind, FakeDialog::popup);
    EXPECT_EQ(shown[0].label, "pet-1");
    ASSERT_EQ(shown[0].menu.size(), 3u);
    EXPECT_EQ(shown[0].menu[2].items.at(0).id, "quit");

    // Answering the wrong kind of dialog is refused and leaves the popup pending.
    EXPECT_FALSE(shell.answer_confirm(true)) << "the pending dialog is a popup";
    EXPECT_TRUE(shell.answer_popup(c.chosen));
    // A second answer finds nothing pending.
    EXPECT_FALSE(shell.answer_popup(c.chosen)) << "nothing is pending any more";
    CallAnswer a = popup->answer();
    ASSERT_TRUE(a.answered);
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.json, c.json);
  }
}

TEST(FakeShell, SleepingWorkersWakeWhenTheClockHasAdvancedEnough) {
  FakeShell shell(built());
  // Fixes the wall clock's start so wall_now can be compared after advancing.
  shell.set_wall(std::chrono::sys_days{std::chrono::year{2025} / 3 / 1});
  const auto start = shell.now();
  const auto wall_start = shell.wall_now();

  // Atomic because the spawned task writes it on another thread while the test thread reads it.
  std::atomic<std::chrono::steady_clock::time_point> woke{};
  shell.spawn_task([&] {
    shell.sleep_for(100ms);
    woke = shell.now();
  });
  // Waits until the task has actually gone to sleep before moving the clock, or the advance could
  // pass before it sleeps.
  ASSERT_TRUE(shell.pump_until([&] { return shell.sleepers() == 1; }));
  shell.advance(60ms);
  EXPECT_EQ(shell.sleepers(), 1) << "60 ms of 100 have passed";
  shell.advance(40ms);
  ASSERT_TRUE(shell.wait_tasks());
  // The task wakes exactly at 100 ms, not at 60 or later, and the wall clock has moved by the same
  // amount.
  EXPECT_EQ(woke.load() - start, 100ms);
  EXPECT_EQ(shell.wall_now() - wall_start, 100ms);

  // The main thread has nobody to wake it: its sleep moves the clock.
  shell.sleep_for(250ms);
  // 100 ms from the advances plus this 250 ms sleep gives 350 ms.
  EXPECT_EQ(shell.now() - start, 350ms);
}

}  // namespace
}  // namespace wobbin::shell

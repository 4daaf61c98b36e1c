/*
 * Tests the idle monitor and speech notes against the fake shell's settable idle readings and fake
 * clock. The fixture keeps one IdleState across calls, as idle_loop does. pass() sets both idle
 * times, runs one idle_pass and returns only the user- events the given window got during it. The
 * wait tests run idle_wait on a std::async thread and step the fake clock, so they see the exact
 * moment it ends. Note tests check which visible window gets pet-note and with what JSON.
 */
#include <future>

#include "pets/test_pets.h"

namespace wobbin::pets::test {
namespace {

class PetIdle : public PetsTest {
 protected:
  // Names of the events a window received, keeping only those starting with user-.
  std::vector<std::string> user_events(const std::string& label) {
    std::vector<std::string> out;
    for (const auto& name : received_names(label)) {
      if (name.starts_with("user-")) out.push_back(name);
    }
    return out;
  }
  // One pass with these idle times; the events it sent to `label`.
  std::vector<std::string> pass(double any, double key, const std::string& label = "pet-1") {
    auto before = user_events(label).size();
    shell().set_idle(any, key);
    idle_pass(app(), state);
    auto all = user_events(label);
    // Drops the events from earlier passes, leaving this pass's alone.
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  }
  using Names = std::vector<std::string>;
  // Persists across passes within one test, so the away flag and the key counter carry over.
  IdleState state;
};

TEST_F(PetIdle, AwayAtExactly300SecondsAndBackByTyping) {
  open("pet-1");
  open("pet-2");
  ASSERT_TRUE(shell().hide("pet-2"));
  EXPECT_EQ(pass(299.9, 50), Names{});
  EXPECT_EQ(pass(300.0, 50), Names{"user-away"});
  EXPECT_EQ(pass(400, 50), Names{});
  // Passes one to three leave the counter at 300, and 0.05 s is 50 ms, under the 100 ms key
  // window. Not being away any more, this pass sends back and then key.
  EXPECT_EQ(pass(0.05, 0.05), (Names{"user-back", "user-key"}));
  EXPECT_TRUE(user_events("pet-2").empty()) << "hidden pets hear nothing";
}

TEST_F(PetIdle, AQuietUserLetsTheMonitorSleepUntilInput) {
  using namespace std::chrono_literals;
  open("pet-1");
  // Whether the next wait ends exactly `expected` later on the fake clock: not 10 ms before, but at
  // it. The clock moves in two steps only, so a thread that wakes late cannot see it run on.
  auto waits = [&](std::chrono::milliseconds expected) {
    auto wait = std::async(std::launch::async, [&] { idle_wait(app(), state); });
    EXPECT_TRUE(shell().pump_until([&] { return shell().sleepers() == 1; }));
    shell().advance(expected - 10ms);
    bool early = wait.wait_for(20ms) == std::future_status::ready;
    shell().advance(10ms);
    bool on_time = wait.wait_for(10s) == std::future_status::ready;
    // Frees a thread stuck on a longer wait so the future can be joined.
    if (!on_time) shell().advance(1h);  // let it end, whatever it waits for
    return !early && on_time;
  };
  // Input 0.5 s ago is under the one-second quiet mark, so idle_wait just sleeps the 100 ms
  // period.
  pass(0.5, 0.5);
  EXPECT_TRUE(waits(100ms)) << "input a moment ago: the usual 100 ms";
  // At 5 s quiet, the time until away is 295000 ms, clamped down to 1000 ms.
  pass(5, 5);
  EXPECT_TRUE(waits(1000ms));
  {
    auto start = shell().now();
    auto wait = std::async(std::launch::async, [&] { idle_wait(app(), state); });
    EXPECT_TRUE(shell().pump_until([&] { return shell().sleepers() == 1; }));
    // Input ends wait_for_input with no clock movement, so idle_wait returns without sleeping.
    shell().input_comes();
    EXPECT_EQ(wait.wait_for(10s), std::future_status::ready) << "input ends the wait at once";
    EXPECT_EQ(shell().now(), start);
  }
  // 300 minus 299.6 gives 400 ms, inside the 100 to 1000 ms clamp.
  pass(299.6, 299.6);
  EXPECT_TRUE(waits(400ms)) << "no later than the moment the user counts as away";
  // Already past 300 s, the time until away is negative, so the wait is the longest, 1000 ms.
  pass(320, 320);
  EXPECT_TRUE(waits(1000ms));
  // An owed save makes the monitor not quiet, so it falls back to the 100 ms sleep.
  app().pets.save_deferred = true;
  EXPECT_TRUE(waits(100ms)) << "a save is owed";
  app().pets.save_deferred = false;
}

TEST_F(PetIdle, AUserAwayAtStartIsToldOnTheFirstPass) {
  open("pet-1");
  // The first pass reports away but only loads the key counter, so it never sends user-key.
  EXPECT_EQ(pass(600, 0.01), Names{"user-away"}) << "and no key on the first pass";
}

TEST_F(PetIdle, TypingNodsEverySecondPassAtMost) {
  open("pet-1");
  std::vector<bool> nods;
  // The counter goes 100, then 200, which sends a nod and resets to 0, then 100 again, so nods
  // alternate.
  for (int i = 0; i < 10; ++i) nods.push_back(!pass(0.01, 0.01).empty());
  EXPECT_EQ(nods, (std::vector<bool>{false, true, false, true, false, true, false, true, false, true}));
  // A key press is noticed only within 0.1 s.
  pass(1, 1);
  EXPECT_EQ(pass(0.1, 0.1), Names{});
  EXPECT_EQ(pass(0.099, 0.099), Names{"user-key"});
  // Never while away.
  pass(300, 0.01);
  EXPECT_EQ(pass(300, 0.01), Names{});
  EXPECT_EQ(pass(300, 0.01), Names{});
}

// The away flag changes on a pass that reaches no pet. When the pet is shown, the return is still
// told.
TEST_F(PetIdle, AwayChangesEvenWithNoVisiblePet) {
  open("pet-1");
  ASSERT_TRUE(shell().hide("pet-1"));
  EXPECT_EQ(pass(300, 300), Names{});
  ASSERT_TRUE(shell().show("pet-1"));
  EXPECT_EQ(pass(1, 1), Names{"user-back"});
}

TEST_F(PetIdle, NotesGoToTheFirstVisiblePetByLabel) {
  // With no pet window the visible list is empty and pet_note returns.
  pet_note(app(), "nobody", true);  // no pet window: nothing, and no failure
  open("pet-1");
  open("pet-2");
  // By bytes, "pet-10" sorts before "pet-2", and pet-1 is hidden, so pet-10 speaks.
  open("pet-10");
  ASSERT_TRUE(shell().hide("pet-1"));
  pet_note(app(), "Hello", true);
  pet_note(app(), std::nullopt, false);
  EXPECT_EQ(received("pet-10", "pet-note"),
            (std::vector<json::Value>{{{"text", "Hello"}, {"stay", true}}, {{"text", nullptr}, {"stay", false}}}));
  // The Ordered JSON keeps text ahead of stay in the sent text.
  EXPECT_EQ(received_texts("pet-10", "pet-note"),
            (std::vector<std::string>{R"({"text":"Hello","stay":true})", R"({"text":null,"stay":false})"}))
      << "\"text\" before \"stay\"";
  EXPECT_TRUE(received("pet-2", "pet-note").empty());
  EXPECT_TRUE(received("pet-1", "pet-note").empty());
}

TEST_F(PetIdle, ALaterNoteGoesToTheFirstVisiblePetThreeSecondsOn) {
  open("pet-2");
  // The target is chosen only after the 3 s sleep, so pet-1, opened meanwhile and sorting first,
  // gets the note.
  pet_note_later(app(), "Updated to 0.6.1!");
  ASSERT_TRUE(shell().pump_until([&] { return shell().sleepers() == 1; }));
  open("pet-1");
  // One millisecond short of 3 s, nothing is sent.
  shell().advance(2999ms);
  shell().pump();
  EXPECT_TRUE(received("pet-1", "pet-note").empty());
  shell().advance(1ms);
  ASSERT_TRUE(shell().pump_until([&] { return !received("pet-1", "pet-note").empty(); }));
  EXPECT_EQ(received("pet-1", "pet-note")[0], (json::Value{{"text", "Updated to 0.6.1!"}, {"stay", false}}));
  EXPECT_TRUE(received("pet-2", "pet-note").empty());
}

TEST_F(PetIdle, ALaterNoteWaitsForAPetToBeShown) {
  open("pet-1");
  // The only pet is hidden, pets_hidden is false and a window exists, so the thread keeps sleeping
  // 500 ms at a time.
  ASSERT_TRUE(shell().hide("pet-1"));  // still loading on a busy machine
  pet_note_later(app(), "No tray here: right-click me for the whole menu.");
  ASSERT_TRUE(shell().pump_until([&] { return shell().sleepers() == 1; }));
  shell().advance(3s);
  // It looked, found no pet shown, and waits again.
  ASSERT_TRUE(shell().pump_until([&] { return shell().sleeps() == 2 && shell().sleepers() == 1; }));
  EXPECT_TRUE(received("pet-1", "pet-note").empty());
  ASSERT_TRUE(shell().show("pet-1"));
  // Ends the pending 500 ms sleep; the loop then finds pet-1 shown and sends the note.
  shell().advance(500ms);
  ASSERT_TRUE(shell().pump_until([&] { return !received("pet-1", "pet-note").empty(); }));
  EXPECT_EQ(received("pet-1", "pet-note")[0]["text"], "No tray here: right-click me for the whole menu.");
}

}  // namespace
}  // namespace wobbin::pets::test

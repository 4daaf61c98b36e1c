/*
 * Drives the pet window's commands as its page would, by window label and a JSON payload through
 * the test shell, then checks the answer, the window's place, the saved pets file, the stored
 * places and masks, and the events sent. Most tests share the PetsTest fixture and its helpers;
 * the wander cases each build their own app so that each can set its own monitor.
 */
#include "pets/test_pets.h"

namespace wobbin::pets::test {
namespace {

using PetCommands = PetsTest;

// The text must be valid JSON, since the parse result is used without a check.
json::Value payload(const char* text) { return *json::parse(text); }

TEST_F(PetCommands, SetPetAcceptsBuiltInAndUserPetIdsOnly) {
  open("pet-1");
  struct Case {
    std::string pet;
    bool accepted;
  };
  // By these cases a user pet id is "my-" followed by at most 37 characters: 37 'a' pass and 38
  // fail. A capital, an underscore, a slash and the empty string are refused.
  const Case cases[] = {
      {"deza", true},   {"my-", true},    {"my-0123456789abcdef", true}, {"my-" + std::string(37, 'a'), true},
      {"mine", false},  {"Deza", false},  {"my_pet", false},             {"my-" + std::string(38, 'a'), false},
      {"my-a/b", false}, {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pet);
    // Overwrites the file before every case, so a refused call is seen to save nothing instead of
    // leaving the previous case's save in place.
    write_bytes(pets_json(), "marker");
    auto answer = shell().call("pet-1", "set_pet", json::Value{{"pet", c.pet}});
    if (!c.accepted) {
      EXPECT_FALSE(answer.ok);
      EXPECT_EQ(answer.value(), "no such pet");
      EXPECT_EQ(read_text(pets_json()), "marker") << "nothing saved";
      continue;
    }
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.json, "null");
    EXPECT_EQ(shell().call("pet-1", "my_pet", json::Value::object()).value(), c.pet);
    // 560,282 is the place `open` gives pet-1 when no position is passed.
    EXPECT_EQ(read_text(pets_json()), R"({"pet-1":{"x":560,"y":282,"pet":")" + c.pet + R"("}})");
  }
}

TEST_F(PetCommands, MyPetIsWobbinForALabelWithoutARecord) {
  // my_pet takes no arguments, so a body that is not JSON is still answered.
  auto answer = shell().call("shimeji", "my_pet", shell::RawBody{"bytes"});
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.value(), "wobbin");
  // A label without a record still saves.
  EXPECT_TRUE(shell().call("shimeji", "set_pet", json::Value{{"pet", "veder"}}).ok);
  // No window is open in this test, so the save writes an empty object.
  EXPECT_EQ(read_text(pets_json()), "{}");
}

TEST_F(PetCommands, AddPetOpensTheSamePetBesideTheCaller) {
  open("pet-1", "deza", shell::Position{100, 50});
  open("pet-3", "veder", shell::Position{0, 0});
  auto answer = shell().call("pet-1", "add_pet", json::Value::object());
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.json, "null");
  ASSERT_TRUE(shell().window("pet-2"));
  // 240 is the caller's x of 100 plus the `beside` offset of 140, at the caller's y.
  EXPECT_EQ(shell().window("pet-2")->position, (shell::Position{240, 50}));
  EXPECT_EQ(pet_of_window(app(), "pet-2"), "deza");
  auto added = events_named("app_pet_added");
  ASSERT_EQ(added.size(), 1u);
  // "copy" comes from add_pet; deza is a built-in pet, so the kind is "builtin".
  EXPECT_EQ(added[0].props, (json::Value{{"how", "copy"}, {"kind", "builtin"}, {"updated", false}}));

  // When the caller's place cannot be read, the new pet opens centred.
  shell().fail_queries("pet-3", true);
  EXPECT_TRUE(shell().call("pet-3", "add_pet", json::Value::object()).ok);
  EXPECT_EQ(shell().window("pet-4")->position, (shell::Position{560, 282}));
}

TEST_F(PetCommands, RemovePetHidesTheLastWindowAndDestroysOthers) {
  open("pet-1", "deza");
  auto answer = shell().call("pet-1", "remove_pet", json::Value::object());
  EXPECT_TRUE(answer.ok);
  // Only one window exists, so it is hidden, and its place stays both in memory and in the file.
  EXPECT_FALSE(visible("pet-1"));
  EXPECT_EQ(labels(), std::vector<std::string>{"pet-1"});
  EXPECT_TRUE(app().pets.places.copy().contains("pet-1"));
  EXPECT_NE(read_text(pets_json()).find("pet-1"), std::string::npos) << "it comes back at the next start";

  // Two windows, one hidden: the caller goes.
  open("pet-2", "veder");
  // A mask is stored first so the removal can be seen to clear it as well.
  ASSERT_TRUE(shell().call("pet-2", "set_hit_mask", payload(R"({"w":320,"h":360,"cell":4,"bits":[1]})")).ok);
  EXPECT_TRUE(shell().call("pet-2", "remove_pet", json::Value::object()).ok);
  EXPECT_EQ(labels(), std::vector<std::string>{"pet-1"});
  EXPECT_FALSE(app().pets.places.copy().contains("pet-2"));
  EXPECT_FALSE(app().pets.masks.with([](auto& m) { return m.contains("pet-2"); }));
  EXPECT_EQ(read_text(pets_json()), R"({"pet-1":{"x":560,"y":282,"pet":"deza"}})");
}

TEST_F(PetCommands, WanderStepsWithinTheWorkAreaAndSaysWhetherTheWholeStepFitted) {
  const shell::Monitor wide{"wide", {0, 0, 1440, 900}, {0, 0, 1440, 900}, 1};
  const shell::Monitor hidpi{"hidpi", {0, 0, 2880, 1800}, {0, 50, 2880, 1750}, 2};
  const shell::Monitor narrow{"narrow", {0, 0, 1440, 900}, {100, 0, 200, 900}, 1};
  struct Case {
    const char* name;
    shell::Monitor monitor;
    std::int32_t x;
    double dx;
    std::int32_t after;
    bool fitted;
  };
  // Scale 2 doubles the step: 3.25 gives 6.5, which rounds to 7, and -3.25 gives -7. On wide, the
  // highest x is 1440 + 30 - 320 = 1150. On narrow, low is 100 - 30 = 70 and high is 300 + 30 -
  // 320 = 10; high is below low, so every step lands on 70.
  const Case cases[] = {
      {"scale 2: 3.25 is 6.5, rounded away from zero", hidpi, 1000, 3.25, 1007, true},
      {"scale 2: -3.25", hidpi, 1000, -3.25, 993, true},
      {"scale 2: the margin and width scale too", hidpi, 2300, 20, 2300, false},
      {"right edge: 1140 + 20 stops at 1150", wide, 1140, 20, 1150, false},
      {"exactly to the right edge", wide, 1140, 10, 1150, true},
      {"left edge: stops at -30", wide, 0, -40, -30, false},
      {"no step", wide, 500, 0, 500, true},
      {"a work area narrower than the window: low", narrow, 50, 5, 70, false},
      {"a step that lands on low", narrow, 50, 20, 70, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh app per case, with invoke wired to the command table, lets each case set its own
    // monitor.
    testing::TestApp fresh;
    fresh.shell.handlers().invoke = [&](shell::Call& call) {
      return router::handle_invoke(fresh.app, command_table(), call);
    };
    fresh.shell.set_monitors({c.monitor});
    ASSERT_TRUE(create_pet_window(fresh.app, "pet-1", shell::Position{c.x, 300}, "wobbin"));
    auto answer = fresh.shell.call("pet-1", "wander", json::Value{{"dx", c.dx}});
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(answer.value(), c.fitted);
    // The position is read after pump runs the shell's pending work.
    fresh.shell.pump();
    EXPECT_EQ(fresh.shell.window("pet-1")->position, (shell::Position{c.after, 300}));
  }
}

TEST_F(PetCommands, WanderOffEveryMonitorOrWithoutAnswersIsFalse) {
  open("pet-1", "wobbin", shell::Position{5000, 5000});
  // At 5000,5000 the window is on no monitor, so wander answers false and does not move it.
  EXPECT_EQ(shell().call("pet-1", "wander", payload(R"({"dx":3})")).value(), false);
  EXPECT_EQ(shell().window("pet-1")->position, (shell::Position{5000, 5000}));
  open("pet-2", "wobbin", shell::Position{10, 10});
  shell().fail_queries("pet-2", true);
  EXPECT_EQ(shell().call("pet-2", "wander", payload(R"({"dx":3})")).value(), false);
  auto text = shell().call("pet-2", "wander", payload(R"({"dx":"3"})"));
  // A string dx fails the f64 argument check before wander runs.
  EXPECT_FALSE(text.ok) << "an argument that does not parse";
}

TEST_F(PetCommands, SetHitMaskStoresTheCallersMask) {
  auto ok = shell().call("pet-1", "set_hit_mask", payload(R"({"w":320,"h":360,"cell":4,"bits":[0,1,255]})"));
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.json, "null");
  auto stored = [&] {
    return app().pets.masks.with([](auto& m) { return m.at("pet-1"); });
  };
  EXPECT_EQ(stored().bits, (std::vector<std::uint8_t>{0, 1, 255}));
  EXPECT_EQ(stored().w, 320u);
  EXPECT_EQ(stored().h, 360u);
  EXPECT_EQ(stored().cell, 4u);
  // 300 does not fit a u8, so the call is refused before any mask is stored.
  EXPECT_FALSE(shell().call("pet-1", "set_hit_mask", payload(R"({"w":1,"h":1,"cell":1,"bits":[300]})")).ok);
  EXPECT_EQ(stored().bits.size(), 3u) << "a refused mask changes nothing";
}

TEST_F(PetCommands, AddPetFromMenuCountsAsMenu) {
  add_pet_from_menu(app(), shell::Position{1, 2}, "veder");
  EXPECT_EQ(shell().window("pet-1")->position, (shell::Position{1, 2}));
  EXPECT_EQ(pet_of_window(app(), "pet-1"), "veder");
  ASSERT_EQ(events_named("app_pet_added").size(), 1u);
  EXPECT_EQ(events_named("app_pet_added")[0].props["how"], "menu");
}

}  // namespace
}  // namespace wobbin::pets::test

/*
 * Tests the router through the test app's shell: SetUp installs handle_invoke over a table whose
 * commands copy the argument shapes of the program's commands, and call() sends one invocation
 * from a window label, pet-1 by default, and returns its answer. The cases pin exact rejection
 * texts, which are the router's prefix followed by the converter's or router's message, and the
 * JSON text of accepted results. hits_run is file-level state that only the one-way test clears
 * and reads.
 */
#include "app/router.h"

#include <gtest/gtest.h>

#include "app/test_app.h"

namespace wobbin::router {
namespace {

using shell::RawBody;

// What the one-way command's body was given, call by call.
std::vector<std::size_t> hits_run;

// A table with the argument shapes of the program's commands; bodies echo what they received.
std::vector<Command> table() {
  // Returns the caller's label next to the first argument, so a test sees both who called and what
  // was extracted.
  auto echo = [](App&, const Caller& c, const Args& a) -> Result<json::Ordered> {
    json::Ordered out;
    out["label"] = c.label;
    out["text"] = a.text(0);
    return out;
  };
  return {
      {"my_pet", {}, true, false,
       [](App&, const Caller& c, const Args&) -> Result<json::Ordered> { return json::Ordered(c.label); }},
      {"set_pet", {{"pet", Kind::string}}, true, false, echo},
      {"wander", {{"dx", Kind::f64}}, true, true,
       [](App&, const Caller&, const Args& a) -> Result<json::Ordered> { return json::Ordered(a.f64(0)); }},
      {"update_progress", {{"percent", Kind::u8}}, false, false,
       [](App&, const Caller&, const Args& a) -> Result<json::Ordered> { return json::Ordered(a.u8(0)); }},
      {"set_hit_mask", {{"w", Kind::u32}, {"h", Kind::u32}, {"cell", Kind::u32}, {"bits", Kind::u8_array}}, true,
       false,
       [](App&, const Caller&, const Args& a) -> Result<json::Ordered> {
         // bits is argument 3 in declaration order; the result is its byte count, so [0,1,255]
         // gives 3.
         return json::Ordered(a.bytes(3).size());
       }},
      {"shimeji_choose", {{"id", Kind::optional_string}}, false, false,
       [](App&, const Caller&, const Args& a) -> Result<json::Ordered> {
         auto id = a.optional_text(0);
         return id ? json::Ordered(*id) : json::Ordered("none");
       }},
      {"telemetry_result", {{"ok", Kind::boolean}, {"events", Kind::json_array}}, false, false,
       [](App&, const Caller&, const Args& a) -> Result<json::Ordered> { return json::Ordered(a.values(1).size()); }},
      {"update_apply", {{"body", Kind::raw}}, false, false,
       [](App&, const Caller&, const Args& a) -> Result<json::Ordered> {
         // raw() is set only for a raw payload, so a JSON object payload yields the string json.
         return a.raw() ? json::Ordered(a.raw()->size()) : json::Ordered("json");
       }},
      {"pet_file", {{"id", Kind::string}}, false, false,
       [](App&, const Caller&, const Args&) -> Result<json::Ordered> { return Error{"no such pet"}; }},
      {"shimeji_hit", {{"hit", Kind::json_array}}, false, false,
       [](App&, const Caller&, const Args& a) -> Result<json::Ordered> {
         // A one-way call's answer is dropped, so this vector is the only sign that the body ran
         // and with how many hits.
         hits_run.push_back(a.values(0).size());
         return json::Ordered(nullptr);
       },
       "shimeji"},
  };
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    commands = table();
    // Every invocation the shell receives goes through this fixture's table; commands is filled
    // first because the handler reads it on each call.
    t.shell.handlers().invoke = [this](shell::Call& call) { return handle_invoke(t.app, commands, call); };
  }
  shell::CallAnswer call(std::string name, shell::Payload payload, std::string label = "pet-1") {
    return t.shell.call(label, std::move(name), std::move(payload));
  }
  static json::Value obj(const char* text) { return *json::parse(text); }

  testing::TestApp t;
  std::vector<Command> commands;
};

TEST_F(RouterTest, NamesMatchWholeAndExactly) {
  EXPECT_EQ(call("my_pet", obj("{}")).json, "\"pet-1\"");
  EXPECT_EQ(call("my_pet", obj("{}"), "shimeji").json, "\"shimeji\"") << "no access check in the router";
  // Each name differs from my_pet by case, trailing bytes, truncation, emptiness or a prefix;
  // handle_invoke returns false for all, and the rejection text comes from the test shell.
  for (const char* name : {"My_pet", "my_pet ", "my_pe", "my_pet\n", "", "plugin_my_pet"}) {
    auto a = call(name, obj("{}"));
    EXPECT_FALSE(a.ok) << name;
    EXPECT_EQ(a.value(), json::Value("Command " + std::string(name) + " not found")) << name;
  }
}

TEST_F(RouterTest, ArgumentErrorsHaveTheRoutersTexts) {
  struct Case {
    const char* command;
    shell::Payload payload;
    const char* rejection;
  };
  // A bytes payload is refused at the first non-raw arg, before any key is looked at.
  const std::string bytes = "invalid args `pet` for command `set_pet`: command set_pet expected a value for key pet "
                            "but the IPC call used a bytes payload";
  // An array or null payload is no object, so pet reads as missing rather than as a type error.
  // For set_hit_mask with w -320 the walk stops at w, the first arg, so the bad bits string never
  // gets its own error.
  const Case cases[] = {
      {"set_pet", obj("{}"), "invalid args `pet` for command `set_pet`: command set_pet missing required key pet"},
      {"set_pet", obj("[\"deza\"]"),
       "invalid args `pet` for command `set_pet`: command set_pet missing required key pet"},
      {"set_pet", obj("null"), "invalid args `pet` for command `set_pet`: command set_pet missing required key pet"},
      {"set_pet", obj(R"({"pet":null})"), "invalid args `pet` for command `set_pet`: invalid type: null, expected a string"},
      {"set_pet", obj(R"({"pet":7})"), "invalid args `pet` for command `set_pet`: invalid type: integer `7`, expected a string"},
      {"set_pet", RawBody{"deza"}, bytes.c_str()},
      {"update_progress", obj(R"({"percent":256})"),
       "invalid args `percent` for command `update_progress`: invalid value: integer `256`, expected u8"},
      {"update_progress", obj(R"({"percent":-1})"),
       "invalid args `percent` for command `update_progress`: invalid value: integer `-1`, expected u8"},
      {"update_progress", obj(R"({"percent":50.5})"),
       "invalid args `percent` for command `update_progress`: invalid type: floating point `50.5`, expected u8"},
      {"set_hit_mask", obj(R"({"w":320,"h":360,"cell":4,"bits":[0,1,300,1]})"),
       "invalid args `bits` for command `set_hit_mask`: invalid value: integer `300`, expected u8"},
      {"set_hit_mask", obj(R"({"w":-320,"bits":"x"})"),
       "invalid args `w` for command `set_hit_mask`: invalid value: integer `-320`, expected u32"},
      {"wander", obj(R"({"dx":"3"})"), "invalid args `dx` for command `wander`: invalid type: string \"3\", expected f64"},
  };
  for (const Case& c : cases) {
    auto a = call(c.command, c.payload);
    ASSERT_TRUE(a.answered) << c.rejection;
    EXPECT_FALSE(a.ok) << c.rejection;
    EXPECT_EQ(a.value(), json::Value(c.rejection));
  }
}

TEST_F(RouterTest, AcceptedArguments) {
  struct Case {
    const char* command;
    shell::Payload payload;
    const char* result;
  };
  // Extra keys are ignored, an integer dx comes back as 3.0, and my_pet has no args, so a raw or
  // array payload passes; a missing or null id for shimeji_choose gives none.
  const Case cases[] = {
      {"update_progress", obj(R"({"percent":150})"), "150"},
      {"update_progress", obj(R"({"percent":0,"other":[1,2]})"), "0"},
      {"wander", obj(R"({"dx":3})"), "3.0"},
      {"wander", obj(R"({"dx":-3.25})"), "-3.25"},
      {"set_pet", obj(R"({"pet":"deza"})"), R"({"label":"pet-1","text":"deza"})"},
      {"shimeji_choose", obj("{}"), "\"none\""},
      {"shimeji_choose", obj(R"({"id":null})"), "\"none\""},
      {"shimeji_choose", obj(R"({"id":"shimeji:builtin"})"), "\"shimeji:builtin\""},
      {"telemetry_result", obj(R"({"ok":true,"events":[1,"a",null,{"id":"x"}]})"), "4"},
      {"set_hit_mask", obj(R"({"w":320,"h":360,"cell":4,"bits":[0,1,255]})"), "3"},
      {"my_pet", RawBody{"\x01\x02"}, "\"pet-1\""},
      {"my_pet", obj("[1,2]"), "\"pet-1\""},
      {"update_apply", RawBody{std::string(1000, 'x')}, "1000"},
      {"update_apply", obj(R"({"a":1})"), "\"json\""},
  };
  for (const Case& c : cases) {
    auto a = call(c.command, c.payload);
    EXPECT_TRUE(a.ok) << c.command << " " << a.json;
    EXPECT_EQ(a.json, c.result) << c.command;
  }
}

TEST_F(RouterTest, BodyRefusalsAreRejectionsWithTheirText) {
  // A body's Error reaches the page unchanged through answer(), with no router prefix.
  auto a = call("pet_file", obj(R"({"id":"wobbin"})"));
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value(), "no such pet");
}

TEST_F(RouterTest, TaskCommandsAnswerLaterFromThePool) {
  // wander is marked task, so handle_invoke only queues its closure through spawn_task; the answer
  // exists once the pool has drained.
  auto sent = t.shell.send_call("pet-2", "wander", obj(R"({"dx":2})"));
  // The router returned at once; the task answers from another thread.
  ASSERT_TRUE(t.shell.wait_tasks());
  ASSERT_TRUE(sent->answered());
  EXPECT_EQ(sent->answer().json, "2.0");
}

TEST_F(RouterTest, OnlyItsOwnWindowSendsACommandOneWayAndItIsCheckedAsEver) {
  EXPECT_TRUE(one_way(commands, "shimeji", "shimeji_hit"));
  struct Case {
    const char* label;
    const char* command;
  };
  // Refused in turn: the wrong window, a command with no one-way window, a truncated name, a
  // different case, an empty label and an unknown command.
  for (const Case& c : {Case{"pet-1", "shimeji_hit"}, Case{"shimeji", "shimeji_choose"}, Case{"shimeji", "shimeji_hi"},
                        Case{"shimeji", "Shimeji_hit"}, Case{"", "my_pet"}, Case{"shimeji", "foo"}}) {
    EXPECT_FALSE(one_way(commands, c.label, c.command)) << c.label << " " << c.command;
  }

  // hits_run is static and shared by every test in this file, so it is cleared before counting.
  hits_run.clear();
  t.shell.handlers().one_way = [this](std::string_view label, std::string_view command) {
    return one_way(commands, label, command);
  };
  // Allowed one way and well formed, so the body runs and records 2.
  EXPECT_TRUE(t.shell.send_one_way("shimeji", "shimeji_hit", obj(R"({"hit":[1,2]})")));
  // pet-1 may not send shimeji_hit one way, so the call is refused before routing and the body
  // never runs.
  EXPECT_FALSE(t.shell.send_one_way("pet-1", "shimeji_hit", obj(R"({"hit":[3]})")));
  // Arguments the router refuses never reach the body, whichever way they came.
  EXPECT_TRUE(t.shell.send_one_way("shimeji", "shimeji_hit", obj(R"({"hit":"x"})")));
  // hit is a json_array arg, so take_args refuses a raw body even though the window may send the
  // command one way.
  EXPECT_TRUE(t.shell.send_one_way("shimeji", "shimeji_hit", RawBody{"[1]"}));
  // Of the four one-way sends, only the first reached the body.
  EXPECT_EQ(hits_run, std::vector<std::size_t>{2});
}

}  // namespace
}  // namespace wobbin::router

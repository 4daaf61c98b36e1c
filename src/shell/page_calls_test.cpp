/*
 * Checks read_one_way, which parses a one-way message from the page-side client: it becomes a call
 * only when it is a JSON object whose key matches the shell's key exactly and whose command is a
 * string.
 */
#include "shell/page_calls.h"

#include <gtest/gtest.h>

namespace wobbin::shell {
namespace {

TEST(OneWayMessages, OnlyAMessageWithTheKeyAndACommandIsACall) {
  auto call = read_one_way(R"({"key":"k1","command":"shimeji_hit","args":{"hit":[[],false]}})", "k1");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->command, "shimeji_hit");
  EXPECT_EQ(std::get<json::Value>(call->payload), *json::parse(R"({"hit":[[],false]})"));
  auto bare = read_one_way(R"({"key":"k1","command":"x"})", "k1");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(std::get<json::Value>(bare->payload).is_null()) << "no arguments, as an empty body";

  // Each text fails for one reason: a wrong or differently cased key, a missing or non-string key
  // or command, a non-object, cut-off JSON, or nothing at all.
  for (const char* text : {
           R"({"key":"k2","command":"shimeji_hit","args":{}})",  // another key
           R"({"key":"K1","command":"shimeji_hit","args":{}})",
           R"({"command":"shimeji_hit","args":{}})",             // none
           R"({"key":["k1"],"command":"shimeji_hit"})",
           R"({"key":"k1","args":{}})",                          // no command
           R"({"key":"k1","command":7})",
           R"(["k1","shimeji_hit",{}])",
           R"("k1")",
           R"({"key":"k1","command":"x")",                       // cut short
           "",
       }) {
    EXPECT_FALSE(read_one_way(text, "k1")) << text;
  }
  EXPECT_FALSE(read_one_way(R"({"key":"","command":"x"})", "")) << "a shell without a key takes nothing";
}

}  // namespace
}  // namespace wobbin::shell

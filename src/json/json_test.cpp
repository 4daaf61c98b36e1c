#include "json/json.h"

#include <gtest/gtest.h>

namespace wobbin::json {
namespace {

TEST(JsonParse, RefusesDuplicateKeysAtAnyDepth) {
  auto top = parse(R"({"a":1,"a":2})");
  ASSERT_FALSE(top);
  EXPECT_EQ(top.error().message, "duplicate field `a`");

  auto nested = parse(R"({"x":[{"b":true,"c":1,"b":false}]})");
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().message, "duplicate field `b`");

  // A map of records: the later entry of a key wins at the top, records still refuse.
  auto map = parse(R"({"pet-1":{"x":1},"pet-1":{"x":2}})", Duplicates::keep_last_at_top);
  ASSERT_TRUE(map);
  EXPECT_EQ(json::dump(*map), R"({"pet-1":{"x":2}})");
  EXPECT_FALSE(parse(R"({"pet-1":{"x":1,"x":2}})", Duplicates::keep_last_at_top));
  EXPECT_EQ(json::dump(*parse(R"([{"a":{"b":1,"b":2}}])", Duplicates::keep_last)), R"([{"a":{"b":2}}])");

  // The same key in sibling objects is fine.
  auto siblings = parse(R"([{"a":1},{"a":2}])");
  ASSERT_TRUE(siblings);
  EXPECT_EQ((*siblings)[1]["a"], 2);
}

TEST(JsonParse, RefusesTrailingTextAndBrokenDocuments) {
  for (const char* text : {R"({"a":1} x)", "[1]]", "", "{\"a\":}", "\"\xff\""}) {
    auto r = parse(text);
    EXPECT_FALSE(r) << text;
    if (!r) {
      EXPECT_FALSE(r.error().message.empty());
    }
  }
  EXPECT_TRUE(parse(" {\"a\" : [1, 2.5, null]} \n"));
}

TEST(JsonParse, RefusesDocumentsNestedTooDeep) {
  auto nested = [](std::size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  EXPECT_TRUE(parse(nested(max_depth, '[', ']')));
  auto refused = parse(nested(max_depth + 1, '[', ']'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "nested deeper than 256 levels");

  // Far deeper documents, of arrays and of objects, end the same way instead of the process.
  EXPECT_FALSE(parse(nested(100'000, '[', ']')));
  std::string objects;
  for (int i = 0; i < 500'000; ++i) objects += "{\"a\":";
  objects += "1" + std::string(500'000, '}');
  EXPECT_FALSE(parse(objects, Duplicates::keep_last));
}

TEST(JsonParse, ByPartsAKeyTwiceOrADeepValueIsABadPartAndTheRestStays) {
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  auto doc = parse_parts(R"({"a":1,"b":{"x":1,"x":2,"y":3},"c":)" + deep + R"(,"d":[true]})");
  ASSERT_TRUE(doc) << doc.error().message;
  EXPECT_EQ((*doc)["a"], 1);
  EXPECT_TRUE(is_bad_part((*doc)["b"]["x"]));
  EXPECT_EQ((*doc)["b"]["y"], 3);
  EXPECT_TRUE(holds_bad_part((*doc)["b"]));
  EXPECT_TRUE(holds_bad_part((*doc)["c"]));
  EXPECT_FALSE(holds_bad_part((*doc)["d"]));
  EXPECT_FALSE(to_string((*doc)["b"]["x"]));
  EXPECT_FALSE(Fields::of((*doc)["b"]["x"], "struct Place", {"x"}));

  // What is kept is never nested deeper than a whole document may be.
  const Value* v = &(*doc)["c"];
  std::size_t levels = 1;  // the top object
  while (v->is_array()) {
    v = &v->at(0);
    ++levels;
  }
  EXPECT_TRUE(is_bad_part(*v));
  EXPECT_EQ(levels, max_depth);

  // The policies still apply: the later entry wins at the top of a map of records.
  auto map = parse_parts(R"({"pet-1":{"x":1},"pet-1":{"x":2,"x":3}})", Duplicates::keep_last_at_top);
  ASSERT_TRUE(map);
  EXPECT_TRUE(is_bad_part((*map)["pet-1"]["x"]));
  // Broken text and trailing text still refuse the whole document.
  for (const char* text : {R"({"a":1} x)", R"({"a":[1,})", "\"\xff\""}) EXPECT_FALSE(parse_parts(text)) << text;
}

// Read to the damage, what came before it stays; the entry it broke in is a bad part; what came
// after it is not there.
TEST(JsonParse, UntilDamageKeepsWhatWasReadBeforeIt) {
  struct Case {
    std::string text;
    const char* kept;  // the document without its bad parts; null when refused
    const char* bad;   // where the bad part is: a top-level key, "#" for the last element
  };
  const Case cases[] = {
      {R"({"a":1,"b":true,"c":tr)", R"({"a":1,"b":true})", "c"},
      {R"({"a":1,"b":true,"c":NaN})", R"({"a":1,"b":true})", "c"},
      {R"({"a":1,"b":true,})", R"({"a":1,"b":true})", nullptr},
      {R"({"a":1,"b":true} x)", R"({"a":1,"b":true})", nullptr},
      {R"({"a":1,"b":{"x":1,"y":[2)", R"({"a":1})", "b"},
      {R"({"a":1,"b":2,"b":3,"c)", R"({"a":1})", "b"},  // a key twice is still bad
      {R"({"a":1,"b)", R"({"a":1})", nullptr},
      {R"({"a":1,"b")", R"({"a":1})", "b"},
      {R"([1,{"x":2},{"y":)", R"([1,{"x":2}])", "#"},
      {R"([1,2,)", "[1,2]", nullptr},
      {"{", "{}", nullptr},
      {"not json", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    bool damaged = false;
    auto doc = parse_parts_until_damage(c.text, damaged);
    EXPECT_TRUE(damaged);
    ASSERT_EQ(doc.ok(), c.kept != nullptr);
    if (!doc) continue;
    Value rest = *doc;
    if (c.bad && std::string_view(c.bad) == "#") {
      ASSERT_TRUE(rest.is_array() && !rest.empty());
      EXPECT_TRUE(is_bad_part(rest.back()));
      rest.erase(rest.size() - 1);
    } else if (c.bad) {
      ASSERT_TRUE(rest.contains(c.bad));
      EXPECT_TRUE(is_bad_part(rest[c.bad]));
      rest.erase(c.bad);
    }
    EXPECT_FALSE(holds_bad_part(rest));
    EXPECT_EQ(dump(rest), c.kept);
  }
  // Without damage it reads as parse_parts does.
  bool damaged = true;
  auto whole = parse_parts_until_damage(R"({"a":[1],"b":{"x":1,"x":2}})", damaged);
  ASSERT_TRUE(whole);
  EXPECT_FALSE(damaged);
  EXPECT_EQ((*whole)["a"], Value::array({1}));
  EXPECT_TRUE(is_bad_part((*whole)["b"]["x"]));
}

TEST(JsonConvert, IntegerKindsCheckTheirRanges) {
  struct Case {
    const char* text;
    bool u8_ok;
    bool u32_ok;
    const char* message;  // u8's refusal
  };
  const Case cases[] = {
      {"0", true, true, ""},
      {"255", true, true, ""},
      {"150", true, true, ""},
      {"256", false, true, "invalid value: integer `256`, expected u8"},
      {"-1", false, false, "invalid value: integer `-1`, expected u8"},
      {"50.5", false, false, "invalid type: floating point `50.5`, expected u8"},
      {"3.0", false, false, "invalid type: floating point `3.0`, expected u8"},
      {"4294967296", false, false, "invalid value: integer `4294967296`, expected u8"},
      {"\"7\"", false, false, "invalid type: string \"7\", expected u8"},
      {"null", false, false, "invalid type: null, expected u8"},
  };
  for (const Case& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text;
    auto u8 = to_u8(*v);
    EXPECT_EQ(u8.ok(), c.u8_ok) << c.text;
    if (!u8) {
      EXPECT_EQ(u8.error().message, c.message);
    }
    EXPECT_EQ(to_u32(*v).ok(), c.u32_ok) << c.text;
  }
  EXPECT_EQ(*to_u32(*parse("4294967295")), 4294967295u);
  EXPECT_EQ(*to_i64(*parse("-9223372036854775808")), INT64_MIN);
}

TEST(JsonConvert, FloatsTakeIntegersAndOtherKindsNameWhatTheyWanted) {
  EXPECT_DOUBLE_EQ(*to_f64(*parse("3")), 3.0);
  EXPECT_FLOAT_EQ(*to_f32(*parse("-3.25")), -3.25f);
  EXPECT_EQ(to_f64(*parse("\"3\"")).error().message, "invalid type: string \"3\", expected f64");
  EXPECT_EQ(to_bool(*parse("1")).error().message, "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(to_string(*parse("[]")).error().message, "invalid type: sequence, expected a string");

  auto bits = to_u8_array(*parse("[0,1,300,1]"));
  ASSERT_FALSE(bits);
  EXPECT_EQ(bits.error().message, "invalid value: integer `300`, expected u8");
  EXPECT_EQ(to_u8_array(*parse("[0,1,255]"))->size(), 3u);
}

TEST(JsonFields, ReadsObjectsAndArraysInFieldOrder) {
  auto read_place = [](const Value& v) -> Result<std::pair<std::int32_t, std::string>> {
    auto f = Fields::of(v, "struct Place", {"x", "pet"});
    if (!f) return f.error();
    auto x = f->required("x", to_i32);
    if (!x) return x.error();
    auto pet = f->optional("pet", to_string, std::string("wobbin"));
    if (!pet) return pet.error();
    return std::pair{*x, *pet};
  };
  EXPECT_EQ(*read_place(*parse(R"({"x":-4,"other":1})")), std::pair(-4, std::string("wobbin")));
  EXPECT_EQ(*read_place(*parse(R"([7,"deza"])")), std::pair(7, std::string("deza")));
  EXPECT_EQ(read_place(*parse(R"({"pet":"deza"})")).error().message, "missing field `x`");
  EXPECT_EQ(read_place(*parse("[1,\"a\",3]")).error().message,
            "invalid length 3, expected struct Place with 2 elements");
  EXPECT_EQ(read_place(*parse("5")).error().message, "invalid type: integer `5`, expected struct Place");
}

TEST(JsonDump, IsCompactAndKeepsTheGivenOrder) {
  Ordered record;
  record["id"] = "x";
  record["off"] = false;
  record["day"] = 3;
  EXPECT_EQ(dump(record), R"({"id":"x","off":false,"day":3})");
  // Plain values keep keys in byte order.
  EXPECT_EQ(dump(*parse(R"({"props":{},"name":"a","id":"b"})")), R"({"id":"b","name":"a","props":{}})");
}

}  // namespace
}  // namespace wobbin::json

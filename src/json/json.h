// Strict JSON reading and compact writing.
//
// The reader refuses any text after the document and, unless told otherwise, a key given twice in
// one object.
// Typed conversion gives messages of the form "invalid type: {found}, expected {wanted}" and
// "invalid value: {found}, expected {wanted}"; records add "missing field `{f}`".
#pragma once

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace wobbin::json {

using Value = nlohmann::json;           // objects keep their keys in byte order
using Ordered = nlohmann::ordered_json;  // objects keep their keys in insertion order

// How a key given twice in one object is treated.
enum class Duplicates {
  refuse,            // records: refused with "duplicate field `{key}`"
  keep_last,         // free-form values: the later entry wins
  keep_last_at_top,  // a map of records: the later entry wins at the top, records below refuse
};

// The deepest nesting of arrays and objects a document may have.
inline constexpr std::size_t max_depth = 256;

// Parses one whole document; refuses one nested deeper than `max_depth`.
Result<Value> parse(std::string_view text, Duplicates duplicates = Duplicates::refuse);

// The same for a data file whose entries are read one by one, so that one bad entry does not
// cost the others: a value nested deeper than `max_depth`, and a key given twice where
// `duplicates` refuses it, become bad parts in the document instead of refusing it. Text that is
// not JSON, or anything after the document, still refuses it whole.
Result<Value> parse_parts(std::string_view text, Duplicates duplicates = Duplicates::refuse);
// The same, keeping what was read before the text stops being JSON (cut short, a value that is not
// JSON, a stray comma, text after the document): the top-level entry the damage falls in becomes a
// bad part, those after it are not there, and `damaged` is set. Text in which no value could be
// read at all is still refused.
Result<Value> parse_parts_until_damage(std::string_view text, bool& damaged,
                                       Duplicates duplicates = Duplicates::refuse);
// A bad part is a value of no JSON type: every conversion refuses it, and it is never written.
bool is_bad_part(const Value& v);
bool holds_bad_part(const Value& v);

// Compact text without white space.
std::string dump(const Value& value);
std::string dump(const Ordered& value);

// The same value with its object keys in the given value's order (byte order for a Value).
Ordered to_ordered(const Value& value);

// How a value is named inside messages: `string "x"`, "integer `3`", "floating point `1.5`", ...
std::string describe(const Value& value);

// Conversions with range checks.
Result<std::string> to_string(const Value& v);
Result<bool> to_bool(const Value& v);
Result<std::uint8_t> to_u8(const Value& v);
Result<std::uint32_t> to_u32(const Value& v);
Result<std::uint64_t> to_u64(const Value& v);
Result<std::int32_t> to_i32(const Value& v);
Result<std::int64_t> to_i64(const Value& v);
Result<float> to_f32(const Value& v);
Result<double> to_f64(const Value& v);
Result<std::vector<std::uint8_t>> to_u8_array(const Value& v);
Result<std::vector<Value>> to_array(const Value& v);

// Reads the fields of a record given as an object, or as an array of its values in field order.
// Keys a record does not name are ignored.
class Fields {
 public:
  // `what` names the record in messages, for example "struct Place".
  static Result<Fields> of(const Value& v, std::string_view what, std::initializer_list<std::string_view> names);

  // The field's value, or nullptr when it is missing.
  const Value* find(std::string_view key) const;

  // A field that must be present.
  template <class T>
  Result<T> required(std::string_view key, Result<T> (*convert)(const Value&)) const {
    const Value* v = find(key);
    if (!v) return Error{"missing field `" + std::string(key) + "`"};
    return convert(*v);
  }

  // A field that takes `fallback` when missing.
  template <class T>
  Result<T> optional(std::string_view key, Result<T> (*convert)(const Value&), T fallback) const {
    const Value* v = find(key);
    if (!v) return fallback;
    return convert(*v);
  }

 private:
  const Value* object_ = nullptr;
  const Value* array_ = nullptr;
  std::vector<std::string_view> names_;
};

}  // namespace wobbin::json

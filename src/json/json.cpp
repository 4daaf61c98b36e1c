/*
 * Parses JSON text into Value through a SAX builder that applies a duplicate-key policy and a
 * nesting limit, and converts Values to C++ types with errors worded after the type and value
 * found. parse fails the whole text at the first refusal; parse_parts turns a refused key or a
 * too-deep value into a bad part (a discarded Value) and goes on; parse_parts_until_damage also
 * keeps what came before text that stops being JSON, marking the entry it broke in. The to_*
 * converters and Fields build their messages from describe.
 */
#include "json/json.h"

#include <cmath>
#include <limits>
#include <set>

namespace wobbin::json {
namespace {

// Builds the document from SAX events; stops at a key given twice where the policy refuses it.
// Reading by parts, such a key and a value nested too deep become bad parts instead, and what lies
// below the depth limit is passed over without being built.
class StrictBuilder : public nlohmann::json_sax<Value> {
 public:
  // `parts` chooses between failing and marking bad parts for each refusal.
  StrictBuilder(Duplicates duplicates, bool parts) : duplicates_(duplicates), parts_(parts) {}

  // Holds the document once sax_parse has returned; `error` holds the reason when it failed.
  Value root;
  std::string error;

  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(number_integer_t v) override { return put(v); }
  bool number_unsigned(number_unsigned_t v) override { return put(v); }
  bool number_float(number_float_t v, const string_t&) override { return put(v); }
  bool string(string_t& v) override { return put(std::move(v)); }
  bool binary(binary_t& v) override { return put(Value::binary(std::move(v))); }

  bool start_object(std::size_t) override { return open(Value::object()); }
  bool key(string_t& k) override {
    // Keys inside a value that is passed over are ignored, because frames_ still ends at the last
    // container actually built.
    if (skipping_ > 0) return true;
    Frame& f = frames_.back();
    f.awaiting = true;
    // Each object frame keeps the keys it has seen; insert reports a second sighting.
    if (!f.keys.insert(k).second) {
      // keep_last_at_top allows repeats only in the outermost object: {"a":1,"a":2} keeps 2, while
      // {"o":{"a":1,"a":2}} is refused.
      bool keep_last = duplicates_ == Duplicates::keep_last ||
                       (duplicates_ == Duplicates::keep_last_at_top && frames_.size() == 1);
      if (!keep_last) {
        if (!parts_) {
          error = "duplicate field `" + k + "`";
          return false;
        }
        // The value is still placed under the key; end_object overwrites it with a bad part.
        f.bad_keys.insert(k);
      }
    }
    // place writes the next value under this key; for a repeat that is allowed, operator[]
    // overwrites the earlier value, so the last one wins.
    f.key = k;
    return true;
  }
  bool end_object() override {
    // Closes one level inside a passed-over value; the value that began the skip brings the count
    // from 1 back to 0.
    if (skipping_ > 0) {
      --skipping_;
      return true;
    }
    Frame& f = frames_.back();
    // Done at the close, after every value under a bad key has been placed, so nothing overwrites
    // the mark.
    for (const std::string& k : f.bad_keys) (*f.container)[k] = Value(Value::value_t::discarded);
    frames_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return open(Value::array()); }
  bool end_array() override {
    if (skipping_ > 0) {
      --skipping_;
      return true;
    }
    frames_.pop_back();
    return true;
  }
  // Returning false stops the parse; parse_with reports `error`.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (auto pos = error.find("] "); pos != std::string::npos && error.rfind("[json.exception", 0) == 0) {
      error.erase(0, pos + 2);
    }
    return false;
  }

  // Where the text stopped being JSON: what was read before counts. The top-level entry it broke in
  // (an open container below the top, or the value of a key read last) becomes a bad part; the
  // entries after it are not there. False when nothing was read at all.
  bool keep_until_damage() {
    // Nothing read: empty text, or text broken at its first value.
    if (!placed_) return false;
    // frames_[1] is the container open directly inside the top one, and all of it is dropped.
    // Example: {"a":1,"b":[1,2 keeps "a" and marks "b".
    if (frames_.size() >= 2) {
      *frames_[1].container = Value(Value::value_t::discarded);
    } else if (!frames_.empty() && frames_[0].awaiting && frames_[0].container->is_object()) {
      (*frames_[0].container)[frames_[0].key] = Value(Value::value_t::discarded);
    }
    if (!frames_.empty()) {
      Frame& top = frames_[0];
      // The top frame never reached end_object, so its bad keys are marked here.
      for (const std::string& k : top.bad_keys) (*top.container)[k] = Value(Value::value_t::discarded);
    }
    // With the frames gone, `root` stands as the finished document.
    frames_.clear();
    return true;
  }

 private:
  struct Frame {
    // Points into `root`. It stays valid because a parent gets new elements only after the child
    // frame is popped, so an array never grows while a pointer into it is still in use.
    Value* container;
    std::set<std::string> keys;
    std::string key;
    std::set<std::string> bad_keys;  // given twice where that is refused, reading by parts
    bool awaiting = false;           // `key` is read, its value not yet
  };
  Duplicates duplicates_;
  bool parts_;
  std::vector<Frame> frames_;
  // Starts at 1 for the container put in place of a too-deep value; each open inside it adds one
  // and each close takes one away.
  std::size_t skipping_ = 0;  // levels open inside a value passed over
  bool placed_ = false;       // a value was read

  // Copying, writing and comparing values recurse: a document may not nest without bound.
  bool open(Value container) {
    if (skipping_ > 0) {
      ++skipping_;
      return true;
    }
    // At the limit the new container is replaced with a bad part, and all that lies inside it is
    // passed over, since put and open do nothing while skipping_ is above 0.
    if (frames_.size() >= max_depth) {
      if (!parts_) {
        error = "nested deeper than " + std::to_string(max_depth) + " levels";
        return false;
      }
      place(Value(Value::value_t::discarded));
      skipping_ = 1;
      return true;
    }
    Value* slot = place(std::move(container));
    frames_.push_back({slot, {}, {}, {}, false});
    return true;
  }

  Value* place(Value v) {
    placed_ = true;
    // The first value read becomes the root.
    if (frames_.empty()) {
      root = std::move(v);
      return &root;
    }
    Frame& f = frames_.back();
    f.awaiting = false;
    if (f.container->is_object()) return &((*f.container)[f.key] = std::move(v));
    f.container->push_back(std::move(v));
    return &f.container->back();
  }
  bool put(Value v) {
    if (skipping_ == 0) place(std::move(v));
    return true;
  }
};

// dump gives the string in quotes, with JSON escapes.
std::string quoted(const std::string& s) { return Value(s).dump(); }

// Range is checked before the cast: 300 read as u8, or -1 read as u32, gives "invalid value:
// integer `300`, expected u8"; floats and non-numbers give "invalid type".
template <class Int>
Result<Int> to_int(const Value& v, const char* wanted) {
  auto invalid_value = [&](const std::string& found) {
    return Error{"invalid value: " + found + ", expected " + wanted};
  };
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return invalid_value(describe(v));
    return static_cast<Int>(n);
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    // The upper bound is compared in unsigned terms because, for uint64, the maximum does not fit
    // in int64.
    if (n < static_cast<std::int64_t>(std::numeric_limits<Int>::min()) ||
        (n > 0 && static_cast<std::uint64_t>(n) > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))) {
      return invalid_value(describe(v));
    }
    return static_cast<Int>(n);
  }
  return Error{"invalid type: " + describe(v) + ", expected " + wanted};
}

Error invalid_type(const Value& v, const char* wanted) {
  return Error{"invalid type: " + describe(v) + ", expected " + wanted};
}

Result<Value> parse_with(std::string_view text, Duplicates duplicates, bool parts, bool* damaged = nullptr) {
  StrictBuilder builder(duplicates, parts);
  // The final `true` is strict mode: text left over after the value is an error too.
  bool ok = Value::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
  if (damaged) *damaged = !ok;
  // Fails when damage is not allowed, or when nothing was read before the damage.
  if (!ok && !(damaged && builder.keep_until_damage())) {
    return Error{builder.error.empty() ? "invalid JSON" : builder.error};
  }
  return std::move(builder.root);
}

}  // namespace

Result<Value> parse(std::string_view text, Duplicates duplicates) { return parse_with(text, duplicates, false); }

Result<Value> parse_parts(std::string_view text, Duplicates duplicates) { return parse_with(text, duplicates, true); }

Result<Value> parse_parts_until_damage(std::string_view text, bool& damaged, Duplicates duplicates) {
  return parse_with(text, duplicates, true, &damaged);
}

bool is_bad_part(const Value& v) { return v.is_discarded(); }

// Searches every nested element recursively for a discarded value.
bool holds_bad_part(const Value& v) {
  if (v.is_discarded()) return true;
  if (!v.is_structured()) return false;
  for (const Value& e : v) {
    if (holds_bad_part(e)) return true;
  }
  return false;
}

// Compact output; invalid UTF-8 in strings is replaced rather than thrown on.
std::string dump(const Value& value) { return value.dump(-1, ' ', false, Value::error_handler_t::replace); }
std::string dump(const Ordered& value) { return value.dump(-1, ' ', false, Ordered::error_handler_t::replace); }

// Copies recursively, keeping the key order Value iterates in; null, discarded and binary values
// all become null.
Ordered to_ordered(const Value& v) {
  switch (v.type()) {
    case Value::value_t::object: {
      Ordered out = Ordered::object();
      for (const auto& [key, value] : v.items()) out[key] = to_ordered(value);
      return out;
    }
    case Value::value_t::array: {
      Ordered out = Ordered::array();
      for (const auto& e : v) out.push_back(to_ordered(e));
      return out;
    }
    case Value::value_t::string: return v.get<std::string>();
    case Value::value_t::boolean: return v.get<bool>();
    case Value::value_t::number_integer: return v.get<std::int64_t>();
    case Value::value_t::number_unsigned: return v.get<std::uint64_t>();
    case Value::value_t::number_float: return v.get<double>();
    default: return nullptr;
  }
}

std::string describe(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case Value::value_t::number_float: return "floating point `" + v.dump() + "`";
    case Value::value_t::string: return "string " + quoted(v.get<std::string>());
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    case Value::value_t::discarded: return "a value that could not be read";
    default: return "binary";
  }
}

Result<std::string> to_string(const Value& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  return v.get<std::string>();
}

Result<bool> to_bool(const Value& v) {
  if (!v.is_boolean()) return invalid_type(v, "a boolean");
  return v.get<bool>();
}

Result<std::uint8_t> to_u8(const Value& v) { return to_int<std::uint8_t>(v, "u8"); }
Result<std::uint32_t> to_u32(const Value& v) { return to_int<std::uint32_t>(v, "u32"); }
Result<std::uint64_t> to_u64(const Value& v) { return to_int<std::uint64_t>(v, "u64"); }
Result<std::int32_t> to_i32(const Value& v) { return to_int<std::int32_t>(v, "i32"); }
Result<std::int64_t> to_i64(const Value& v) { return to_int<std::int64_t>(v, "i64"); }

Result<float> to_f32(const Value& v) {
  if (!v.is_number()) return invalid_type(v, "f32");
  // Integers are accepted as well and are narrowed through double.
  return static_cast<float>(v.get<double>());
}

Result<double> to_f64(const Value& v) {
  if (!v.is_number()) return invalid_type(v, "f64");
  return v.get<double>();
}

Result<std::vector<std::uint8_t>> to_u8_array(const Value& v) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<std::uint8_t> out;
  out.reserve(v.size());
  for (const Value& e : v) {
    auto b = to_u8(e);
    // The first element that fails fails the whole array, with that element's error.
    if (!b) return b.error();
    out.push_back(*b);
  }
  return out;
}

Result<std::vector<Value>> to_array(const Value& v) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  return std::vector<Value>(v.begin(), v.end());
}

// Accepts an object, or an array read by position against `names`; a shorter array is allowed, and
// its missing trailing fields are not found. Example: names {a,b,c} with [1,2] gives a null
// find("c").
Result<Fields> Fields::of(const Value& v, std::string_view what, std::initializer_list<std::string_view> names) {
  Fields f;
  f.names_.assign(names.begin(), names.end());
  if (v.is_object()) {
    f.object_ = &v;
  } else if (v.is_array()) {
    if (v.size() > names.size()) {
      return Error{"invalid length " + std::to_string(v.size()) + ", expected " + std::string(what) + " with " +
                   std::to_string(names.size()) + " elements"};
    }
    f.array_ = &v;
  } else {
    return Error{"invalid type: " + describe(v) + ", expected " + std::string(what)};
  }
  return f;
}

const Value* Fields::find(std::string_view key) const {
  if (object_) {
    auto it = object_->find(key);
    return it == object_->end() ? nullptr : &*it;
  }
  for (std::size_t i = 0; i < names_.size(); ++i) {
    // The key's index in `names` is the array position; past the array's end it is missing.
    if (names_[i] == key) return i < array_->size() ? &(*array_)[i] : nullptr;
  }
  // A key that is not among `names` is never found in an array.
  return nullptr;
}

}  // namespace wobbin::json

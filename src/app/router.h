// Command routing: finds a page's command by its exact name, takes its arguments out of the
// payload, runs its body (inline on the main thread, or as a task) and answers exactly once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.h"
#include "json/json.h"
#include "shell/shell.h"

namespace wobbin {

struct App;

namespace router {

enum class Kind { string, optional_string, boolean, u8, u32, f32, f64, u8_array, json_array, record, raw };

// A record reader of the owning feature: the record's value as it will be used, or the reader's
// refusal.
using RecordReader = Result<json::Value> (*)(const json::Value&);

struct Arg {
  std::string_view key;
  Kind kind;
  RecordReader reader = nullptr;
};

// The arguments of one call, in the command's order.
class Args {
 public:
  using Value = std::variant<std::monostate, std::string, bool, std::uint8_t, std::uint32_t, float, double,
                             std::vector<std::uint8_t>, std::vector<json::Value>, json::Value>;

  const std::string& text(std::size_t i) const { return std::get<std::string>(values_.at(i)); }
  std::optional<std::string> optional_text(std::size_t i) const;
  bool boolean(std::size_t i) const { return std::get<bool>(values_.at(i)); }
  std::uint8_t u8(std::size_t i) const { return std::get<std::uint8_t>(values_.at(i)); }
  std::uint32_t u32(std::size_t i) const { return std::get<std::uint32_t>(values_.at(i)); }
  float f32(std::size_t i) const { return std::get<float>(values_.at(i)); }
  double f64(std::size_t i) const { return std::get<double>(values_.at(i)); }
  const std::vector<std::uint8_t>& bytes(std::size_t i) const { return std::get<std::vector<std::uint8_t>>(values_.at(i)); }
  const std::vector<json::Value>& values(std::size_t i) const { return std::get<std::vector<json::Value>>(values_.at(i)); }
  const json::Value& record(std::size_t i) const { return std::get<json::Value>(values_.at(i)); }
  // The raw body, or none when the call carried JSON.
  const std::optional<std::string>& raw() const { return raw_; }

  void push(Value v) { values_.push_back(std::move(v)); }
  void set_raw(std::optional<std::string> raw) { raw_ = std::move(raw); }

 private:
  std::vector<Value> values_;
  std::optional<std::string> raw_;
};

// Who called: the calling window's label, for the commands that need it.
struct Caller {
  std::string label;
};

using Body = std::function<Result<json::Ordered>(App&, const Caller&, const Args&)>;

struct Command {
  std::string_view name;
  std::vector<Arg> args;
  bool window = false;  // reads the calling window
  bool task = false;    // runs on the task pool
  Body body;
  // The window that may send it without waiting for an answer, which is then dropped (empty:
  // none may). Such a call is routed and checked like any other.
  std::string_view one_way_from{};
};

// Takes the arguments of `command` from `payload`; the first that fails gives the rejection text.
Result<Args> take_args(const Command& command, const shell::Payload& payload);

// Handles one call: false, without answering, when no command has its name.
bool handle_invoke(App& app, std::span<const Command> table, shell::Call& call);

// Whether window `label` may send `command` without waiting for its answer.
bool one_way(std::span<const Command> table, std::string_view label, std::string_view command);

}  // namespace router
}  // namespace wobbin

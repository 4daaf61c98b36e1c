/*
 * Routes page calls to commands: handle_invoke finds a command by exact name and builds a closure
 * that takes the arguments with take_args and answers through answer, run at once or queued on the
 * shell's task pool. take_args walks the command's declared args in order and pushes exactly one
 * Args value per arg, so Args indices match declaration order; convert turns each JSON value into
 * the variant alternative its Kind names. one_way only reports whether a window may send a command
 * without awaiting an answer.
 */
#include "app/router.h"

#include <algorithm>

#include "app/app.h"

namespace wobbin::router {
namespace {

std::string prefix(const Arg& arg, std::string_view command) {
  return "invalid args `" + std::string(arg.key) + "` for command `" + std::string(command) + "`: ";
}

Result<Args::Value> convert(const Arg& arg, const json::Value& v) {
  auto wrap = [](auto r) -> Result<Args::Value> {
    if (!r) return r.error();
    return Args::Value(std::move(*r));
  };
  switch (arg.kind) {
    case Kind::string: return wrap(json::to_string(v));
    case Kind::optional_string:
      // A JSON null is taken as absent only for optional_string, giving monostate; for other kinds
      // null goes to the converter, which decides.
      if (v.is_null()) return Args::Value(std::monostate{});
      return wrap(json::to_string(v));
    case Kind::boolean: return wrap(json::to_bool(v));
    case Kind::u8: return wrap(json::to_u8(v));
    case Kind::u32: return wrap(json::to_u32(v));
    case Kind::f32: return wrap(json::to_f32(v));
    case Kind::f64: return wrap(json::to_f64(v));
    case Kind::u8_array: return wrap(json::to_u8_array(v));
    case Kind::json_array: return wrap(json::to_array(v));
    case Kind::record: return wrap(arg.reader(v));
    // raw is handled in take_args before any key lookup, so it never reaches here.
    case Kind::raw: break;
  }
  return Error{"unsupported argument kind"};
}

void answer(const shell::Responder& responder, Result<json::Ordered> result) {
  if (result) {
    responder.resolve_json(json::dump(*result));
  } else {
    responder.reject(result.error().message);
  }
}

}  // namespace

std::optional<std::string> Args::optional_text(std::size_t i) const {
  if (const auto* s = std::get_if<std::string>(&values_.at(i))) return *s;
  return std::nullopt;
}

Result<Args> take_args(const Command& command, const shell::Payload& payload) {
  Args args;
  const auto* raw = std::get_if<shell::RawBody>(&payload);
  const json::Value* object = nullptr;
  if (const auto* v = std::get_if<json::Value>(&payload); v && v->is_object()) object = v;
  for (const Arg& arg : command.args) {
    if (arg.kind == Kind::raw) {
      // A raw arg stores the body when the payload is raw and none otherwise, and still takes a
      // monostate slot so later indices stay aligned.
      args.set_raw(raw ? std::optional(raw->bytes) : std::nullopt);
      args.push(std::monostate{});
      continue;
    }
    if (raw) {
      return Error{prefix(arg, command.name) + "command " + std::string(command.name) + " expected a value for key " +
                   std::string(arg.key) + " but the IPC call used a bytes payload"};
    }
    // A payload that is not a JSON object, such as an array or null, counts as having no keys:
    // optional strings become monostate and required args fail as missing.
    auto it = object ? object->find(arg.key) : json::Value::const_iterator();
    if (!object || it == object->end()) {
      if (arg.kind == Kind::optional_string) {
        args.push(std::monostate{});
        continue;
      }
      return Error{prefix(arg, command.name) + "command " + std::string(command.name) + " missing required key " +
                   std::string(arg.key)};
    }
    auto value = convert(arg, *it);
    if (!value) return Error{prefix(arg, command.name) + value.error().message};
    args.push(std::move(*value));
  }
  return args;
}

bool handle_invoke(App& app, std::span<const Command> table, shell::Call& call) {
  // Names are compared whole and byte for byte.
  auto it = std::find_if(table.begin(), table.end(), [&](const Command& c) { return c.name == call.command; });
  if (it == table.end()) return false;
  const Command& command = *it;
  // The payload, label and responder are held by value so a queued task outlives the call; app and
  // the table entry are referenced and must outlive any task.
  auto run = [&app, &command, payload = std::move(call.payload), label = call.label, responder = call.responder] {
    auto args = take_args(command, payload);
    if (!args) {
      responder.reject(args.error().message);
      return;
    }
    answer(responder, command.body(app, Caller{label}, *args));
  };
  if (command.task) {
    app.shell.spawn_task(std::move(run));
  } else {
    run();
  }
  return true;
}

bool one_way(std::span<const Command> table, std::string_view label, std::string_view command) {
  return std::any_of(table.begin(), table.end(), [&](const Command& c) {
    // The empty check matters: without it a call with an empty label would match every command
    // that no window may send one way.
    return c.name == command && !c.one_way_from.empty() && c.one_way_from == label;
  });
}

}  // namespace wobbin::router

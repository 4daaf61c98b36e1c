/*
 * Turns messages from a page into shell actions. read_one_way parses a raw message and accepts it
 * only when its key matches. PageCalls::handle runs "plugin:" commands through the config's
 * permission check and then to built-in handlers for events, dragging, menus and opening URLs; any
 * other command goes to the invoke handler. A menu takes two calls: menu|new checks the items and
 * stores them under a numeric id, and menu|popup takes that stored menu once, appends the
 * program's own items and answers when the user chooses. The listener sets and stored menus are
 * shared under mutex_.
 */
#include "shell/page_calls.h"

#include <set>

namespace wobbin::shell {
namespace {

// Recurses into submenus, so ids at any depth are collected; empty ids are skipped.
void collect_ids(const MenuItem& item, std::set<std::string>& ids) {
  if (!item.id.empty()) ids.insert(item.id);
  for (const MenuItem& child : item.items) collect_ids(child, ids);
}

// Fails when args is not an object or lacks the key; otherwise the value goes through
// json::to_string, whose result or error is returned as is.
Result<std::string> text_arg(const json::Value& args, std::string_view key) {
  if (!args.is_object() || !args.contains(key)) return Error{"missing required key " + std::string(key)};
  return json::to_string(args[std::string(key)]);
}

// One bad item fails the whole menu, nested submenus included, and a submenu without an items
// field gets an empty one. Missing fields give a plain item with no text or id, enabled and
// unchecked.
Result<Menu> menu_from_page(const json::Value& items) {
  if (!items.is_array()) return Error{"menu items must be an array"};
  Menu menu;
  for (const json::Value& v : items) {
    if (!v.is_object()) return Error{"a menu item must be an object"};
    // A page's menu is outside input: a field of the wrong type is refused, never trusted.
    auto text = [&](const char* key, const char* fallback) -> Result<std::string> {
      if (!v.contains(key)) return std::string(fallback);
      return json::to_string(v[key]);
    };
    auto flag = [&](const char* key, bool fallback) -> Result<bool> {
      if (!v.contains(key)) return fallback;
      return json::to_bool(v[key]);
    };
    auto kind = text("kind", "item");
    if (!kind) return kind.error();
    auto label = text("text", "");
    if (!label) return label.error();
    auto id = text("id", "");
    if (!id) return id.error();
    auto enabled = flag("enabled", true);
    if (!enabled) return enabled.error();
    auto checked = flag("checked", false);
    if (!checked) return checked.error();
    MenuItem item;
    item.text = *label;
    item.id = *id;
    item.enabled = *enabled;
    item.checked = *checked;
    if (*kind == "separator") {
      item.kind = MenuItem::Kind::separator;
    } else if (*kind == "submenu") {
      item.kind = MenuItem::Kind::submenu;
      auto sub = menu_from_page(v.contains("items") ? v["items"] : json::Value::array());
      if (!sub) return sub.error();
      item.items = std::move(*sub);
    } else if (*kind == "check") {
      item.kind = MenuItem::Kind::check;
    } else if (*kind != "item") {
      return Error{"unknown menu item kind " + *kind};
    }
    menu.push_back(std::move(item));
  }
  return menu;
}

}  // namespace

// Duplicate keys keep the last value. The message is accepted only when it is an object whose key
// string equals key exactly, so an empty expected key rejects every message. A missing or
// non-string command rejects the message, while missing args become JSON null.
std::optional<OneWayCall> read_one_way(std::string_view text, std::string_view key) {
  auto message = json::parse(text, json::Duplicates::keep_last);
  if (!message || !message->is_object() || key.empty()) return std::nullopt;
  auto field = [&](const char* name) -> const json::Value* {
    auto it = message->find(name);
    return it == message->end() ? nullptr : &*it;
  };
  const json::Value* sent_key = field("key");
  const json::Value* command = field("command");
  if (!sent_key || !sent_key->is_string() || sent_key->get_ref<const std::string&>() != key) return std::nullopt;
  if (!command || !command->is_string()) return std::nullopt;
  const json::Value* args = field("args");
  return OneWayCall{command->get<std::string>(), args ? *args : json::Value(nullptr)};
}

void PageCalls::handle(Call call, bool own_page) {
  if (call.command.starts_with("plugin:")) {
    // Every plugin command passes the config check for this label and page first, popup included.
    if (auto allowed = config::check_plugin_call(config_, call.command, call.label, own_page); !allowed) {
      call.responder.reject(allowed.error().message);
      return;
    }
    // The menu popup answers when the user has chosen.
    if (call.command == "plugin:menu|popup") {
      const json::Value* args = std::get_if<json::Value>(&call.payload);
      Menu menu;
      bool found = false;
      // rid must be an unsigned number. The menu is taken out of menus_, so each rid can be popped
      // up once; a second popup of the same rid is rejected.
      if (args && args->is_object() && args->contains("rid") && (*args)["rid"].is_number_unsigned()) {
        std::lock_guard lock(mutex_);
        auto it = menus_.find((*args)["rid"].get<std::uint32_t>());
        if (it != menus_.end()) {
          menu = std::move(it->second);
          menus_.erase(it);
          found = true;
        }
      }
      if (!found) {
        call.responder.reject("no such menu");
        return;
      }
      // The program's own items come last; their choice is the program's, not the page's.
      std::set<std::string> extra_ids;
      // The ids of the program's items are gathered, nested ones included, so the answer can tell
      // them apart from the page's own.
      if (auto extra = handlers_.menu_extra ? handlers_.menu_extra(call.label) : std::nullopt) {
        collect_ids(*extra, extra_ids);
        MenuItem separator;
        separator.kind = MenuItem::Kind::separator;
        menu.push_back(std::move(separator));
        menu.push_back(std::move(*extra));
      }
      Responder responder = call.responder;
      shell_.popup_menu(call.label, std::move(menu),
                        [responder, extra_ids, extra_chosen = handlers_.menu_extra_chosen](std::optional<std::string> id) {
                          if (id && extra_ids.contains(*id)) {
                            responder.resolve(json::Value(nullptr));
                            if (extra_chosen) extra_chosen(*id);
                            return;
                          }
                          responder.resolve(id ? json::Value(*id) : json::Value(nullptr));
                        });
      return;
    }
    // A plugin call without a JSON payload sees an empty object, so text_arg reports the missing
    // key.
    static const json::Value empty = json::Value::object();
    const json::Value* args = std::get_if<json::Value>(&call.payload);
    auto result = plugin(call.command, args ? *args : empty, call);
    if (result) {
      call.responder.resolve(*result);
    } else {
      call.responder.reject(result.error().message);
    }
    return;
  }
  // Any other command goes to invoke; a missing handler, or one returning false, gets a not-found
  // rejection.
  if (!handlers_.invoke || !handlers_.invoke(call)) call.responder.reject("Command " + call.command + " not found");
}

// Accepted only from the own page, for non-plugin commands that the one_way handler approves. The
// call then goes through handle with a responder that discards the answer; returning false leaves
// the message to the caller.
bool PageCalls::handle_one_way(std::string command, Payload payload, std::string label, bool own_page) {
  // The shell's own commands all answer something; no "plugin:" call comes this way.
  if (!own_page || command.starts_with("plugin:") || !handlers_.one_way || !handlers_.one_way(label, command)) {
    return false;
  }
  handle(Call{std::move(command), std::move(payload), std::move(label), Responder([](bool, std::string) {})}, own_page);
  return true;
}

// Each branch checks its arguments before taking the lock or acting. An unknown plugin command is
// an error and is never passed to invoke.
Result<json::Value> PageCalls::plugin(const std::string& command, const json::Value& args, const Call& call) {
  if (command == "plugin:event|listen" || command == "plugin:event|unlisten") {
    auto event = text_arg(args, "event");
    if (!event) return event.error();
    std::lock_guard lock(mutex_);
    if (command == "plugin:event|listen") {
      // Listeners are kept per label; unlisten for a label that has no set does nothing.
      listening_[call.label].insert(*event);
    } else if (auto it = listening_.find(call.label); it != listening_.end()) {
      it->second.erase(*event);
    }
    return json::Value(nullptr);
  }
  if (command == "plugin:event|emit" || command == "plugin:event|emit_to") {
    auto event = text_arg(args, "event");
    if (!event) return event.error();
    // A missing payload is sent as null; emit_to also needs a target string.
    json::Value payload = args.contains("payload") ? args["payload"] : json::Value(nullptr);
    if (command == "plugin:event|emit") {
      shell_.emit(*event, payload);
    } else {
      auto target = text_arg(args, "target");
      if (!target) return target.error();
      shell_.emit_to(*target, *event, payload);
    }
    return json::Value(nullptr);
  }
  if (command == "plugin:window|start_dragging") {
    auto r = shell_.start_dragging(call.label);
    if (!r) return r.error();
    return json::Value(nullptr);
  }
  if (command == "plugin:menu|new") {
    auto menu = menu_from_page(args.contains("items") ? args["items"] : json::Value::array());
    if (!menu) return menu.error();
    std::lock_guard lock(mutex_);
    // The id comes from a counter read under the same lock, so concurrent menu|new calls get
    // different ids. The menu stays stored until a popup takes it.
    std::uint32_t rid = next_menu_++;
    menus_[rid] = std::move(*menu);
    return json::Value(rid);
  }
  if (command == "plugin:opener|open_url") {
    auto url = text_arg(args, "url");
    if (!url) return url.error();
    // The URL must pass the config's opener rule before the shell is asked to open it.
    if (!config::opener_allows(config_, *url)) return Error{"Not allowed to open url " + *url};
    auto r = shell_.open_url(*url);
    if (!r) return r.error();
    return json::Value(nullptr);
  }
  return Error{"Command " + command + " is not available in this shell"};
}

bool PageCalls::listens(std::string_view label, std::string_view event) const {
  std::lock_guard lock(mutex_);
  auto it = listening_.find(label);
  // Both the label and the event name must match exactly.
  return it != listening_.end() && it->second.contains(std::string(event));
}

// Drops every listener of the label. Stored menus are not kept by label, so they stay.
void PageCalls::forget(std::string_view label) {
  std::lock_guard lock(mutex_);
  if (auto it = listening_.find(label); it != listening_.end()) listening_.erase(it);
}

}  // namespace wobbin::shell

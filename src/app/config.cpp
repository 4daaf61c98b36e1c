/*
 * Builds the configuration record from embedded JSON files and a raw icon, holds the single record
 * start-up installs, and answers permission questions against it. build_context reads app.json and
 * the two capability files, set_current stores the result, and current() returns it, so
 * set_current must run before any call to current(). check_plugin_call and opener_allows both rely
 * on glob_matches.
 */
#include "app/config.h"

#include <algorithm>
#include <memory>

#include "app/embedded.h"

namespace wobbin::config {
namespace {

std::unique_ptr<const Config> current_config;

Result<std::string_view> file(std::string_view key) {
  for (const embedded::Entry& e : embedded::config()) {
    // The view points straight into the embedded bytes; configuration entries are used as stored,
    // with no decompression.
    if (e.key == key) return std::string_view(reinterpret_cast<const char*>(e.data), e.size);
  }
  return Error{"missing configuration file " + std::string(key)};
}

Result<json::Value> json_file(std::string_view key) {
  auto text = file(key);
  if (!text) return text.error();
  auto v = json::parse(*text);
  // The key is placed before the parser's message so the error names the failing file.
  if (!v) return Error{std::string(key) + ": " + v.error().message};
  return v;
}

std::vector<std::string> strings(const json::Value& v) {
  std::vector<std::string> out;
  // Anything but an array gives an empty list. A non-string element throws, and build_context
  // turns that into an error.
  if (v.is_array()) {
    for (const auto& e : v) out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace

bool glob_matches(std::string_view pattern, std::string_view text) {
  // Iterative wildcard match with backtracking to the last star.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

Result<Config> build_context() try {
  auto app = json_file("app.json");
  if (!app) return app.error();
  const json::Value& a = *app;
  Config c;
  c.product_name = a.at("product_name").get<std::string>();
  c.version = a.at("version").get<std::string>();
  c.identifier = a.at("identifier").get<std::string>();
  c.site = a.at("site").get<std::string>();
  c.update_key = a.at("update_key").get<std::string>();
  c.dev_url = a.at("dev_url").get<std::string>();
  c.frontend_dist = a.at("frontend_dist").get<std::string>();
  c.plugins = a.at("plugins");
  c.link_schemes = strings(c.plugins.at("deep-link").at("desktop").at("schemes"));
  c.bundle_icons = strings(a.at("bundle").at("icons"));
  const json::Value& b = a.at("bundle");
  // All three bundle values must be strings, or get throws and the whole build fails.
  c.bundle_values = strings(json::Value::array({b.at("release"), b.at("macos_minimum"), b.at("minimum_system_version")}));
  const json::Value& p = a.at("package");
  c.package = {p.at("name").get<std::string>(), p.at("version").get<std::string>(),
               p.at("description").get<std::string>(), p.at("package_name").get<std::string>()};
  c.opener_scope = strings(a.at("opener_scope"));

  for (std::string_view name : {"capabilities/pet.json", "capabilities/shimeji.json"}) {
    auto cap = json_file(name);
    if (!cap) return cap.error();
    Grant g;
    g.windows = strings(cap->at("windows"));
    g.own_pages_only = cap->at("own_pages_only").get<bool>();
    for (const auto& [plugin, commands] : cap->at("commands").items()) {
      // Forms keys such as "plugin:window|start_dragging" from the plugin name and each listed
      // command; check_plugin_call compares against these exactly.
      for (const auto& command : commands) g.commands.push_back("plugin:" + plugin + "|" + command.get<std::string>());
    }
    c.grants.push_back(std::move(g));
  }

  auto icon = file("icons/32x32.rgba");
  if (!icon) return icon.error();
  // 32 by 32 pixels at 4 bytes each makes 4096 bytes.
  if (icon->size() != 32 * 32 * 4) return Error{"the default icon is not 32 by 32 RGBA"};
  c.default_icon = {32, 32, std::vector<std::uint8_t>(icon->begin(), icon->end())};
  return c;
} catch (const json::Value::exception& e) {
  return Error{std::string("configuration: ") + e.what()};
}

const Config& current() { return *current_config; }

void set_current(Config config) { current_config = std::make_unique<const Config>(std::move(config)); }

Result<void> check_plugin_call(const Config& config, std::string_view command, std::string_view label,
                               bool own_page) {
  for (const Grant& g : config.grants) {
    // A grant limited to own pages is skipped for a foreign page. The first grant that matches
    // both the window and the exact command allows the call; with none, the call is refused.
    if (g.own_pages_only && !own_page) continue;
    bool window = std::any_of(g.windows.begin(), g.windows.end(),
                              [&](const std::string& w) { return glob_matches(w, label); });
    if (window && std::find(g.commands.begin(), g.commands.end(), command) != g.commands.end()) return Ok();
  }
  return Error{"Command " + std::string(command) + " not allowed by ACL"};
}

bool opener_allows(const Config& config, std::string_view url) {
  return std::any_of(config.opener_scope.begin(), config.opener_scope.end(),
                     [&](const std::string& p) { return glob_matches(p, url); });
}

}  // namespace wobbin::config

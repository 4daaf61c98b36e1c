// The compiled-in application configuration and the page capabilities.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "json/json.h"

namespace wobbin::config {

struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // straight alpha, rows top to bottom
};

// Which "plugin:" commands the pages of windows whose label matches `windows` may call.
struct Grant {
  std::vector<std::string> windows;   // label globs
  bool own_pages_only = true;         // only pages the program serves itself
  std::vector<std::string> commands;  // "plugin:<plugin>|<command>"
};

struct Package {
  std::string name;
  std::string version;
  std::string description;
  std::string package_name;
};

struct Config {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string site;        // the maker's web site: pages, statistics, the update manifest
  std::string update_key;  // the maker's minisign public key, which signs every update
  std::string dev_url;
  std::string frontend_dist;
  json::Value plugins;
  std::vector<std::string> link_schemes;
  std::vector<std::string> bundle_icons;
  std::vector<std::string> bundle_values;  // packaging values nothing reads at run time
  Package package;
  Icon default_icon;
  std::vector<Grant> grants;
  std::vector<std::string> opener_scope;  // URL globs
};

// Builds the record from the embedded configuration files. Fails only on a build defect.
Result<Config> build_context();

// The record built at start-up; start-up sets it once before anything reads it.
const Config& current();
void set_current(Config config);

// "*" matches any run of characters, the empty run included; everything else matches itself.
bool glob_matches(std::string_view pattern, std::string_view text);

// The check every "plugin:" call passes: refused with "Command {C} not allowed by ACL" unless a
// grant lists the command for a window pattern matching `label` and the page is the program's own.
Result<void> check_plugin_call(const Config& config, std::string_view command, std::string_view label,
                               bool own_page);

// Whether the opener may open `url`.
bool opener_allows(const Config& config, std::string_view url);

}  // namespace wobbin::config

// The self-updater: the shared state, the update check (the manifest, the offer in the tray, the
// "ready" note) and the install (download hand-over, signature check, bundle swap, relaunch).
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/locked.h"
#include "common/result.h"
#include "json/json.h"
#include "shell/shell.h"

namespace wobbin {
struct App;
namespace router {
struct Command;
}
}  // namespace wobbin

namespace wobbin::updates {

// One platform's downloadable build.
struct UpdateFile {
  std::string url;
  std::uint64_t bytes = 0;
  std::string signature;  // the minisign signature file's text

  bool operator==(const UpdateFile&) const = default;
};

// The update manifest.
struct Latest {
  std::string version;
  std::optional<UpdateFile> windows;  // read and never used
  std::optional<UpdateFile> mac;      // the entry this program installs
};

using Instant = std::chrono::steady_clock::time_point;

// Each part has a lock of its own; they are taken one at a time, never nested.
struct Updates {
  Locked<std::optional<Instant>> last_ask;
  Locked<std::optional<Instant>> found_at;
  Locked<bool> installing;
  Locked<std::optional<std::string>> offered_version;
  Locked<std::optional<UpdateFile>> offered;
  Locked<std::optional<std::string>> progress_item;  // id of the tray's progress item
  // Held while an archive is checked, unpacked and swapped in: one install at a time, off the
  // main thread.
  std::mutex install;
};

inline constexpr auto ask_gap = std::chrono::seconds(3600);
inline constexpr auto quiet_after_found = std::chrono::seconds(86400);
inline constexpr auto check_period = std::chrono::seconds(3600);

inline constexpr std::string_view ready_note = "New version ready. Click the menu bar icon.";
inline constexpr std::string_view failed_note = "Couldn't update. Opening the download page.";
inline constexpr std::string_view told_file = "update-told.txt";

// ---- Versions and the manifest ----

struct Version {
  std::uint32_t major = 0, minor = 0, patch = 0;
  auto operator<=>(const Version&) const = default;
};

// Exactly three decimal parts joined by "."; each fits in 32 bits; an optional leading "+".
std::optional<Version> parse_version(std::string_view text);

Result<UpdateFile> parse_update_file(const json::Value& v);
Result<Latest> parse_latest(const json::Value& v);
// The router's reader of `Latest`: the value as the page sent it, once it reads as a `Latest`.
Result<json::Value> read_latest(const json::Value& v);

// ---- Update check ----

std::string manifest_address(App& app);
std::string download_page(App& app);

Result<json::Ordered> update_ask(App& app);
Result<json::Ordered> update_found(App& app, const json::Value& latest);
// The tray's first item while an update is offered: "Update to X", or the disabled "Updating…".
std::optional<shell::MenuItem> update_menu_item(App& app);
[[noreturn]] void update_check_loop(App& app);

// ---- Download and install ----

// The tray's "tray-update": asks the first pet window to download the offered build.
void start_update(App& app);
Result<json::Ordered> update_progress(App& app, std::uint8_t percent);
Result<json::Ordered> update_failed(App& app, const std::string& reason);
// `raw` is the downloaded archive; none when the page sent JSON. Exits the program on success.
// Runs on a task: checking, unpacking and swapping a large bundle must not hold the event loop.
Result<json::Ordered> update_apply(App& app, const std::optional<std::string>& raw);
void fail_update(App& app, std::string_view reason, std::string_view detail);
void track_update(App& app, std::string_view step, std::optional<std::string_view> reason);
// Setup's notice in a relaunched program: the statistics and "Updated to <version>!".
void after_update_notice(App& app);

std::vector<router::Command> commands();

}  // namespace wobbin::updates

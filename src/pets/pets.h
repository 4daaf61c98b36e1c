// The pets: the shared state (window placements and click masks), pets.json, pet windows, the
// user pets' library, the import of pet files, opened and dropped files, the pet windows'
// commands, the pointer and idle threads, speech notes and deleting pets.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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

namespace wobbin::pets {

// One pet window's record. x and y are the outer position in physical pixels.
struct Place {
  std::string pet;
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool pending = false;  // the label is reserved and its window is being built; never saved

  bool operator==(const Place&) const = default;
};

// A pet window's click mask: one value per cell, row by row; nonzero means the pet is there.
struct HitMask {
  std::vector<std::uint8_t> bits;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  std::uint32_t cell = 0;
};

using Places = std::map<std::string, Place>;  // by label, in byte order

// `masks` and `places` are never locked together. The save clock and the save order live here
// too: they belong to the one pets.json of the process.
struct Pets {
  Locked<std::unordered_map<std::string, HitMask>> masks;
  Locked<Places> places;

  // The throttled save: a skipped save still owed, and when the last one ran (ms of the save clock).
  std::atomic<bool> save_deferred{false};
  std::atomic<std::uint64_t> last_save_ms{0};
  std::once_flag clock_started;
  std::chrono::steady_clock::time_point clock_base;

  // Snapshots are numbered under the places lock; a snapshot older than the one on disk is
  // never written over it, and two writes never run at once.
  std::atomic<std::uint64_t> snapshots{0};
  std::mutex writing;
  std::uint64_t written = 0;  // guarded by `writing`

  // Imports running on threads of their own (spawn_open_file). They use the app: whoever owns it
  // waits for them before it goes.
  std::mutex importing;
  std::condition_variable import_ended;
  int imports = 0;  // guarded by `importing`
};

inline constexpr std::int32_t window_width = 320;  // logical pixels
inline constexpr std::int32_t window_height = 360;
inline constexpr std::int32_t beside = 140;  // a new window goes this far right of another (physical)

// ---- Pet ids and labels ----

// A window label that belongs to a pet window: "pet-" and at least one more byte.
bool is_pet_label(std::string_view label);

// "my-" followed by ASCII letters, digits and hyphens, 3 to 40 bytes in all.
bool is_user_pet_id(std::string_view id);

// "wobbin", "deza" or "veder".
bool is_builtin_pet(std::string_view id);

// A double as a signed 32-bit number: cut toward zero, clamped to the range, NaN as 0.
std::int32_t saturate_i32(double v);

// The extension of a path's last component: the text after its last dot. None for a name
// without a dot, one whose only dot is its first byte, "." and "..", or one that is not UTF-8.
std::optional<std::string> path_extension(std::string_view path);

// ASCII lower case.
std::string lower(std::string_view text);

// ---- pets.json and pet windows ----

// The user pets' folder in the data folder, created when missing.
Result<std::filesystem::path> pets_dir();

// pets.json in the data folder; none when the data folder cannot be made.
std::optional<std::filesystem::path> pets_json_path();

// Each entry is read on its own: one that does not read (a value of the wrong type or out of
// range, a key given twice inside it, nesting too deep) is left out and counted in `skipped`.
// Text that is not JSON, trailing text or a top level that is not an object refuse the whole
// file. A label given twice: the later entry wins, and the earlier one counts in `skipped`.
Result<Places> parse_pets_json(std::string_view text, std::size_t* skipped = nullptr);
// Compact, labels in byte order, each entry's keys in the order x, y, pet.
std::string write_pets_json(const Places& places);

// Writes pets.json from a copy of the places; a failed write is reported.
void save_pets(App& app);
// At most one save a second; a skipped save is owed and the idle thread pays it.
void save_pets_throttled(App& app);
// Milliseconds of the save clock, counted from its first reading.
std::uint64_t save_clock_ms(App& app);

// The live pet windows, hidden ones included, in the shell's order.
std::vector<std::string> pet_windows(App& app);

// The pet a window shows; "wobbin" when the label has no record.
std::string pet_of_window(App& app, std::string_view label);

// The first visible pet window's outer position moved 140 pixels right; none when no pet window
// is visible or its position cannot be read.
std::optional<shell::Position> first_pet_position(App& app);

// The labels whose record shows `pet` and which are reserved or live, in label order.
std::vector<std::string> windows_showing_pet(const Places& places, std::string_view pet,
                                             const std::vector<std::string>& live);

// The lowest free "pet-N", reserved for `pet` (a pending record) before it is returned.
std::string free_pet_label(Places& places, const std::vector<std::string>& live, std::string_view pet);

// Builds, places, records, saves and shows a pet window.
Result<void> create_pet_window(App& app, const std::string& label, std::optional<shell::Position> place,
                               const std::string& pet);
// create_pet_window, counted as an added pet, or reported as a failure.
void open_pet_window(App& app, const std::string& label, std::optional<shell::Position> place,
                     const std::string& pet, const std::string& how);
// A new pet window under the lowest free label.
void add_pet_window(App& app, std::optional<shell::Position> place, const std::string& pet, const std::string& how);

// The windows of pets.json, or "pet-1" showing "wobbin" when it gives none.
Result<void> restore_pet_windows(App& app);

// The shell reloads the pages after their web process ended; the ending is reported.
void on_web_process_ended(App& app, const std::string& reason);

// ---- The pet library ----

struct LibraryEntry {
  std::string id;
  std::string label;

  bool operator==(const LibraryEntry&) const = default;
};

// A pet's name as menus show it, shortened as the pet page shortens it: white space trimmed,
// then at most 40 UTF-16 units.
inline constexpr std::size_t max_name_units = 40;
std::string shown_name(std::string_view name);

// The beginning of a text that fits in `max_units` UTF-16 units, in whole UTF-8 characters; it
// ends before the first byte that does not begin a well-formed character.
std::string short_text(std::string_view text, std::size_t max_units = max_name_units);

// The user pets in the pets folder, sorted by shown name, then age (older first), then id; a
// name that repeats gets " 2", " 3", ... after its first use. A file is read again only when it
// changed since it was last read here.
std::vector<LibraryEntry> user_pets(App& app);

Result<json::Ordered> list_pets(App& app);
Result<json::Ordered> pet_file(App& app, const std::string& id);

// ---- Importing pet files ----

inline constexpr std::uint64_t max_pet_file_bytes = 31'457'280;  // 30 MiB

// The error of every import: what the user is told, and the reason for the statistics.
struct ImportError {
  std::string message;
  std::string code;

  bool operator==(const ImportError&) const = default;
};

ImportError write_failed_error(const Error& error);

// "psd", "picture", "zip", "tpstm", "zudiduzoz", "other" or "none".
std::string file_kind(std::string_view path);

// A folder (links followed), or a .zip, .rar or .mascot path.
bool is_shimeji_source(std::string_view path);

// "my-" and the 64-bit FNV-1a hash, in 16 lower-case hex digits, of "id:" and the maker's id
// when the file has a valid one, else of the file's bytes.
std::string stored_pet_id(const std::optional<std::string>& maker_id, std::string_view bytes);

// Checks a pet file and keeps its copy in the pets folder: the stored id, or why not.
struct Stored {
  std::optional<std::string> id;
  std::optional<ImportError> error;
};
Stored store_pet_file(App& app, const std::string& path);

// Imports a shimeji source into the pack store; a failure is shown and reported. One new
// character comes out in the overlay; several are offered to choose from.
void open_shimeji_source(App& app, const std::string& path, const std::string& how);

// Imports one path; every outcome (dialog, statistics, windows) is handled inside.
void open_file(App& app, const std::string& path, std::optional<shell::Position> place, const std::string& how);
// open_file on a thread of its own.
void spawn_open_file(App& app, std::string path, std::optional<shell::Position> place, std::string how);
// The imports of spawn_open_file still running.
int imports_running(App& app);
// Blocks until those imports have ended. They may wait for the main thread: call it from another
// thread, or once the event loop has ended.
void wait_for_imports(App& app);

// ---- Opened and dropped files ----

// The local path of a file URL; none for other URLs or a foreign host.
std::optional<std::string> file_url_path(std::string_view url);

// Files the system asks the running app to open.
void on_run_event(App& app, const shell::RunEvent& event);
// The arguments (after the program) that are pet files or shimeji archives, in order.
std::vector<std::string> pet_file_args(const std::vector<std::string>& args);
// Moves and file drops of pet windows.
void on_window_event(App& app, const shell::WindowEvent& event);

// ---- Commands of the pet windows ----

std::vector<router::Command> commands();

Result<json::Ordered> my_pet(App& app, const std::string& label);
Result<json::Ordered> set_pet(App& app, const std::string& label, const std::string& pet);
Result<json::Ordered> add_pet(App& app, const std::string& label);
Result<json::Ordered> remove_pet(App& app, const std::string& label);
Result<json::Ordered> wander(App& app, const std::string& label, double dx);
Result<json::Ordered> set_hit_mask(App& app, const std::string& label, std::uint32_t w, std::uint32_t h,
                                   std::uint32_t cell, std::vector<std::uint8_t> bits);

// The sleeping mark: null, or { png: a PNG data URL, scale: its pixels per logical pixel, x, y:
// its place in the window (logical pixels), period: one turn in ms, steps: [[at, dx, dy,
// opacity], ...] held through the turn, the first at 0 }. Shown beside the window by the shell.
inline constexpr std::size_t max_mark_url_bytes = 262'144;
inline constexpr std::uint32_t max_mark_side = 512;  // pixels
inline constexpr double max_mark_offset = 1000;      // logical pixels
inline constexpr std::size_t max_mark_steps = 1000;
Result<std::optional<shell::Drift>> read_sleep_mark(const json::Value& mark);
Result<json::Ordered> sleep_mark(App& app, const std::string& label, const json::Value& mark);

// The body of the tray's add thread.
void add_pet_from_menu(App& app, std::optional<shell::Position> place, const std::string& pet);

// ---- The pointer thread ----

// Whether the point (logical pixels in the window) is over the pet.
bool mask_contains(const HitMask& mask, double x, double y);
// Where a pet window takes the mouse: the cells of its mask, as few rectangles, within w by h.
std::vector<shell::Rect> mask_shape(const HitMask& mask);

struct PointerPos {
  double x = 0;
  double y = 0;
  bool operator==(const PointerPos&) const = default;
};

// The pointer thread's own records, by label.
struct PointerRecords {
  std::map<std::string, PointerPos> pointer;
  std::map<std::string, PointerPos> cursor;
  // What the last pass saw, and how many passes in a row saw the same.
  std::optional<shell::CursorPos> last_cursor;
  std::vector<shell::WindowSpot> last_spots;
  int still_passes = 0;
};

void pointer_pass(App& app, PointerRecords& records);
// The pause before the next pass: 30 ms, or, once neither the pointer nor a window has moved for
// a while, until the pointer moves (a quarter of a second at most).
void pointer_wait(App& app, const PointerRecords& records);
[[noreturn]] void pointer_loop(App& app);

// ---- The idle monitor and speech notes ----

struct IdleState {
  bool away = false;
  std::uint64_t key_counter = 0;
  bool first_pass = true;
  double last_any = 0;  // seconds since any input, as the last pass read it
};

void idle_pass(App& app, IdleState& state);
// The pause before the next pass: 100 ms, or, while no save is owed and the user has given no
// input for a second, until the next input (a second at most, and no later than the moment the
// user would count as away).
void idle_wait(App& app, const IdleState& state);
[[noreturn]] void idle_loop(App& app);

// A speech note on the first visible pet window by label.
void pet_note(App& app, std::optional<std::string> text, bool stay);
// The same 3 s later, or once a pet is shown if none is by then, from a thread of its own.
void pet_note_later(App& app, std::string text);

// ---- Deleting pets ----

std::string delete_question(App& app, const std::vector<std::string>& ids, bool all);
void confirm_delete(App& app, std::vector<std::string> ids, bool all);
void on_delete_confirmed(bool answer, App& app, std::vector<std::string> ids, bool all);
void delete_pets(App& app, const std::vector<std::string>& ids, bool all);

}  // namespace wobbin::pets

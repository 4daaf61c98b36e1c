// The shimeji overlay: its shared state, shimeji.json, the overlay window, the overlay page's
// commands, the cursor and click-through thread, and the characters' sounds.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <list>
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

namespace wobbin::shimeji {

struct Choice {
  std::string id;    // a shimeji id
  std::string name;  // the character's display name

  bool operator==(const Choice&) const = default;
};

// The choice pending after a pack with several characters was imported.
struct Choosing {
  std::vector<Choice> choices;
  std::string how;
};

// The shimeji.json record.
struct Kept {
  std::vector<std::string> out;  // one id per copy put out, in order
  bool muted = false;

  bool operator==(const Kept&) const = default;
};

// Where the overlay catches the mouse (page pixels): over every drawn character, taken from the
// sprite list, and over what else the page reports (its menu, the chooser); everywhere while a
// character is dragged or a menu is open.
struct Hit {
  std::vector<std::array<double, 4>> rects;    // the page's own, from shimeji_hit
  std::vector<std::array<double, 4>> sprites;  // the characters' boxes, from shimeji_sprites
  bool holding = false;
  // When the page last said either (the shell's clock); a page that stops reporting stops
  // catching the mouse until it reports again.
  std::chrono::steady_clock::time_point at{};
  // The input shape the overlay window was last given; a new one takes no click at all.
  shell::InputShape applied = std::vector<shell::Rect>{};
};

// The sound players made so far, least recently used first. Touched on the main thread only.
struct Players {
  struct Entry {
    std::string key;
    std::uint64_t player = 0;  // the shell's handle
  };
  std::list<Entry> entries;
};

// The three parts the overlay shares are never locked two at a time; `players` belongs to the
// main thread.
struct Shimeji {
  Locked<std::optional<Choosing>> choosing;
  Locked<std::optional<Kept>> kept;
  Locked<Hit> hit;
  Locked<Players> players;
  // Whether this start has checked the characters it found out against the picture bounds.
  std::atomic<bool> out_checked{false};
};

inline constexpr std::string_view overlay_label = "shimeji";

// Copies of one character put out; "Add another" and the tray stop there.
inline constexpr std::size_t max_copies = 50;
// Rectangles the overlay catches the mouse over at most: the page's own first, then the topmost
// characters.
inline constexpr std::size_t max_rects = 512;
// A page that has not reported for this long no longer catches the mouse.
inline constexpr std::chrono::milliseconds hit_timeout{1000};
// Sound players kept at once.
inline constexpr std::size_t max_players = 32;

// Bounds on what one character sends to the page. Pictures that are not PNG, are larger or name
// a larger size are left out; a character with more pictures or picture bytes is refused.
inline constexpr std::uint64_t max_picture_bytes = 16 << 20;
inline constexpr std::uint32_t max_picture_side = 4096;
inline constexpr std::size_t max_pictures = 4096;
inline constexpr std::uint64_t max_character_picture_bytes = 64 << 20;
inline constexpr std::uint64_t max_xml_bytes = 16 << 20;
inline constexpr std::uint64_t sound_budget = 24 << 20;  // sound bytes per character

// ---- shimeji.json ----

// shimeji.json in the data folder; none when the data folder cannot be made.
std::optional<std::filesystem::path> kept_path();
// Accepts the object with either key missing, or the two fields as an array; other keys are ignored.
// An id that is not a string, an `out` that is not a list or a `muted` that is not a boolean is
// left out (its default) and counted in `skipped`; only a document that is not such a record
// refuses the whole file.
Result<Kept> parse_kept(std::string_view bytes, std::size_t* skipped = nullptr);
// Compact: {"out":[...],"muted":false}.
std::string write_kept(const Kept& kept);

// The update pattern: under the `kept` lock, load the record when needed, apply `change`, and
// write shimeji.json only when its text changed (a failed write is reported).
void update_kept(App& app, const std::function<void(Kept&)>& change);

// ---- The characters that are out, and the overlay window ----

// The characters out that the store lists, in order. `out` is pruned of characters no longer
// installed (saved when that changed it); one installed past the store's bounds stays in it.
std::vector<std::string> out_list(App& app);
// Appends one copy of `id` to `out`; false, changing nothing, when max_copies are out already.
bool mark_shimeji_out(App& app, const std::string& id);
// Puts a character out and tells the overlay. False, doing nothing, for an id that does not
// resolve or a character out max_copies times already.
bool bring_out_character(App& app, const std::string& id);
// Deleted characters leave the overlay at once: their sounds stop, the shell drops their pictures,
// and the page takes every copy of them off the screen.
void leave_overlay(App& app, const std::vector<std::string>& ids);
// After an import of one character: "Updated!" when it is out already, else it comes out.
void shimeji_imported(App& app, const std::string& id, const std::string& how);
// Opens or closes the overlay window to match the state.
void sync_overlay(App& app);
// Creates the overlay window, unless it exists; the check and the creation are one main-thread task.
void open_overlay_window(App& app);
// Whether the overlay window exists.
bool overlay_exists(App& app);

// ---- Character data for the overlay page ----

// A PNG whose header names a size within max_picture_side.
bool acceptable_png(std::string_view bytes);

// How a character folder's pictures stand against the bounds on one character, counted as
// shimeji_character counts them, reading no more of a picture than its header.
enum class PictureBounds { within, too_many, too_big };
PictureBounds picture_bounds(const std::filesystem::path& root);

// When the character is over those bounds, and would therefore never appear, the user is told so
// in a message and the answer is true. Nothing is changed: the character stays in its pack.
bool tell_if_over_bounds(App& app, const std::string& id);

// {id, name, set, actions, behaviors, images, sounds, siblings}: the XML as base64 (null when
// missing), pictures and sounds as data URLs, the pack's other characters by folder name.
// Refused with "no such shimeji" for an unknown id or a character over the bounds.
Result<json::Ordered> shimeji_character(const std::string& id);
json::Ordered builtin_character();
// "/shime1.png" to "/shime46.png", as data URLs.
json::Ordered builtin_images();

// ---- Sprites: the characters as native windows ----

// Bounds on one list of sprites; offsets beyond max_sprite_offset are brought back to it.
inline constexpr std::size_t max_sprites = 1000;
inline constexpr double max_sprite_side = 4096;
inline constexpr double max_sprite_offset = 1'000'000;

// The shell's key of a character's picture: the character id, a line break, the picture's key.
std::string sprite_picture_key(std::string_view character, std::string_view image);
// The PNG bytes of a character's picture by its key in the character's images ("/shime1.png"),
// found and checked as shimeji_character finds them; none when there is no such picture.
std::optional<std::string> sprite_picture(std::string_view character, std::string_view image);

// ---- Commands of the overlay page ----

std::vector<router::Command> commands();

// The `hit` argument: {rects, holding} or [rects, holding], each rect four numbers.
Result<json::Value> read_hit(const json::Value& v);

Result<json::Ordered> shimeji_out(App& app);
Result<json::Ordered> shimeji_muted(App& app);
Result<json::Ordered> shimeji_set_muted(App& app, bool muted);
// Only for the overlay window.
Result<json::Ordered> shimeji_hit(App& app, const std::string& caller, const json::Value& hit);
Result<json::Ordered> shimeji_choosing(App& app);
Result<json::Ordered> shimeji_choose(App& app, const std::optional<std::string>& id);
Result<json::Ordered> shimeji_put_away(App& app, const std::string& id);
Result<json::Ordered> shimeji_add_another(App& app, const std::string& id);
Result<json::Ordered> shimeji_problem(App& app, const std::string& reason, const std::string& detail);
// The `sprites` argument: an array of at most max_sprites [id, character, image, x, y, w, h, mirror].
Result<json::Value> read_sprites(const json::Value& v);
// Only for the overlay window; a later sprite is drawn above an earlier one. The sprites' boxes
// catch the mouse, and the list counts as a report of the page (see Hit).
Result<json::Ordered> shimeji_sprites(App& app, const std::string& caller, const json::Value& sprites);

// ---- The cursor and click-through thread ----

struct CursorState {
  double x = std::numeric_limits<double>::quiet_NaN();  // the last position sent
  double y = std::numeric_limits<double>::quiet_NaN();
  bool overlay = false;  // whether the last pass found the overlay
};

// Where the overlay takes the mouse, whatever the pointer does: the whole pixels under the page's
// rectangles and then under the topmost characters, `max_rects` in all; the whole window while a
// character is held; nothing once the page has been silent for `hit_timeout`.
shell::InputShape hit_shape(const Hit& hit, std::chrono::steady_clock::time_point now);

void cursor_pass(App& app, CursorState& state);
// Waits for the next pass: until the pointer moves, keeping 16 ms between passes, or for a look
// now and then (a program may put the pointer elsewhere without input).
void cursor_wait(App& app, CursorState& state);
// Main thread: the page's report changed; the overlay window takes the new shape at once.
void follow_hits(App& app);
// The pages' web process ended: the overlay's page no longer holds the mouse.
void forget_hits(App& app);
[[noreturn]] void shimeji_cursor_loop(App& app);

// ---- Sounds ----

// The extension, ignoring case, is au, wav, aif or aiff.
bool is_sound_file(std::string_view path);
// The format the file's first bytes declare: RIFF/WAVE, FORM/AIFF or AIFC, ".snd" with its encoding.
std::optional<shell::SoundFormat> sound_format(std::string_view head);
// The shortest decimal text that reads back as the same 32-bit float; whole numbers without a point.
std::string float_text(float value);

Result<json::Ordered> shimeji_sound_play(App& app, const std::string& id, const std::string& name, float volume);
Result<json::Ordered> shimeji_sound_stop(App& app, const std::optional<std::string>& id,
                                         const std::optional<std::string>& name);

}  // namespace wobbin::shimeji

// Importing a file the user hands to the app: the checks of a pet file, its stored copy, and the
// windows that show it afterwards.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "app/app.h"
#include "app/failure.h"
#include "files/files.h"
#include "pets/pet_file.h"
#include "pets/pets.h"
#include "shimeji/import.h"
#include "shimeji/shimeji.h"
#include "telemetry/telemetry.h"
#include "tray/tray.h"

namespace wobbin::pets {
namespace {

// Layers count as pictures only with this exact prefix. A JPEG data URL in a required layer fails
// the layer check, and an icon without the prefix must instead be one of the named icons.
constexpr std::string_view png_data = "data:image/png;base64,";
// Limits on the length of the whole data URL, prefix included. The limit itself passes: an icon of
// exactly 460,800 bytes is accepted and one of 460,801 is refused as damaged.
constexpr std::size_t max_icon_bytes = 460'800;
constexpr std::size_t max_sound_bytes = 921'600;
// A lines array of 100 entries passes; 101 entries is refused as damaged.
constexpr std::size_t max_lines = 100;

// The maker's host name, as the messages show it: "https://wobbin.pet/" gives "wobbin.pet".
std::string site_host(std::string_view site) {
  if (auto scheme = site.find("://"); scheme != std::string_view::npos) site.remove_prefix(scheme + 3);
  // Cuts at the first path, query or fragment character, leaving "wobbin.pet". The messages append
  // "/desktop-pet-maker" themselves.
  if (auto end = site.find_first_of("/?#"); end != std::string_view::npos) site = site.substr(0, end);
  return std::string(site);
}

// The result holds only an error: the message goes into the dialog and the code goes to telemetry,
// as open_file does.
Stored refused(std::string message, std::string code) {
  Stored s;
  s.error = ImportError{std::move(message), std::move(code)};
  return s;
}

// Case-sensitive exact match, so "Heart" matches none of the names. The optional is dereferenced
// unchecked, so callers test that it holds a value first.
bool is_one_of(const std::optional<std::string>& value, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (*value == n) return true;
  }
  return false;
}

}  // namespace

// Keeps the file system's message for the dialog and tags it with the code that telemetry reports.
ImportError write_failed_error(const Error& error) { return ImportError{error.message, "write_failed"}; }

// Classifies by extension alone, without case and without touching the file. A path with no
// extension gives "none", and an unlisted extension such as rar gives "other". The result chooses
// the refusals in store_pet_file and fills the detail field of import telemetry.
std::string file_kind(std::string_view path) {
  auto ext = path_extension(path);
  if (!ext) return "none";
  std::string e = lower(*ext);
  if (e == "psd") return "psd";
  if (e == "png" || e == "jpg" || e == "gif" || e == "jpeg" || e == "webp") return "picture";
  if (e == "zip") return "zip";
  if (e == "tpstm") return "tpstm";
  if (e == pet_extension) return "zudiduzoz";
  return "other";
}

// A directory counts whatever its name. If the directory test fails, ec is set, the test yields
// false, and the extension decides instead.
bool is_shimeji_source(std::string_view path) {
  std::error_code ec;
  if (std::filesystem::is_directory(std::filesystem::path(path), ec)) return true;
  auto ext = path_extension(path);
  if (!ext) return false;
  std::string e = lower(*ext);
  return e == "zip" || e == "rar" || e == "mascot";
}

// With a maker id that valid_pet_id accepts, the hash covers "id:" plus that id, so every version
// of one pet maps to one stored name. Otherwise the hash covers the file's bytes, so identical
// files share one name.
std::string stored_pet_id(const std::optional<std::string>& maker_id, std::string_view bytes) {
  std::string keyed;
  if (auto id = valid_pet_id(maker_id)) {
    keyed = "id:" + *id;
    bytes = keyed;
  }
  // 64-bit FNV-1a: start at the offset basis, then for each byte xor it in and multiply by the
  // prime, wrapping modulo 2^64. Empty input leaves the basis unchanged.
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  char hex[17];
  // Sixteen zero-padded lowercase hex digits plus the terminator fill the buffer exactly.
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  return "my-" + std::string(hex);
}

// The checks run in a fixed order, and the first failure returns its message and code: kind, size,
// UTF-8 and parse, format, version, required layers, icon, sound, line count, then picture
// dimensions. Only a file that passes every check is written, so a refused file never writes over
// an earlier copy.
Stored store_pet_file(App& app, const std::string& path) {
  const std::string site = site_host(app.config.site);
  const std::string kind = file_kind(path);
  // The kind checks come before stat, so a picture, PSD or Tapstorm path gets its guidance even
  // when the file does not exist.
  if (kind == "picture") {
    return refused("This is a picture, not a pet yet. Put your pictures into the pet maker at " + site +
                       "/desktop-pet-maker, then open the pet file it gives you.",
                   "not_pet");
  }
  if (kind == "psd") {
    return refused("This is a PSD, not a pet yet. Drop it into the pet maker at " + site +
                       "/desktop-pet-maker, then open the pet file it gives you.",
                   "not_pet");
  }
  if (kind == "tpstm") {
    return refused("This is a Tapstorm character. Open it in Tapstorm: Wobbin Pet opens .zudiduzoz files.", "not_pet");
  }

  struct stat st {};
  // A missing file reports the system's text for errno, such as "No such file or directory".
  if (stat(path.c_str(), &st) != 0) return refused(files::os_error_text(errno), "read_failed");
  // Only sizes strictly above the limit are refused, so a file of exactly max_pet_file_bytes goes
  // on to be read.
  if (static_cast<std::uint64_t>(st.st_size) > max_pet_file_bytes) {
    return refused("This file is too big to be a Wobbin Pet file.", "too_big");
  }

  // Regular files only, and never more than the limit: a FIFO or a growing file stays bounded.
  const std::string not_pet = "This isn't a Wobbin Pet file.";
  auto text = files::read_file(path, max_pet_file_bytes);
  // A failed read and invalid UTF-8 both get the generic not_pet message, not the read error.
  if (!text || !valid_utf8(*text)) return refused(not_pet, "not_pet");
  auto pet = read_pet_file(*text);
  // The format field must equal the pet extension, so a file with the right name but another
  // format is still refused.
  if (!pet || pet->format != pet_extension) return refused(not_pet, "not_pet");
  // The version is checked before the layers, so a newer file that lacks pictures reports too_new,
  // not no_pictures.
  if (pet->version > 2) {
    return refused("This pet was made for a newer Wobbin Pet. Get the latest version from " + site + ".", "too_new");
  }
  // Each required layer must exist and carry the PNG prefix; a JPEG body or a missing head2 gives
  // no_pictures. Whether the data decodes is left to the drawable check below.
  for (const char* layer : {"body", "head1", "head2"}) {
    auto it = pet->layers.find(layer);
    if (it == pet->layers.end() || !it->second.starts_with(png_data)) {
      return refused("This Wobbin Pet file is missing its pictures.", "no_pictures");
    }
  }
  const std::string damaged = "This Wobbin Pet file is damaged.";
  // An icon must be one of four names or a PNG data URL within max_icon_bytes; anything else is
  // damaged. An embedded icon's pixel size is checked further down.
  if (pet->icon && !is_one_of(pet->icon, {"heart", "sparkle", "note", "star"}) &&
      !(pet->icon->starts_with(png_data) && pet->icon->size() <= max_icon_bytes)) {
    return refused(damaged, "damaged");
  }
  // Same rule as the icon, but any data:audio/ type is accepted and its content is never decoded.
  // A data:video/ URL is refused.
  if (pet->sound && !is_one_of(pet->sound, {"pop", "boop", "click", "chirp"}) &&
      !(pet->sound->starts_with("data:audio/") && pet->sound->size() <= max_sound_bytes)) {
    return refused(damaged, "damaged");
  }
  if (pet->lines.size() > max_lines) return refused(damaged, "damaged");
  // Every picture must be one the page can show: nothing is stored, and no working copy replaced,
  // for a file whose pictures are broken or too large to draw.
  auto drawable = [](const std::string& url) {
    // No size from the parse, a side of 0, or a side above max_picture_side all count as
    // undrawable.
    auto size = png_data_url_size(url);
    return size && size->width >= 1 && size->height >= 1 && size->width <= max_picture_side &&
           size->height <= max_picture_side;
  };
  // Optional layers such as head3 are checked too whenever they carry the PNG prefix.
  for (const auto& [layer, url] : pet->layers) {
    if (url.starts_with(png_data) && !drawable(url)) return refused(damaged, "damaged");
  }
  // Named icons skip this check; only embedded PNG icons must be drawable.
  if (pet->icon && pet->icon->starts_with(png_data) && !drawable(*pet->icon)) return refused(damaged, "damaged");

  // The id comes from the raw text, and that same text is what gets written, so the stored copy
  // matches the given file byte for byte.
  std::string id = stored_pet_id(pet->id, *text);
  auto dir = pets_dir();
  // If the pets folder cannot be had, the refusal is write_failed with the folder error's message.
  if (!dir) return refused(dir.error().message, "write_failed");
  // The same id gives the same path, so re-importing one pet writes over its earlier copy instead
  // of adding a file.
  auto written = files::write_atomically(*dir / (id + "." + std::string(pet_extension)), *text);
  if (!written) {
    Stored s;
    s.error = write_failed_error(written.error());
    return s;
  }
  Stored s;
  s.id = std::move(id);
  return s;
}

// Shimeji sources branch off first. Otherwise the pet is stored, and then it opens in a new window
// or, when windows already show that id, those windows reload.
void open_file(App& app, const std::string& path, std::optional<shell::Position> place, const std::string& how) {
  if (is_shimeji_source(path)) {
    open_shimeji_source(app, path, how);
    return;
  }
  Stored stored = store_pet_file(app, path);
  if (stored.error) {
    // A refusal is tracked once, with the file kind as detail, and shown as an info dialog;
    // nothing else happens.
    telemetry::track_error(app, "import", stored.error->code, file_kind(path));
    app.shell.message("Wobbin Pet", stored.error->message, shell::DialogKind::info, {});
    return;
  }
  const std::string& id = *stored.id;

  // Listed before the lock: the query waits for the main thread, which may want the lock itself.
  std::vector<std::string> live = app.shell.window_labels();
  std::optional<std::string> label;
  // Inside one locked step, this collects the windows already showing the id and picks a free
  // label only when there are none.
  std::vector<std::string> reload = app.pets.places.with([&](Places& places) {
    auto showing = windows_showing_pet(places, id, live);
    if (showing.empty()) label = free_pet_label(places, live, id);
    return showing;
  });
  // A pet that no window shows gets a new window at `place`, and the function ends there.
  if (label) {
    open_pet_window(app, *label, place, id, how);
    return;
  }

  // Reached when windows already show the id, or when no free label was found and `reload` is
  // empty. Either way, the tray is rebuilt and the addition is tracked as an update.
  tray::rebuild_tray_menu(app);
  telemetry::track_pet_added(app, how, id, true);
  for (const std::string& l : reload) {
    // Each window gets the reload first and then the note.
    app.shell.emit_to(l, "pet-reload", nullptr);
    app.shell.emit_to(l, "pet-note", json::Ordered{{"text", "Updated!"}, {"stay", false}});
    (void)app.shell.show(l);  // a hidden pet comes back; a window not built yet has nothing to show
  }
}

// A shimeji folder that cannot be had becomes the same write_failed error an import could give.
// Any error is tracked under "shimeji" and shown like a pet refusal.
void open_shimeji_source(App& app, const std::string& path, const std::string& how) {
  shimeji::Imported imported;
  auto dir = shimeji::shimeji_dir();
  if (!dir) {
    imported.error = ImportError{dir.error().message, "write_failed"};
  } else {
    imported = shimeji::import_shimeji_pack(*dir, path);
  }
  if (imported.error) {
    telemetry::track_error(app, "shimeji", imported.error->code, file_kind(path));
    app.shell.message("Wobbin Pet", imported.error->message, shell::DialogKind::info, {});
    return;
  }
  // Cleared only after a successful import, before any character is offered.
  app.pets_hidden = false;
  // One new character comes out; several are offered to choose from, in the overlay.
  const std::vector<shimeji::Character>& characters = imported.characters;
  // With zero characters, only the tray rebuild below runs.
  if (characters.size() == 1) {
    shimeji::shimeji_imported(app, characters.front().id, how);
  } else if (characters.size() > 1) {
    shimeji::Choosing choosing;
    // The choice is a menu: its names are shortened as the tray's are.
    for (const shimeji::Character& c : characters) choosing.choices.push_back({c.id, short_text(c.name)});
    choosing.how = how;
    app.shimeji.choosing.set(std::move(choosing));  // an older choice is dropped
    // Only an existing overlay is told to show the choice; sync_overlay runs either way.
    if (shimeji::overlay_exists(app)) app.shell.emit_to(shimeji::overlay_label, "shimeji-choose", nullptr);
    shimeji::sync_overlay(app);
  }
  tray::rebuild_tray_menu(app);
}

// The count is raised before the thread starts, so a wait_for_imports call made right after this
// returns already waits for this import.
void spawn_open_file(App& app, std::string path, std::optional<shell::Position> place, std::string how) {
  {
    std::lock_guard lock(app.pets.importing);
    ++app.pets.imports;
  }
  // `app` is captured by reference and must outlive every spawned import, which wait_for_imports
  // lets a caller ensure. The path and `how` are moved into the thread.
  start_thread([&app, path = std::move(path), place, how = std::move(how)] {
    open_file(app, path, place, how);
    // Told under the lock: once the count is down, a waiter may let the app go.
    std::lock_guard lock(app.pets.importing);
    if (--app.pets.imports == 0) app.pets.import_ended.notify_all();
  });
}

// A snapshot only: the count may change as soon as the lock is released.
int imports_running(App& app) {
  std::lock_guard lock(app.pets.importing);
  return app.pets.imports;
}

// The predicate is checked under the lock before any wait, so this returns at once when nothing
// runs, and spurious wakeups are ignored.
void wait_for_imports(App& app) {
  std::unique_lock lock(app.pets.importing);
  app.pets.import_ended.wait(lock, [&] { return app.pets.imports == 0; });
}

}  // namespace wobbin::pets

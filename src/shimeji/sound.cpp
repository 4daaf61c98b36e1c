// The characters' sounds: the page names a sound of a character's pack; the file is found in the
// pack's sound folders and played by one player per sound and volume, kept for reuse.
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "app/app.h"
#include "shimeji/folders.h"
#include "shimeji/shimeji.h"
#include "shimeji/store.h"

namespace wobbin::shimeji {
namespace {

// Leading slashes and backslashes dropped, backslashes as slashes, lower case: the name as the
// page keys it.
std::string sound_key_name(std::string_view name) {
  while (!name.empty() && (name.front() == '/' || name.front() == '\\')) name.remove_prefix(1);
  std::string text(name);
  std::replace(text.begin(), text.end(), '\\', '/');
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return g_ascii_tolower(c); });
    return text;
  }
  gchar* lowered = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
  std::string out = lowered;
  g_free(lowered);
  return out;
}

// The format the file's content declares, for a regular file that is not a link.
std::optional<shell::SoundFormat> file_sound_format(const fs::path& path) {
  auto f = open_regular(path);
  if (!f) return std::nullopt;
  char head[16];
  ssize_t n = pread(f->fd.get(), head, sizeof head, 0);
  if (n <= 0) return std::nullopt;
  return sound_format(std::string_view(head, static_cast<std::size_t>(n)));
}

// `relative` inside `folder`: the entry of each part's exact name, or else one that differs only in
// letter case, as on the systems packs are made on.
std::optional<fs::path> find_in(const fs::path& folder, const fs::path& relative) {
  fs::path at = folder;
  std::vector<std::string> parts = path_components(relative);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    bool last = i + 1 == parts.size();
    auto next = find_entry(at, parts[i], last ? EntryKind::file : EntryKind::folder);
    if (!next) return std::nullopt;
    at = *next;
  }
  return at;
}

struct Found {
  fs::path path;
  shell::SoundFormat format;
};

std::optional<Found> find_sound(const std::string& id, const fs::path& name) {
  auto resolved = resolve_character(id);
  if (!resolved) return std::nullopt;
  const fs::path& pack = resolved->folder;
  fs::path root = resolved->character.dir.empty() ? pack : pack / resolved->character.dir;
  fs::path p = character_pack_folder(pack, root);
  std::string n = character_folder_name(root);
  for (const fs::path& folder : {p / "sound", p / "sound" / n, root / "sound"}) {
    if (!lies_inside(pack, folder / name)) continue;
    auto file = find_in(folder, name);
    if (!file || !is_sound_file(file->string())) continue;
    if (auto format = file_sound_format(*file)) return Found{*file, *format};
  }
  return std::nullopt;
}

// Plays on the main thread, which alone touches the players.
void play(App& app, const std::string& key, const std::string& path, shell::SoundFormat format, float volume) {
  app.shimeji.players.with([&](Players& players) {
    auto& list = players.entries;
    auto it = std::find_if(list.begin(), list.end(), [&](const Players::Entry& e) { return e.key == key; });
    if (it == list.end()) {
      auto made = app.shell.open_sound(path, format, volume);
      if (!made) return;
      if (list.size() >= max_players) {
        // The least recently used that is quiet goes; when every one plays, the oldest.
        auto quiet = std::find_if(list.begin(), list.end(),
                                  [&](const Players::Entry& e) { return !app.shell.sound_playing(e.player); });
        auto gone = quiet != list.end() ? quiet : list.begin();
        app.shell.close_sound(gone->player);
        list.erase(gone);
      }
      it = list.insert(list.end(), Players::Entry{key, *made});
    } else {
      list.splice(list.end(), list, it);
    }
    // A sound still playing is not started over.
    if (!app.shell.sound_playing(it->player)) app.shell.play_sound(it->player);
  });
}

void stop_where(App& app, const std::optional<std::string>& prefix) {
  app.shimeji.players.with([&](Players& players) {
    for (const Players::Entry& e : players.entries) {
      if (!prefix || e.key.starts_with(*prefix)) app.shell.stop_sound(e.player);
    }
  });
}

}  // namespace

bool is_sound_file(std::string_view path) {
  auto ext = path_extension(fs::path(path));
  if (!ext) return false;
  return equals_ascii_ci(*ext, "au") || equals_ascii_ci(*ext, "wav") || equals_ascii_ci(*ext, "aif") ||
         equals_ascii_ci(*ext, "aiff");
}

std::optional<shell::SoundFormat> sound_format(std::string_view head) {
  if (head.size() >= 12 && head.substr(0, 4) == "RIFF" && head.substr(8, 4) == "WAVE") return shell::SoundFormat::wav;
  if (head.size() >= 12 && head.substr(0, 4) == "FORM" && (head.substr(8, 4) == "AIFF" || head.substr(8, 4) == "AIFC")) {
    return shell::SoundFormat::aiff;
  }
  if (head.size() >= 16 && head.substr(0, 4) == ".snd") {
    auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(head[i])); };
    std::uint32_t encoding = byte(12) << 24 | byte(13) << 16 | byte(14) << 8 | byte(15);
    if (encoding == 1) return shell::SoundFormat::au_mulaw;
    if (encoding == 27) return shell::SoundFormat::au_alaw;
    if (encoding >= 2 && encoding <= 7) return shell::SoundFormat::au;  // linear samples and floats
  }
  return std::nullopt;
}

std::string float_text(float value) {
  char buf[64];
  auto end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed).ptr;
  return std::string(buf, end);
}

Result<json::Ordered> shimeji_sound_play(App& app, const std::string& id, const std::string& name, float volume) {
  std::string_view bare = name;
  while (!bare.empty() && (bare.front() == '/' || bare.front() == '\\')) bare.remove_prefix(1);
  auto relative = safe_relative_path(bare);
  if (!relative) return json::Ordered(nullptr);
  auto found = find_sound(id, *relative);
  if (!found) return json::Ordered(nullptr);
  std::string key = id + "|" + sound_key_name(name) + "|" + float_text(volume);
  float linear = std::min(1.0f, std::pow(10.0f, volume / 20.0f));
  app.shell.run_on_main([&app, key, path = found->path.string(), format = found->format, linear] {
    play(app, key, path, format, linear);
  });
  return json::Ordered(nullptr);
}

Result<json::Ordered> shimeji_sound_stop(App& app, const std::optional<std::string>& id,
                                         const std::optional<std::string>& name) {
  std::optional<std::string> prefix;
  if (id) prefix = *id + "|" + (name ? sound_key_name(*name) + "|" : std::string());
  app.shell.run_on_main([&app, prefix] { stop_where(app, prefix); });
  return json::Ordered(nullptr);
}

}  // namespace wobbin::shimeji

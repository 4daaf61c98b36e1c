// shimeji.json: which characters are out, and whether their sounds are muted.
#include <algorithm>
#include <map>
#include <set>

#include "app/app.h"
#include "app/identity.h"
#include "files/files.h"
#include "shimeji/shimeji.h"
#include "shimeji/store.h"
#include "telemetry/telemetry.h"

namespace wobbin::shimeji {
namespace {

// The cached record, loaded on first use; a file that is missing or does not parse gives the defaults.
Kept& loaded(std::optional<Kept>& cached) {
  if (!cached) {
    cached = Kept{};
    if (auto path = kept_path()) {
      std::size_t skipped = 0;
      bool whole = false;
      if (auto text = files::read_file(*path, 1 << 20)) {
        if (auto kept = parse_kept(*text, &skipped)) {
          cached = std::move(*kept);
          whole = skipped == 0;
        }
      }
      // What could not be read is kept beside the file before the first change replaces it.
      files::note_read(*path, whole);
    }
  }
  return *cached;
}

// Those of `ids` that name a character installed in the store, listed or not, or one that may be:
// of a pack whose folder is there but whose pack.json does not read whole. Each pack is read once,
// however many of its characters are asked for.
std::vector<std::string> installed_among(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  auto dir = shimeji_dir();
  if (!dir) return out;
  constexpr std::string_view prefix = "shimeji:";
  struct Seen {
    std::set<std::string> ids;  // what its pack.json holds
    bool unread = false;        // characters of it may not read
  };
  std::map<std::string, Seen> packs;  // by pack key
  for (const std::string& id : ids) {
    if (!id.starts_with(prefix)) continue;
    std::string key = id.substr(prefix.size(), id.find(':', prefix.size()) - prefix.size());
    auto [pack, fresh] = packs.try_emplace(key);
    if (fresh && is_pack_key(key)) {
      const std::filesystem::path folder = *dir / key;
      std::size_t skipped = 0;
      if (auto read = load_pack(folder, &skipped)) {
        for (Character& c : read->characters) pack->second.ids.insert(std::move(c.id));
        pack->second.unread = keeps_unread(folder, skipped);
      } else {
        std::error_code ec;
        pack->second.unread = std::filesystem::is_directory(std::filesystem::symlink_status(folder, ec));
      }
    }
    if (pack->second.unread || pack->second.ids.contains(id)) out.push_back(id);
  }
  return out;
}

}  // namespace

std::optional<std::filesystem::path> kept_path() { return files::app_data_path(identity::identifier, "shimeji.json"); }

Result<Kept> parse_kept(std::string_view bytes, std::size_t* skipped) {
  auto value = json::parse_parts(bytes);
  if (!value) return value.error();
  auto fields = json::Fields::of(*value, "struct Kept", {"out", "muted"});
  if (!fields) return fields.error();
  // Each id is an entry of its own, and so is the switch: a bad one costs only itself.
  Kept kept;
  std::size_t bad = 0;
  if (const json::Value* out = fields->find("out")) {
    if (out->is_array()) {
      for (const json::Value& e : *out) {
        if (auto id = json::to_string(e)) {
          kept.out.push_back(std::move(*id));
        } else {
          ++bad;
        }
      }
    } else {
      ++bad;
    }
  }
  if (auto muted = fields->optional<bool>("muted", json::to_bool, false)) {
    kept.muted = *muted;
  } else {
    ++bad;
  }
  if (skipped) *skipped = bad;
  return kept;
}

std::string write_kept(const Kept& kept) {
  json::Ordered doc;
  doc["out"] = kept.out;
  doc["muted"] = kept.muted;
  return json::dump(doc);
}

void update_kept(App& app, const std::function<void(Kept&)>& change) {
  app.shimeji.kept.with([&](std::optional<Kept>& cached) {
    Kept& kept = loaded(cached);
    std::string before = write_kept(kept);
    change(kept);
    std::string after = write_kept(kept);
    if (after == before) return;
    auto path = kept_path();
    if (!path) return;  // no data folder: the change stays in memory
    // Replaced whole, never torn; the cached record keeps the change either way.
    if (auto written = files::replace_data_file(*path, after); !written) {
      telemetry::track_error(app, "save", "write_failed", written.error().message);
    }
  });
}

std::vector<std::string> out_list(App& app) {
  auto has = [](const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  };
  // Listed before the lock: the folders may be slow.
  std::vector<std::string> listed{std::string(builtin_id)};
  for (const Character& c : list_characters()) listed.push_back(c.id);
  // A store over its bounds lists only part of what it holds, and a pack whose pack.json does not
  // read lists nothing: a character out past the bounds, or in such a pack, is not shown, but it is
  // still there and stays out in the file. Only one that is gone leaves it.
  std::vector<std::string> unlisted = app.shimeji.kept.with([&](std::optional<Kept>& cached) {
    std::vector<std::string> ids;
    for (const std::string& id : loaded(cached).out) {
      if (!has(listed, id) && !has(ids, id)) ids.push_back(id);
    }
    return ids;
  });
  std::vector<std::string> installed = installed_among(unlisted);
  std::vector<std::string> out;
  update_kept(app, [&](Kept& kept) {
    std::erase_if(kept.out, [&](const std::string& id) { return !has(listed, id) && !has(installed, id); });
    for (const std::string& id : kept.out) {
      if (has(listed, id)) out.push_back(id);
    }
  });
  return out;
}

bool mark_shimeji_out(App& app, const std::string& id) {
  bool marked = false;
  update_kept(app, [&](Kept& kept) {
    if (static_cast<std::size_t>(std::count(kept.out.begin(), kept.out.end(), id)) >= max_copies) return;
    kept.out.push_back(id);
    marked = true;
  });
  return marked;
}

}  // namespace wobbin::shimeji

// The pack import: the key, the staging folder, the folder copy, nested .mascot archives, naming
// the characters, pack.json, and putting the pack in place.
#include "shimeji/import.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include "files/files.h"
#include "shimeji/folders.h"
#include "shimeji/unpack.h"

namespace wobbin::shimeji {
namespace unpack {

// Pairs the system's text for errno with a fixed code; read_failed differs only in its code.
ImportError write_failed(int err) { return ImportError{files::os_error_text(err), "write_failed"}; }
ImportError read_failed(int err) { return ImportError{files::os_error_text(err), "read_failed"}; }

// Every later write is made relative to this descriptor. O_NOFOLLOW makes a root that is itself a
// link fail with write_failed.
std::variant<Destination, ImportError> Destination::open(const std::filesystem::path& root, Budget& budget,
                                                         Messages messages) {
  Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return write_failed(errno);
  return Destination(std::move(fd), budget, std::move(messages));
}

// Each file costs at least entry_cost: a 100-byte file costs 4,096 bytes and a 10,000-byte file
// costs 10,000. Bytes are checked before the entry count, both failures carry the code "too_big",
// and nothing is deducted when either fails.
std::optional<ImportError> Destination::charge_file(std::uint64_t size) {
  std::uint64_t cost = std::max(size, entry_cost);
  if (cost > budget_->bytes) return ImportError{messages_.too_big, "too_big"};
  if (budget_->entries >= budget_->max_entries) return ImportError{messages_.too_many, "too_big"};
  budget_->bytes -= cost;
  ++budget_->entries;
  return std::nullopt;
}

// Walks every component of rel but the last from a copy of the root descriptor, making missing
// folders and opening each without following links. For "img/Cat/shime1.png" it ends holding Cat's
// descriptor; an empty rel returns the root's copy.
std::variant<Fd, ImportError, Taken> Destination::parent_folder(const std::filesystem::path& rel) {
  // A duplicate, so replacing dir step by step never closes root_.
  Fd dir(dup(root_.get()));
  if (!dir) return write_failed(errno);
  std::vector<std::string> parts = path_components(rel);
  if (!parts.empty()) parts.pop_back();
  for (const std::string& part : parts) {
    // Only a folder this call actually made is charged; EEXIST means an earlier entry made it and
    // it was already paid for.
    if (mkdirat(dir.get(), part.c_str(), 0700) == 0) {
      if (entry_cost > budget_->bytes) return ImportError{messages_.too_big, "too_big"};
      if (budget_->entries >= budget_->max_entries) return ImportError{messages_.too_many, "too_big"};
      budget_->bytes -= entry_cost;
      ++budget_->entries;
    } else if (errno != EEXIST) {
      return write_failed(errno);
    }
    Fd next(openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // A file or a link where a folder is expected makes the entry Taken, so the caller can skip it
    // rather than fail the import.
    if (!next && (errno == ENOTDIR || errno == ELOOP)) return Taken{};
    if (!next) return write_failed(errno);
    dir = std::move(next);
  }
  return dir;
}

std::variant<Fd, ImportError, Taken> Destination::create_file(int dir, const std::string& name) {
  // O_TRUNC overwrites an earlier file of the same name; a folder or a link there gives Taken
  // instead.
  Fd fd(openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd && (errno == EISDIR || errno == ELOOP)) return Taken{};
  if (!fd) return write_failed(errno);
  return fd;
}

}  // namespace unpack

namespace {

namespace fs = std::filesystem;
using unpack::Fd;

const char* const no_images_message =
    "There's no shimeji in this. A shimeji has its pictures in a folder (often img/<name>/, named shime1.png, "
    "shime2.png\u2026). If it's a Wobbin Pet download, unzip it and open the .zudiduzoz file inside.";

// Copies a folder tree through directory descriptors, charging the shared budget; the 256 KiB
// buffer is reused for every file.
struct FolderCopy {
  Budget& budget;
  std::vector<char> buffer = std::vector<char>(256 * 1024);
  const std::string too_many = "This folder has too many files to be a shimeji.";
  const std::string too_big = "This folder is too big to be a shimeji.";

  // Charges bytes only; copy counts entries itself, once for every name it lists.
  std::optional<ImportError> charge(std::uint64_t size) {
    std::uint64_t cost = std::max(size, entry_cost);
    if (cost > budget.bytes) return ImportError{too_big, "too_big"};
    budget.bytes -= cost;
    return std::nullopt;
  }

  // Copies at most `size` bytes: what was charged is what is written, even if the file grows.
  std::optional<ImportError> copy_file(int from_dir, const char* name, int to_dir, const std::string& to_name,
                                       std::uint64_t size) {
    // O_NONBLOCK keeps a pipe that replaced the file from blocking the open; O_NOFOLLOW refuses a
    // link.
    Fd in(openat(from_dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!in) return unpack::write_failed(errno);
    struct stat st {};
    if (fstat(in.get(), &st) != 0) return unpack::write_failed(errno);
    if (!S_ISREG(st.st_mode)) return std::nullopt;  // swapped for something else meanwhile
    auto out = unpack::Destination::create_file(to_dir, to_name);
    if (auto* e = std::get_if<ImportError>(&out)) return *e;
    if (std::holds_alternative<unpack::Taken>(out)) return std::nullopt;
    // The descriptor stays owned by out and closes when this method returns.
    int to = std::get<Fd>(out).get();
    std::uint64_t left = size;
    while (left > 0) {
      // Reads at most the smaller of the buffer and what is left: a 600 KiB file is read as 256,
      // 256 and 88 KiB.
      ssize_t n = read(in.get(), buffer.data(), static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return unpack::write_failed(errno);
      // A file that shrank ends early, and the copy is simply shorter.
      if (n == 0) break;
      if (int err = files::write_all(to, buffer.data(), static_cast<std::size_t>(n)); err != 0) {
        return unpack::write_failed(err);
      }
      left -= static_cast<std::uint64_t>(n);
    }
    return std::nullopt;
  }

  std::optional<ImportError> copy(int from, int to, std::size_t depth) {
    // Names first: the listing is closed before going deeper, so open folders stay few.
    std::vector<std::string> names;
    {
      // closedir closes the descriptor it was given, so the listing works on a duplicate and from
      // stays usable for fstatat and openat below.
      int listing = dup(from);
      if (listing < 0) return unpack::read_failed(errno);
      DIR* d = fdopendir(listing);
      if (!d) {
        int err = errno;
        close(listing);
        return unpack::read_failed(err);
      }
      // The duplicate shares its read position with from, so the listing starts at the first
      // entry.
      rewinddir(d);
      while (dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
      }
      closedir(d);
    }
    // Names that pack.json could not hold are cleaned; one that then equals another name of the
    // folder is left out, and the entry that had the name first keeps it.
    std::set<std::string> taken;
    // Names already clean are reserved first, so a cleaned name can never displace one that exists
    // as it is.
    for (const std::string& name : names) {
      if (clean_name(name) == name) taken.insert(name);
    }
    for (const std::string& name : names) {
      // Counted before any skip, so left-out names, links and devices also use up entries; with a
      // limit of 20,000, the 20,001st name fails.
      if (++budget.entries > budget.max_entries) return ImportError{too_many, "too_big"};
      std::string target = clean_name(name);
      // A name cleaned to one already reserved is left out; of two names cleaning to the same
      // result, the first listed keeps it.
      if (target != name && !taken.insert(target).second) continue;
      struct stat st {};
      if (fstatat(from, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return unpack::read_failed(errno);
      if (S_ISREG(st.st_mode)) {
        // Only at the top is pack.json skipped; deeper files of that name are copied.
        if (depth == 0 && target == "pack.json") continue;  // the store's own name
        // A negative size is charged and copied as 0.
        auto size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
        if (auto e = charge(size)) return e;
        if (auto e = copy_file(from, name.c_str(), to, target, size)) return e;
      } else if (S_ISDIR(st.st_mode)) {
        // Counting the source as depth 0, folders are entered down to depth max_depth - 1; a
        // deeper folder and everything in it is left out.
        if (depth + 1 >= max_depth) continue;  // deeper than any pack needs
        if (auto e = charge(0)) return e;
        // An existing folder of that name is reused.
        if (mkdirat(to, target.c_str(), 0700) != 0 && errno != EEXIST) return unpack::write_failed(errno);
        Fd sub_from(openat(from, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub_from) return unpack::read_failed(errno);
        Fd sub_to(openat(to, target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub_to) return unpack::write_failed(errno);
        if (auto e = copy(sub_from.get(), sub_to.get(), depth + 1)) return e;
      }
      // Links, devices, sockets and pipes are counted but never copied.
    }
    return std::nullopt;
  }
};

// 1000 as "1,000".
std::string with_commas(std::size_t n) {
  const std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// Always 16 lowercase hex digits, zero-padded; the 17th byte holds the terminator.
std::string hex16(std::uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

// The nested .mascot archives found after unpacking, each unpacked beside itself.
void unpack_nested(const fs::path& staging, Budget& budget) {
  // Listed once, so .mascot files that come out of a nested archive are not unpacked in turn.
  std::vector<fs::path> files;
  list_files_recursive(staging, files);
  for (const fs::path& file : files) {
    auto ext = path_extension(file);
    if (!ext || !equals_ascii_ci(*ext, "mascot")) continue;
    struct stat st {};
    // lstat, so a link named .mascot is skipped rather than followed.
    if (lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const std::string& native = file.native();
    // Drops the dot and extension: "a/Pet.MASCOT" unpacks into "a/Pet".
    fs::path dest = native.substr(0, native.size() - ext->size() - 1);
    // A damaged nested archive is not an error: what it wrote stays, and so does the archive.
    if (!extract_pack_zip(file, dest, budget, false)) unlink(file.c_str());
  }
}

}  // namespace

// The top is opened following links; dest and everything below the top are opened without
// following them.
std::optional<ImportError> copy_pack_folder(const fs::path& source, const fs::path& dest, Budget& budget) {
  std::error_code ec;
  fs::create_directories(dest, ec);
  if (ec) return ImportError{ec.message(), "write_failed"};
  // The source itself may be a link the user chose; nothing below it is followed.
  Fd from(open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!from) return unpack::read_failed(errno);
  Fd to(open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!to) return unpack::write_failed(errno);
  FolderCopy copy{budget};
  return copy.copy(from.get(), to.get(), 0);
}

ImportError bad_zip_error() { return ImportError{"This zip can't be opened. It may be damaged.", "bad_archive"}; }

// The FNV-1a 64 offset basis and prime, over the source path's bytes after lossy_text.
std::string pack_key(const std::string& source) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : lossy_text(source)) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  struct stat st {};
  // The size, rotated left 17 bits, changes the key, so one path with a different size gets
  // another folder; a failed stat leaves the path hash alone.
  if (stat(source.c_str(), &st) == 0) hash ^= std::rotl(static_cast<std::uint64_t>(st.st_size), 17);
  return hex16(hash);
}

Imported import_shimeji_pack(const fs::path& shimeji_folder, const std::string& source) {
  // Two imports of one source would share their folders; imports and pack edits take turns.
  std::lock_guard hold(store_lock());
  auto failed = [](ImportError e) {
    Imported out;
    out.error = std::move(e);
    return out;
  };

  // staging and aside both start with staging_prefix, so neither can be taken for a finished pack
  // folder named by its bare key.
  const std::string key = pack_key(source);
  const fs::path staging = shimeji_folder / (std::string(staging_prefix) + key);
  const fs::path final_folder = shimeji_folder / key;
  const fs::path aside = shimeji_folder / (std::string(staging_prefix) + key + ".old");

  (void)files::remove_tree(staging);
  if (mkdir(staging.c_str(), 0700) != 0) return failed(unpack::write_failed(errno));
  auto drop_staging = [&] { (void)files::remove_tree(staging); };

  Budget budget;
  std::optional<ImportError> error;
  struct stat st {};
  auto ext = path_extension(source);
  // stat follows links, so a link to a folder is copied as a folder; anything else that is not
  // .rar, .mascot included, is opened as a zip.
  if (stat(source.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    error = copy_pack_folder(source, staging, budget);
  } else if (ext && equals_ascii_ci(*ext, "rar")) {
    error = extract_pack_rar(source, staging, budget);
  } else {
    error = extract_pack_zip(source, staging, budget, true);
  }
  if (error) {
    drop_staging();
    return failed(std::move(*error));
  }

  // Nested archives draw on the same budget; their failures never fail the import.
  unpack_nested(staging, budget);

  std::vector<fs::path> roots = find_pack_roots(staging);
  if (roots.empty()) {
    drop_staging();
    return failed(ImportError{no_images_message, "no_images"});
  }
  if (roots.size() > max_pack_characters) {
    drop_staging();
    return failed(ImportError{"This pack has too many characters. A shimeji pack can have up to " +
                                  with_commas(max_pack_characters) + ".",
                              "too_big"});
  }

  // Everything is named while the pack is still staged, so it appears whole or not at all.
  Pack pack;
  pack.name = file_name_string(source);
  for (std::size_t i = 0; i < roots.size(); ++i) {
    const fs::path& root = roots[i];
    Character c;
    // i indexes the sorted roots before the reads_back filter, so a dropped character leaves a
    // gap: ids 0 and 2 if root 1 is dropped.
    c.id = "shimeji:" + key + ":" + std::to_string(i);
    c.name = character_name(staging, root, source);
    // Relative to staging, so the path stays valid once staging is renamed to final_folder.
    c.dir = relative_slash_path(staging, root);
    if (auto xml = find_character_xml(staging, root, XmlKind::actions)) c.actions = relative_slash_path(staging, *xml);
    if (auto xml = find_character_xml(staging, root, XmlKind::behaviors)) {
      c.behaviors = relative_slash_path(staging, *xml);
    }
    // One character that pack.json could not name must not hide the others.
    if (reads_back(c)) pack.characters.push_back(std::move(c));
  }
  if (pack.characters.empty()) {
    drop_staging();
    return failed(ImportError{no_images_message, "no_images"});
  }
  // The store's bound counts what it lists besides an earlier import of this source.
  std::size_t others = 0;
  const std::string own = "shimeji:" + key + ":";
  // The trailing colon keeps the prefix to this key's ids; those characters are about to be
  // replaced, so they are not counted. With 990 others, 20 new characters need a bound of at least
  // 1,010.
  for (const Character& c : list_characters(shimeji_folder)) others += c.id.starts_with(own) ? 0 : 1;
  if (others + pack.characters.size() > max_store_characters) {
    drop_staging();
    return failed(ImportError{"There's no room for this pack: Wobbin Pet keeps up to " +
                                  with_commas(max_store_characters) + " shimeji characters, and you have " +
                                  with_commas(others) + ". Delete some to make room (More \u2192 Delete a pet).",
                              "store_full"});
  }
  if (auto saved = save_pack(staging, pack); !saved) {
    drop_staging();
    return failed(ImportError{saved.error().message, "write_failed"});
  }

  // An earlier pack with this key steps aside until the new one is in place.
  (void)files::remove_tree(aside);
  // ENOENT just means no earlier pack has this key.
  bool replacing = rename(final_folder.c_str(), aside.c_str()) == 0;
  if (!replacing && errno != ENOENT) {
    int err = errno;
    drop_staging();
    return failed(unpack::write_failed(err));
  }
  if (rename(staging.c_str(), final_folder.c_str()) != 0) {
    int err = errno;
    // Puts the earlier pack back; the result of that rename is not checked.
    if (replacing) rename(aside.c_str(), final_folder.c_str());
    drop_staging();
    return failed(unpack::write_failed(err));
  }
  // The earlier pack is removed only once the new one is in place.
  if (replacing) (void)files::remove_tree(aside);

  Imported out;
  out.characters = std::move(pack.characters);
  return out;
}

}  // namespace wobbin::shimeji

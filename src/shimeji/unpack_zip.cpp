// ZIP and .mascot archives through libzip. An entry's data is streamed to disk in chunks and never
// trusted to be as long as the archive says: one byte more or less than declared is damage.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <memory>
#include <vector>

#include "shimeji/folders.h"
#include "shimeji/unpack.h"

namespace wobbin::shimeji {

std::string unpack::name_text(std::string_view raw) {
  if (lossy_text(raw) == raw) return std::string(raw);
  std::string out;
  for (unsigned char c : raw) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xc0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return out;
}

namespace {

namespace fs = std::filesystem;
using unpack::Fd;
using unpack::too_big;

const char* const too_many = "This zip has too many files to be a shimeji.";

struct ArchiveCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct EntryCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Streams one entry into `out`. False when the data is damaged or not exactly `size` bytes long.
bool copy_entry(zip_file_t* entry, int out, std::uint64_t size, std::vector<char>& buffer, int& write_error) {
  std::uint64_t total = 0;
  for (;;) {
    // Never ask for more than one byte past the declared size.
    std::uint64_t want = std::min<std::uint64_t>(buffer.size(), size + 1 - total);
    zip_int64_t n = zip_fread(entry, buffer.data(), want);
    if (n < 0) return false;
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > size) return false;
    if (int err = files::write_all(out, buffer.data(), static_cast<std::size_t>(n)); err != 0) {
      write_error = err;
      return false;
    }
  }
  return total == size;
}

}  // namespace

std::optional<ImportError> extract_pack_zip(const fs::path& archive, const fs::path& dest, Budget& budget, bool top) {
  // A nested archive lies inside the staging folder and is never reached through a link.
  Fd fd(open(archive.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (top ? 0 : O_NOFOLLOW)));
  if (!fd) return unpack::read_failed(errno);
  int zerr = 0;
  std::unique_ptr<zip_t, ArchiveCloser> zip(zip_fdopen(fd.get(), ZIP_RDONLY, &zerr));
  if (!zip) return bad_zip_error();
  fd.release();  // libzip closed it, keeping its own copy

  zip_int64_t count = zip_get_num_entries(zip.get(), 0);
  if (count < 0) return bad_zip_error();
  if (count > static_cast<zip_int64_t>(budget.max_entries)) return ImportError{too_many, "too_big"};

  // A nested archive's folder (Cat.mascot unpacks into Cat) counts like any folder it would make.
  if (!top) {
    if (mkdir(dest.c_str(), 0700) == 0) {
      if (entry_cost > budget.bytes) return ImportError{too_big, "too_big"};
      if (budget.entries >= budget.max_entries) return ImportError{too_many, "too_big"};
      budget.bytes -= entry_cost;
      ++budget.entries;
    } else if (errno != EEXIST) {
      return unpack::write_failed(errno);
    }
  }
  auto opened = unpack::Destination::open(dest, budget, {too_many, too_big});
  if (auto* e = std::get_if<ImportError>(&opened)) return *e;
  auto& out = std::get<unpack::Destination>(opened);
  std::vector<char> buffer(256 * 1024);

  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip.get(), i, 0, &st) != 0) return bad_zip_error();
    std::unique_ptr<zip_file_t, EntryCloser> entry(zip_fopen_index(zip.get(), i, 0));
    if (!entry) return bad_zip_error();
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) return bad_zip_error();

    const char* raw = zip_get_name(zip.get(), i, ZIP_FL_ENC_RAW);
    if (!raw) return bad_zip_error();
    std::string_view name(raw);
    if (name.empty() || name.back() == '/' || name.back() == '\\') continue;  // folders come with their files
    auto rel = safe_relative_path(unpack::name_text(name));
    if (!rel) continue;
    if (top && rel->native() == "pack.json") continue;  // the store's own name

    if (!(st.valid & ZIP_STAT_SIZE)) return bad_zip_error();
    if (auto e = out.charge_file(st.size)) return e;
    auto parent = out.parent_folder(*rel);
    if (auto* e = std::get_if<ImportError>(&parent)) return *e;
    if (std::holds_alternative<unpack::Taken>(parent)) continue;
    int dir = std::get<Fd>(parent).get();
    if (!(st.valid & ZIP_STAT_COMP_METHOD) || (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE)) {
      return bad_zip_error();
    }
    const std::string leaf = rel->filename().native();
    auto file = unpack::Destination::create_file(dir, leaf);
    if (auto* e = std::get_if<ImportError>(&file)) return *e;
    if (std::holds_alternative<unpack::Taken>(file)) continue;
    int write_error = 0;
    bool ok = copy_entry(entry.get(), std::get<Fd>(file).get(), st.size, buffer, write_error);
    if (!ok) {
      unlinkat(dir, leaf.c_str(), 0);  // no torn pictures
      if (write_error) return unpack::write_failed(write_error);
      return bad_zip_error();
    }
  }
  return std::nullopt;
}

}  // namespace wobbin::shimeji

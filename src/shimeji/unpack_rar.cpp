// RAR archives through libunrar's C interface. Links are never made: link headers are skipped, and
// whatever an entry turns out to be is checked before it takes its place. Each entry is unpacked
// under a fixed plain name in the destination and then renamed, so the library never has to turn
// a pack's names into paths itself.
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cwchar>
#include <memory>

#define _UNIX
#include <unrar/dll.hpp>

#include "files/files.h"
#include "shimeji/folders.h"
#include "shimeji/unpack.h"

namespace wobbin::shimeji {
namespace {

namespace fs = std::filesystem;
using unpack::Fd;
using unpack::too_big;

const char* const bad_rar = "This .rar can't be opened. It may be damaged, or protected with a password.";
const char* const part_name = ".unrar-part";

constexpr unsigned host_windows = 2;
constexpr unsigned host_unix = 3;
constexpr unsigned windows_reparse_point = 0x400;

ImportError bad_archive() { return ImportError{bad_rar, "bad_archive"}; }

// What the callback knows and keeps.
struct Session {
  std::wstring volume;             // the last volume the library offered
  std::uint64_t declared = 0;      // the entry being unpacked: its declared size
  std::uint64_t unpacked = 0;      // and what came out so far
};

int CALLBACK on_message(UINT msg, LPARAM user, LPARAM p1, LPARAM p2) {
  auto* s = reinterpret_cast<Session*>(user);
  switch (msg) {
    case UCM_CHANGEVOLUMEW: {
      const auto* name = reinterpret_cast<const wchar_t*>(p1);
      s->volume.assign(name, wcsnlen(name, 2048));
      return p2 == RAR_VOL_ASK ? -1 : 0;  // a missing volume ends the unpacking
    }
    case UCM_PROCESSDATA:
      // More data than the header declared: stop rather than believe it.
      s->unpacked += static_cast<std::uint64_t>(p2);
      return s->unpacked > s->declared ? -1 : 0;
    default:
      return 0;  // no password is ever given
  }
}

std::wstring wide(std::string_view utf8) {
  std::wstring out;
  std::size_t i = 0;
  while (i < utf8.size()) {
    auto b = static_cast<unsigned char>(utf8[i]);
    std::size_t len = b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
    for (std::size_t k = 1; k < len && i + k < utf8.size(); ++k) {
      c = (c << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3f);
    }
    out += static_cast<wchar_t>(c);
    i += len;
  }
  return out;
}

// What rar does with a name it cannot read in its locale's character set (every byte above ASCII
// in the POSIX locale): each such byte b is kept as U+E000 + b, and U+FFFE marks the name.
constexpr std::uint32_t mapped_mark = 0xfffe;
constexpr std::uint32_t mapped_bytes = 0xe000;

// A header's name as UTF-8; what is not a Unicode scalar value becomes U+FFFD. A marked name is
// read as its bytes were: UTF-8 when they are, else Latin-1, as a ZIP's names are.
std::string narrow(const wchar_t* name, std::size_t max) {
  const std::size_t length = wcsnlen(name, max);
  const bool marked = std::find(name, name + length, static_cast<wchar_t>(mapped_mark)) != name + length;
  std::string out;
  for (std::size_t i = 0; i < length; ++i) {
    auto c = static_cast<std::uint32_t>(name[i]);
    if (marked && c == mapped_mark) continue;
    // Only bytes above ASCII are ever kept so: a mapped "/" or "." is not one.
    if (marked && c >= mapped_bytes + 0x80 && c <= mapped_bytes + 0xff) {
      out += static_cast<char>(c - mapped_bytes);
      continue;
    }
    if (c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) c = 0xfffd;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xc0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xe0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return marked ? unpack::name_text(out) : out;
}

bool is_link(const RARHeaderDataEx& h) {
  if (h.RedirType != 0) return true;
  if (h.HostOS == host_unix && S_ISLNK(h.FileAttr)) return true;
  return h.HostOS == host_windows && (h.FileAttr & windows_reparse_point);
}

// The library turns wide names into file names with the thread's locale: UTF-8 for the archive's
// own name (and so for the names of its further volumes), for this thread only.
class Utf8Locale {
 public:
  Utf8Locale() {
    loc_ = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    if (loc_) old_ = uselocale(loc_);
  }
  ~Utf8Locale() {
    if (loc_) {
      uselocale(old_);
      freelocale(loc_);
    }
  }
  Utf8Locale(const Utf8Locale&) = delete;
  Utf8Locale& operator=(const Utf8Locale&) = delete;

 private:
  locale_t loc_ = nullptr;
  locale_t old_ = nullptr;
};

struct Closer {
  void operator()(void* h) const { RARCloseArchive(h); }
};

}  // namespace

std::optional<ImportError> extract_pack_rar(const fs::path& archive, const fs::path& dest, Budget& budget) {
  Utf8Locale utf8;
  auto opened = unpack::Destination::open(dest, budget, {too_big, too_big});
  if (auto* e = std::get_if<ImportError>(&opened)) return *e;
  auto& out = std::get<unpack::Destination>(opened);
  const int root = out.root_fd();

  // A name that is not UTF-8 cannot go through the library's conversion: it opens the file we
  // opened instead (such an archive's further volumes are then not found).
  std::wstring arc_name;
  Fd source;
  if (lossy_text(archive.native()) == archive.native()) {
    arc_name = wide(archive.native());
  } else {
    source = Fd(open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    if (!source) return bad_archive();
    arc_name = wide("/proc/self/fd/" + std::to_string(source.get()));
  }
  // Every entry is written as this file first: a plain name, reached through our own open folder.
  // The folder is also given as the destination folder: the library leaves the links on that
  // part of the path alone (it would delete links it finds on the rest of the path).
  const std::string folder = "/proc/self/fd/" + std::to_string(root);
  std::wstring folder_w = wide(folder);
  std::wstring part = wide(folder + "/" + part_name);

  RAROpenArchiveDataEx data{};
  data.ArcNameW = arc_name.data();
  data.OpenMode = RAR_OM_EXTRACT;
  HANDLE raw = RAROpenArchiveEx(&data);
  std::unique_ptr<void, Closer> handle(raw);
  if (!raw || data.OpenResult != ERAR_SUCCESS) return bad_archive();

  Session session;
  auto header = std::make_unique<RARHeaderDataEx>();
  std::uint32_t headers = 0;
  for (;;) {
    RARSetCallback(raw, on_message, reinterpret_cast<LPARAM>(&session));
    *header = RARHeaderDataEx{};
    int r = RARReadHeaderEx(raw, header.get());
    if (r == ERAR_END_ARCHIVE) break;
    if (r != ERAR_SUCCESS) return bad_archive();

    header->FileNameW[std::size(header->FileNameW) - 1] = 0;
    std::string name = narrow(header->FileNameW, std::size(header->FileNameW));
    std::uint64_t size = (static_cast<std::uint64_t>(header->UnpSizeHigh) << 32) | header->UnpSize;
    bool folder = header->Flags & RHDF_DIRECTORY;

    if (headers >= budget.max_entries || size > budget.bytes) return ImportError{too_big, "too_big"};
    ++headers;

    auto skip_entry = [&] {
      RARSetCallback(raw, on_message, reinterpret_cast<LPARAM>(&session));
      return RARProcessFileW(raw, RAR_SKIP, nullptr, nullptr) == ERAR_SUCCESS;
    };
    auto rel = safe_relative_path(name);
    bool skip = folder || is_link(*header) || !rel || (rel->native() == "pack.json");
    if (skip) {
      if (!skip_entry()) return bad_archive();
      continue;
    }

    if (auto e = out.charge_file(size)) return e;
    auto parent = out.parent_folder(*rel);
    if (auto* e = std::get_if<ImportError>(&parent)) return *e;
    if (std::holds_alternative<unpack::Taken>(parent)) {
      if (!skip_entry()) return bad_archive();
      continue;
    }
    int dir = std::get<Fd>(parent).get();
    const std::string leaf = rel->filename().native();

    (void)files::remove_tree(dest / part_name);
    session.declared = size;
    session.unpacked = 0;
    RARSetCallback(raw, on_message, reinterpret_cast<LPARAM>(&session));
    if (RARProcessFileW(raw, RAR_EXTRACT, folder_w.data(), part.data()) != ERAR_SUCCESS) {
      (void)files::remove_tree(dest / part_name);
      return bad_archive();
    }
    // Only a regular file takes its place, and it is the user's alone.
    struct stat st {};
    if (fstatat(root, part_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode)) {
      (void)files::remove_tree(dest / part_name);
      continue;
    }
    if (fchmodat(root, part_name, 0600, 0) != 0 || renameat(root, part_name, dir, leaf.c_str()) != 0) {
      int err = errno;
      (void)files::remove_tree(dest / part_name);
      if (err == EISDIR) continue;  // a folder has the name: left out, like the ZIP's
      return unpack::write_failed(err);
    }
  }
  return std::nullopt;
}

}  // namespace wobbin::shimeji

/*
 * Walks an unpacked shimeji pack on disk to find the folders holding a character's frames, give
 * each character a display name and locate its actions and behaviours XML. Paths are compared,
 * sorted and prefix-tested as component lists from split, so doubled slashes, trailing slashes and
 * inner "." parts make no difference. find_entry adds a lookup that ignores letter case.
 * find_pack_roots feeds the roots that character_name and find_character_xml take, and those two
 * search conf folders near each root. Every file read goes through open_regular, which refuses a
 * final-component link and anything not a regular file, and each reader caps how many bytes it
 * takes.
 */
#include "shimeji/folders.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <set>

namespace wobbin::shimeji {
namespace {

using Parts = std::vector<std::string_view>;

// The components of a path as views into its own string (see path_components).
Parts split(const std::string& s) {
  Parts out;
  std::size_t i = 0;
  // A leading "/" becomes a component of its own, so an absolute path never equals a relative one.
  if (!s.empty() && s[0] == '/') {
    out.emplace_back(s.data(), 1);
    i = 1;
  }
  // A "." is kept only as the first part of a relative path: "./a" gives ".","a" while "a/./b"
  // gives "a","b".
  bool first = out.empty();
  // The "<=" lets the text after the last slash be taken; "a/b/" yields an empty tail that is
  // dropped, and "" gives no parts.
  while (i <= s.size()) {
    std::size_t end = s.find('/', i);
    if (end == std::string::npos) end = s.size();
    std::string_view part(s.data() + i, end - i);
    if (!part.empty() && (part != "." || first)) out.push_back(part);
    first = false;
    i = end + 1;
  }
  return out;
}

bool is_normal(std::string_view part) { return part != "/" && part != "." && part != ".."; }

fs::path join(Parts::const_iterator begin, Parts::const_iterator end) {
  std::string s;
  for (auto it = begin; it != end; ++it) {
    // No separator goes right after the root, so {"/","a"} joins to "/a", not "//a".
    if (!s.empty() && s != "/") s += '/';
    s.append(it->data(), it->size());
  }
  return fs::path(s);
}

// One path's components joined again: the key under which a folder is recognised.
std::string normal_form(const fs::path& p) {
  Parts parts = split(p.native());
  return join(parts.begin(), parts.end()).native();
}

bool is_kind(const fs::path& p, EntryKind kind) {
  struct stat st {};
  // lstat does not follow links, so a link counts as neither folder nor file.
  if (lstat(p.c_str(), &st) != 0) return false;
  return kind == EntryKind::folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
}

bool is_folder(const fs::path& p) { return is_kind(p, EntryKind::folder); }

// Case folded the way a case-insensitive file system compares names.
std::string folded(std::string_view name) {
  // g_utf8_casefold needs valid UTF-8; for any other name only ASCII letters are folded.
  if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr)) {
    std::string out(name);
    for (char& c : out) c = static_cast<char>(g_ascii_tolower(c));
    return out;
  }
  gchar* f = g_utf8_casefold(name.data(), static_cast<gssize>(name.size()));
  std::string out = f;
  g_free(f);
  return out;
}

// "shime", one or more ASCII digits, ".png", in any ASCII case.
bool is_frame_name(std::string_view name) {
  // The shortest match is "shime0.png", which is 10 bytes.
  if (name.size() < 10 || !equals_ascii_ci(name.substr(0, 5), "shime") ||
      !equals_ascii_ci(name.substr(name.size() - 4), ".png")) {
    return false;
  }
  // The digits lie between the 5-byte prefix and the 4-byte suffix; "shime12.png" (11 bytes) gives
  // "12".
  std::string_view digits = name.substr(5, name.size() - 9);
  return !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Reads at most `limit` bytes of a regular file; empty when it cannot be read.
std::optional<std::string> read_head(const fs::path& file, std::size_t limit) {
  auto f = open_regular(file);
  if (!f) return std::nullopt;
  std::string out;
  // The buffer is sized to the smaller of the limit and the size at opening, so a file that grows
  // later is not read past that size.
  out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit, f->size)));
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = read(f->fd.get(), out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    // A file that shrank ends early; the resize below keeps only the bytes actually read.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

// Unicode white space (the White_Space property).
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// Decodes the scalar at `i` of valid UTF-8 and its length.
char32_t scalar_at(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  // The length comes from the lead byte alone. Continuation bytes are not checked, so `s` must be
  // valid UTF-8 with `i` on a lead byte. For example, 0xE5 gives 3 bytes and keeps its low 4 bits.
  len = b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  return c;
}

std::string_view trim(std::string_view s) {
  std::size_t len = 0;
  while (!s.empty() && is_space(scalar_at(s, 0, len))) s.remove_prefix(len);
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) --start;
    if (!is_space(scalar_at(s, start, len))) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

std::size_t scalar_count(std::string_view s) {
  // Counts only bytes that are not continuation bytes, which for valid UTF-8 is the scalar count:
  // "名前" has 6 bytes and gives 2.
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }));
}

// The longest name, in scalars, accepted from an info.xml.
constexpr std::size_t max_name = 80;
constexpr std::size_t info_read_limit = 1 << 20;  // a name is near the top; the rest is never needed

// The name an info.xml gives, if any: the Name or 名前 element of its Information section.
std::optional<std::string> name_from_info(std::string_view text) {
  // Only text from the first "<Information" on is searched, and it is cut at the closing tag, so a
  // later Name outside the section is ignored.
  auto start = text.find("<Information");
  if (start == std::string_view::npos) return std::nullopt;
  std::string_view section = text.substr(start);
  if (auto end = section.find("</Information>"); end != std::string_view::npos) section = section.substr(0, end);
  // Name is tried before 名前. An empty or too-long value falls through to the next tag.
  for (std::string_view tag : {std::string_view("Name"), std::string_view("名前")}) {
    // The open tag must appear exactly, so a tag carrying attributes does not match.
    std::string open = "<" + std::string(tag) + ">";
    auto p = section.find(open);
    if (p == std::string_view::npos) continue;
    std::string_view after = section.substr(p + open.size());
    auto q = after.find("</" + std::string(tag) + ">");
    if (q == std::string_view::npos) continue;
    std::string_view v = trim(after.substr(0, q));
    while (v.starts_with("<![CDATA[")) v.remove_prefix(9);
    while (v.ends_with("]]>")) v.remove_suffix(3);
    // The CDATA wrapper is peeled and the inside trimmed again: "<Name> <![CDATA[ Mika ]]>
    // </Name>" gives "Mika".
    v = trim(v);
    if (!v.empty() && scalar_count(v) <= max_name) return std::string(v);
  }
  return std::nullopt;
}

// The last component's stem: without its final extension; a name whose only dot is its first
// byte keeps it.
std::string file_stem(const fs::path& path) {
  Parts parts = split(path.native());
  // "..", "." and the root give an empty stem.
  if (parts.empty() || !is_normal(parts.back())) return {};
  std::string_view name = parts.back();
  auto dot = name.rfind('.');
  // "pack.tar.gz" gives "pack.tar"; ".hidden" stays whole.
  if (dot != std::string_view::npos && dot != 0) name = name.substr(0, dot);
  return lossy_text(name);
}

// Compares component lists, so "a//b/" equals "a/b".
bool same_path(const fs::path& a, const fs::path& b) { return split(a.native()) == split(b.native()); }

// How much of an XML file's start is searched for the UTF-8 root tags.
constexpr std::size_t head_bytes = 65'536;

// Whether `text` holds one of the needles.
bool holds_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return text.find(n) != std::string_view::npos; });
}

}  // namespace

std::string lossy_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // U+FFFD encoded as UTF-8.
  const char* replacement = "\xef\xbf\xbd";
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xbf;
    // Lead bytes 0xC0, 0xC1, 0x80–0xBF and 0xF5 and above leave len at 0 and are each replaced
    // alone.
    if (b >= 0xc2 && b <= 0xdf) {
      len = 2;
    } else if (b >= 0xe0 && b <= 0xef) {
      len = 3;
      // The narrowed second-byte ranges reject overlong forms (after E0 and F0), surrogates (after
      // ED) and scalars above U+10FFFF (after F4).
      if (b == 0xe0) lo = 0xa0;
      if (b == 0xed) hi = 0x9f;
    } else if (b >= 0xf0 && b <= 0xf4) {
      len = 4;
      if (b == 0xf0) lo = 0x90;
      if (b == 0xf4) hi = 0x8f;
    }
    if (len == 0) {
      out += replacement;
      ++i;
      continue;
    }
    // The longest start of a valid sequence is replaced as one.
    std::size_t k = 1;
    // The scan stops at the first byte out of range or at the end of the input.
    while (k < len && i + k < s.size()) {
      auto c = static_cast<unsigned char>(s[i + k]);
      bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xbf);
      if (!ok) break;
      ++k;
    }
    if (k == len) {
      out.append(s.data() + i, len);
    } else {
      out += replacement;
    }
    // A broken start counts as one replacement and the byte that broke it is read again as a new
    // start. For "\xE5\x8B" followed by "A", k stops at 2, one U+FFFD is written and "A" is then
    // copied.
    i += k;
  }
  return out;
}

std::vector<std::string> path_components(const fs::path& path) {
  Parts parts = split(path.native());
  // The views are copied into strings, since they point into the path's own storage.
  return {parts.begin(), parts.end()};
}

std::optional<fs::path> parent_path(const fs::path& path) {
  Parts parts = split(path.native());
  // The root and the empty path have no parent; "a" has the empty path as its parent and "/a" has
  // "/".
  if (parts.empty() || parts.back() == "/") return std::nullopt;
  return join(parts.begin(), parts.end() - 1);
}

bool path_less(const fs::path& a, const fs::path& b) {
  Parts pa = split(a.native()), pb = split(b.native());
  // Comparing component by component sorts "a/b" before "a-b", although byte order would put '-'
  // before '/'.
  return std::lexicographical_compare(pa.begin(), pa.end(), pb.begin(), pb.end());
}

void sort_paths(std::vector<fs::path>& paths) {
  std::vector<std::pair<std::vector<std::string>, fs::path>> keyed;
  keyed.reserve(paths.size());
  // Each key is built before its path is moved out.
  for (fs::path& p : paths) keyed.emplace_back(path_components(p), std::move(p));
  std::sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  // Paths with equal component lists collapse to one of them, so "a/b" and "a//b/" leave a single
  // entry.
  keyed.erase(std::unique(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) { return x.first == y.first; }),
              keyed.end());
  paths.clear();
  for (auto& [key, p] : keyed) paths.push_back(std::move(p));
}

bool lies_inside(const fs::path& f, const fs::path& a) {
  Parts pf = split(f.native()), pa = split(a.native());
  // A prefix on components rather than bytes, so "/x/ab" is not inside "/x/a".
  return pf.size() <= pa.size() && std::equal(pf.begin(), pf.end(), pa.begin());
}

std::string file_name_string(const fs::path& path) {
  Parts parts = split(path.native());
  if (parts.empty() || !is_normal(parts.back())) return {};
  return lossy_text(parts.back());
}

std::optional<std::string> path_extension(const fs::path& path) {
  Parts parts = split(path.native());
  if (parts.empty() || !is_normal(parts.back())) return std::nullopt;
  std::string_view name = parts.back();
  auto dot = name.rfind('.');
  // ".png" alone has no extension; "a." gives an empty extension.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string_view ext = name.substr(dot + 1);
  // An extension that is not valid UTF-8 would be changed by lossy_text, so it yields none.
  if (lossy_text(ext) != ext) return std::nullopt;
  return std::string(ext);
}

bool equals_ascii_ci(std::string_view a, std::string_view b) {
  // g_ascii_tolower leaves non-ASCII bytes unchanged, so those must match exactly.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return g_ascii_tolower(x) == g_ascii_tolower(y);
         });
}

std::string relative_slash_path(const fs::path& f, const fs::path& path) {
  std::string text;
  if (lies_inside(f, path)) {
    Parts pf = split(f.native()), pp = split(path.native());
    // Drops as many leading components as F has.
    text = join(pp.begin() + static_cast<std::ptrdiff_t>(pf.size()), pp.end()).native();
  } else {
    text = path.native();
  }
  text = lossy_text(text);
  // Backslashes become separators only after the bytes are made text.
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

std::string clean_name(std::string_view name) {
  std::string text = lossy_text(name);
  for (char& c : text) {
    auto b = static_cast<unsigned char>(c);
    // Only single ASCII bytes are replaced, so the UTF-8 stays valid.
    if (b < 0x20 || b == 0x7f || c == '\\') c = '_';
  }
  // Replacement characters can make a name longer than the file system allows.
  std::size_t end = std::min(text.size(), max_name_bytes);
  while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
  // The cut at max_name_bytes is first moved back to a lead byte, so a character straddling byte
  // 255 is dropped whole.
  text.resize(end);
  return text;
}

std::optional<fs::path> safe_relative_path(std::string_view name) {
  std::string s(name);
  // Backslashes are turned into slashes before the leading-slash test, so a name starting with "\"
  // counts as absolute too.
  std::replace(s.begin(), s.end(), '\\', '/');
  if (s.starts_with('/')) return std::nullopt;
  fs::path out;
  std::size_t depth = 0;
  std::size_t i = 0;
  while (i <= s.size()) {
    std::size_t end = s.find('/', i);
    if (end == std::string::npos) end = s.size();
    std::string_view part(s.data() + i, end - i);
    i = end + 1;
    // Empty and "." parts are skipped: "a//./b" gives "a/b".
    if (part.empty() || part == ".") continue;
    // Only kept components count toward max_depth; depth is not raised once ".." or a long part
    // has already failed.
    if (part == ".." || part.size() > max_name_bytes || ++depth > max_depth) return std::nullopt;
    for (unsigned char c : part) {
      if (c < 0x20 || c == 0x7f) return std::nullopt;
    }
    out /= std::string(part);
  }
  // A name made only of slashes and dots gives none.
  if (out.empty()) return std::nullopt;
  return out;
}

void list_files_recursive(const fs::path& dir, std::vector<fs::path>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A folder that cannot be listed adds nothing.
  if (ec) return;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    // An error during listing ends this folder but keeps what was already appended; the caller's
    // loop goes on.
    if (ec) return;
    const fs::path& p = it->path();
    std::error_code sec;
    // symlink_status keeps a link to a folder from being entered; it is appended like a file.
    auto status = it->symlink_status(sec);
    // An entry whose status cannot be read is listed as a non-folder.
    if (!sec && fs::is_directory(status)) {
      list_files_recursive(p, out);
    } else {
      out.push_back(p);
    }
  }
}

RegularFiles::RegularFiles(const fs::path& dir) : dir_(dir) {
  std::error_code ec;
  it_ = fs::directory_iterator(dir, ec);
  // On a listing error the end iterator is left, so next_regular_file returns none at once.
  if (ec) it_ = fs::directory_iterator();
}

std::optional<fs::path> RegularFiles::next_regular_file() {
  std::error_code ec;
  while (it_ != fs::directory_iterator()) {
    // The path is copied before the increment, which invalidates the current entry.
    fs::path p = it_->path();
    std::error_code sec;
    // An entry whose status cannot be read counts as not regular.
    bool regular = fs::is_regular_file(it_->symlink_status(sec)) && !sec;
    it_.increment(ec);
    // An increment error ends the listing, but the entry just checked is still returned.
    if (ec) it_ = fs::directory_iterator();
    if (regular) return p;
  }
  return std::nullopt;
}

std::optional<fs::path> find_entry(const fs::path& dir, std::string_view name, EntryKind kind) {
  // Only a single normal component is accepted.
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") return std::nullopt;
  fs::path exact = dir / std::string(name);
  // The exact name is tried first, through lstat.
  if (is_kind(exact, kind)) return exact;
  const std::string want = folded(name);
  std::optional<std::string> best;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::string entry = it->path().filename().native();
    // Names not smaller than the current best are skipped, so the smallest match in byte order
    // wins whatever the listing order is.
    if ((best && entry >= *best) || folded(entry) != want) continue;
    if (is_kind(it->path(), kind)) best = std::move(entry);
  }
  if (!best) return std::nullopt;
  return dir / *best;
}

std::vector<fs::path> find_pack_roots(const fs::path& f) {
  std::vector<fs::path> files;
  list_files_recursive(f, files);

  std::vector<fs::path> dirs;
  dirs.reserve(files.size());
  // Each file's folder; sort_paths then leaves each folder once.
  for (const fs::path& file : files) dirs.push_back(parent_path(file).value_or(f));
  sort_paths(dirs);

  // Keyed by the native string, so each folder's actions.xml lookup runs at most once.
  std::map<std::string, bool> holds_cache;
  auto holds_actions = [&](const fs::path& folder) {
    auto [it, fresh] = holds_cache.try_emplace(folder.native());
    if (fresh) it->second = find_entry(folder, "actions.xml", EntryKind::file).has_value();
    return it->second;
  };

  std::vector<fs::path> roots;
  std::set<std::string> known;
  auto add = [&](const fs::path& root) {
    roots.push_back(root);
    known.insert(normal_form(root));
  };
  for (const fs::path& d : dirs) {
    fs::path t = parent_path(d).value_or(f);
    bool t_is_img = equals_ascii_ci(file_name_string(t), "img");
    // Rule A: d sits in a folder named img, d is not "unused", and img's parent has no
    // actions.xml. For example, pack/img/Mika with no pack/actions.xml becomes a root.
    bool rule_a = t_is_img && !equals_ascii_ci(file_name_string(d), "unused") && [&] {
      auto tp = parent_path(t);
      return !tp || !holds_actions(*tp);
    }();
    // Rule B: d is itself named img and its parent holds actions.xml, as Mika/img beside
    // Mika/actions.xml.
    bool rule_b = equals_ascii_ci(file_name_string(d), "img") && holds_actions(t);
    if (rule_a || rule_b) add(d);
  }

  // Second pass: a folder holding frame files becomes a root unless it is already inside one.
  for (const fs::path& file : files) {
    if (!is_frame_name(file_name_string(file))) continue;
    fs::path g = parent_path(file).value_or(f);
    bool inside_root = false;
    // Checks g and each ancestor up to the top. known grows in add, so a folder added here also
    // covers later frames below it.
    for (std::optional<fs::path> up = g; up && !inside_root; up = parent_path(*up)) {
      inside_root = known.contains(normal_form(*up));
    }
    if (inside_root) continue;
    auto parts = path_components(g);
    // "unused" anywhere in g's full path, including F's own components, excludes it.
    if (std::any_of(parts.begin(), parts.end(), [](const std::string& p) { return equals_ascii_ci(p, "unused"); })) {
      continue;
    }
    add(g);
  }

  sort_paths(roots);
  // A root is dropped when it cannot be listed or has no entry directly inside it whose extension
  // is png in any case.
  std::erase_if(roots, [](const fs::path& root) {
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) return true;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) return true;
      auto ext = path_extension(it->path().filename());
      if (ext && equals_ascii_ci(*ext, "png")) return false;
    }
    return true;
  });
  return roots;
}

fs::path character_pack_folder(const fs::path& f, const fs::path& r) {
  // For pack/img/Mika this gives pack; for Mika/img it gives Mika.
  fs::path t = parent_path(r).value_or(f);
  if (equals_ascii_ci(file_name_string(t), "img")) return parent_path(t).value_or(f);
  return t;
}

std::string character_folder_name(const fs::path& r) {
  std::string name = file_name_string(r);
  // "Mika/img" gives "Mika".
  if (equals_ascii_ci(name, "img")) return file_name_string(parent_path(r).value_or(r));
  return name;
}

std::string character_name(const fs::path& f, const fs::path& r, const fs::path& source) {
  const fs::path p = character_pack_folder(f, r);
  const std::string n = character_folder_name(r);

  std::vector<fs::path> candidates;
  // Candidates are gathered in order: the pack's conf, the pack's conf/<n>, then R's own conf.
  auto info_in = [&](const std::optional<fs::path>& folder) {
    if (!folder) return;
    if (auto info = find_entry(*folder, "info.xml", EntryKind::file)) candidates.push_back(*info);
  };
  auto pack_conf = find_entry(p, "conf", EntryKind::folder);
  info_in(pack_conf);
  if (pack_conf) info_in(find_entry(*pack_conf, n, EntryKind::folder));
  info_in(find_entry(r, "conf", EntryKind::folder));

  std::optional<std::string> name;
  for (const fs::path& c : candidates) {
    // A candidate reached outside F is skipped.
    if (!lies_inside(f, c)) continue;
    auto bytes = read_head(c, info_read_limit);
    if (!bytes) continue;
    // Later candidates override earlier ones, so R's own conf/info.xml wins over the pack's.
    if (auto found = name_from_info(lossy_text(*bytes))) name = std::move(found);
  }
  if (name) return *name;

  fs::path y = r;
  // A root named img is named after its parent.
  if (equals_ascii_ci(file_name_string(r), "img")) y = parent_path(r).value_or(r);
  std::string y_name = file_name_string(y);
  // The folder name is used unless that folder is F itself or is named shimeji.
  if (!same_path(y, f) && !y_name.empty() && !equals_ascii_ci(y_name, "shimeji")) return y_name;

  if (std::string stem = file_stem(source); !stem.empty()) return stem;
  return "Shimeji";
}

std::span<const std::string_view> actions_names() {
  // Order matters: find_character_xml takes the first name present.
  static constexpr std::array<std::string_view, 7> names{
      "actions.xml",
      "\xe5\x8b\x95\xe4\xbd\x9c.xml",                           // 動作.xml
      "\xc3\x95\xc3\xaf\xc3\xb2\xc3\xb5\xc2\xa2\xc2\xa3.xml",   // its UTF-8 bytes read as code page 850
      "\xc2\xa6-\xc2\xba@.xml",                                 // another mangled form
      "\xc3\xb4\xc2\xab\xc3\xac\xc3\xbd.xml",                   // its Shift_JIS bytes read as code page 850
      "one.xml",
      "1.xml",
  };
  return names;
}

std::span<const std::string_view> behaviors_names() {
  static constexpr std::array<std::string_view, 8> names{
      "behaviors.xml",
      "behavior.xml",
      "\xe8\xa1\x8c\xe5\x8b\x95.xml",                           // 行動.xml
      "\xc3\x9e\xc3\xad\xc3\xae\xc3\x95\xc3\xaf\xc3\xb2.xml",   // its UTF-8 bytes read as code page 850
      "\xc2\xaa\xc2\xb5\xc2\xa6-.xml",                          // another mangled form
      "\xc3\xac" "s\xc3\xb4\xc2\xab.xml",                       // its Shift_JIS bytes read as code page 850
      "two.xml",
      "2.xml",
  };
  return names;
}

std::optional<XmlKind> classify_xml(const fs::path& file) {
  // 動作リスト and 行動リスト in Shift_JIS, looked for in the whole file.
  static constexpr std::string_view sjis_actions = "\x93\xae\x8d\xec\x83\x8a\x83\x58\x83\x67";
  static constexpr std::string_view sjis_behaviors = "\x8d\x73\x93\xae\x83\x8a\x83\x58\x83\x67";

  auto f = open_regular(file);
  if (!f) return std::nullopt;
  // Streamed in chunks: memory stays small whatever the file's size.
  std::string head;
  bool found_actions = false, found_behaviors = false;
  std::string window;  // the chunk with the tail of the one before, so a match may straddle them
  std::array<char, 65'536> buf;
  for (;;) {
    ssize_t n = read(f->fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
    // Only the first head_bytes are kept for the UTF-8 tag search.
    if (head.size() < head_bytes) head.append(chunk.substr(0, head_bytes - head.size()));
    // Both needles are 10 bytes, so the last 9 bytes of the previous window are carried over.
    std::size_t keep = std::min(window.size(), sjis_actions.size() - 1);
    window.erase(0, window.size() - keep);
    window.append(chunk);
    found_actions = found_actions || window.find(sjis_actions) != std::string::npos;
    found_behaviors = found_behaviors || window.find(sjis_behaviors) != std::string::npos;
    // Actions wins over behaviours, so reading stops once actions is found; a behaviours hit keeps
    // reading in case actions appears later.
    if (found_actions) break;
  }
  const std::string text = lossy_text(head);
  // Actions is checked first, so a file matching both counts as actions.
  if (holds_any(text, {"<ActionList", "<\xe5\x8b\x95\xe4\xbd\x9c\xe3\x83\xaa\xe3\x82\xb9\xe3\x83\x88"}) ||
      found_actions) {
    return XmlKind::actions;
  }
  if (holds_any(text, {"<BehaviorList", "<BehaviourList", "<\xe8\xa1\x8c\xe5\x8b\x95\xe3\x83\xaa\xe3\x82\xb9\xe3\x83\x88"}) ||
      found_behaviors) {
    return XmlKind::behaviors;
  }
  return std::nullopt;
}

std::optional<fs::path> find_character_xml(const fs::path& f, const fs::path& r, XmlKind kind) {
  const std::string n = file_name_string(r);
  const fs::path t = parent_path(r).value_or(f);
  // The same pack folder character_pack_folder gives.
  const fs::path p = equals_ascii_ci(file_name_string(t), "img") ? parent_path(t).value_or(f) : t;

  std::vector<fs::path> candidates;
  auto pack_conf = find_entry(p, "conf", EntryKind::folder);
  if (pack_conf) {
    candidates.push_back(*pack_conf);
    if (auto own = find_entry(*pack_conf, n, EntryKind::folder)) candidates.push_back(*own);
  }
  if (auto conf = find_entry(r, "conf", EntryKind::folder)) candidates.push_back(*conf);
  // For a root named img, its parent folder is searched as well.
  if (equals_ascii_ci(n, "img") && is_folder(t)) candidates.push_back(t);

  const auto table = kind == XmlKind::actions ? actions_names() : behaviors_names();
  std::optional<fs::path> result;
  for (const fs::path& c : candidates) {
    if (!lies_inside(f, c)) continue;
    std::optional<fs::path> hit;
    for (std::string_view name : table) {
      // The fixed names are tried in order, each with case-insensitive lookup.
      if ((hit = find_entry(c, name, EntryKind::file))) break;
    }
    if (!hit) {
      std::vector<fs::path> files;
      RegularFiles listing(c);
      while (auto file = listing.next_regular_file()) files.push_back(std::move(*file));
      // Fallback: the candidate's regular files in path order, and the first .xml whose content
      // classifies as `kind` wins.
      sort_paths(files);
      for (const fs::path& file : files) {
        auto ext = path_extension(file);
        if (!ext || !equals_ascii_ci(*ext, "xml")) continue;
        if (classify_xml(file) == kind) {
          hit = file;
          break;
        }
      }
    }
    // A later candidate overrides an earlier one, so the last candidate with a hit gives the
    // result.
    if (hit) result = std::move(hit);
  }
  return result;
}

std::optional<RegularFile> open_regular(const fs::path& path) {
  // O_NONBLOCK keeps an open of a FIFO from waiting; O_NOFOLLOW makes the open fail when the last
  // component is a link.
  files::Fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  // fstat on the opened descriptor checks the very file that will be read.
  if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // A negative size is clamped to 0.
  return RegularFile{std::move(fd), static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0))};
}

std::optional<std::string> read_bounded(const fs::path& path, std::uint64_t limit) {
  auto f = open_regular(path);
  // The size at opening already rejects a file that is too long.
  if (!f || f->size > limit) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = read(f->fd.get(), buf, sizeof buf);
    // An interrupted read is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return out;
    // A file that grows while it is read is bounded all the same.
    if (n < 0 || out.size() + static_cast<std::size_t>(n) > limit) return std::nullopt;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace wobbin::shimeji

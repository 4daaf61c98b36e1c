// Test support for shimeji packs: files and folders made on the spot, pictures, XML in the
// encodings packs come in, and the store's folder in a private data folder.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/test_app.h"
#include "png_write.h"

namespace wobbin::shimeji::test {

namespace fs = std::filesystem;

inline void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A 2 by 2 picture.
inline std::string png() {
  static const std::string bytes = tools::encode_png(2, 2, std::vector<std::uint8_t>(16, 0x80));
  return bytes;
}

// UTF-8 text in another encoding ("SHIFT_JIS", "EUC-JP").
inline std::string encoded(std::string_view utf8, const char* charset) {
  gsize written = 0;
  gchar* out = g_convert(utf8.data(), static_cast<gssize>(utf8.size()), charset, "UTF-8", nullptr, &written, nullptr);
  EXPECT_NE(out, nullptr) << "no conversion to " << charset;
  std::string s = out ? std::string(out, written) : std::string();
  g_free(out);
  return s;
}

inline std::string actions_xml() {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Mascot><ActionList><Action Name=\"Stand\"/></ActionList></Mascot>\n";
}
inline std::string behaviors_xml() {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Mascot><BehaviorList><Behavior Name=\"Stand\"/></BehaviorList></Mascot>\n";
}
inline std::string info_xml(std::string_view name) {
  return "<?xml version=\"1.0\"?>\n<Mascot><Information><Name>" + std::string(name) + "</Name></Information></Mascot>\n";
}

// A folder of its own for the test's files.
class Scratch {
 public:
  Scratch() {
    char tmpl[] = "/tmp/wobbin-packs-XXXXXX";
    root_ = mkdtemp(tmpl);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }
  // Writes each file below the root: a picture for names ending in .png, else `other`.
  void files(const fs::path& base, std::initializer_list<std::string_view> names, std::string_view other = "x") const {
    for (std::string_view n : names) {
      fs::path p = base / std::string(n);
      write_file(p, p.extension() == ".png" || p.extension() == ".PNG" ? png() : std::string(other));
    }
  }

 private:
  fs::path root_;
};

// A ZIP archive written byte by byte, so that a test can make it say anything: raw name bytes,
// sizes that lie, encryption flags, other methods, link modes.
class RawZip {
 public:
  struct Entry {
    std::string name;  // raw bytes
    std::string data;  // uncompressed content
    std::uint16_t method = 8;
    std::optional<std::uint64_t> declared;  // the uncompressed size the headers claim
    bool encrypted = false;
    std::uint32_t unix_mode = 0100644;
  };

  RawZip& add(std::string name, std::string data, std::uint16_t method = 8) {
    Entry e;
    e.name = std::move(name);
    e.data = std::move(data);
    e.method = method;
    entries_.push_back(std::move(e));
    return *this;
  }
  RawZip& add(Entry e) {
    entries_.push_back(std::move(e));
    return *this;
  }

  std::string bytes() const {
    std::string out, central;
    for (const Entry& e : entries_) {
      std::string packed = e.method == 8 ? deflated(e.data) : e.data;
      auto crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()),
                                                  static_cast<uInt>(e.data.size())));
      auto size = static_cast<std::uint32_t>(e.declared.value_or(e.data.size()));
      std::uint16_t flags = e.encrypted ? 1 : 0;
      auto offset = static_cast<std::uint32_t>(out.size());
      std::string local;
      u32(local, 0x04034b50), u16(local, 20), u16(local, flags), u16(local, e.method), u16(local, 0), u16(local, 0x21);
      u32(local, crc), u32(local, static_cast<std::uint32_t>(packed.size())), u32(local, size);
      u16(local, static_cast<std::uint16_t>(e.name.size())), u16(local, 0);
      out += local + e.name + packed;
      u32(central, 0x02014b50), u16(central, 0x031e), u16(central, 20), u16(central, flags), u16(central, e.method);
      u16(central, 0), u16(central, 0x21), u32(central, crc), u32(central, static_cast<std::uint32_t>(packed.size()));
      u32(central, size), u16(central, static_cast<std::uint16_t>(e.name.size())), u16(central, 0), u16(central, 0);
      u16(central, 0), u16(central, 0), u32(central, e.unix_mode << 16), u32(central, offset);
      central += e.name;
    }
    auto cd_offset = static_cast<std::uint32_t>(out.size());
    out += central;
    auto n = static_cast<std::uint16_t>(entries_.size());
    u32(out, 0x06054b50), u16(out, 0), u16(out, 0), u16(out, n), u16(out, n);
    u32(out, static_cast<std::uint32_t>(central.size())), u32(out, cd_offset), u16(out, 0);
    return out;
  }

  void write(const fs::path& path) const { write_file(path, bytes()); }

 private:
  static void u16(std::string& s, std::uint16_t v) {
    s += static_cast<char>(v & 0xff);
    s += static_cast<char>(v >> 8);
  }
  static void u32(std::string& s, std::uint32_t v) {
    u16(s, static_cast<std::uint16_t>(v & 0xffff));
    u16(s, static_cast<std::uint16_t>(v >> 16));
  }
  static std::string deflated(const std::string& data) {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
  }

  std::vector<Entry> entries_;
};

// Runs Debian's rar in `folder` with the given arguments; true when it succeeded. rar reads file
// names in its locale's character set: it gets one of its own, so that its archive is the same
// whatever the test's locale is.
inline bool rar(const fs::path& folder, const std::string& args, const std::string& locale = "C.UTF-8") {
  std::string command = "cd '" + folder.string() + "' && LC_ALL=" + locale + " rar " + args + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

}  // namespace wobbin::shimeji::test

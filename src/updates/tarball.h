// Test support: gzip-compressed tar archives built entry by entry, so a test can make exactly
// the archive a mis-built release would be (names, links, entry kinds).
#pragma once

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace wobbin::updates::test {

struct TarEntry {
  std::string name;
  char type = '0';       // '0' file, '5' folder, '2' symbolic link, '3' character device
  std::string content;   // a file's bytes, or a link's target
  unsigned mode = 0644;
};

inline std::string tar(const std::vector<TarEntry>& entries) {
  std::string out;
  for (const TarEntry& e : entries) {
    char h[512] = {};
    if (e.name.size() > 99 || (e.type == '2' && e.content.size() > 99)) throw std::runtime_error("name too long");
    std::memcpy(h, e.name.data(), e.name.size());
    std::size_t size = e.type == '0' ? e.content.size() : 0;
    std::snprintf(h + 100, 8, "%07o", e.mode);
    std::snprintf(h + 108, 8, "%07o", 0u);
    std::snprintf(h + 116, 8, "%07o", 0u);
    std::snprintf(h + 124, 12, "%011zo", size);
    std::snprintf(h + 136, 12, "%011o", 1700000000u);
    std::memset(h + 148, ' ', 8);
    h[156] = e.type;
    if (e.type == '2') std::memcpy(h + 157, e.content.data(), e.content.size());
    std::memcpy(h + 257, "ustar", 6);
    std::memcpy(h + 263, "00", 2);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(h + 148, 8, "%06o", sum);
    out.append(h, 512);
    if (size > 0) {
      out += e.content;
      out.append((512 - size % 512) % 512, '\0');
    }
  }
  out.append(1024, '\0');

  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("zlib");
  }
  std::string gz(deflateBound(&zs, out.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(out.data());
  zs.avail_in = static_cast<uInt>(out.size());
  zs.next_out = reinterpret_cast<Bytef*>(gz.data());
  zs.avail_out = static_cast<uInt>(gz.size());
  int r = deflate(&zs, Z_FINISH);
  gz.resize(zs.total_out);
  deflateEnd(&zs);
  if (r != Z_STREAM_END) throw std::runtime_error("zlib");
  return gz;
}

// A bundle folder as an archive holds it: the program and a file that says which build it is.
inline std::vector<TarEntry> bundle_entries(const std::string& name, const std::string& build) {
  return {{name + "/", '5', "", 0755},
          {name + "/Contents/", '5', "", 0755},
          {name + "/Contents/MacOS/", '5', "", 0755},
          {name + "/Contents/MacOS/wobbin-pet", '0', "#!/bin/sh\n", 0755},
          {name + "/Contents/build.txt", '0', build, 0644},
          {name + "/Contents/Resources", '2', "MacOS", 0777}};
}

}  // namespace wobbin::updates::test

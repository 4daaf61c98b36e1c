// Importing a 100 MB shimeji pack, as a ZIP archive and as a folder: how long the import takes,
// and how far the process's peak memory rises above its size before the import.
//
//   import_bench make <folder>   writes Pack.zip and Pack/ (four characters, 1,000 pictures) there
//   import_bench run <source>    imports the source into a fresh store and prints one line
//
// Each run is a process of its own, so that one measurement does not inherit another's peak.
// Built and run by bench/import_bench.sh.
#include <stdlib.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "shimeji/import.h"

namespace {

namespace fs = std::filesystem;

constexpr int kCharacters = 4;
constexpr int kFrames = 250;
constexpr std::size_t kFrameBytes = 100'000;  // 4 x 250 x 100 kB = 100 MB

// Pictures are already compressed: random bytes squeeze no better than real frames.
std::string frame(std::mt19937_64& rng) {
  std::string bytes(kFrameBytes, '\0');
  for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t v = rng();
    std::memcpy(bytes.data() + i, &v, 8);
  }
  return bytes;
}

std::string frame_name(int character, int n) {
  return "img/Char" + std::to_string(character) + "/shime" + std::to_string(n) + ".png";
}

int make(const fs::path& folder) {
  std::mt19937_64 rng(42);
  const fs::path tree = folder / "Pack";
  int err = 0;
  zip_t* zip = zip_open((folder / "Pack.zip").c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!zip) return std::fprintf(stderr, "cannot create the zip (%d)\n", err), 1;
  const std::string actions = "<Mascot><ActionList/></Mascot>";
  const std::string behaviors = "<Mascot><BehaviorList/></Mascot>";
  std::deque<std::string> kept;
  auto add = [&](const std::string& name, const std::string& bytes) {
    fs::create_directories((tree / name).parent_path());
    std::ofstream(tree / name, std::ios::binary) << bytes;
    // libzip reads the buffer at zip_close: it is kept that long.
    kept.push_back(bytes);
    zip_source_t* src = zip_source_buffer(zip, kept.back().data(), kept.back().size(), 0);
    zip_int64_t index = zip_file_add(zip, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(src);
      return false;
    }
    return zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 1) == 0;
  };
  bool ok = add("conf/actions.xml", actions) && add("conf/behaviors.xml", behaviors);
  for (int c = 0; c < kCharacters && ok; ++c) {
    for (int n = 1; n <= kFrames && ok; ++n) ok = add(frame_name(c, n), frame(rng));
  }
  if (!ok || zip_close(zip) != 0) return std::fprintf(stderr, "cannot write the zip\n"), 1;
  return 0;
}

// A field of /proc/self/status in kB.
long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  }
  return -1;
}

int run(const std::string& source) {
  char tmpl[] = "/tmp/wobbin-import-bench-XXXXXX";
  fs::path data = mkdtemp(tmpl);
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  auto store = wobbin::shimeji::shimeji_dir();
  if (!store) return std::fprintf(stderr, "no store: %s\n", store.error().message.c_str()), 1;

  const long idle_kb = status_kb("VmRSS");
  auto begun = std::chrono::steady_clock::now();
  wobbin::shimeji::Imported imported = wobbin::shimeji::import_shimeji_pack(*store, source);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
  const long peak_kb = status_kb("VmHWM");

  std::error_code ec;
  fs::remove_all(data, ec);
  if (imported.error) return std::fprintf(stderr, "import failed: %s\n", imported.error->message.c_str()), 1;
  std::printf("%-8s %6.2f s   peak +%5.1f MiB over idle %5.1f MiB   %zu characters\n",
              fs::path(source).extension() == ".zip" ? "zip" : "folder", seconds, (peak_kb - idle_kb) / 1024.0,
              idle_kb / 1024.0, imported.characters.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "make") return make(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "run") return run(argv[2]);
  std::fprintf(stderr, "usage: import_bench make <folder> | run <source>\n");
  return 2;
}

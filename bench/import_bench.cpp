// Importing a 100 MB shimeji pack, as a ZIP archive and as a folder: how long the import takes,
// and how far the process's peak memory rises above its size before the import. Then a pack of
// very many characters, and how soon the program shows its first pet over stores of many.
//
//   import_bench make <folder>   writes Pack.zip and Pack/ (four characters, 1,000 pictures) there,
//                                and Many.zip (9,000 characters of one picture each)
//   import_bench run <source>    imports the source into a fresh store and prints one line
//   import_bench start <app> <packs> <characters> [<limit s>]
//                                starts the program under Xvfb over a store of that many packs of
//                                that many characters each, and prints how soon its first pet shows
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

// After our headers: Xlib's macros (None, Bool, Status) clash with them.
#include "bench_desktop.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kCharacters = 4;
constexpr int kFrames = 250;
constexpr std::size_t kFrameBytes = 100'000;  // 4 x 250 x 100 kB = 100 MB
constexpr int kManyCharacters = 9'000;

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

  // Many characters of one small picture each.
  zip = zip_open((folder / "Many.zip").c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!zip) return std::fprintf(stderr, "cannot create the zip (%d)\n", err), 1;
  static const std::string picture(200, 'p');
  for (int c = 0; c < kManyCharacters; ++c) {
    const std::string name = "img/C" + std::to_string(c) + "/shime1.png";
    zip_source_t* src = zip_source_buffer(zip, picture.data(), picture.size(), 0);
    if (zip_file_add(zip, name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0) {
      zip_source_free(src);
      return std::fprintf(stderr, "cannot write the zip\n"), 1;
    }
  }
  if (zip_close(zip) != 0) return std::fprintf(stderr, "cannot write the zip\n"), 1;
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
  const std::string kind = fs::path(source).extension() == ".zip" ? fs::path(source).stem().string() + ".zip" : "folder";
  if (imported.error && imported.error->code != "too_big") {
    return std::fprintf(stderr, "import failed: %s\n", imported.error->message.c_str()), 1;
  }
  std::printf("%-8s %6.2f s   peak +%5.1f MiB over idle %5.1f MiB   %s\n", kind.c_str(), seconds,
              (peak_kb - idle_kb) / 1024.0, idle_kb / 1024.0,
              imported.error ? ("refused: " + imported.error->message).c_str()
                             : (std::to_string(imported.characters.size()) + " characters").c_str());
  return 0;
}

// The top-level window of a pet, mapped: titled like every window of the program, and with a
// pet's role.
bool pet_shown(Display* x) {
  ::Window root = 0, parent = 0, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &n)) return false;
  Atom role_atom = XInternAtom(x, "WM_WINDOW_ROLE", False);
  bool found = false;
  for (unsigned int i = 0; i < n && !found; ++i) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(x, children[i], &a) || a.map_state != IsViewable) continue;
    XTextProperty role{};
    if (XGetTextProperty(x, children[i], &role, role_atom) && role.value) {
      found = std::string(reinterpret_cast<const char*>(role.value)).rfind("pet-", 0) == 0;
      XFree(role.value);
    }
  }
  if (children) XFree(children);
  return found;
}

int start(const std::string& app, int packs, int characters, double limit) {
  bench::Desktop desk;
  bench::start_desktop(desk, 140, 1280, 800);
  const fs::path store = desk.root / "data" / "pet.wobbin.app" / "shimeji";
  for (int p = 0; p < packs; ++p) {
    char key[17];
    std::snprintf(key, sizeof key, "%016x", p);
    std::string json = "{\"name\":\"P" + std::to_string(p) + ".zip\",\"characters\":[";
    for (int c = 0; c < characters; ++c) {
      const std::string n = std::to_string(c);
      if (c > 0) json += ',';
      json += "{\"id\":\"shimeji:" + std::string(key) + ":" + n + "\",\"name\":\"C" + n + "\",\"dir\":\"img/C" + n +
              "\",\"actions\":null,\"behaviors\":null}";
    }
    bench::write_text(store / key / "pack.json", json + "]}");
  }
  const auto begun = std::chrono::steady_clock::now();
  pid_t pid = bench::spawn({app}, desk.env, desk.root / "logs" / "app.log");
  double seconds = -1;
  for (;;) {
    const double now = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    if (pet_shown(desk.x)) {
      seconds = now;
      break;
    }
    if (now > limit) break;
    std::this_thread::sleep_for(20ms);
  }
  bench::stop(pid);
  char store_text[64];
  std::snprintf(store_text, sizeof store_text, "%d x %d characters", packs, characters);
  if (seconds < 0) {
    std::printf("start    %-24s no pet after %.0f s   (load %.1f)\n", store_text, limit, bench::load_average());
  } else {
    std::printf("start    %-24s first pet after %6.2f s   (load %.1f)\n", store_text, seconds, bench::load_average());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "make") return make(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "run") return run(argv[2]);
  if ((argc == 5 || argc == 6) && std::string(argv[1]) == "start") {
    return start(argv[2], std::stoi(argv[3]), std::stoi(argv[4]), argc == 6 ? std::stod(argv[5]) : 240);
  }
  std::fprintf(stderr, "usage: import_bench make <folder> | run <source> | start <app> <packs> <characters> [<limit s>]\n");
  return 2;
}

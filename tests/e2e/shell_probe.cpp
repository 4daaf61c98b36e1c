// A small program on the real shell for the end-to-end tests of the platform layer: it opens
// windows with given labels, runs scripts in their pages and prints what the pages and the shell
// tell it.
//
//   shell_probe [--window LABEL]... [--ignore LABEL] [--script LABEL JS]... [--sprites LABEL]
//               [--drift LABEL]... [--still-drift LABEL]...
//
// --sprites shows the test sprites of `sprites` below the window, and lets its page show others
// with the command "probe_sprites" ({sprites: [[id, x, y, w, h, mirror], ...]}, of the test
// picture); --drift the test picture drifting between three places (see `drift`), --still-drift
// the test picture held in one.
//
// The pages reach it through the command "probe_report" (printed as "REPORT <label> <json>"),
// which pet-1 may also send one way, as pet-2 may "probe_note" (printed alike); a second start's
// hand-over is printed as "HANDOVER <json>".
#include <cstdio>
#include <filesystem>

#include "app/config.h"
#include "json/json.h"
#include "png_write.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/single_instance.h"

using namespace wobbin;

namespace {

// Defines call(name, args) in the page: the client's protocol, answered as {status, body}.
const char* kCall = R"JS(
window.call = async (name, args, key = window.__WOBBIN__ && window.__WOBBIN__.key) => {
  try {
    const r = await fetch('ipc://localhost/' + encodeURIComponent(name), {
      method: 'POST', headers: {'Content-Type': 'application/json', 'X-Wobbin-Key': key || ''},
      body: JSON.stringify(args || {})});
    return {status: r.status, body: await r.text()};
  } catch (e) { return {status: 0, body: String(e)}; }
};
window.report = (value) => window.call('probe_report', {value});
// Posts a one-way message as the client does; `key` and the message itself may be replaced.
window.post = (command, args, key = window.__WOBBIN__ && window.__WOBBIN__.key) =>
  window.webkit.messageHandlers.wobbin.postMessage(JSON.stringify({key, command, args}));
)JS";

// 40 by 20 pixels: a transparent border of 4, red on the left half of the rest and blue on the right.
std::string test_picture() {
  std::vector<std::uint8_t> rgba(40 * 20 * 4, 0);
  for (int y = 4; y < 16; ++y) {
    for (int x = 4; x < 36; ++x) {
      std::uint8_t* p = &rgba[(y * 40 + x) * 4];
      p[x < 20 ? 0 : 2] = 255;
      p[3] = 255;
    }
  }
  return tools::encode_png(40, 20, rgba);
}

// At its own size; twice as large and mirrored; a picture that is no PNG; one never given.
std::vector<shell::Sprite> sprites() {
  return {{1, "picture", 20, 30, 40, 20, false},
          {2, "picture", 20.4, 80, 80, 40, true},
          {3, "broken", 120, 30, 40, 20, false},
          {4, "unknown", 120, 80, 40, 20, false},
          // Under the pet the page draws: the window covers it.
          {5, "picture", 140, 220, 40, 20, false}};
}

// The test picture at (20, 30); in each turn of 1.5 s, from 0.5 s on 120 right at half opacity,
// and from 1 s on at (140, 220), under the pet the page draws. Still: held at (20, 30).
shell::Drift drift(bool still) {
  shell::Drift d;
  d.png = test_picture();
  d.x = 20;
  d.y = 30;
  d.period = std::chrono::milliseconds(1500);
  d.steps = {{0, 0, 0, 1}};
  if (!still) d.steps.insert(d.steps.end(), {{1.0 / 3, 120, 0, 0.5}, {2.0 / 3, 120, 190, 1}});
  return d;
}

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  std::vector<std::string> windows, ignore, with_sprites, drifting, still;
  std::vector<std::pair<std::string, std::string>> scripts;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--window" && i + 1 < args.size()) windows.push_back(args[++i]);
    else if (args[i] == "--ignore" && i + 1 < args.size()) ignore.push_back(args[++i]);
    else if (args[i] == "--sprites" && i + 1 < args.size()) with_sprites.push_back(args[++i]);
    else if (args[i] == "--drift" && i + 1 < args.size()) drifting.push_back(args[++i]);
    else if (args[i] == "--still-drift" && i + 1 < args.size()) still.push_back(args[++i]);
    else if (args[i] == "--script" && i + 2 < args.size()) {
      scripts.emplace_back(args[i + 1], args[i + 2]);
      i += 2;
    }
  }
  auto config = config::build_context();
  if (!config) return 2;
  auto claimed = shell::claim_instance(config->identifier, args, std::filesystem::current_path().string());
  if (!claimed) {
    std::fprintf(stderr, "%s\n", claimed.error().message.c_str());
    return 1;
  }
  if (claimed->handed_over) return 0;
  shell::GtkShell shell(*config, args);

  shell::Handlers& h = shell.handlers();
  h.invoke = [&shell](shell::Call& call) {
    if (call.command == "probe_sprites") {
      std::vector<shell::Sprite> list;
      const auto* v = std::get_if<json::Value>(&call.payload);
      for (const json::Value& s : v && v->contains("sprites") ? (*v)["sprites"] : json::Value::array()) {
        list.push_back({s[0].get<std::uint64_t>(), "picture", s[1].get<double>(), s[2].get<double>(),
                        s[3].get<double>(), s[4].get<double>(), s[5].get<bool>()});
      }
      auto shown = shell.show_sprites(call.label, std::move(list));
      call.responder.resolve(shown ? json::Value(nullptr) : json::Value(shown.error().message));
      return true;
    }
    if (call.command != "probe_report" && call.command != "probe_note") return false;
    const auto* v = std::get_if<json::Value>(&call.payload);
    say("REPORT " + call.label + " " + (v && v->contains("value") ? json::dump((*v)["value"]) : "null"));
    call.responder.resolve(nullptr);
    return true;
  };
  h.one_way = [](std::string_view label, std::string_view command) {
    return (label == "pet-1" && command == "probe_report") || (label == "pet-2" && command == "probe_note");
  };
  if (claimed->instance) {
    (void)claimed->instance->serve([](std::vector<std::string> handed, std::string cwd) {
      json::Ordered o;
      o["args"] = handed;
      o["cwd"] = cwd;
      say("HANDOVER " + json::dump(o));
    });
  }
  h.setup = [&]() -> Result<void> {
    int n = 0;
    for (const auto& label : windows) {
      shell::WindowOptions o;
      o.label = label;
      o.page = label == "shimeji" ? "shimeji.html" : "index.html";
      o.title = "probe";
      o.width = 320;
      o.height = 360;
      o.visible = true;
      o.position = shell::Position{100 + 400 * n++, 100};
      if (auto r = shell.create_window(o); !r) return r;
    }
    for (const auto& label : ignore) (void)shell.set_input_shape(label, std::vector<shell::Rect>{});
    if (!with_sprites.empty()) {
      shell.add_picture("picture", test_picture());
      shell.add_picture("broken", "GIF89a not a picture");
    }
    for (const auto& label : with_sprites) {
      if (auto r = shell.show_sprites(label, sprites()); !r) return r;
    }
    for (const auto& label : drifting) {
      if (auto r = shell.show_drift(label, drift(false)); !r) return r;
    }
    for (const auto& label : still) {
      if (auto r = shell.show_drift(label, drift(true)); !r) return r;
    }
    // Scripts run in the loaded pages (the shell waits for a page still loading).
    for (const auto& [label, js] : scripts) shell.evaluate_script(label, std::string(kCall) + js);
    say("READY");
    return Ok();
  };
  return shell.run();
}

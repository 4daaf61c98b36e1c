// The program itself, for end-to-end tests that need the overlay page to speak for itself before
// (and beside) the page's own code: the script in WOBBIN_PROBE_SCRIPT runs in the overlay page
// every time the overlay opens, with call(name, args) to reach the program's commands and
// log(...) to print a line "PROBE ..." on the program's output. The script in
// WOBBIN_PET_PROBE_SCRIPT runs the same way in the page of the pet window "pet-1"; the command
// "probe_cue" answers the text of the file WOBBIN_PROBE_CUE names (empty while it is missing), so
// that a test can tell a page what to do next.
//
// Rectangles that must catch the mouse count only when the script reports them (marked with
// "probe": true), so a test decides where the overlay catches clicks whatever the page draws. The
// page's own sprites, which would catch the mouse over its characters, are not drawn.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "app/program.h"
#include "json/json.h"
#include "shell/gtk/gtk_shell.h"

using namespace wobbin;

namespace {

const char* kCall = R"JS(
window.call = async (name, args) => {
  const r = await fetch('ipc://localhost/' + encodeURIComponent(name), {
    method: 'POST',
    headers: {'Content-Type': 'application/json', 'X-Wobbin-Key': (window.__WOBBIN__ || {}).key || ''},
    body: JSON.stringify(args || {})});
  const text = await r.text();
  if (!r.ok) throw new Error(text);
  return JSON.parse(text);
};
window.log = (...words) => call('probe_report', {text: words.join(' ')}).catch(() => {});
)JS";

bool from_probe(const shell::Call& call) {
  const auto* v = std::get_if<json::Value>(&call.payload);
  return v && v->is_object() && v->value("probe", false);
}

}  // namespace

int main(int argc, char** argv) {
  run_program(argc, argv, [](shell::Desktop& desktop, App&) {
    if (const char* script = std::getenv("WOBBIN_PROBE_SCRIPT")) {
      dynamic_cast<shell::GtkShell&>(desktop).add_page_script("shimeji", std::string(kCall) + script);
    }
    if (const char* script = std::getenv("WOBBIN_PET_PROBE_SCRIPT")) {
      dynamic_cast<shell::GtkShell&>(desktop).add_page_script("pet-1", std::string(kCall) + script);
    }
    shell::Handlers& h = desktop.handlers();
    h.invoke = [inner = h.invoke](shell::Call& call) {
      if (call.command == "probe_report") {
        const auto* v = std::get_if<json::Value>(&call.payload);
        std::printf("PROBE %s\n", v && v->is_object() ? v->value("text", "").c_str() : "");
        std::fflush(stdout);
        call.responder.resolve(nullptr);
        return true;
      }
      if (call.command == "probe_cue") {
        const char* path = std::getenv("WOBBIN_PROBE_CUE");
        std::ifstream in(path ? path : "");
        call.responder.resolve(std::string(std::istreambuf_iterator<char>(in), {}));
        return true;
      }
      if ((call.command == "shimeji_hit" || call.command == "shimeji_sprites") && !from_probe(call)) {
        call.responder.resolve(nullptr);
        return true;
      }
      return inner(call);
    };
  });
}

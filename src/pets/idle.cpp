// The idle monitor (the owed pets.json save, and the user going away, coming back and typing)
// and speech notes.
#include <algorithm>
#include <limits>

#include "app/app.h"
#include "app/failure.h"
#include "pets/pets.h"

namespace wobbin::pets {
namespace {

using namespace std::chrono_literals;

constexpr double away_after_s = 300;
constexpr double key_window_ms = 100;
constexpr std::uint64_t key_step = 100;
constexpr std::uint64_t key_threshold = 140;
constexpr auto period = 100ms;
constexpr double quiet_after_s = 1;
constexpr auto longest_wait = 1000ms;

void tell_visible_pets(App& app, std::string_view event) {
  for (const std::string& label : pet_windows(app)) {
    auto visible = app.shell.is_visible(label);
    if (visible && *visible) app.shell.emit_to(label, event, nullptr);
  }
}

}  // namespace

void idle_pass(App& app, IdleState& state) {
  if (app.pets.save_deferred) {
    std::uint64_t now = save_clock_ms(app);
    std::uint64_t last = app.pets.last_save_ms.load();
    if ((now >= last ? now - last : 0) >= 1000) save_pets_throttled(app);
  }

  auto any = app.shell.seconds_since_input();
  auto key = app.shell.seconds_since_key();
  if (!any || !key) return;  // no reading this time; the next pass tries again
  state.last_any = *any;

  std::vector<std::string_view> events;
  bool now_away = *any >= away_after_s;
  if (now_away != state.away) {
    events.push_back(now_away ? "user-away" : "user-back");
    state.away = now_away;
  }
  std::uint64_t c = state.key_counter > std::numeric_limits<std::uint64_t>::max() - key_step
                        ? std::numeric_limits<std::uint64_t>::max()
                        : state.key_counter + key_step;
  if (state.first_pass) {
    state.key_counter = c;
  } else if (c >= key_threshold && *key * 1000 < key_window_ms && !now_away) {
    events.push_back("user-key");
    state.key_counter = 0;
  } else {
    state.key_counter = c;
  }
  state.first_pass = false;

  for (std::string_view event : events) tell_visible_pets(app, event);
}

void idle_wait(App& app, const IdleState& state) {
  bool quiet = !state.first_pass && !app.pets.save_deferred && state.last_any >= quiet_after_s;
  if (quiet) {
    // Input ends the wait at once, so a key press is still seen within its window.
    auto until_away = std::chrono::milliseconds(static_cast<std::int64_t>((away_after_s - state.last_any) * 1000));
    auto limit = until_away > 0ms ? std::clamp<std::chrono::milliseconds>(until_away, period, longest_wait) : longest_wait;
    if (app.shell.wait_for_input(shell::InputKind::any, limit)) return;
  }
  app.shell.sleep_for(period);  // also when the desktop cannot tell of input
}

void idle_loop(App& app) {
  IdleState state;
  for (;;) {
    idle_wait(app, state);
    idle_pass(app, state);
  }
}

void pet_note(App& app, std::optional<std::string> text, bool stay) {
  std::vector<std::string> visible;
  for (std::string& label : pet_windows(app)) {
    auto shown = app.shell.is_visible(label);
    if (shown && *shown) visible.push_back(std::move(label));
  }
  if (visible.empty()) return;
  // By label bytes, so the same pet speaks every time.
  std::string first = *std::min_element(visible.begin(), visible.end());
  json::Ordered note = {{"text", text ? json::Ordered(*text) : json::Ordered(nullptr)}, {"stay", stay}};
  app.shell.emit_to(first, "pet-note", note);
}

void pet_note_later(App& app, std::string text) {
  start_thread([&app, text = std::move(text)] {
    app.shell.sleep_for(3s);
    // On a busy machine the pets may not be shown yet: the note waits for one, unless the user
    // hid them or closed the last.
    auto shown = [&app] {
      return std::ranges::any_of(pet_windows(app), [&app](const std::string& label) {
        auto visible = app.shell.is_visible(label);
        return visible && *visible;
      });
    };
    while (!shown() && !app.pets_hidden && !pet_windows(app).empty()) app.shell.sleep_for(500ms);
    pet_note(app, text, false);
  });
}

}  // namespace wobbin::pets

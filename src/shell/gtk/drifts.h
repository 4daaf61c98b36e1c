// Drifting pictures: a small picture beside a window, in a click-through window of its own just
// below it, moved and faded by the shell through an endless loop of held steps. A web view draws
// a frame of its whole window for every change; this small window is drawn once and only moved
// on the desktop, and faded by the compositor (redrawn fainter where there is none).
#pragma once

#include <gtk/gtk.h>

#include <map>
#include <optional>
#include <string>

#include "shell/shell.h"

namespace wobbin::shell {

// Main thread only.
class Drifts {
 public:
  Drifts() = default;
  ~Drifts();
  Drifts(const Drifts&) = delete;
  Drifts& operator=(const Drifts&) = delete;

  // Replaces or removes the drifting picture of the window `owner`, labelled `label`. An error when
  // the picture is no PNG or the steps cannot be played.
  Result<void> show(const std::string& label, GtkWidget* owner, std::optional<Drift> drift);
  // The owner was shown, hidden, moved or changed scale.
  void owner_changed(const std::string& label);
  // The owner is gone, or its page is: its picture goes.
  void owner_gone(const std::string& label);

  // The largest picture played, each way, in pixels.
  static constexpr int max_side = 512;

 private:
  struct Item;
  friend struct DriftGlue;

  void place(Item& item);
  void apply(Item& item);
  void schedule(Item& item);
  void tick(Item& item);
  void draw(Item& item, cairo_t* cr);
  void stop(Item& item);

  std::map<std::string, Item*> items_;  // by owner label
};

}  // namespace wobbin::shell

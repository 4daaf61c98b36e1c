// Sprites: pictures drawn in small windows of their own, just below the window they belong to.
// A web view repaints its whole window for every frame; a sprite window is only moved while its
// picture stays, and redrawn only when the picture, its size or its mirroring changes.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "shell/shell.h"

namespace wobbin::shell {

// Main thread only.
class Sprites {
 public:
  Sprites();
  ~Sprites();
  Sprites(const Sprites&) = delete;
  Sprites& operator=(const Sprites&) = delete;

  bool has_picture(std::string_view key) const;
  void add_picture(std::string key, std::string png);
  void forget_pictures(std::string_view key_prefix);

  // The sprites of the window `owner`, labelled `label`.
  void show(const std::string& label, GtkWidget* owner, std::vector<Sprite> sprites);
  // The owner was shown, hidden, moved or changed scale.
  void owner_changed(const std::string& label);
  // The owner is gone, or its page is: its sprite windows go.
  void owner_gone(const std::string& label);

  // Bounds on what is kept: the pictures' PNG bytes, and the decoded pictures.
  static constexpr std::size_t max_png_bytes = 64 << 20;
  static constexpr std::size_t max_decoded_bytes = 64 << 20;

 private:
  struct Picture {
    std::string png;
    bool broken = false;  // not found, or not a PNG gdk-pixbuf can read
    std::list<std::string>::iterator use;
  };
  // A decoded picture at one device size (0 by 0: its own size).
  using SurfaceKey = std::tuple<std::string, int, int>;
  struct Surface {
    cairo_surface_t* surface = nullptr;
    std::size_t bytes = 0;
    std::list<SurfaceKey>::iterator use;
  };
  struct Window;
  struct Set {
    GtkWidget* owner = nullptr;
    std::vector<Sprite> sprites;
    std::map<std::uint64_t, std::unique_ptr<Window>> windows;  // by sprite id
    std::vector<std::uint64_t> stacked;                         // the ids in the order last stacked
    unsigned long frame = 0;  // the X window stacked for the owner, and the topmost sprite's
    unsigned long top = 0;
    // Where the owner is, read again whenever it changes: reading it asks the X server several
    // times, too often for every frame.
    int origin_x = 0, origin_y = 0;
  };
  friend struct SpriteGlue;

  void forget_pictures_exactly(const std::string& key);
  void locate(Set& set);
  void place(Set& set);
  void restack(Set& set);
  // Another window was stacked: a window manager that raises a window puts it just below the
  // owner, which is above the sprites; they go back below the owner.
  void stacking_changed(unsigned long window, unsigned long above);
  void watch_stacking();
  // A new reference to the picture at the device size, or null when it cannot be drawn.
  cairo_surface_t* surface(const std::string& key, int width, int height);
  cairo_surface_t* decode(Picture& picture);
  void keep_surface(const SurfaceKey& key, cairo_surface_t* surface);
  void draw(Window& window, cairo_t* cr);

  std::map<std::string, Picture, std::less<>> pictures_;
  std::list<std::string> picture_uses_;  // least recently used first
  std::size_t png_bytes_ = 0;
  std::map<SurfaceKey, Surface> surfaces_;
  std::list<SurfaceKey> surface_uses_;
  std::size_t decoded_bytes_ = 0;
  std::map<std::string, Set> sets_;  // by owner label
  bool watching_ = false;
  guint restack_pending_ = 0;  // the idle source that restacks every set
};

}  // namespace wobbin::shell

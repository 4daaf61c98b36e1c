/*
 * Keeps PNG bytes by key, decodes them only when needed into cairo surfaces cached per device
 * size, and shows each owner's sprites as separate picture windows stacked just below the owner.
 * show and owner_changed update a Set, and place then rounds each sprite to whole pixels and
 * creates, moves, resizes, hides or redraws its window, restacking when needed. The draw signal
 * fetches the picture again through surface(), so placement and drawing share the same caches.
 * Both caches are bounded in bytes and drop the least recently used entries first. A root-window
 * filter watches stacking and schedules one idle restack of every set when another window gets
 * between an owner and its sprites.
 */
#include "shell/gtk/sprites.h"

#include <algorithm>
#include <cmath>

#include "shell/gtk/input_shapes.h"
#include "shell/gtk/picture_windows.h"

namespace wobbin::shell {

// One sprite's own toplevel. Its fields record what was last placed and drawn, so place can skip
// moves, resizes and redraws that change nothing; scale is the owner's scale factor at that
// placement.
struct Sprites::Window {
  Sprites* sprites = nullptr;
  GtkWidget* widget = nullptr;
  std::string picture;  // what is drawn; empty forces the next placement to draw again
  int x = 0, y = 0, width = 0, height = 0;  // logical pixels, desktop coordinates
  int scale = 1;
  bool mirror = false;
  bool mapped = false;
};

// C callbacks handed to GTK and GLib; as a friend of Sprites, each reaches its private members
// through the user data pointer.
struct SpriteGlue {
  static gboolean draw(GtkWidget* widget, cairo_t* cr, gpointer data) {
    keep_input_shape(widget);
    auto* window = static_cast<Sprites::Window*>(data);
    window->sprites->draw(*window, cr);
    // Returning TRUE stops later draw handlers, so nothing paints over the sprite.
    return TRUE;
  }

  static GdkFilterReturn root_event(GdkXEvent* native, GdkEvent*, gpointer data) {
    const auto* event = static_cast<const XEvent*>(native);
    // With substructure notification on the root, a child's ConfigureNotify arrives with event set
    // to the root and window set to the child. Only those notices are passed on, with the sibling
    // the window now sits directly above.
    if (event->type == ConfigureNotify && event->xconfigure.event != event->xconfigure.window) {
      static_cast<Sprites*>(data)->stacking_changed(event->xconfigure.window, event->xconfigure.above);
    }
    // The filter only observes: every event still goes on to GDK.
    return GDK_FILTER_CONTINUE;
  }

  static gboolean restack_all(gpointer data) {
    auto* sprites = static_cast<Sprites*>(data);
    // The id is cleared before the loop, so stacking notices that arrive after this pass can
    // schedule another one.
    sprites->restack_pending_ = 0;
    for (auto& [label, set] : sprites->sets_) sprites->restack(set);
    return G_SOURCE_REMOVE;
  }
};

namespace {

// decode treats a PNG wider or taller than this as unreadable.
constexpr int max_side = 4096;  // pixels of a decoded picture, each way

}  // namespace

Sprites::Sprites() = default;

Sprites::~Sprites() {
  // The idle source and the root filter both carry this as user data, so they are removed before
  // anything else is torn down.
  if (restack_pending_) g_source_remove(restack_pending_);
  if (watching_) gdk_window_remove_filter(gdk_get_default_root_window(), SpriteGlue::root_event, this);
  for (auto& [label, set] : sets_) {
    for (auto& [id, window] : set.windows) gtk_widget_destroy(window->widget);
  }
  // Each cached entry holds the one reference taken in keep_surface.
  for (auto& [key, surface] : surfaces_) cairo_surface_destroy(surface.surface);
}

// ---- Pictures ----

bool Sprites::has_picture(std::string_view key) const { return pictures_.find(key) != pictures_.end(); }

// Replaces any picture under the key, along with its decoded sizes, and appends it as the most
// recently used. An empty png is marked broken, so surface() returns null without decoding it.
// Eviction stops at the new key itself, so a single picture above max_png_bytes is still kept
// alone: a 70 MiB PNG evicts every older one and then stays, with png_bytes_ above the bound.
void Sprites::add_picture(std::string key, std::string png) {
  forget_pictures_exactly(key);
  png_bytes_ += png.size();
  picture_uses_.push_back(key);
  Picture& picture = pictures_[key];
  picture.png = std::move(png);
  picture.broken = picture.png.empty();
  picture.use = std::prev(picture_uses_.end());
  // The least recently drawn go; the placement that needs one again reads it again.
  while (png_bytes_ > max_png_bytes && picture_uses_.front() != key) forget_pictures_exactly(picture_uses_.front());
}

// Keys are gathered first because forget_pictures_exactly erases from pictures_, which would break
// this loop's iterator. An empty prefix matches every key.
void Sprites::forget_pictures(std::string_view key_prefix) {
  std::vector<std::string> gone;
  for (const auto& [key, picture] : pictures_) {
    if (key.starts_with(key_prefix)) gone.push_back(key);
  }
  for (const std::string& key : gone) forget_pictures_exactly(key);
}

// Undoes add_picture's accounting and drops every decoded size of the key (the first element of
// SurfaceKey), keeping decoded_bytes_ and surface_uses_ in step with surfaces_. An unknown key
// does nothing.
void Sprites::forget_pictures_exactly(const std::string& key) {
  auto it = pictures_.find(key);
  if (it == pictures_.end()) return;
  png_bytes_ -= it->second.png.size();
  picture_uses_.erase(it->second.use);
  pictures_.erase(it);
  for (auto s = surfaces_.begin(); s != surfaces_.end();) {
    if (std::get<0>(s->first) != key) {
      ++s;
      continue;
    }
    cairo_surface_destroy(s->second.surface);
    decoded_bytes_ -= s->second.bytes;
    surface_uses_.erase(s->second.use);
    s = surfaces_.erase(s);
  }
  // A new version of the picture is drawn at the next placement, not the pixels on screen.
  for (auto& [label, set] : sets_) {
    for (auto& [id, window] : set.windows) {
      if (window->picture == key) window->picture.clear();
    }
  }
}

// Gives the whole PNG to a loader for the png type. The result is accepted only when both write
// and close succeed, the detected format is png and each side is at most max_side; otherwise the
// result is null, which surface() records as broken. The surface is made at scale 1 before the
// loader is released, because the pixbuf belongs to the loader. A surface in an error state is
// destroyed, not returned.
cairo_surface_t* Sprites::decode(Picture& picture) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  const auto* bytes = reinterpret_cast<const guchar*>(picture.png.data());
  bool written = gdk_pixbuf_loader_write(loader, bytes, picture.png.size(), nullptr);
  bool closed = gdk_pixbuf_loader_close(loader, nullptr);
  cairo_surface_t* surface = nullptr;
  GdkPixbuf* pixbuf = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  GdkPixbufFormat* format = gdk_pixbuf_loader_get_format(loader);
  gchar* name = format ? gdk_pixbuf_format_get_name(format) : nullptr;
  if (pixbuf && name && std::string_view(name) == "png" && gdk_pixbuf_get_width(pixbuf) <= max_side &&
      gdk_pixbuf_get_height(pixbuf) <= max_side) {
    surface = gdk_cairo_surface_create_from_pixbuf(pixbuf, 1, nullptr);
  }
  g_free(name);
  g_object_unref(loader);
  if (surface && cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    surface = nullptr;
  }
  return surface;
}

// Adds a cache reference to a surface the caller still holds. Its size is stride times height: a
// 100x50 ARGB32 surface with a stride of 400 counts 20000 bytes. A surface larger than
// max_decoded_bytes is not kept at all. Otherwise the oldest entries go until the new one fits.
void Sprites::keep_surface(const SurfaceKey& key, cairo_surface_t* surface) {
  auto* image = surface;
  std::size_t bytes = static_cast<std::size_t>(cairo_image_surface_get_stride(image)) *
                      static_cast<std::size_t>(cairo_image_surface_get_height(image));
  if (bytes > max_decoded_bytes) return;  // used for this drawing only
  while (decoded_bytes_ + bytes > max_decoded_bytes && !surface_uses_.empty()) {
    auto oldest = surfaces_.find(surface_uses_.front());
    cairo_surface_destroy(oldest->second.surface);
    decoded_bytes_ -= oldest->second.bytes;
    surfaces_.erase(oldest);
    surface_uses_.pop_front();
  }
  surface_uses_.push_back(key);
  surfaces_[key] = Surface{cairo_surface_reference(surface), bytes, std::prev(surface_uses_.end())};
  decoded_bytes_ += bytes;
}

// Marks the picture as used, then tries in turn the cached surface at the exact size, the cached
// natural size (key, 0, 0) and a fresh decode, which is cached as the natural size. A failed
// decode marks the picture broken, so later calls return null at once until add_picture replaces
// it. Every non-null result carries a reference the caller must destroy.
cairo_surface_t* Sprites::surface(const std::string& key, int width, int height) {
  auto picture = pictures_.find(key);
  if (picture == pictures_.end() || picture->second.broken) return nullptr;
  picture_uses_.splice(picture_uses_.end(), picture_uses_, picture->second.use);
  // Each cache hit moves its entry to the back of surface_uses_ and returns a new reference.
  auto cached = [&](const SurfaceKey& k) -> cairo_surface_t* {
    auto it = surfaces_.find(k);
    if (it == surfaces_.end()) return nullptr;
    surface_uses_.splice(surface_uses_.end(), surface_uses_, it->second.use);
    return cairo_surface_reference(it->second.surface);
  };
  if (cairo_surface_t* s = cached({key, width, height})) return s;

  cairo_surface_t* natural = cached({key, 0, 0});
  if (!natural) {
    natural = decode(picture->second);
    if (!natural) {
      picture->second.broken = true;
      return nullptr;
    }
    keep_surface({key, 0, 0}, natural);
  }
  int natural_width = cairo_image_surface_get_width(natural);
  int natural_height = cairo_image_surface_get_height(natural);
  // A natural size that already matches is returned as is, with its own reference, so nothing is
  // scaled.
  if (natural_width == width && natural_height == height) return natural;

  // Scaled once to the drawn size: every later drawing is a plain copy.
  cairo_surface_t* scaled = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(scaled);
  // The factors map the natural size onto the requested one: a 32x32 picture asked for at 64x48 is
  // scaled by 2 across and 1.5 down.
  cairo_scale(cr, static_cast<double>(width) / natural_width, static_cast<double>(height) / natural_height);
  cairo_set_source_surface(cr, natural, 0, 0);
  // PAD repeats the edge pixels, so the GOOD filter does not blend transparent black into the
  // borders.
  cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
  // SOURCE writes the pixels, alpha included, instead of compositing them onto the new surface.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_destroy(cr);
  // Releases the reference obtained from cached() or decode(); the cache keeps its own if
  // keep_surface stored the surface.
  cairo_surface_destroy(natural);
  if (cairo_surface_status(scaled) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(scaled);
    return nullptr;
  }
  keep_surface({key, width, height}, scaled);
  return scaled;
}

// Clears the whole window to transparent first, so a window whose picture cannot be drawn shows
// nothing rather than old pixels.
void Sprites::draw(Window& window, cairo_t* cr) {
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_paint(cr);
  // The surface is fetched at device size: at scale 2 a 40x30 logical window draws an 80x60
  // surface. The 1/scale cairo scale maps it back to logical units, and NEAREST then copies the
  // pixels one to one.
  int width = window.width * window.scale, height = window.height * window.scale;
  cairo_surface_t* s = window.picture.empty() ? nullptr : surface(window.picture, width, height);
  if (!s) return;
  cairo_scale(cr, 1.0 / window.scale, 1.0 / window.scale);
  // Mirrors horizontally across the device width: move right by width, then scale x by -1.
  if (window.mirror) {
    cairo_translate(cr, width, 0);
    cairo_scale(cr, -1, 1);
  }
  cairo_set_source_surface(cr, s, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  cairo_paint(cr);
  cairo_surface_destroy(s);
}

// ---- Windows ----

void Sprites::show(const std::string& label, GtkWidget* owner, std::vector<Sprite> sprites) {
  // The owner's position is read only when the owner is new or has changed; later moves must come
  // through owner_changed. The new sprite list replaces the old one, and place destroys the
  // windows of ids that are no longer in it.
  Set& set = sets_[label];
  if (set.owner != owner) {
    set.owner = owner;
    locate(set);
  }
  set.sprites = std::move(sprites);
  place(set);
}

// Unknown labels are ignored; otherwise the origin is read again and every sprite is placed
// against it.
void Sprites::owner_changed(const std::string& label) {
  auto it = sets_.find(label);
  if (it == sets_.end()) return;
  locate(it->second);
  place(it->second);
}

void Sprites::locate(Set& set) { gtk_window_get_position(GTK_WINDOW(set.owner), &set.origin_x, &set.origin_y); }

// Unknown labels are ignored. The PNG bytes stay in pictures_; only the decoded surfaces are
// dropped, and only once no set is left.
void Sprites::owner_gone(const std::string& label) {
  auto it = sets_.find(label);
  if (it == sets_.end()) return;
  for (auto& [id, window] : it->second.windows) gtk_widget_destroy(window->widget);
  sets_.erase(it);
  // Nothing left to draw: the decoded pictures are made again when needed.
  if (sets_.empty()) {
    for (auto& [key, surface] : surfaces_) cairo_surface_destroy(surface.surface);
    surfaces_.clear();
    surface_uses_.clear();
    decoded_bytes_ = 0;
  }
}

void Sprites::place(Set& set) {
  // While the owner is hidden or not realized, no sprite is shown. Windows already shown are
  // hidden but kept, for when the owner comes back.
  bool visible = gtk_widget_get_visible(set.owner) && gtk_widget_get_realized(set.owner);
  const int origin_x = set.origin_x, origin_y = set.origin_y;
  int scale = gtk_widget_get_scale_factor(set.owner);

  // Windows whose sprite is gone go with it.
  for (auto it = set.windows.begin(); it != set.windows.end();) {
    bool kept = std::any_of(set.sprites.begin(), set.sprites.end(), [&](const Sprite& s) { return s.id == it->first; });
    if (kept) {
      ++it;
    } else {
      gtk_widget_destroy(it->second->widget);
      it = set.windows.erase(it);
    }
  }

  bool mapped_one = false;
  std::vector<std::uint64_t> stacked;
  for (const Sprite& sprite : set.sprites) {
    // Whole logical pixels, edges rounded so that neighbours neither overlap nor part.
    int x = static_cast<int>(std::lround(sprite.x)), y = static_cast<int>(std::lround(sprite.y));
    // With x 10.4 and width 5.3, the left edge is lround(10.4) = 10 and the right edge
    // lround(15.7) = 16, so the width is 6; a neighbour starting at 15.7 also starts at 16. The
    // width is never below 1.
    int width = std::max(1, static_cast<int>(std::lround(sprite.x + sprite.width)) - x);
    int height = std::max(1, static_cast<int>(std::lround(sprite.y + sprite.height)) - y);
    x += origin_x;
    y += origin_y;
    // Fetching the surface here decodes and scales it ahead of the draw signal and shows whether
    // it can be drawn at all. The reference only serves that test, so it is dropped at once and
    // the cached copy is left for draw.
    cairo_surface_t* drawable = surface(sprite.picture, width * scale, height * scale);
    if (drawable) cairo_surface_destroy(drawable);

    auto found = set.windows.find(sprite.id);
    Window* window = found == set.windows.end() ? nullptr : found->second.get();
    // An undrawable picture or a hidden owner hides the window but keeps it, along with its
    // position and size.
    if (!drawable || !visible) {
      if (window && window->mapped) {
        gtk_widget_hide(window->widget);
        window->mapped = false;
      }
      continue;
    }
    // A new window gets its size and position before it is realized. Its picture fields are filled
    // in below, before it is shown, so its first draw already has them.
    if (!window) {
      auto made = std::make_unique<Window>();
      made->sprites = this;
      made->widget = new_picture_window(width, height);
      made->x = x;
      made->y = y;
      made->width = width;
      made->height = height;
      gtk_window_move(GTK_WINDOW(made->widget), x, y);
      g_signal_connect(made->widget, "draw", G_CALLBACK(SpriteGlue::draw), made.get());
      gtk_widget_realize(made->widget);
      pass_clicks_through(made->widget);  // to the owner below
      window = made.get();
      set.windows.emplace(sprite.id, std::move(made));
    }
    // A change of picture, mirroring or scale needs a redraw; a move alone never does, since the
    // window keeps its pixels.
    bool redraw = window->picture != sprite.picture || window->mirror != sprite.mirror || window->scale != scale;
    // A change of size also needs a redraw, since the surface is fetched at the new size.
    if (window->width != width || window->height != height) {
      gtk_widget_set_size_request(window->widget, width, height);
      gtk_window_resize(GTK_WINDOW(window->widget), width, height);
      window->width = width;
      window->height = height;
      redraw = true;
    }
    if (window->x != x || window->y != y) {
      gtk_window_move(GTK_WINDOW(window->widget), x, y);
      window->x = x;
      window->y = y;
    }
    window->picture = sprite.picture;
    window->mirror = sprite.mirror;
    window->scale = scale;
    // Showing the window draws it, so only windows that were already mapped need a queued redraw.
    // A newly mapped window forces a restack below, even when the order of ids is unchanged.
    if (!window->mapped) {
      gtk_widget_show(window->widget);  // drawn as it is mapped
      window->mapped = true;
      mapped_one = true;
    } else if (redraw) {
      gtk_widget_queue_draw(window->widget);
    }
    // Only shown windows enter the stacking order, in the order of set.sprites.
    stacked.push_back(sprite.id);
  }
  // Restacking is skipped when the order of shown ids is unchanged and nothing was newly mapped.
  if (mapped_one || stacked != set.stacked) {
    set.stacked = std::move(stacked);
    restack(set);
  }
}

// Just below the owner, so that what the owner draws (menus, bubbles) stays above the sprites;
// a later sprite above an earlier one.
void Sprites::restack(Set& set) {
  // Passes the windows to stack_below topmost first, so the last sprite goes first. The first two
  // entries of the result are kept as the owner's frame and the top sprite, which stacking_changed
  // compares against. An empty result, or no windows, sets top to 0, which makes stacking_changed
  // skip this set.
  std::vector<GtkWidget*> windows;
  for (auto id = set.stacked.rbegin(); id != set.stacked.rend(); ++id) windows.push_back(set.windows.at(*id)->widget);
  const std::vector<::Window> order = windows.empty() ? std::vector<::Window>{} : stack_below(set.owner, windows);
  if (order.empty()) {
    set.top = 0;
    return;
  }
  set.frame = order.front();
  set.top = order.size() > 1 ? order[1] : 0;
  watch_stacking();
}

// Runs only once. It adds substructure notification to the events the root already selects, so
// ConfigureNotify for every top-level child reaches root_event, and it installs the filter that
// the destructor removes.
void Sprites::watch_stacking() {
  if (watching_) return;
  watching_ = true;
  GdkWindow* root = gdk_get_default_root_window();
  gdk_window_set_events(root, static_cast<GdkEventMask>(gdk_window_get_events(root) | GDK_SUBSTRUCTURE_MASK));
  gdk_window_add_filter(root, SpriteGlue::root_event, this);
}

// While an idle restack is pending, later notices are ignored, since that one pass restacks every
// set. Take the frame F directly above the top sprite T: a notice that F now sits above some other
// window means the owner moved away, and a notice that some window W now sits above T means W came
// between them. Notices about the set's own sprite windows are skipped.
void Sprites::stacking_changed(unsigned long window, unsigned long above) {
  if (restack_pending_) return;
  for (auto& [label, set] : sets_) {
    if (!set.top) continue;
    // The owner moved in the stack away from the sprites, or a window came between them.
    bool owner_left = window == set.frame && above != set.top;
    bool came_between = window != set.frame && above == set.top;
    if (!owner_left && !came_between) continue;
    bool own = std::any_of(set.windows.begin(), set.windows.end(), [&](const auto& w) {
      GdkWindow* gdk = gtk_widget_get_window(w.second->widget);
      return gdk && GDK_WINDOW_XID(gdk) == window;
    });
    if (own) continue;
    // A single idle source restacks every set, so the search ends once one set needs it.
    restack_pending_ = g_idle_add(SpriteGlue::restack_all, this);
    return;
  }
}

}  // namespace wobbin::shell

/*
 * Turns a shell menu record tree into a GtkMenu, recursing into submenus in record order. One
 * shared callback holder is made per build, and each clickable item's activate handler keeps a
 * reference to it together with the item's id, so the callback lives as long as any connected item
 * does.
 */
#include "shell/gtk/menus.h"

#include <memory>

namespace wobbin::shell {
namespace {

using Activated = std::function<void(const std::string&)>;

// Appends one widget per record. Separators and submenu headers get no handler and are never
// entered in `by_id`.
void fill(GtkWidget* gtk_menu, const Menu& menu, const std::shared_ptr<Activated>& activated,
          std::map<std::string, GtkWidget*>* by_id) {
  for (const MenuItem& item : menu) {
    GtkWidget* w = nullptr;
    switch (item.kind) {
      case MenuItem::Kind::separator:
        w = gtk_separator_menu_item_new();
        break;
      case MenuItem::Kind::submenu: {
        w = gtk_menu_item_new_with_label(item.text.c_str());
        GtkWidget* sub = gtk_menu_new();
        fill(sub, item.items, activated, by_id);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), sub);
        break;
      }
      case MenuItem::Kind::check:
        w = gtk_check_menu_item_new_with_label(item.text.c_str());
        // Set before connecting, so building the menu is not taken for a click.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), item.checked);
        break;
      case MenuItem::Kind::item:
        w = gtk_menu_item_new_with_label(item.text.c_str());
        break;
    }
    gtk_widget_set_sensitive(w, item.enabled);
    if (item.kind == MenuItem::Kind::item || item.kind == MenuItem::Kind::check) {
      // Each connection owns this heap pair; the destroy notify deletes it when the item is
      // finalized, dropping one reference to the shared callback.
      auto* data = new std::pair<std::shared_ptr<Activated>, std::string>(activated, item.id);
      g_signal_connect_data(
          w, "activate",
          G_CALLBACK((+[](GtkMenuItem*, gpointer p) {
            auto* d = static_cast<std::pair<std::shared_ptr<Activated>, std::string>*>(p);
            (*d->first)(d->second);
          })),
          data, +[](gpointer p, GClosure*) { delete static_cast<std::pair<std::shared_ptr<Activated>, std::string>*>(p); },
          GConnectFlags(0));
      // An empty id is not collected. With a duplicate id the item built last wins, and items are
      // built depth-first: an "x" inside an earlier submenu is replaced by a later top-level "x".
      if (by_id && !item.id.empty()) (*by_id)[item.id] = w;
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(gtk_menu), w);
  }
}

}  // namespace

GtkWidget* build_gtk_menu(const Menu& menu, std::function<void(const std::string&)> activated,
                          std::map<std::string, GtkWidget*>* by_id) {
  GtkWidget* gtk_menu = gtk_menu_new();
  // The menu has no parent, so its floating reference becomes the caller's full one, which the
  // caller must release.
  g_object_ref_sink(gtk_menu);
  fill(gtk_menu, menu, std::make_shared<Activated>(std::move(activated)), by_id);
  // Shows every item and submenu now, so popping the menu up later needs nothing more.
  gtk_widget_show_all(gtk_menu);
  return gtk_menu;
}

}  // namespace wobbin::shell

// GTK menus built from the shell's menu records, for the tray and for the pages' context menus.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <map>
#include <string>

#include "shell/shell.h"

namespace wobbin::shell {

// Builds a GtkMenu (floating reference sunk into the caller's ownership). `activated` gets an
// item's id when the user picks it; `by_id`, when given, collects the items by id.
GtkWidget* build_gtk_menu(const Menu& menu, std::function<void(const std::string&)> activated,
                          std::map<std::string, GtkWidget*>* by_id = nullptr);

}  // namespace wobbin::shell

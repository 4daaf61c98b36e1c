#include "app/second_start.h"

#include <glib.h>

#include <filesystem>

#include "app/app.h"
#include "pets/pets.h"
#include "reminders/reminders.h"
#include "tray/tray.h"

namespace wobbin {

std::string argument_path(std::string_view arg, std::string_view cwd) {
  std::string text(arg);
  // The desktop's file manager hands files over as URLs.
  if (text.starts_with("file://")) {
    if (gchar* path = g_filename_from_uri(text.c_str(), nullptr, nullptr)) {
      text = path;
      g_free(path);
    }
  }
  std::filesystem::path p(text);
  if (p.is_relative() && !cwd.empty()) return (std::filesystem::path(cwd) / p).string();
  return text;
}

void on_second_instance(App& app, const std::vector<std::string>& args, const std::string& cwd) {
  // Without a tray, starting the program again is how hidden pets come back.
  if (args.size() <= 1 && tray::no_tray(app)) {
    app.shell.run_on_main([&app] { tray::show_pets(app); });
    return;
  }
  for (const auto& arg : args) {
    if (reminders::is_reminders_link(arg)) reminders::handle_reminders_link(app, arg, false);
  }
  // Relative paths are the second process's: they are looked up in its working folder.
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < args.size(); ++i) {
    paths.push_back(i == 0 || reminders::is_reminders_link(args[i]) ? args[i] : argument_path(args[i], cwd));
  }
  for (const auto& path : pets::pet_file_args(paths)) {
    pets::spawn_open_file(app, path, pets::first_pet_position(app), "open");
  }
}

}  // namespace wobbin

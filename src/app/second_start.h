// A second start of the program while it runs: its arguments reach the first instance.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace wobbin {

struct App;

// A file named by an argument: a file URL becomes its path, a relative path is taken from `cwd`.
std::string argument_path(std::string_view arg, std::string_view cwd);

// In the first instance: reminders links first (no delay), then the files to import, each on a
// thread of its own.
void on_second_instance(App& app, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace wobbin

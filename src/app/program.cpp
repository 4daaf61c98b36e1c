#include "app/program.h"

#include <pthread.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>

#include "app/app.h"
#include "app/commands.h"
#include "app/failure.h"
#include "app/identity.h"
#include "app/router.h"
#include "app/second_start.h"
#include "app/setup.h"
#include "app/startup.h"
#include "shell/desktop.h"
#include "shell/single_instance.h"
#include "shimeji/shimeji.h"
#include "telemetry/telemetry.h"
#include "tray/tray.h"
#include "updates/relaunch.h"

namespace wobbin {
namespace {

// The configuration is built on a thread of its own with an 8 MiB stack.
config::Config build_configuration() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  config::Config built;
  pthread_t thread;
  int err = pthread_create(
      &thread, &attr,
      [](void* out) -> void* {
        auto config = config::build_context();
        if (!config) fail(config.error().message);
        *static_cast<config::Config*>(out) = std::move(*config);
        return nullptr;
      },
      &built);
  pthread_attr_destroy(&attr);
  if (err != 0) fail("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  return built;
}

}  // namespace

void run_program(int argc, char** argv, const Prepare& prepare) {
  install_crash_hook();
  std::vector<std::string> args(argv, argv + argc);

  auto after = updates::parse_after_update(args);
  if (after) wait_for_old_process(after->pid);

  // A second start hands its arguments over before anything else: it needs no display and
  // touches none of the first instance's files. It never runs as an instance itself. After an
  // update the old program may still hold the instance on its way out: this one waits for it
  // rather than hand it this start, so that the new program is the one left running.
  std::error_code ec;
  std::optional<pid_t> predecessor;
  if (after) predecessor = static_cast<pid_t>(after->pid);
  auto claimed =
      shell::claim_instance(identity::identifier, args, std::filesystem::current_path(ec).string(), predecessor);
  if (!claimed) {
    std::fprintf(stderr, "%s\n", claimed.error().message.c_str());
    end_process(1);
  }
  if (claimed->handed_over) end_process(0);
  shell::SingleInstance* instance = claimed->instance.release();  // lives as long as the process

  // Only the first instance tidies up: what interrupted saves and an update left behind. A bundle
  // that an interrupted update left missing is put back first, before its leftovers are removed.
  restore_missing_bundle();
  remove_temporary_files();
  if (auto bundle = updates::bundle_path()) remove_update_leftovers(*bundle);

  // The shared states, each living as long as the process.
  auto* pets = new pets::Pets();
  auto* telemetry = telemetry::load_telemetry(std::chrono::steady_clock::now()).release();
  auto* reminders = new reminders::Reminders();
  auto* updates = new updates::Updates();
  auto* shimeji = new shimeji::Shimeji();

  auto* config = new config::Config(build_configuration());
  config::set_current(*config);

  auto desktop = shell::open_desktop(*config, args);
  if (!desktop) fail("error while starting Wobbin Pet: " + desktop.error().message);
  shell::Desktop& shell = **desktop;

  // Files may come as URLs from the desktop's file manager.
  std::vector<std::string> app_args = args;
  for (std::size_t i = 1; i < app_args.size(); ++i) {
    if (app_args[i].starts_with("file://")) app_args[i] = argument_path(app_args[i], "");
  }
  auto* app = new App{shell, *config, *pets, *telemetry, *reminders, *updates, *shimeji, app_args};
  shell::Handlers& h = shell.handlers();
  h.invoke = [app](shell::Call& call) { return router::handle_invoke(*app, command_table(), call); };
  h.one_way = [](std::string_view label, std::string_view command) {
    return router::one_way(command_table(), label, command);
  };
  h.window_event = [app](const shell::WindowEvent& event) { pets::on_window_event(*app, event); };
  h.run_event = [app](const shell::RunEvent& event) { pets::on_run_event(*app, event); };
  h.menu_extra = [app](std::string_view label) { return tray::pet_menu_extra(*app, label); };
  h.menu_extra_chosen = [app](const std::string& id) { tray::on_tray_menu_event(*app, id); };
  h.web_process_ended = [app](const std::string& reason) {
    shimeji::forget_hits(*app);
    pets::on_web_process_ended(*app, reason);
  };
  // Second starts are answered from now on; what they hand over is applied once setup is done.
  auto* set_up = new std::promise<void>();
  if (instance) {
    (void)instance->serve([app, ready = set_up->get_future().share()](std::vector<std::string> handed,
                                                                       std::string cwd) {
      ready.wait();
      on_second_instance(*app, handed, cwd);
    });
  }
  h.setup = [app, set_up]() -> Result<void> {
    if (auto r = setup(*app); !r) fail("Failed to setup app: " + r.error().message);
    set_up->set_value();
    return Ok();
  };
  if (prepare) prepare(shell, *app);

  int code = shell.run();
  end_process(code);
}

}  // namespace wobbin

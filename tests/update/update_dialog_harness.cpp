// Runs one update pass with the real GTK dialogs against a test's update server, installing over
// a stand-in AppImage. Prints "restarted" instead of restarting. The tray's "Quit" ends it the
// way it ends the program.
//   update_dialog_harness ENDPOINT CA_FILE PUBLIC_KEY_B64 TARGET_FILE
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "config/app_config.hpp"
#include "shell/program_end.hpp"
#include "shell/tray.hpp"
#include "shell/update/install.hpp"
#include "shell/update/update_loop.hpp"
#include "shell/update_dialogs.hpp"

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  gtk_init(&argc, &argv);
  kelvo::UpdaterOptions options;
  options.endpoints = {argv[1]};
  std::ifstream ca(argv[2]);
  std::ostringstream pem;
  pem << ca.rdbuf();
  options.ca_pem = pem.str();
  options.public_key = argv[3];
  options.current = {0, 7, 0, ""};
  options.user_agent = "kelvo-desktop/0.7.0 (updater)";
  const std::filesystem::path target = argv[4];

  static kelvo::UpdateSteps steps = kelvo::default_update_steps(options);
  steps.install = [target](const std::string& bytes) {
    return kelvo::install_single_file(target, bytes, {target.parent_path()});
  };
  steps.restart = [] { std::puts("restarted"); };
  const kelvo::AppConfig config = kelvo::generate_app_context();
  if (const auto error = kelvo::build_tray(config, kelvo::TrayActions{nullptr, kelvo::request_exit}); !error.empty()) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  static auto dialogs = kelvo::make_gtk_update_dialogs();
  // Detached, as in the program: a "Quit" ends the process with the pass wherever it is.
  std::thread([] {
    kelvo::run_update_pass(steps, *dialogs);
    std::fflush(stdout);
    g_idle_add(
        [](gpointer) -> gboolean {
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        nullptr);
  }).detach();
  gtk_main();
  kelvo::settle_before_exit();
  std::fflush(nullptr);
  _exit(0);
}

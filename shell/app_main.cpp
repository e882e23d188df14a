#include "shell/app_main.hpp"

#include <gtk/gtk.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "config/app_config.hpp"
#include "shell/main_window.hpp"
#include "shell/update/update_task.hpp"
#include "shell/update_dialogs.hpp"

namespace kelvo {
namespace {

[[noreturn]] void fatal(const char* label, const char* error) {
  std::fprintf(stderr, "%s: %s\n", label, error);
  std::exit(101);
}

// The configuration (with its embedded assets) is built on a thread with an 8 MiB stack.
AppConfig build_config_on_big_stack() {
  struct Job {
    std::optional<AppConfig> config;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        pthread_setname_np(pthread_self(), "app-context");
        auto* j = static_cast<Job*>(arg);
        try {
          j->config = generate_app_context();
        } catch (...) {
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal("unable to create thread with 8MiB stack", std::strerror(rc));
  pthread_join(thread, nullptr);
  if (!job.config) {
    std::fprintf(stderr, "the generated application context failed during creation\n");
    std::exit(101);
  }
  return std::move(*job.config);
}

}  // namespace

int app_main() {
  AppConfig config = build_config_on_big_stack();

  gdk_set_allowed_backends("x11,*");
  if (!gtk_init_check(nullptr, nullptr)) fatal("error while running Kelvo Music", "cannot open the display");
  set_default_window_icon(config);
  for (const auto& window : config.windows) {
    MainWindow w = create_config_window(config, window);
    g_signal_connect(w.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  }
  start_update_task(config, make_gtk_update_dialogs());
  gtk_main();
  return 0;
}

}  // namespace kelvo

#include "shell/app_main.hpp"

#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "config/app_config.hpp"
#include "player/player_thread.hpp"
#include "server/app_state.hpp"
#include "server/control_server.hpp"
#include "server/descriptors.hpp"
#include "server/runtime.hpp"
#include "server/upstream/upstream.hpp"
#include "shell/app_setup.hpp"
#include "shell/autostart.hpp"
#include "shell/dialogs.hpp"
#include "shell/gl_probe.hpp"
#include "shell/gtk_app_handle.hpp"
#include "shell/main_window.hpp"
#include "shell/program_end.hpp"
#include "shell/single_instance.hpp"

namespace kelvo {
namespace {

constexpr const char* kRunFailed = "error while running Kelvo Music";

// Ends the process at once: other threads (player, runtime, services) run to the last moment and
// must not meet static destructors.
[[noreturn]] void end_process(int status) {
  std::fflush(nullptr);
  _exit(status);
}

[[noreturn]] void fatal(const char* label, const std::string& error) {
  std::fprintf(stderr, "%s: %s\n", label, error.c_str());
  end_process(101);
}

// The control server has no socket: no page may run against an address another program holds
// (its requests, the device token among them, would go there). Tells the user in a dialog when
// there is a display, and on standard error in any case. `toolkit_ready`: gtk_init has run.
[[noreturn]] void cannot_start(const std::string& product_name, const std::string& failure, bool toolkit_ready) {
  const std::string line = product_name + " could not start: " + failure;
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  if (toolkit_ready || gtk_init_check(nullptr, nullptr)) show_error_message(product_name, line);
  end_process(101);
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
    end_process(101);
  }
  return std::move(*job.config);
}

// A desktop service of the shell: set up when the application is built, in the order
// registered, and given the chance to clean up when the event loop has ended. Either step may
// be empty, not both.
struct DesktopService {
  const char* name;
  std::function<void(const AppConfig&)> init;
  std::function<void()> on_exit;
};

// The web-view application shell's builder: the services, the window-event handler and the setup hook.
struct ShellBuilder {
  std::vector<DesktopService> services;
  WindowEventHandler window_events = nullptr;
  std::function<std::optional<std::string>(ShellContext&)> setup;

  ShellBuilder& service(DesktopService s) {
    services.push_back(std::move(s));
    return *this;
  }

  // Builds and runs the application; returns when the event loop has ended. `no_server` is why
  // the control server could not bind its address (empty when it could).
  void run(const AppConfig& config, std::shared_ptr<AppHandle> handle, const AutostartService** autostart,
           const std::string& no_server) {
    // The services first: a second start hands over and ends before it touches the display.
    for (auto& s : services) {
      if (s.init) s.init(config);
    }
    gdk_set_allowed_backends("x11,*");
    if (!no_server.empty()) cannot_start(config.product_name, no_server, false);
    if (!gtk_init_check(nullptr, nullptr)) fatal(kRunFailed, "cannot open the display");
    set_window_event_handler(window_events);
    set_default_window_icon(config);

    struct Ready {
      ShellBuilder* builder;
      const AppConfig* config;
      std::shared_ptr<AppHandle> handle;
      const AutostartService** autostart;
    };
    auto* ready = new Ready{this, &config, std::move(handle), autostart};
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* r = static_cast<Ready*>(data);
          // The views start the web engine's helper processes, which inherit every descriptor
          // that is not close-on-exec: those that libraries opened so far get the flag first.
          close_on_exec_sweep();
          for (const auto& window : r->config->windows) create_app_window(*r->config, window);
          ShellContext shell{*r->config, r->handle, *r->autostart, kControlPort};
          if (auto error = r->builder->setup(shell)) {
            std::fprintf(stderr, "Failed to setup app: %s\n", error->c_str());
            end_process(101);
          }
          return G_SOURCE_REMOVE;
        },
        ready, [](gpointer data) { delete static_cast<Ready*>(data); });
    gtk_main();
    // Before the single-instance name goes: a second start meanwhile still finds this one.
    settle_before_exit();
    for (auto& s : services) {
      if (s.on_exit) s.on_exit();
    }
  }
};

// The first instance's answer to a second start: bring "main" to the front, without unminimizing.
void on_second_instance(AppHandle& app, std::vector<std::string>, std::string) {
  if (!app.window_exists("main")) return;
  app.show("main");
  app.set_focus("main");
}

// The product name for the dialog of a control server that loses its address later; set from
// the configuration before the loop runs that dialog.
std::string dialog_product_name;

Runtime& start_runtime() {
  try {
    return build_runtime();
  } catch (const std::exception& e) {
    fatal("failed to build the asynchronous runtime", e.what());
  }
}

// The player's thread, given the receiving end of its channel and the status it publishes.
void start_player_thread(Receiver<PlayerCommand> rx, const PlayerStatusHandle& status) {
  try {
    // Detached: it owns its channel end and status handle, and the process ends it with _exit.
    std::thread([rx = std::move(rx), status]() mutable { player_thread_main(std::move(rx), status); }).detach();
  } catch (const std::system_error& e) {
    fatal("failed to spawn thread", e.what());
  }
}

UpstreamClients start_upstream_clients() {
  try {
    return build_upstream_clients(service_settings());
  } catch (const UpstreamBuildError& e) {
    fatal(e.label().c_str(), e.detail());  // names the client (or the address) that failed
  } catch (const std::exception& e) {
    fatal("upstream clients", e.what());
  }
}

// The control server, as a task nobody waits for. Its address is bound here, so a port held by
// another program is known before any window; a second start of this program hands over first.
// Losing the address later (another program listening on it first) ends the program too.
// Returns why the address could not be bound (empty when it was).
std::string start_server(AppState& state, Runtime& runtime) {
  return start_control_server(state, runtime, kControlPort, [](std::uint16_t port, const std::string& failure) {
    if (port != 0) return;
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean { cannot_start(dialog_product_name, *static_cast<std::string*>(data), true); },
        new std::string(failure), nullptr);
  });
}

// The shell's desktop services, in order: the single instance, the dialogs, start at login.
// `autostart_ref` receives the start-at-login service once it is set up.
void add_desktop_services(ShellBuilder& builder, const std::shared_ptr<AppHandle>& handle,
                          const AutostartService*& autostart_ref) {
  static std::unique_ptr<SingleInstanceGuard> guard;
  static std::optional<AutostartService> autostart;
  builder
      .service({"single-instance",
                [handle](const AppConfig& config) {
                  guard = SingleInstanceGuard::start(config.identifier, [handle](auto args, auto cwd) {
                    on_second_instance(*handle, std::move(args), std::move(cwd));
                  });
                  if (guard->outcome() == SingleInstanceGuard::Outcome::Taken) {
                    (void)call_running_instance(config.identifier, own_arguments(), own_working_directory());
                    end_process(0);
                  }
                },
                [] {
                  if (guard) guard->release();
                }})
      // The self-updater needs nothing here: it reads its endpoint and key when its task starts.
      .service({"dialog", [](const AppConfig& config) { register_dialog_service(config.product_name); }, nullptr})
      .service({"autostart",
                [&autostart_ref](const AppConfig& config) {
                  auto program = program_path();
                  if (!program) fatal(kRunFailed, "the path of the program cannot be read");
                  autostart.emplace(config.product_name, *program);
                  autostart_ref = &*autostart;
                },
                nullptr});
}

}  // namespace

int app_main() {
  // Before any thread: how the web engine hands frames over is read from the environment.
  prefer_shared_memory_frames();
  // Local programs can hold many connections, downloads and files at once: the usual soft limit
  // of 1024 descriptors is the first thing to run out.
  raise_descriptor_limit();

  // 1. The runtime.
  Runtime& runtime = start_runtime();

  // 2-4. The player's channel, its status and its thread.
  auto [player_tx, player_rx] = make_channel<PlayerCommand>();
  PlayerStatusHandle status = make_player_status();
  start_player_thread(std::move(player_rx), status);

  // 5. The HTTP clients.
  UpstreamClients clients = start_upstream_clients();

  // 6. The shared record, on the heap for the rest of the process.
  auto* state = new AppState(std::move(clients.hub), std::move(clients.cloud), status, std::move(player_tx));

  // 7. The control server.
  const std::string no_server = start_server(*state, runtime);

  // 8-9. The shell and its desktop services, in order.
  auto handle = make_gtk_app_handle();
  const AutostartService* autostart_ref = nullptr;
  ShellBuilder builder;
  add_desktop_services(builder, handle, autostart_ref);

  // 10-11. Every close becomes a hide; the setup step runs once the loop is ready.
  builder.window_events = on_window_close_requested;
  builder.setup = [state](ShellContext& shell) { return app_setup(shell, *state); };

  // 12. The configuration, on its own big-stack thread.
  AppConfig config = build_config_on_big_stack();
  dialog_product_name = config.product_name;

  // 13. Build and run; the loop keeps the main thread until "Quit".
  builder.run(config, handle, &autostart_ref, no_server);
  end_process(0);
}

}  // namespace kelvo

// The real control server on its own, for browser tests of the pages it serves: no windows, no
// player thread, the build's upstream clients.
//   control_server_harness [PORT [REPORT]]   prints "listening PORT" once it accepts connections
// With REPORT, every player command ("player command Pause", "player command Load URL"), window
// request and update wake-up that the routes make is written to that file, one line each, so a
// test can tell what a page's requests did.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "server/app_handle.hpp"
#include "server/app_state.hpp"
#include "server/control_server.hpp"
#include "server/update_trigger.hpp"
#include "server/upstream/upstream.hpp"

namespace {

class Report {
 public:
  explicit Report(const char* path) : out_(path, std::ios::app) {}
  void line(const std::string& text) {
    std::lock_guard lock(mutex_);
    out_ << text << std::endl;
  }

 private:
  std::mutex mutex_;
  std::ofstream out_;
};

// Every window exists, is hidden and answers nothing more; each request is reported.
class ReportingWindows final : public kelvo::AppHandle {
 public:
  explicit ReportingWindows(Report& report) : report_(report) {}
  bool window_exists(std::string_view) override { return true; }
  bool show(std::string_view l) override { return note("show", l); }
  bool hide(std::string_view l) override { return note("hide", l); }
  bool set_focus(std::string_view l) override { return note("set_focus", l); }
  bool unminimize(std::string_view l) override { return note("unminimize", l); }
  std::optional<bool> is_visible(std::string_view) override { return false; }
  std::optional<bool> is_focused(std::string_view) override { return false; }
  std::optional<kelvo::PhysicalPosition> outer_position(std::string_view) override { return std::nullopt; }
  std::optional<kelvo::PhysicalSize> outer_size(std::string_view) override { return std::nullopt; }
  std::optional<double> scale_factor(std::string_view) override { return std::nullopt; }
  std::optional<kelvo::MonitorInfo> current_monitor(std::string_view) override { return std::nullopt; }
  bool set_position(std::string_view l, kelvo::PhysicalPosition) override { return note("set_position", l); }
  bool set_ignore_cursor_events(std::string_view l, bool) override { return note("set_ignore_cursor_events", l); }
  bool set_always_on_top(std::string_view l, bool) override { return note("set_always_on_top", l); }
  bool eval(std::string_view l, std::string) override { return note("eval", l); }
  void close(std::string_view l) override { note("close", l); }

 private:
  bool note(const char* what, std::string_view label) {
    report_.line(std::string("window ") + what + " " + std::string(label));
    return true;
  }
  Report& report_;
};

// The name a report gives each player command; a new command must be named here to build.
struct CommandName {
  std::string operator()(const kelvo::LoadCommand& load) const { return "Load " + load.url; }
  std::string operator()(const kelvo::PreloadCommand&) const { return "Preload"; }
  std::string operator()(const kelvo::PlayCommand&) const { return "Play"; }
  std::string operator()(const kelvo::PauseCommand&) const { return "Pause"; }
  std::string operator()(const kelvo::SeekCommand&) const { return "Seek"; }
  std::string operator()(const kelvo::SetVolumeCommand&) const { return "SetVolume"; }
  std::string operator()(const kelvo::SetDeviceCommand&) const { return "SetDevice"; }
  std::string operator()(const kelvo::SetRateCommand&) const { return "SetRate"; }
  std::string operator()(const kelvo::StopCommand&) const { return "Stop"; }
};

}  // namespace

int main(int argc, char** argv) {
  const auto port = static_cast<std::uint16_t>(argc > 1 ? std::atoi(argv[1]) : 0);
  auto [tx, rx] = kelvo::make_channel<kelvo::PlayerCommand>();
  auto clients = kelvo::build_upstream_clients(kelvo::service_settings());
  auto* state = new kelvo::AppState(clients.hub, clients.cloud, kelvo::make_player_status(), tx);
  std::vector<std::thread> threads;
  if (argc > 2) {
    auto* report = new Report(argv[2]);
    kelvo::app_handle_slot().set(std::make_shared<ReportingWindows>(*report));
    kelvo::update_trigger().set([report] { report->line("update wake-up"); });
    threads.emplace_back([report, rx = std::move(rx)]() mutable {
      kelvo::PlayerCommand command;
      while (rx.recv(command) == kelvo::RecvStatus::Item) {
        report->line("player command " + std::visit(CommandName{}, command));
      }
    });
  }
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  const auto give_up = [](const std::string& failure) {
    std::fprintf(stderr, "control server: %s\n", failure.c_str());
    std::exit(1);
  };
  const std::string failure =
      kelvo::start_control_server(*state, io, port, [give_up](std::uint16_t bound, const std::string& failure) {
        if (bound == 0) give_up(failure);
        std::printf("listening %u\n", static_cast<unsigned>(bound));
        std::fflush(stdout);
      });
  if (!failure.empty()) give_up(failure);
  for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });
  for (auto& t : threads) t.join();
}

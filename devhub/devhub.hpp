// devhub as a whole: the generated library, the service, the HTTPS listener of the hub road and
// the optional plain listener of the browser road (the web application at "/", the API at "/api").
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "devhub/event_bus.hpp"
#include "devhub/http_server.hpp"
#include "devhub/library.hpp"
#include "devhub/scheduler.hpp"
#include "devhub/service.hpp"

namespace kelvo::devhub {

struct DevHubOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 8443;  // 0: any free port
  std::string http_address = "127.0.0.1";
  std::optional<std::uint16_t> http_port;  // the plain listener, only when set
  std::filesystem::path data_folder;       // state; the library goes to data_folder/library unless set
  std::filesystem::path library_folder;
  std::filesystem::path certificate, key;  // PEM files of the HTTPS listener
  std::filesystem::path webui_dist;        // served by the plain listener
  unsigned seed = 1;
  int library_tracks = 0;  // 0: the default library; more: filled up with generated rows
  bool approve_at_once = false;
  std::string username = "demo";
  std::string test_device_token;
  std::chrono::milliseconds keep_alive{15000};
  double clock_speed = 1;
  std::function<void(const std::string&)> notice;
};

class DevHub {
 public:
  explicit DevHub(DevHubOptions options);
  ~DevHub();
  DevHub(const DevHub&) = delete;
  DevHub& operator=(const DevHub&) = delete;

  // Generates the library when needed, then listens. Throws std::runtime_error on failure.
  void start();
  void stop();

  std::uint16_t https_port() const;
  std::uint16_t http_port() const;  // 0 without the plain listener
  Service& service() { return *service_; }
  const LibraryPlan& plan() const { return plan_; }

 private:
  Reply browser_road(const Call& call);

  DevHubOptions options_;
  LibraryPlan plan_;
  EventBus events_;
  Scheduler scheduler_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<HttpServer> https_, http_;
};

}  // namespace kelvo::devhub

// kelvo-devhub: a stand-in for the Kelvo music service on this machine, for the demo and the tests.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include "config/app_config.hpp"
#include "devhub/devhub.hpp"

namespace {

// The default paths are build-time macros spliced into the text by string-literal concatenation.
void usage() {
  std::cout
      << "usage: kelvo-devhub [options]\n"
         "  --address A          HTTPS listener address (loopback only; default 127.0.0.1)\n"
         "  --port N             HTTPS port (default 8443; 0 = any free port)\n"
         "  --http-port N        also serve plain HTTP: the web application at / and the API at /api\n"
         "  --http-address A     plain listener address (loopback only; default 127.0.0.1)\n"
         "  --data DIR           state folder (default " KELVO_DEVHUB_DATA
         ")\n"
         "  --library DIR        generated library folder (default DIR/library)\n"
         "  --cert FILE --key FILE  the HTTPS certificate and key (default the build's localhost pair)\n"
         "  --webui DIR          web application files for the plain listener (default " KELVO_DEVHUB_WEBUI
         ")\n"
         "  --seed N             library seed (default 1)\n"
         "  --tracks N           a library of N tracks: the default 60 and generated rows that share their files\n"
         "  --user NAME          the library owner's user name (default demo)\n"
         "  --approve-at-once    approve access requests as they arrive\n"
         "  --keep-alive-ms N    event-stream keep-alive interval (default 15000)\n"
         "  --clock-speed X      run the service's processes X times faster\n";
}

// Reads the command line into `options`. Throws std::invalid_argument for an option it does not
// take or a bad value; false after --help (the usage is printed).
bool read_options(int argc, char** argv, kelvo::devhub::DevHubOptions& options) {
  // Options apply in order, so a repeated option keeps its last value. Defaults set in main before
  // this call change only where an option is given.
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Consumes the next argument and moves i past it, so a value is never read as an option; a
    // missing value throws.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(std::string(arg) + " needs a value");
      return argv[++i];
    };
    // std::stoi throws its own std::invalid_argument or std::out_of_range for text that is not a
    // number, and main catches both as std::exception. A port of 0 passes the range check.
    auto port = [&]() -> std::uint16_t {
      int p = std::stoi(value());
      if (p < 0 || p > 65535) throw std::invalid_argument("bad port");
      return static_cast<std::uint16_t>(p);
    };
    if (arg == "--address")
      options.address = value();
    else if (arg == "--port")
      options.port = port();
    else if (arg == "--http-port")
      options.http_port = port();
    else if (arg == "--http-address")
      options.http_address = value();
    else if (arg == "--data")
      options.data_folder = value();
    else if (arg == "--library")
      options.library_folder = value();
    else if (arg == "--cert")
      options.certificate = value();
    else if (arg == "--key")
      options.key = value();
    else if (arg == "--webui")
      options.webui_dist = value();
    else if (arg == "--seed")
      options.seed = static_cast<unsigned>(std::stoul(value()));
    else if (arg == "--tracks")
      options.library_tracks = std::stoi(value());
    else if (arg == "--user")
      options.username = value();
    else if (arg == "--approve-at-once")
      options.approve_at_once = true;
    else if (arg == "--keep-alive-ms")
      options.keep_alive = std::chrono::milliseconds(std::stol(value()));
    else if (arg == "--clock-speed")
      options.clock_speed = std::stod(value());
    else if (arg == "--help" || arg == "-h") {
      usage();
      return false;
    } else {
      throw std::invalid_argument("unknown option " + std::string(arg));
    }
  }
  return true;
}

// The lines the demo and the tests wait for.
void announce(kelvo::devhub::DevHub& hub, const kelvo::devhub::DevHubOptions& options) {
  // The browser line appears only when http_port() is not zero; the ready line always comes last.
  std::cout << "devhub: hub road on https://" << options.address << ":" << hub.https_port() << std::endl;
  if (hub.http_port())
    std::cout << "devhub: browser road on http://" << options.http_address << ":" << hub.http_port() << "/"
              << std::endl;
  std::cout << "devhub: user \"" << options.username << "\"; sign in with the device token \""
            << options.test_device_token << "\"" << std::endl;
  std::cout << "devhub: ready https=" << hub.https_port() << " http=" << hub.http_port() << std::endl;
}
}  // namespace

int main(int argc, char** argv) {
  using kelvo::devhub::DevHubOptions;
  DevHubOptions options;
  options.data_folder = KELVO_DEVHUB_DATA;
  options.certificate = KELVO_DEVHUB_CERT;
  options.key = KELVO_DEVHUB_KEY;
  options.webui_dist = KELVO_DEVHUB_WEBUI;
  // The announced token is read from the service settings, so the printed token and the service's
  // settings agree.
  options.test_device_token = std::string(kelvo::service_settings().test_device_token);
  // Notices from the hub carry the same "devhub: " prefix as the lines printed here.
  options.notice = [](const std::string& line) { std::cout << "devhub: " << line << std::endl; };

  try {
    // --help exits with 0, a bad command line prints the reason and the usage and exits with 2,
    // and a hub that fails to build or start exits with 1.
    if (!read_options(argc, argv, options)) return 0;
  } catch (const std::exception& e) {
    std::cerr << "kelvo-devhub: " << e.what() << "\n";
    usage();
    return 2;
  }

  // The signals are taken by sigwait below; every thread started later inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // With SIGPIPE ignored, a write to a peer that has gone away fails with an error instead of
  // ending the process.
  std::signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<kelvo::devhub::DevHub> hub;
  try {
    hub = std::make_unique<kelvo::devhub::DevHub>(options);  // plans the library; a bad size throws
    std::cout << "devhub: preparing the library in "
              << (options.library_folder.empty() ? options.data_folder / "library" : options.library_folder).string()
              << std::endl;
    hub->start();
  } catch (const std::exception& e) {
    std::cerr << "kelvo-devhub: " << e.what() << "\n";
    return 1;
  }
  announce(*hub, options);

  int received = 0;
  // Blocks until SIGINT or SIGTERM arrives; both are blocked in every thread, so only this call
  // receives them. The hub is stopped before main returns.
  sigwait(&signals, &received);
  std::cout << "devhub: stopping" << std::endl;
  hub->stop();
  return 0;
}

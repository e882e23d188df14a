// The compile-time application configuration. Everything here is fixed when the program is
// built; nothing is read from disk or the environment at run time.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;  // pre-release identifiers after '-', empty for a release
};

struct WindowConfig {
  std::string label;
  std::string url;  // start page, an asset path relative to the application scheme
  std::string title;
  double width = 0, height = 0;              // logical pixels
  double min_width = 0, min_height = 0;      // logical pixels
  std::array<std::uint8_t, 4> background{};  // RGBA
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool decorations = true, visible = true, focus = true;
  bool fullscreen = false, maximized = false, transparent = false;
  bool always_on_top = false, skip_taskbar = false;
  bool drag_drop = true;
  bool zoom_hotkeys = false;
  bool incognito = false;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string public_key;  // minisign public-key file text, base64 as stored in the setting
};

struct AppConfig {
  std::string product_name;
  SemanticVersion version;
  std::string identifier;
  std::string package_name;
  std::vector<WindowConfig> windows;
  std::vector<std::string> bundle_icons;
  std::span<const std::uint8_t> default_window_icon;  // 32 x 32 RGBA, rows from the top
  std::uint32_t default_window_icon_size = 32;
  // The same icon at the other sizes, PNG files, given with the default one as the windows' list.
  std::vector<std::span<const std::uint8_t>> window_icon_pngs;
  UpdaterConfig updater;
};

// Builds the record. Cheap apart from touching the embedded tables; called once at start.
AppConfig generate_app_context();

// The service settings chosen at build time (hub, cloud API, update host, test token).
struct ServiceSettings {
  std::string_view hub_host;
  std::string_view hub_lan_address;
  std::string_view hub_root_certificate;  // PEM
  std::string_view hub_base_url;
  std::string_view cloud_api_base_url;
  std::string_view update_host;
  std::string_view test_device_token;
  // The origins, separated by single spaces, of a desk-widget host page that calls the widget's
  // control routes from an origin of its own (none by default).
  std::string_view widget_origins;
};
const ServiceSettings& service_settings();

}  // namespace kelvo

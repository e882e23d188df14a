/*
 * Fills the application record from build-time settings and fixed values, and hands out the
 * service settings as one function-local static built on the first call and shared by every later
 * caller.
 */
#include "config/app_config.hpp"

#include "config/settings.hpp"
#include "config/window_icon.hpp"

namespace kelvo {

AppConfig generate_app_context() {
  AppConfig config;
  config.product_name = "Kelvo Music";
  // The empty pre-release part marks this version as a release.
  config.version = {settings::kVersionMajor, settings::kVersionMinor, settings::kVersionPatch, ""};
  config.identifier = settings::kAppIdentifier;
  config.package_name = "kelvo-desktop";

  WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  main.title = "Kelvo Music";
  main.width = 1280;
  main.height = 840;
  main.min_width = 940;
  main.min_height = 620;
  main.background = {13, 13, 15, 255};
  config.windows.push_back(std::move(main));

  config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.ico",
                         "icons/icon.png"};
  config.default_window_icon = default_window_icon_rgba();
  config.window_icon_pngs = window_icon_pngs();
  // One update endpoint, made by joining the scheme, the build-time update host and the manifest
  // path.
  config.updater.endpoints = {std::string("https://") + settings::kUpdateHost + "/desktop/latest.json"};
  config.updater.public_key = settings::kUpdaterPublicKey;
  return config;
}

const ServiceSettings& service_settings() {
  // Positional aggregate initialisation, so this order must match the field order of
  // ServiceSettings, or values land in the wrong fields.
  static const ServiceSettings settings{
      settings::kHubHost,         settings::kHubLanAddress, settings::kHubRootCertificate, settings::kHubBaseUrl,
      settings::kCloudApiBaseUrl, settings::kUpdateHost,    settings::kTestDeviceToken,    settings::kWidgetOrigins,
  };
  return settings;
}

}  // namespace kelvo

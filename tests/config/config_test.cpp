/*
 * Checks the generated application settings, the service settings and the embedded asset table
 * against fixed expectations. Two local helpers support the comparisons: read loads a whole file
 * named by a macro path, and base64_decode turns the updater key setting back into raw bytes for
 * comparison with the key file. Each test calls generate_app_context, service_settings, asset_get
 * or asset_list again and keeps no state between tests, so they can run in any order. The version,
 * the updater key and the root certificate are compared with values named by macros instead of
 * literals.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "config/app_config.hpp"
#include "config/asset_table.hpp"

namespace kelvo {
namespace {

// Returns the file's full contents as bytes, read in binary mode so nothing is translated. A path
// that cannot be opened gives an empty string, and the comparison that follows then fails.
std::string read(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Decodes standard base64 by collecting 6 bits per character in value and writing a byte each time
// 8 or more bits are waiting. Four characters give 24 bits and therefore three bytes. The first
// '=' ends decoding, and any character outside the alphabet makes the whole result empty.
std::string base64_decode(const std::string& in) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned value = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    const auto pos = alphabet.find(c);
    if (pos == std::string::npos) return {};
    // value only grows; because it is unsigned, bits shifted off the top wrap away without harm,
    // and only the low bits still waiting are read later.
    value = (value << 6) | static_cast<unsigned>(pos);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // The byte is the oldest 8 of the bits still waiting. After bits is reduced, those 8 bits
      // sit just above the remaining ones, so shifting right by bits brings them to the bottom.
      out += static_cast<char>((value >> bits) & 0xff);
    }
  }
  return out;
}

TEST(AppConfig, IdentityAndUpdater) {
  const AppConfig config = generate_app_context();
  EXPECT_EQ(config.product_name, "Kelvo Music");
  // The one version of the build: the CMake project's.
  EXPECT_EQ(std::to_string(config.version.major) + "." + std::to_string(config.version.minor) + "." +
                std::to_string(config.version.patch),
            KELVO_TEST_PROJECT_VERSION);
  EXPECT_EQ(config.version.pre, "");
  EXPECT_EQ(config.package_name, "kelvo-desktop");
  // The identifier must be exactly 32 characters long and match a lowercase dotted form: a
  // letter-led first segment, then at least one more dot-separated segment that may also contain
  // hyphens.
  EXPECT_EQ(config.identifier.size(), 32u);
  EXPECT_TRUE(std::regex_match(config.identifier, std::regex(R"([a-z][a-z0-9]*(\.[a-z][a-z0-9-]*)+)")));

  ASSERT_EQ(config.updater.endpoints.size(), 1u);
  EXPECT_EQ(config.updater.endpoints[0], "https://localhost:9444/desktop/latest.json");
  // The key setting is the base64 text of the whole minisign public-key file.
  EXPECT_EQ(base64_decode(config.updater.public_key), read(KELVO_TEST_UPDATER_PUB));
  EXPECT_EQ(config.bundle_icons,
            (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.ico",
                                      "icons/icon.png"}));
}

TEST(AppConfig, MainWindow) {
  const AppConfig config = generate_app_context();
  ASSERT_EQ(config.windows.size(), 1u);
  const WindowConfig& w = config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Kelvo Music");
  EXPECT_EQ(w.width, 1280);
  EXPECT_EQ(w.height, 840);
  EXPECT_EQ(w.min_width, 940);
  EXPECT_EQ(w.min_height, 620);
  EXPECT_EQ(w.background, (std::array<std::uint8_t, 4>{13, 13, 15, 255}));
  EXPECT_TRUE(w.decorations && w.visible && w.focus && w.resizable);
  EXPECT_FALSE(w.transparent || w.always_on_top || w.skip_taskbar || w.zoom_hotkeys || w.incognito);
}

TEST(AppConfig, DefaultWindowIconIsTheMascot) {
  const AppConfig config = generate_app_context();
  // 4096 bytes is a 32 by 32 image with 4 bytes per pixel, stored row after row with alpha as the
  // fourth byte.
  ASSERT_EQ(config.default_window_icon.size(), 4096u);
  // Points at the first byte of pixel (x, y). For example, (1, 2) starts at byte (2*32+1)*4 = 260.
  const auto px = [&](int x, int y) { return &config.default_window_icon[(y * 32 + x) * 4]; };
  EXPECT_EQ(px(0, 0)[3], 0) << "corners are transparent";
  int pink = 0, dark = 0;
  for (int i = 0; i < 32 * 32; ++i) {
    const auto* p = &config.default_window_icon[i * 4];
    // Pixels with alpha below 200 are too faint to count toward either colour.
    if (p[3] < 200) continue;
    // Pink here means strong red and blue with green held below 190.
    if (p[0] > 200 && p[1] < 190 && p[2] > 150) ++pink;
    if (p[0] < 50 && p[1] < 50 && p[2] < 50) ++dark;
  }
  EXPECT_GT(pink, 20);
  EXPECT_GT(dark, 100);
}

// Each PNG of the window icon list: its signature, then a square IHDR of the expected size.
TEST(AppConfig, WindowIconListIsSquarePngsSmallestFirst) {
  const AppConfig config = generate_app_context();
  // The order of this list sets the required order of window_icon_pngs: smallest first.
  const std::vector<std::uint32_t> expected{16, 48, 64, 128, 256};
  ASSERT_EQ(config.window_icon_pngs.size(), expected.size());
  // Reads a big-endian 32-bit value, the byte order PNG uses for its chunk fields.
  const auto be32 = [](const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto png = config.window_icon_pngs[i];
    // At least 34 bytes are needed so that offsets 16 to 25 of the IHDR data can be read.
    ASSERT_GT(png.size(), 33u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(png.data()), 16),
              std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16));
    EXPECT_EQ(be32(&png[16]), expected[i]) << "width of image " << i;
    EXPECT_EQ(be32(&png[20]), expected[i]) << "height of image " << i;
    // Byte 25 is the IHDR colour type, and type 6 is truecolour with alpha.
    EXPECT_EQ(png[25], 6) << "RGBA";
  }
}

TEST(ServiceSettings, DevelopmentDefaultsStayOnThisMachine) {
  const auto& s = service_settings();
  EXPECT_EQ(s.hub_host, "localhost");
  EXPECT_EQ(s.hub_lan_address, "127.0.0.2");
  EXPECT_EQ(s.hub_base_url, "https://localhost:8443");
  EXPECT_EQ(s.cloud_api_base_url, "https://localhost:9443/api");
  EXPECT_EQ(s.update_host, "localhost:9444");
  EXPECT_EQ(s.test_device_token, "kelvodemo");
  // The certificate setting must equal the root PEM file byte for byte.
  EXPECT_EQ(s.hub_root_certificate, read(KELVO_TEST_ROOT_PEM));
  EXPECT_TRUE(s.hub_root_certificate.starts_with("-----BEGIN CERTIFICATE-----"));
}

TEST(EmbeddedAssets, StartPageAndLogo) {
  const auto index = asset_get("/index.html");
  ASSERT_TRUE(index);
  EXPECT_NE(index->find("<title>Kelvo Music</title>"), std::string::npos);
  EXPECT_NE(index->find(R"(<div id="app"></div>)"), std::string::npos);
  EXPECT_NE(index->find(R"(content="#0d0d0f")"), std::string::npos);
  std::smatch script;
  // Captures the hashed script path from the start page so the next check can confirm that the
  // page's script is also embedded.
  ASSERT_TRUE(std::regex_search(*index, script, std::regex(R"re(src="(/assets/index-[^"]+\.js)")re")));
  EXPECT_TRUE(asset_get(script[1].str()));

  const auto ghost = asset_get("/ghost.png");
  ASSERT_TRUE(ghost);
  ASSERT_GE(ghost->size(), 24u);
  // Offset 1 skips the first byte of the PNG signature and checks its three ASCII letters.
  EXPECT_EQ(ghost->substr(1, 3), "PNG");
  const auto be32 = [&](std::size_t at) {
    const auto* b = reinterpret_cast<const unsigned char*>(ghost->data() + at);
    return (b[0] << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
  };
  // Bytes 16 and 20 are the IHDR width and height, so the mascot image must be 360 by 384.
  EXPECT_EQ(be32(16), 360);
  EXPECT_EQ(be32(20), 384);
  EXPECT_FALSE(asset_get("/missing.js"));
}

TEST(EmbeddedAssets, TheWidgetPackageSharesTheMascotStream) {
  std::map<std::string, std::size_t> stream_of;
  // Maps each embedded path to its stream index. Two paths with the same index are served from the
  // same stored data.
  for (const auto& info : asset_list()) stream_of[std::string(info.path)] = info.stream;
  for (const char* path : {"/edge/index.html", "/edge/manifest.json", "/edge/translation.json", "/edge/icon.png",
                           "/edge/resources/icon.png", "/edge/resources/ghost.png"})
    EXPECT_TRUE(stream_of.count(path)) << path;
  EXPECT_EQ(stream_of["/edge/resources/ghost.png"], stream_of["/ghost.png"]);
  EXPECT_EQ(stream_of["/edge/resources/icon.png"], stream_of["/ghost.png"]);
  EXPECT_EQ(asset_get("/edge/resources/icon.png"), asset_get("/ghost.png"));

  const auto manifest = asset_get("/edge/manifest.json");
  ASSERT_TRUE(manifest);
  std::vector<std::string> keys;
  // Matches only keys indented by exactly two spaces at the start of a line, that is, the
  // manifest's top-level keys. Deeper keys are skipped, so this checks the top-level key order.
  std::regex key(R"re(\n  "([a-z_]+)":)re");
  for (auto it = std::sregex_iterator(manifest->begin(), manifest->end(), key); it != std::sregex_iterator(); ++it)
    keys.push_back((*it)[1]);
  EXPECT_EQ(keys, (std::vector<std::string>{"author", "id", "name", "description", "version", "preview_icon",
                                            "min_framework_version", "min_app_version", "os", "supported_devices",
                                            "interactive"}));
  EXPECT_EQ(asset_get("/edge/translation.json"),
            R"({"en": {"translation": {"Kelvo Music Deck": "Kelvo Music Deck"}}})");
  const auto page = asset_get("/edge/index.html");
  ASSERT_TRUE(page);
  EXPECT_NE(page->find("<title>tr('Kelvo Music Deck')</title>"), std::string::npos);
  EXPECT_NE(page->find(R"(<link rel="icon" href="resources/icon.png">)"), std::string::npos);
}

}  // namespace
}  // namespace kelvo

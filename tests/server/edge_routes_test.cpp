/*
 * Checks the server's own routes for the edge page and the ghost picture. Both serve files from
 * the web UI package directory byte for byte, with framing forbidden and no cross-origin header.
 * Other methods on /edge get 405. Nearby paths that are not local routes reach the test server's
 * forwarding, which records each request's target. package_file reads the expected bytes from
 * KELVO_WEBUI_DIR, so the checks follow whatever the package holds rather than a copy kept in the
 * test.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "test_server.hpp"

namespace kelvo {
namespace {

using test::exchange;

std::string package_file(const char* rel) {
  // Binary mode keeps every byte as stored, so the body comparison is exact on any platform.
  std::ifstream in(std::string(KELVO_WEBUI_DIR) + "/" + rel, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(EdgeRoutes, ThePageAtBothPathsIsThePackagesPageByteForByte) {
  test::TestServer server;
  const auto a = exchange(server.port(), "GET", "/edge");
  // A trailing slash and a query string still give the same page, not a forward.
  const auto b = exchange(server.port(), "GET", "/edge/?page=1");
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(a.body, package_file("edge/index.html"));
  EXPECT_EQ(b.body, a.body);
  for (const auto& r : {a, b}) {
    EXPECT_FALSE(r.has("access-control-allow-origin"));
    // The widget host loads the package from its own storage: nothing frames this page.
    EXPECT_EQ(r.header("content-security-policy"), "frame-ancestors 'none'");
    EXPECT_EQ(r.header("x-frame-options"), "DENY");
  }
}

TEST(EdgeRoutes, TheGhostPictureWithItsCacheLifetime) {
  test::TestServer server;
  const std::string ghost = package_file("public/ghost.png");
  for (const char* path : {"/resources/ghost.png", "/edge/resources/ghost.png"}) {
    const auto r = exchange(server.port(), "GET", path);
    EXPECT_EQ(r.status, 200u) << path;
    EXPECT_EQ(r.header("content-type"), "image/png");
    EXPECT_EQ(r.header("cache-control"), "public, max-age=86400");
    EXPECT_EQ(r.body, ghost);
    EXPECT_FALSE(r.has("access-control-allow-origin"));
    // HEAD reports the full picture's content-length and cache lifetime but sends no body.
    const auto head = exchange(server.port(), "HEAD", path);
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.header("cache-control"), "public, max-age=86400");
    EXPECT_EQ(head.header("content-length"), std::to_string(ghost.size()));
    EXPECT_TRUE(head.body.empty());
  }
}

TEST(EdgeRoutes, OtherMethodsAndNeighbouringPaths) {
  test::TestServer server;
  const auto post = exchange(server.port(), "POST", "/edge", "{}");
  EXPECT_EQ(post.status, 405u);
  // The 405 reply names the allowed methods in its allow header and carries no body.
  EXPECT_EQ(post.header("allow"), "GET,HEAD");
  EXPECT_TRUE(post.body.empty());
  // Not local routes: these go to the forwarding, the icon link among them.
  for (const char* path : {"/edge//", "/edge/index.html", "/resources/icon.png", "/edge/resources/icon.png"})
    exchange(server.port(), "GET", path);
  // Only the forwarded targets are compared, in arrival order, which shows that "/edge//" is
  // passed on unchanged.
  std::vector<std::string> forwarded;
  for (const auto& f : server.forwarded()) forwarded.push_back(f.target);
  EXPECT_EQ(forwarded, (std::vector<std::string>{"/edge//", "/edge/index.html", "/resources/icon.png",
                                                 "/edge/resources/icon.png"}));
}

}  // namespace
}  // namespace kelvo

// The bridge in a process whose shell filled neither the window slot nor the media-controls slot.
#include <gtest/gtest.h>

#include "bridge_fakes.hpp"
#include "server/bridge/popup.hpp"
#include "server/debug_log.hpp"
#include "server/routes.hpp"

namespace kelvo {
namespace {

using http::status;
using http::verb;
using testing::body_json;
using testing::BridgeHarness;

// Both asserts require that nothing in this process has filled the window or media-controls slot,
// so everything below runs with no handle behind the bridge.
TEST(WithoutWindows, PopupsAreLoggedAsHavingNoAppHandleAndRoutesStillAnswer) {
  ASSERT_EQ(app_handle_slot().get(), nullptr);
  ASSERT_EQ(media_controls_slot().get(), nullptr);
  BridgeHarness h;

  // The debug route still answers: toast fields read null, the sequence reads 0 and the main
  // window counts as not in the foreground.
  auto d = body_json(h.call(handle_control_debug, verb::get, "/control/debug"));
  EXPECT_EQ(d["toastSeq"], 0);
  EXPECT_EQ(d["lastTrack"], nullptr);
  EXPECT_EQ(d["toastVisible"], nullptr);
  EXPECT_EQ(d["toastPosition"], nullptr);
  EXPECT_EQ(d["toastSize"], nullptr);
  EXPECT_EQ(d["mainInForeground"], false);
  EXPECT_FALSE(main_in_foreground());

  const Json s = {{"track", {{"id", 9}, {"title", "x"}}}, {"notifyPopups", true}, {"playing", true}};
  // The state is stored and answered 204, but the pop-up finds no app handle and logs that. The
  // toast sequence stays 0, so /toast/data carries only the seq, while the debug route still
  // reports track 9.
  EXPECT_EQ(h.call(handle_control_state, verb::post, "/control/state", s.dump()).result(), status::no_content);
  EXPECT_EQ(debug_log_lines().back(), "no app handle");
  EXPECT_EQ(h.state().toast_seq.load(), 0u);
  EXPECT_EQ(h.call(handle_toast_data, verb::get, "/toast/data").body(), R"({"seq":0})");
  EXPECT_EQ(body_json(h.call(handle_control_debug, verb::get, "/control/debug"))["lastTrack"], 9);

  // Window actions answer 204 with nothing to act on; only a drag body that is not JSON is
  // refused.
  EXPECT_EQ(h.call(handle_toast_click, verb::post, "/toast/click").result(), status::no_content);
  EXPECT_EQ(h.call(handle_mini_toggle, verb::post, "/mini/toggle").result(), status::no_content);
  EXPECT_EQ(h.call(handle_mini_drag, verb::post, "/mini/drag", R"({"dx":1})").result(), status::no_content);
  EXPECT_EQ(h.call(handle_mini_drag, verb::post, "/mini/drag", "abc").result(), status::bad_request);
}

TEST(WithoutWindows, PagesAreServedAsHtmlWithoutCrossOriginHeaders) {
  BridgeHarness h;
  // Both pages must be whole HTML documents with an exact content-length and no cross-origin or
  // cache headers.
  for (auto handler : {handle_toast_page, handle_mini_page}) {
    auto r = h.call(handler, verb::get, "/page");
    EXPECT_EQ(r.result(), status::ok);
    EXPECT_EQ(r[http::field::content_type], "text/html; charset=utf-8");
    EXPECT_EQ(r.count("access-control-allow-origin"), 0u);
    EXPECT_EQ(r.count(http::field::cache_control), 0u);
    EXPECT_EQ(r.body().rfind("<!doctype html>", 0), 0u);
    EXPECT_NE(r.body().find("</html>"), std::string::npos);
    EXPECT_EQ(r[http::field::content_length], std::to_string(r.body().size()));
  }
  // These texts tell the toast page from the mini player page.
  EXPECT_NE(h.call(handle_toast_page, verb::get, "/toast").body().find("KELVO MUSIC"), std::string::npos);
  EXPECT_NE(h.call(handle_mini_page, verb::get, "/mini").body().find("Close mini player"), std::string::npos);
}

}  // namespace
}  // namespace kelvo

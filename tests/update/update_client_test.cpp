/*
 * Tests the update client against a local HTTPS server, and the update task's pass and loop with
 * scripted steps. The UpdateServer fixture makes a temporary folder with two minisign key pairs
 * and starts a TlsTestServer. It points the options at the server's manifest path with the first
 * key's public key, version 0.7.0 and the test root certificate. check_for_update fetches and
 * judges the manifest, and download_update fetches the release and checks its signature. The pass
 * tests give run_update_pass fixed results for check, download, install and restart and compare
 * the recorded dialogs. The loop tests count passes caused by UpdateWakeups triggers and by the
 * periodic wait.
 */
#include "shell/update/update_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "shell/update/update_loop.hpp"
#include "test_support.hpp"
#include "tls_test_server.hpp"

namespace kelvo {
namespace {

using test::CannedReply;

// Waits until the loop has run `n` passes; the bound only ends a wait that would never end.
void wait_for_passes(const std::atomic<int>& passes, int n) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (passes.load() < n && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

class UpdateServer : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::make_temp_dir("kelvo-update");
    key_ = std::make_unique<test::SigningKey>(dir_ / "key");
    // A second key whose signatures the options do not trust, giving the different-key error in
    // the download test.
    other_ = std::make_unique<test::SigningKey>(dir_ / "other");
    server_ = std::make_unique<test::TlsTestServer>(KELVO_TEST_CERT, KELVO_TEST_KEY);
    options_.endpoints = {server_->url("/desktop/latest.json")};
    options_.public_key = key_->public_key_setting();
    // The running version 0.7.0: the offers 0.7.0, 0.6.5 and 0.7.0-rc.1 below are not newer, while
    // 0.8.0 and 0.9.0 are.
    options_.current = {0, 7, 0, ""};
    options_.user_agent = "kelvo-desktop/0.7.0 (updater)";
    // Trusting the test root lets the client accept the server's certificate;
    // ThisBuildTrustsOnlyTheSystemRoots clears it to show nothing else is trusted.
    options_.ca_pem = test::read_file(KELVO_TEST_ROOT);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void manifest(const std::string& json) { server_->route("/desktop/latest.json", {200, "OK", json}); }
  // Builds a manifest whose url points at /release.AppImage on the same server, so one server
  // answers both the check and the download.
  std::string offer_json(const std::string& version, const std::string& signature) {
    return R"({"version":")" + version + R"(","notes":"n","url":")" + server_->url("/release.AppImage") +
           R"(","signature":")" + signature + R"("})";
  }

  std::filesystem::path dir_;
  std::unique_ptr<test::SigningKey> key_, other_;
  std::unique_ptr<test::TlsTestServer> server_;
  UpdaterOptions options_;
};

TEST_F(UpdateServer, NoUpdateFor204AndForTheSameOrAnOlderVersion) {
  server_->route("/desktop/latest.json", {204, "No Content", ""});
  auto r = check_for_update(options_);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(*r);
  // A pre-release such as 0.7.0-rc.1 of the running version counts as older, so it is not offered.
  for (const char* version : {"0.7.0", "0.6.5", "0.7.0-rc.1"}) {
    manifest(offer_json(version, "c2ln"));
    r = check_for_update(options_);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(*r) << version;
  }
  // Heads are logged in arrival order across connections, so heads[0] is the first check, the one
  // answered with 204.
  const auto heads = server_->requests();
  ASSERT_FALSE(heads.empty());
  EXPECT_NE(heads[0].find("GET /desktop/latest.json HTTP/1.1"), std::string::npos);
  EXPECT_NE(heads[0].find("Accept: application/json"), std::string::npos);
  EXPECT_NE(heads[0].find("User-Agent: kelvo-desktop/0.7.0 (updater)"), std::string::npos);
}

TEST_F(UpdateServer, ANewerReleaseIsOfferedAndDownloadedWhenItsSignatureHolds) {
  const std::string release =
      "\x7f"
      "ELF fake AppImage";
  server_->route("/release.AppImage", {200, "OK", release, "application/octet-stream"});
  // Signed with key_, whose public key is the options' setting, so the download's verification
  // holds.
  manifest(offer_json("0.8.0", key_->sign(release)));
  const auto r = check_for_update(options_);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->version, "0.8.0");
  const auto bytes = download_update(options_, **r);
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(*bytes, release);
  // The last head is the download's, which asks for octet-stream where the check asked for JSON.
  EXPECT_NE(server_->requests().back().find("Accept: application/octet-stream"), std::string::npos);
}

TEST_F(UpdateServer, DownloadFailuresCarryTheirReasons) {
  const std::string release = "release";
  UpdateOffer offer{"0.8.0", "", server_->url("/missing"), key_->sign(release)};
  auto r = download_update(options_, offer);
  ASSERT_FALSE(r);
  // /missing has no route, so the server's 404 status and reason appear in the error text.
  EXPECT_EQ(r.error(), "Download request failed with status: 404 Not Found");

  server_->route("/release", {200, "OK", release, "application/octet-stream"});
  offer.url = server_->url("/release");
  // Signed by the untrusted key: the key mismatch is reported on its own, not as a failed
  // verification.
  offer.signature = other_->sign(release);
  r = download_update(options_, offer);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The signature was created with a different key than the one provided");

  // The right key signed the original bytes but the server now sends more, so the signature no
  // longer matches the content.
  server_->route("/release", {200, "OK", release + "tampered", "application/octet-stream"});
  offer.signature = key_->sign(release);
  r = download_update(options_, offer);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The signature verification failed");
}

TEST_F(UpdateServer, CheckErrors) {
  // Each manifest lacks or spoils one thing and yields its own message; the last one offers only a
  // Windows platform, and this build looks only for linux-x86_64.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"version":"0.8.0","signature":"s"})", "the `url` field was not set on the updater response"},
      {R"({"version":"0.8.0","url":"https://localhost/x"})",
       "the `signature` field was not set on the updater response"},
      {R"({"version":"0.8.0","pub_date":"2026-02-30T00:00:00Z","url":"u","signature":"s"})",
       "invalid value for `pub_date`: input is out of range"},
      {R"({"version":"0.8.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})",
       "None of the fallback platforms `[\"linux-x86_64\"]` were found in the response `platforms` object"},
  };
  for (const auto& [doc, message] : cases) {
    manifest(doc);
    const auto r = check_for_update(options_);
    ASSERT_FALSE(r) << doc;
    EXPECT_EQ(r.error(), message);
  }

  // A 500 yields the generic fetch message; neither the status nor the body "oops" appears in it.
  server_->route("/desktop/latest.json", {500, "Internal Server Error", "oops"});
  auto r = check_for_update(options_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Could not fetch a valid release JSON from the remote");

  // The first endpoint failing moves on to the next.
  manifest(offer_json("0.9.0", "c2ln"));
  // The new first endpoint has no route and gets a 404, so the client moves on to the manifest
  // endpoint and finds 0.9.0.
  options_.endpoints.insert(options_.endpoints.begin(), server_->url("/nothing-here"));
  r = check_for_update(options_);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(*r);

  // The http scheme is refused with its own message rather than reported as a failed fetch.
  options_.endpoints = {"http://localhost:1/desktop/latest.json"};
  r = check_for_update(options_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The configured updater endpoint must use a secure protocol like `https`.");
  options_.endpoints.clear();
  r = check_for_update(options_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Updater does not have any endpoints set.");
}

TEST_F(UpdateServer, ThisBuildTrustsOnlyTheSystemRoots) {
  manifest(offer_json("0.8.0", "c2ln"));
  options_.ca_pem.clear();  // the test server's root is not a system root
  const auto r = check_for_update(options_);
  ASSERT_FALSE(r);
  // A certificate the client does not trust yields the same generic message as the 500 above.
  EXPECT_EQ(r.error(), "Could not fetch a valid release JSON from the remote");
}

using Dialogs = test::RecordingDialogs;

TEST(UpdatePass, DialogsForEachOutcome) {
  Dialogs dialogs;
  // Every question is answered with the accept button, so the pass goes on to download after the
  // offer dialog.
  dialogs.answer = [] { return true; };
  bool restarted = false;
  UpdateSteps steps;
  steps.check = [] {
    return Expected<std::optional<UpdateOffer>>(std::optional<UpdateOffer>(UpdateOffer{"0.8.0", "", "u", "s"}));
  };
  steps.download = [](const UpdateOffer&) -> Expected<std::string> {
    return Failure{"Download request failed with status: 404 Not Found"};
  };
  steps.install = [](const std::string&) -> Expected<Unit> { return Unit{}; };
  steps.restart = [&] { restarted = true; };
  run_update_pass(steps, dialogs);
  // The pass ran on this thread and has returned, so shown is read directly here.
  ASSERT_EQ(dialogs.shown.size(), 2u);
  EXPECT_EQ(dialogs.shown[0],
            "Update available|Kelvo Music 0.8.0 is ready to install.\n\nIt takes a few seconds and the app reopens by "
            "itself.|Install and reopen|Later");
  EXPECT_EQ(dialogs.shown[1],
            "Update failed|The update could not be downloaded: Download request failed with status: 404 Not Found");

  steps.download = [](const UpdateOffer&) -> Expected<std::string> { return std::string("bytes"); };
  steps.install = [](const std::string&) -> Expected<Unit> {
    return Failure{"Authentication failed or was cancelled"};
  };
  dialogs.shown.clear();
  run_update_pass(steps, dialogs);
  ASSERT_EQ(dialogs.shown.size(), 2u);
  EXPECT_EQ(dialogs.shown[1],
            "Update failed|The update could not be installed: Authentication failed or was cancelled");
  // An install that fails never reaches the restart step.
  EXPECT_FALSE(restarted);

  steps.install = [](const std::string&) -> Expected<Unit> { return Unit{}; };
  // Same offer, download and a successful install, so this time the pass reaches restart.
  run_update_pass(steps, dialogs);
  EXPECT_TRUE(restarted);

  // A failed check and "Later" show nothing more.
  dialogs.shown.clear();
  restarted = false;
  // A failed check ends the pass without any dialog, not even the offer.
  steps.check = [] { return Expected<std::optional<UpdateOffer>>(Failure{"offline"}); };
  run_update_pass(steps, dialogs);
  EXPECT_TRUE(dialogs.shown.empty());
}

TEST(UpdateLoop, FiveTriggersDuringAPassGiveFourMorePasses) {
  Dialogs dialogs;
  UpdateWakeups wakeups;
  std::atomic<int> passes{0};
  std::mutex gate;
  // The first check blocks on this lock until hold.unlock(), so every trigger below arrives during
  // that first pass.
  std::unique_lock hold(gate);  // keeps the first pass busy while the triggers arrive
  UpdateSteps steps;
  steps.check = [&]() -> Expected<std::optional<UpdateOffer>> {
    // Only the first check waits on the gate; later ones return "no update" at once.
    if (passes++ == 0) std::lock_guard wait(gate);
    return std::optional<UpdateOffer>{};
  };
  std::jthread loop(
      [&](std::stop_token stop) { run_update_loop(steps, dialogs, wakeups, stop, std::chrono::hours(1)); });
  while (passes.load() == 0) std::this_thread::yield();
  int sent = 0;
  for (int i = 0; i < 5; ++i) sent += wakeups.try_send();
  // Of five triggers sent during a busy pass, four are kept and one is refused; each kept one
  // later gives one pass.
  EXPECT_EQ(sent, 4);
  hold.unlock();
  wait_for_passes(passes, 5);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a sixth pass, if one were due, would come now
  EXPECT_EQ(passes.load(), 5);                                 // the pass at start plus one per kept trigger
  loop.request_stop();
}

TEST(UpdateLoop, ThePeriodicWaitRunsAPassWithoutATrigger) {
  Dialogs dialogs;
  UpdateWakeups wakeups;
  std::atomic<int> passes{0};
  UpdateSteps steps;
  steps.check = [&]() -> Expected<std::optional<UpdateOffer>> {
    ++passes;
    return Failure{"offline"};
  };
  std::jthread loop(
      [&](std::stop_token stop) { run_update_loop(steps, dialogs, wakeups, stop, std::chrono::milliseconds(20)); });
  wait_for_passes(passes, 3);
  EXPECT_GE(passes.load(), 3);
  // The checks fail, and failed checks show no dialog however many passes run.
  EXPECT_TRUE(dialogs.shown.empty());
}

}  // namespace
}  // namespace kelvo

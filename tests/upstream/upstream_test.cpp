// The upstream road against real local TLS servers standing in for the hub (on several loopback
// addresses, one per hub client) and the public API.
#include <gtest/gtest.h>
#include <pthread.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <charconv>
#include <fstream>
#include <future>
#include <thread>

#include "server/router.hpp"
#include "server/upstream/recheck.hpp"
#include "server/upstream/upstream_loop.hpp"
#include "upstream/upstream_fixture.hpp"

namespace kelvo::test {
namespace {

using namespace std::chrono_literals;

// Copies the reply's fields in the order they appear, keeping the names' case, so a test can
// compare a whole head, order included, against a HeaderList literal.
HeaderList fields_of(const Response& response) {
  HeaderList fields;
  for (const auto& field : response) fields.emplace_back(std::string(field.name_string()), std::string(field.value()));
  return fields;
}

// Every forwarded reply ends with these three fields, and a locally answered OPTIONS carries
// nothing else. Comparisons are against vectors, so their order here is the order expected on the
// wire.
const HeaderList kCors = {
    {"access-control-allow-origin", "*"},
    {"access-control-allow-headers", "authorization, content-type, range"},
    {"access-control-allow-methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS"},
};

// A forwarded reply's head: the copied fields, the two that keep it inert as a document, then CORS.
HeaderList forwarded_head(HeaderList fields) {
  // The two fixed fields go after whatever was copied from upstream and before the CORS block. A
  // test that passes a list of copied fields gets exactly the head the forwarding should produce.
  fields.insert(fields.end(), {{"x-content-type-options", "nosniff"}, {"content-security-policy", "sandbox"}});
  fields.insert(fields.end(), kCors.begin(), kCors.end());
  return fields;
}

// Leaves `generated` at 0, so the server sends `body` as given. `chunked` stays false, so the
// server adds a content-length for it.
Reply text(int status, std::string body, HeaderList headers = {}) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// Answers every request with "<name> <method> <target>".
TlsServer::Handler echo(std::string name) {
  // `name` is captured by value, so the handler does not depend on the caller's string. The body
  // names which server answered and what arrived, e.g. "hub GET /art/1", so a test can tell hub,
  // cloud and rogue apart.
  return [name](const Seen& s) {
    return text(200, name + " " + s.method + " " + s.target, {{"Content-Type", "text/plain"}});
  };
}

// ---------------------------------------------------------------------------------------------
// Health check

enum class Behaviour { Refuse, Stall, Untrusted, Status200BigBody, Status204, Status404, Status500, RedirectTo200 };

// One scenario for probe_upstream. `expected` is the index the probe should return, or nullopt
// when no client should pass. `times_out` marks the case whose first client stalls, where the
// run's duration is also checked.
struct ProbeCase {
  const char* name;
  std::array<Behaviour, 3> clients;  // what answers at client 0's pin, client 1's pin, and 127.0.0.1
  std::optional<std::size_t> expected;
  bool times_out;
};

// What one scenario produced: the probe's answer, how long the probe alone took, and the broken
// body writes summed over its TLS servers.
struct ProbeRun {
  std::optional<std::size_t> found;
  std::chrono::steady_clock::duration took{};
  int broken_body_writes = 0;
};

// Stands up one server per client behaviour, all on a single port, and builds a Road whose client
// 0 and client 1 are pinned to two random addresses while client 2 resolves to 127.0.0.1. It then
// times a single probe. Refuse puts nothing at that address, so connecting there is refused.
ProbeRun run_probe_case(const ProbeCase& c) {
  struct Servers {
    std::vector<std::unique_ptr<TlsServer>> tls;
    std::vector<std::unique_ptr<StallListener>> stalls;
    std::uint16_t port = 0;
  };
  // The two random addresses keep cases that run at the same time apart. The third entry is where
  // client 2's resolver lookup of "localhost" lands.
  const std::array<std::string, 3> addresses = {random_loopback(), random_loopback(), "127.0.0.1"};
  // The hub URL names one port, so every server of a case must share it. If that port is taken on
  // any of the addresses, the throw destroys the servers already built in `s`, and with_free_port
  // tries a fresh port.
  Servers servers = with_free_port([&](std::uint16_t port) {
    Servers s;
    s.port = port;
    for (std::size_t i = 0; i < 3; ++i) {
      const Behaviour b = c.clients[i];
      if (b == Behaviour::Refuse) continue;
      if (b == Behaviour::Stall) {
        // Connections to this address are accepted but the TLS handshake never gets an answer, so
        // the probe of that client waits out its own time-out.
        s.stalls.push_back(std::make_unique<StallListener>(addresses[i], port));
        continue;
      }
      // `b` is captured by value. Untrusted and Status500 both land in the default 500 branch; for
      // Untrusted, the rogue certificate chosen below is what the case is about.
      auto handler = [b](const Seen& seen) {
        switch (b) {
          case Behaviour::Status200BigBody: {
            Reply r;
            // Sends 256 MiB of pattern bytes, far more than a probe reads. When the probe hangs up
            // after the status, the server's body write breaks, and that shows up in
            // broken_writes.
            r.generated = 256u << 20;
            return r;
          }
          case Behaviour::Status204:
            return text(204, "");
          case Behaviour::Status404:
            return text(404, "no");
          case Behaviour::RedirectTo200:
            // Only "/health" is redirected, so the followed "/health/ok" gets a 200. The case
            // passes only if the probe follows the redirect and judges the final status.
            return seen.target == "/health" ? text(302, "", {{"Location", "/health/ok"}}) : text(200, "ok");
          default:
            return text(500, "down");
        }
      };
      // The rogue certificate is signed by a root the clients do not trust. Every other behaviour
      // presents the hub certificate, which the hub root in the Road's settings signs.
      s.tls.push_back(std::make_unique<TlsServer>(b == Behaviour::Untrusted ? CertKind::Rogue : CertKind::Hub,
                                                  std::vector<std::string>{addresses[i]}, port, handler));
    }
    // The servers are moved out with `s` and keep running until run_probe_case returns.
    return s;
  });
  // Client 0 and client 1 are pinned to addresses[0] and addresses[1], and the hub URL carries
  // `servers.port`, so each client meets exactly the behaviour listed for it.
  Road road(servers.port, free_port(), addresses[0], addresses[1]);
  const auto start = std::chrono::steady_clock::now();
  ProbeRun run;
  // Only the probe is inside the timed span. Building the servers and the Road is not counted.
  run.found = probe_upstream(road.state->upstream_clients);
  run.took = std::chrono::steady_clock::now() - start;
  for (auto& server : servers.tls) server->stop();
  // Only TLS servers write bodies. Stall listeners never answer, so they add nothing to the count.
  for (auto& server : servers.tls) run.broken_body_writes += server->broken_writes();
  return run;
}

// The probe returns the first client, in list order, whose final status is 2xx. In the first case,
// client 0 stalls until its time-out, client 1's 404 is not 2xx, and client 2's 204 is, so the
// answer is 2.
TEST(ProbeUpstream, FirstClientThatAnswers2xxInListOrder) {
  using B = Behaviour;
  const std::vector<ProbeCase> cases = {
      {"0 times out, 1 answers 404, 2 answers 204", {B::Stall, B::Status404, B::Status204}, 2, true},
      {"0 answers 200 with a body that is never read", {B::Status200BigBody, B::Status204, B::Status204}, 0, false},
      {"refused, then a redirect to a 200", {B::Refuse, B::RedirectTo200, B::Status204}, 1, false},
      {"untrusted certificate and 500 count as failures", {B::Untrusted, B::Status500, B::Refuse}, std::nullopt, false},
      {"nothing answers", {B::Refuse, B::Refuse, B::Refuse}, std::nullopt, false},
  };
  // The cases run at once so that the time-out is waited for only once.
  std::vector<std::future<ProbeRun>> runs;
  // Each case runs on its own thread with its own addresses and ports. The futures are kept in
  // case order, so `runs[i]` belongs to `cases[i]`.
  for (const auto& c : cases) runs.push_back(std::async(std::launch::async, run_probe_case, c));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // Blocks until that case is done. Later cases may already have finished; they are only read in
    // order.
    const ProbeRun run = runs[i].get();
    EXPECT_EQ(run.found, cases[i].expected);
    if (cases[i].times_out) {
      // 1400 ms leaves slack under the stall time-out. The 4 s ceiling fails the case if the stall
      // was waited out more than once, or if the other two clients took long.
      EXPECT_GE(run.took, 1400ms);  // client 0 was given its 1.5 s
      EXPECT_LT(run.took, 4s);
    }
    // Only the second case has a big body at client 0. Clients 1 and 2 answer 204 with no body, so
    // the single broken write must come from client 0's server.
    if (cases[i].clients[0] == B::Status200BigBody) {
      EXPECT_EQ(run.broken_body_writes, 1);  // the check hung up instead of reading the body
    }
  }
}

// The base settings are checked to build first, so each bad copy below differs from a working set
// by one field only.
TEST(BuildUpstreamClients, RejectsBadSettings) {
  UpstreamSettings s;
  s.hub_host = "localhost";
  s.hub_base_url = "https://localhost:8443";
  s.cloud_api_base_url = "https://localhost:9443/api";
  s.hub_root_certificate = pki().hub_root_pem;
  s.hub_lan_address = "127.0.0.2";
  EXPECT_NO_THROW(build_upstream_clients(s));

  // Each failure names what failed, which the start-up diagnostic shows as its label.
  UpstreamSettings bad_address = s;
  // A host name where a numeric socket address is expected.
  bad_address.hub_lan_address = "localhost";
  UpstreamSettings bad_root = s;
  // Not PEM. The test expects this failure under the lan client's label, the same label as the bad
  // URL.
  bad_root.hub_root_certificate = "not a certificate";
  UpstreamSettings bad_url = s;
  // An IPv6 literal whose bracket is never closed.
  bad_url.hub_base_url = "https://[::1";
  const std::pair<const UpstreamSettings*, const char*> cases[] = {
      {&bad_address, "invalid socket address"}, {&bad_root, "lan client"}, {&bad_url, "lan client"}};
  for (const auto& [settings, label] : cases) {
    SCOPED_TRACE(label);
    // A build that returns is a test failure. An exception of any other type is not caught here
    // and fails the test as it escapes.
    try {
      build_upstream_clients(*settings);
      ADD_FAILURE() << "clients were built";
    } catch (const UpstreamBuildError& e) {
      EXPECT_EQ(e.label(), label);
      EXPECT_FALSE(e.detail().empty());
      // what() must be exactly the label, ": ", then the detail.
      EXPECT_EQ(std::string(e.what()), e.label() + ": " + e.detail());
    }
  }
}

TEST(BuildUpstreamClients, PinsTheHubPortOfTheBuildSettings) {
  const UpstreamClients clients = build_upstream_clients(service_settings());
  const ServiceSettings& s = service_settings();
  EXPECT_EQ(clients.hub[0].resolve, std::vector<std::string>{std::string(s.hub_host) + ":8443:127.0.0.1"});
  EXPECT_EQ(clients.hub[1].resolve,
            std::vector<std::string>{std::string(s.hub_host) + ":8443:" + std::string(s.hub_lan_address)});
  EXPECT_TRUE(clients.hub[2].resolve.empty());
  // All hub clients share the base URL and the extra root. The public API client gets no extra
  // root and relies on the default trust store.
  for (const auto& hub : clients.hub) {
    EXPECT_EQ(hub.base_url, s.hub_base_url);
    EXPECT_EQ(hub.extra_root_pem, s.hub_root_certificate);
  }
  EXPECT_EQ(clients.cloud.base_url, s.cloud_api_base_url);
  EXPECT_TRUE(clients.cloud.extra_root_pem.empty());
}

// Clients given the same root share what they build from it; a client given another root (the
// hub's root replaced in the settings) trusts only its own, whichever was built or used first and
// whether or not the others still live.
TEST(BuildUpstreamClients, EachClientTrustsOnlyTheRootItWasGiven) {
  // The hub listens only at `address`, which becomes client 0's pin, so index 0 is the only hub
  // client that can pass a probe.
  const std::string address = random_loopback();
  auto hub = with_free_port([&](std::uint16_t port) {
    return std::make_unique<TlsServer>(CertKind::Hub, std::vector<std::string>{address}, port, echo("hub"));
  });
  UpstreamSettings s;
  s.hub_host = "localhost";
  s.hub_base_url = "https://localhost:" + std::to_string(hub->port());
  // Only `.hub` is ever probed in this test, so the public API URL is never contacted.
  s.cloud_api_base_url = "https://localhost:9/api";
  s.hub_root_certificate = pki().hub_root_pem;
  s.hub_local_address = address;
  s.hub_lan_address = random_loopback();
  UpstreamSettings other = s;
  std::ifstream cloud_root(pki().cloud_root);
  // `other` trusts the cloud root instead of the hub root. The cloud root did not sign hub.pem, so
  // every hub client built from `other` must fail the handshake.
  other.hub_root_certificate.assign(std::istreambuf_iterator<char>(cloud_root), {});
  // Confirms that the file read produced a PEM, so the failures below come from the wrong root and
  // not from an empty one.
  ASSERT_NE(other.hub_root_certificate.find("BEGIN CERTIFICATE"), std::string::npos);

  // A wrong set is built and used first, then a trusted set, then another wrong set. Whatever is
  // cached per root must not let trust cross between sets in either order.
  auto wrong_first = std::make_optional(build_upstream_clients(other));
  EXPECT_EQ(probe_upstream(wrong_first->hub), std::nullopt);
  auto trusted = std::make_optional(build_upstream_clients(s));
  auto wrong = build_upstream_clients(other);
  EXPECT_EQ(probe_upstream(trusted->hub), std::optional<std::size_t>(0));
  EXPECT_EQ(probe_upstream(wrong.hub), std::nullopt);

  // With the trusted set and the first wrong set destroyed, a freshly built trusted set still
  // passes and the surviving wrong set still fails. What a set builds from its root therefore
  // works without the other sets alive.
  trusted.reset();
  wrong_first.reset();
  EXPECT_EQ(probe_upstream(build_upstream_clients(s).hub), std::optional<std::size_t>(0));
  EXPECT_EQ(probe_upstream(wrong.hub), std::nullopt);
  hub->stop();
}

// ---------------------------------------------------------------------------------------------
// Forwarding: a hub behind client 0's pin and the public API, both live.

class Forwarding : public ::testing::Test {
 protected:
  // The hub listens only at client 0's pin and the public API only on 127.0.0.1. The LAN address
  // is random and unused, so client 1 finds nothing. Selecting 0 sends requests to the hub by
  // default.
  void SetUp() override {
    local_ = random_loopback();
    hub_ = with_free_port([&](std::uint16_t port) {
      return std::make_unique<TlsServer>(CertKind::Hub, std::vector<std::string>{local_}, port, echo("hub"));
    });
    // A single address needs no retry loop. Port 0 lets the system pick a port, and port() reports
    // the one chosen.
    cloud_ = std::make_unique<TlsServer>(CertKind::Cloud, std::vector<std::string>{"127.0.0.1"}, 0, echo("cloud"));
    road_ = std::make_unique<Road>(hub_->port(), cloud_->port(), local_, random_loopback());
    road_->select(0);
  }

  // Blocks until the writer's outcome is known (see forward).
  std::shared_ptr<TestWriter> send(Request request) { return forward(*road_->state, std::move(request)); }

  std::string local_;
  std::unique_ptr<TlsServer> hub_;
  std::unique_ptr<TlsServer> cloud_;
  // Declared last, so it is destroyed first. The Road's destructor waits for any health check
  // still running while both servers are still up.
  std::unique_ptr<Road> road_;
};

// A preflight never reaches upstream. It is answered with a complete 204 (Sent, not streamed)
// whose head is the CORS block alone.
TEST_F(Forwarding, OptionsIsAnsweredLocally) {
  auto w = send(make_request(http::verb::options, "/library/tracks", {{"Origin", "kelvo://localhost"}}));
  ASSERT_EQ(w->outcome(), TestWriter::Outcome::Sent);
  EXPECT_EQ(w->response().result_int(), 204);
  EXPECT_EQ(fields_of(w->response()), kCors);  // no content-type
  EXPECT_TRUE(w->response().body().empty());
  EXPECT_EQ(hub_->count() + cloud_->count(), 0u);
}

// Only accept, range and authorization pass, with lowercase names. Repeated names are grouped at
// the place the name first appeared. In the second case both accept values come first, because
// accept appeared before range and authorization. Cookie, Origin, Accept-Encoding and the client's
// own Host are dropped.
TEST_F(Forwarding, RequestHeaderAllowlistInFirstAppearanceOrder) {
  struct Case {
    HeaderList sent;
    HeaderList arrives;  // after curl's own host header
  };
  const std::vector<Case> cases = {
      {{{"Cookie", "session=1"}, {"X-Custom", "1"}, {"Authorization", "Bearer t"}}, {{"authorization", "Bearer t"}}},
      {{{"Accept", "audio/*"},
        {"Cookie", "c=1"},
        {"Range", "bytes=0-"},
        {"Origin", "kelvo://localhost"},
        {"Accept-Encoding", "gzip"},
        {"authorization", "Bearer u"},
        {"Host", "127.0.0.1:17600"},
        {"accept", "image/*"}},
       {{"accept", "audio/*"}, {"accept", "image/*"}, {"range", "bytes=0-"}, {"authorization", "Bearer u"}}},
      {{}, {}},  // curl adds no accept of its own
  };
  // Each request finishes before the next is sent, so `seen[i]` belongs to `cases[i]`.
  for (const auto& c : cases) {
    auto w = send(make_request(http::verb::get, "/me", c.sent));
    ASSERT_EQ(w->outcome(), TestWriter::Outcome::Finished);
  }
  const auto seen = hub_->seen();
  ASSERT_EQ(seen.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_FALSE(seen[i].headers.empty());
    // curl writes host first and builds it from the base URL, whatever Host the client sent.
    EXPECT_EQ(seen[i].header_names().front(), "host");
    EXPECT_EQ(seen[i].header("host"), "localhost:" + std::to_string(hub_->port()));
    HeaderList rest;
    for (std::size_t k = 1; k < seen[i].headers.size(); ++k) {
      auto [name, value] = seen[i].headers[k];
      // Names are lowercased so the comparison does not depend on the case in which curl writes
      // them. Values are compared exactly.
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
      rest.emplace_back(name, value);
    }
    EXPECT_EQ(rest, cases[i].arrives);
  }
}

// Of the hub's seven fields, only Accept-Ranges and Content-Type pass, in the hub's order.
// Content-Length 5 is the length of "hello". Set-Cookie, Cache-Control, ETag, Last-Modified and
// X-Powered-By are all dropped.
TEST_F(Forwarding, ResponseHeaderAllowlistThenCors) {
  hub_->set_handler([](const Seen&) {
    return text(200, "hello",
                {{"Set-Cookie", "s=1"},
                 {"Accept-Ranges", "bytes"},
                 {"Cache-Control", "no-store"},
                 {"Content-Type", "text/plain"},
                 {"ETag", "\"v1\""},
                 {"Last-Modified", "Wed, 16 Dec 2026 07:00:00 GMT"},
                 {"X-Powered-By", "hub"}});
  });
  auto w = send(make_request(http::verb::get, "/art/1"));
  ASSERT_EQ(w->outcome(), TestWriter::Outcome::Finished);
  EXPECT_EQ(w->response().result_int(), 200);
  EXPECT_EQ(fields_of(w->response()),
            forwarded_head({{"Accept-Ranges", "bytes"}, {"Content-Type", "text/plain"}, {"Content-Length", "5"}}));
  EXPECT_EQ(w->body(), "hello");
}

// The hub's own Content-Security-Policy and X-Content-Type-Options must be replaced by sandbox and
// nosniff, even when the hub sends its own values.
TEST_F(Forwarding, DocumentsFromTheServiceAreInert) {
  // An error page that reflects its input, and an uploaded picture that carries script.
  hub_->set_handler([](const Seen& s) {
    if (s.target.starts_with("/art/")) {
      return text(200, "<svg xmlns='http://www.w3.org/2000/svg'><script>alert(1)</script></svg>",
                  {{"Content-Type", "image/svg+xml"}});
    }
    return text(404, "<html><script>fetch('/player/cmd')</script>" + s.target + "</html>",
                {{"Content-Type", "text/html; charset=utf-8"},
                 {"Content-Security-Policy", "default-src *"},
                 {"X-Content-Type-Options", "sniff"}});
  });
  // The percent-encoded query is reflected into the page as is. The body is 6 + 8 + 20 + 9 + 18 +
  // 7 = 68 bytes, which is the Content-Length expected below.
  auto page = send(make_request(http::verb::get, "/missing?q=%3Cb%3E"));
  ASSERT_EQ(page->outcome(), TestWriter::Outcome::Finished);
  EXPECT_EQ(page->response().result_int(), 404);
  // The service's own values of these two never pass; the body is passed on untouched.
  EXPECT_EQ(fields_of(page->response()),
            forwarded_head({{"Content-Type", "text/html; charset=utf-8"}, {"Content-Length", "68"}}));
  EXPECT_EQ(page->body(), "<html><script>fetch('/player/cmd')</script>/missing?q=%3Cb%3E</html>");
  // The image reply is a separate case: the two fixed fields must also be present on a 200 with an
  // image type.
  auto picture = send(make_request(http::verb::get, "/art/7.svg?sig=x"));
  EXPECT_EQ(picture->response()["content-security-policy"], "sandbox");
  EXPECT_EQ(picture->response()["x-content-type-options"], "nosniff");
}

// A top-level navigation is refused unless Sec-Fetch-Site is same-origin or none. A missing site
// counts as refused. Values are compared without regard to case. Any other mode passes, and so
// does a request with neither header.
TEST_F(Forwarding, NavigationFromAnotherSiteIsRefused) {
  struct Case {
    const char* mode;  // Sec-Fetch-Mode, or null for none
    const char* site;  // Sec-Fetch-Site, or null for none
    bool refused;
  };
  const Case cases[] = {
      {"navigate", "cross-site", true},  // a link or form on another site
      {"navigate", "same-site", true},   // another port of this machine
      {"Navigate", "Cross-Site", true},   {"navigate", nullptr, true},
      {"navigate", "same-origin", false},  // a page of this server
      {"navigate", "none", false},         // typed into the address bar
      {"no-cors", "cross-site", false},    // the main window's images and audio
      {"cors", "cross-site", false},       // the web application's own fetches
      {nullptr, nullptr, false},           // the player's downloads, curl
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode ? c.mode : "-") + " " + (c.site ? c.site : "-"));
    HeaderList headers;
    if (c.mode) headers.emplace_back("Sec-Fetch-Mode", c.mode);
    if (c.site) headers.emplace_back("Sec-Fetch-Site", c.site);
    // Taken before each request, so a refused case must leave the hub's count unchanged.
    const std::size_t before = hub_->count();
    auto w = send(make_request(http::verb::get, "/art/1.jpg?sig=s", headers));
    // A refusal is a complete 403: empty body, the connection not kept alive, no CORS fields, and
    // no upstream request.
    if (c.refused) {
      ASSERT_EQ(w->outcome(), TestWriter::Outcome::Sent);
      EXPECT_EQ(w->response().result_int(), 403);
      EXPECT_TRUE(w->response().body().empty());
      EXPECT_FALSE(w->response().keep_alive());
      EXPECT_EQ(w->response().count("access-control-allow-origin"), 0u);
      EXPECT_EQ(hub_->count(), before);
    } else {
      ASSERT_EQ(w->outcome(), TestWriter::Outcome::Finished);
      EXPECT_EQ(w->body(), "hub GET /art/1.jpg?sig=s");
    }
  }
}

// Dot segments, doubled slashes, encoded slashes and repeated query keys reach the hub untouched.
// Only an empty target becomes "/".
TEST_F(Forwarding, PathAndQueryVerbatim) {
  struct Case {
    std::string target;
    std::string arrives;
  };
  const std::vector<Case> hub_cases = {
      {"/art/cover%2F1.jpg?sig=a%2Bb%3D&exp=1700000000", "/art/cover%2F1.jpg?sig=a%2Bb%3D&exp=1700000000"},
      {"/stream/t1?access_token=abc.def-ghi", "/stream/t1?access_token=abc.def-ghi"},
      {"/a/./b/../c?x=1&x=2", "/a/./b/../c?x=1&x=2"},
      {"//double//slash/", "//double//slash/"},
      {"/player/status/", "/player/status/"},
      {"", "/"},
  };
  for (const auto& c : hub_cases) {
    auto w = send(make_request(http::verb::get, c.target));
    EXPECT_EQ(w->body(), "hub GET " + c.arrives) << c.target;
  }
  // With no hub selected, the public API's base path "/api" is put in front of the target.
  road_->select(std::nullopt);
  auto w = send(make_request(http::verb::get, "/library/tracks?q=a%20b&page=2"));
  EXPECT_EQ(w->body(), "cloud GET /api/library/tracks?q=a%20b&page=2");
}

// Exercises each verb the proxy takes, plus a custom method. The 2 MiB PUT must arrive without an
// expect header. Content-type passes only when it was sent.
TEST_F(Forwarding, MethodsAndBodies) {
  struct Case {
    http::verb verb;
    std::string custom;  // a method Beast has no verb for
    HeaderList headers;
    std::string body;
  };
  const std::vector<Case> cases = {
      {http::verb::post, "", {{"Content-Type", "application/json"}}, R"({"a":1})"},
      {http::verb::put, "", {}, std::string(2u << 20, 'x')},  // above curl's Expect threshold
      {http::verb::patch, "", {{"Content-Type", "text/plain"}}, "p"},
      {http::verb::delete_, "", {}, ""},
      {http::verb::post, "", {}, ""},
      {http::verb::put, "", {}, ""},
      {http::verb::patch, "", {}, ""},
      {http::verb::unknown, "PURGE", {}, ""},
      {http::verb::get, "", {}, "a body on a GET"},
  };
  for (const auto& c : cases) {
    Request request = make_request(c.verb, "/m", c.headers, c.body);
    // Beast keeps the custom text as the method, and the hub must receive it unchanged.
    if (!c.custom.empty()) request.method_string(c.custom);
    auto w = send(std::move(request));
    EXPECT_EQ(w->outcome(), TestWriter::Outcome::Finished);
  }
  const auto seen = hub_->seen();
  ASSERT_EQ(seen.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(seen[i].method);
    EXPECT_EQ(seen[i].method, c.custom.empty() ? std::string(http::to_string(c.verb)) : c.custom);
    EXPECT_EQ(seen[i].body, c.body);
    EXPECT_FALSE(seen[i].header("expect"));
    EXPECT_EQ(seen[i].header("content-type"),
              c.headers.empty() ? std::nullopt : std::optional<std::string>(c.headers[0].second));
    // A method that carries a body says how long it is, also when it is empty.
    const bool carries = c.verb == http::verb::post || c.verb == http::verb::put || c.verb == http::verb::patch;
    // POST, PUT and PATCH always get a content-length, also "0". Any other method gets one only
    // when it has a body, as the GET does. DELETE and PURGE with no body get none.
    if (!c.body.empty() || carries) {
      EXPECT_EQ(seen[i].header("content-length"), std::to_string(c.body.size()));
    } else {
      EXPECT_FALSE(seen[i].header("content-length"));
    }
  }
}

// HEAD passes the hub's content-length of 1234, yet the writer receives no body bytes.
TEST_F(Forwarding, HeadKeepsTheLengthAndHasNoBody) {
  hub_->set_handler([](const Seen&) { return text(200, std::string(1234, 'h'), {{"Content-Type", "audio/flac"}}); });
  auto w = send(make_request(http::verb::head, "/stream/t1"));
  ASSERT_EQ(w->outcome(), TestWriter::Outcome::Finished);
  EXPECT_EQ(w->response().result_int(), 200);
  EXPECT_EQ(w->response()[http::field::content_length], "1234");
  EXPECT_EQ(w->bytes(), 0u);
  EXPECT_EQ(hub_->seen().at(0).method, "HEAD");
}

// A 40 MiB body over the limit is answered with a bare 400. Nothing goes upstream.
TEST_F(Forwarding, BodyLimit) {
  auto big =
      send(make_request(http::verb::post, "/upload", {{"Content-Type", "audio/flac"}}, std::string(40u << 20, 'u')));
  ASSERT_EQ(big->outcome(), TestWriter::Outcome::Sent);
  EXPECT_EQ(big->response().result_int(), 400);
  EXPECT_TRUE(fields_of(big->response()).empty());
  EXPECT_TRUE(big->response().body().empty());
  EXPECT_EQ(hub_->count() + cloud_->count(), 0u);

  // The session stopped reading at the limit and says so.
  auto cut = std::make_shared<TestWriter>();
  boost::asio::io_context io;
  // The request itself has an empty body; only the third RequestContext value makes it a 400. The
  // io_context is never run here, so the reply must come without anything queued on it.
  proxy_upstream(RequestContext{*road_->state, io.get_executor(), true}, make_request(http::verb::put, "/upload"), cut);
  ASSERT_TRUE(cut->wait_done());
  EXPECT_EQ(cut->response().result_int(), 400);
  EXPECT_TRUE(fields_of(cut->response()).empty());
  EXPECT_EQ(hub_->count() + cloud_->count(), 0u);

  // A body of exactly kForwardBodyLimit bytes passes whole, so the limit is inclusive.
  auto limit = send(make_request(http::verb::post, "/upload", {}, std::string(kForwardBodyLimit, 'u')));
  EXPECT_EQ(limit->outcome(), TestWriter::Outcome::Finished);
  ASSERT_EQ(hub_->count(), 1u);
  EXPECT_EQ(hub_->seen()[0].body.size(), kForwardBodyLimit);
}

// The handler honours only open ranges "bytes=N-". For "bytes=1000-", from_chars reads the digits
// between the six-character prefix and the trailing dash, so 1000. That gives 99000 bytes starting
// at pattern offset 1000 and the Content-Range "bytes 1000-99999/100000".
TEST_F(Forwarding, RangeGives206WithItsHeaders) {
  constexpr std::uint64_t kTotal = 100'000;
  hub_->set_handler([](const Seen& s) {
    Reply r;
    r.headers = {{"Content-Type", "audio/mpeg"}, {"Accept-Ranges", "bytes"}};
    r.generated = kTotal;
    const auto range = s.header("range");
    if (range && range->starts_with("bytes=") && range->ends_with("-")) {
      std::uint64_t from = 0;
      std::from_chars(range->data() + 6, range->data() + range->size() - 1, from);
      r.status = 206;
      r.generated = kTotal - from;
      r.generated_offset = from;
      r.headers.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(kTotal - 1) + "/" +
                                                  std::to_string(kTotal));
    }
    return r;
  });
  auto w = send(make_request(http::verb::get, "/stream/t1?access_token=x", {{"Range", "bytes=1000-"}}));
  ASSERT_EQ(w->outcome(), TestWriter::Outcome::Finished);
  EXPECT_EQ(w->response().result_int(), 206);
  EXPECT_EQ(w->response()[http::field::content_range], "bytes 1000-99999/100000");
  EXPECT_EQ(w->response()[http::field::content_length], "99000");
  EXPECT_EQ(w->response()[http::field::accept_ranges], "bytes");
  ASSERT_EQ(w->body().size(), 99'000u);
  // Checks the bytes are the right slice of the pattern, not just the right count.
  EXPECT_TRUE(matches_pattern(w->body(), 1000));
}

// An upstream error status is a normal reply: passed on with its body and CORS. It does not fail
// over and does not change the selection.
TEST_F(Forwarding, UpstreamErrorStatusIsAReply) {
  hub_->set_handler([](const Seen&) { return text(500, "hub broke", {{"Content-Type", "text/plain"}}); });
  auto w = send(make_request(http::verb::get, "/library"));
  ASSERT_EQ(w->outcome(), TestWriter::Outcome::Finished);
  EXPECT_EQ(w->response().result_int(), 500);
  EXPECT_EQ(w->body(), "hub broke");
  EXPECT_EQ(w->response()["access-control-allow-origin"], "*");
  EXPECT_EQ(road_->selected(), 0u);  // the hub stays selected
  EXPECT_EQ(cloud_->count(), 0u);

  road_->select(std::nullopt);
  cloud_->set_handler([](const Seen&) { return text(401, "who"); });
  auto c = send(make_request(http::verb::get, "/me"));
  EXPECT_EQ(c->response().result_int(), 401);
  EXPECT_EQ(c->body(), "who");
}

// curl follows the 302 itself. The client sees only the final 200; the Location and the "moved"
// body never reach it. Content-Length 9 is the length of "new place".
TEST_F(Forwarding, RedirectsAreFollowedByTheClient) {
  hub_->set_handler([](const Seen& s) {
    if (s.target == "/old") return text(302, "moved", {{"Location", "/new"}, {"Content-Type", "text/html"}});
    return text(200, "new place", {{"Content-Type", "text/plain"}});
  });
  auto w = send(make_request(http::verb::get, "/old"));
  ASSERT_EQ(w->outcome(), TestWriter::Outcome::Finished);
  EXPECT_EQ(w->response().result_int(), 200);
  EXPECT_EQ(w->body(), "new place");
  EXPECT_EQ(fields_of(w->response()), forwarded_head({{"Content-Type", "text/plain"}, {"Content-Length", "9"}}));
}

// The hub's chunked framing is not copied: the client gets neither content-length nor
// transfer-encoding, yet all 300000 pattern bytes arrive in order.
TEST_F(Forwarding, ChunkedReplyStreamsWithoutLength) {
  hub_->set_handler([](const Seen&) {
    Reply r;
    r.generated = 300'000;
    r.chunked = true;
    return r;
  });
  auto w = send(make_request(http::verb::get, "/events"));
  ASSERT_EQ(w->outcome(), TestWriter::Outcome::Finished);
  EXPECT_FALSE(w->response().count(http::field::content_length));
  EXPECT_FALSE(w->response().count(http::field::transfer_encoding));
  EXPECT_EQ(w->bytes(), 300'000u);
  EXPECT_TRUE(w->pattern_ok());
}

// A hub failure before any reply is retried once on the public API, with the same method, body and
// authorization, and the selection is cleared. The next request goes straight to the public API.
// Failing over never tries the hub at client 0's pin, so its count stays 0.
TEST_F(Forwarding, HubFailureFailsOverToTheCloudOnce) {
  struct Case {
    const char* name;
    std::size_t index;  // the selected hub client
    bool rogue;         // a server with an untrusted certificate answers there
  };
  for (const Case& c : {Case{"refused", 1, false}, Case{"untrusted certificate", 1, true}}) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<TlsServer> rogue;
    if (c.rogue) {
      // Listens at client 1's pin on the hub's port, so client 1 reaches it but must reject its
      // certificate. A count of 0 shows no request got through.
      rogue = std::make_unique<TlsServer>(CertKind::Rogue, std::vector<std::string>{road_->lan_address}, hub_->port(),
                                          echo("rogue"));
    }
    // Taken per case, so each case must add exactly one request at the public API.
    const std::size_t cloud_before = cloud_->count();
    road_->select(c.index);
    auto w = send(make_request(http::verb::post, "/plays?x=1", {{"Authorization", "Bearer t"}}, "{}"));
    ASSERT_EQ(w->outcome(), TestWriter::Outcome::Finished);
    EXPECT_EQ(w->body(), "cloud POST /api/plays?x=1");
    EXPECT_EQ(road_->selected(), std::nullopt);
    const auto seen = cloud_->seen();
    ASSERT_EQ(seen.size(), cloud_before + 1);
    EXPECT_EQ(seen.back().body, "{}");
    EXPECT_EQ(seen.back().header("authorization"), "Bearer t");

    auto next = send(make_request(http::verb::get, "/next"));
    EXPECT_EQ(next->body(), "cloud GET /api/next");
    if (rogue) {
      EXPECT_EQ(rogue->count(), 0u);
    }
  }
  EXPECT_EQ(hub_->count(), 0u);
}

TEST_F(Forwarding, Bare502WhenNothingReplies) {
  // Stopping both servers means the first try, the retry and the health check after them all fail.
  cloud_->stop();
  hub_->stop();  // or the health check after the failure would find it
  // Covers both starting points: nothing selected, and a hub client that fails. Either way the
  // result is a bare 502 and no selection.
  for (std::optional<std::size_t> selected : {std::optional<std::size_t>{}, std::optional<std::size_t>{2}}) {
    road_->select(selected);  // client 2 resolves to 127.0.0.1, where no hub listens
    auto w = send(make_request(http::verb::get, "/library"));
    ASSERT_EQ(w->outcome(), TestWriter::Outcome::Sent);
    EXPECT_EQ(w->response().result_int(), 502);
    EXPECT_TRUE(fields_of(w->response()).empty());
    EXPECT_TRUE(w->response().body().empty());
    EXPECT_EQ(road_->selected(), std::nullopt);
  }
}

TEST_F(Forwarding, PublicApiDoesNotTrustTheHubRoot) {
  // Uses the hub root in this process first, so the check below also covers trust state built
  // earlier.
  send(make_request(http::verb::get, "/warm"));  // a hub transfer first: its root must not spread
  auto hub_signed = std::make_unique<TlsServer>(CertKind::Hub, std::vector<std::string>{"127.0.0.1"}, 0, echo("fake"));
  // No hub at this road's pins, so the health check after the failure finds none either.
  Road road(hub_->port(), hub_signed->port(), random_loopback(), random_loopback());
  auto w = forward(*road.state, make_request(http::verb::get, "/x"));
  EXPECT_EQ(w->response().result_int(), 502);
  EXPECT_EQ(hub_signed->count(), 0u);
}

// A target that cannot form a URL is refused before any connection, with a bare 400. Unlike a
// transport failure, it keeps the selection.
TEST_F(Forwarding, TargetThatFormsNoUrlIsABare400AndKeepsTheHub) {
  road_->select(0);
  // Appended to "https://localhost:port" the first would name another host; the others are no
  // URL curl takes.
  for (const std::string target : {"@127.0.0.1:1/x", "x/y", "/a\x7f", "/b\x01"}) {
    SCOPED_TRACE(target);
    auto w = send(make_request(http::verb::get, target));
    ASSERT_EQ(w->outcome(), TestWriter::Outcome::Sent);
    EXPECT_EQ(w->response().result_int(), 400);
    EXPECT_TRUE(fields_of(w->response()).empty());
    EXPECT_TRUE(w->response().body().empty());
    EXPECT_EQ(road_->selected(), 0u);
  }
  EXPECT_EQ(hub_->count() + cloud_->count(), 0u);
}

TEST_F(Forwarding, RedirectsStayOnHttps) {
  // A plain listener where the redirect points: it must never see a connection.
  boost::asio::io_context io;
  // Port 0 gives a free loopback port. Being non-blocking lets accept report at once whether a
  // connection was queued.
  boost::asio::ip::tcp::acceptor plain(io, {boost::asio::ip::address_v4::loopback(), 0});
  plain.non_blocking(true);
  const std::string to = "http://127.0.0.1:" + std::to_string(plain.local_endpoint().port()) + "/new";
  road_->select(std::nullopt);
  hub_->stop();  // or the health check after the failure would find it
  cloud_->set_handler([to](const Seen&) { return text(302, "moved", {{"Location", to}}); });
  auto w = send(make_request(http::verb::get, "/old"));
  // The redirect to plain http is not followed. The public API request fails and, with the hub
  // stopped, the reply is a 502.
  EXPECT_EQ(w->response().result_int(), 502);
  boost::system::error_code ec;
  // would_block means no connection ever reached the plain listener.
  plain.accept(ec);
  EXPECT_EQ(ec, boost::asio::error::would_block);
}

// The hub closes after 100000 of its 1 MiB. The 200 head was already sent, so the transfer ends in
// an abort after exactly those bytes, with no retry on the public API and the hub still selected.
TEST_F(Forwarding, FailureMidBodyAbortsWithoutRetry) {
  hub_->set_handler([](const Seen&) {
    Reply r;
    r.generated = 1u << 20;
    r.cut_after = 100'000;
    return r;
  });
  auto w = send(make_request(http::verb::get, "/stream/t1"));
  EXPECT_EQ(w->outcome(), TestWriter::Outcome::Aborted);
  EXPECT_EQ(w->response().result_int(), 200);
  EXPECT_EQ(w->bytes(), 100'000u);
  EXPECT_EQ(road_->selected(), 0u);
  EXPECT_EQ(cloud_->count(), 0u);
}

// With a 256 KiB bound and an 8 MiB body, the transfer can only finish if it pauses when write
// returns false and resumes on the drained callback. The writer keeps no body, only the count and
// the pattern check.
TEST_F(Forwarding, SlowReaderPausesTheTransfer) {
  constexpr std::size_t kBound = 256 * 1024;
  constexpr std::uint64_t kSize = 8u << 20;
  hub_->set_handler([](const Seen&) {
    Reply r;
    r.generated = kSize;
    return r;
  });
  auto w = std::make_shared<TestWriter>(kBound, false);
  boost::asio::io_context io;
  proxy_upstream(RequestContext{*road_->state, io.get_executor()}, make_request(http::verb::get, "/stream/big"), w);
  while (w->outcome() == TestWriter::Outcome::Pending) {
    // Waits up to 100 ms for data, takes at most 16 KiB, and so lets the backlog fall below the
    // bound, which runs the drained callback.
    w->read(16 * 1024, 100ms);
    std::this_thread::sleep_for(100us);
  }
  EXPECT_EQ(w->outcome(), TestWriter::Outcome::Finished);
  EXPECT_EQ(w->bytes(), kSize);
  EXPECT_TRUE(w->pattern_ok());
  // Paused as soon as the backlog reached its bound: at most one hand-over (a full chunk, plus the
  // 16 KiB callback that crossed its limit) beyond it.
  EXPECT_LE(w->max_backlog(), kBound + kForwardChunkLimit + 16 * 1024);
}

// A 1 GiB reply to a writer bounded at 64 KiB whose reader takes nothing.
TEST_F(Forwarding, ClientGoneStopsTheUpstreamTransfer) {
  hub_->set_handler([](const Seen&) {
    Reply r;
    r.generated = 1u << 30;
    return r;
  });
  auto w = std::make_shared<TestWriter>(64 * 1024, false);
  boost::asio::io_context io;
  proxy_upstream(RequestContext{*road_->state, io.get_executor()}, make_request(http::verb::get, "/stream/huge"), w);
  // Waits for the head, then for the backlog to reach its bound, i.e. until write has returned
  // false.
  ASSERT_TRUE(w->wait_head());
  while (w->backlog() < 64 * 1024) w->read(0, 10ms);  // the reader never takes anything
  // After the client goes, the upstream connection must close. The hub sees that as one broken
  // write.
  w->disconnect();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (hub_->broken_writes() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(hub_->broken_writes(), 1);  // the upstream connection was closed under the server
  // The transfer is neither finished nor aborted on the writer. Fewer than 64 MiB written shows it
  // did not keep running after the client left.
  EXPECT_EQ(w->outcome(), TestWriter::Outcome::Pending);
  EXPECT_LT(w->bytes(), 64u << 20);
}

// All 64 requests are started before any is waited on. Each writer must get the body of its own
// target, so transfers running side by side do not cross.
TEST_F(Forwarding, ManyRequestsAtOnce) {
  constexpr int kCount = 64;
  std::vector<std::shared_ptr<TestWriter>> writers;
  boost::asio::io_context io;
  for (int i = 0; i < kCount; ++i) {
    writers.push_back(std::make_shared<TestWriter>());
    proxy_upstream(RequestContext{*road_->state, io.get_executor()},
                   make_request(http::verb::get, "/art/" + std::to_string(i)), writers.back());
  }
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(writers[i]->wait_done());
    EXPECT_EQ(writers[i]->body(), "hub GET /art/" + std::to_string(i));
  }
}

// The loop waits without a time-out of its own while nothing is due: work that comes after a
// quiet spell, with nothing running or with a transfer that says nothing for a while, must still
// wake it.
TEST_F(Forwarding, WorkAfterAQuietSpellWakesTheLoop) {
  // Posts a task to the shared UpstreamLoop and waits up to 10 s for it to run.
  auto runs_on_loop = [] {
    auto ran = std::make_shared<std::promise<void>>();
    UpstreamLoop::get().post([ran] { ran->set_value(); });
    return ran->get_future().wait_for(10s) == std::future_status::ready;
  };
  ASSERT_TRUE(runs_on_loop());
  std::this_thread::sleep_for(1500ms);  // longer than any time-out the loop could have used
  EXPECT_TRUE(runs_on_loop()) << "a task posted to the idle loop did not run";
  EXPECT_EQ(send(make_request(http::verb::get, "/after/idle"))->body(), "hub GET /after/idle");

  hub_->set_handler([](const Seen& s) {
    // Delays only "/quiet". The other requests are answered at once.
    if (s.target == "/quiet") std::this_thread::sleep_for(1500ms);  // the reply's head comes late
    return text(200, "hub " + s.target, {{"Content-Type", "text/plain"}});
  });
  // The quiet request runs on another thread. The 300 ms sleep lets it be in flight before the
  // loop is tested beside it.
  auto quiet = std::async(std::launch::async, [&] { return send(make_request(http::verb::get, "/quiet")); });
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(runs_on_loop()) << "a task posted while a transfer waited did not run";
  // Must complete while "/quiet" is still waiting for its head, which comes last.
  EXPECT_EQ(send(make_request(http::verb::get, "/beside"))->body(), "hub /beside");
  EXPECT_EQ(quiet.get()->body(), "hub /quiet");
}

// ---------------------------------------------------------------------------------------------
// Start-up and re-check. The watch loop runs for ever, so its state lives until the process ends.

struct Runtime {
  // The work guard keeps run() from returning when no work is queued, so the thread stays ready
  // for timers set later.
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
};
// Allocated and never freed, so the detached thread and any timer still queued remain valid after
// the test ends.
Runtime* forever = nullptr;
Road* forever_road = nullptr;

TEST(UpstreamRoad, StartsWithTheCheckThenReselectsTheHubAfterAFailure) {
  // The thread function is a lambda without captures, so it reaches the runtime through this
  // global rather than through the thread argument.
  forever = new Runtime();
  boost::asio::io_context* io = &forever->io;
  pthread_t runner;  // a plain detached thread: nothing of it is left on the heap for the leak check
  ASSERT_EQ(pthread_create(
                &runner, nullptr,
                [](void*) -> void* {
                  forever->io.run();
                  return nullptr;
                },
                nullptr),
            0);
  // Safe to let go: the thread only runs `forever`, which is never destroyed.
  pthread_detach(runner);

  const std::string local = random_loopback();
  auto hub = with_free_port([&](std::uint16_t port) {
    return std::make_unique<TlsServer>(CertKind::Hub, std::vector<std::string>{local}, port, [](const Seen& s) {
      return s.target == "/health" ? text(204, "") : text(200, "hub " + s.target);
    });
  });
  const std::uint16_t hub_port = hub->port();
  TlsServer cloud(CertKind::Cloud, {"127.0.0.1"}, 0, echo("cloud"));
  forever_road = new Road(hub_port, cloud.port(), local, random_loopback());
  Road* road = forever_road;
  // Client 2 reaches no hub, so if start-up left this selection in place, the callback would see
  // 2.
  road->select(2);  // whatever was there before the check must not be seen after it

  std::promise<std::optional<std::size_t>> ready;
  // The callback runs once start-up is done and records the selection at that moment.
  start_upstream_road(
      *road->state, io->get_executor(), [&] { ready.set_value(road->selected()); }, 200ms);
  // Only client 0's pin has a hub, so the start-up check must pick 0.
  EXPECT_EQ(ready.get_future().get(), 0u);

  hub->stop();
  auto failed_over = forward(*road->state, make_request(http::verb::get, "/library"));
  EXPECT_EQ(failed_over->body(), "cloud GET /api/library");
  EXPECT_EQ(road->selected(), std::nullopt);

  // The same address and port as before. The health check now answers 200 instead of 204, and
  // either must count as a success.
  hub = std::make_unique<TlsServer>(CertKind::Hub, std::vector<std::string>{local}, hub_port, [](const Seen& s) {
    return s.target == "/health" ? text(200, "") : text(200, "hub " + s.target);
  });
  // No request is sent: the re-check after the failure must find the hub on its own, within 20 s.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (road->selected() != 0u && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(road->selected(), 0u);
  auto back = forward(*road->state, make_request(http::verb::get, "/library"));
  EXPECT_EQ(back->body(), "hub /library");
}

// A runtime for the road's timers that runs until the process ends (timers of a road may still
// be queued on it when a test ends).
boost::asio::io_context& running_runtime() {
  // Built once on first use; initialisation of a local static is thread-safe. The io_context is
  // handed to the detached thread as its argument and is never destroyed.
  static auto* const runtime = [] {
    auto* r = new Runtime();
    pthread_t runner;
    pthread_create(
        &runner, nullptr,
        [](void* io) -> void* {
          static_cast<boost::asio::io_context*>(io)->run();
          return nullptr;
        },
        &r->io);
    pthread_detach(runner);
    return r;
  }();
  return runtime->io;
}

// Like forward, but on an io_context that is actually running, so the road's timers can fire. It
// returns once the writer's wait_done returns, whatever the outcome.
std::shared_ptr<TestWriter> forward_on(boost::asio::io_context& io, AppState& state, Request request) {
  auto writer = std::make_shared<TestWriter>();
  proxy_upstream(RequestContext{state, io.get_executor()}, std::move(request), writer);
  writer->wait_done();
  return writer;
}

// Neither a hub nor the public API answers, and then the hub is back: a health check right after a
// failure finds it, and the request that failed goes there.
TEST(UpstreamRecheck, ARequestThatFailsEverywhereFindsAHubThatIsBack) {
  const std::string local = random_loopback();
  auto hub = with_free_port([&](std::uint16_t port) {
    return std::make_unique<TlsServer>(CertKind::Hub, std::vector<std::string>{local}, port, echo("hub"));
  });
  // The public API's port has nothing listening, so after the public API fails, only the health
  // check can rescue the request.
  Road road(hub->port(), free_port(), local, random_loopback());  // the public API's port is closed
  road.select(std::nullopt);                                      // the last check did not find the hub
  auto w = forward_on(running_runtime(), *road.state, make_request(http::verb::post, "/auth/verify", {}, "{}"));
  ASSERT_EQ(w->outcome(), TestWriter::Outcome::Finished);
  EXPECT_EQ(w->body(), "hub POST /auth/verify");
  EXPECT_EQ(road.selected(), 0u);
  // The check's "/health" comes first, then the retried POST with its body, so the check ran
  // before the request was sent to the hub.
  const auto seen = hub->seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/health");
  EXPECT_EQ(seen[1].body, "{}");
}

// The hub stops and starts again under the forwarding: failures within the spacing ask for no
// check of their own, a check set for the end of the spacing finds the hub, and requests go there.
TEST(UpstreamRecheck, AtMostOneCheckPerSpacingAndTheHubIsUsedAgainAfterIt) {
  const std::string local = random_loopback();
  std::atomic<int> checks{0};
  // Counts health checks across both hub servers, since they share the counter through the
  // captured reference.
  const auto healthy = [&checks](const Seen& s) {
    if (s.target == "/health") ++checks;
    return text(200, "hub " + s.target);
  };
  auto hub = with_free_port([&](std::uint16_t port) {
    return std::make_unique<TlsServer>(CertKind::Hub, std::vector<std::string>{local}, port, healthy);
  });
  const std::uint16_t hub_port = hub->port();
  Road road(hub_port, free_port(), local, random_loopback());
  road.select(0);
  auto& io = running_runtime();
  const auto library = [] { return make_request(http::verb::get, "/library"); };
  ASSERT_EQ(forward_on(io, *road.state, library())->body(), "hub /library");

  hub->stop();
  const auto first_failure = std::chrono::steady_clock::now();
  // The check that follows this failure runs while no hub is up, so it is not counted.
  auto failed = forward_on(io, *road.state, library());  // hub, public API, a check: nothing
  EXPECT_EQ(failed->response().result_int(), 502);
  EXPECT_EQ(road.selected(), std::nullopt);

  // The hub is back at the same address and port before the failures within the spacing.
  hub = std::make_unique<TlsServer>(CertKind::Hub, std::vector<std::string>{local}, hub_port, healthy);
  for (int i = 0; i < 3; ++i) {
    // Within the spacing: a bare 502 at once, and no check of their own.
    auto w = forward_on(io, *road.state, library());
    EXPECT_EQ(w->response().result_int(), 502);
  }
  // Polls up to 30 s for a check to select client 0 again.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (road.selected() != 0u && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(road.selected(), 0u) << "no check found the hub again";
  // The check that found the hub came no earlier than one spacing after the first failure.
  EXPECT_GE(std::chrono::steady_clock::now() - first_failure, kRecheckSpacing);
  EXPECT_EQ(checks.load(), 1);  // the one set for the end of the spacing, whatever the failures before it
  EXPECT_EQ(forward_on(io, *road.state, library())->body(), "hub /library");
}

}  // namespace
}  // namespace kelvo::test

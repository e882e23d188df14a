#include "hub_fixture.hpp"

#include <curl/curl.h>
#include <unistd.h>

#include <fstream>
#include <thread>

namespace kelvo::devhub::test {

namespace fs = std::filesystem;

namespace {

// Appends each chunk to the std::string given as WRITEDATA. Returning the full byte count tells
// libcurl the chunk was accepted.
size_t write_body(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Lines without a colon, such as the status line and the blank end line, are skipped. Names are
// lower-cased and a repeated header overwrites the earlier one. For example, "Content-Type:
// text/html\r\n" becomes "content-type" → "text/html".
size_t write_header(char* data, size_t size, size_t n, void* user) {
  std::string line(data, size * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    (*static_cast<std::map<std::string, std::string>*>(user))[name] = value;
  }
  return size * n;
}

}  // namespace

Got fetch(const std::string& url, const Ask& ask, const std::string& resolve) {
  Got got;
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  for (const auto& h : ask.headers) headers = curl_slist_append(headers, h.c_str());
  // The entry has the form "host:port:address". It makes the URL's host connect to that address
  // without a DNS lookup.
  curl_slist* resolves = resolve.empty() ? nullptr : curl_slist_append(nullptr, resolve.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, ask.method.c_str());
  // CUSTOMREQUEST only changes the method word. NOBODY also stops libcurl from waiting for a HEAD
  // response body.
  if (ask.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  if (!ask.body.empty()) {
    // The explicit size lets bodies with zero bytes through. libcurl reads ask.body during
    // perform, so the body must outlive the call.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, ask.body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(ask.body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_RESOLVE, resolves);
  curl_easy_setopt(curl, CURLOPT_CAINFO, KELVO_TEST_ROOT);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &got.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, write_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &got.headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, ask.timeout_ms);
  // Keeps libcurl from using signals for timeouts, since read_events runs requests while another
  // thread is active.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Sends "../" and "./" segments unchanged instead of letting libcurl collapse them.
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  got.curl_code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &got.status);
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);
  curl_slist_free_all(resolves);
  return got;
}

void HubTest::SetUp() {
  // mkdtemp replaces XXXXXX in place, so pattern then names the created folder.
  char pattern[] = "/tmp/kelvo-devhub-test.XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  state_ = pattern;
  // Port 0 lets the system pick free ports; hub and plain read the bound ones back from the
  // DevHub.
  options_.port = 0;
  options_.http_port = 0;
  options_.data_folder = state_;
  options_.library_folder = KELVO_TEST_LIBRARY;
  options_.certificate = KELVO_TEST_CERT;
  options_.key = KELVO_TEST_KEY;
  options_.webui_dist = state_ / "dist";
  options_.test_device_token = kToken;
  options_.keep_alive = std::chrono::milliseconds(300);
  options_.clock_speed = 10;
  fs::create_directories(state_ / "dist");
  std::ofstream(state_ / "dist" / "index.html") << "<!doctype html><title>Kelvo Music</title>";
  // Written in the data folder, outside the dist web root.
  std::ofstream(state_ / "secret.txt") << "outside";
  // Runs after the defaults and before start, so a subclass's changes take effect.
  adjust(options_);
  start();
}

void HubTest::start() {
  hub_ = std::make_unique<DevHub>(options_);
  hub_->start();
}

// Reuses options_ and the same data folder, so state written before the restart is still there.
void HubTest::restart() {
  hub_->stop();
  hub_.reset();
  start();
}

void HubTest::TearDown() {
  if (hub_) hub_->stop();
  hub_.reset();
  std::error_code ec;
  // The error_code overload keeps a failed cleanup from throwing out of TearDown.
  fs::remove_all(state_, ec);
}

Got HubTest::hub(const std::string& path, Ask ask) {
  std::string port = std::to_string(hub_->https_port());
  return fetch("https://localhost:" + port + path, ask, "localhost:" + port + ":127.0.0.1");
}

Got HubTest::api(const std::string& path, Ask ask) {
  ask.headers.push_back(std::string("Authorization: Bearer ") + kToken);
  return hub(path, ask);
}

Got HubTest::api_json(const std::string& method, const std::string& path, const Json& body) {
  Ask ask;
  ask.method = method;
  ask.body = body.dump();
  ask.headers = {"Content-Type: application/json"};
  return api(path, ask);
}

Got HubTest::plain(const std::string& path, Ask ask) {
  return fetch("http://127.0.0.1:" + std::to_string(hub_->http_port()) + path, ask);
}

namespace {

struct EventReader {
  std::string text;
  const std::function<bool(const std::string&)>* done = nullptr;
};

size_t write_events(char* data, size_t size, size_t n, void* user) {
  auto* reader = static_cast<EventReader*>(user);
  reader->text.append(data, size * n);
  // Returning 0 instead of the chunk size makes libcurl fail the write, which ends perform. The
  // returned text includes the chunk that satisfied done.
  return (*reader->done)(reader->text) ? 0 : size * n;  // 0 ends the transfer
}

}  // namespace

std::string HubTest::read_events(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds limit,
                                 const std::function<void()>& after_connect) {
  EventReader reader;
  reader.done = &done;
  std::thread poke;
  // The thread captures locals by reference; the join before returning keeps them alive.
  if (after_connect)
    poke = std::thread([&] {
      // Act once the stream is open, so nothing sent is missed.
      eventually([&] { return plain("/__devhub/status").json().value("event_streams", 0) > 0; });
      after_connect();
    });
  std::string port = std::to_string(hub_->https_port());
  std::string resolve = "localhost:" + port + ":127.0.0.1";
  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, (std::string("Authorization: Bearer ") + kToken).c_str());
  curl_slist* resolves = curl_slist_append(nullptr, resolve.c_str());
  std::string url = "https://localhost:" + port + "/events";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_RESOLVE, resolves);
  curl_easy_setopt(curl, CURLOPT_CAINFO, KELVO_TEST_ROOT);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_events);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reader);
  // If done never holds, this timeout ends perform and the partial text is returned.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);
  curl_slist_free_all(resolves);
  if (poke.joinable()) poke.join();
  return reader.text;
}

// Checks every 20 ms, plus one last check after the deadline, so a zero limit still checks once.
bool HubTest::eventually(const std::function<bool()>& check, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return check();
}

}  // namespace kelvo::devhub::test

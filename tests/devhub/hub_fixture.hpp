// A devhub started in-process for one test, and a small blocking HTTP client for talking to it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "devhub/devhub.hpp"

namespace kelvo::devhub::test {

using Json = nlohmann::json;

struct Got {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
  int curl_code = 0;
  Json json() const { return Json::parse(body, nullptr, false); }
};

struct Ask {
  std::string method = "GET";
  std::string body;
  std::vector<std::string> headers;
  long timeout_ms = 20000;
};

class HubTest : public ::testing::Test {
 protected:
  static constexpr const char* kToken = "test-device-token";

  void SetUp() override;
  void TearDown() override;
  // Options a test may change before `start`.
  virtual void adjust(DevHubOptions&) {}
  void start();
  void restart();

  // Over the hub road (HTTPS, the development root trusted).
  Got hub(const std::string& path, Ask ask = {});
  // With the test token as bearer.
  Got api(const std::string& path, Ask ask = {});
  Got api_json(const std::string& method, const std::string& path, const Json& body);
  // Over the browser road (plain HTTP), path as given.
  Got plain(const std::string& path, Ask ask = {});
  // Reads the event stream until `done` holds for what arrived, or the time runs out.
  std::string read_events(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds limit,
                          const std::function<void()>& after_connect = {});
  // Polls `check` until true (within `limit`).
  bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit = std::chrono::seconds(60));

  std::filesystem::path state_;
  DevHubOptions options_;
  std::unique_ptr<DevHub> hub_;
};

Got fetch(const std::string& url, const Ask& ask, const std::string& resolve = "");

}  // namespace kelvo::devhub::test

/*
 * Fetches the release description from the configured endpoints and, when it names a newer
 * version, downloads the release file and checks its minisign signature. Both network steps go
 * through http_get, one blocking libcurl GET whose callbacks fill a Reply with the body and with
 * the reason phrase of the last status line. Transport failures come back as Failure, while any
 * HTTP status is left for the caller to judge. download_update takes the UpdateOffer that
 * check_for_update returned.
 */
#include "shell/update/update_client.hpp"

#include <curl/curl.h>

#include <memory>
#include <new>
#include <stdexcept>

#include "shell/update/manifest.hpp"
#include "shell/update/minisign.hpp"
#include "shell/update/semver.hpp"

namespace kelvo {
namespace {

struct Reply {
  long status = 0;
  std::string reason;
  std::string body;
  bool out_of_memory = false;  // the body (or a header) could not be kept; the transfer was stopped
};

// Nothing may be thrown through the transfer library: a body too big for memory stops the
// transfer instead (a short count makes it fail with a write error).
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* reply = static_cast<Reply*>(user);
  try {
    reply->body.append(data, size * n);
  } catch (const std::bad_alloc&) {
    reply->out_of_memory = true;
    return 0;
  } catch (const std::length_error&) {
    reply->out_of_memory = true;
    return 0;
  }
  return size * n;
}

// Keeps the reason phrase of the last status line (redirects send several).
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) try {
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    auto* reply = static_cast<Reply*>(user);
    reply->reason.clear();
    // Example: for "HTTP/1.1 404 Not Found\r\n" the first space is at 8 and the second at 12, so
    // the reason is "Not Found" once the line ending is cut off. For "HTTP/2 200\r\n" there is no
    // second space, so the reason stays empty and standard_reason fills it in later.
    const auto code = line.find(' ');
    const auto reason = code == std::string_view::npos ? code : line.find(' ', code + 1);
    if (reason != std::string_view::npos) {
      auto text = line.substr(reason + 1);
      while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
      reply->reason = std::string(text);
    }
  }
  return size * n;
} catch (const std::exception&) {
  static_cast<Reply*>(user)->out_of_memory = true;
  return 0;
}

// Gives the phrase for status lines that carry no reason text, such as HTTP/2 ones; codes not
// listed here give an empty phrase.
const char* standard_reason(long status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 410:
      return "Gone";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// One GET; "error sending request: " and the transfer's error text on a transport failure.
Expected<Reply> http_get(const UpdaterOptions& options, const std::string& url, const char* accept,
                         const char* protocols) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return Failure{"cannot start a transfer"};
  Reply reply;
  const std::string accept_header = std::string("Accept: ") + accept;
  curl_slist* headers = curl_slist_append(nullptr, accept_header.c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, &curl_slist_free_all);
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent.c_str());
  // Redirects are followed, but the first request and every redirect are both limited to the given
  // protocols, so an https-only check cannot be redirected to plain http.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &reply);
  // CURL_BLOB_COPY makes libcurl copy the PEM when the option is set; with no PEM the default
  // trust store is used.
  curl_blob ca{};
  if (!options.ca_pem.empty()) {
    ca.data = const_cast<char*>(options.ca_pem.data());
    ca.len = options.ca_pem.size();
    ca.flags = CURL_BLOB_COPY;
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca);
  }
  if (const CURLcode rc = curl_easy_perform(h); rc != CURLE_OK) {
    // A write callback that stopped for lack of memory shows up as a write error; its flag picks
    // the clearer message.
    if (reply.out_of_memory) return Failure{"the download does not fit in memory"};
    return Failure{std::string("error sending request: ") + curl_easy_strerror(rc)};
  }
  // Any completed response returns from here, including 4xx and 5xx ones.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  if (reply.reason.empty()) reply.reason = standard_reason(reply.status);
  return reply;
}

// The next search starts at at + to.size(), which skips the inserted text, so a replacement that
// contains `from` is not expanded again: replacing "a" by "aa" in "a" ends with "aa", not in an
// endless loop.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

}  // namespace

// package_kind and ca_pem are left empty here.
UpdaterOptions updater_options(const AppConfig& config) {
  UpdaterOptions o;
  o.endpoints = config.updater.endpoints;
  o.public_key = config.updater.public_key;
  o.current = config.version;
  o.user_agent = config.package_name + "/" + to_string(config.version) + " (updater)";
  return o;
}

// Each placeholder is replaced both in its brace form and with the braces percent-encoded; for
// example "…/{{target}}" and "…/%7B%7Btarget%7D%7D" both become "…/linux".
std::string expand_endpoint(std::string url, const UpdaterOptions& options) {
  const std::string version = to_string(options.current);
  const std::pair<const char*, std::string> templates[] = {
      {"current_version", version}, {"target", "linux"}, {"arch", kUpdateArch}, {"bundle_type", options.package_kind}};
  for (const auto& [name, value] : templates) {
    replace_all(url, std::string("{{") + name + "}}", value);
    replace_all(url, std::string("%7B%7B") + name + "%7D%7D", value);
  }
  return url;
}

Expected<std::optional<UpdateOffer>> check_for_update(const UpdaterOptions& options) {
  // An empty list fails at once, and every endpoint is checked for https before any request is
  // made, so a single insecure entry fails the whole check.
  if (options.endpoints.empty()) return Failure{"Updater does not have any endpoints set."};
  for (const auto& endpoint : options.endpoints)
    if (!endpoint.starts_with("https://"))
      return Failure{"The configured updater endpoint must use a secure protocol like `https`."};

  std::optional<Reply> answer;
  // Endpoints are tried in order. A transport failure or a non-2xx status moves on to the next
  // one, a 204 means no update at once, and the first other 2xx answer is kept.
  for (const auto& endpoint : options.endpoints) {
    auto reply = http_get(options, expand_endpoint(endpoint, options), "application/json", "https");
    if (!reply) continue;
    if (reply->status == 204) return std::optional<UpdateOffer>{};
    if (reply->status >= 200 && reply->status <= 299) {
      answer = std::move(*reply);
      break;
    }
  }
  if (!answer) return Failure{"Could not fetch a valid release JSON from the remote"};

  const auto manifest = parse_release_manifest(answer->body);
  if (!manifest) return Failure{manifest.error()};
  // A release with the same or an older version is no offer; only a strictly newer one goes on.
  if (compare_semver(manifest->version, options.current) <= 0) return std::optional<UpdateOffer>{};
  const auto download = select_release_download(*manifest, kUpdateTarget, options.package_kind);
  if (!download) return Failure{download.error()};
  return std::optional<UpdateOffer>{
      UpdateOffer{manifest->version_text, manifest->notes, download->url, download->signature}};
}

Expected<std::string> download_update(const UpdaterOptions& options, const UpdateOffer& offer) {
  auto reply = http_get(options, offer.url, "application/octet-stream", "http,https");
  if (!reply) return Failure{reply.error()};
  if (reply->status < 200 || reply->status > 299)
    return Failure{"Download request failed with status: " + std::to_string(reply->status) + " " + reply->reason};
  // The body is returned only after minisign_verify accepts it with the configured public key and
  // the offer's signature.
  const auto verified = minisign_verify(reply->body, options.public_key, offer.signature);
  if (!verified) return Failure{verified.error()};
  return std::move(reply->body);
}

}  // namespace kelvo

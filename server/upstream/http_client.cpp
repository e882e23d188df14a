// The libcurl side of an upstream client.
//
// Each client owns a curl share handle with its own DNS cache, connection pool and TLS session
// cache. CURLOPT_RESOLVE pins land in the DNS cache of whatever the handle uses, so without a
// share of their own the pins of clients 0 and 1 would leak into each other and into client 2,
// and a connection opened through one pin could be reused by another client.
//
// A client with a private root gets an OpenSSL certificate store: the system roots
// (libcurl's default CA file and directory) plus that root. CURLOPT_SSL_CTX_FUNCTION puts the
// store into every TLS context the client makes, and libcurl is told to load no CA file of its own
// for it: that would parse the whole system bundle again for every new connection, and adding the
// root to libcurl's cached store (shared per multi handle by every handle with the same CA file)
// would make the public-API client trust it too. A store is read-only once built, so live clients
// given the same private roots (the three hub clients) share one, and the system bundle is parsed
// once for them rather than once each on the way to the first window.
#include "server/upstream/http_client.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <array>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "server/upstream/upstream_loop.hpp"

namespace kelvo {

namespace detail {

struct CurlClient {
  CURLSH* share = nullptr;
  curl_slist* resolve = nullptr;
  std::vector<X509*> roots;
  std::shared_ptr<X509_STORE> store;  // system roots + `roots`; read-only after the build
  std::string ca_file;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  CurlClient() = default;
  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;

  ~CurlClient() {
    // The share's pooled connections belong to the upstream thread; close them there.
    auto release = [this] {
      if (share != nullptr) curl_share_cleanup(share);
    };
    UpstreamLoop& loop = UpstreamLoop::get();
    if (share != nullptr && !loop.on_loop_thread()) {
      std::promise<void> done;
      loop.post([&] {
        release();
        done.set_value();
      });
      done.get_future().wait();
    } else {
      release();
    }
    curl_slist_free_all(resolve);
    for (X509* cert : roots) X509_free(cert);
  }
};

}  // namespace detail

namespace {

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<detail::CurlClient*>(user)->locks.at(static_cast<std::size_t>(data)).lock();
}

void unlock_share(CURL*, curl_lock_data data, void* user) {
  static_cast<detail::CurlClient*>(user)->locks.at(static_cast<std::size_t>(data)).unlock();
}

// libcurl opens its sockets without close-on-exec; the web engine's helpers would inherit them.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

CURLcode use_client_store(CURL*, void* ssl_ctx, void* user) {
  const auto& client = *static_cast<const detail::CurlClient*>(user);
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), client.store.get());  // shared, reference-counted
  return CURLE_OK;
}

// The system roots where libcurl would look for them, plus the private ones.
X509_STORE* build_store(const std::vector<X509*>& roots) {
  CURL* probe = curl_easy_init();
  if (probe == nullptr) throw std::runtime_error("out of memory");
  char* ca_file = nullptr;
  char* ca_path = nullptr;
  curl_easy_getinfo(probe, CURLINFO_CAINFO, &ca_file);
  curl_easy_getinfo(probe, CURLINFO_CAPATH, &ca_path);
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) {
    curl_easy_cleanup(probe);
    throw std::runtime_error("out of memory");
  }
  // A missing system bundle leaves only the private root, as libcurl's own loading would fail.
  if (ca_file != nullptr) X509_STORE_load_file(store, ca_file);
  if (ca_path != nullptr) X509_STORE_load_path(store, ca_path);
  curl_easy_cleanup(probe);
  for (X509* cert : roots) X509_STORE_add_cert(store, cert);  // fails only for a duplicate
  X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST);
  ERR_clear_error();
  return store;
}

// The store for `pem`'s roots: the one a live client given the same text already uses, or a new one.
std::shared_ptr<X509_STORE> shared_store(const std::string& pem, const std::vector<X509*>& roots) {
  static std::mutex lock;
  static std::vector<std::pair<std::string, std::weak_ptr<X509_STORE>>> stores;
  std::lock_guard<std::mutex> held(lock);
  std::erase_if(stores, [](const auto& entry) { return entry.second.expired(); });
  for (const auto& [text, weak] : stores) {
    if (text != pem) continue;
    if (auto store = weak.lock()) return store;
  }
  std::shared_ptr<X509_STORE> store(build_store(roots), X509_STORE_free);
  stores.emplace_back(pem, store);
  return store;
}

std::vector<X509*> parse_roots(const std::string& pem) {
  std::vector<X509*> roots;
  if (pem.empty()) return roots;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) throw std::runtime_error("out of memory");
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) roots.push_back(cert);
  BIO_free(bio);
  ERR_clear_error();
  if (roots.empty()) throw std::runtime_error("the root certificate is not PEM");
  return roots;
}

}  // namespace

HttpClient make_http_client(std::string base_url, std::vector<std::string> resolve, std::string extra_root_pem,
                            std::string ca_file, TransferLimits limits) {
  UpstreamLoop::get();  // curl_global_init happens there, before any other curl call
  auto curl = std::make_shared<detail::CurlClient>();
  curl->roots = parse_roots(extra_root_pem);
  if (!curl->roots.empty()) curl->store = shared_store(extra_root_pem, curl->roots);
  curl->ca_file = ca_file;
  for (const std::string& entry : resolve) {
    curl_slist* next = curl_slist_append(curl->resolve, entry.c_str());
    if (next == nullptr) throw std::runtime_error("out of memory");
    curl->resolve = next;
  }
  curl->share = curl_share_init();
  if (curl->share == nullptr) throw std::runtime_error("no curl share handle");
  curl_share_setopt(curl->share, CURLSHOPT_LOCKFUNC, lock_share);
  curl_share_setopt(curl->share, CURLSHOPT_UNLOCKFUNC, unlock_share);
  curl_share_setopt(curl->share, CURLSHOPT_USERDATA, curl.get());
  for (curl_lock_data data : {CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_SSL_SESSION}) {
    if (curl_share_setopt(curl->share, CURLSHOPT_SHARE, data) != CURLSHE_OK) {
      throw std::runtime_error("curl share handle refuses an option");
    }
  }
  return HttpClient{std::move(base_url), std::move(resolve), std::move(extra_root_pem), std::move(ca_file), limits,
                    std::move(curl)};
}

void HttpClient::apply(void* handle) const {
  CURL* easy = static_cast<CURL*>(handle);
  curl_easy_setopt(easy, CURLOPT_SHARE, curl->share);
  if (curl->resolve != nullptr) curl_easy_setopt(easy, CURLOPT_RESOLVE, curl->resolve);
  // The hub and the public API speak https only, and so must every redirect they give.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, static_cast<long>(limits.keep_alive_idle.count()));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, 10L);
  if (!curl->ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, curl->ca_file.c_str());
  if (curl->store != nullptr) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, use_client_store);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, curl.get());
    // Without this, libcurl keeps the first store a connection of the multi handle verified with
    // (for a day, keyed by the CA file, which is none for every client with a store) and puts it
    // in place of this client's own: every later client would trust the first one's roots.
    curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  }
}

}  // namespace kelvo

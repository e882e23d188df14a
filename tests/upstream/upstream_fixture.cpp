/*
 * Builds a test PKI on first use and runs blocking TLS HTTP servers on loopback addresses that
 * record each request and answer through a replaceable handler. Replies come either from a
 * request-supplied body or from a shared pattern block, and can be cut, stalled until released, or
 * dropped. TestWriter records one forwarded response under a mutex, with a backlog that the
 * producer fills through write() and the test drains through read(). Road builds the upstream
 * clients and AppState aimed at given hub and cloud ports, and ControlServer runs the real control
 * listener over that state on its own threads.
 */
#include "upstream/upstream_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "player/channel.hpp"
#include "player/command.hpp"
#include "player/status.hpp"
#include "server/listener.hpp"
#include "server/router.hpp"
#include "server/upstream/upstream_loop.hpp"

namespace kelvo::test {

namespace fs = std::filesystem;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

namespace {

// Certificates are made with the OpenSSL library in the process: dozens of test processes start
// in parallel, and the command line would cost each of them a second under load.
struct Key {
  // Each Key makes a fresh P-256 key when constructed and frees it at scope end, so make_pair
  // needs no key cleanup on its own paths.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  ~Key() { EVP_PKEY_free(key); }
};

// Builds the extension from its config string within ctx and throws if OpenSSL rejects it;
// X509_add_ext adds a copy, so the local one is freed here.
void add_extension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  if (ext == nullptr) throw std::runtime_error("bad extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A root when `issuer` is null, else a leaf for localhost signed by it.
X509* make_cert(EVP_PKEY* key, const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key) {
  // Process-wide and atomic, so every certificate made in this process gets a distinct serial,
  // starting at 1.
  static std::atomic<long> serial{1};
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  // Backdated by an hour, so a certificate made now is already valid; it expires 30 days later.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                             -1, 0);
  // With no issuer the certificate names itself as issuer, which makes it a self-signed root.
  X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The issuer certificate supplies the authority key identifier; a root points at itself.
  X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : cert, cert, nullptr, nullptr, 0);
  add_extension(cert, &ctx, NID_subject_key_identifier, "hash");
  if (issuer == nullptr) {
    add_extension(cert, &ctx, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert, &ctx, NID_authority_key_identifier, "keyid:always");
    add_extension(cert, &ctx, NID_basic_constraints, "CA:FALSE");
    add_extension(cert, &ctx, NID_key_usage, "critical,digitalSignature");
    add_extension(cert, &ctx, NID_ext_key_usage, "serverAuth");
    add_extension(cert, &ctx, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  }
  // Signed with the issuer's key when one is given, otherwise with its own key.
  X509_sign(cert, issuer_key != nullptr ? issuer_key : key, EVP_sha256());
  return cert;
}

void write_cert(const fs::path& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) throw std::runtime_error("cannot write " + path.string());
  PEM_write_X509(f, cert);
  std::fclose(f);
}

void write_key(const fs::path& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) throw std::runtime_error("cannot write " + path.string());
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A root and a leaf it signs: "<name>-root.pem", "<name>.pem", "<name>.key".
void make_pair(const fs::path& dir, const std::string& name) {
  Key root_key;
  Key leaf_key;
  // The root's CN includes the name, so the hub, cloud and rogue roots differ from each other.
  X509* root = make_cert(root_key.key, "Test " + name + " root", nullptr, nullptr);
  X509* leaf = make_cert(leaf_key.key, "localhost", root, root_key.key);
  write_cert(dir / (name + "-root.pem"), root);
  write_cert(dir / (name + ".pem"), leaf);
  write_key(dir / (name + ".key"), leaf_key.key);
  X509_free(leaf);
  X509_free(root);
}

// Makes one temporary directory holding three root/leaf pairs. The hub root is kept as PEM text
// and the cloud root as a path, matching how Road passes them to UpstreamSettings.
struct PkiHolder {
  Pki pki;
  PkiHolder() {
    const char* tmp = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp. mkdtemp rewrites the XXXXXX in place, which is
    // why the buffer itself is passed.
    std::string pattern = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/kelvo-upstream-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    const fs::path dir = pattern;
    make_pair(dir, "hub");
    make_pair(dir, "cloud");
    make_pair(dir, "rogue");
    pki.dir = dir;
    pki.hub_root_pem = read_file(dir / "hub-root.pem");
    pki.hub_cert = dir / "hub.pem";
    pki.hub_key = dir / "hub.key";
    pki.cloud_root = dir / "cloud-root.pem";
    pki.cloud_cert = dir / "cloud.pem";
    pki.cloud_key = dir / "cloud.key";
    pki.rogue_cert = dir / "rogue.pem";
    pki.rogue_key = dir / "rogue.key";
  }
  // Runs at static destruction because the holder lives in pki(); removal errors are ignored.
  ~PkiHolder() {
    std::error_code ec;
    fs::remove_all(pki.dir, ec);
  }
};

// Binds an IPv4 listener with SO_REUSEADDR and a backlog of 256; port 0 lets the kernel choose.
// errno is saved before close so the thrown error reports the bind or listen failure.
int listen_on(const std::string& address, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 256) != 0) {
    const int error = errno;
    ::close(fd);
    throw std::system_error(error, std::generic_category(), "bind " + address + ":" + std::to_string(port));
  }
  return fd;
}

// Gives reason texts only for the statuses listed; any other status gets the placeholder "Status"
// after its number.
std::string reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 302:
      return "Found";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

const std::string& pattern_block() {
  static const std::string block = [] {
    // The extra 23 bytes let write_reply start a full 65536-byte piece at any offset below 23,
    // which is its modulus, without running past the end.
    std::string b(23 + 65536, '\0');
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = pattern_byte(i);
    return b;
  }();
  return block;
}

}  // namespace

// The function-static holder builds the PKI once, on the first call, even when several threads
// call at the same time.
const Pki& pki() {
  static PkiHolder holder;
  return holder.pki;
}

// Picks each of the last three octets from 1 to 254, so servers spread across 127/8 addresses. The
// mutex is there because mt19937 holds state shared by every caller.
std::string random_loopback() {
  static std::mutex mutex;
  static std::mt19937 rng{std::random_device{}()};
  std::lock_guard lock(mutex);
  std::uniform_int_distribution<int> octet(1, 254);
  return "127." + std::to_string(octet(rng)) + "." + std::to_string(octet(rng)) + "." + std::to_string(octet(rng));
}

// Checks each byte against pattern_byte at its absolute offset; empty data always matches.
bool matches_pattern(std::string_view data, std::uint64_t offset) {
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (data[i] != pattern_byte(offset + i)) return false;
  }
  return true;
}

// Compares names case-insensitively and returns the first match in arrival order, or nullopt.
std::optional<std::string> Seen::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

// Lowercases each name and keeps duplicates and arrival order.
std::vector<std::string> Seen::header_names() const {
  std::vector<std::string> names;
  for (const auto& field : headers) {
    std::string lower = field.first;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    names.push_back(lower);
  }
  return names;
}

std::uint16_t free_port() {
  const int fd = listen_on("127.0.0.1", 0);
  sockaddr_in sa{};
  socklen_t length = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length);
  ::close(fd);
  return ntohs(sa.sin_port);
}

// ---- TlsServer ----

struct TlsServer::Impl {
  // Lets write_all bump the owning server's broken_writes_ counter.
  TlsServer& owner;
  ssl::context ctx{ssl::context::tls_server};
  boost::asio::io_context io;  // gives the sockets an executor; all I/O here is blocking
  std::vector<int> listen_fds;
  std::vector<std::thread> accept_threads;
  // Guards every field below that is marked as guarded.
  mutable std::mutex mutex;
  Handler handler;                        // guarded by mutex
  std::vector<Seen> seen;                 // guarded by mutex
  std::vector<int> connections;           // guarded by mutex: fds still open
  std::vector<std::thread> conn_threads;  // guarded by mutex
  bool stopping = false;                  // guarded by mutex
  bool bodies_held = false;               // guarded by mutex
  bool bodies_kept = true;                // guarded by mutex
  // Wakes serve threads parked between a request's head and its body once bodies_held clears or
  // stop begins.
  std::condition_variable bodies_released;

  explicit Impl(TlsServer& o) : owner(o) {}

  // One loop per listening fd. EINTR and ECONNABORTED are retried; any other error, including the
  // one caused by stop's shutdown, ends the loop. Connections are recorded under the same lock as
  // the stopping check, so stop finds every connection thread it must join.
  void accept_loop(int fd) {
    for (;;) {
      const int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::lock_guard lock(mutex);
      if (stopping) {
        ::close(conn);
        return;
      }
      connections.push_back(conn);
      conn_threads.emplace_back([this, conn] { serve(conn); });
    }
  }

  // Returns false on any write error and counts it in the owner's broken_writes_.
  bool write_all(ssl::stream<tcp::socket>& stream, std::string_view data) {
    boost::system::error_code ec;
    boost::asio::write(stream, boost::asio::buffer(data.data(), data.size()), ec);
    if (ec) owner.broken_writes_.fetch_add(1);
    return !ec;
  }

  // Body length is generated if non-zero, else the body's size. Status 204 and 304 get no
  // Content-Length and no body; HEAD gets the head alone.
  bool write_reply(ssl::stream<tcp::socket>& stream, const Reply& r, bool head_only) {
    const std::uint64_t length = r.generated != 0 ? r.generated : r.body.size();
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
    for (const auto& [name, value] : r.headers) head += name + ": " + value + "\r\n";
    const bool bodiless = r.status == 204 || r.status == 304;
    if (r.chunked) {
      head += "Transfer-Encoding: chunked\r\n";
    } else if (!bodiless) {
      head += "Content-Length: " + std::to_string(length) + "\r\n";
    }
    head += "\r\n";
    if (!write_all(stream, head)) return false;
    if (head_only || bodiless) return true;

    const std::string& block = pattern_block();
    std::uint64_t sent = 0;
    while (sent < length) {
      std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(length - sent, 65536));
      // cut_after trims the last piece; once sent reaches it the piece is 0 and false is returned,
      // so serve closes the connection mid-body.
      if (sent + piece > r.cut_after) piece = static_cast<std::size_t>(r.cut_after - sent);
      if (piece == 0) return false;  // cut: close mid-body
      // Checked after the cut, so a cut at the same offset wins. Example: generated 1 MiB with
      // stall_after 100000 sends 65536, then a piece trimmed to 34464, then waits here.
      if (sent == r.stall_after) {
        r.resume.wait();
        return false;
      }
      if (sent + piece > r.stall_after) piece = static_cast<std::size_t>(r.stall_after - sent);
      // Generated bodies are slices of the shared block starting at (generated_offset + sent) %
      // 23; otherwise slices of r.body.
      std::string_view data = r.generated != 0 ? std::string_view(block).substr(
                                                     static_cast<std::size_t>((r.generated_offset + sent) % 23), piece)
                                               : std::string_view(r.body).substr(static_cast<std::size_t>(sent), piece);
      if (r.chunked) {
        std::ostringstream size;
        // The chunk-size line is the piece length in hex.
        size << std::hex << piece << "\r\n";
        if (!write_all(stream, size.str())) return false;
      }
      if (!write_all(stream, data)) return false;
      if (r.chunked && !write_all(stream, "\r\n")) return false;
      sent += piece;
    }
    // The zero-length chunk ends a chunked body.
    if (r.chunked && !write_all(stream, "0\r\n\r\n")) return false;
    return sent == length;
  }

  // Wraps the accepted fd in a TLS stream, completes the handshake, then serves requests one after
  // another on the same connection until an error, a drop, a failed reply or a request without
  // keep-alive.
  void serve(int fd) {
    ssl::stream<tcp::socket> stream(io, ctx);
    boost::system::error_code ec;
    stream.next_layer().assign(tcp::v4(), fd, ec);
    stream.next_layer().set_option(tcp::no_delay(true), ec);  // head and body go as separate writes
    stream.handshake(ssl::stream_base::server, ec);
    if (!ec) {
      boost::beast::flat_buffer buffer;
      for (;;) {
        http::request_parser<http::string_body> parser;
        // Bodies over 64 MiB fail the read and end the connection.
        parser.body_limit(64u << 20);
        http::read_header(stream, buffer, parser, ec);
        if (ec) break;
        {
          std::unique_lock lock(mutex);
          // While bodies are held, the body stays unread in the socket, so a sender fills its
          // buffers and stops. stop also releases this wait.
          bodies_released.wait(lock, [this] { return !bodies_held || stopping; });
        }
        http::read(stream, buffer, parser, ec);
        if (ec) break;
        auto request = parser.release();
        Seen s;
        s.method = std::string(request.method_string());
        s.target = std::string(request.target());
        for (const auto& field : request)
          s.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        s.body = std::move(request.body());
        Handler h;
        bool keep = true;
        {
          std::lock_guard lock(mutex);
          keep = bodies_kept;
          // The record is made before the handler runs; when bodies are not kept it carries an
          // empty body.
          seen.push_back(keep ? s : Seen{s.method, s.target, s.headers, {}});
          h = handler;
        }
        // Called outside the lock, so a handler that waits on a release holds up neither other
        // connections nor count() and seen().
        const Reply reply = h(s);
        // Frees this copy of the body before the reply is written when bodies are not kept.
        if (!keep) std::string().swap(s.body);
        if (reply.drop) break;
        if (!write_reply(stream, reply, request.method() == http::verb::head)) break;
        if (!request.keep_alive()) break;
      }
    }
    {
      std::lock_guard lock(mutex);
      connections.erase(std::find(connections.begin(), connections.end(), fd));
    }
    // Closing the socket also closes fd, which it took over through assign.
    stream.next_layer().close(ec);
  }
};

TlsServer::TlsServer(CertKind cert, const std::vector<std::string>& addresses, std::uint16_t port, Handler handler)
    : impl_(std::make_unique<Impl>(*this)) {
  const Pki& p = pki();
  // Any kind other than Hub and Cloud gets the rogue pair.
  const fs::path& chain = cert == CertKind::Hub ? p.hub_cert : cert == CertKind::Cloud ? p.cloud_cert : p.rogue_cert;
  const fs::path& key = cert == CertKind::Hub ? p.hub_key : cert == CertKind::Cloud ? p.cloud_key : p.rogue_key;
  impl_->ctx.use_certificate_chain_file(chain.string());
  impl_->ctx.use_private_key_file(key.string(), ssl::context::pem);
  impl_->handler = std::move(handler);
  try {
    // With port 0 the first address gets a kernel-chosen port, and the remaining addresses bind
    // that same port.
    for (const auto& address : addresses) {
      impl_->listen_fds.push_back(listen_on(address, port));
      if (port == 0) {
        sockaddr_in sa{};
        socklen_t length = sizeof sa;
        ::getsockname(impl_->listen_fds.back(), reinterpret_cast<sockaddr*>(&sa), &length);
        port = ntohs(sa.sin_port);
      }
    }
  } catch (...) {
    for (int fd : impl_->listen_fds) ::close(fd);
    throw;
  }
  port_ = port;
  // Accept threads start only after port_ is set.
  for (int fd : impl_->listen_fds) impl_->accept_threads.emplace_back([this, fd] { impl_->accept_loop(fd); });
}

TlsServer::~TlsServer() {
  stop();
}

// Runs once; later calls return at the flag. Order: wake held bodies, shut the listeners so accept
// returns, join the accept threads, then shut down open connections. Connection threads are joined
// outside the lock because serve takes it on its way out; a handler still waiting keeps its join
// waiting.
void TlsServer::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping) return;
    impl_->stopping = true;
  }
  impl_->bodies_released.notify_all();
  for (int fd : impl_->listen_fds) ::shutdown(fd, SHUT_RDWR);
  for (auto& t : impl_->accept_threads) t.join();
  for (int fd : impl_->listen_fds) ::close(fd);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mutex);
    for (int fd : impl_->connections) ::shutdown(fd, SHUT_RDWR);
    threads.swap(impl_->conn_threads);
  }
  for (auto& t : threads) t.join();
}

// Returns a copy taken under the lock.
std::vector<Seen> TlsServer::seen() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}

std::size_t TlsServer::count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen.size();
}

void TlsServer::set_handler(Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handler = std::move(handler);
}

// Applies to requests whose head arrives after the call.
void TlsServer::keep_bodies(bool keep) {
  std::lock_guard lock(impl_->mutex);
  impl_->bodies_kept = keep;
}

void TlsServer::hold_bodies(bool held) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->bodies_held = held;
  }
  // Notified after the lock is released, waking every thread parked at the body.
  impl_->bodies_released.notify_all();
}

// Listens but never accepts, so connections wait in the kernel backlog and never reach a TLS
// handshake.
StallListener::StallListener(const std::string& address, std::uint16_t port) : fd_(listen_on(address, port)) {}
StallListener::~StallListener() {
  ::close(fd_);
}

// ---- TestWriter ----

TestWriter::TestWriter(std::size_t bound, bool keep_body) : bound_(bound), keep_body_(keep_body) {}

// A complete response; the outcome becomes Sent.
void TestWriter::send(Response response) {
  std::lock_guard lock(mutex_);
  response_ = std::move(response);
  outcome_ = Outcome::Sent;
  changed_.notify_all();
}

// Stores the head only; the outcome stays Pending so chunks may follow.
void TestWriter::send_head(Response head) {
  std::lock_guard lock(mutex_);
  response_ = std::move(head);
  head_ = true;
  changed_.notify_all();
}

// Checks each chunk against the pattern at the running byte offset; one mismatch keeps pattern_ok_
// false. Returns false once the backlog reaches bound. Example: bound 256 KiB, four 64 KiB writes
// bring it to 262144 and the fourth returns false.
bool TestWriter::write(std::string chunk) {
  std::lock_guard lock(mutex_);
  if (pattern_ok_ && !matches_pattern(chunk, bytes_)) pattern_ok_ = false;
  bytes_ += chunk.size();
  backlog_ += chunk.size();
  max_backlog_ = std::max(max_backlog_, backlog_);
  if (keep_body_) body_ += chunk;
  changed_.notify_all();
  return backlog_ < bound_;
}

// Calls resume at once on the caller's thread when the backlog is already under bound; otherwise
// stores it, replacing any earlier one, for read() to fire.
void TestWriter::on_drained(std::function<void()> resume) {
  {
    std::lock_guard lock(mutex_);
    if (backlog_ >= bound_) {
      drained_ = std::move(resume);
      return;
    }
  }
  resume();
}

void TestWriter::finish() {
  std::lock_guard lock(mutex_);
  outcome_ = Outcome::Finished;
  changed_.notify_all();
}

void TestWriter::abort() {
  std::lock_guard lock(mutex_);
  outcome_ = Outcome::Aborted;
  changed_.notify_all();
}

bool TestWriter::client_gone() const {
  std::lock_guard lock(mutex_);
  return gone_;
}

// Calls back at once if the client is already gone; otherwise stores it for disconnect.
void TestWriter::on_client_gone(std::function<void()> callback) {
  {
    std::lock_guard lock(mutex_);
    if (!gone_) {
      gone_callback_ = std::move(callback);
      return;
    }
  }
  callback();
}

// True only if the outcome left Pending within the timeout.
bool TestWriter::wait_done(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return outcome_ != Outcome::Pending; });
}

bool TestWriter::wait_head(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return head_ || outcome_ != Outcome::Pending; });
}

// Waits up to timeout for backlog or an outcome, takes up to max bytes, and returns 0 on timeout.
// A stored drain callback runs once, outside the lock, so it can call write() again.
std::size_t TestWriter::read(std::size_t max, std::chrono::milliseconds timeout) {
  std::function<void()> drained;
  std::size_t taken = 0;
  {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return backlog_ > 0 || outcome_ != Outcome::Pending; });
    taken = std::min(max, backlog_);
    backlog_ -= taken;
    if (drained_ && backlog_ < bound_) drained.swap(drained_);
  }
  if (drained) drained();
  return taken;
}

// Only the first call acts; the stored callback runs only while the outcome is still Pending.
void TestWriter::disconnect() {
  std::function<void()> callback;
  {
    std::lock_guard lock(mutex_);
    if (gone_) return;
    gone_ = true;
    if (outcome_ == Outcome::Pending) callback.swap(gone_callback_);
  }
  if (callback) callback();
}

TestWriter::Outcome TestWriter::outcome() const {
  std::lock_guard lock(mutex_);
  return outcome_;
}
Response TestWriter::response() const {
  std::lock_guard lock(mutex_);
  return response_;
}
std::string TestWriter::body() const {
  std::lock_guard lock(mutex_);
  return body_;
}
std::uint64_t TestWriter::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}
std::size_t TestWriter::max_backlog() const {
  std::lock_guard lock(mutex_);
  return max_backlog_;
}
std::size_t TestWriter::backlog() const {
  std::lock_guard lock(mutex_);
  return backlog_;
}
bool TestWriter::pattern_ok() const {
  std::lock_guard lock(mutex_);
  return pattern_ok_;
}

// ---- Road ----

Road::Road(std::uint16_t hub_port, std::uint16_t cloud_port, std::string local, std::string lan, TransferLimits limits)
    : local_address(std::move(local)), lan_address(std::move(lan)) {
  // The hub is reached as "localhost" on hub_port and trusted through the hub root PEM; the cloud
  // API lives under /api on cloud_port and is trusted through the cloud root file.
  UpstreamSettings s;
  s.hub_host = "localhost";
  s.hub_base_url = "https://localhost:" + std::to_string(hub_port);
  s.cloud_api_base_url = "https://localhost:" + std::to_string(cloud_port) + "/api";
  s.hub_root_certificate = pki().hub_root_pem;
  s.hub_local_address = local_address;
  s.hub_lan_address = lan_address;
  s.cloud_ca_file = pki().cloud_root.string();
  s.limits = limits;
  UpstreamClients clients = build_upstream_clients(s);
  auto [tx, rx] = make_channel<PlayerCommand>();
  state =
      std::make_unique<AppState>(std::move(clients.hub), std::move(clients.cloud), make_player_status(), std::move(tx));
}

// Waits, polling every 20 ms, until no upstream recheck is running. The flag is read inside a task
// posted to the upstream loop rather than directly from this thread.
Road::~Road() {
  for (;;) {
    std::promise<bool> running;
    UpstreamLoop::get().post([&] { running.set_value(state->upstream_recheck.running); });
    if (!running.get_future().get()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Takes the mutex exclusively; selected() takes it shared.
void Road::select(std::optional<std::size_t> index) {
  std::unique_lock lock(state->selected_upstream.mutex);
  state->selected_upstream.index = index;
}

std::optional<std::size_t> Road::selected() const {
  std::shared_lock lock(state->selected_upstream.mutex);
  return state->selected_upstream.index;
}

struct ControlServer::Impl {
  boost::asio::io_context io;
  // Keeps run() from returning while the listener has no work queued.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;
};

// Listens on port 0 and records the chosen port; each of the threads runs the same io_context.
ControlServer::ControlServer(AppState& state, unsigned threads) : impl_(std::make_unique<Impl>()) {
  auto router = std::make_shared<const Router>(make_control_router(proxy_upstream));
  port_ = listen_control(state, impl_->io, std::move(router), 0);
  for (unsigned i = 0; i < threads; ++i) impl_->threads.emplace_back([this] { impl_->io.run(); });
}

// Releases the guard and stops the context so each run() returns, then joins.
ControlServer::~ControlServer() {
  impl_->work.reset();
  impl_->io.stop();
  for (auto& t : impl_->threads) t.join();
}

Request make_request(http::verb method, std::string target, HeaderList headers, std::string body) {
  // The 11 makes it an HTTP/1.1 request.
  Request request{method, target, 11};
  for (const auto& [name, value] : headers) request.insert(name, value);
  request.body() = std::move(body);
  return request;
}

// Every call shares one function-static io_context. Waits for the outcome with wait_done's default
// timeout and returns the writer whether or not it finished.
std::shared_ptr<TestWriter> forward(AppState& state, Request request, std::size_t bound) {
  static boost::asio::io_context io;
  auto writer = std::make_shared<TestWriter>(bound);
  proxy_upstream(RequestContext{state, io.get_executor()}, std::move(request), writer);
  writer->wait_done();
  return writer;
}

}  // namespace kelvo::test

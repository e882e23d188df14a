// Forwarding of every request without a local route to the selected hub or the public API.
//
// `proxy_upstream` prepares the request on the caller's thread (a runtime worker) and hands it to
// the upstream thread, which owns it from then on: the curl transfer, the retry on the public API
// and every call into the response writer. The writer's callbacks (drained, client gone) may run
// on any thread; they only post to the upstream thread, naming the forward by its id, so a late
// callback for a forward that has ended finds nothing and does nothing.
//
// Memory: the reply bytes that curl delivers in one round of its work (16 KiB per callback) are
// gathered, up to kForwardChunkLimit, and go to the writer at the end of the round, so a connection
// gets one hand-over per round rather than one per callback, and nothing waits longer than the
// round.
// Once the writer reports its backlog full the transfer is paused (curl stops reading the socket)
// until the writer drains. A request body that arrives while the request is handled (a
// BodyStream) goes the other way the same way: curl takes it as it comes and pauses its sending
// while the client has sent nothing more, and the connection reads no further while a window of it
// waits for curl.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "server/access.hpp"
#include "server/app_state.hpp"
#include "server/body_stream.hpp"
#include "server/router.hpp"
#include "server/upstream/recheck.hpp"
#include "server/upstream/reply_head.hpp"
#include "server/upstream/upstream.hpp"
#include "server/upstream/upstream_loop.hpp"

namespace kelvo {

namespace {

constexpr std::array<std::string_view, 4> kForwardedRequestHeaders{"range", "accept", "content-type", "authorization"};
constexpr std::array<std::string_view, 4> kCopiedResponseHeaders{"content-type", "content-length", "accept-ranges",
                                                                 "content-range"};

// Measured with the upstream benchmark: 128 KiB blocks cost about a third of the CPU of 64 KiB
// ones, which keep glibc trimming and regrowing the heap as the blocks are freed on the
// connection's thread. 256 KiB ones halve the hand-overs again, and with them the wake-ups of the
// connection's thread (a tenth less CPU for the whole forwarding of a stream); 512 KiB ones gain
// little more and hold twice the memory.
constexpr std::size_t kGatherLimit = kForwardChunkLimit;
constexpr std::size_t kCallbackMax = CURL_MAX_WRITE_SIZE;  // the most curl passes to one callback

struct Forward {
  std::uint64_t id = 0;
  AppState* state = nullptr;
  ResponseWriterPtr writer;
  std::string method;
  std::string target;
  HeaderList headers;                  // the forwarded request headers, in order
  std::string body;                    // kept whole so that the retry on the public API sends the same bytes
  std::shared_ptr<BodyStream> stream;  // instead of `body`, for a body that is still arriving

  boost::asio::any_io_executor executor;  // the runtime's, for the re-check's timer

  const HttpClient* client = nullptr;
  bool via_hub = false;
  bool cloud_tried = false;  // the public API was asked already
  bool rechecked = false;    // a health check after the failure was asked for already
  bool timed_out = false;    // an attempt ran into its client's limits: the request has waited enough
  bool stalled = false;      // this attempt moved no byte for the stall limit
  std::chrono::steady_clock::time_point last_byte;  // moved either way, or a pause for the client ended
  CURL* easy = nullptr;
  curl_slist* request_headers = nullptr;
  ReplyHeadParser head;
  bool replied = false;      // the reply's head went to the writer
  bool paused = false;       // waiting for the writer to drain
  bool send_paused = false;  // waiting for the client to send more of the body
  std::string gathered;      // reply bytes of this round not yet handed to the writer

  Forward() = default;
  Forward(const Forward&) = delete;
  Forward& operator=(const Forward&) = delete;
  ~Forward() {
    release_transfer();
    if (stream) stream->abandon();  // frees what it holds; the connection reads on
  }

  // The pause state to give curl: what stays paused when the other direction resumes.
  int pause_bits() const { return (paused ? CURLPAUSE_RECV : 0) | (send_paused ? CURLPAUSE_SEND : 0); }

  void release_transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    easy = nullptr;
    curl_slist_free_all(request_headers);
    request_headers = nullptr;
  }
};

// Upstream thread only.
std::unordered_map<std::uint64_t, std::unique_ptr<Forward>>& live_forwards() {
  static auto* const live = new std::unordered_map<std::uint64_t, std::unique_ptr<Forward>>();
  return *live;
}

std::atomic<std::uint64_t> next_forward_id{1};

Response bare(http::status status) {
  return Response{status, 11};
}

void send_head(Forward& f) {
  Response head{static_cast<http::status>(f.head.status()), 11};
  for (const auto& [name, value] : select_headers(f.head.fields(), kCopiedResponseHeaders)) head.insert(name, value);
  // The service's replies are data here, never documents of this origin, which every local route
  // trusts: a page or picture that would run script runs in a sandbox of its own, and no type is
  // guessed from the bytes.
  head.set("x-content-type-options", "nosniff");
  head.set("content-security-policy", "sandbox");
  add_cors_headers(head);
  f.replied = true;
  f.writer->send_head(std::move(head));
}

void moved(Forward& f) {
  f.last_byte = std::chrono::steady_clock::now();
}

size_t on_reply_header(char* data, size_t size, size_t count, void* user) {
  auto& f = *static_cast<Forward*>(user);
  const size_t length = size * count;
  moved(f);
  if (f.replied) return length;  // trailers of a chunked body
  if (f.head.feed({data, length})) send_head(f);
  return length;
}

void resume(std::uint64_t id) {
  auto& live = live_forwards();
  auto it = live.find(id);
  if (it == live.end()) return;
  Forward& f = *it->second;
  f.paused = false;
  moved(f);
  // May hand the chunk curl kept back to on_reply_body at once, which may pause again.
  if (f.easy != nullptr) curl_easy_pause(f.easy, f.pause_bits());
}

// More of the request body arrived (or it ended, or failed): curl asks the read callback again.
void resume_send(std::uint64_t id) {
  auto& live = live_forwards();
  auto it = live.find(id);
  if (it == live.end()) return;
  Forward& f = *it->second;
  if (!f.send_paused) return;
  f.send_paused = false;
  moved(f);
  if (f.easy != nullptr) curl_easy_pause(f.easy, f.pause_bits());
}

size_t on_request_body(char* data, size_t size, size_t count, void* user) {
  auto& f = *static_cast<Forward*>(user);
  const size_t n = f.stream->take(data, size * count);
  if (n > 0) {
    moved(f);
    return n;
  }
  if (f.stream->failure() != BodyStream::Failure::None) return CURL_READFUNC_ABORT;
  if (f.stream->drained()) return 0;
  f.send_paused = true;
  f.stream->on_data([id = f.id] { UpstreamLoop::get().post([id] { resume_send(id); }); });
  return CURL_READFUNC_PAUSE;
}

// curl sends the body again from its start after a redirect that keeps the method, or on a fresh
// connection when a reused one turned out dead.
int rewind_request_body(void* user, curl_off_t offset, int origin) {
  auto& f = *static_cast<Forward*>(user);
  return offset == 0 && origin == SEEK_SET && f.stream->rewind() ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_CANTSEEK;
}

// Upstream thread only: forwards with gathered bytes, handed over at the end of the round.
std::vector<std::uint64_t>& gathering() {
  static auto* const ids = new std::vector<std::uint64_t>();
  return *ids;
}

void hand_over(Forward& f) {
  if (f.gathered.empty()) return;
  std::string chunk;
  chunk.swap(f.gathered);
  if (!f.writer->write(std::move(chunk))) {
    f.paused = true;
    f.writer->on_drained([id = f.id] { UpstreamLoop::get().post([id] { resume(id); }); });
  }
}

void hand_over_round() {
  auto& live = live_forwards();
  for (std::uint64_t id : gathering()) {
    auto it = live.find(id);
    if (it != live.end()) hand_over(*it->second);
  }
  gathering().clear();
}

size_t on_reply_body(char* data, size_t size, size_t count, void* user) {
  auto& f = *static_cast<Forward*>(user);
  const size_t length = size * count;
  if (!f.replied) return length;              // the body of a redirect the client follows
  if (f.paused) return CURL_WRITEFUNC_PAUSE;  // curl keeps this chunk and offers it again on resume
  moved(f);
  if (f.gathered.empty()) {
    f.gathered.reserve(kGatherLimit + kCallbackMax);
    gathering().push_back(f.id);
  }
  f.gathered.append(data, length);
  if (f.gathered.size() >= kGatherLimit) hand_over(f);
  return length;
}

// curl's progress callback, about once a second while an attempt runs: no byte either way for
// the stall limit ends it, unless it waits on its client (a reader slow to take the reply, a body
// still to come). Counted here rather than with curl's low-speed limit, whose average over its
// last seconds lets a stall right after a burst run several seconds longer.
int check_stall(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& f = *static_cast<Forward*>(user);
  if (f.paused || f.send_paused) {
    moved(f);
    return 0;
  }
  if (std::chrono::steady_clock::now() - f.last_byte < f.client->limits.stall) return 0;
  f.stalled = true;
  return 1;  // aborts the attempt
}

void finish_attempt(std::uint64_t id, CURLcode result);
void retry_on_hub(std::uint64_t id, std::optional<std::size_t> found);

// The request's body can go out (again) from its first byte.
bool body_from_start(Forward& f) {
  return !f.stream || f.stream->rewind();
}

// Whether a forwarded target makes a URL with the upstream bases (any "https://host[:port]" base
// with an optional path: the target's own characters decide).
bool target_forms_url(std::string_view target) {
  if (!target.starts_with('/')) return false;
  CURLU* url = curl_url();
  if (url == nullptr) return false;
  const std::string text = "https://localhost" + std::string(target);
  const bool ok = curl_url_set(url, CURLUPART_URL, text.c_str(), CURLU_PATH_AS_IS) == CURLUE_OK;
  curl_url_cleanup(url);
  return ok;
}

// One attempt through f.client. Upstream thread only.
void start_attempt(Forward& f) {
  if (!f.via_hub) f.cloud_tried = true;
  f.head = {};
  f.replied = false;
  f.paused = false;
  f.send_paused = false;
  f.stalled = false;
  moved(f);
  f.easy = f.client->curl != nullptr ? curl_easy_init() : nullptr;  // a client never built fails
  if (f.easy == nullptr) {
    UpstreamLoop::get().post([id = f.id] { finish_attempt(id, CURLE_OUT_OF_MEMORY); });
    return;
  }
  CURL* easy = f.easy;
  f.client->apply(easy);
  const std::string url = f.client->base_url + f.target;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);  // no dot-segment squashing: the path goes as received
  // Larger reads than curl's 16 KiB: fewer rounds per megabyte of a track stream.
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(kGatherLimit));
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, check_stall);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &f);
  // curl's own low-speed limit, the same length: it also wakes a quiet transfer every second, so
  // that check_stall gets to look.
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(f.client->limits.stall.count()));

  bool has_accept = false;
  bool has_content_type = false;
  for (const auto& [name, value] : f.headers) {
    has_accept = has_accept || iequals(name, "accept");
    has_content_type = has_content_type || iequals(name, "content-type");
    // "name;" is curl's way to send a header with an empty value ("name:" would drop it).
    std::string line = name;
    if (value.empty()) {
      line += ';';
    } else {
      line.append(": ").append(value);
    }
    f.request_headers = curl_slist_append(f.request_headers, line.c_str());
  }
  // Headers that curl would add by itself and the client did not send.
  if (!has_accept) f.request_headers = curl_slist_append(f.request_headers, "Accept:");
  f.request_headers = curl_slist_append(f.request_headers, "Expect:");

  if (f.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (f.stream) {
    if (!has_content_type) f.request_headers = curl_slist_append(f.request_headers, "Content-Type:");
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    const auto length = f.stream->length();  // unknown: curl sends the body chunked
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, length ? static_cast<curl_off_t>(*length) : curl_off_t{-1});
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, on_request_body);
    curl_easy_setopt(easy, CURLOPT_READDATA, &f);
    curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, rewind_request_body);
    curl_easy_setopt(easy, CURLOPT_SEEKDATA, &f);
    if (f.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, f.method.c_str());
  } else if (!f.body.empty() || f.method == "POST" || f.method == "PUT" || f.method == "PATCH") {
    // An empty body of a method that carries one still goes out with its "Content-Length: 0";
    // without it some servers wait for a body or refuse the request.
    if (!has_content_type) f.request_headers = curl_slist_append(f.request_headers, "Content-Type:");
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, f.body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(f.body.size()));
    if (f.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, f.method.c_str());
  } else if (f.method != "GET") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, f.method.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, f.request_headers);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_reply_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &f);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_reply_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &f);
  UpstreamLoop::get().add(easy, [id = f.id](CURLcode result) { finish_attempt(id, result); });
}

// The request body, not the upstream, decided how the attempt ended: it went over the limit, or
// the client broke off (a client that stops sending is cut by its connection's time limit).
bool failed_by_client(const Forward& f) {
  return f.stream && f.stream->failure() != BodyStream::Failure::None;
}

void finish_attempt(std::uint64_t id, CURLcode result) {
  auto& live = live_forwards();
  auto it = live.find(id);
  if (it == live.end()) return;
  Forward& f = *it->second;
  f.release_transfer();
  const bool client_fault = failed_by_client(f);

  if (result == CURLE_OK && !f.replied && f.head.status() >= 100) send_head(f);  // a head the parser kept back
  if (f.replied) {
    hand_over(f);
    if (result == CURLE_OK) {
      f.writer->finish();
    } else {
      f.writer->abort();  // the reply is under way: close the connection mid-body, no retry
      // An upstream that stalled or broke off mid-reply says something about the road: check it
      // again soon (the request itself is over).
      if (!client_fault) recheck_after_failure(*f.state, f.executor, [](std::optional<std::size_t>) {});
    }
    live.erase(it);
    return;
  }
  if (client_fault) {
    // The body was over the limit, or could not be read: the client's fault, nothing about the hub.
    f.writer->send(bare(http::status::bad_request));
    live.erase(it);
    return;
  }
  if (result == CURLE_OPERATION_TIMEDOUT || f.stalled) f.timed_out = true;
  if (f.via_hub) {
    // The hub failed before replying: use the public API from now on until a check finds a hub
    // again, and try this request there once (unless it failed there already).
    {
      std::unique_lock lock(f.state->selected_upstream.mutex);
      f.state->selected_upstream.index.reset();
    }
    f.via_hub = false;
    if (!f.cloud_tried && body_from_start(f)) {
      f.client = &f.state->cloud_client;
      start_attempt(f);
      return;
    }
  }
  if (!f.rechecked) {
    // Nothing answered. A health check now may find a hub that has come back; this request then
    // goes there, once, unless it has waited out a time limit already.
    f.rechecked = true;
    if (!f.timed_out && body_from_start(f)) {
      recheck_after_failure(*f.state, f.executor, [id](std::optional<std::size_t> found) { retry_on_hub(id, found); });
      return;
    }
    recheck_after_failure(*f.state, f.executor, [](std::optional<std::size_t>) {});
  }
  f.writer->send(bare(http::status::bad_gateway));
  live.erase(it);
}

void retry_on_hub(std::uint64_t id, std::optional<std::size_t> found) {
  auto& live = live_forwards();
  auto it = live.find(id);
  if (it == live.end()) return;  // the client went away meanwhile
  Forward& f = *it->second;
  if (!found || *found >= f.state->upstream_clients.size() || !body_from_start(f)) {
    f.writer->send(bare(http::status::bad_gateway));
    live.erase(it);
    return;
  }
  f.client = &f.state->upstream_clients[*found];
  f.via_hub = true;
  start_attempt(f);
}

// The client went away: stop the transfer and forget the forward. Upstream thread only.
void cancel(std::uint64_t id) {
  auto& live = live_forwards();
  auto it = live.find(id);
  if (it == live.end()) return;
  if (it->second->easy != nullptr) UpstreamLoop::get().remove(it->second->easy);
  live.erase(it);
}

void start_when_ready(std::uint64_t id) {
  auto& live = live_forwards();
  auto it = live.find(id);
  if (it == live.end()) return;
  Forward& f = *it->second;
  if (f.stream->failure() != BodyStream::Failure::None) {
    // Over the limit, or the client broke off: nothing is forwarded.
    f.writer->send(bare(http::status::bad_request));
    live.erase(it);
    return;
  }
  start_attempt(f);
}

void start_forward(std::unique_ptr<Forward> forward) {
  static const bool hooked = [] {
    UpstreamLoop::get().add_round_hook(hand_over_round);
    return true;
  }();
  (void)hooked;
  if (forward->writer->client_gone()) return;
  Forward& f = *forward;
  live_forwards().emplace(f.id, std::move(forward));
  // A body that is still arriving goes out once it is whole (then it can be sent again, like a
  // body that came with its request) or once it fills its window.
  if (f.stream) {
    f.stream->on_ready([id = f.id] { UpstreamLoop::get().post([id] { start_when_ready(id); }); });
    return;
  }
  start_attempt(f);
}

// A top-level navigation that another site started (a link, a form, a script changing the
// location): the forwarded reply would be shown as a document of this origin.
bool navigation_from_elsewhere(const Request& request) {
  if (!iequals(request["Sec-Fetch-Mode"], "navigate")) return false;
  const std::string_view site = request["Sec-Fetch-Site"];
  return !iequals(site, "same-origin") && !iequals(site, "none");
}

}  // namespace

void proxy_upstream(const RequestContext& ctx, Request&& request, ResponseWriterPtr writer) {
  if (navigation_from_elsewhere(request)) {
    writer->send(access_refusal());
    return;
  }
  if (request.method() == http::verb::options) {
    Response reply{http::status::no_content, 11};
    add_cors_headers(reply);
    writer->send(std::move(reply));
    return;
  }
  if (ctx.body_over_limit || request.body().size() > kForwardBodyLimit) {
    writer->send(bare(http::status::bad_request));
    return;
  }

  // The target is appended to the base as text. One that does not start with "/" could turn the
  // base's host or port into something else, and one that curl cannot parse forms no URL: either
  // is the client's fault, answered as such, and says nothing about the hub.
  const std::string_view target = request.target().empty() ? std::string_view("/") : request.target();
  if (!target_forms_url(target)) {
    writer->send(bare(http::status::bad_request));
    return;
  }

  auto f = std::make_unique<Forward>();
  f->id = next_forward_id.fetch_add(1);
  f->state = &ctx.state;
  f->executor = ctx.executor;
  f->writer = writer;
  f->method = std::string(request.method_string());
  f->target = std::string(request.target());
  if (f->target.empty()) f->target.push_back('/');
  HeaderList received;
  for (const auto& field : request) received.emplace_back(std::string(field.name_string()), std::string(field.value()));
  f->headers = select_headers(received, kForwardedRequestHeaders);
  f->body = std::move(request.body());
  f->stream = ctx.body_stream;

  std::optional<std::size_t> selected;
  {
    std::shared_lock lock(ctx.state.selected_upstream.mutex);
    selected = ctx.state.selected_upstream.index;
  }
  if (selected && *selected < ctx.state.upstream_clients.size()) {
    f->client = &ctx.state.upstream_clients[*selected];
    f->via_hub = true;
  } else {
    f->client = &ctx.state.cloud_client;
  }

  const std::uint64_t id = f->id;
  // std::function wants a copyable task; the forward still has exactly one owner.
  auto holder = std::make_shared<std::unique_ptr<Forward>>(std::move(f));
  UpstreamLoop::get().post([holder] { start_forward(std::move(*holder)); });
  // Registered after the start is queued, so a cancel always runs after it.
  writer->on_client_gone([id] { UpstreamLoop::get().post([id] { cancel(id); }); });
}

}  // namespace kelvo

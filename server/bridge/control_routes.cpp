// /control/state, /control/library, /control/cmd, the long poll /control/commands and
// /control/signout.
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "server/access.hpp"
#include "server/app_state.hpp"
#include "server/bridge/popup.hpp"
#include "server/bridge/state_post.hpp"
#include "server/bridge/window_work.hpp"
#include "server/json_text.hpp"
#include "server/route_support.hpp"
#include "server/routes.hpp"

namespace kelvo {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kStateBodyLimit = 262'144;
constexpr std::size_t kLibraryBodyLimit = 8'388'608;
constexpr std::size_t kCommandBodyLimit = 16'384;
constexpr std::chrono::seconds kLongPollWait{25};

// One GET /control/commands. Everything after the start runs on the poll's strand: the
// deadline timer, a wake from the notifier and the client going away meet there.
class LongPoll : public std::enable_shared_from_this<LongPoll> {
 public:
  LongPoll(AppState& state, asio::any_io_executor executor, ResponseWriterPtr writer)
      : state_(state), strand_(asio::make_strand(executor)), timer_(strand_), writer_(std::move(writer)) {}

  void start() {
    // Only the signed-in web application polls: after a sign-out, commands are taken again.
    state_.commands.reopen();
    deadline_ = state_.control_state.clock() + kLongPollWait;
    std::weak_ptr<LongPoll> weak = weak_from_this();
    writer_->on_client_gone([weak] {
      if (auto self = weak.lock()) asio::post(self->strand_, [self] { self->on_client_gone(); });
    });
    writer_->waits_for_events();
    asio::post(strand_, [self = shared_from_this()] { self->look(); });
  }

 private:
  // Steps 2 and 3: hand out what is queued, else wait for a wake or the deadline.
  void look() {
    if (done_) return;
    if (client_gone_) {
      done_ = true;
      return;
    }
    const auto now = state_.control_state.clock();
    auto commands = state_.commands.take_all(now);
    if (!commands.empty()) return finish(Json(std::move(commands)));
    if (now >= deadline_) return finish(Json::array());

    const std::uint64_t cycle = ++cycle_;
    timer_.expires_after(deadline_ - now);
    timer_.async_wait([self = shared_from_this(), cycle](const boost::system::error_code& ec) {
      // A completion queued before a cancel still arrives without an error: the cycle tells.
      if (ec != asio::error::operation_aborted && cycle == self->cycle_) self->on_deadline();
    });
    waiting_ = true;
    wait_id_ = state_.commands.notify.wait(
        [self = shared_from_this()] { asio::post(self->strand_, [self] { self->on_wake(); }); });
  }

  void on_wake() {
    waiting_ = false;
    if (done_) return;
    timer_.cancel();
    if (client_gone_) {
      // Nobody takes the commands this wake was for: pass it on to another poll.
      done_ = true;
      state_.commands.notify.notify_one();
      return;
    }
    look();
  }

  void on_deadline() {
    if (done_ || !waiting_) return;
    // A wake that was given already wins: on_wake is on its way and looks at the queue.
    if (!state_.commands.notify.cancel(wait_id_)) return;
    waiting_ = false;
    finish(Json::array());
  }

  void on_client_gone() {
    client_gone_ = true;
    if (done_ || !waiting_) return;
    if (state_.commands.notify.cancel(wait_id_)) {
      waiting_ = false;
      done_ = true;
      timer_.cancel();
    }
  }

  void finish(Json commands) {
    done_ = true;
    reply(writer_, http::status::ok, commands);
  }

  AppState& state_;
  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;  // strand only
  ResponseWriterPtr writer_;
  std::chrono::steady_clock::time_point deadline_;
  // The fields below are touched on the strand only.
  std::uint64_t wait_id_ = 0;
  std::uint64_t cycle_ = 0;  // one per wait, so a late timer completion of an earlier wait is ignored
  bool waiting_ = false;     // a wait is registered with the notifier and its wake has not run yet
  bool done_ = false;
  bool client_gone_ = false;
};

}  // namespace

StateText state_text_of(const Json& body) {
  StateText text;
  if (!body.is_object()) return text;
  for (const auto& [name, member] : body.get_ref<const Json::object_t&>()) {
    if (name == "stale") continue;  // replaced by the computed value
    // The object's map keeps its members in byte order, the order of the reply.
    std::string& piece = name < "stale" ? text.before : text.after;
    if (!piece.empty()) piece.push_back(',');
    append_json_string(piece, name);
    piece.push_back(':');
    append_json(piece, member);
  }
  return text;
}

std::string control_state_reply(const ControlState& state, std::chrono::steady_clock::time_point now) {
  std::shared_lock lock(state.mutex);
  if (!state.posted) return R"({"stale":true})";
  const auto [text, stored_at] = *state.posted;
  lock.unlock();
  const bool stale = now > stored_at && now - stored_at >= kStaleAfter;
  std::string reply;
  reply.reserve(text->before.size() + text->after.size() + 18);
  reply.push_back('{');
  if (!text->before.empty()) reply.append(text->before).push_back(',');
  reply.append(stale ? R"("stale":true)" : R"("stale":false)");
  if (!text->after.empty()) reply.append(",").append(text->after);
  reply.push_back('}');
  return reply;
}

namespace {

void store_state(ControlState& control, std::shared_ptr<const StateText> text) {
  const auto stored_at = control.clock();
  std::shared_ptr<const StateText> previous;  // released after the unlock
  std::unique_lock lock(control.mutex);
  if (control.posted) previous = std::move(control.posted->first);
  control.posted.emplace(std::move(text), stored_at);
}

}  // namespace

void handle_control_state(const RequestContext& ctx, Request&& request, ResponseWriterPtr writer) {
  if (request.method() == http::verb::get) {
    const auto now = ctx.state.control_state.clock();
    auto text = control_state_reply(ctx.state.control_state, now);
    if (ctx.widget_origin) text = widget_state_reply(text);
    return writer->send(json_text_response(http::status::ok, std::move(text)));
  }
  // POST. The web application's posts are read in one pass; anything else by the parser.
  std::shared_ptr<const StateText> text;
  Json members;
  auto post = request.body().size() <= kStateBodyLimit ? read_state_post(request.body()) : std::nullopt;
  if (post) {
    members = std::move(post->members);
    text = std::make_shared<const StateText>(std::move(post->text));
  } else {
    auto body = json_body_or_reply(request, writer, kStateBodyLimit);
    if (!body) return;
    text = std::make_shared<const StateText>(state_text_of(*body));
    members = std::move(*body);
  }
  const bool new_track = note_state_post(ctx.state, members);
  // Stored at once, in the order the posts came: a later post is never overwritten by an earlier
  // one still raising its pop-up.
  store_state(ctx.state.control_state, std::move(text));
  if (!new_track) return reply_no_content(writer);
  // A new track: the pop-up asks the windows, off this worker.
  post_window_work(writer, [&state = ctx.state, writer, members = std::move(members)] {
    raise_popup(state, members);
    reply_no_content(writer);
  });
}

void handle_control_library(const RequestContext& ctx, Request&& request, ResponseWriterPtr writer) {
  auto& library = ctx.state.library_snapshot;
  if (request.method() == http::verb::get) {
    std::shared_ptr<const std::string> text;
    {
      std::shared_lock lock(library.mutex);
      text = library.text;
    }
    return writer->send(json_text_response(http::status::ok, text ? *text : std::string("null")));
  }
  // POST
  auto text = [&]() -> std::shared_ptr<const std::string> {
    auto body = read_json_body(request, kLibraryBodyLimit);
    if (!body) return nullptr;
    return std::make_shared<const std::string>(json_text(*body));
  }();  // the parsed tree goes here, before the store
  if (!text) return reply_bad_json(writer);
  std::shared_ptr<const std::string> previous;  // freed after the unlock: a snapshot can be megabytes
  {
    std::unique_lock lock(library.mutex);
    previous = std::exchange(library.text, std::move(text));
  }
  reply_no_content(writer);
}

void handle_control_cmd(const RequestContext& ctx, Request&& request, ResponseWriterPtr writer) {
  auto body = json_body_or_reply(request, writer, kCommandBodyLimit);
  if (!body) return;
  if (ctx.widget_origin && !widget_command(*body)) return writer->send(access_refusal());
  ctx.state.commands.push(std::move(*body), ctx.state.control_state.clock());
  reply_no_content(writer);
}

void handle_control_commands(const RequestContext& ctx, Request&&, ResponseWriterPtr writer) {
  std::make_shared<LongPoll>(ctx.state, ctx.executor, std::move(writer))->start();
}

// The web application signs out: nothing of its session may run in the next. The commands
// waiting for it go (and those pushed until it polls again), and the native player lets go of
// its track, so a media key or a side window's Play has nothing to resume.
void handle_control_signout(const RequestContext& ctx, Request&&, ResponseWriterPtr writer) {
  ctx.state.commands.close();
  ctx.state.player_tx.send(StopCommand{});
  reply_no_content(writer);
}

}  // namespace kelvo

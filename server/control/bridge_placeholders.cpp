// Placeholders for the control-bridge, pop-up and mini-player routes until they are built.
#include "server/control/command_queue.hpp"
#include "server/control/toast_state.hpp"
#include "server/routes.hpp"

namespace kelvo {
namespace {
// Every placeholder route answers 501 with an empty JSON object, whatever the method or body.
void not_yet(ResponseWriterPtr writer) { writer->send(json_response(http::status::not_implemented, Json::object())); }
}  // namespace

ToastState& toast_state() {
  // Created on the first call (the static's initialisation is thread-safe) and never deleted, so
  // no destructor runs at exit and late callers still reach it.
  static auto* state = new ToastState;
  return *state;
}
std::atomic<std::uint64_t>& toast_seq() {
  // Starts at 0, meaning no pop-up has been raised yet.
  static std::atomic<std::uint64_t> seq{0};
  return seq;
}

bool CommandQueue::push(Json command) {
  std::lock_guard lock(mutex_);
  // The size check and the append happen under one lock, so concurrent pushes never take the queue
  // past 64; a push on a full queue returns false and leaves the queue as it was.
  if (commands_.size() >= kCommandQueueCapacity) return false;
  commands_.push_back(std::move(command));
  return true;
}

// Every handler here drops the request and context and answers through `not_yet`.
void handle_control_state(const RequestContext&, Request&&, ResponseWriterPtr w) { not_yet(std::move(w)); }
void handle_control_library(const RequestContext&, Request&&, ResponseWriterPtr w) { not_yet(std::move(w)); }
void handle_control_cmd(const RequestContext&, Request&&, ResponseWriterPtr w) { not_yet(std::move(w)); }
void handle_control_commands(const RequestContext&, Request&&, ResponseWriterPtr w) { not_yet(std::move(w)); }
void handle_mini_page(const RequestContext&, Request&&, ResponseWriterPtr w) { not_yet(std::move(w)); }
void handle_mini_toggle(const RequestContext&, Request&&, ResponseWriterPtr w) { not_yet(std::move(w)); }
void handle_mini_drag(const RequestContext&, Request&&, ResponseWriterPtr w) { not_yet(std::move(w)); }
void handle_toast_page(const RequestContext&, Request&&, ResponseWriterPtr w) { not_yet(std::move(w)); }
void handle_toast_data(const RequestContext&, Request&&, ResponseWriterPtr w) { not_yet(std::move(w)); }
void handle_toast_ready(const RequestContext&, Request&&, ResponseWriterPtr w) { not_yet(std::move(w)); }
void handle_toast_click(const RequestContext&, Request&&, ResponseWriterPtr w) { not_yet(std::move(w)); }
void handle_control_debug(const RequestContext&, Request&&, ResponseWriterPtr w) { not_yet(std::move(w)); }

}  // namespace kelvo

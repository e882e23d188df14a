// The player's output as it comes and goes: the output open now, if any, the device asked for,
// and when to try again while none is open.
//
// No output is open when the default cannot be opened (at start, before the sound server
// answers) or after the open one was lost (the server restarted, the device was unplugged). The
// keeper then tries again, the device asked for first and else the default, at once and then with
// a backoff that grows to `kLongestBackoff`; `try_now` tries at once (a Load, a Play).
//
// Threads: the player thread only. The output's loss is rung on `on_lost` from its audio thread.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "player/audio_output.hpp"

namespace kelvo {

class OutputKeeper {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kFirstBackoff{100};
  static constexpr std::chrono::milliseconds kLongestBackoff{500};

  // `options.on_lost` is rung whenever an output opened here is lost.
  explicit OutputKeeper(OutputOptions options);

  // The output open now; null while none is.
  AudioOutput* get() { return output_ ? &*output_ : nullptr; }
  const AudioOutput* get() const { return output_ ? &*output_ : nullptr; }
  // The open output's device went away: `close_lost` it.
  bool lost() const { return output_ && output_->lost(); }
  // Closes the lost output; from now on tries open another.
  void close_lost();

  // Opens an output when none is open and a try is due; true when one is open afterwards.
  bool try_due();
  // The same, trying at once.
  bool try_now();
  // When the next try is due; none while an output is open.
  std::optional<Clock::time_point> next_try() const;
  // Since when no output has been open; none while one is.
  std::optional<Clock::time_point> missing_since() const;
  // Why no output is open, or why the default stands in for the device asked for: the last
  // failure's text.
  const std::string& failure() const { return failure_; }
  // The open output is the default, standing in for the device asked for, which did not open.
  bool standing_in() const { return output_ && standing_in_; }

  // Opens `name` ("" = the default) in place of the output open now, which closes. On failure
  // nothing changes and the text is returned.
  std::optional<std::string> switch_to(const std::string& name);

  const OutputOptions& options() const { return options_; }

 private:
  bool attempt();

  OutputOptions options_;
  std::optional<AudioOutput> output_;
  std::string wanted_;  // the device asked for last; "" = the default
  std::string failure_;
  bool standing_in_ = false;
  std::optional<Clock::time_point> missing_since_;
  Clock::time_point next_try_{};
  std::chrono::milliseconds backoff_{kFirstBackoff};
};

}  // namespace kelvo

#include "player/output_keeper.hpp"

#include <algorithm>
#include <vector>

namespace kelvo {

OutputKeeper::OutputKeeper(OutputOptions options) : options_(std::move(options)) {
  missing_since_ = Clock::now();
}

void OutputKeeper::close_lost() {
  if (!output_) return;
  failure_ = output_->lost_reason();
  output_.reset();
  missing_since_ = Clock::now();
  backoff_ = kFirstBackoff;
  next_try_ = Clock::now();
}

bool OutputKeeper::attempt() {
  std::variant<AudioOutput, std::string> opened = std::string();
  standing_in_ = false;
  if (!wanted_.empty()) {
    // A device asked for by name that does not come back gives way to the default. Unplugged, it
    // is not even listed any more: the text is then the one it was lost with.
    const std::vector<std::string> devices = output_device_names(options_);
    if (std::find(devices.begin(), devices.end(), wanted_) != devices.end()) {
      opened = open_alsa_output(wanted_, options_.on_lost);
      if (auto* failure = std::get_if<std::string>(&opened)) failure_ = *failure;
    }
    if (std::holds_alternative<std::string>(opened)) {
      opened = open_output_stream("", options_);
      standing_in_ = std::holds_alternative<AudioOutput>(opened);
    }
  } else {
    opened = open_output_stream("", options_);
  }
  if (auto* output = std::get_if<AudioOutput>(&opened)) {
    output_.emplace(std::move(*output));
    missing_since_.reset();
    backoff_ = kFirstBackoff;
    return true;
  }
  failure_ = std::get<std::string>(opened);
  next_try_ = Clock::now() + backoff_;
  backoff_ = std::min(backoff_ * 2, kLongestBackoff);
  return false;
}

bool OutputKeeper::try_due() {
  if (output_) return true;
  if (Clock::now() < next_try_) return false;
  return attempt();
}

bool OutputKeeper::try_now() {
  if (output_) return true;
  return attempt();
}

std::optional<OutputKeeper::Clock::time_point> OutputKeeper::next_try() const {
  if (output_) return std::nullopt;
  return next_try_;
}

std::optional<OutputKeeper::Clock::time_point> OutputKeeper::missing_since() const {
  return missing_since_;
}

std::optional<std::string> OutputKeeper::switch_to(const std::string& name) {
  auto opened = open_output_stream(name, options_);
  if (auto* failure = std::get_if<std::string>(&opened)) return *failure;
  output_.reset();  // the old output closes before the new one plays
  output_.emplace(std::move(std::get<AudioOutput>(opened)));
  wanted_ = name;
  standing_in_ = false;
  missing_since_.reset();
  backoff_ = kFirstBackoff;
  return std::nullopt;
}

}  // namespace kelvo

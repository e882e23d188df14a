#include "player/player_thread.hpp"

#include <cmath>
#include <memory>

#include "player/audio_output.hpp"
#include "player/spectrum_tap.hpp"
#include "player/tempo_source.hpp"

namespace kelvo {

float gain_factor(float gain_db) { return std::pow(10.0f, gain_db / 20.0f); }

double seek_target(double seconds) {
  constexpr double kLargest = 18446744073709551615.0;  // 2^64 − 1 seconds, as a double
  if (!(seconds > 0)) return 0;
  return std::min(seconds, kLargest);
}

namespace {

struct PreloadedTrack {
  std::string url;
  double duration = 0;
  float gain = 1;
  TrackSource source;
};

class PlayerLoop {
 public:
  PlayerLoop(PlayerStatusHandle status, AudioOutput output, PlayerOptions options)
      : status_(std::move(status)), output_(std::move(output)), options_(std::move(options)) {}

  ~PlayerLoop() {
    // Queue first (it stops), then the preload, then the output.
    queue_.reset();
    preloaded_.reset();
  }

  void run(PlayerReceiver& commands) {
    PlayerCommand command;
    for (;;) {
      const RecvStatus got = commands.recv_for(command, options_.tick);
      if (got == RecvStatus::Closed) return;
      if (got == RecvStatus::Item) std::visit([this](auto& c) { handle(c); }, command);
      tick();
    }
  }

 private:
  float effective_volume() const { return current_gain_ * user_volume_; }

  void handle(LoadCommand& c) {
    preloaded_.reset();
    current_gain_ = gain_factor(c.gain_db);
    if (load_track(c.url, c.duration, effective_volume())) {
      current_url_ = c.url;
      current_duration_ = c.duration;
      track_active_ = true;
      expected_len_ = 1;
    } else {
      track_active_ = false;
      expected_len_ = 0;
    }
    position_base_ = 0;
    next_appended_ = false;
  }

  void handle(PreloadCommand& c) {
    if (next_appended_) return;  // an appended track is never replaced
    ++open_count_;
    auto opened = open_streamed_track(c.url, static_cast<unsigned>(open_count_ % 4), options_.open);
    if (auto* source = std::get_if<TrackSource>(&opened))
      preloaded_ = std::make_unique<PreloadedTrack>(PreloadedTrack{c.url, c.duration, gain_factor(c.gain_db), std::move(*source)});
    else
      preloaded_.reset();  // silent: the status is not touched
  }

  void handle(PlayCommand&) {
    if (queue_) queue_->set_paused(false);
  }
  void handle(PauseCommand&) {
    if (queue_) queue_->set_paused(true);
  }

  void handle(SeekCommand& c) {
    if (!queue_) return;
    const std::string failure = queue_->try_seek(seek_target(c.seconds));
    if (failure.empty()) {
      position_base_ = 0;
    } else {
      status_->update([&](PlayerStatus& s) { s.error = "seek: " + failure; });
    }
  }

  void handle(SetVolumeCommand& c) {
    float level = c.level;
    if (!(level >= 0)) level = 0;  // NaN too
    user_volume_ = std::min(level, 1.0f);
    if (queue_) queue_->set_volume(effective_volume());
  }

  // The stages of every track read the rate as they play: the change reaches the playing track
  // within one filter window, and the appended and later tracks start at it.
  void handle(SetRateCommand& c) { rate_->set(c.rate); }

  void handle(SetDeviceCommand& c) {
    auto opened = open_output_stream(c.name);
    if (auto* failure = std::get_if<std::string>(&opened)) {
      status_->update([&](PlayerStatus& s) { s.error = "device: " + *failure; });
      return;
    }
    bool was_paused = true;
    double resume_at = 0;
    if (queue_) {
      was_paused = queue_->is_paused();
      resume_at = std::max(0.0, queue_->position() - position_base_);
    }
    output_ = std::move(std::get<AudioOutput>(opened));  // the old output closes here
    status_->update([&](PlayerStatus& s) { s.device = c.name; });
    preloaded_.reset();
    if (track_active_) {
      if (load_track(current_url_, current_duration_, effective_volume())) {
        expected_len_ = 1;
        queue_->try_seek(resume_at);  // a failure leaves the track at its start
        if (was_paused) queue_->set_paused(true);
      }
    }
    position_base_ = 0;
    next_appended_ = false;
  }

  // A track as the queue plays it: the rate stage, then the tap, which records what is heard.
  SourcePtr playable(TrackSource source) { return spectrum_tap_new(tempo_source_new(std::move(source), rate_)); }

  bool load_track(const std::string& url, double duration, float volume) {
    if (queue_) {
      queue_->stop();
      queue_.reset();
    }
    ++open_count_;
    status_->update([&](PlayerStatus& s) {
      s.ended = false;
      s.loading = true;
      s.error.reset();
      s.position = 0;
      s.duration = duration;
    });
    auto opened = open_streamed_track(url, static_cast<unsigned>(open_count_ % 4), options_.open);
    if (auto* failure = std::get_if<std::string>(&opened)) {
      status_->update([&](PlayerStatus& s) {
        s.loading = false;
        s.error = *failure;
      });
      return false;
    }
    auto queue = std::make_unique<PlaybackQueue>(output_);
    queue->set_volume(volume);
    queue->append(playable(std::move(std::get<TrackSource>(opened))));
    queue->set_paused(false);
    queue_ = std::move(queue);
    status_->update([](PlayerStatus& s) { s.loading = false; });
    return true;
  }

  void tick() {
    if (track_active_ && queue_ && preloaded_ && !next_appended_) {
      const double remaining = current_duration_ - (queue_->position() - position_base_);
      if (current_duration_ <= 0 || remaining < options_.append_lead) {
        std::unique_ptr<PreloadedTrack> taken = std::move(preloaded_);
        PreloadedTrack& next = *taken;
        queue_->append(playable(std::move(next.source)));
        next_url_ = std::move(next.url);
        next_duration_ = next.duration;
        next_gain_ = next.gain;
        expected_len_ = queue_->len();
        next_appended_ = true;
      }
    }
    status_->update([&](PlayerStatus& s) {
      if (!queue_) {
        s.playing = false;
        return;
      }
      const std::size_t n = queue_->len();
      if (n >= expected_len_) {
      } else if (n == 0) {
        if (track_active_) {
          s.ended = true;
          track_active_ = false;
        }
        expected_len_ = 0;
      } else {
        const double p = queue_->position();
        queue_->set_volume(next_gain_ * user_volume_);
        s.duration = next_duration_;
        s.track_gen += 1;
        current_url_ = std::move(next_url_);
        current_duration_ = next_duration_;
        current_gain_ = next_gain_;
        next_url_.clear();
        position_base_ = p;
        next_appended_ = false;
        expected_len_ = n;
      }
      s.position = std::max(0.0, queue_->position() - position_base_);
      s.playing = !queue_->is_paused() && queue_->len() > 0;
    });
  }

  PlayerStatusHandle status_;
  AudioOutput output_;
  PlayerOptions options_;
  std::unique_ptr<PlaybackQueue> queue_;
  std::uint64_t open_count_ = 0;
  std::string current_url_;
  double current_duration_ = 0;
  float current_gain_ = 1;
  std::string next_url_;
  double next_duration_ = 0;
  float next_gain_ = 1;
  std::unique_ptr<PreloadedTrack> preloaded_;  // open, not yet appended
  float user_volume_ = 1;
  PlaybackRateHandle rate_ = make_playback_rate();
  double position_base_ = 0;
  std::size_t expected_len_ = 0;
  bool track_active_ = false;
  bool next_appended_ = false;
};

}  // namespace

void player_thread_main(PlayerReceiver commands, PlayerStatusHandle status) {
  player_thread_main(std::move(commands), std::move(status), PlayerOptions{});
}

void player_thread_main(PlayerReceiver commands, PlayerStatusHandle status, PlayerOptions options) {
  auto opened = open_output_stream("");
  if (auto* failure = std::get_if<std::string>(&opened)) {
    status->update([&](PlayerStatus& s) { s.error = *failure; });
    return;
  }
  const std::vector<std::string> devices = output_device_names();
  status->update([&](PlayerStatus& s) { s.devices = devices; });
  {
    PlayerLoop loop(status, std::move(std::get<AudioOutput>(opened)), std::move(options));
    loop.run(commands);
  }
  status.reset();
}

}  // namespace kelvo

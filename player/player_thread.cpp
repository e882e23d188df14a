#include "player/player_thread.hpp"

#include <pthread.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "player/output_keeper.hpp"
#include "player/playback_queue.hpp"
#include "player/spectrum_tap.hpp"
#include "player/tempo_source.hpp"

namespace kelvo {

float gain_factor(float gain_db) {
  return std::pow(10.0f, gain_db / 20.0f);
}

double seek_target(double seconds) {
  constexpr double kLargest = 18446744073709551615.0;  // 2^64 − 1 seconds, as a double
  if (!(seconds > 0)) return 0;
  return std::min(seconds, kLargest);
}

namespace {

using namespace std::chrono_literals;

// A track's download goes on while its source (here, or in a queue) or the player's claim holds
// it; dropping the track drops both and stops it.
struct PreloadedTrack {
  std::string url;
  double duration = 0;
  float gain = 1;
  TrackSource source;
  DownloadClaim download;
  PreloadedTrack(std::string u, double d, float g, TrackSource s, DownloadClaim dl)
      : url(std::move(u)), duration(d), gain(g), source(std::move(s)), download(std::move(dl)) {}
  PreloadedTrack(const PreloadedTrack&) = delete;
  PreloadedTrack& operator=(const PreloadedTrack&) = delete;
};

// One track being opened (download start, byte length, decoder) on a thread of its own, so that
// the player thread goes on taking commands meanwhile. Rings `done` when the result is there.
// `cancel` makes the open's waits give up at once and stops its download; the result is then a
// failure nobody reads. The open's guard is the track's own: it goes on bounding the track's waits
// once taken. A thread that cannot be started makes the open a failure at once. `reading`, when
// given, is the track's download already under way (a reload): the open reads on in it.
class TrackOpening {
 public:
  TrackOpening(const std::string& url, unsigned slot, const TrackOpenOptions& options, Waker<PlayerCommand> done,
               DownloadClaim reading = {})
      : guard_(std::make_shared<WaitGuard>()) {
    // The slot's file is made here, in the order of the commands; the waiting runs on the thread.
    StartedDownload started =
        reading ? reopen_streamed_track(reading.state(), options) : begin_streamed_track(url, slot, options);
    download_ = reading ? std::move(reading) : DownloadClaim(started.state);
    auto body = std::make_shared<StartedDownload>(std::move(started));
    try {
      thread_ = start_track_thread(options, [this, body, done]() mutable {
        pthread_setname_np(pthread_self(), "kelvo-open");
        result_ = finish_streamed_track(std::move(*body), guard_);
        finished_.store(true, std::memory_order_release);
        done.ring();
      });
    } catch (const std::system_error& e) {
      stop_download(*download_);
      result_ = thread_failure(e);
      finished_.store(true, std::memory_order_release);
      done.ring();
    }
  }
  ~TrackOpening() {
    // The guard stays with the track once it is taken: cancelling it then would end the track.
    if (!taken_) cancel();
    if (thread_.joinable()) thread_.join();
  }
  TrackOpening(const TrackOpening&) = delete;
  TrackOpening& operator=(const TrackOpening&) = delete;

  void cancel() {
    guard_->cancel();
    stop_download(*download_);
  }
  const DownloadClaim& download() const { return download_; }
  bool finished() const { return finished_.load(std::memory_order_acquire); }
  // Once finished: the track, or the failure text.
  std::variant<TrackSource, std::string> take() {
    taken_ = true;
    return std::move(result_);
  }

 private:
  WaitGuardHandle guard_;
  DownloadClaim download_;
  std::variant<TrackSource, std::string> result_;  // written by the thread before `finished_`
  std::atomic<bool> finished_{false};
  bool taken_ = false;
  std::thread thread_;
};

// What a load (or the reload after a device switch) carries while its track opens.
struct PendingLoad {
  std::unique_ptr<TrackOpening> opening;
  std::string url;
  double duration = 0;
  float gain = 1;
  bool reload = false;         // the reload after a device switch
  bool paused = false;         // Pause since the load (or the state before the switch)
  std::optional<double> seek;  // where to start: a Seek since the load, or the place before the switch
};

struct PendingPreload {
  std::unique_ptr<TrackOpening> opening;
  std::string url;
  double duration = 0;
  float gain = 1;
};

class PlayerLoop {
 public:
  PlayerLoop(PlayerStatusHandle status, PlayerOptions options, Waker<PlayerCommand> waker)
      : status_(std::move(status)),
        outputs_(output_options(options.output, waker)),
        options_(std::move(options)),
        waker_(std::move(waker)) {}

  // Opens the default output; without one the thread starts all the same, and says why.
  void start() {
    if (!outputs_.try_now()) report_missing_output();
  }

  ~PlayerLoop() {
    // Queue first (it stops), then the opens and the preload, then the output.
    queue_.reset();
    load_.reset();
    preload_.reset();
    preloaded_.reset();
    for (auto& opening : retired_) opening->cancel();
    retired_.clear();
  }

  void run(PlayerReceiver& commands) {
    PlayerCommand command;
    for (;;) {
      RecvStatus got;
      // A seek carried out, a source heard to its end, a finished open and a lost output ring
      // the waker; at rest nothing changes until a command or one of those.
      if (const auto until = wake_at())
        got = commands.recv_until(command, *until);
      else
        got = commands.recv(command);
      if (got == RecvStatus::Closed) return;
      if (got == RecvStatus::Item) std::visit([this](auto& c) { handle(c); }, command);
      service();
      tick();
    }
  }

 private:
  static OutputOptions output_options(OutputOptions options, const Waker<PlayerCommand>& waker) {
    options.on_lost = [waker] { waker.ring(); };
    return options;
  }

  // When the loop must look again without a command: the next tick while a queue plays, the
  // next try while a track waits for an output, the moment a track that waits says so.
  std::optional<std::chrono::steady_clock::time_point> wake_at() {
    std::optional<std::chrono::steady_clock::time_point> until;
    auto at_latest = [&](std::chrono::steady_clock::time_point t) { until = until ? std::min(*until, t) : t; };
    if (needs_ticks()) {
      // The end of the last source is reported when it is heard, not at the next tick.
      at_latest(std::chrono::steady_clock::now() + options_.tick);
      if (const auto end = queue_->foreseen_end()) at_latest(*end + 1ms);
    }
    if (waits_for_output()) {
      if (const auto next = outputs_.next_try()) at_latest(*next);
      if (const auto since = outputs_.missing_since(); since && !device_error_)
        at_latest(*since + options_.device_grace);
    }
    return until;
  }

  // A track is there to play, and no output to play it on.
  bool waits_for_output() const { return !outputs_.get() && (load_ || queue_ || track_active_); }

  // "device: " and why no output opens, in the status until one does.
  void report_missing_output() {
    device_error_ = "device: " + outputs_.failure();
    status_->update([&](PlayerStatus& s) { s.error = device_error_; });
  }

  // An output is open again: the missing output's error goes, unless another one replaced it.
  // Where the default stands in for the device asked for, the status says why that one is not
  // played.
  void output_back() {
    if (outputs_.standing_in()) {
      report_missing_output();
      return;
    }
    if (!device_error_) return;
    status_->update([&](PlayerStatus& s) {
      if (s.error == device_error_) s.error.reset();
    });
    device_error_.reset();
  }

  // The output's device went away. The track is opened again, to play on at the place last heard
  // on the next output, as after a device switch; the track appended behind it goes with the
  // queue, and the web side is told to announce it again.
  void output_lost() {
    bool was_paused = true;
    double resume_at = 0;
    if (queue_) {
      was_paused = queue_->is_paused();
      resume_at = seek_request_ != 0 ? seek_to_ : std::max(0.0, queue_->position() - position_base_);
    }
    if (next_appended_) status_->update([](PlayerStatus& s) { ++s.preload_drops; });
    DownloadClaim reading = std::move(current_download_);  // outlives the queue's reader
    drop_queue();
    outputs_.close_lost();
    if (!load_ && track_active_) {
      start_load(current_url_, current_duration_, current_gain_, true, resume_at, std::move(reading));
      load_->paused = was_paused;
      load_->seek = resume_at;
    }
    position_base_ = 0;
    next_appended_ = false;
    if (outputs_.try_now()) output_back();
  }

  // A queue that plays (or may still hand over or end) needs the tick; a paused or finished one
  // and no queue at all do not.
  bool needs_ticks() {
    if (!queue_) return false;
    if (queue_->is_paused()) return false;
    return track_active_ || queue_->len() > 0;
  }

  // Moves a cancelled open aside; its thread ends by itself and is joined once it has.
  void retire(std::unique_ptr<TrackOpening> opening) {
    if (!opening) return;
    opening->cancel();
    retired_.push_back(std::move(opening));
  }

  void drop_queue() {
    current_download_.reset();
    next_download_.reset();
    if (!queue_) return;
    queue_->stop();  // interrupts the sources' waits, a seek's included
    queue_.reset();  // frees the sources, which stops their downloads
    seek_request_ = 0;
  }

  // `shown_at`: the position the status shows while the track opens. `reading`: the track's
  // download, for a reload that reads on in it rather than fetching the track again; a download
  // that was stopped is not read on.
  void start_load(const std::string& url, double duration, float gain, bool reload, double shown_at = 0,
                  DownloadClaim reading = {}) {
    if (load_) retire(std::move(load_->opening));
    drop_queue();
    if (reading && reading->stop.load()) reading.reset();
    if (!reading) ++open_count_;
    status_->update([&](PlayerStatus& s) {
      if (!reload) ++s.load_count;
      s.ended = false;
      s.loading = true;
      s.error.reset();
      s.position = shown_at;
      s.duration = duration;
    });
    device_error_.reset();
    load_ = std::make_unique<PendingLoad>();
    load_->url = url;
    load_->duration = duration;
    load_->gain = gain;
    load_->reload = reload;
    load_->opening = std::make_unique<TrackOpening>(url, static_cast<unsigned>(open_count_ % 4), options_.open, waker_,
                                                    std::move(reading));
  }

  void handle(LoadCommand& c) {
    preloaded_.reset();
    if (preload_) retire(std::move(preload_->opening));
    preload_.reset();
    track_active_ = false;
    expected_len_ = 0;
    position_base_ = 0;
    next_appended_ = false;
    start_load(c.url, c.duration, gain_factor(c.gain_db), false);
    if (!outputs_.try_now()) report_missing_output();
  }

  void handle(PreloadCommand& c) {
    if (next_appended_) return;  // an appended track is never replaced
    // The new one replaces what was held or opening, whatever becomes of its own open.
    preloaded_.reset();
    if (preload_) retire(std::move(preload_->opening));
    ++open_count_;
    preload_ = std::make_unique<PendingPreload>();
    preload_->url = c.url;
    preload_->duration = c.duration;
    preload_->gain = gain_factor(c.gain_db);
    preload_->opening =
        std::make_unique<TrackOpening>(c.url, static_cast<unsigned>(open_count_ % 4), options_.open, waker_);
  }

  void handle(PlayCommand&) {
    if (!outputs_.get()) {
      if (outputs_.try_now())
        output_back();
      else if (load_ || queue_ || track_active_)
        report_missing_output();
    }
    if (load_)
      load_->paused = false;
    else if (queue_)
      queue_->set_paused(false);
  }
  void handle(PauseCommand&) {
    if (load_)
      load_->paused = true;
    else if (queue_)
      queue_->set_paused(true);
  }

  void handle(SeekCommand& c) {
    const double target = seek_target(c.seconds);
    if (load_) {
      load_->seek = target;  // where the track starts once it has opened
      return;
    }
    if (!queue_) return;
    request_seek(target);
  }

  // The target as the status shows it while the seek waits: within the length the caller gave.
  double shown_seek_target() const { return current_duration_ > 0 ? std::min(seek_to_, current_duration_) : seek_to_; }

  // The audio thread carries the seek out; a seek that waits for bytes is replaced by a newer one.
  void request_seek(double target) {
    seek_request_ = queue_->request_seek(target);
    seek_to_ = target;
    if (seek_request_ == 0) position_base_ = 0;  // nothing plays: done at once
  }

  void handle(SetVolumeCommand& c) {
    float level = c.level;
    if (!(level >= 0)) level = 0;  // NaN too
    user_volume_ = std::min(level, 1.0f);
    if (queue_) queue_->set_volume(user_volume_);
  }

  void handle(StopCommand&) {
    preloaded_.reset();
    if (preload_) retire(std::move(preload_->opening));
    preload_.reset();
    if (load_) retire(std::move(load_->opening));
    load_.reset();
    drop_queue();
    track_active_ = false;
    expected_len_ = 0;
    position_base_ = 0;
    next_appended_ = false;
    current_url_.clear();
    next_url_.clear();
    current_duration_ = 0;
    status_->update([](PlayerStatus& s) {
      s.playing = false;
      s.loading = false;
      s.ended = false;
      s.error.reset();
      s.position = 0;
      s.duration = 0;
    });
  }

  // The stages of every track read the rate as they play: the change reaches the playing track
  // within one filter window, and the appended and later tracks start at it.
  void handle(SetRateCommand& c) { rate_->set(c.rate); }

  void handle(SetDeviceCommand& c) {
    bool was_paused = true;
    double resume_at = 0;
    if (queue_) {
      was_paused = queue_->is_paused();
      resume_at = seek_request_ != 0 ? seek_to_ : std::max(0.0, queue_->position() - position_base_);
    }
    if (auto failure = outputs_.switch_to(c.name)) {  // the old output closes on success
      status_->update([&](PlayerStatus& s) { s.error = "device: " + *failure; });
      return;
    }
    output_back();
    const bool had_preload = preloaded_ || preload_;
    status_->update([&](PlayerStatus& s) {
      s.device = c.name;
      if (had_preload) ++s.preload_drops;
    });
    preloaded_.reset();
    if (preload_) retire(std::move(preload_->opening));
    preload_.reset();
    // A track still opening is not tied to an output: it starts on the new one.
    if (!load_ && track_active_) {
      start_load(current_url_, current_duration_, current_gain_, true, 0, std::move(current_download_));
      load_->paused = was_paused;
      load_->seek = resume_at;
    }
    position_base_ = 0;
    next_appended_ = false;
  }

  // A track as the queue plays it: the rate stage, then the tap, which records what is heard.
  SourcePtr playable(TrackSource source) { return spectrum_tap_new(tempo_source_new(std::move(source), rate_)); }

  // Takes in what finished off the command path: opens, seeks, retired opens.
  void service() {
    std::erase_if(retired_, [](const auto& opening) { return opening->finished(); });
    if (outputs_.lost()) output_lost();
    if (waits_for_output() && outputs_.try_due()) output_back();
    // An opened track waits for an output, its position standing still.
    if (load_ && load_->opening->finished() && outputs_.get()) finish_load();
    if (preload_ && preload_->opening->finished()) {
      auto opened = preload_->opening->take();
      if (auto* source = std::get_if<TrackSource>(&opened)) {
        preloaded_ = std::make_unique<PreloadedTrack>(preload_->url, preload_->duration, preload_->gain,
                                                      std::move(*source), preload_->opening->download());
      } else {
        preloaded_.reset();  // silent, but for the count that tells the web side to announce again
        status_->update([](PlayerStatus& s) { ++s.preload_drops; });
      }
      preload_.reset();
    }
    if (seek_request_ != 0 && queue_) {
      if (auto result = queue_->seek_result(seek_request_)) {
        seek_request_ = 0;
        if (result->empty()) {
          position_base_ = 0;
        } else {
          status_->update([&](PlayerStatus& s) { s.error = "seek: " + *result; });
        }
      }
    }
  }

  void finish_load() {
    std::unique_ptr<PendingLoad> load = std::move(load_);
    auto opened = load->opening->take();
    if (auto* failure = std::get_if<std::string>(&opened)) {
      status_->update([&](PlayerStatus& s) {
        s.loading = false;
        s.error = *failure;
      });
      // A failed reload keeps the track active: the next device switch tries again.
      if (!load->reload) track_active_ = false, expected_len_ = 0;
      position_base_ = 0;
      next_appended_ = false;
      return;
    }
    auto queue = std::make_unique<PlaybackQueue>(*outputs_.get());
    queue->on_event([waker = waker_] { waker.ring(); });
    queue->set_volume(user_volume_);
    queue->set_paused(load->paused);
    queue->append(playable(std::move(std::get<TrackSource>(opened))), load->gain);
    queue_ = std::move(queue);
    current_download_ = load->opening->download();
    current_url_ = load->url;
    current_duration_ = load->duration;
    current_gain_ = load->gain;
    track_active_ = true;
    expected_len_ = 1;
    position_base_ = 0;
    next_appended_ = false;
    if (load->seek && *load->seek > 0) request_seek(*load->seek);
    status_->update([](PlayerStatus& s) { s.loading = false; });
  }

  void tick() {
    if (waits_for_output() && !device_error_) {
      const auto since = outputs_.missing_since();
      if (since && std::chrono::steady_clock::now() >= *since + options_.device_grace) report_missing_output();
    }
    // Sources heard to their end are freed here, not under the status lock.
    if (queue_) queue_->release_finished();
    if (track_active_ && queue_ && preloaded_ && !next_appended_) {
      const double at = seek_request_ != 0 ? seek_to_ : queue_->position();
      const double remaining = current_duration_ - (at - position_base_);
      if (current_duration_ <= 0 || remaining < options_.append_lead) {
        // A queue that has already run dry takes nothing more: its end is reported below, as
        // any end is. If it runs dry between this look and the append, the count the append
        // leaves shows a hand-over all the same.
        const std::size_t n = queue_->mixed_len();
        if (n > 0) {
          std::unique_ptr<PreloadedTrack> taken = std::move(preloaded_);
          PreloadedTrack& next = *taken;
          queue_->append(playable(std::move(next.source)), next.gain);
          next_download_ = std::move(next.download);
          next_url_ = std::move(next.url);
          next_duration_ = next.duration;
          next_gain_ = next.gain;
          expected_len_ = n + 1;
          next_appended_ = true;
        }
      }
    }
    DownloadClaim done_with[2];  // let go of after the status lock: the last claim stops its download
    status_->update([&](PlayerStatus& s) {
      s.loading = (load_ != nullptr && !load_->opening->finished()) || seek_request_ != 0;
      if (!queue_) {
        // A track that opens plays once it has opened, unless a Pause came meanwhile, and once
        // an output is open.
        s.playing = load_ != nullptr && !load_->paused && outputs_.get() != nullptr;
        return;
      }
      const std::size_t n = queue_->len();
      if (n >= expected_len_) {
      } else if (n == 0) {
        if (track_active_) {
          // A track cut short by a download that failed for good has not ended: it stopped.
          if (current_download_ && current_download_->cut_short.load())
            s.error = current_download_->failure_text();
          else
            s.ended = true;
          track_active_ = false;
        }
        // Nothing more is read: a track appended behind a cut counts as finished unplayed.
        done_with[0] = std::move(current_download_);
        done_with[1] = std::move(next_download_);
        expected_len_ = 0;
      } else {
        // The next source's gain is the audio thread's own from its first sample on.
        const double p = queue_->position();
        s.duration = next_duration_;
        s.track_gen += 1;
        current_url_ = std::move(next_url_);
        done_with[0] = std::move(current_download_);
        current_download_ = std::move(next_download_);
        current_duration_ = next_duration_;
        current_gain_ = next_gain_;
        next_url_.clear();
        position_base_ = p;
        next_appended_ = false;
        expected_len_ = n;
      }
      // While a seek waits for its bytes the status shows where it goes.
      s.position = seek_request_ != 0 ? shown_seek_target() : std::max(0.0, queue_->position() - position_base_);
      s.playing = !queue_->is_paused() && queue_->len() > 0;
    });
  }

  PlayerStatusHandle status_;
  OutputKeeper outputs_;
  PlayerOptions options_;
  Waker<PlayerCommand> waker_;  // rung by the opens when they finish
  std::unique_ptr<PlaybackQueue> queue_;
  // Claims on the downloads of the track heard now and of the one appended behind it: a source the
  // audio thread has finished with is freed before its end is heard, and a reload at the place
  // heard reads on in the download.
  DownloadClaim current_download_;
  DownloadClaim next_download_;
  std::uint64_t open_count_ = 0;
  std::string current_url_;
  double current_duration_ = 0;
  float current_gain_ = 1;
  std::string next_url_;
  double next_duration_ = 0;
  float next_gain_ = 1;
  std::unique_ptr<PendingLoad> load_;                   // a load or reload whose track opens
  std::unique_ptr<PendingPreload> preload_;             // a preload whose track opens
  std::unique_ptr<PreloadedTrack> preloaded_;           // open, not yet appended
  std::vector<std::unique_ptr<TrackOpening>> retired_;  // cancelled, not yet ended
  std::uint64_t seek_request_ = 0;                      // the seek under way on the queue; 0 = none
  double seek_to_ = 0;                                  // its target
  float user_volume_ = 1;
  PlaybackRateHandle rate_ = make_playback_rate();
  double position_base_ = 0;
  std::size_t expected_len_ = 0;
  bool track_active_ = false;
  bool next_appended_ = false;
  std::optional<std::string> device_error_;  // the "device: " error shown for the missing output
};

}  // namespace

void player_thread_main(PlayerReceiver commands, PlayerStatusHandle status) {
  player_thread_main(std::move(commands), std::move(status), PlayerOptions{});
}

void player_thread_main(PlayerReceiver commands, PlayerStatusHandle status, PlayerOptions options) {
  pthread_setname_np(pthread_self(), "kelvo-player");
  {
    const std::vector<std::string> devices = output_device_names(options.output);
    PlayerLoop loop(status, std::move(options), commands.waker());
    loop.start();
    status->update([&](PlayerStatus& s) { s.devices = devices; });
    loop.run(commands);
  }
  status.reset();
}

}  // namespace kelvo

#include "player/audio_output.hpp"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "player/audio_thread.hpp"
#include "player/output_core.hpp"
#include "player/quiet_probe.hpp"

namespace kelvo {

namespace {

using detail::OutputCore;

struct PcmHandle {
  snd_pcm_t* pcm = nullptr;
  ~PcmHandle() {
    if (pcm) snd_pcm_close(pcm);
  }
};

struct HwParams {
  snd_pcm_hw_params_t* params = nullptr;
  HwParams() { snd_pcm_hw_params_malloc(&params); }
  ~HwParams() { snd_pcm_hw_params_free(params); }
};

constexpr std::array<snd_pcm_format_t, 3> kFormats{SND_PCM_FORMAT_FLOAT_LE, SND_PCM_FORMAT_S32_LE,
                                                   SND_PCM_FORMAT_S16_LE};

std::string alsa_text(int code) { return snd_strerror(code); }

// The device's preferred configuration: float samples if it takes them, two channels or the
// nearest it has, 48 kHz or the nearest rate it has without ALSA's own resampling.
std::string configure(snd_pcm_t* pcm, OutputCore& core) {
  HwParams hw;
  snd_pcm_hw_params_t* p = hw.params;
  int rc = snd_pcm_hw_params_any(pcm, p);
  if (rc < 0) return alsa_text(rc);
  snd_pcm_hw_params_set_rate_resample(pcm, p, 0);
  if ((rc = snd_pcm_hw_params_set_access(pcm, p, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0) return alsa_text(rc);
  bool have_format = false;
  for (auto format : kFormats) {
    if (snd_pcm_hw_params_test_format(pcm, p, format) == 0) {
      snd_pcm_hw_params_set_format(pcm, p, format);
      core.format = format;
      have_format = true;
      break;
    }
  }
  if (!have_format) return "no supported sample format";
  unsigned channels = 2;
  if ((rc = snd_pcm_hw_params_set_channels_near(pcm, p, &channels)) < 0) return alsa_text(rc);
  unsigned rate = 48000;
  if ((rc = snd_pcm_hw_params_set_rate_near(pcm, p, &rate, nullptr)) < 0) return alsa_text(rc);
  unsigned buffer_time = 200000;  // µs
  snd_pcm_hw_params_set_buffer_time_near(pcm, p, &buffer_time, nullptr);
  unsigned period_time = 50000;  // four periods a buffer: the audio thread wakes once a period
  snd_pcm_hw_params_set_period_time_near(pcm, p, &period_time, nullptr);
  if ((rc = snd_pcm_hw_params(pcm, p)) < 0) return alsa_text(rc);
  core.can_pause = snd_pcm_hw_params_can_pause(p) == 1;
  snd_pcm_uframes_t period = 0, buffer = 0;
  snd_pcm_hw_params_get_period_size(p, &period, nullptr);
  snd_pcm_hw_params_get_buffer_size(p, &buffer);
  core.channels = static_cast<std::uint16_t>(channels);
  core.rate = rate;
  core.period = std::clamp<snd_pcm_uframes_t>(period, 64, 8192);
  core.buffer = std::max<snd_pcm_uframes_t>(buffer, core.period);
  if ((rc = snd_pcm_prepare(pcm)) < 0) return alsa_text(rc);
  return {};
}

bool has_supported_configuration(const char* name) {
  PcmHandle h;
  if (snd_pcm_open(&h.pcm, name, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0) return false;
  HwParams hw;
  if (snd_pcm_hw_params_any(h.pcm, hw.params) < 0) return false;
  if (snd_pcm_hw_params_test_access(h.pcm, hw.params, SND_PCM_ACCESS_RW_INTERLEAVED) < 0) return false;
  return std::any_of(kFormats.begin(), kFormats.end(),
                     [&](auto f) { return snd_pcm_hw_params_test_format(h.pcm, hw.params, f) == 0; });
}

}  // namespace

std::vector<std::string> output_device_names() {
  std::vector<std::string> names;
  const QuietProbe quiet;
  void** hints = nullptr;
  if (snd_device_name_hint(-1, "pcm", &hints) < 0 || !hints) return names;
  for (void** hint = hints; *hint; ++hint) {
    char* name = snd_device_name_get_hint(*hint, "NAME");
    char* io = snd_device_name_get_hint(*hint, "IOID");
    const bool output = !io || std::strcmp(io, "Output") == 0;
    if (name && output && has_supported_configuration(name)) names.emplace_back(name);
    std::free(name);
    std::free(io);
  }
  snd_device_name_free_hint(hints);
  return names;
}

std::variant<AudioOutput, std::string> open_alsa_output(const std::string& device) {
  auto core = std::make_shared<OutputCore>();
  core->device = device;
  int rc = snd_pcm_open(&core->pcm, device.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
  if (rc < 0) {
    core->pcm = nullptr;
    return alsa_text(rc);
  }
  if (std::string failure = configure(core->pcm, *core); !failure.empty()) return failure;
  return AudioOutput(std::move(core));
}

std::variant<AudioOutput, std::string> open_output_stream(const std::string& name) {
  const std::vector<std::string> devices = output_device_names();
  if (!name.empty()) {
    for (const auto& device : devices)
      if (device == name) return open_alsa_output(device);
  }
  auto fallback = open_alsa_output("default");
  if (std::holds_alternative<AudioOutput>(fallback)) return fallback;
  for (const auto& device : devices) {
    if (device == "default") continue;
    auto other = open_alsa_output(device);
    if (std::holds_alternative<AudioOutput>(other)) return other;
  }
  return fallback;
}

AudioOutput::AudioOutput(std::shared_ptr<detail::OutputCore> core) : core_(std::move(core)) {
  core_->running.store(true);
  thread_ = std::thread(detail::audio_thread_main, core_.get());
}

AudioOutput::AudioOutput(AudioOutput&& other) noexcept
    : core_(std::move(other.core_)), thread_(std::move(other.thread_)) {}

AudioOutput& AudioOutput::operator=(AudioOutput&& other) noexcept {
  if (this != &other) {
    close();
    core_ = std::move(other.core_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

AudioOutput::~AudioOutput() { close(); }

void AudioOutput::close() {
  if (!core_) return;
  // A source may be waiting for its download; make it give up so the audio thread can end.
  for (auto& slot : core_->queues) {
    if (detail::QueueCore* q = slot.load()) {
      q->stopped.store(true);
      const std::uint64_t appended = q->appended.load();
      for (std::uint64_t i = q->finished.load(); i < appended; ++i)
        if (auto& e = q->entries[i % detail::kSlots]; e.source) e.source->interrupt();
    }
  }
  core_->running.store(false);
  detail::wake_audio_thread(*core_);
  if (thread_.joinable()) thread_.join();
  if (core_->pcm) {
    snd_pcm_drop(core_->pcm);
    snd_pcm_close(core_->pcm);
    core_->pcm = nullptr;
  }
  core_.reset();
}

std::uint32_t AudioOutput::sample_rate() const { return core_->rate; }
std::uint16_t AudioOutput::channels() const { return core_->channels; }
const std::string& AudioOutput::device_name() const { return core_->device; }
std::uint64_t AudioOutput::frames_written() const { return core_->frames_written.load(); }

}  // namespace kelvo

/*
 * Opens ALSA playback devices and decides which ones may be offered. output_device_names walks
 * ALSA's hints and keeps output devices whose configuration chain ends somewhere that plays
 * (device_kind) and that take interleaved access with one of the listed formats;
 * open_output_stream picks among those or falls back to "default". open_alsa_output opens and
 * configures the PCM into a shared OutputCore, and the AudioOutput built from it starts the audio
 * thread on that core. close is the one teardown path: it interrupts waiting sources, stops and
 * joins the thread, and only then drops and closes the PCM.
 */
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

// Closes the probe's PCM on every early return of has_supported_configuration; a handle that never
// opened is left alone.
struct PcmHandle {
  snd_pcm_t* pcm = nullptr;
  ~PcmHandle() {
    if (pcm) snd_pcm_close(pcm);
  }
};

// Pairs the allocation with its free, so each early return of configure and
// has_supported_configuration releases the block.
struct HwParams {
  snd_pcm_hw_params_t* params = nullptr;
  HwParams() { snd_pcm_hw_params_malloc(&params); }
  ~HwParams() { snd_pcm_hw_params_free(params); }
};

// Listed in order of preference: the first format the device accepts is taken, so float comes
// before 32-bit, which comes before 16-bit.
constexpr std::array<snd_pcm_format_t, 3> kFormats{SND_PCM_FORMAT_FLOAT_LE, SND_PCM_FORMAT_S32_LE,
                                                   SND_PCM_FORMAT_S16_LE};

std::string alsa_text(int code) {
  return snd_strerror(code);
}

// The device's preferred configuration: float samples if it takes them, two channels or the
// nearest it has, 48 kHz or the nearest rate it has without ALSA's own resampling.
std::string configure(snd_pcm_t* pcm, OutputCore& core) {
  HwParams hw;
  snd_pcm_hw_params_t* p = hw.params;
  int rc = snd_pcm_hw_params_any(pcm, p);
  if (rc < 0) return alsa_text(rc);
  // With resampling off, set_rate_near settles on a rate the hardware has instead of letting ALSA
  // convert to 48 kHz.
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
  // channels is rewritten with what the device grants; a mono device leaves 1 here.
  if ((rc = snd_pcm_hw_params_set_channels_near(pcm, p, &channels)) < 0) return alsa_text(rc);
  unsigned rate = 48000;
  if ((rc = snd_pcm_hw_params_set_rate_near(pcm, p, &rate, nullptr)) < 0) return alsa_text(rc);
  unsigned buffer_time = 200000;  // µs
  // The buffer and period times are only requests and their results are not checked; the sizes
  // actually granted are read back after snd_pcm_hw_params.
  snd_pcm_hw_params_set_buffer_time_near(pcm, p, &buffer_time, nullptr);
  unsigned period_time = 50000;  // four periods a buffer: the audio thread wakes once a period
  snd_pcm_hw_params_set_period_time_near(pcm, p, &period_time, nullptr);
  if ((rc = snd_pcm_hw_params(pcm, p)) < 0) return alsa_text(rc);
  // Recorded so the audio thread knows whether resting can pause the device or must stop it.
  core.can_pause = snd_pcm_hw_params_can_pause(p) == 1;
  snd_pcm_uframes_t period = 0, buffer = 0;
  snd_pcm_hw_params_get_period_size(p, &period, nullptr);
  snd_pcm_hw_params_get_buffer_size(p, &buffer);
  core.channels = static_cast<std::uint16_t>(channels);
  core.rate = rate;
  // At 48 kHz a 50 ms period is 2400 frames; whatever is granted is held to 64–8192 frames, and
  // the buffer to at least one period.
  core.period = std::clamp<snd_pcm_uframes_t>(period, 64, 8192);
  core.buffer = std::max<snd_pcm_uframes_t>(buffer, core.period);
  if ((rc = snd_pcm_prepare(pcm)) < 0) return alsa_text(rc);
  return {};
}

std::string config_string(snd_config_t* node, const char* key) {
  snd_config_t* found = nullptr;
  const char* text = nullptr;
  // An absent key and a non-string value both give "", so an unreadable type matches none of the
  // kinds tested.
  if (snd_config_search(node, key, &found) < 0 || snd_config_get_string(found, &text) < 0 || !text) return {};
  return text;
}

// Follows a definition through the plugins that pass their samples on (plug, rate, softvol,
// file, …) to where they end; a definition it cannot read counts as one that plays, and opening
// it tells.
DeviceKind kind_of_definition(snd_config_t* top, snd_config_t* definition, int depth);

DeviceKind kind_of_name(snd_config_t* top, const std::string& name, int depth) {
  snd_config_t* definition = nullptr;
  // Past depth 8 the walk stops, which ends definitions that refer to each other; like an unknown
  // name, it counts as Plays and leaves the verdict to opening.
  if (depth > 8 || snd_config_search_definition(top, "pcm", name.c_str(), &definition) < 0) return DeviceKind::Plays;
  const DeviceKind kind = kind_of_definition(top, definition, depth + 1);
  // The definition found is a copy that the caller must delete.
  snd_config_delete(definition);
  return kind;
}

DeviceKind kind_of_definition(snd_config_t* top, snd_config_t* definition, int depth) {
  const std::string type = config_string(definition, "type");
  if (type == "null") return DeviceKind::Discards;
  if (type == "jack") return DeviceKind::Jack;
  snd_config_t* slave = nullptr;
  // asym keeps its playback side under playback.pcm; the other plugins use slave.pcm, with a bare
  // slave tried next.
  const char* path = type == "asym" ? "playback.pcm" : "slave.pcm";
  if (snd_config_search(definition, path, &slave) < 0 && snd_config_search(definition, "slave", &slave) < 0)
    return DeviceKind::Plays;
  DeviceKind onward = DeviceKind::Plays;
  // A slave given by name is looked up again by name; one written inline as a compound is followed
  // directly.
  if (const char* slave_name = nullptr; snd_config_get_string(slave, &slave_name) == 0 && slave_name)
    onward = kind_of_name(top, slave_name, depth);
  else if (snd_config_get_type(slave) == SND_CONFIG_TYPE_COMPOUND && depth <= 8)
    onward = kind_of_definition(top, slave, depth + 1);
  // A file plugin counts as a file sink only when what it wraps discards; a file plugin in front
  // of a real device still plays.
  if (type == "file" && onward == DeviceKind::Discards) return DeviceKind::FileSink;
  return onward;
}

bool has_supported_configuration(const char* name) {
  PcmHandle h;
  // Non-blocking, so a busy device fails at once instead of holding up the listing.
  if (snd_pcm_open(&h.pcm, name, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0) return false;
  HwParams hw;
  if (snd_pcm_hw_params_any(h.pcm, hw.params) < 0) return false;
  if (snd_pcm_hw_params_test_access(h.pcm, hw.params, SND_PCM_ACCESS_RW_INTERLEAVED) < 0) return false;
  return std::any_of(kFormats.begin(), kFormats.end(),
                     [&](auto f) { return snd_pcm_hw_params_test_format(h.pcm, hw.params, f) == 0; });
}

}  // namespace

DeviceKind device_kind(const std::string& name) {
  snd_config_t* top = nullptr;
  // When the configuration cannot be read, the name counts as one that plays.
  if (snd_config_update_ref(&top) < 0 || !top) return DeviceKind::Plays;
  const DeviceKind kind = kind_of_name(top, name, 0);
  snd_config_unref(top);
  return kind;
}

std::vector<std::string> output_device_names(const OutputOptions& options) {
  std::vector<std::string> names;
  const QuietProbe quiet;
  void** hints = nullptr;
  if (snd_device_name_hint(-1, "pcm", &hints) < 0 || !hints) return names;
  for (void** hint = hints; *hint; ++hint) {
    char* name = snd_device_name_get_hint(*hint, "NAME");
    char* io = snd_device_name_get_hint(*hint, "IOID");
    // A hint without IOID serves both directions and so counts as an output.
    const bool output = !io || std::strcmp(io, "Output") == 0;
    if (name && output) {
      // Judged before it is opened: opening JACK's would load its client library.
      const DeviceKind kind = device_kind(name);
      const bool offered = kind == DeviceKind::Plays || (kind == DeviceKind::FileSink && options.offer_file_sinks);
      if (offered && has_supported_configuration(name)) names.emplace_back(name);
    }
    // The hint strings are heap copies the caller frees; free on a null pointer does nothing.
    std::free(name);
    std::free(io);
  }
  snd_device_name_free_hint(hints);
  return names;
}

std::variant<AudioOutput, std::string> open_alsa_output(const std::string& device, std::function<void()> on_lost) {
  const QuietProbe quiet;  // a device that is not there is an answer here, told by the text returned
  auto core = std::make_shared<OutputCore>();
  core->device = device;
  core->on_lost = std::move(on_lost);
  int rc = snd_pcm_open(&core->pcm, device.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
  if (rc < 0) {
    core->pcm = nullptr;
    return alsa_text(rc);
  }
  // No thread has started yet, so a configure failure returns only its text and no AudioOutput is
  // built.
  if (std::string failure = configure(core->pcm, *core); !failure.empty()) return failure;
  return AudioOutput(std::move(core));
}

std::variant<AudioOutput, std::string> open_output_stream(const std::string& name, const OutputOptions& options) {
  if (!name.empty()) {
    // Only an exact match with a listed device is opened, and its failure is returned without
    // falling back to "default". Listing opens each candidate to test it, so a name can be passed
    // over when its device is busy.
    for (const auto& device : output_device_names(options))
      if (device == name) return open_alsa_output(device, options.on_lost);
  }
  // No other device stands in for the default: a discarding one would play nothing, and a card
  // opened directly would keep the sound server from it once the server starts.
  return open_alsa_output("default", options.on_lost);
}

AudioOutput::AudioOutput(std::shared_ptr<detail::OutputCore> core) : core_(std::move(core)) {
  // running is set before the thread starts, so the thread's first check already sees it. The
  // thread gets a raw pointer, which stays valid because close joins the thread before releasing
  // core_.
  core_->running.store(true);
  thread_ = std::thread(detail::audio_thread_main, core_.get());
}

// The moved-from output is left with a null core_, so its destructor's close returns at once.
AudioOutput::AudioOutput(AudioOutput&& other) noexcept
    : core_(std::move(other.core_)), thread_(std::move(other.thread_)) {}

AudioOutput& AudioOutput::operator=(AudioOutput&& other) noexcept {
  if (this != &other) {
    // Closes this output first, joining its thread, before taking over the other's core and
    // thread.
    close();
    core_ = std::move(other.core_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

AudioOutput::~AudioOutput() {
  close();
}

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
  // Clearing running and waking the thread comes after the queues are stopped, and the join comes
  // before the PCM is dropped and closed, so the thread never writes to a closed handle.
  core_->running.store(false);
  detail::wake_audio_thread(*core_);
  if (thread_.joinable()) thread_.join();
  if (core_->pcm) {
    // drop throws away the frames still queued rather than playing them out, so the sound stops at
    // once.
    snd_pcm_drop(core_->pcm);
    snd_pcm_close(core_->pcm);
    core_->pcm = nullptr;
  }
  core_.reset();
}

// The accessors read core_ without checking it, so they need an output that is open and not moved
// from; lost alone checks.
std::uint32_t AudioOutput::sample_rate() const {
  return core_->rate;
}
std::uint16_t AudioOutput::channels() const {
  return core_->channels;
}
const std::string& AudioOutput::device_name() const {
  return core_->device;
}
std::uint64_t AudioOutput::frames_written() const {
  return core_->frames_written.load();
}
bool AudioOutput::lost() const {
  // A closed or moved-from output has no core and reports false.
  return core_ && core_->lost.load(std::memory_order_acquire);
}
std::string AudioOutput::lost_reason() const {
  // Empty unless the output is lost.
  return lost() ? core_->lost_reason : std::string();
}

}  // namespace kelvo

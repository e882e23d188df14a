// The audio thread of an `AudioOutput`: it pulls every attached queue, converts each source to
// the device's rate and channel count (libswresample), mixes, applies each queue's volume after
// its sources (so a tap sees the samples before volume and gain) and writes to the device,
// recovering from underruns.
//
// With nothing to play, once the device's buffer has played out, it rests the device (paused on an
// empty buffer where it can pause, else stopped) and sleeps until there is work; the device stays
// open and starts again with the next sound. Each period it publishes, per queue, what is heard
// now: the frames the device still holds (the ALSA delay) behind what has been mixed.
//
// Threads: `audio_thread_main` runs on the thread `AudioOutput` starts and owns the PCM handle
// while it runs. It never allocates, frees or locks while it mixes; sources run on it and may
// block there (waiting for downloaded bytes). `wake_audio_thread` is called from any thread;
// `run_seek` on the audio thread, or on the owner's once the audio thread is gone.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "player/output_core.hpp"

namespace kelvo::detail {

// Raises the work count and wakes the audio thread where it sleeps.
void wake_audio_thread(OutputCore& core);

// Sleeps until work newer than `seen` is asked for, or `until` (none: no limit).
void wait_for_work(OutputCore& core, std::uint32_t seen,
                   std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);

// Carries out the latest seek asked for on `q`, on the calling thread (the audio thread, or the
// owner once the audio thread is gone). A seek that waits for bytes gives up as soon as a newer
// one is asked for, and the newer one is carried out in its place.
void run_seek(QueueCore& q);

// The audio thread's body, until `core->running` is cleared.
void audio_thread_main(OutputCore* core);

}  // namespace kelvo::detail

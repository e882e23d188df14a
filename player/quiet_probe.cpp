/*
 * Counts live QuietProbe objects under a mutex; the first installs a no-op ALSA error handler, and
 * the last restores ALSA's default by passing nullptr.
 */
#include "player/quiet_probe.hpp"

#include <alsa/asoundlib.h>

#include <mutex>

namespace kelvo {

namespace {

void silent_alsa_error(const char*, int, const char*, int, const char*, ...) {}

std::mutex probes_mutex;
int probes = 0;  // guarded by probes_mutex

}  // namespace

QuietProbe::QuietProbe() {
  std::lock_guard lock(probes_mutex);
  // Post-increment: only the probe that finds the count at zero installs the handler.
  if (probes++ == 0) snd_lib_error_set_handler(silent_alsa_error);
}

QuietProbe::~QuietProbe() {
  std::lock_guard lock(probes_mutex);
  if (--probes == 0) snd_lib_error_set_handler(nullptr);
}

}  // namespace kelvo

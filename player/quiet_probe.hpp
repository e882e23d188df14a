#pragma once

// Listing the output devices opens every PCM the ALSA configuration names, and a failed open is
// an answer there, not an error; so is a default output that cannot be opened while the sound
// server is away, tried again every second. ALSA reports each one through its error handler,
// which is silent while a QuietProbe lives. Nothing else is touched: standard error stays the
// process's own, so a child started meanwhile inherits nothing of the probe's. (The JACK plugin,
// whose client library prints to standard error itself, is never opened: see audio_output.hpp.)
//
// Any thread; probes may overlap, the handler is restored when the last one ends.

namespace kelvo {

class QuietProbe {
 public:
  QuietProbe();
  ~QuietProbe();
  QuietProbe(const QuietProbe&) = delete;
  QuietProbe& operator=(const QuietProbe&) = delete;
};

}  // namespace kelvo

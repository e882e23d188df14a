#pragma once

// Listing the output devices opens every PCM the ALSA configuration names, and a failed open is
// an answer there, not an error. Yet ALSA reports each one through its error handler, and the JACK
// plugin's client library prints to standard error that no JACK server runs. While a QuietProbe
// lives, ALSA's handler is silent and the lines of that library are held back; everything else
// written to standard error in the meantime is passed on as it comes.
//
// One at a time, on the thread that probes; not for the audio thread.

#include <cstddef>
#include <thread>

namespace kelvo {

class QuietProbe {
 public:
  QuietProbe();
  ~QuietProbe();
  QuietProbe(const QuietProbe&) = delete;
  QuietProbe& operator=(const QuietProbe&) = delete;

 private:
  int saved_stderr_ = -1;  // the real standard error while the probe runs; -1: not redirected
  std::thread relay_;      // copies the pipe to saved_stderr_, less the JACK client's lines
};

// True for a line that the JACK client library prints when no server answers.
bool is_jack_client_noise(const char* line, std::size_t length);

}  // namespace kelvo

// Runs a helper program (ffmpeg) from an argument vector with fork/exec, never through a shell.
#pragma once

#include <string>
#include <vector>

namespace kelvo::devhub {

// Runs argv[0] (looked up in PATH) with the given arguments, standard input from /dev/null and
// standard output and error discarded. Blocks until it ends. The exit status, or -1 when it could
// not be started or ended by a signal. Safe to call from several threads at once.
int run_process(const std::vector<std::string>& argv);

}  // namespace kelvo::devhub

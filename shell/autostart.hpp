// Start at login: one desktop entry in $HOME/.config/autostart, rewritten at every launch.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kelvo {

// One argument of an Exec line as desktop entries have it read: unchanged unless
// it holds a reserved character (a blank, a quote, "$", ...), then in double quotes; "%" doubled;
// then escaped as a string value of the file (a backslash doubled, a line feed as backslash-n).
std::string exec_argument(const std::string& arg);

// The entry's exact bytes (no newline at the end). With no launch arguments the Exec line ends
// in one blank. The program and each argument are written by exec_argument, so a plain path
// stands as it is.
std::string autostart_entry(const std::string& app_name, const std::string& program,
                            const std::vector<std::string>& args = {});

// The AppImage file when the program runs from one ($APPIMAGE), else the running executable.
std::optional<std::string> program_path();

class AutostartService {
 public:
  AutostartService(std::string app_name, std::string program, std::vector<std::string> args = {})
      : app_name_(std::move(app_name)), program_(std::move(program)), args_(std::move(args)) {}

  // Writes the entry under `home` (the directory $HOME names when empty). Creates "autostart"
  // one level only; false when the entry could not be written.
  bool enable(const std::string& home = {}) const;

  // "<home>/.config/autostart/<app name>.desktop"
  std::string entry_path(const std::string& home) const;

 private:
  std::string app_name_, program_;
  std::vector<std::string> args_;
};

}  // namespace kelvo

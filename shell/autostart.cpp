/*
 * Builds a login autostart desktop entry and writes it into the user's autostart directory.
 * exec_argument quotes and escapes one Exec argument, and autostart_entry joins the program and
 * its arguments into the entry's text. AutostartService::enable resolves the home directory,
 * creates the autostart directory and replaces the file at entry_path with that text. program_path
 * supplies the executable to start.
 */
#include "shell/autostart.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace kelvo {

std::string exec_argument(const std::string& arg) {
  // The characters that desktop entries reserve in an Exec argument (freedesktop.org rules).
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string quoted;
  // An empty argument takes the quoted branch, so it is written as a pair of double quotes and
  // still counts as one argument.
  if (!arg.empty() && arg.find_first_of(kReserved) == std::string::npos) {
    quoted = arg;
  } else {
    quoted = "\"";
    for (const char c : arg) {
      // Worked example: a$b first becomes "a\$b"; the second pass below doubles that backslash, so
      // the file holds "a\\$b".
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
      quoted += c;
    }
    quoted += '"';
  }
  // Then as any string value of the file, with "%" doubled so it is no field code.
  std::string out;
  for (const char c : quoted) {
    switch (c) {
      case '%':
        out += "%%";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string autostart_entry(const std::string& app_name, const std::string& program,
                            const std::vector<std::string>& args) {
  std::string joined;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) joined += ' ';
    joined += exec_argument(args[i]);
  }
  return "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + app_name + "\nComment=" + app_name +
         "startup script\nExec=" + exec_argument(program) + " " + joined + "\nStartupNotify=false\nTerminal=false";
}

std::optional<std::string> program_path() {
  // An empty APPIMAGE is treated as unset.
  if (const char* appimage = std::getenv("APPIMAGE"); appimage && *appimage) return std::string(appimage);
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe.string();
}

std::string AutostartService::entry_path(const std::string& home) const {
  return home + "/.config/autostart/" + app_name_ + ".desktop";
}

bool AutostartService::enable(const std::string& home_dir) const {
  std::string home = home_dir;
  if (home.empty()) {
    const char* env = std::getenv("HOME");
    if (!env || !*env) return false;
    home = env;
  }
  const std::string dir = home + "/.config/autostart";
  // EEXIST is accepted so the rewrite at every launch succeeds; a missing .config is not created,
  // so mkdir fails and enable returns false.
  if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return false;
  const int fd = open(entry_path(home).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  const std::string content = autostart_entry(app_name_, program_, args_);
  // A single write call; a short write counts as failure.
  const ssize_t written = write(fd, content.data(), content.size());
  ::close(fd);
  return written == static_cast<ssize_t>(content.size());
}

}  // namespace kelvo

/*
 * Applies a downloaded update in one of two ways. For deb and rpm, the package is written into a
 * private temporary directory and installed with dpkg or rpm, through pkexec or else through sudo
 * with a password from a zenity or kdialog prompt. For any other kind, the executable file is
 * replaced, and an AppImage is first unpacked from a gzip tar when needed. Every child process is
 * started by run, with no shell, and may be registered with an InstallCancel so another thread can
 * end a prompt. restart_program then executes the installed file in place of the current process.
 */
#include "shell/update/install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "player/error_text.hpp"

// The process environment, which run passes to posix_spawnp so each child inherits the caller's
// variables unchanged.
extern char** environ;

namespace kelvo {
namespace fs = std::filesystem;
namespace {

constexpr const char* kAuthFailed = "Authentication failed or was cancelled";
constexpr const char* kPrompt = "Enter your password to install the update:";

// Reads errno at the call, so callers must build the text before any later call can change errno;
// install_single_file does this before its rollback steps.
std::string errno_text(const char* what) {
  return std::string(what) + ": " + error_text(errno);
}

bool write_file(const fs::path& path, const std::string& bytes, mode_t mode) {
  // O_EXCL and O_NOFOLLOW make the open fail when anything, including a symbolic link, already
  // exists at the path, so existing content is never written through or over.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // An interrupted write is retried; a zero-byte write counts as failure so the loop cannot spin
    // forever.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  // The creation mode is reduced by the umask, so fchmod sets it exactly: 0755 under a 077 umask
  // would otherwise become 0700. The descriptor is closed whether or not fsync and fchmod succeed.
  const bool ok = ::fsync(fd) == 0 && ::fchmod(fd, mode) == 0;
  return ::close(fd) == 0 && ok;
}

// The two gzip magic bytes decide whether install_single_file unpacks an archive; the ELF check
// below accepts a bare executable.
bool is_gzip(const std::string& b) {
  return b.size() >= 2 && static_cast<unsigned char>(b[0]) == 0x1f && static_cast<unsigned char>(b[1]) == 0x8b;
}
bool is_elf(const std::string& b) {
  return b.size() >= 4 && b.compare(0, 4,
                                    "\x7f"
                                    "ELF") == 0;
}

// The AppImage inside a gzip-compressed tar archive.
Expected<std::string> appimage_from_archive(const std::string& bytes) {
  // The archive handle is freed on every return path, including the failures inside the read loop.
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), &archive_read_free);
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return Failure{"invalid updater binary format"};
  archive_entry* entry = nullptr;
  // The first regular file whose name ends in ".AppImage" is returned. Directories, links and
  // entries without a name are skipped, and both the end of the archive and a header error end the
  // loop as "not found".
  while (archive_read_next_header(a.get(), &entry) == ARCHIVE_OK) {
    const std::string_view name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    if (archive_entry_filetype(entry) != AE_IFREG || !name.ends_with(".AppImage")) continue;
    std::string out;
    char buffer[65536];
    for (;;) {
      // Reads the whole entry in 64 KiB chunks: a negative count is a read error and zero is the
      // end of the entry.
      const la_ssize_t n = archive_read_data(a.get(), buffer, sizeof buffer);
      if (n < 0) return Failure{"invalid updater binary format"};
      if (n == 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }
  return Failure{"binary for the current target not found in the archive"};
}

// A default-constructed result keeps status -1, which is what run returns when a pipe cannot be
// made or the spawn fails.
struct RunResult {
  int status = -1;  // exit status, or -1 when the program could not run
  std::string out;
};

// Runs a program with an argument vector (never a shell), optionally feeding `input` on its
// standard input and collecting its standard output. With `prompt`, the child is a prompt that
// `prompt->cancel()` may end.
RunResult run(const std::vector<std::string>& args, const std::string* input, bool capture,
              InstallCancel* prompt = nullptr) {
  // -1 marks a pipe end that does not exist, so the cleanup at the end only closes what was
  // opened.
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1};
  // O_CLOEXEC keeps the parent's ends out of the child; the dup2 actions give the child
  // descriptors 0 and 1 without that flag.
  if ((input && ::pipe2(in_pipe, O_CLOEXEC) != 0) || (capture && ::pipe2(out_pipe, O_CLOEXEC) != 0)) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input) posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  if (capture) posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp searches PATH for args[0]. A non-zero rc means nothing was started, and the
  // status then stays -1.
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops the child's ends, so that reading the output pipe sees end of file once the
  // child exits.
  if (input) ::close(in_pipe[0]);
  if (capture) ::close(out_pipe[1]);
  RunResult result;
  // When cancel came first, watch refuses and the child is signalled here; it is still waited for
  // below, so it is always reaped.
  if (rc == 0 && prompt && !prompt->watch(pid)) ::kill(pid, SIGTERM);
  if (rc == 0) {
    // The whole input is written before any output is read. This holds for the short password line
    // fed to sudo, which never also captures output.
    if (input) {
      std::size_t done = 0;
      while (done < input->size()) {
        const ssize_t n = ::write(in_pipe[1], input->data() + done, input->size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
    }
    // Closing the write end gives the child end of input. It is set to -1 so the final cleanup
    // does not close it twice.
    if (input) ::close(in_pipe[1]), in_pipe[1] = -1;
    if (capture) {
      char buffer[512];
      ssize_t n;
      // Collects output until end of file, retrying reads interrupted by a signal.
      while ((n = ::read(out_pipe[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) result.out.append(buffer, static_cast<std::size_t>(n));
    }
    if (prompt) {
      // Ended but not reaped: the id cannot be reused while the cancel may still signal it.
      siginfo_t info{};
      while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
      }
      prompt->unwatch();
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal reports 128, for example the SIGTERM of a cancelled prompt. That
    // is neither 0 nor 126/127, so the callers decide from the cancelled flag.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  }
  if (in_pipe[1] >= 0) ::close(in_pipe[1]);
  if (capture) ::close(out_pipe[0]);
  return result;
}

// Splits PATH at colons and skips empty entries rather than treating them as the current
// directory; with "/usr/bin::/bin" it tests /usr/bin/program, then /bin/program.
bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string_view rest(path);
  while (true) {
    const auto colon = rest.find(':');
    const fs::path dir(std::string(rest.substr(0, colon)));
    if (!dir.empty() && ::access((dir / program).c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

// The user's password from a graphical prompt; nothing when cancelled or no prompt exists.
std::optional<std::string> ask_password(InstallCancel* cancel) {
  // zenity is preferred over kdialog. With neither on PATH there is no password, and
  // install_package reports an authentication failure.
  RunResult r;
  if (on_path("zenity"))
    r = run({"zenity", "--password", "--title=Authentication Required", std::string("--text=") + kPrompt}, nullptr,
            true, cancel);
  else if (on_path("kdialog"))
    r = run({"kdialog", "--password", kPrompt}, nullptr, true, cancel);
  else
    return std::nullopt;
  // A non-zero status means the dialog was dismissed, failed or was signalled; any captured text
  // is wiped before it is dropped.
  if (r.status != 0) {
    sodium_memzero(r.out.data(), r.out.size());
    return std::nullopt;
  }
  while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\r')) r.out.pop_back();
  return std::move(r.out);
}

Expected<Unit> install_package(const std::string& kind, const std::string& bytes, InstallCancel* cancel) {
  const bool deb = kind == "deb";
  const char* failed = deb ? "Failed to install .deb package" : "Failed to install package";
  const auto is_cancelled = [cancel] { return cancel && cancel->cancelled(); };
  // Checked before any file is written, so a cancelled installation changes nothing on disk.
  if (is_cancelled()) return Failure{kAuthFailed};
  std::error_code tmp_error;
  const fs::path tmp = fs::temp_directory_path(tmp_error);
  if (tmp_error) return Failure{"failed to create temporary directory"};
  // mkdtemp replaces the trailing XXXXXX in place and creates the directory with mode 0700, so the
  // template must be a writable buffer.
  std::string dir_template = (tmp / "kelvo-update-XXXXXX").string();
  if (!::mkdtemp(dir_template.data())) return Failure{"failed to create temporary directory"};
  const fs::path dir(dir_template);
  const fs::path file = dir / (deb ? "update.deb" : "update.rpm");
  // Removes the directory and the package in it on every return from here on, successful or not.
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{dir};
  if (!write_file(file, bytes, 0600)) return Failure{errno_text("cannot write the package")};

  std::vector<std::string> tool = deb ? std::vector<std::string>{"dpkg", "-i", file.string()}
                                      : std::vector<std::string>{"rpm", "-U", file.string()};
  // pkexec is used whenever it is on PATH; the password dialog and sudo serve only as the
  // fallback.
  if (on_path("pkexec")) {
    std::vector<std::string> args{"pkexec"};
    args.insert(args.end(), tool.begin(), tool.end());
    // pkexec becomes the package tool as the administrator once authorised, and then no longer
    // takes our signal; an administrator's own signal would reach the tool, so none is sent.
    const int status = run(args, nullptr, false, ::geteuid() == 0 ? nullptr : cancel).status;
    if (status == 0) return Unit{};
    if (status == 126 || status == 127 || is_cancelled()) return Failure{kAuthFailed};  // dismissed or not authorised
    return Failure{failed};
  }

  auto password = ask_password(cancel);
  if (!password || is_cancelled()) return Failure{kAuthFailed};
  // The password with a newline is sudo's input for both runs; sodium_memzero on the copies keeps
  // the text from lingering.
  std::string input = *password + "\n";
  sodium_memzero(password->data(), password->size());
  // Check the password first, so a wrong one is told apart from a failed installation.
  const int valid = run({"sudo", "-S", "-k", "-p", "", "-v"}, &input, false).status;
  std::vector<std::string> args{"sudo", "-S", "-p", "", "--"};
  args.insert(args.end(), tool.begin(), tool.end());
  // sudo passes signals on to the tool, so from here on nothing is cancelled.
  const int status = valid == 0 && !is_cancelled() ? run(args, &input, false).status : -1;
  // Wiped only after both sudo runs, which share the same input.
  sodium_memzero(input.data(), input.size());
  // A rejected password is reported as an authentication failure before the tool's status is
  // looked at.
  if (valid != 0) return Failure{kAuthFailed};
  return status == 0 ? Expected<Unit>(Unit{}) : Expected<Unit>(Failure{failed});
}

}  // namespace

// The flag is set and the watched child is signalled under one lock. A concurrent watch therefore
// either sees the flag or has already stored the id that gets signalled.
void InstallCancel::cancel() {
  std::lock_guard lock(mutex_);
  cancelled_ = true;
  if (child_ > 0) ::kill(child_, SIGTERM);
}

bool InstallCancel::cancelled() {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

// Refusing after cancellation hands the signalling back to run, so a prompt started after cancel
// still ends.
bool InstallCancel::watch(pid_t child) {
  std::lock_guard lock(mutex_);
  if (cancelled_) return false;
  child_ = child;
  return true;
}

// Clears the id under the lock, so a cancel arriving after this never signals the reaped process
// id.
void InstallCancel::unwatch() {
  std::lock_guard lock(mutex_);
  child_ = -1;
}

InstallTarget current_install_target(std::string_view package_kind) {
  InstallTarget target;
  target.package_kind = std::string(package_kind);
  // The AppImage runtime names the AppImage file in APPIMAGE; the running executable otherwise.
  if (const char* appimage = std::getenv("APPIMAGE"); appimage && *appimage) {
    target.executable = appimage;
  } else {
    std::error_code ec;
    // If the link cannot be read, the path stays empty and the later stat in install_single_file
    // fails.
    target.executable = fs::read_symlink("/proc/self/exe", ec);
  }
  return target;
}

Expected<Unit> install_single_file(const fs::path& target, const std::string& bytes,
                                   const std::vector<fs::path>& temp_candidates) {
  std::string payload;
  // Gzip is unpacked, ELF is taken as is, and anything else is rejected before any file is
  // touched.
  if (is_gzip(bytes)) {
    auto extracted = appimage_from_archive(bytes);
    if (!extracted) return Failure{extracted.error()};
    payload = std::move(*extracted);
  } else if (is_elf(bytes)) {
    payload = bytes;
  } else {
    return Failure{"invalid updater binary format"};
  }

  struct stat target_stat {};
  if (::stat(target.c_str(), &target_stat) != 0) return Failure{errno_text("cannot read the installed file")};
  std::optional<fs::path> base;
  // The first candidate on the same device as the target is chosen, so both renames stay within
  // one file system. With the temporary directory on tmpfs and the AppImage in a home directory,
  // the AppImage's own directory is chosen. A candidate that cannot be examined, such as an empty
  // path, is skipped.
  for (const auto& candidate : temp_candidates) {
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && st.st_dev == target_stat.st_dev) {
      base = candidate;
      break;
    }
  }
  if (!base) return Failure{"temp directory is not on the same mount point as the AppImage"};
  std::string dir_template = (*base / ".kelvo-update-XXXXXX").string();
  if (!::mkdtemp(dir_template.data())) return Failure{"failed to create temporary directory"};
  const fs::path aside = fs::path(dir_template) / "previous";

  std::error_code ec;
  // Renaming moves the old file out of the path that write_file's O_EXCL open requires to be free.
  fs::rename(target, aside, ec);
  if (ec) {
    fs::remove(dir_template, ec);
    return Failure{"cannot move the installed file aside: " + ec.message()};
  }
  // On a failed write, the partial file is removed, the old file renamed back and the directory
  // removed; errors from these steps are ignored.
  if (!write_file(target, payload, 0755)) {
    const std::string error = errno_text("cannot write the new file");
    fs::remove(target, ec);
    fs::rename(aside, target, ec);
    fs::remove_all(dir_template, ec);
    return Failure{error};
  }
  // The old copy goes with the directory. A failure to remove it is ignored, and the installation
  // still succeeds.
  fs::remove_all(dir_template, ec);
  return Unit{};
}

// deb and rpm use the package tool; every other kind, "appimage" and "" included, replaces the
// file.
Expected<Unit> install_update(const InstallTarget& target, const std::string& bytes, InstallCancel* cancel) {
  if (target.package_kind == "deb" || target.package_kind == "rpm")
    return install_package(target.package_kind, bytes, cancel);
  std::error_code ec;
  // The system temporary directory is tried before the target's own directory. If the temporary
  // path cannot be found, the empty path fails its stat and is skipped.
  return install_single_file(target.executable, bytes, {fs::temp_directory_path(ec), target.executable.parent_path()});
}

void restart_program(const fs::path& executable) {
  // The control server's socket and the bus connection must not outlive this process image.
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    // Entries "." and ".." parse as 0 and are skipped by the fd > 2 test, as is the directory's
    // own descriptor while it is being listed.
    while (dirent* e = ::readdir(dir)) {
      const int fd = std::atoi(e->d_name);
      if (fd > 2 && fd != ::dirfd(dir)) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    ::closedir(dir);
  }
  const std::string path = executable.string();
  // Only the path is passed as the argument vector; the current process's other arguments are not
  // carried over.
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  ::execv(path.c_str(), argv);
  // execv returns only on failure, with errno set.
  std::fprintf(stderr, "cannot restart %s: %s\n", path.c_str(), error_text(errno).c_str());
  std::fflush(stderr);
}

}  // namespace kelvo

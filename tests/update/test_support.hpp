// Helpers for the updater tests: temporary folders, files, programs run without a shell.
#pragma once

#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "shell/update/update_loop.hpp"

extern char** environ;

namespace kelvo::test {

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

inline std::filesystem::path make_temp_dir(const char* name) {
  std::string t = (std::filesystem::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
  return ::mkdtemp(t.data());
}

// Runs a program from an argument vector; its exit status.
inline int run_program(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string base64_file(const std::filesystem::path& p) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string in = read_file(p);
  std::string out;
  unsigned value = 0;
  int bits = -6;
  for (unsigned char c : in) {
    value = (value << 8) + c;
    bits += 8;
    while (bits >= 0) {
      out += alphabet[(value >> bits) & 0x3f];
      bits -= 6;
    }
  }
  if (bits > -6) out += alphabet[((value << 8) >> (bits + 8)) & 0x3f];
  while (out.size() % 4) out += '=';
  return out;
}

}  // namespace kelvo::test

namespace kelvo::test {

// A minisign key pair made with the minisign tool, and signatures made with it.
class SigningKey {
 public:
  explicit SigningKey(const std::filesystem::path& dir) : dir_(dir) {
    std::filesystem::create_directories(dir_);
    run_program({"minisign", "-G", "-W", "-f", "-p", (dir_ / "key.pub").string(), "-s", (dir_ / "key.sec").string()});
  }
  // The setting's form: base64 of the whole public-key file.
  std::string public_key_setting() const { return base64_file(dir_ / "key.pub"); }
  // base64 of the .minisig file for `data`.
  std::string sign(const std::string& data, bool legacy = false) const {
    const auto file = dir_ / "payload";
    write_file(file, data);
    std::vector<std::string> args{"minisign", "-S",
                                  "-s",       (dir_ / "key.sec").string(),
                                  "-m",       file.string(),
                                  "-x",       (dir_ / "payload.minisig").string(),
                                  "-t",       "kelvo test release"};
    if (legacy) args.push_back("-l");
    run_program(args);
    return base64_file(dir_ / "payload.minisig");
  }
  std::string signature_file_text(const std::string& data, bool legacy = false) const {
    sign(data, legacy);
    return read_file(dir_ / "payload.minisig");
  }

 private:
  std::filesystem::path dir_;
};

// A recording stand-in for the update task's dialogs: each shown dialog as
// "title|text|accept|cancel" (asked) or "title|text" (told).
struct RecordingDialogs : UpdateDialogs {
  std::mutex mutex;
  std::vector<std::string> shown;  // guarded by mutex
  std::function<bool()> answer = [] { return false; };
  bool ask(const std::string& title, const std::string& text, const std::string& accept,
           const std::string& cancel) override {
    {
      std::lock_guard lock(mutex);
      shown.push_back(title + "|" + text + "|" + accept + "|" + cancel);
    }
    return answer();
  }
  void tell(const std::string& title, const std::string& text) override {
    std::lock_guard lock(mutex);
    shown.push_back(title + "|" + text);
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return shown;
  }
};

}  // namespace kelvo::test

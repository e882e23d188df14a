// The control server next to a local program that wants its descriptors, with descriptors as
// scarce as a desktop session leaves them (a limit of 1024), and the limit itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "server/descriptors.hpp"
#include "server/test_server.hpp"

extern char** environ;

namespace kelvo::test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// hold_connections in a process of its own; its output is read line by line.
class Holder {
 public:
  Holder(std::uint16_t port, int count, int seconds) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string port_text = std::to_string(port), count_text = std::to_string(count),
                      seconds_text = std::to_string(seconds);
    const char* argv[] = {KELVO_HOLD_CONNECTIONS, port_text.c_str(), count_text.c_str(), seconds_text.c_str(), nullptr};
    const int error = posix_spawn(&pid_, KELVO_HOLD_CONNECTIONS, &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    out_ = out[0];
    if (error != 0) throw std::runtime_error("spawn hold_connections");
  }
  ~Holder() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(out_);
  }
  // The next line, or "" when none comes within `limit`.
  std::string line(std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    for (;;) {
      if (const auto at = text_.find('\n'); at != std::string::npos) {
        std::string line = text_.substr(0, at);
        text_.erase(0, at + 1);
        return line;
      }
      pollfd p{out_, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return "";
      char chunk[256];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return "";
      text_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string text_;
};

TEST(Neighbours, AThousandHeldConnectionsLeaveThePagesServed) {
  // As tight as it gets: the soft limit of a desktop session, and no hard limit to raise it to.
  rlimit tight{1024, 1024};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  TestServer server(nullptr, 3);
  Holder holder(server.port(), 1000, 12);
  ASSERT_EQ(holder.line(30s), "holding 1000");

  // The page's poll on its kept-alive connection, a new client now and then, and a command that
  // acts at once, while the holder reopens whatever is closed.
  Client page(server.port());
  Clock::duration slowest{};
  std::size_t most_open = 0;
  const auto end = Clock::now() + 6s;
  for (int round = 0; Clock::now() < end; ++round) {
    const auto asked = Clock::now();
    page.send(request_text("GET", "/control/state", ""));
    EXPECT_EQ(page.read().status, 200u);
    slowest = std::max(slowest, Clock::now() - asked);
    if (round % 4 == 0) {
      EXPECT_EQ(exchange(server.port(), "GET", "/player/status").status, 200u);
      EXPECT_EQ(exchange(server.port(), "POST", "/player/cmd", R"({"action":"play"})").status, 204u);
      EXPECT_EQ(server.commands(), (std::vector<std::string>{"Play"}));
    }
    most_open = std::max(most_open, open_descriptors());
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_LT(most_open, 512u) << "the server holds no more than its cap of connections";
  const std::string reopened = holder.line(30s);
  EXPECT_TRUE(reopened.starts_with("reopened ")) << reopened;
  std::cout << "slowest poll " << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()
            << " ms; most descriptors open " << most_open << "; holder " << reopened << "\n";
}

TEST(Descriptors, TheSoftLimitGoesUpToTheHardOneWithinTheCeiling) {
  rlimit limit{1024, 4096};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  // A hard limit in the millions is not asked for whole.
  EXPECT_EQ(raise_descriptor_limit(2048).after, 2048u);
  auto raised = raise_descriptor_limit();
  EXPECT_EQ(raised.before, 2048u);
  EXPECT_EQ(raised.after, 4096u);
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(limit.rlim_cur, 4096u);
  raised = raise_descriptor_limit();
  EXPECT_EQ(raised.before, 4096u);
  EXPECT_EQ(raised.after, 4096u);
}

TEST(Descriptors, TheSweepMarksWhatLibrariesLeftInheritable) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_EQ(::fcntl(fds[0], F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_GE(close_on_exec_sweep(), 2);
  EXPECT_NE(::fcntl(fds[0], F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(::fcntl(fds[1], F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(::fcntl(0, F_GETFD) & FD_CLOEXEC, 0) << "standard input stays as it was";
  EXPECT_EQ(close_on_exec_sweep(), 0);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace kelvo::test

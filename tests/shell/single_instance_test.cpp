/*
 * Tests the single-instance guard on D-Bus. It checks the well-known name and object path derived
 * from an application id. On a private bus, the first start owns the name and receives the
 * arguments and working directory that call_running_instance sends. A later start sees the name
 * taken, and once the owner releases it a new start owns it again. Other tests cover a bus that
 * cannot be reached, a call with nobody serving, and reading the process's own arguments.
 */
#include "shell/single_instance.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "shell/private_bus.hpp"

namespace kelvo {
namespace {

TEST(SingleInstanceNames, NameAndObjectPath) {
  const std::string name = single_instance_name("com.kelvomusic.kelvodesktop.main");
  EXPECT_EQ(name, "com.kelvomusic.kelvodesktop.main.SingleInstance");
  EXPECT_EQ(single_instance_path(name), "/com/kelvomusic/kelvodesktop/main/SingleInstance");
  // Object path elements allow only letters, digits and underscores, so hyphens become underscores
  // while dots become slashes.
  EXPECT_EQ(single_instance_path("org.my-app.x-y.SingleInstance"), "/org/my_app/x_y/SingleInstance");
}

// Filled in by the guard's callback and read by the test thread; mutex guards every field, and
// changed is notified after each call.
struct Received {
  std::mutex mutex;
  std::condition_variable changed;
  int calls = 0;
  std::vector<std::string> args;
  std::string cwd;
  std::thread::id thread;
};

TEST(SingleInstanceGuard, SecondStartFindsTheOwnerAndHandsItsArgumentsOver) {
  test::PrivateBus bus;
  Received got;
  auto first = SingleInstanceGuard::start(
      "org.example.kelvotest",
      [&](std::vector<std::string> args, std::string cwd) {
        std::lock_guard lock(got.mutex);
        ++got.calls;
        got.args = std::move(args);
        got.cwd = std::move(cwd);
        got.thread = std::this_thread::get_id();
        got.changed.notify_all();
      },
      bus.address());
  ASSERT_EQ(first->outcome(), SingleInstanceGuard::Outcome::Owner);

  auto second = SingleInstanceGuard::start("org.example.kelvotest", nullptr, bus.address());
  EXPECT_EQ(second->outcome(), SingleInstanceGuard::Outcome::Taken);
  ASSERT_TRUE(
      call_running_instance("org.example.kelvotest", {"/usr/bin/kelvo-desktop", "x"}, "/home/u", bus.address()));
  {
    std::unique_lock lock(got.mutex);
    // The 10-second timeout makes a call that never arrives fail the test instead of hanging it.
    ASSERT_TRUE(got.changed.wait_for(lock, std::chrono::seconds(10), [&] { return got.calls == 1; }));
    EXPECT_EQ(got.args, (std::vector<std::string>{"/usr/bin/kelvo-desktop", "x"}));
    EXPECT_EQ(got.cwd, "/home/u");
    EXPECT_NE(got.thread, std::this_thread::get_id());  // on the guard's own thread
  }

  // Once the owner lets go of the name, the next start owns it.
  first->release();
  // After release the name is free again, so a new start on the same bus becomes Owner.
  auto third = SingleInstanceGuard::start("org.example.kelvotest", nullptr, bus.address());
  EXPECT_EQ(third->outcome(), SingleInstanceGuard::Outcome::Owner);
}

TEST(SingleInstanceGuard, WithoutABusTheProgramRunsOnUnguarded) {
  // No bus can be reached at this socket path, yet start still returns a guard, reporting
  // Unavailable, and release may be called on it.
  auto guard = SingleInstanceGuard::start("org.example.kelvotest", nullptr, "unix:path=/nonexistent/kelvo-bus");
  EXPECT_EQ(guard->outcome(), SingleInstanceGuard::Outcome::Unavailable);
  guard->release();
  EXPECT_FALSE(call_running_instance("org.example.kelvotest", {}, "", "unix:path=/nonexistent/kelvo-bus"));
}

TEST(SingleInstanceGuard, CallWithNobodyServingFails) {
  test::PrivateBus bus;
  EXPECT_FALSE(call_running_instance("org.example.nobody", {"a"}, "/", bus.address()));
}

TEST(OwnProcess, ArgumentsStartWithTheProgram) {
  auto args = own_arguments();
  ASSERT_FALSE(args.empty());
  // args[0] is the path of this test binary, so it contains the binary's name.
  EXPECT_NE(args[0].find("single_instance_test"), std::string::npos);
  EXPECT_FALSE(own_working_directory().empty());
}

}  // namespace
}  // namespace kelvo

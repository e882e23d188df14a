// The service's clock and its timed work (station curation, request progress, enrolment expiry).
//
// Service time runs `speed` times faster than real time, so tests can hurry the service's
// processes along. Tasks run one at a time on the scheduler's own thread, in order of their due
// service time; a task may schedule further tasks. Speeding the clock up also hurries tasks that
// are already waiting.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace kelvo::devhub {

class Scheduler {
 public:
  Scheduler();
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Runs `task` on the scheduler thread once `service_seconds` of service time have passed.
  void after(double service_seconds, std::function<void()> task);
  // Service seconds since the scheduler started.
  double now() const;
  double speed() const;
  void set_speed(double speed);  // above 0
  // Drops what is still waiting and joins the thread; later calls to `after` are ignored.
  void stop();

 private:
  using Real = std::chrono::steady_clock;
  double now_locked() const;  // mutex_ held
  void run();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  // Service time = base_service_ + (real now - base_real_) * speed_.  guarded by mutex_
  Real::time_point base_real_;
  double base_service_ = 0;
  double speed_ = 1;
  std::multimap<double, std::function<void()>> tasks_;  // guarded by mutex_
  bool stopping_ = false;                               // guarded by mutex_
  std::thread thread_;
};

}  // namespace kelvo::devhub

/*
 * Keeps service time as a base plus real time scaled by speed since the last rebase, and runs
 * queued tasks on its own thread in due order. set_speed rebases before changing speed, so service
 * time does not jump, and wakes the thread to recompute its wait.
 */
#include "devhub/scheduler.hpp"

namespace kelvo::devhub {

// thread_ is declared last, so the mutex, clock base and queue exist before run() starts.
Scheduler::Scheduler() : base_real_(Real::now()), thread_([this] { run(); }) {}

Scheduler::~Scheduler() {
  stop();
}

double Scheduler::now_locked() const {
  return base_service_ + std::chrono::duration<double>(Real::now() - base_real_).count() * speed_;
}

double Scheduler::now() const {
  std::lock_guard lock(mutex_);
  return now_locked();
}

double Scheduler::speed() const {
  std::lock_guard lock(mutex_);
  return speed_;
}

void Scheduler::set_speed(double speed) {
  if (!(speed > 0)) return;
  {
    std::lock_guard lock(mutex_);
    base_service_ = now_locked();
    base_real_ = Real::now();
    speed_ = speed;
  }
  wake_.notify_all();
}

void Scheduler::after(double service_seconds, std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    tasks_.emplace(now_locked() + std::max(0.0, service_seconds), std::move(task));
  }
  wake_.notify_all();
}

void Scheduler::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    tasks_.clear();
  }
  wake_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Scheduler::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (tasks_.empty()) {
      wake_.wait(lock);
      continue;
    }
    double due = tasks_.begin()->first;
    // Service seconds left divided by speed give real seconds: 30 at speed 10 is a 3 s wait; waits
    // over an hour are rechecked after an hour.
    double wait = (due - now_locked()) / speed_;
    if (wait > 0) {
      wake_.wait_for(lock, std::chrono::duration<double>(std::min(wait, 3600.0)));
      continue;
    }
    auto task = std::move(tasks_.begin()->second);
    tasks_.erase(tasks_.begin());
    // The task runs unlocked so it can call after() without deadlocking.
    lock.unlock();
    task();
    lock.lock();
  }
}

}  // namespace kelvo::devhub

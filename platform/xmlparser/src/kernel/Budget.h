// File: kernel/Budget.h
// The wall-clock budget of work that hostile input can make long and whose loops cannot ask
// the clock (a transform): a watchdog that runs a callback on its own thread once the time is up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace KVXML {
namespace detail {

// Calls `on_expiry` once, on a thread of its own, when `seconds` have passed, unless the object
// is destroyed first. The destructor waits for a callback that has started. Seconds <= 0: never.
class Watchdog {
 public:
  Watchdog(double seconds, std::function<void()> on_expiry) {
    if (seconds <= 0) return;
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(seconds));
    m_thread = std::thread([this, deadline, f = std::move(on_expiry)] {
      std::unique_lock<std::mutex> lock(m_mutex);
      if (m_cv.wait_until(lock, deadline, [this] { return m_cancelled; })) return;
      m_fired = true;
      lock.unlock();
      f();
    });
  }
  ~Watchdog() {
    if (!m_thread.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_cancelled = true;
    }
    m_cv.notify_all();
    m_thread.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // True once the callback has been called (or is running).
  bool Fired() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_fired;
  }

 private:
  mutable std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_cancelled = false;
  bool m_fired = false;
  std::thread m_thread;
};

}  // namespace detail
}  // namespace KVXML

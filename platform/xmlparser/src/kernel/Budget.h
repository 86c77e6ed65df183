// Wall-clock budgets for work that hostile input can make long: a transform, the regular
// expressions of a schema. A budget belongs to the thread that set it; code in a long loop asks
// `KvXmlBudget::Expired()` (cheap: it reads the clock at most once every 256 calls), and a
// `KvXmlWatchdog` runs a callback on its own thread once the time is up, for engines whose
// loops cannot ask (the callback stops them from outside, for instance by marking a transform
// context stopped).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace kvxml {

// The deadline of the calling thread while an object lives; nested budgets keep the earlier
// deadline and the outer one comes back when the inner ends. Seconds <= 0 set no limit.
class KvXmlBudget {
 public:
  using Clock = std::chrono::steady_clock;

  KvXmlBudget(double seconds, const char* limit_name) : m_saved(Current()) {
    if (seconds > 0) {
      const Clock::time_point deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                            std::chrono::duration<double>(seconds));
      State& s = Current();
      if (!s.active || deadline < s.deadline) {
        s.active = true;
        s.deadline = deadline;
        s.limit_name = limit_name;
      }
      s.expired = false;
      s.calls = 0;
    }
  }
  ~KvXmlBudget() { Current() = m_saved; }
  KvXmlBudget(const KvXmlBudget&) = delete;
  KvXmlBudget& operator=(const KvXmlBudget&) = delete;

  // True once the calling thread's deadline has passed (and from then on, until the budget
  // ends). False when no budget is set.
  static bool Expired() {
    State& s = Current();
    if (!s.active) return false;
    if (s.expired) return true;
    if ((++s.calls & 0xFF) != 0) return false;
    if (Clock::now() >= s.deadline) s.expired = true;
    return s.expired;
  }
  // Checks the clock now, whatever the call count.
  static bool ExpiredNow() {
    State& s = Current();
    if (!s.active) return false;
    if (!s.expired && Clock::now() >= s.deadline) s.expired = true;
    return s.expired;
  }
  // The name of the limit that ran out (or is set), for the error message; null without one.
  static const char* LimitName() { return Current().active ? Current().limit_name : nullptr; }

 private:
  struct State {
    bool active = false;
    bool expired = false;
    unsigned calls = 0;
    Clock::time_point deadline{};
    const char* limit_name = nullptr;
  };
  static State& Current() {
    thread_local State state;
    return state;
  }
  State m_saved;
};

// Calls `on_expiry` once, on a thread of its own, when `seconds` have passed, unless the object
// is destroyed first. The destructor waits for a callback that has started. Seconds <= 0: never.
class KvXmlWatchdog {
 public:
  KvXmlWatchdog(double seconds, std::function<void()> on_expiry) {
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
  ~KvXmlWatchdog() {
    if (!m_thread.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_cancelled = true;
    }
    m_cv.notify_all();
    m_thread.join();
  }
  KvXmlWatchdog(const KvXmlWatchdog&) = delete;
  KvXmlWatchdog& operator=(const KvXmlWatchdog&) = delete;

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

}  // namespace kvxml

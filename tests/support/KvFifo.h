// File: KvFifo.h
// A FIFO served by a thread of the test: each open by a reader gets the next of a list of
// contents (the last one again once the list is used up), until the server is stopped.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace kvtest {

class FifoServer {
 public:
  // Makes the FIFO at `path` and serves `contents`, one per open.
  FifoServer(std::string path, std::vector<std::string> contents)
      : m_path(std::move(path)), m_contents(std::move(contents)) {
    m_made = mkfifo(m_path.c_str(), 0600) == 0;
    if (m_made) m_thread = std::thread([this] { Serve(); });
  }
  ~FifoServer() { Stop(); }
  FifoServer(const FifoServer&) = delete;
  FifoServer& operator=(const FifoServer&) = delete;

  bool Made() const { return m_made; }
  // Ends the serving; answers how many opens were served.
  int Stop() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    if (m_made) unlink(m_path.c_str());
    m_made = false;
    return m_served;
  }

 private:
  void Serve() {
    // A reader that stops early makes a write fail with EPIPE, not kill the test.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    while (!m_stop) {
      // Non-blocking: succeeds only while a reader has the FIFO open.
      const int fd = open(m_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      const std::size_t served = static_cast<std::size_t>(m_served.load());
      const std::size_t index = served < m_contents.size() ? served : m_contents.size() - 1;
      const std::string& bytes = m_contents[index];
      std::size_t done = 0;
      while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;  // the reader went away
        done += static_cast<std::size_t>(n);
      }
      close(fd);
      ++m_served;
      // Let the reader see the end of this content before the next open is served.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  std::string m_path;
  std::vector<std::string> m_contents;
  bool m_made = false;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_served{0};
  std::thread m_thread;
};

}  // namespace kvtest

// File: KvPipeReader.h
// A FIFO read to its end by a thread of the test, which keeps what a writer sent through it: a
// stream writes a pipe as the calls come, whatever its Close decides.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace kvtest {

class PipeReader {
 public:
  // Makes the FIFO at `path` and starts reading it.
  explicit PipeReader(std::string path) : m_path(std::move(path)) {
    m_made = ::mkfifo(m_path.c_str(), 0600) == 0;
    if (m_made) m_thread = std::thread([this] { Read(); });
  }
  ~PipeReader() { Finish(); }
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  bool Made() const { return m_made; }
  // Waits for the writer to close the FIFO (opening and closing it first when no writer came),
  // removes it and answers the bytes read.
  const std::string& Finish() {
    if (m_thread.joinable()) {
      if (!m_opened) {
        const int fd = ::open(m_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
      }
      m_thread.join();
    }
    if (m_made) ::unlink(m_path.c_str());
    m_made = false;
    return m_bytes;
  }
  // Tells the reader that a writer opened the FIFO (Finish then only waits for it to close).
  void WriterOpened() { m_opened = true; }

 private:
  void Read() {
    const int fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
    char chunk[1 << 16];
    ssize_t n = 0;
    while (fd >= 0 && (n = ::read(fd, chunk, sizeof chunk)) > 0)
      m_bytes.append(chunk, static_cast<std::size_t>(n));
    if (fd >= 0) ::close(fd);
  }

  std::string m_path;
  std::string m_bytes;
  std::thread m_thread;
  bool m_made = false;
  bool m_opened = false;
};

}  // namespace kvtest

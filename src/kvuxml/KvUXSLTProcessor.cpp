// File: src/kvuxml/KvUXSLTProcessor.cpp
// The XSLT processor: loads the source and the style sheet into two parser documents,
// transforms (in a worker process, or in this one), and writes the transform text as UTF-8
// into the output file.
#include <fcntl.h>
#include <kvcom/KvCom.h>
#include <kvcom/KvComSupport.h>
#include <kvutil/KvUFileReplace.h>
#include <kvutil/KvUServices.h>
#include <kvutil/KvUStrings.h>
#include <kvuxml/KvUXSLTProcessor.h>
#include <kvxml/KVXML.h>
#include <limits.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "KvUXSLTWorker.h"

namespace {

KvUComponent s_component;

// The limits and folders set for every transformation.
struct Options {
  std::mutex mutex;
  double max_seconds = KvUXSLTProcessor::kDefaultMaxSeconds;
  unsigned long long max_output_bytes = KvUXSLTProcessor::kDefaultMaxOutputBytes;
  unsigned long long max_memory_bytes = KvUXSLTProcessor::kDefaultMaxMemoryBytes;
  std::vector<std::string> include_folders;
  KvUXSLTProcessor::Isolation isolation = KvUXSLTProcessor::Isolation::WorkerProcess;
};

Options& TheOptions() {
  static Options options;
  return options;
}

// The settings of one transformation: the options, with the shipped data folder allowed.
KVXML::TransformSettings CurrentSettings() {
  Options& options = TheOptions();
  KVXML::TransformSettings settings;
  {
    std::lock_guard<std::mutex> lock(options.mutex);
    settings.max_seconds = options.max_seconds;
    settings.max_output_bytes = options.max_output_bytes;
    settings.max_memory_bytes = options.max_memory_bytes;
    settings.include_folders = options.include_folders;
  }
  const std::string data = KvUResource::GetDataDirectory();
  if (!data.empty()) settings.include_folders.push_back(data);
  if (const auto* parameters = KVXML::TransformParametersScope::Current())
    settings.parameters = *parameters;
  return settings;
}

using Clock = std::chrono::steady_clock;

// When a transformation of `seconds` that starts now must have ended; none for 0.
Clock::time_point DeadlineAfter(double seconds) {
  if (!(seconds > 0)) return Clock::time_point{};
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(std::min(seconds, 1e9)));
}

// Milliseconds left until `deadline` (at least 0); -1 for none.
int MillisecondsLeft(Clock::time_point deadline) {
  if (deadline == Clock::time_point{}) return -1;
  const long long left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::max(0LL, std::min(left + 1, 1LL << 30)));
}

thread_local int t_output_error = 0;

// The byte stream the transform writes into: the output file, opened through the safe replace
// on the first byte (or at the end for an empty text), or a stream the caller owns. It records
// the system's reason of the first failure.
class OutputStream final : public ISequentialStream {
 public:
  // To the file `path` (UTF-8) through the safe replace.
  explicit OutputStream(std::string path) : m_path(std::move(path)) {}
  // To `file`, which the caller owns.
  explicit OutputStream(std::FILE* file) : m_file(file), m_own(false) {}
  ~OutputStream() = default;
  OutputStream(const OutputStream&) = delete;
  OutputStream& operator=(const OutputStream&) = delete;

  HRESULT QueryInterface(const IID& iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == KV_UUIDOF(IUnknown) || iid == KV_UUIDOF(ISequentialStream)) {
      *out = static_cast<ISequentialStream*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // Lives on the stack of the transformation: the count is not its lifetime.
  ULONG AddRef() override { return ++m_refs; }
  ULONG Release() override { return --m_refs; }
  HRESULT Read(void*, ULONG, ULONG* done) override {
    if (done) *done = 0;
    return E_NOTIMPL;
  }
  HRESULT Write(const void* data, ULONG count, ULONG* done) override {
    if (done) *done = 0;
    if (!Put(data, count)) return Failure();
    if (done) *done = count;
    return S_OK;
  }

  // Opening and writing a pipe, a FIFO or a device (which may have no reader, or one that does
  // not read) end at `deadline`, failing with ETIMEDOUT; none for the epoch's time point.
  void SetDeadline(Clock::time_point deadline) { m_deadline = deadline; }
  bool TimedOut() const { return m_error == ETIMEDOUT; }

  // Writes `count` bytes; false once the output failed.
  bool Put(const void* data, std::size_t count) {
    if (m_error != 0 || !EnsureOpen()) return false;
    if (count == 0) return true;
    if (m_direct >= 0) return PutDirect(static_cast<const char*>(data), count);
    if (std::fwrite(data, 1, count, m_file) != count) {
      Fail(errno != 0 ? errno : EIO);
      return false;
    }
    return true;
  }

  // Puts the complete output in place: true when every byte reached it.
  bool Finish() {
    if (m_error != 0 || !EnsureOpen()) return false;
    if (m_direct >= 0) {
      if (m_own) {
        ::close(m_direct);
        m_direct = -1;
      }
      return m_error == 0;
    }
    if (!m_own) {
      if (std::fflush(m_file) != 0) Fail(errno != 0 ? errno : EIO);
      return m_error == 0;
    }
    if (!m_replace.Commit()) {
      m_error = m_replace.GetError() != 0 ? m_replace.GetError() : EIO;
      return false;
    }
    return true;
  }
  // Drops what was written; a replaced file stays as it was.
  void Drop() {
    if (m_own && m_direct >= 0) {
      ::close(m_direct);
      m_direct = -1;
    }
    if (m_own) m_replace.Discard();
  }
  bool Failed() const { return m_error != 0; }
  int Error() const { return m_error; }

 private:
  bool EnsureOpen() {
    if (m_error != 0) return false;
    if (m_opened) return true;
    m_opened = true;
    if (!m_own) {
      // A stream that is not a regular file is written past its buffer under the deadline.
      struct stat info;
      const int fd = ::fileno(m_file);
      if (m_deadline != Clock::time_point{} && fd >= 0 && ::fstat(fd, &info) == 0 &&
          !S_ISREG(info.st_mode)) {
        if (std::fflush(m_file) != 0) Fail(errno != 0 ? errno : EIO);
        m_direct = fd;
        m_chunk = PIPE_BUF;
      }
      return m_error == 0;
    }
    // A FIFO or a device is opened without waiting for a reader, and written under the deadline.
    struct stat info;
    if (m_deadline != Clock::time_point{} && ::stat(m_path.c_str(), &info) == 0 &&
        (S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode) || S_ISSOCK(info.st_mode)))
      return OpenDirect();
    m_file = m_replace.Open(m_path.c_str());
    if (!m_file) {
      m_error = m_replace.GetError() != 0 ? m_replace.GetError() : EIO;
      return false;
    }
    // The serialiser hands over a few kilobytes at a time: write the disk in larger blocks. The
    // C library keeps its own buffer size unless it is given the buffer. The buffer is mapped
    // apart from the heap: a block of the heap amid the transformation's result tree makes the
    // tree's release consolidate the heap over and over.
    void* block =
        mmap(nullptr, kBufferBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block != MAP_FAILED) {
      m_buffer.reset(static_cast<char*>(block));
      std::setvbuf(m_file, m_buffer.get(), _IOFBF, kBufferBytes);
    }
    return true;
  }
  void Fail(int error) {
    if (m_error == 0) m_error = error;
    if (m_own && m_file) m_replace.NoteWriteFailure(error);
  }

  // Opens the FIFO or device at the path for writing, waiting for a reader until the deadline.
  bool OpenDirect() {
    for (;;) {
      const int fd = ::open(m_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        m_direct = fd;
        return true;
      }
      if (errno != ENXIO && errno != EINTR) {
        Fail(errno);
        return false;
      }
      if (MillisecondsLeft(m_deadline) == 0) {
        Fail(ETIMEDOUT);
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Writes to m_direct, waiting for room no longer than the deadline. A descriptor that is not
  // ours stays blocking: it gets no more than the pipe takes at once when it says it has room.
  bool PutDirect(const char* data, std::size_t count) {
    while (count > 0) {
      pollfd ready{m_direct, POLLOUT, 0};
      const int wait = MillisecondsLeft(m_deadline);
      const int polled = ::poll(&ready, 1, wait);
      if (polled < 0 && errno == EINTR) continue;
      if (polled == 0) {
        Fail(ETIMEDOUT);
        return false;
      }
      const ssize_t n = ::write(m_direct, data, std::min(count, m_chunk));
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        Fail(n < 0 ? errno : EIO);
        return false;
      }
      data += n;
      count -= static_cast<std::size_t>(n);
    }
    return true;
  }
  HRESULT Failure() const {
    return KvMakeHResult(0x80070000u | (static_cast<unsigned>(m_error) & 0xFFFFu));
  }

  static constexpr std::size_t kBufferBytes = 1 << 20;
  struct Unmap {
    void operator()(char* block) const { munmap(block, kBufferBytes); }
  };

  std::string m_path;
  // Declared before the file's owner, so that it outlives the file's last flush.
  std::unique_ptr<char, Unmap> m_buffer;
  KvUFileReplace m_replace;
  std::FILE* m_file = nullptr;
  bool m_own = true;
  bool m_opened = false;
  int m_direct = -1;  // a FIFO, device or stream written directly under the deadline
  std::size_t m_chunk = std::size_t(1) << 20;
  Clock::time_point m_deadline{};
  int m_error = 0;
  ULONG m_refs = 1;
};

// Parser texts for the log: UTF-8 is this platform's narrow encoding.
std::string Narrow(const wchar_t* text) {
  return KvUUtf8::ToUtf8(text);
}

thread_local long t_load_error_line = 0;

// A new DOMDocument60 with async and validation on parse switched off; null after logging
// "Failed to instantiate <name> ..." when it cannot be created (without a log line for a null
// name).
KVXML::IXMLDOMDocumentPtr CreateDocument(const char* name) {
  KVXML::IXMLDOMDocumentPtr document;
  HRESULT hr = document.CreateInstance(KV_UUIDOF(KVXML::DOMDocument60), nullptr, CLSCTX_ALL);
  if (FAILED(hr)) {
    if (!name) return nullptr;
    KvUError::Log(
        "Failed to instantiate %s as KVXML::DOMDocument60 in XSLT processor, HRESULT = %d\n", name,
        static_cast<int>(hr));
    return nullptr;
  }
  document->Putasync(VARIANT_FALSE);
  document->PutvalidateOnParse(VARIANT_FALSE);
  return document;
}

// Loads `path`: true when the answer is VARIANT_TRUE, else false with the parse error's
// reason in `reason`.
bool LoadDocument(const KVXML::IXMLDOMDocumentPtr& document, const wchar_t* path,
                  std::string* reason) {
  if (document->Load(_variant_t(path)) == VARIANT_TRUE) return true;
  KVXML::IXMLDOMParseErrorPtr error = document->GetparseError();
  *reason = Narrow(error->Getreason());
  long line = 0;
  if (SUCCEEDED(error->get_line(&line))) t_load_error_line = line;
  return false;
}

}  // namespace

KvUXSLTProcessor& KvUXSLTProcessor::operator=(const KvUXSLTProcessor&) {
  return *this;
}

KvUXSLTProcessor& KvUXSLTProcessor::operator=(KvUXSLTProcessor&&) noexcept {
  return *this;
}

void KvUXSLTProcessor::Initialise() {
  (void)s_component.Initialise("KvUXSLTProcessor");
}

void KvUXSLTProcessor::Terminate() {
  (void)s_component.Terminate();
}

bool KvUXSLTProcessor::IsInitialised() {
  return s_component.GetCount() != 0;
}

namespace {

// Puts a transformation's output in place when it succeeded, else drops it; an output that
// could not be written before the deadline is logged with the time limit.
bool Finish(OutputStream& output, bool result, double max_seconds) {
  if (result) result = output.Finish();
  if (!result) output.Drop();
  t_output_error = output.Error();
  if (output.TimedOut()) {
    char seconds[64];
    const std::to_chars_result end = std::to_chars(seconds, seconds + sizeof seconds, max_seconds);
    const std::string reason = "The output could not be written within the time limit of " +
                               std::string(seconds, end.ptr) + " seconds.";
    KvUError::Log("Caught exception in transformNode: HR = 0x%08x - %s\n", 0x80A10006u,
                  reason.c_str());
    KvUError::Log("Failed to transformNode:\n%s\n", reason.c_str());
  }
  return result;
}

// The source file transformed straight from its file, without its DOM document, when the
// style sheet loads and the parser takes the file so: true then, with `result` set and the
// failure logged as the transformation through the document logs it. False, with nothing
// written or logged, when the document has to be loaded instead.
bool TransformStraight(const wchar_t* xmlPath, const wchar_t* xslPath, OutputStream& output,
                       bool* result) {
  KVXML::IXMLDOMDocumentPtr pXSLDoc = CreateDocument(nullptr);
  if (!pXSLDoc || pXSLDoc->Load(_variant_t(xslPath)) != VARIANT_TRUE) return false;
  std::wstring description;
  const HRESULT hr = KVXML::TransformFileToObject(
      xmlPath, pXSLDoc, _variant_t(static_cast<IUnknown*>(&output)), &description);
  if (hr == S_FALSE) return false;
  *result = SUCCEEDED(hr);
  if (FAILED(hr) && !output.Failed()) {
    const std::string reason = Narrow(description.c_str());
    KvUError::Log("Caught exception in transformNode: HR = 0x%08x - %s\n",
                  static_cast<unsigned>(hr), reason.c_str());
    KvUError::Log("Failed to transformNode:\n%s\n", reason.c_str());
  }
  return true;
}

// Steps 1 to 10 with the output streamed into `output` during the transformation step, after
// which the output is put in place. The output's own failures are not logged. A source file
// that the transform can parse straight into its own tree is not loaded into a DOM document
// first: the log lines and the outcome are those of the load and transformation.
bool Transform(const wchar_t* xmlPath, const wchar_t* xslPath, OutputStream& output,
               const KVXML::TransformSettings& settings) {
  KVXML::RegisterClasses();
  t_output_error = 0;
  t_load_error_line = 0;
  KVXML::TransformSettingsScope scope(settings);
  bool result = true;
  {
    KVXML::IXMLDOMDocumentPtr pXMLDom = CreateDocument("pXMLDom");
    if (!pXMLDom) return false;
    if (!TransformStraight(xmlPath, xslPath, output, &result)) {
      std::string reason;
      if (!LoadDocument(pXMLDom, xmlPath, &reason)) {
        KvUError::Log("Failed to load XML file:\n%s\n", reason.c_str());
        return false;
      }

      KVXML::IXMLDOMDocumentPtr pXSLDoc = CreateDocument("pXSLDoc");
      if (!pXSLDoc) return false;
      if (!LoadDocument(pXSLDoc, xslPath, &reason)) {
        KvUError::Log("Failed to load XSL file:\n%s\n", reason.c_str());
        return false;
      }

      try {
        KVXML::IXMLDOMNode* source = pXMLDom;
        source->TransformNodeToObject(pXSLDoc, _variant_t(static_cast<IUnknown*>(&output)));
      } catch (const _com_error& e) {
        if (!output.Failed()) {
          KvUError::Log("Caught exception in transformNode: HR = 0x%08x - %s\n",
                        static_cast<unsigned>(e.Error()), Narrow(e.Description()).c_str());
        }
        result = false;
      }

      KVXML::IXMLDOMParseErrorPtr error = pXMLDom->GetparseError();
      if (error->GeterrorCode() != 0) {
        KvUError::Log("Failed to transformNode:\n%s\n", Narrow(error->Getreason()).c_str());
        result = false;
      }
      error = nullptr;
      pXSLDoc = nullptr;
    }
    pXMLDom = nullptr;
  }
  return Finish(output, result, settings.max_seconds);
}

// The transformation in a worker process: the worker loads, transforms and logs as the steps
// above do, and its output is put in place here. The calling thread still needs COM: the
// first document is created here, as the steps begin.
bool TransformInWorker(const wchar_t* xmlPath, const wchar_t* xslPath, OutputStream& output,
                       const KVXML::TransformSettings& settings, Clock::time_point deadline) {
  KVXML::RegisterClasses();
  t_output_error = 0;
  t_load_error_line = 0;
  if (!CreateDocument("pXMLDom")) return false;
  kvuxml::WorkerJob job;
  job.xml = KvUUtf8::PathToUtf8(xmlPath);
  job.xsl = KvUUtf8::PathToUtf8(xslPath);
  job.settings = settings;
  job.deadline = deadline;
  job.output = [&output](const char* bytes, std::size_t size) { return output.Put(bytes, size); };
  const kvuxml::WorkerOutcome outcome = kvuxml::RunInWorker(job);
  t_load_error_line = outcome.load_line;
  return Finish(output, outcome.transformed, settings.max_seconds);
}

bool Run(const wchar_t* xmlPath, const wchar_t* xslPath, OutputStream& output) {
  const KVXML::TransformSettings settings = CurrentSettings();
  const Clock::time_point deadline = DeadlineAfter(settings.max_seconds);
  output.SetDeadline(deadline);
  if (KvUXSLTProcessor::GetIsolation() == KvUXSLTProcessor::Isolation::InProcess)
    return Transform(xmlPath, xslPath, output, settings);
  return TransformInWorker(xmlPath, xslPath, output, settings, deadline);
}

}  // namespace

namespace kvuxml {

bool TransformInProcessToDescriptor(const std::string& xml, const std::string& xsl, int fd,
                                    const KVXML::TransformSettings& settings, long* load_line) {
  std::FILE* file = ::fdopen(fd, "wb");
  if (!file) return false;
  static char buffer[1 << 20];
  std::setvbuf(file, buffer, _IOFBF, sizeof buffer);
  OutputStream output(file);
  const bool done = Transform(KvUUtf8::PathToWide(xml.c_str()).c_str(),
                              KvUUtf8::PathToWide(xsl.c_str()).c_str(), output, settings);
  *load_line = t_load_error_line;
  return done;
}

}  // namespace kvuxml

bool KvUXSLTProcessor::TransformToFile(const wchar_t* xmlPath, const wchar_t* xslPath,
                                       const wchar_t* outputPath) {
  OutputStream output(KvUUtf8::PathToUtf8(outputPath));
  return Run(xmlPath, xslPath, output);
}

bool KvUXSLTProcessor::TransformToStream(const wchar_t* xmlPath, const wchar_t* xslPath,
                                         std::FILE* output) {
  if (!output) return false;
  OutputStream stream(output);
  return Run(xmlPath, xslPath, stream);
}

void KvUXSLTProcessor::SetIsolation(Isolation isolation) {
  std::lock_guard<std::mutex> lock(TheOptions().mutex);
  TheOptions().isolation = isolation;
}

KvUXSLTProcessor::Isolation KvUXSLTProcessor::GetIsolation() {
  std::lock_guard<std::mutex> lock(TheOptions().mutex);
  return TheOptions().isolation;
}

long KvUXSLTProcessor::GetLastLoadErrorLine() {
  return t_load_error_line;
}

int KvUXSLTProcessor::GetLastOutputError() {
  return t_output_error;
}

void KvUXSLTProcessor::SetMaxSeconds(double seconds) {
  std::lock_guard<std::mutex> lock(TheOptions().mutex);
  TheOptions().max_seconds = seconds;
}

double KvUXSLTProcessor::GetMaxSeconds() {
  std::lock_guard<std::mutex> lock(TheOptions().mutex);
  return TheOptions().max_seconds;
}

void KvUXSLTProcessor::SetMaxOutputBytes(unsigned long long bytes) {
  std::lock_guard<std::mutex> lock(TheOptions().mutex);
  TheOptions().max_output_bytes = bytes;
}

unsigned long long KvUXSLTProcessor::GetMaxOutputBytes() {
  std::lock_guard<std::mutex> lock(TheOptions().mutex);
  return TheOptions().max_output_bytes;
}

void KvUXSLTProcessor::SetMaxMemoryBytes(unsigned long long bytes) {
  std::lock_guard<std::mutex> lock(TheOptions().mutex);
  TheOptions().max_memory_bytes = bytes;
}

unsigned long long KvUXSLTProcessor::GetMaxMemoryBytes() {
  std::lock_guard<std::mutex> lock(TheOptions().mutex);
  return TheOptions().max_memory_bytes;
}

void KvUXSLTProcessor::AllowIncludeFolder(const wchar_t* folder) {
  if (!folder || !*folder) return;
  std::error_code error;
  const std::filesystem::path absolute =
      std::filesystem::absolute(std::filesystem::path(KvUUtf8::PathToUtf8(folder)), error);
  std::lock_guard<std::mutex> lock(TheOptions().mutex);
  TheOptions().include_folders.push_back(error ? KvUUtf8::PathToUtf8(folder) : absolute.string());
}

void KvUXSLTProcessor::ClearIncludeFolders() {
  std::lock_guard<std::mutex> lock(TheOptions().mutex);
  TheOptions().include_folders.clear();
}

// File: src/kvuxml/KvUXSLTProcessor.cpp
// The XSLT processor: loads the source and the style sheet into two parser documents,
// transforms, and writes the transform text as UTF-8 into the output file.
#include <kvcom/KvCom.h>
#include <kvcom/KvComSupport.h>
#include <kvutil/KvUFileReplace.h>
#include <kvutil/KvUServices.h>
#include <kvutil/KvUStrings.h>
#include <kvuxml/KvUXSLTProcessor.h>
#include <kvxml/KVXML.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace {

KvUComponent s_component;

// The limits and folders set for every transformation.
struct Options {
  std::mutex mutex;
  double max_seconds = KvUXSLTProcessor::kDefaultMaxSeconds;
  unsigned long long max_output_bytes = KvUXSLTProcessor::kDefaultMaxOutputBytes;
  unsigned long long max_memory_bytes = KvUXSLTProcessor::kDefaultMaxMemoryBytes;
  std::vector<std::string> include_folders;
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
  return settings;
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
    if (m_error != 0 || !EnsureOpen()) return Failure();
    if (count != 0 && std::fwrite(data, 1, count, m_file) != count) {
      Fail(errno != 0 ? errno : EIO);
      return Failure();
    }
    if (done) *done = count;
    return S_OK;
  }

  // Puts the complete output in place: true when every byte reached it.
  bool Finish() {
    if (m_error != 0 || !EnsureOpen()) return false;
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
    if (m_own) m_replace.Discard();
  }
  bool Failed() const { return m_error != 0; }
  int Error() const { return m_error; }

 private:
  bool EnsureOpen() {
    if (m_file) return true;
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
    if (m_own) m_replace.NoteWriteFailure(error);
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
bool Transform(const wchar_t* xmlPath, const wchar_t* xslPath, OutputStream& output) {
  KVXML::RegisterClasses();
  t_output_error = 0;
  t_load_error_line = 0;
  const KVXML::TransformSettings settings = CurrentSettings();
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
  if (result) result = output.Finish();
  if (!result) output.Drop();
  t_output_error = output.Error();
  return result;
}

}  // namespace

bool KvUXSLTProcessor::TransformToFile(const wchar_t* xmlPath, const wchar_t* xslPath,
                                       const wchar_t* outputPath) {
  OutputStream output(KvUUtf8::PathToUtf8(outputPath));
  return Transform(xmlPath, xslPath, output);
}

bool KvUXSLTProcessor::TransformToStream(const wchar_t* xmlPath, const wchar_t* xslPath,
                                         std::FILE* output) {
  if (!output) return false;
  OutputStream stream(output);
  return Transform(xmlPath, xslPath, stream);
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

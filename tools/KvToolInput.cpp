// File: tools/KvToolInput.cpp
// What the tool checks about an input before the library sees it, the look at the start of a
// file that explains a missing schema, and the escaping of untrusted text for the terminal.

#include <fcntl.h>
#include <kvcom/KvComSupport.h>
#include <kvutil/KvUStrings.h>
#include <kvxml/KVXML.h>
#include <kvxml/KVXMLContentHandler.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include "KvTool.h"

namespace kvtool {

std::string InputPath(const std::string& argument) {
  return argument == "-" ? std::string("/dev/stdin") : argument;
}

InputCheck CheckInput(const std::string& argument) {
  InputCheck check;
  check.path = InputPath(argument);
  struct stat info {};
  if (::stat(check.path.c_str(), &info) != 0) {
    check.error = std::string("cannot be read: ") + std::strerror(errno);
    return check;
  }
  if (S_ISDIR(info.st_mode)) {
    check.error = std::string("cannot be read: ") + std::strerror(EISDIR);
    return check;
  }
  check.regular = S_ISREG(info.st_mode);
  // A pipe or a device is never opened here: a writer waiting on a FIFO would take this open
  // for the reader and lose its bytes when it closes.
  // The tool runs with its user's own rights, so access() answers what open() would.
  if (::access(check.path.c_str(), R_OK) != 0) {
    check.error = std::string("cannot be read: ") + std::strerror(errno);
    return check;
  }
  if (check.regular && info.st_size == 0)
    check.error = "the file is empty (0 bytes), no XML document";
  return check;
}

namespace {

constexpr wchar_t kSchemaLocationName[] = L"noNamespaceSchemaLocation";

// A SAX pass that records the document element's name and schema location and the parser's
// first error. Stops at the document element unless the whole document is asked for.
class StartReader final : public KVXML::NoOpSaxHandler {
 public:
  explicit StartReader(bool whole) : m_whole(whole) {}
  XmlLook look;

  HRESULT startElement(const wchar_t*, int, const wchar_t* local_name, int local_length,
                       const wchar_t*, int, KVXML::ISAXAttributes* attributes) override {
    if (look.root_seen) return S_OK;
    look.root_seen = true;
    look.root_name =
        Narrow(std::wstring(local_name ? local_name : L"", local_name ? local_length : 0).c_str());
    int count = 0;
    if (attributes) attributes->getLength(&count);
    for (int i = 0; i < count; ++i) {
      const wchar_t* name = nullptr;
      int length = 0;
      if (FAILED(attributes->getLocalName(i, &name, &length)) || !name) continue;
      if (std::wstring(name, length) != kSchemaLocationName) continue;
      const wchar_t* value = nullptr;
      int value_length = 0;
      if (FAILED(attributes->getValue(i, &value, &value_length))) continue;
      look.schema_location =
          Narrow(std::wstring(value ? value : L"", value ? value_length : 0).c_str());
      look.has_schema_location = true;
    }
    return m_whole ? S_OK : E_FAIL;
  }

  HRESULT error(KVXML::ISAXLocator* locator, const wchar_t* message, HRESULT code) override {
    return Record(locator, message, code);
  }
  HRESULT fatalError(KVXML::ISAXLocator* locator, const wchar_t* message, HRESULT code) override {
    return Record(locator, message, code);
  }

 private:
  HRESULT Record(KVXML::ISAXLocator* locator, const wchar_t* message, HRESULT code) {
    if (look.error) return S_OK;
    look.error = true;
    look.error_code = code;
    look.error_message = Narrow(message);
    if (locator) {
      locator->getLineNumber(&look.error_line);
      locator->getColumnNumber(&look.error_column);
    }
    return S_OK;
  }
  bool m_whole;
};

}  // namespace

XmlLook LookAtXml(const std::string& path, bool whole_document) {
  StartReader reader(whole_document);
  KVXML::RegisterClasses();
  KVXML::ISAXXMLReaderPtr sax;
  if (FAILED(sax.CreateInstance(KV_UUIDOF(KVXML::SAXXMLReader60)))) return reader.look;
  sax->putContentHandler(static_cast<KVXML::ISAXContentHandler*>(&reader));
  sax->putErrorHandler(static_cast<KVXML::ISAXErrorHandler*>(&reader));
  const HRESULT parsed = sax->parseURL(Wide(path).c_str());
  // A parse that ended without telling the error handler, before the document element.
  if (FAILED(parsed) && !reader.look.root_seen && !reader.look.error) {
    reader.look.error = true;
    reader.look.error_code = parsed;
    BSTR description = KvComTakeErrorInfo();
    reader.look.error_message =
        Narrow(description ? description : _com_error(parsed).ErrorMessage());
    SysFreeString(description);
  }
  return reader.look;
}

bool IsBidiControl(char32_t c) {
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

std::string EscapeControls(const std::string& text, bool keep_line_feeds) {
  // Plain ASCII text without controls, the common case, comes back as it is.
  bool plain = true;
  for (const char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7F) {
      plain = false;
      break;
    }
  }
  if (plain) return text;
  std::wstring wide;
  KvUUtf8::AppendPathWide(wide, text.data(), text.size());
  std::string out;
  out.reserve(text.size());
  char escape[16];
  for (const wchar_t w : wide) {
    const char32_t c = static_cast<char32_t>(w);
    const int byte = KvUUtf8::PathByte(w);
    if (byte >= 0) {
      std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned>(byte));
      out += escape;
    } else if ((c < 0x20 && !(keep_line_feeds && c == '\n')) || (c >= 0x7F && c <= 0x9F) ||
               IsBidiControl(c)) {
      std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(c));
      out += escape;
    } else {
      KvUUtf8::AppendUtf8(out, &w, 1);
    }
  }
  return out;
}

namespace {

// Piped input is kept in memory up to this size.
constexpr std::size_t kMaxPipedBytes = std::size_t{512} << 20;

std::string FdPath(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

StableInput::~StableInput() {
  if (m_fd >= 0) ::close(m_fd);
}

bool StableInput::Open(const InputCheck& input, std::string* error) {
  const int fd = ::open(input.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = std::string("cannot be read: ") + std::strerror(errno);
    return false;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || S_ISREG(info.st_mode) || ::access("/proc/self/fd", X_OK) != 0) {
    // Without /proc the path itself is read on each pass.
    m_fd = fd;
    m_path = ::access("/proc/self/fd", X_OK) == 0 ? FdPath(fd) : input.path;
    return true;
  }
  const int memory = ::memfd_create("kvuxml-input", MFD_CLOEXEC);
  if (memory < 0) {
    *error = std::string("cannot keep the piped input: ") + std::strerror(errno);
    ::close(fd);
    return false;
  }
  std::size_t total = 0;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = std::string("cannot be read: ") + std::strerror(errno);
      break;
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
    if (total > kMaxPipedBytes) {
      *error = "the piped input is larger than 512 MiB, the most that is kept in memory";
      break;
    }
    if (!WriteAll(memory, buffer, static_cast<std::size_t>(n))) {
      *error = std::string("cannot keep the piped input: ") + std::strerror(errno);
      break;
    }
  }
  ::close(fd);
  if (error->empty() && total == 0) *error = "the input is empty (0 bytes), no XML document";
  if (!error->empty()) {
    ::close(memory);
    return false;
  }
  m_fd = memory;
  m_path = FdPath(memory);
  return true;
}

bool ParseSeconds(const std::string& text, double* seconds) {
  if (text.empty() || text.size() > 32) return false;
  for (const char c : text) {
    if (!(c >= '0' && c <= '9') && c != '.') return false;
  }
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (!end || *end != '\0' || !(value > 0) || value > 1e7) return false;
  *seconds = value;
  return true;
}

}  // namespace kvtool

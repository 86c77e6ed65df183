// File: policy/KvXmlPolicy.cpp
// The libxml2 settings of the parser stand-in in one place: initialisation, the options, the
// one external-entity loader, the file input, error mapping, text conversion and the class
// registration.
#include <fcntl.h>
#include <kvutil/KvUFileReplace.h>
#include <kvutil/KvUStrings.h>
#include <libxml/SAX2.h>
#include <libxml/parserInternals.h>
#include <libxml/uri.h>
#include <libxml/xmlIO.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "../KvXmlCommon.h"
#include "../input/KvXmlMarkupScan.h"
#include "../kernel/Limits.h"

namespace KVXML {
namespace detail {

HRESULT CreateDomDocument(const IID& iid, void** out);
HRESULT CreateSaxReader(const IID& iid, void** out);
HRESULT CreateSchemaCache(const IID& iid, void** out);

namespace {

thread_local ScopedLoadGuard* t_guard = nullptr;
// The loader in force before ours was installed; loads outside our parses go to it.
xmlExternalEntityLoader g_host_loader = nullptr;

// One parser context for each thread, reused from parse to parse: making and freeing a context
// (and the name dictionary in it) takes libxml2's process-wide dictionary lock, which threads
// validating many small files would otherwise queue on. Never shared between threads; a parse
// started while the thread's context is in use gets a context of its own; a dictionary grown
// past kKeptDictBytes is not kept.
struct ThreadParser {
  xmlParserCtxtPtr ctxt = nullptr;
  bool busy = false;
  ThreadParser() = default;
  ThreadParser(const ThreadParser&) = delete;
  ThreadParser& operator=(const ThreadParser&) = delete;
  ~ThreadParser() {
    if (ctxt) xmlFreeParserCtxt(ctxt);
  }
};
thread_local ThreadParser t_parser;

// Errors that libxml2 raises without a parser context (a failed encoding conversion, an I/O
// error of the input) go to the thread's handlers, whose default writes to the process's
// standard error. While one of our parses runs they go to that parse's own error handler, as
// every other message of the parse does; nested parses stack.
struct ThreadErrors {
  xmlParserCtxtPtr ctxt;
  xmlStructuredErrorFunc structured;
  void* structured_context;
  xmlGenericErrorFunc generic;
  void* generic_context;
};
thread_local std::vector<ThreadErrors> t_errors;

thread_local int t_forwarding = 0;

void ForwardError(void* context, xmlErrorPtr error) {
  auto ctxt = static_cast<xmlParserCtxtPtr>(context);
  if (!ctxt || !ctxt->sax || ctxt->sax->initialized != XML_SAX2_MAGIC || !ctxt->sax->serror) return;
  ++t_forwarding;
  ctxt->sax->serror(ctxt->userData, error);
  --t_forwarding;
}

// Text without structure has nowhere to go but the structured errors that come with it.
void DropGenericError(void*, const char*, ...) {}

void RouteThreadErrors(xmlParserCtxtPtr ctxt) {
  t_errors.push_back({ctxt, xmlStructuredError, xmlStructuredErrorContext, xmlGenericError,
                      xmlGenericErrorContext});
  xmlSetStructuredErrorFunc(ctxt, ForwardError);
  xmlSetGenericErrorFunc(ctxt, DropGenericError);
}

void RestoreThreadErrors(xmlParserCtxtPtr ctxt) {
  for (std::size_t i = t_errors.size(); i-- > 0;) {
    if (t_errors[i].ctxt != ctxt) continue;
    const ThreadErrors saved = t_errors[i];
    t_errors.erase(t_errors.begin() + static_cast<std::ptrdiff_t>(i));
    if (i == t_errors.size()) {  // the innermost: the thread gets back what it had
      xmlSetStructuredErrorFunc(saved.structured_context, saved.structured);
      xmlSetGenericErrorFunc(saved.generic_context, saved.generic);
    }
    return;
  }
}

// The stand-in's only external-entity loader.
xmlParserInputPtr LoaderEntry(const char* url, const char* id, xmlParserCtxtPtr ctxt) {
  return GuardedLoader(url, id, ctxt);
}

// Hands the bytes of an input to libxml2 in the pieces it asks for (4 KB at a time), as a file
// read would, so that positions, limits and messages are those of reading the file itself.
struct MemorySource {
  InputRef input;
  std::size_t at = 0;
};

int ReadCallback(void* context, char* out, int length) {
  auto* source = static_cast<MemorySource*>(context);
  const int n = source->input->ReadAt(source->at, out, length);
  if (n > 0) source->at += static_cast<std::size_t>(n);
  return n;
}

int CloseCallback(void* context) {
  auto* source = static_cast<MemorySource*>(context);
  source->input->ParseEnded();
  delete source;
  return 0;
}

std::string Megabytes(unsigned long long bytes) {
  return bytes >= (1ull << 20) ? std::to_string(bytes >> 20) + " MB"
                               : std::to_string(bytes) + " bytes";
}

std::atomic<unsigned long long> g_streamed_limit{kStreamedInputBytes};

ParseFailure OpenFailure(const std::string& path, int error) {
  ParseFailure failure;
  failure.code =
      (error == EACCES || error == EPERM) ? KVXML_E_ACCESS_DENIED : KVXML_E_FILE_NOT_FOUND;
  const char* why = error == EISDIR   ? "it is a directory"
                    : error == EACCES ? "access denied"
                    : error == EPERM  ? "access denied"
                                      : "no such file";
  failure.message = "cannot open the file \"" + path + "\": " + why;
  return failure;
}

std::string TooLong(const std::string& name, unsigned long long limit) {
  return "the input \"" + name + "\" is longer than " + Megabytes(limit) +
         ", the limit of the parser for a pipe or device";
}

// Widens the ASCII run at the start of `text` into `out`; answers its length.
std::size_t WidenAscii(const char* text, std::size_t length, wchar_t* out) {
  std::size_t i = 0;
#ifdef __SSE2__
  const __m128i zero = _mm_setzero_si128();
  while (i + 16 <= length) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
    if (_mm_movemask_epi8(bytes) != 0) break;  // a byte with the top bit set
    const __m128i lo = _mm_unpacklo_epi8(bytes, zero);
    const __m128i hi = _mm_unpackhi_epi8(bytes, zero);
    __m128i* w = reinterpret_cast<__m128i*>(out + i);
    _mm_storeu_si128(w, _mm_unpacklo_epi16(lo, zero));
    _mm_storeu_si128(w + 1, _mm_unpackhi_epi16(lo, zero));
    _mm_storeu_si128(w + 2, _mm_unpacklo_epi16(hi, zero));
    _mm_storeu_si128(w + 3, _mm_unpackhi_epi16(hi, zero));
    i += 16;
  }
#endif
  while (i < length && static_cast<unsigned char>(text[i]) < 0x80) {
    out[i] = static_cast<unsigned char>(text[i]);
    ++i;
  }
  return i;
}

}  // namespace

bool ParserStopDeferred() {
  return t_forwarding != 0;
}

ScopedStopDeferral::ScopedStopDeferral() {
  ++t_forwarding;
}

ScopedStopDeferral::~ScopedStopDeferral() {
  --t_forwarding;
}

xmlParserInputPtr GuardedLoader(const char* url, const char* id, xmlParserCtxtPtr ctxt) {
  ScopedLoadGuard* guard = t_guard;
  if (guard && !guard->m_allowed.empty()) {
    SchemaLoadFailure failure;
    std::string stamp_path;
    struct stat opened {};
    xmlParserInputPtr in =
        LoadSchemaFile(url, ctxt, guard->m_allowed, &failure, &stamp_path, &opened);
    // A path is stamped as given, whatever it gave: its next state, through whatever links it
    // then passes, decides whether the schema is compiled again.
    if (guard->m_loaded && !stamp_path.empty())
      guard->m_loaded->push_back(in ? StampOf(stamp_path, opened) : StampOf(stamp_path));
    if (!in) guard->m_schema_failures.push_back(failure);
    if (in) GuardParserInput(ctxt, in);
    return in;
  }
  // A load outside our parses belongs to the host's own use of libxml2 in the same process:
  // it keeps the loader it had before ours.
  if (!guard) return g_host_loader ? g_host_loader(url, id, ctxt) : nullptr;
  const std::string name = url ? url : (id ? id : "?");
  if (guard->m_refused.empty()) {
    guard->m_refused = name;
    if (guard->m_parser) xmlStopParser(guard->m_parser);
  }
  if (guard->m_notifier) guard->m_notifier(guard->m_notifier_context, name);
  return nullptr;
}

FileStamp StampOf(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) {
    FileStamp stamp;
    stamp.path = path;
    return stamp;
  }
  return StampOf(path, info);
}

FileStamp StampOf(const std::string& path, const struct stat& info) {
  FileStamp stamp;
  stamp.path = path;
  stamp.device = static_cast<unsigned long long>(info.st_dev);
  stamp.inode = static_cast<unsigned long long>(info.st_ino);
  stamp.size = static_cast<long long>(info.st_size);
  stamp.mtime_ns =
      static_cast<long long>(info.st_mtim.tv_sec) * 1000000000ll + info.st_mtim.tv_nsec;
  stamp.ctime_ns =
      static_cast<long long>(info.st_ctim.tv_sec) * 1000000000ll + info.st_ctim.tv_nsec;
  return stamp;
}

ScopedLoadGuard::ScopedLoadGuard(std::string allowed_directory, xmlParserCtxtPtr parser)
    : m_allowed(std::move(allowed_directory)), m_parser(parser), m_previous(t_guard) {
  t_guard = this;
}

ScopedLoadGuard::~ScopedLoadGuard() {
  t_guard = m_previous;
}

xmlEntityPtr ParameterEntity(xmlParserCtxtPtr ctxt, const xmlChar* name) {
  xmlEntityPtr entity = xmlSAX2GetParameterEntity(ctxt, name);
  if (entity && entity->etype == XML_EXTERNAL_PARAMETER_ENTITY && ctxt) ctxt->hasPErefs = 1;
  return entity;
}

ParseFailure RefusedLoadFailure(const std::string& url) {
  ParseFailure failure;
  failure.code = KVXML_E_ACCESS_DENIED;
  failure.message = "loading of the external resource \"" + url + "\" refused";
  return failure;
}

std::string CanonicalDirectory(const std::string& path) {
  char resolved[PATH_MAX];
  if (!realpath(path.c_str(), resolved)) return std::string();
  std::string dir(resolved);
  const std::size_t slash = dir.rfind('/');
  if (slash == std::string::npos) return std::string();
  dir.resize(slash == 0 ? 1 : slash);
  return dir;
}

void EnsureParserPolicy() {
  static std::once_flag once;
  std::call_once(once, [] {
    InstallTransformAllocator();
    xmlInitParser();
    g_host_loader = xmlGetExternalEntityLoader();
    xmlSetExternalEntityLoader(LoaderEntry);
  });
}

int ParseOptions() {
  return XML_PARSE_NOENT | XML_PARSE_NONET | XML_PARSE_BIG_LINES;
}

InputBytes::~InputBytes() {
  if (m_fd >= 0) ::close(m_fd);
  std::free(m_data);
}

int InputBytes::ReadAt(std::size_t at, char* out, int length) {
  if (length <= 0) return 0;
  const auto want = static_cast<std::size_t>(length);
  if (at < m_size || m_fd < 0) {  // kept bytes, or an input read whole
    if (at >= m_size) return 0;
    const std::size_t n = m_size - at < want ? m_size - at : want;
    std::memcpy(out, m_data + at, n);
    return static_cast<int>(n);
  }
  if (at != m_size + m_passed) {  // the bytes past those kept went to an earlier parse
    m_failure.code = KVXML_E_FILE_NOT_FOUND;
    m_failure.message = "the input \"" + m_path + "\" was read to its end already";
    return -1;
  }
  if (!m_keeping && m_ahead_begin < m_ahead_end) {
    const std::size_t left = m_ahead_end - m_ahead_begin;
    const std::size_t n = left < want ? left : want;
    std::memcpy(out, m_ahead.get() + m_ahead_begin, n);
    m_ahead_begin += n;
    m_passed += n;
    return static_cast<int>(n);
  }
  if (m_ended) return 0;
  // Read in pieces of 64 KB (libxml2 asks 4 KB at a time): into the kept bytes for the first
  // parse, else into a buffer of reading ahead.
  constexpr std::size_t kPiece = std::size_t(64) << 10;
  char* into;
  std::size_t room = kPiece;
  if (m_keeping) {
    // A small file in one read of its size (and one byte to see its end).
    if (m_expected >= m_read && m_expected - m_read < room) room = m_expected - m_read + 1;
    void* grown = std::realloc(m_data, m_size + room);
    if (!grown) throw std::bad_alloc();
    m_data = static_cast<char*>(grown);
    into = m_data + m_size;
  } else {
    if (!m_ahead) m_ahead.reset(new char[kPiece]);
    into = m_ahead.get();
  }
  ssize_t got;
  do {
    got = ::read(m_fd, into, room);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    m_failure.code = KVXML_E_FILE_NOT_FOUND;
    m_failure.message = std::string("cannot read the ") + (m_streamed ? "input" : "file") + " \"" +
                        m_path + "\": " + std::strerror(errno);
    return -1;
  }
  if (got == 0) {
    m_ended = true;
    return 0;
  }
  m_read += static_cast<std::size_t>(got);
  // A regular file that gives less than asked is at its end.
  if (!m_streamed && static_cast<std::size_t>(got) < room) m_ended = true;
  const unsigned long long limit = g_streamed_limit.load(std::memory_order_relaxed);
  if (m_streamed && m_read > limit) {
    m_failure.code = KVXML_E_LIMIT;
    m_failure.message = TooLong(m_path, limit);
    return -1;
  }
  if (m_keeping) {
    m_size += static_cast<std::size_t>(got);
  } else {
    m_ahead_begin = 0;
    m_ahead_end = static_cast<std::size_t>(got);
  }
  return ReadAt(at, out, length);
}

int InputBytes::Open(struct stat* info) {
  int fd = m_path.empty() ? -1 : ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
  int error = errno;
  if (fd >= 0 && fstat(fd, info) != 0) {
    error = errno;
    ::close(fd);
    fd = -1;
  } else if (fd >= 0 && S_ISDIR(info->st_mode)) {
    ::close(fd);
    fd = -1;
    error = EISDIR;
  }
  if (fd < 0) {
    m_failure = OpenFailure(m_path, error);
    return -1;
  }
  // A file that an interrupted save left half written is read with its previous content.
  std::string why;
  if (KvUFileReplace::PrepareRead(fd, m_path.c_str(), &why) != 0 || fstat(fd, info) != 0) {
    ::close(fd);
    m_failure.code = KVXML_E_ACCESS_DENIED;
    m_failure.message = "cannot open the file \"" + m_path + "\": " + why;
    return -1;
  }
  m_streamed = !S_ISREG(info->st_mode);
  if (!m_streamed) m_stamp = StampOf(m_path, *info);
  return fd;
}

InputBytes* InputBytes::OpenFile(const std::string& path, bool keep_first) {
  EnsureParserPolicy();
  InputBytes* input = new InputBytes(path);
  struct stat info;
  const int fd = input->Open(&info);
  if (fd < 0) return input;
  input->m_fd = fd;
  input->m_keeping = keep_first;
  if (!input->m_streamed) input->m_expected = static_cast<std::size_t>(info.st_size);
  return input;
}

// Reads `fd` to its end into m_data; `expected` is the size of a regular file (a read that
// answers less than asked of it is its end), 0 for a stream.
bool InputBytes::ReadAll(int fd, std::size_t expected, const char* what) {
  const unsigned long long limit = g_streamed_limit.load(std::memory_order_relaxed);
  std::size_t capacity = expected ? expected + 1 : std::size_t(64) << 10;
  for (;;) {
    if (m_size == capacity || !m_data) {
      if (m_data) capacity *= 2;
      if (m_streamed && capacity > limit + 1) capacity = static_cast<std::size_t>(limit) + 1;
      void* grown = std::realloc(m_data, capacity);
      if (!grown) throw std::bad_alloc();
      m_data = static_cast<char*>(grown);
    }
    ssize_t got;
    do {
      got = ::read(fd, m_data + m_size, capacity - m_size);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      m_failure.code = KVXML_E_FILE_NOT_FOUND;
      m_failure.message =
          std::string("cannot read the ") + what + " \"" + m_path + "\": " + std::strerror(errno);
      return false;
    }
    m_size += static_cast<std::size_t>(got);
    if (got == 0 || (expected && m_size < capacity)) return true;
    if (m_streamed && m_size > limit) {
      m_failure.code = KVXML_E_LIMIT;
      m_failure.message = TooLong(m_path, limit);
      return false;
    }
  }
}

InputBytes* InputBytes::ReadFile(const std::string& path) {
  EnsureParserPolicy();
  InputBytes* input = new InputBytes(path);
  struct stat info;
  const int fd = input->Open(&info);
  if (fd < 0) return input;
  try {
    input->ReadAll(fd, input->m_streamed ? 0 : static_cast<std::size_t>(info.st_size),
                   input->m_streamed ? "input" : "file");
  } catch (...) {
    ::close(fd);
    input->Release();
    throw;
  }
  ::close(fd);
  return input;
}

InputBytes* InputBytes::ReadStream(ISequentialStream* stream, const std::string& name) {
  const unsigned long long limit = g_streamed_limit.load(std::memory_order_relaxed);
  InputBytes* input = new InputBytes(name);
  input->m_streamed = true;
  std::size_t capacity = 0;
  try {
    for (;;) {
      if (input->m_size == capacity) {
        capacity = capacity ? capacity * 2 : std::size_t(64) << 10;
        void* grown = std::realloc(input->m_data, capacity);
        if (!grown) throw std::bad_alloc();
        input->m_data = static_cast<char*>(grown);
      }
      const std::size_t want = capacity - input->m_size;
      ULONG done = 0;
      const HRESULT hr =
          stream->Read(input->m_data + input->m_size,
                       static_cast<ULONG>(want > 0x40000000u ? 0x40000000u : want), &done);
      if (FAILED(hr)) {
        input->m_failure.code = KVXML_E_FILE_NOT_FOUND;
        input->m_failure.message = "cannot read the input \"" + name + "\"";
        break;
      }
      input->m_size += done;
      if (done == 0) break;
      if (input->m_size > limit) {
        input->m_failure.code = KVXML_E_LIMIT;
        input->m_failure.message = TooLong(name, limit);
        break;
      }
    }
  } catch (...) {
    input->Release();
    throw;
  }
  return input;
}

xmlParserCtxtPtr CreateInputParser(const InputBytes& input, xmlSAXHandler* sax, void* user_data,
                                   ParseFailure* failure) {
  EnsureParserPolicy();
  if (input.Failure().Failed()) {
    *failure = input.Failure();
    return nullptr;
  }
  auto* source = new MemorySource;
  const_cast<InputBytes&>(input).AddRef();
  source->input = InputRef(const_cast<InputBytes*>(&input));
  xmlParserCtxtPtr ctxt = nullptr;
  if (!t_parser.busy && t_parser.ctxt) {
    ctxt = t_parser.ctxt;
    xmlParserInputBufferPtr buffer =
        xmlParserInputBufferCreateIO(ReadCallback, CloseCallback, source, XML_CHAR_ENCODING_NONE);
    if (!buffer) {
      CloseCallback(source);
      failure->code = E_OUTOFMEMORY;
      failure->message = "cannot create a parser";
      return nullptr;
    }
    // The context was reset when its last parse ended; our handlers replace the previous ones.
    std::memcpy(ctxt->sax, sax, sizeof(xmlSAXHandler));
    ctxt->userData = user_data;
    xmlParserInputPtr in = xmlNewIOInputStream(ctxt, buffer, XML_CHAR_ENCODING_NONE);
    if (!in) {
      xmlFreeParserInputBuffer(buffer);  // releases the input
      failure->code = E_OUTOFMEMORY;
      failure->message = "cannot create a parser";
      return nullptr;
    }
    inputPush(ctxt, in);
  } else {
    // libxml2 frees the input (and so releases the bytes) when the context cannot be made.
    ctxt = xmlCreateIOParserCtxt(sax, user_data, ReadCallback, CloseCallback, source,
                                 XML_CHAR_ENCODING_NONE);
    if (!ctxt) {
      failure->code = E_OUTOFMEMORY;
      failure->message = "cannot create a parser";
      return nullptr;
    }
    if (!t_parser.busy) t_parser.ctxt = ctxt;
  }
  if (ctxt == t_parser.ctxt) t_parser.busy = true;
  GuardParserInput(ctxt, ctxt->input);
  xmlCtxtUseOptions(ctxt, ParseOptions());
  RouteThreadErrors(ctxt);
  return ctxt;
}

xmlParserCtxtPtr CreateFileParser(const std::string& path, xmlSAXHandler* sax, void* user_data,
                                  ParseFailure* failure) {
  InputRef input(InputBytes::OpenFile(path, false));
  return CreateInputParser(*input, sax, user_data, failure);
}

void StartParserDocument(xmlParserCtxtPtr ctxt) {
  const int dict_names = ctxt->dictNames;
  ctxt->dictNames = 0;
  xmlSAX2StartDocument(ctxt);
  ctxt->dictNames = dict_names;
}

void ReleaseFileParser(xmlParserCtxtPtr ctxt, bool reusable) {
  if (!ctxt) return;
  RestoreThreadErrors(ctxt);
  if (ctxt->myDoc) xmlFreeDoc(ctxt->myDoc);
  ctxt->myDoc = nullptr;
  if (ctxt != t_parser.ctxt) {
    xmlFreeParserCtxt(ctxt);
    return;
  }
  t_parser.busy = false;
  if (reusable && ctxt->dict && xmlDictGetUsage(ctxt->dict) <= kKeptDictBytes) {
    // The reset closes the file now. The context is kept only when nothing of the parse is
    // left in it (stopped parses included): no input, no open element, namespace or entity
    // count, no attribute defaults of the document's DTD.
    xmlCtxtReset(ctxt);
    if (ctxt->inputNr == 0 && ctxt->nodeNr == 0 && ctxt->nameNr == 0 && ctxt->spaceNr == 0 &&
        ctxt->nsNr == 0 && ctxt->depth == 0 && ctxt->nbentities == 0 && ctxt->sizeentities == 0 &&
        ctxt->sizeentcopy == 0 && !ctxt->myDoc && !ctxt->attsDefault && !ctxt->attsSpecial)
      return;
  }
  t_parser.ctxt = nullptr;
  xmlFreeParserCtxt(ctxt);
}

void AppendUtf8AsWide(std::wstring& out, const char* text, std::size_t length) {
  // UTF-8 never has fewer bytes than characters: widen the ASCII run in place.
  const std::size_t old = out.size();
  out.resize(old + length);
  const std::size_t i = WidenAscii(text, length, &out[old]);
  if (i == length) return;
  out.resize(old + i);
  KvUUtf8::AppendWide(out, text + i, length - i);
}

const wchar_t* WideScratch::Convert(const char* text, std::size_t length, std::size_t* out_length) {
  if (length + 1 > m_capacity) {
    m_capacity = length + 1 > 256 ? length + 1 : 256;
    m_data.reset(new wchar_t[m_capacity]);
  }
  wchar_t* w = m_data.get();
  const std::size_t i = WidenAscii(text, length, w);
  if (i == length) {
    w[i] = 0;
    *out_length = length;
    return w;
  }
  m_slow.assign(w, i);
  KvUUtf8::AppendWide(m_slow, text + i, length - i);
  *out_length = m_slow.size();
  return m_slow.c_str();
}

BSTR Utf8ToBstr(const char* text, std::size_t length) {
  BSTR out = SysAllocStringLen(nullptr, static_cast<unsigned int>(length));
  if (!out) return nullptr;
  if (WidenAscii(text, length, out) == length) return out;
  SysFreeString(out);
  thread_local std::wstring wide;
  wide.clear();
  AppendUtf8AsWide(wide, text, length);
  return SysAllocStringLen(wide.data(), static_cast<unsigned int>(wide.size()));
}

std::string PathFromWide(const wchar_t* path, std::size_t length) {
  std::string out;
  if (path) KvUUtf8::AppendPathUtf8(out, path, length);
  if (out.compare(0, 7, "file://") == 0) {
    out.erase(0, 7);
    if (out.compare(0, 9, "localhost") == 0) out.erase(0, 9);
  }
  return out;
}

}  // namespace detail

unsigned long long SetStreamedInputLimit(unsigned long long bytes) {
  return detail::g_streamed_limit.exchange(bytes ? bytes : detail::kStreamedInputBytes);
}

unsigned long long GetStreamedInputLimit() {
  return detail::g_streamed_limit.load();
}

void RegisterClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    detail::EnsureParserPolicy();
    KvComRegisterClass(KV_UUIDOF(DOMDocument60), detail::CreateDomDocument);
    KvComRegisterClass(KV_UUIDOF(SAXXMLReader60), detail::CreateSaxReader);
    KvComRegisterClass(KV_UUIDOF(XMLSchemaCache60), detail::CreateSchemaCache);
    KvComRegisterErrorText(KVXML_E_NOT_WELL_FORMED, L"The XML document is not well-formed.");
    KvComRegisterErrorText(KVXML_E_SCHEMA_VIOLATION,
                           L"The XML document does not conform to its schema.");
    KvComRegisterErrorText(KVXML_E_SCHEMA_LOAD, L"The XML schema cannot be compiled.");
    KvComRegisterErrorText(KVXML_E_FILE_NOT_FOUND, L"The XML file cannot be opened.");
    KvComRegisterErrorText(KVXML_E_ACCESS_DENIED, L"Loading an external resource was refused.");
    KvComRegisterErrorText(KVXML_E_LIMIT, L"A limit of the XML parser was exceeded.");
    KvComRegisterErrorText(KVXML_E_ENCODING, L"The XML document has an encoding error.");
    KvComRegisterErrorText(KVXML_E_TRANSFORM, L"The XSLT transformation failed.");
    KvComRegisterErrorText(KVXML_E_NOT_STYLESHEET, L"The document is not an XSLT style sheet.");
    KvComRegisterErrorText(KVXML_E_XSLT_SECURITY,
                           L"The XSLT operation was refused by the security policy.");
    KvComRegisterErrorText(KVXML_E_XSLT_TERMINATED,
                           L"The XSLT transformation was terminated by the style sheet.");
  });
}

}  // namespace KVXML

// File: KvXmlCommon.h
// What the DOM document, the SAX reader and the schema cache share inside the parser stand-in:
// the file input, the external-load guard, the mapping of libxml2 errors to our codes and the
// UTF-8 to BSTR conversion.
#pragma once

#include <kvcom/KvCLocale.h>
#include <libxml/xmlerror.h>
#include <locale.h>
#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "KvXmlInternal.h"
#include "kernel/Errors.h"
#include "schema/SchemaLoad.h"

namespace KVXML {
namespace detail {

// What tells one state of a file from another: a file replaced, or rewritten in place with its
// size and modification time put back, differs in its inode or its change time.
struct FileStamp {
  std::string path;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  long long size = -1;
  long long mtime_ns = 0;
  long long ctime_ns = 0;
  bool operator==(const FileStamp& o) const {
    return path == o.path && device == o.device && inode == o.inode && size == o.size &&
           mtime_ns == o.mtime_ns && ctime_ns == o.ctime_ns;
  }
  bool operator!=(const FileStamp& o) const { return !(*this == o); }
};
// The file's state now; size -1 when it cannot be had.
FileStamp StampOf(const std::string& path);
FileStamp StampOf(const std::string& path, const struct stat& info);

// The bytes of one input, read once (KVXML::CreateFileSource) and shared by every parse of one
// operation. Immutable once read; its reference count is thread-safe.
class InputBytes {
 public:
  // Opens `path` once and reads it whole: a regular file by its size, anything else (a pipe, a
  // FIFO, a device) until its end, up to kStreamedInputBytes (kernel/Limits.h). Never null; a
  // failure to open or read is kept in Failure() with the code and message that a parse reports for
  // it.
  static InputBytes* ReadFile(const std::string& path);
  // Reads a foreign stream to its end (the same limit); `name` names it in messages.
  static InputBytes* ReadStream(ISequentialStream* stream, const std::string& name);
  // Opens `path` once and reads it as parses ask: the bytes its first parse reads are kept, and
  // the second parse reads them again and then the rest of the file, which is not kept. For an
  // operation whose first parse stops early (a validation's search for its schema); a third
  // parse that needs more than the kept bytes fails.
  // With `keep_first` false nothing is kept: the input can be parsed once.
  static InputBytes* OpenFile(const std::string& path, bool keep_first = true);
  // Up to `length` bytes from `at` for a parse (0: the end; -1: a read error, kept in Failure).
  int ReadAt(std::size_t at, char* out, int length);
  // A parse of the input ended.
  void ParseEnded() {
    if (m_keeping) m_keeping = false;  // an input read whole is never written: parses may share it
  }

  void AddRef() { m_refs.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  const std::string& Path() const { return m_path; }
  const ParseFailure& Failure() const { return m_failure; }
  const char* Data() const { return m_data; }
  std::size_t Size() const { return m_size; }
  // The size of the whole input as far as known beforehand (a regular file's size), else Size().
  std::size_t ExpectedSize() const { return m_expected > m_size ? m_expected : m_size; }
  // The bytes read from the input so far.
  std::size_t BytesRead() const { return m_fd >= 0 ? m_read : m_size; }
  // True when every byte is in memory and ReadAt only reads it: parses on several threads may
  // then read the input at once.
  bool HeldWhole() const { return m_fd < 0 && !m_failure.Failed(); }
  // True for an input that is no regular file (read until it ended).
  bool Streamed() const { return m_streamed; }
  // The regular file opened by OpenFile, while no parse has read from it yet; else -1.
  int UnreadFile() const { return m_fd >= 0 && !m_streamed && m_read == 0 ? m_fd : -1; }
  // The state of the regular file the bytes were read from when it was opened (size -1 for a
  // stream): a later open of the same path is the same file only while its stamp is this one.
  const FileStamp& Stamp() const { return m_stamp; }

 private:
  explicit InputBytes(std::string path) : m_path(std::move(path)) {}
  ~InputBytes();
  InputBytes(const InputBytes&) = delete;
  InputBytes& operator=(const InputBytes&) = delete;
  bool ReadAll(int fd, std::size_t expected, const char* what);
  // Opens m_path for reading: the descriptor, with `info` its state, m_streamed and m_stamp
  // set; -1 with m_failure set when it cannot be opened or is a directory.
  int Open(struct stat* info);

  std::atomic<int> m_refs{1};
  std::string m_path;
  ParseFailure m_failure;
  FileStamp m_stamp;
  char* m_data = nullptr;
  std::size_t m_size = 0;  // the bytes in m_data
  bool m_streamed = false;
  // Read as parses ask (OpenFile): the file, the bytes read from it, whether they are kept.
  int m_fd = -1;
  std::size_t m_expected = 0;
  std::size_t m_read = 0;    // from the file
  std::size_t m_passed = 0;  // handed to a parse past the kept bytes
  std::unique_ptr<char[]> m_ahead;
  std::size_t m_ahead_begin = 0;
  std::size_t m_ahead_end = 0;
  bool m_keeping = false;
  bool m_ended = false;
};

// Holds one reference to an InputBytes.
class InputRef {
 public:
  InputRef() = default;
  explicit InputRef(InputBytes* input) : m_input(input) {}  // takes the reference
  InputRef(const InputRef& other) : m_input(other.m_input) {
    if (m_input) m_input->AddRef();
  }
  InputRef& operator=(const InputRef& other) {
    InputRef copy(other);
    std::swap(m_input, copy.m_input);
    return *this;
  }
  ~InputRef() {
    if (m_input) m_input->Release();
  }
  InputBytes* operator->() const { return m_input; }
  InputBytes& operator*() const { return *m_input; }
  explicit operator bool() const { return m_input != nullptr; }

 private:
  InputBytes* m_input = nullptr;
};

// A compiled schema of the schema cache (KvXmlSax.cpp), shared read-only between threads.
struct CompiledSchema;
using SchemaHandle = std::shared_ptr<const CompiledSchema>;

// The input that a load or parse is given: a VT_BSTR path (read now), a source of ours, or a
// foreign ISequentialStream (read to its end). `schema` is set for a validating source. Empty
// with `failure` set for any other VARIANT.
InputRef InputOf(const VARIANT& source, SchemaHandle* schema, ParseFailure* failure);

// The "C" locale for the calling thread while it lives, whatever the process or the thread had
// set: libxml2 reads numbers (facets, xs:double values) with the C library, whose decimal
// separator follows the locale. The thread's own locale, or none, is back afterwards.
using ScopedCLocale = KvCLocaleScope;

// A schema validation run alongside a parse whose own handlers build something else (the DOM
// tree): Wrap puts a table in front of the builder's handlers that hands every event to the
// builder first and then to the validator. The first schema error stops the parse and is kept.
// Without a schema it does nothing.
class ValidatingBuild {
 public:
  explicit ValidatingBuild(SchemaHandle schema);
  ~ValidatingBuild();
  ValidatingBuild(const ValidatingBuild&) = delete;
  ValidatingBuild& operator=(const ValidatingBuild&) = delete;

  // The handlers and user data to create the parser with (`sax` and `user_data` themselves
  // without a schema); null with Failure() set when the validation cannot start.
  xmlSAXHandler* Wrap(xmlSAXHandler* sax, void** user_data);
  void SetParser(xmlParserCtxtPtr ctxt);
  const ParseFailure& Failure() const { return m_failure; }

  struct State;

 private:
  ScopedCLocale m_locale;
  SchemaHandle m_schema;
  std::unique_ptr<State> m_state;
  ParseFailure m_failure;
};

// True when the bytes of `input` are a valid document against `schema`: a validation with no
// handlers of the caller's, on the calling thread. False for any failure, whatever its kind.
bool InputIsValid(const InputBytes& input, const SchemaHandle& schema);

// A parser context reading the bytes of `input` with `sax` and `user_data`, as CreateFileParser
// does for a file; null with `failure` set when the input could not be read (its own failure)
// or no context can be made.
xmlParserCtxtPtr CreateInputParser(const InputBytes& input, xmlSAXHandler* sax, void* user_data,
                                   ParseFailure* failure);

// True while an error that libxml2 raised without a parser context (an encoding conversion, an
// I/O error) is handed to the parse's error handler: libxml2 is then in the middle of its input
// and stopping the parser would free what it still uses. A handler that wants the parse to end
// only marks it failed then, and stops it at its next callback.
bool ParserStopDeferred();
// While one lives, ParserStopDeferred() answers true on this thread: for errors raised from
// inside a read of the parser's input.
class ScopedStopDeferral {
 public:
  ScopedStopDeferral();
  ~ScopedStopDeferral();
  ScopedStopDeferral(const ScopedStopDeferral&) = delete;
  ScopedStopDeferral& operator=(const ScopedStopDeferral&) = delete;
};

// A local file opened for parsing. Answers a parser context reading it with `sax` (copied by
// libxml2) and `user_data`, with ParseOptions() in force; null with `failure` set when the file
// cannot be opened (KVXML_E_FILE_NOT_FOUND, KVXML_E_ACCESS_DENIED) or no context can be made.
xmlParserCtxtPtr CreateFileParser(const std::string& path, xmlSAXHandler* sax, void* user_data,
                                  ParseFailure* failure);
// Ends a parse of a context from CreateFileParser: frees its document, closes the file and
// frees the context or keeps it for the thread's next parse (never when `reusable` is false:
// a parse left by an exception).
void ReleaseFileParser(xmlParserCtxtPtr ctxt, bool reusable = true);

// xmlSAX2StartDocument for our handlers: the document it makes (the home of the DTD's
// declarations; no tree is built in it) keeps its names itself instead of referencing the
// parser's dictionary, whose reference count is guarded by libxml2's process-wide lock.
void StartParserDocument(xmlParserCtxtPtr ctxt);

// The stand-in's external-entity loader (installed by EnsureParserPolicy).
xmlParserInputPtr GuardedLoader(const char* url, const char* id, xmlParserCtxtPtr ctxt);

// The external loads of the calling thread while it lives: every load is refused unless
// `allowed_directory` (a canonical directory, or empty) or a folder below it holds the file
// actually opened. A refused load gives no content; the first refusal is kept and stops
// `parser` when one is given, and every refusal is told to the notifier when one is set.
// With a directory (a schema being compiled) loads that give no content are only recorded
// (SchemaFailures): the compiler decides, an import is skipped.
class ScopedLoadGuard {
 public:
  explicit ScopedLoadGuard(std::string allowed_directory = std::string(),
                           xmlParserCtxtPtr parser = nullptr);
  ~ScopedLoadGuard();
  ScopedLoadGuard(const ScopedLoadGuard&) = delete;
  ScopedLoadGuard& operator=(const ScopedLoadGuard&) = delete;

  void SetParser(xmlParserCtxtPtr parser) { m_parser = parser; }
  using Notifier = void (*)(void* context, const std::string& url);
  void SetNotifier(Notifier notifier, void* context) {
    m_notifier = notifier;
    m_notifier_context = context;
  }
  // The first refused load, or an empty text.
  const std::string& Refused() const { return m_refused; }
  // Every file the guard lets a load read, with its state when it was opened, is added to
  // `loaded` from now on (null: none).
  void RecordLoads(std::vector<FileStamp>* loaded) { m_loaded = loaded; }
  // The loads of a schema being compiled that gave no content, in order.
  const std::vector<SchemaLoadFailure>& SchemaFailures() const { return m_schema_failures; }
  const std::string& AllowedDirectory() const { return m_allowed; }

 private:
  friend xmlParserInputPtr GuardedLoader(const char*, const char*, xmlParserCtxtPtr);
  std::string m_allowed;
  xmlParserCtxtPtr m_parser;
  std::string m_refused;
  Notifier m_notifier = nullptr;
  void* m_notifier_context = nullptr;
  std::vector<FileStamp>* m_loaded = nullptr;
  std::vector<SchemaLoadFailure> m_schema_failures;
  ScopedLoadGuard* m_previous;
};

// libxml2's lookup of a parameter entity. A reference to an external one, which is never
// read, counts as a parameter-entity reference for the rules on undeclared entities: the
// declarations it might hold are unknown, so an undeclared entity is no longer fatal.
xmlEntityPtr ParameterEntity(xmlParserCtxtPtr ctxt, const xmlChar* name);

// The failure for a refused external load.
ParseFailure RefusedLoadFailure(const std::string& url);

// The canonical directory of a file path ("/a/b" for "/a/b/c.xsd"), empty when it cannot be
// resolved.
std::string CanonicalDirectory(const std::string& path);

// UTF-8 text as a new BSTR (null when out of memory). The text is well-formed UTF-8 from
// libxml2; anything else becomes U+FFFD.
BSTR Utf8ToBstr(const char* text, std::size_t length);
// Appends UTF-8 text to a wide buffer.
void AppendUtf8AsWide(std::wstring& out, const char* text, std::size_t length);

// A reusable buffer that turns UTF-8 pieces into wide text without allocating per piece.
class WideScratch {
 public:
  // `text` as wide characters, valid until the next call; the length in *out_length.
  const wchar_t* Convert(const char* text, std::size_t length, std::size_t* out_length);

 private:
  std::unique_ptr<wchar_t[]> m_data;
  std::size_t m_capacity = 0;
  std::wstring m_slow;
};

// A path given as wide text, as UTF-8; "file://" URLs become plain paths.
std::string PathFromWide(const wchar_t* path, std::size_t length);

}  // namespace detail
}  // namespace KVXML

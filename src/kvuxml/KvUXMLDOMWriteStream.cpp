// File: src/kvuxml/KvUXMLDOMWriteStream.cpp
// The write stream: markup, names and escaped UTF-8 text go as bytes through an own buffer to a
// temporary file beside the target, which Close moves over the target once every write has
// succeeded.
#include <fcntl.h>
#include <kvodyplugin/KvOpState.h>
#include <kvutil/KvUFileReplace.h>
#include <kvutil/KvUServices.h>
#include <kvuxml/KvUXMLDOMWriteStream.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <exception>
#include <utility>

namespace {

const wchar_t kSchemaInstanceNamespace[] = L"http://www.w3.org/2001/XMLSchema-instance";
const char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n";

// XML 1.0 (fifth edition) name characters. Element and attribute names are checked so that a
// stray blank, quote or angle bracket in a name cannot make the file malformed.
// Bit c of the masks: the ASCII character c may start a name, or stand in one.
constexpr std::uint64_t kLetters = 0x3FFFFFFull;  // 26 bits
constexpr std::uint64_t kStartLow = 1ull << ':';
constexpr std::uint64_t kStartHigh =
    (kLetters << ('A' - 64)) | (1ull << ('_' - 64)) | (kLetters << ('a' - 64));
constexpr std::uint64_t kNameLow = kStartLow | (1ull << '-') | (1ull << '.') | (0x3FFull << '0');
constexpr std::uint64_t kNameHigh = kStartHigh;

inline bool AsciiIn(std::uint64_t low, std::uint64_t high, std::uint32_t c) {
  return ((c < 64 ? low >> c : high >> (c - 64)) & 1) != 0;
}

bool IsNameStartChar(wchar_t c) {
  if (static_cast<std::uint32_t>(c) < 0x80)
    return AsciiIn(kStartLow, kStartHigh, static_cast<std::uint32_t>(c));
  return (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) ||
         (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) ||
         (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
         (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) ||
         (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0xEFFFF);
}

bool IsNameChar(wchar_t c) {
  if (static_cast<std::uint32_t>(c) < 0x80)
    return AsciiIn(kNameLow, kNameHigh, static_cast<std::uint32_t>(c));
  return IsNameStartChar(c) || c == 0xB7 || (c >= 0x300 && c <= 0x36F) ||
         (c >= 0x203F && c <= 0x2040);
}

// The length of `name` when it is an XML name, else 0.
std::size_t NameLength(const wchar_t* name) {
  if (!name || !IsNameStartChar(name[0])) return 0;
  const wchar_t* p = name + 1;
  for (; *p; ++p)
    if (!IsNameChar(*p)) return 0;
  return static_cast<std::size_t>(p - name);
}

bool IsXmlName(const wchar_t* name) {
  return NameLength(name) != 0;
}

// Sets `text` to the decimal digits of `value`, with a minus sign when negative: the text of
// "%d" and "%I64u".
template <class T>
void SetDecimalText(KvUWideStringBuffer* text, T value) {
  char digits[24] = {};
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  const auto n = static_cast<std::size_t>(end - digits);
  // Shortening stays in line; only a text longer than the one before calls the library.
  std::wstring& wide = text->Str();
  if (wide.size() < n)
    wide.append(n - wide.size(), L'0');
  else
    wide.erase(n);
  wchar_t* const out = &wide[0];
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<wchar_t>(digits[i]);
}

// A line feed and up to 128 blanks of indentation.
const char kLineAndBlanks[] =
    "\n                                                                "
    "                                                                ";
constexpr std::int32_t kMaxLineBlanks = sizeof kLineAndBlanks - 2;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction, opening and closing

KvUXMLDOMWriteStream::KvUXMLDOMWriteStream(KvOpState* state, bool keep_locale)
    : m_keep_locale(keep_locale) {
  if (!state) return;
  m_state = state;
  state->GetNameDict()->AttachToXMLDOMStream(this);
}

KvUXMLDOMWriteStream::~KvUXMLDOMWriteStream() {
  if (!m_file) return;
  if (std::uncaught_exceptions() > m_uncaught_at_open) {
    // Destroyed while an exception unwinds: the document is incomplete, keep the previous file.
    m_filename = KvUWideString();
    FinishFile(false);
    RestoreLocale();
    return;
  }
  Close();
}

bool KvUXMLDOMWriteStream::Open(const wchar_t* filename, KvUQDFileVersion::FileVersion version,
                                const wchar_t* stylesheet) {
  if (static_cast<std::int32_t>(version) <
      static_cast<std::int32_t>(KvUXMLStream::GetEarliestVersion()))
    return false;
  if (m_file || !filename) return false;
  m_version = version;

  if (!m_keep_locale) {
    m_saved_locale = std::setlocale(LC_ALL, nullptr);
    std::setlocale(LC_ALL, "C");
  }
  std::FILE* file = m_replace.Open(KvUUtf8::ToUtf8(filename).c_str());
  if (!file) {
    RestoreLocale();
    return false;
  }
  std::setvbuf(file, nullptr, _IONBF, 0);  // the stream's own buffer is the only one
  m_file = file;
  m_filename = filename;
  if (!m_buffer) m_buffer.reset(new char[kBufferSize]);
  m_buffer_used = 0;
  m_write_failed = false;
  m_write_error = 0;
  m_written = 0;
  m_writeback_started = 0;
  m_uncaught_at_open = std::uncaught_exceptions();
  // A reopened stream starts a new document.
  m_depth = 0;  // the slots of the element stack are kept for their names' storage
  m_start_tag_closed = false;
  m_after_character_data = false;
  m_root_done = false;

  Put(kDeclaration, sizeof kDeclaration - 1);
  if (stylesheet) {
    static const char kStylesheet[] = "<?xml-stylesheet type=\"text/xsl\" href=\"";
    Put(kStylesheet, sizeof kStylesheet - 1);
    KvUXMLStream::Sanitise(stylesheet, &m_utf8);
    Put(m_utf8);
    Put("\"?>\n", 4);
  }
  return true;
}

bool KvUXMLDOMWriteStream::Open(const KvUWideString& filename,
                                KvUQDFileVersion::FileVersion version, const wchar_t* stylesheet) {
  return Open(filename.GetString(), version, stylesheet);
}

bool KvUXMLDOMWriteStream::Open(const KvUWideStringBuffer& filename,
                                KvUQDFileVersion::FileVersion version, const wchar_t* stylesheet) {
  return Open(filename.GetString(), version, stylesheet);
}

void KvUXMLDOMWriteStream::Close() {
  if (m_depth > 0) {
    KvUSysError::LogUTF8String("Warning, KvUXMLDOMWriteStream::Close called with ");
    KvUError::LogNat64(static_cast<std::uint64_t>(m_depth));
    KvUSysError::LogUTF8String(" elements still on stack, file will probably be malformed.");
  }
  m_filename = KvUWideString();
  if (m_file) {
    FlushElement();
    FinishFile(true);
  }
  RestoreLocale();
  m_file = nullptr;
}

void KvUXMLDOMWriteStream::FinishFile(bool commit) {
  FlushBuffer();
  const bool replace = m_replace.Replaces();
  if (m_write_failed) m_replace.NoteWriteFailure(m_write_error);
  m_file = nullptr;
  if (!commit) {
    m_replace.Discard();
    KvUError::Log(
        "Warning, KvUXMLDOMWriteStream destroyed during an exception; \"%s\" is left "
        "as it was.",
        m_replace.GetTarget().c_str());
    return;
  }
  if (!m_replace.Commit()) {
    NoteWriteFailure(m_replace.GetError());
    KvUError::Log("Error, KvUXMLDOMWriteStream could not save \"%s\" (%s); %s",
                  m_replace.GetTarget().c_str(), std::strerror(m_write_error),
                  replace ? "the previous file is left as it was." : "the file is incomplete.");
  }
}

void KvUXMLDOMWriteStream::RestoreLocale() {
  if (m_keep_locale || !m_saved_locale.GetString()) return;
  std::setlocale(LC_ALL, m_saved_locale.GetString());
  m_saved_locale = KvUString();
}

// ---------------------------------------------------------------------------------------------
// Output

void KvUXMLDOMWriteStream::NoteWriteFailure(int error) {
  if (m_write_failed) return;
  m_write_failed = true;
  m_write_error = error ? error : EIO;
}

void KvUXMLDOMWriteStream::FlushBuffer() {
  if (m_buffer_used == 0) return;
  if (m_file && !m_write_failed) {
    errno = 0;
    if (::fwrite_unlocked(m_buffer.get(), 1, m_buffer_used, m_file) != m_buffer_used)
      NoteWriteFailure(errno);
    m_written += m_buffer_used;
    StartWriteback();
  }
  m_buffer_used = 0;
}

void KvUXMLDOMWriteStream::StartWriteback() {
  // Every few megabytes the disk is asked to start writing what the temporary holds, so that
  // writing overlaps with formatting; this only starts the writes and waits for nothing.
  constexpr std::uint64_t kWritebackStep = 4u << 20;
  if (!m_replace.Replaces() || m_written - m_writeback_started < kWritebackStep) return;
  ::sync_file_range(::fileno(m_file), static_cast<off64_t>(m_writeback_started),
                    static_cast<off64_t>(m_written - m_writeback_started), SYNC_FILE_RANGE_WRITE);
  m_writeback_started = m_written;
}

void KvUXMLDOMWriteStream::PutLong(const char* text, std::size_t length) {
  FlushBuffer();
  if (length < kBufferSize) {
    std::memcpy(m_buffer.get(), text, length);
    m_buffer_used = length;
    return;
  }
  if (m_file && !m_write_failed) {
    errno = 0;
    if (::fwrite_unlocked(text, 1, length, m_file) != length) NoteWriteFailure(errno);
    m_written += length;
    StartWriteback();
  }
}

void KvUXMLDOMWriteStream::PutText(const wchar_t* text, std::size_t length) {
  if (!text) return;
  // Escaped straight into the buffer, in pieces that surely fit: a character's text does not
  // depend on its neighbours.
  constexpr std::size_t kMax = KvUXMLStream::kMaxSanitisedBytes;
  while (length > 0) {
    std::size_t room = kBufferSize - m_buffer_used;
    if (room / kMax < length && room / kMax < kPiece) {
      FlushBuffer();
      room = kBufferSize;
    }
    const std::size_t n = length < room / kMax ? length : room / kMax;
    char* const out = m_buffer.get() + m_buffer_used;
    m_buffer_used += static_cast<std::size_t>(KvUXMLStream::SanitiseTo(out, text, n) - out);
    text += n;
    length -= n;
  }
}

void KvUXMLDOMWriteStream::PutText(const char* text) {
  const std::size_t length = text ? std::strlen(text) : 0;
  if (length <= kBufferSize - m_buffer_used) {
    char* out = m_buffer.get() + m_buffer_used;
    std::size_t i = 0;
    for (; i < length; ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c < 0x20 || c > 0x7E || c == '&' || c == '<' || c == '>' || c == '"') break;
      out[i] = static_cast<char>(c);
    }
    if (i == length) {
      m_buffer_used += length;
      return;
    }
  }
  KvUXMLStream::Sanitise(text, &m_utf8);
  Put(m_utf8);
}

void KvUXMLDOMWriteStream::PutBlanks(std::int32_t count) {
  static const char kBlanks[] = "                                                                ";
  constexpr std::int32_t kMax = sizeof kBlanks - 1;
  while (count > 0) {
    const std::int32_t n = count < kMax ? count : kMax;
    Put(kBlanks, static_cast<std::size_t>(n));
    count -= n;
  }
}

void KvUXMLDOMWriteStream::PutName(const wchar_t* name, std::size_t length) {
  if (length > kBufferSize - m_buffer_used) FlushBuffer();
  if (length <= kBufferSize - m_buffer_used) {
    // ASCII names, the usual ones, are copied straight into the buffer.
    char* out = m_buffer.get() + m_buffer_used;
    std::size_t i = 0;
    for (; i < length && static_cast<std::uint32_t>(name[i]) < 0x80; ++i)
      out[i] = static_cast<char>(name[i]);
    if (i == length) {
      m_buffer_used += length;
      return;
    }
  }
  m_utf8.SetEmptyString();
  KvUUtf8::AppendUtf8(m_utf8.Str(), name, length);
  Put(m_utf8);
}

bool KvUXMLDOMWriteStream::PutCheckedName(const wchar_t* name) {
  if (!name || !IsNameStartChar(name[0])) return false;
  if (kBufferSize - m_buffer_used < kNameReserve) FlushBuffer();
  // Checked and copied in one pass while the name is short ASCII; the output only counts once
  // the whole name has passed.
  char* const start = m_buffer.get() + m_buffer_used;
  char* out = start;
  char* const limit = start + kNameReserve;
  *out++ = static_cast<char>(name[0]);
  const wchar_t* p = name + 1;
  for (; *p && out < limit; ++p) {
    const wchar_t c = *p;
    if (static_cast<std::uint32_t>(c) >= 0x80) break;
    if (!IsNameChar(c)) return false;
    *out++ = static_cast<char>(c);
  }
  if (!*p && static_cast<std::uint32_t>(name[0]) < 0x80) {
    m_buffer_used += static_cast<std::size_t>(out - start);
    return true;
  }
  if (!IsXmlName(name)) return false;
  PutName(name, std::wcslen(name));
  return true;
}

char* KvUXMLDOMWriteStream::CopyShortAsciiName(char* out, const wchar_t* name) {
  if (!name || static_cast<std::uint32_t>(name[0]) >= 0x80 ||
      !AsciiIn(kStartLow, kStartHigh, static_cast<std::uint32_t>(name[0])))
    return nullptr;
  char* const limit = out + kNameReserve;
  *out++ = static_cast<char>(name[0]);
  for (const wchar_t* p = name + 1;; ++p) {
    const auto c = static_cast<std::uint32_t>(*p);
    if (c == 0) return out;
    if (c >= 0x80 || out == limit || !AsciiIn(kNameLow, kNameHigh, c)) return nullptr;
    *out++ = static_cast<char>(c);
  }
}

bool KvUXMLDOMWriteStream::PutAttributeName(const wchar_t* name) {
  if (kBufferSize - m_buffer_used < kNameReserve + 1) FlushBuffer();
  m_buffer[m_buffer_used++] = ' ';
  if (PutCheckedName(name)) return true;
  --m_buffer_used;  // the blank, still in the buffer
  return false;
}

void KvUXMLDOMWriteStream::FlushElement() {
  if (m_start_tag_closed) return;
  m_start_tag_closed = true;
  if (m_depth == 0) return;
  if (Top().empty)
    Put("/>", 2);
  else
    Put('>');
}

void KvUXMLDOMWriteStream::NewlineAndIndent() {
  const std::int32_t blanks = m_indent_width * m_depth;
  if (blanks >= 0 && blanks < 32 && kBufferSize - m_buffer_used >= 32) {
    // The usual shallow indent: one fixed-size copy, of which 1 + blanks bytes count.
    std::memcpy(m_buffer.get() + m_buffer_used, kLineAndBlanks, 32);
    m_buffer_used += 1 + static_cast<std::size_t>(blanks);
    return;
  }
  if (blanks <= kMaxLineBlanks) {
    Put(kLineAndBlanks, 1 + static_cast<std::size_t>(blanks < 0 ? 0 : blanks));
    return;
  }
  Put('\n');
  PutBlanks(blanks);
}

// ---------------------------------------------------------------------------------------------
// Document and elements

bool KvUXMLDOMWriteStream::GetElementPath(KvUWideStringBuffer* path) {
  path->SetEmptyString();
  for (std::int32_t i = 0; i < m_depth; ++i) {
    path->Append(m_element_stack[static_cast<std::size_t>(i)].name.GetString());
    path->Append(L'.');
  }
  return true;
}

void KvUXMLDOMWriteStream::MakeSchemaLocation(KvUWideStringBuffer* location) {
  KvUWideStringBuffer schema;
  if (KvUXMLStream::GetVersionSchema(GetVersion(), &schema))
    KvUXMLStream::MakeSchemaLocation(schema.GetString(), location);
}

bool KvUXMLDOMWriteStream::BeginDocument(const wchar_t* root, bool schema_location) {
  if (m_error_code != NoError) return false;
  KvUWideString ns(kSchemaInstanceNamespace);
  KvUWideStringBuffer location;
  MakeSchemaLocation(&location);
  if (!BeginElementInner(root, false)) return false;
  if (!AttributeReq(L"xmlns:xsi", &ns)) return false;
  if (schema_location && !location.IsEmpty() &&
      !AttributeReq(L"xsi:noNamespaceSchemaLocation", &location))
    return false;
  return true;
}

bool KvUXMLDOMWriteStream::EndDocument(const wchar_t* root) {
  if (m_error_code != NoError) return false;
  return EndElement(root);
}

bool KvUXMLDOMWriteStream::BeginElement(const wchar_t* name, bool optional) {
  return BeginElementInner(name, optional);
}

bool KvUXMLDOMWriteStream::BeginElementInner(const wchar_t* name, bool /*optional*/) {
  if (m_error_code != NoError) return false;
  // Nothing to write to, or a second document element: refused, nothing written.
  if (!m_file || (m_depth == 0 && m_root_done)) return false;
  if (!name || !IsNameStartChar(name[0])) return false;
  // Slots above the depth keep the names and tags of elements closed before; a name is often
  // the same again ("face" after "face"), and otherwise its storage is reused. One pass checks
  // the name and compares it with the slot's.
  if (static_cast<std::size_t>(m_depth) == m_element_stack.GetCount()) m_element_stack.Emplace();
  OpenElement& element = m_element_stack[static_cast<std::size_t>(m_depth)];
  const wchar_t* held = element.name.GetString();
  const std::size_t held_length = element.name.GetLength();
  bool same = held != nullptr;
  std::size_t length = 0;
  for (; name[length]; ++length) {
    if (length > 0 && !IsNameChar(name[length])) return false;
    same = same && length < held_length && held[length] == name[length];
  }
  if (!same || length != held_length) {
    std::swap(element.name, element.spare_name);
    std::swap(element.tags, element.spare_tags);
    if (!element.name.GetString() || element.name.GetLength() != length ||
        std::wmemcmp(element.name.GetString(), name, length) != 0) {
      element.name.SetString(name, length);
      MakeTags(element.name, m_depth, &element.tags);
    }
  }

  // The parent now has a child: a start tag of its still pending ends with ">" (FlushElement).
  if (m_depth > 0) {
    Top().empty = false;
    if (!m_start_tag_closed) Put('>');
  }
  element.empty = true;

  if (element.tags.line_length == 0) NewlineAndIndent();
  PutTag(element.tags.bytes.data(), element.tags.start_length);
  m_start_tag_closed = false;
  ++m_depth;
  return true;
}

void KvUXMLDOMWriteStream::MakeTags(const KvUWideString& name, std::int32_t depth,
                                    ElementTags* tags) const {
  const std::int32_t blanks = m_indent_width * depth;
  const bool line = blanks >= 0 && blanks <= kMaxTagIndent;
  const std::size_t line_length = line ? 1 + static_cast<std::size_t>(blanks) : 0;
  std::string& bytes = tags->bytes;
  bytes.clear();
  if (line) {
    bytes += '\n';
    bytes.append(line_length - 1, ' ');
  }
  bytes += '<';
  KvUUtf8::AppendUtf8(bytes, name.GetString(), name.GetLength());
  tags->line_length = static_cast<std::uint32_t>(line_length);
  tags->start_length = static_cast<std::uint32_t>(bytes.size());
  if (line) {
    bytes += '\n';
    bytes.append(line_length - 1, ' ');
  }
  bytes += "</";
  KvUUtf8::AppendUtf8(bytes, name.GetString(), name.GetLength());
  bytes += '>';
  tags->end_length = static_cast<std::uint32_t>(bytes.size()) - tags->start_length;
  bytes.append(kTagCopy, '\0');
}

bool KvUXMLDOMWriteStream::BeginUnknownElement(KvUWideStringBuffer* /*name*/) {
  KvUSysError::LogUTF8String("BeginUnknownElement called on XML write stream.");
  return false;
}

bool KvUXMLDOMWriteStream::EndElement(const wchar_t* /*name*/) {
  if (m_error_code != NoError) return false;
  if (!m_file || m_depth == 0) return false;
  FlushElement();
  --m_depth;
  const OpenElement& element = m_element_stack[static_cast<std::size_t>(m_depth)];
  if (!element.empty) {
    const ElementTags& tags = element.tags;
    const char* tag = tags.bytes.data() + tags.start_length;
    std::size_t length = tags.end_length;
    if (m_after_character_data) {
      // The end tag follows the text directly.
      tag += tags.line_length;
      length -= tags.line_length;
    } else if (tags.line_length == 0) {
      NewlineAndIndent();
    }
    PutTag(tag, length);
  }
  m_after_character_data = false;
  if (m_depth == 0) m_root_done = true;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Text

bool KvUXMLDOMWriteStream::StringAttribute(const wchar_t* name, const wchar_t* value) {
  return StringAttribute(name, value, value ? std::wcslen(value) : 0);
}

bool KvUXMLDOMWriteStream::StringAttribute(const wchar_t* name, const wchar_t* value,
                                           std::size_t length) {
  if (m_error_code != NoError) return false;
  // An attribute needs an element to stand in, and a valid name to stay well-formed.
  if (!m_file || m_depth == 0) return false;
  // The usual case in one piece: a short ASCII name and a value that fit the buffer.
  constexpr std::size_t kMax = KvUXMLStream::kMaxSanitisedBytes;
  if (value && length <= kPiece) {
    const std::size_t need = kNameReserve + 4 + kMax * length;
    if (kBufferSize - m_buffer_used < need) FlushBuffer();
    char* const start = m_buffer.get() + m_buffer_used;
    *start = ' ';
    if (char* out = CopyShortAsciiName(start + 1, name)) {
      out[0] = '=';
      out[1] = '"';
      out = KvUXMLStream::SanitiseTo(out + 2, value, length);
      *out++ = '"';
      m_buffer_used += static_cast<std::size_t>(out - start);
      return true;
    }
  }
  if (!PutAttributeName(name)) return false;
  Put("=\"", 2);
  PutText(value, length);
  Put('"');
  return true;
}

bool KvUXMLDOMWriteStream::StringAttribute(const wchar_t* name, const char* value) {
  if (m_error_code != NoError) return false;
  if (!m_file || m_depth == 0) return false;
  if (kBufferSize - m_buffer_used < kNameReserve + 3) FlushBuffer();
  char* const start = m_buffer.get() + m_buffer_used;
  *start = ' ';
  if (char* out = CopyShortAsciiName(start + 1, name)) {
    out[0] = '=';
    out[1] = '"';
    m_buffer_used += static_cast<std::size_t>(out + 2 - start);
  } else {
    if (!PutAttributeName(name)) return false;
    Put("=\"", 2);
  }
  PutText(value);
  Put('"');
  return true;
}

bool KvUXMLDOMWriteStream::StringCharacterData(const wchar_t* text) {
  return StringCharacterData(text, text ? std::wcslen(text) : 0);
}

bool KvUXMLDOMWriteStream::StringCharacterData(const wchar_t* text, std::size_t length) {
  if (!m_file || m_depth == 0) return false;
  Top().empty = false;
  m_after_character_data = true;
  FlushElement();
  if (m_error_code != NoError) return false;
  PutText(text, length);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Wide strings

bool KvUXMLDOMWriteStream::AttributeOpt(const wchar_t* name, KvUWideStringBuffer* value,
                                        const wchar_t* /*def*/) {
  if (!value) return false;
  return StringAttribute(name, value->GetString(), value->GetLength());
}

bool KvUXMLDOMWriteStream::AttributeOpt(const wchar_t* name, KvUWideString* value,
                                        const wchar_t* /*def*/) {
  if (!value) return false;
  return StringAttribute(name, value->GetString(), value->GetLength());
}

bool KvUXMLDOMWriteStream::AttributeReq(const wchar_t* name, KvUWideStringBuffer* value) {
  return AttributeOpt(name, value, L"");
}

bool KvUXMLDOMWriteStream::AttributeReq(const wchar_t* name, KvUWideString* value) {
  return AttributeOpt(name, value, L"");
}

bool KvUXMLDOMWriteStream::CharacterDataOpt(KvUWideStringBuffer* value, const wchar_t* /*def*/) {
  if (!value) return false;
  return StringCharacterData(value->GetString(), value->GetLength());
}

bool KvUXMLDOMWriteStream::CharacterDataOpt(KvUWideString* value, const wchar_t* /*def*/) {
  if (!value) return false;
  return StringCharacterData(value->GetString(), value->GetLength());
}

bool KvUXMLDOMWriteStream::CharacterDataReq(KvUWideStringBuffer* value) {
  return CharacterDataOpt(value, L"");
}

bool KvUXMLDOMWriteStream::CharacterDataReq(KvUWideString* value) {
  return CharacterDataOpt(value, L"");
}

// ---------------------------------------------------------------------------------------------
// Typed values: each becomes text in m_value_text and goes on to the wide string writers.

bool KvUXMLDOMWriteStream::AttributeOpt(const wchar_t* name, KvUStringBuffer* value,
                                        const char* /*def*/) {
  if (!value) return false;
  return StringAttribute(name, value->GetString());
}

bool KvUXMLDOMWriteStream::AttributeOpt(const wchar_t* name, KvUString* value,
                                        const char* /*def*/) {
  if (!value) return false;
  return StringAttribute(name, value->GetString());
}

bool KvUXMLDOMWriteStream::AttributeOpt(const wchar_t* name, std::uint64_t* value,
                                        std::uint64_t /*def*/) {
  if (m_error_code != NoError || !value) return false;
  SetDecimalText(&m_value_text, *value);
  return AttributeOpt(name, &m_value_text, nullptr);
}

bool KvUXMLDOMWriteStream::AttributeOpt(const wchar_t* name, std::int32_t* value,
                                        std::int32_t /*def*/) {
  if (m_error_code != NoError || !value) return false;
  SetDecimalText(&m_value_text, *value);
  return AttributeOpt(name, &m_value_text, nullptr);
}

bool KvUXMLDOMWriteStream::AttributeOpt(const wchar_t* name, double* value, double /*def*/) {
  if (m_error_code != NoError || !value) return false;
  m_value_text.FormatLocalizedFloat(*value, m_float_precision, true);
  return AttributeOpt(name, &m_value_text, nullptr);
}

bool KvUXMLDOMWriteStream::AttributeOpt(const wchar_t* name, bool* value, bool /*def*/) {
  if (m_error_code != NoError || !value) return false;
  m_value_text.Str().clear();
  m_value_text.Str().push_back(*value ? L'1' : L'0');
  return AttributeOpt(name, &m_value_text, nullptr);
}

bool KvUXMLDOMWriteStream::AttributeReq(const wchar_t* name, KvUStringBuffer* value) {
  return AttributeOpt(name, value, "");
}

bool KvUXMLDOMWriteStream::AttributeReq(const wchar_t* name, KvUString* value) {
  return AttributeOpt(name, value, "");
}

bool KvUXMLDOMWriteStream::AttributeReq(const wchar_t* name, std::uint64_t* value) {
  return AttributeOpt(name, value, std::uint64_t{0});
}

bool KvUXMLDOMWriteStream::AttributeReq(const wchar_t* name, std::int32_t* value) {
  return AttributeOpt(name, value, std::int32_t{0});
}

bool KvUXMLDOMWriteStream::AttributeReq(const wchar_t* name, double* value) {
  return AttributeOpt(name, value, 0.0);
}

bool KvUXMLDOMWriteStream::AttributeReq(const wchar_t* name, bool* value) {
  return AttributeOpt(name, value, false);
}

bool KvUXMLDOMWriteStream::CharacterDataOpt(std::int32_t* value, std::int32_t /*def*/) {
  if (m_error_code != NoError || !value) return false;
  SetDecimalText(&m_value_text, *value);
  return CharacterDataOpt(&m_value_text, nullptr);
}

bool KvUXMLDOMWriteStream::CharacterDataOpt(double* value, double /*def*/) {
  if (m_error_code != NoError || !value) return false;
  m_value_text.FormatLocalizedFloat(*value, m_float_precision, true);
  return CharacterDataOpt(&m_value_text, nullptr);
}

bool KvUXMLDOMWriteStream::CharacterDataReq(std::int32_t* value) {
  return CharacterDataOpt(value, std::int32_t{0});
}

bool KvUXMLDOMWriteStream::CharacterDataReq(double* value) {
  return CharacterDataOpt(value, 0.0);
}

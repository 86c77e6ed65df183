// File: src/kvuxml/KvUXMLDOMWriteStream.cpp
// The write stream: markup, names and escaped UTF-8 text go as bytes through an own buffer to a
// temporary file beside the target, which Close moves over the target once every write has
// succeeded.
#include <fcntl.h>
#include <kvodyplugin/KvOpState.h>
#include <kvutil/KvUArray.h>
#include <kvutil/KvUFileReplace.h>
#include <kvutil/KvUServices.h>
#include <kvuxml/KvUXMLDOMWriteStream.h>
#include <kvxml/KVXML.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "KvUXMLDOMWriteStreamSeam.h"
#include "KvUXMLThreadLocale.h"

namespace {

const wchar_t kSchemaInstanceNamespace[] = L"http://www.w3.org/2001/XMLSchema-instance";
// The two namespaces that the prefixes "xml" and "xmlns" are bound to by definition.
const wchar_t kXmlNamespace[] = L"http://www.w3.org/XML/1998/namespace";
constexpr std::size_t kXmlNamespaceLength = sizeof kXmlNamespace / sizeof(wchar_t) - 1;
const wchar_t kXmlnsNamespace[] = L"http://www.w3.org/2000/xmlns/";
constexpr std::size_t kXmlnsNamespaceLength = sizeof kXmlnsNamespace / sizeof(wchar_t) - 1;
const char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n";

// XML 1.0 (fifth edition) name characters. Element and attribute names are checked so that a
// stray blank, quote or angle bracket in a name cannot make the file malformed.
// The classes of the ASCII characters, one table entry each: kStart for those that may start a
// name, kName for those that may stand in one, the colon apart (a name with a colon takes the
// long way, where its prefix is checked).
enum : std::uint8_t { kStart = 1, kName = 2, kColon = 4 };
struct AsciiNameTable {
  std::uint8_t classes[128] = {};
  constexpr AsciiNameTable() {
    for (int c = 'A'; c <= 'Z'; ++c) classes[c] = kStart | kName;
    for (int c = 'a'; c <= 'z'; ++c) classes[c] = kStart | kName;
    classes[static_cast<unsigned char>('_')] = kStart | kName;
    for (int c = '0'; c <= '9'; ++c) classes[c] = kName;
    classes[static_cast<unsigned char>('-')] = kName;
    classes[static_cast<unsigned char>('.')] = kName;
    classes[static_cast<unsigned char>(':')] = kColon;
  }
};
constexpr AsciiNameTable kAsciiName;

inline bool AsciiIn(std::uint8_t classes, std::uint32_t c) {
  return (kAsciiName.classes[c] & classes) != 0;
}

[[gnu::noinline]] bool IsWideNameStartChar(wchar_t c) {
  return (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) ||
         (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) ||
         (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
         (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) ||
         (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0xEFFFF);
}

inline bool IsNameStartChar(wchar_t c) {
  if (static_cast<std::uint32_t>(c) < 0x80)
    return AsciiIn(kStart | kColon, static_cast<std::uint32_t>(c));
  return IsWideNameStartChar(c);
}

bool IsNameChar(wchar_t c) {
  if (static_cast<std::uint32_t>(c) < 0x80)
    return AsciiIn(kName | kColon, static_cast<std::uint32_t>(c));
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

// Checks that `name` is an XML name and finds its first colon and the number of its colons.
// False when it is no XML name.
bool ScanName(const wchar_t* name, std::size_t* length, std::size_t* colon, std::size_t* colons) {
  if (!name || !IsNameStartChar(name[0])) return false;
  std::size_t first = 0;
  std::size_t count = name[0] == L':' ? 1 : 0;
  std::size_t n = 1;
  for (;; ++n) {
    const wchar_t c = name[n];
    if (c == 0) break;
    if (c == L':') {
      if (count++ == 0) first = n;
    } else if (!IsNameChar(c)) {
      return false;
    }
  }
  *length = n;
  *colon = first;
  *colons = count;
  return true;
}

// A name with colons is a qualified name when it has one, with a prefix before it and a local
// name that starts as a name does after it.
bool IsQualifiedName(const wchar_t* name, std::size_t length, std::size_t colon,
                     std::size_t colons) {
  return colons == 1 && colon > 0 && colon + 1 < length && IsNameStartChar(name[colon + 1]);
}

bool SameText(const wchar_t* a, std::size_t a_length, const wchar_t* b, std::size_t b_length) {
  return a_length == b_length && std::wmemcmp(a, b, a_length) == 0;
}

std::uint32_t HashName(const wchar_t* name, std::size_t length) {
  std::uint32_t h = 2166136261u;  // FNV-1a
  for (std::size_t i = 0; i < length; ++i)
    h = (h ^ static_cast<std::uint32_t>(name[i])) * 16777619u;
  return h;
}

// Codes of refused calls: a call that would make a file that does not load again, or loads as
// something else; a call that needs an open element (or an open file) where there is none; a
// call of Open that the stream's state does not allow.
constexpr KvUXMLDOMStream::ErrorCode kRefusedText = KvUXMLDOMStream::ParsingFailed;
constexpr KvUXMLDOMStream::ErrorCode kRefusedNoElement = KvUXMLDOMStream::NoDocumentElement;
constexpr KvUXMLDOMStream::ErrorCode kRefusedOpen = KvUXMLDOMStream::ComCallFailed;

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

// The text of a double, as KvUWideStringBuffer::FormatFloatText writes it, in `out` (room for
// kFloatTextSize bytes); answers its length. The usual case, a magnitude from 1 up to 10 to the
// power `precision` (at most 15), is decided here without the shortest digits being worked out
// and read back: let e be the exponent of the leading decimal digit and d = precision - 1 - e.
// The value has a text of at most `precision` significant digits exactly when m / 10^d gives it
// back, m being the value times 10^d rounded to an integer (powers of ten up to 10^15 and
// integers below 2^53 are exact doubles, so the division rounds as reading the text does, and
// below 2^50 the value's rounding interval holds at most one such m). Such an m, its trailing
// zeros dropped, is the shortest text, laid out as "%g" does. Otherwise the shortest text has
// more digits than `precision` and is the text. Everything else goes the general way.
std::size_t FormatFloat(double value, std::int32_t precision, char* out) {
  static constexpr double kPowers[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                       1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  const double magnitude = std::fabs(value);
  if (precision < 1 || precision > 15 || !(magnitude >= 1.0) || magnitude >= kPowers[precision])
    return KvUWideStringBuffer::FormatFloatText(value, precision, out);
  std::int32_t e = 0;
  while (e + 1 < precision && magnitude >= kPowers[e + 1]) ++e;
  const std::int32_t d = precision - 1 - e;
  const double scaled = std::nearbyint(magnitude * kPowers[d]);
  if (scaled / kPowers[d] != magnitude)
    return static_cast<std::size_t>(std::to_chars(out, out + 64, value).ptr - out);
  char* o = out;
  if (value < 0) *o++ = '-';
  // `precision` digits, of which the first e + 1 are the integer part.
  char digits[24];
  std::to_chars(digits, digits + sizeof digits, static_cast<std::uint64_t>(scaled));
  std::int32_t count = precision;
  while (count > e + 1 && digits[count - 1] == '0') --count;
  std::memcpy(o, digits, static_cast<std::size_t>(e) + 1);
  o += e + 1;
  if (count > e + 1) {
    *o++ = '.';
    std::memcpy(o, digits + e + 1, static_cast<std::size_t>(count - e - 1));
    o += count - e - 1;
  }
  return static_cast<std::size_t>(o - out);
}

// The decimal digits of `value` at `out` (room for 24 bytes); answers their end.
char* DecimalText(char* out, std::int32_t value) {
  return std::to_chars(out, out + 24, value).ptr;
}

// "00" to "99".
struct DigitPairs {
  char pairs[200] = {};
  constexpr DigitPairs() {
    for (int i = 0; i < 100; ++i) {
      pairs[2 * i] = static_cast<char>('0' + i / 10);
      pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
  }
};
constexpr DigitPairs kDigitPairs;

// Exactly eight digits of `value` (below 10^8), leading zeros included, in 32-bit steps.
char* EightDigits(char* out, std::uint32_t value) {
  const std::uint32_t high = value / 10000;
  const std::uint32_t low = value % 10000;
  std::memcpy(out, kDigitPairs.pairs + 2 * (high / 100), 2);
  std::memcpy(out + 2, kDigitPairs.pairs + 2 * (high % 100), 2);
  std::memcpy(out + 4, kDigitPairs.pairs + 2 * (low / 100), 2);
  std::memcpy(out + 6, kDigitPairs.pairs + 2 * (low % 100), 2);
  return out + 8;
}

// A 64-bit value as std::to_chars writes it, in blocks of eight digits: one 64-bit division
// per block instead of one per pair of digits.
char* DecimalText(char* out, std::uint64_t value) {
  constexpr std::uint64_t kBlock = 100000000;
  if (value < kBlock) return std::to_chars(out, out + 24, static_cast<std::uint32_t>(value)).ptr;
  if (value < kBlock * kBlock) {
    out = std::to_chars(out, out + 24, static_cast<std::uint32_t>(value / kBlock)).ptr;
    return EightDigits(out, static_cast<std::uint32_t>(value % kBlock));
  }
  const std::uint64_t rest = value % (kBlock * kBlock);
  out = std::to_chars(out, out + 24, static_cast<std::uint32_t>(value / (kBlock * kBlock))).ptr;
  out = EightDigits(out, static_cast<std::uint32_t>(rest / kBlock));
  return EightDigits(out, static_cast<std::uint32_t>(rest % kBlock));
}

// Whether an object's class replaces a virtual function, read from its virtual table the way
// the Itanium C++ ABI (GCC and clang) lays it out: a pointer to a virtual member function holds
// 1 plus the function's offset in the table. Where a pointer does not have that form the answer
// is "replaced", which only costs the fast path.
struct VirtualSlot {
  std::ptrdiff_t offset = -1;
  const void* own = nullptr;  // the entry of the write stream's own table

  template <class Pmf>
  static VirtualSlot Of(const void* object, Pmf pmf) {
    struct Raw {
      std::uintptr_t ptr;
      std::ptrdiff_t adj;
    };
    static_assert(sizeof(Pmf) == sizeof(Raw), "a pointer to member function of two words");
    Raw raw;
    std::memcpy(&raw, &pmf, sizeof raw);
    VirtualSlot slot;
    if ((raw.ptr & 1u) == 0 || raw.adj != 0) return slot;
    slot.offset = static_cast<std::ptrdiff_t>(raw.ptr - 1);
    slot.own = Entry(object, slot.offset);
    return slot;
  }
  static const void* Entry(const void* object, std::ptrdiff_t offset) {
    const char* table = nullptr;
    std::memcpy(&table, object, sizeof table);
    const void* entry = nullptr;
    std::memcpy(&entry, table + offset, sizeof entry);
    return entry;
  }
  // True when `object`'s class has the write stream's own function in this slot.
  bool Kept(const void* object) const { return offset >= 0 && Entry(object, offset) == own; }
};

// The slots of the two wide writers that typed values feed.
struct WideWriterSlots {
  VirtualSlot attribute;
  VirtualSlot text;
};

// A line feed and up to 128 blanks of indentation.
const char kLineAndBlanks[] =
    "\n                                                                "
    "                                                                ";
constexpr std::int32_t kMaxLineBlanks = sizeof kLineAndBlanks - 2;

}  // namespace

// ---------------------------------------------------------------------------------------------
// The stream's private record

// The stream's members take it as a local reference (`Impl& p = *m_pimpl`): writes into the
// char buffer may alias any object, and a local reference is not reloaded after each of them.
struct KvUXMLDOMWriteStream::Impl {
  explicit Impl(KvUXMLDOMWriteStream& stream) : self(stream) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  KvUXMLDOMWriteStream& self;  // the stream: its error state, its virtual writers

  // An element's tags at the depth of a slot, as UTF-8: the start tag's opening ("\n", the
  // indent, "<", the name), the end tag ("\n", the indent, "</", the name, ">"), then kTagCopy
  // bytes of padding, so that a tag is copied in one fixed-size move. Deeper than kMaxTagIndent
  // blanks the tags hold no line and indent.
  struct ElementTags {
    std::string bytes;
    std::uint32_t start_length = 0;
    std::uint32_t end_length = 0;
    std::uint32_t line_length = 0;  // "\n" and the indent at the end tag's start; 0 when deep
  };
  struct OpenElement {
    bool empty = true;
    // The slot keeps two names and their tags, the one in use and the one it held before:
    // elements of two names often take turns at one depth. Taking turns flips `current`.
    std::uint8_t current = 0;
    KvUWideString names[2];
    ElementTags tags[2];
    bool prefixed[2] = {false, false};  // the name has a colon
    KvUWideString& Name() { return names[current]; }
    const KvUWideString& Name() const { return names[current]; }
    ElementTags& Tags() { return tags[current]; }
    const ElementTags& Tags() const { return tags[current]; }
  };

  OpenElement& Top() { return m_element_stack[static_cast<std::size_t>(m_depth) - 1]; }
  // Sets `tags` to those of `name` in the slot at `depth`.
  void MakeTags(const KvUWideString& name, std::int32_t depth, ElementTags* tags) const;
  // Writes `length` bytes of a tag; `tag` can be read kTagCopy bytes far.
  void PutTag(const char* tag, std::size_t length) {
    if (length <= kTagCopy && kBufferSize - m_buffer_used >= kTagCopy) {
      std::memcpy(m_buffer.get() + m_buffer_used, tag, kTagCopy);
      m_buffer_used += length;
      return;
    }
    Put(tag, length);
  }
  bool BeginElementInner(const wchar_t* name, bool optional);
  // Ends a pending start tag, with "/>" while the element is empty and ">" otherwise.
  void FlushElement() {
    if (!m_start_tag_closed) CloseStartTag();
  }
  void CloseStartTag();
  void NewlineAndIndent();
  bool StringAttribute(const wchar_t* name, const wchar_t* value);
  bool StringAttribute(const wchar_t* name, const wchar_t* value, std::size_t length);
  bool StringAttribute(const wchar_t* name, const char* value);
  // A typed value's ASCII text (nothing in it needs escaping) as an attribute or as character
  // data: `format(out)` writes the text at `out`, at most kTypedTextSize bytes, and answers its
  // end. The usual case formats it straight into the buffer.
  template <class Format>
  bool TypedAttribute(const wchar_t* name, Format format);
  template <class Format>
  bool TypedCharacterData(Format format);
  bool StringCharacterData(const wchar_t* text);
  bool StringCharacterData(const wchar_t* text, std::size_t length);
  // " name" of an attribute, or false (nothing written) when the name is no XML name.
  bool PutAttributeName(const wchar_t* name);
  // Copies `name` to `out` (room for kNameReserve bytes) when it is an ASCII XML name without
  // a colon that fits, and answers the end of the copy; null otherwise, when the name needs the
  // long way.
  static char* CopyShortAsciiName(char* out, const wchar_t* name);
  // The fast path of an attribute: ` name="` in the buffer, with `room` bytes free after it,
  // for a short ASCII name that the start tag does not have yet (recorded for the repeat
  // check); answers where the value goes. Null when the name takes the long way
  // (AcceptAttribute), with `*repeated` set when the start tag already has it.
  inline char* BeginShortAttribute(const wchar_t* name, std::size_t room, bool* repeated);

  // Output through m_buffer; a failed write sets m_write_failed and drops what follows.
  void Put(const char* text, std::size_t length) {
    if (length > kBufferSize - m_buffer_used) return PutLong(text, length);
    std::memcpy(m_buffer.get() + m_buffer_used, text, length);
    m_buffer_used += length;
  }
  void PutLong(const char* text, std::size_t length);
  // Escaped UTF-8 of a value: wide text is escaped by KvUXMLStream::SanitiseTo straight into
  // the buffer, in pieces for a long one; narrow text that needs no escaping is copied as it
  // is, the rest goes through KvUXMLStream::Sanitise.
  void PutText(const wchar_t* text, std::size_t length);
  void PutText(const char* text);
  void Put(const KvUStringBuffer& text) { Put(text.GetString(), text.GetLength()); }
  void Put(char c) {
    if (m_buffer_used == kBufferSize) FlushBuffer();
    m_buffer[m_buffer_used++] = c;
  }
  void PutBlanks(std::int32_t count);
  // Writes `name` as UTF-8 when it is an XML name; false, and nothing written, otherwise.
  bool PutCheckedName(const wchar_t* name);
  void PutName(const wchar_t* name, std::size_t length);  // UTF-8, a name already checked
  void FlushBuffer();
  void StartWriteback();
  void NoteWriteFailure(int error);
  // Closes the file and moves the temporary over the target when `commit` and every write
  // succeeded; removes the temporary otherwise.
  void FinishFile(bool commit);
  // Why Close must keep the previous file: a refusal or error, elements still open, no document
  // element; recorded as the stream's error when none is. Empty when the document is complete.
  std::string UnsavedReason();
  void RestoreLocale();

  // True when an error set from outside the stream stops every writer; a refusal of the
  // stream's own does not.
  bool Stopped() const { return self.m_error_code != NoError && !m_refusal_recorded; }
  // Records the refusal of a call (only the first, as the base keeps the first error): `code`
  // and the text of resource `id`, default `format`, with up to three wide texts for its "%s".
  // Answers false.
  [[gnu::cold]] bool Refuse(ErrorCode code, const char* id, const wchar_t* format,
                            const wchar_t* a = L"", const wchar_t* b = L"", const wchar_t* c = L"");
  // The refusals of BeginElement before its name's prefix is looked at, and of character data.
  [[gnu::cold]] bool RefuseElement(const wchar_t* name);
  [[gnu::cold]] bool RefuseText();
  [[gnu::cold]] bool RefuseDepth(const wchar_t* name);  // past KVXML::kMaxElementDepth
  // A null value pointer, of an attribute `name` or (null name) of character data.
  [[gnu::cold]] bool RefuseNoValue(const wchar_t* name);
  [[gnu::cold]] bool RefuseRepeated(const wchar_t* name);  // an attribute the start tag already has
  // The name of the innermost open element, for messages.
  const wchar_t* TopName() const;
  // Checks the prefix of an element name with a colon against the namespaces in scope; false,
  // with the refusal recorded, when it is no qualified name, or its prefix is not declared or
  // reserved.
  bool CheckElementPrefix(const wchar_t* name);
  // Checks an attribute for the pending start tag: its name (an XML name with at most one
  // colon, a declared prefix, not yet on the start tag, also as namespace and local name) and,
  // for a namespace declaration, the namespace it binds. Records the name and the declaration
  // when it passes; false, with the refusal recorded, otherwise. One value is given: wide
  // (with its length) or narrow.
  bool AcceptAttribute(const wchar_t* name, const wchar_t* wide_value, std::size_t value_length,
                       const char* narrow_value);
  bool AcceptDeclaration(const wchar_t* name, std::size_t length, std::size_t colon,
                         const wchar_t* uri, std::size_t uri_length);
  // The namespace bound to `prefix`, with its length; null when none is.
  const wchar_t* FindNamespace(const wchar_t* prefix, std::size_t length,
                               std::size_t* uri_length) const;
  // Position of `name` among the start tag's attribute names, or -1.
  std::ptrdiff_t FindAttributeName(const wchar_t* name, std::size_t length) const;
  void IndexAttributeName(std::size_t index);
  void ClearStartTagNames() {
    m_short_count = 0;
    m_short_mask = 0;
    m_names_long_way = false;
    if (!m_attribute_names.empty()) ClearLongWayNames();
  }
  void ClearLongWayNames();
  // The usual attribute names (short ASCII, no colon, not "xmlns") are checked for repeats
  // where they stand in the output buffer, without a copy: `position` is where the name was
  // just written. LongWay when the names of the start tag have moved to the long way's list
  // (too many of them, or the buffer was written out), and for "xmlns".
  enum class ShortName { Recorded, Repeated, LongWay };
  ShortName RecordShortName(std::size_t position, std::size_t length) {
    const char* const buffer = m_buffer.get();
    const char* const name = buffer + position;
    // A default namespace declaration is checked the long way.
    if (length == 5 && std::memcmp(name, "xmlns", 5) == 0) return ShortName::LongWay;
    if (m_short_count == kLinearNames) {
      MoveShortNamesToLongWay();
      return ShortName::LongWay;
    }
    const unsigned bit =
        (static_cast<unsigned char>(name[0]) * 7u + static_cast<unsigned char>(name[length - 1]) +
         static_cast<unsigned>(length)) &
        63u;
    if ((m_short_mask >> bit) & 1u) {
      for (std::uint32_t i = 0; i < m_short_count; ++i) {
        const ShortNameAt& held = m_short_names[i];
        if (held.length == length && std::memcmp(buffer + held.position, name, length) == 0)
          return ShortName::Repeated;
      }
    }
    m_short_mask |= 1ull << bit;
    m_short_names[m_short_count++] = {static_cast<std::uint32_t>(position),
                                      static_cast<std::uint32_t>(length)};
    return ShortName::Recorded;
  }
  // Moves the short names recorded in the buffer into the long way's list; from then on every
  // name of the start tag takes the long way.
  void MoveShortNamesToLongWay();

  static constexpr std::size_t kBufferSize = 1 << 16;
  static constexpr std::size_t kNameReserve = 256;  // room a short ASCII name is written into
  static constexpr std::size_t kPiece = 1024;       // characters of a text escaped in one piece
  static constexpr std::size_t kTagCopy = 64;
  static constexpr std::size_t kTypedTextSize = 64;  // a float's text, the longest
  static constexpr std::int32_t kMaxTagIndent = 40;

  std::FILE* m_file = nullptr;
  // The open elements are its first m_depth slots; the slots above keep the names of elements
  // closed before, so that a new element reuses their storage.
  KvUArray<OpenElement> m_element_stack;
  bool m_start_tag_closed = false;
  std::int32_t m_depth = 0;
  std::int32_t m_indent_width = 2;
  bool m_after_character_data = false;
  // The calling thread's hold of the "C" locale from Open to Close; null when none.
  void* m_locale_hold = nullptr;

  // Scratch texts reused by every call, so that writing allocates nothing once warm.
  KvUWideStringBuffer m_value_text;
  KvUStringBuffer m_utf8;

  std::unique_ptr<char[]> m_buffer;
  std::size_t m_buffer_used = 0;
  // The path Close renames the temporary over (symbolic links resolved), and the temporary.
  // An empty temporary path means the stream writes the target itself (a device or pipe).
  KvUFileReplace m_replace;  // the target and the temporary file that takes its place
  bool m_write_failed = false;
  bool m_save_discarded = false;  // Close kept the previous file: the document was incomplete
  int m_write_error = 0;          // errno of the first failed write
  // Bytes written to the temporary, and how many of them the disk was asked to take early, so
  // that the fsync of Close finds little left to do.
  std::uint64_t m_written = 0;
  std::uint64_t m_writeback_started = 0;
  bool m_root_done = false;         // the document element has been ended
  bool m_refusal_recorded = false;  // the error code is a refusal of the stream's own
  std::string m_document_refusal;   // the first refusal since Open (UTF-8), empty without one
  // The wide writers that typed attributes and typed text feed are the class's own: typed
  // values may skip them.
  bool m_direct_attributes = false;
  bool m_direct_text = false;

  // The attribute names of the pending start tag, their characters one after the other. Up to
  // kLinearNames they are compared one by one; past that an open-addressing table of their
  // positions (plus one) finds them. The storage stays from one start tag to the next.
  struct AttributeName {
    std::uint32_t offset;
    std::uint32_t length;
    std::uint32_t colon;  // position of the colon, 0 when there is none
  };
  static constexpr std::size_t kLinearNames = 32;
  struct ShortNameAt {
    std::uint32_t position;  // in m_buffer
    std::uint32_t length;
  };
  ShortNameAt m_short_names[kLinearNames] = {};
  std::uint32_t m_short_count = 0;
  std::uint64_t m_short_mask = 0;  // bit h of the short names' hashes h (0 to 63)
  bool m_names_long_way = false;
  std::wstring m_attribute_chars;
  std::vector<AttributeName> m_attribute_names;
  std::vector<std::uint32_t> m_attribute_table;
  // Namespace declarations in scope, outermost first: those of the open elements and of the
  // pending start tag. `depth` is the index of the element that declares it.
  struct Binding {
    std::uint32_t prefix_offset;
    std::uint32_t prefix_length;
    std::uint32_t uri_offset;
    std::uint32_t uri_length;
    std::int32_t depth;
  };
  std::wstring m_binding_chars;
  std::vector<Binding> m_bindings;
  int m_uncaught_at_open = 0;
};

// ---------------------------------------------------------------------------------------------
// Construction, opening and closing

// Read once, while a write stream is being constructed: until its constructor has run, an
// object's virtual table is the write stream's own, whatever class the object is of.
const WideWriterSlots& OwnWideWriters(const KvUXMLDOMWriteStream* constructing) {
  using AttributeWriter =
      bool (KvUXMLDOMWriteStream::*)(const wchar_t*, KvUWideStringBuffer*, const wchar_t*);
  using TextWriter = bool (KvUXMLDOMWriteStream::*)(KvUWideStringBuffer*, const wchar_t*);
  static const WideWriterSlots slots = {
      VirtualSlot::Of(constructing,
                      static_cast<AttributeWriter>(&KvUXMLDOMWriteStream::AttributeOpt)),
      VirtualSlot::Of(constructing,
                      static_cast<TextWriter>(&KvUXMLDOMWriteStream::CharacterDataOpt))};
  return slots;
}

KvUXMLDOMWriteStream::KvUXMLDOMWriteStream(KvOpState* state, bool keep_locale)
    : m_keep_locale(keep_locale), m_pimpl(new Impl(*this)) {
  OwnWideWriters(this);
  if (!state) return;
  m_state = state;
  state->GetNameDict()->AttachToXMLDOMStream(this);
}

KvUXMLDOMWriteStream::~KvUXMLDOMWriteStream() {
  Impl& p = *m_pimpl;
  if (!p.m_file) return;
  if (std::uncaught_exceptions() > p.m_uncaught_at_open) {
    // Destroyed while an exception unwinds: the document is incomplete, keep the previous file.
    m_filename = KvUWideString();
    p.FinishFile(false);
    KvUError::Log(
        "Warning, KvUXMLDOMWriteStream destroyed during an exception; \"%s\" is left "
        "as it was.",
        p.m_replace.GetTarget().c_str());
    p.RestoreLocale();
    return;
  }
  Close();
}

bool KvUXMLDOMWriteStream::HasWriteFailed() const {
  Impl& p = *m_pimpl;
  return p.m_write_failed || p.m_save_discarded;
}

bool KvUXMLDOMWriteStream::Open(const wchar_t* filename, KvUQDFileVersion::FileVersion version,
                                const wchar_t* stylesheet) {
  Impl& p = *m_pimpl;
  if (static_cast<std::int32_t>(version) <
      static_cast<std::int32_t>(KvUXMLStream::GetEarliestVersion())) {
    wchar_t given[16];
    wchar_t earliest[16];
    std::swprintf(given, 16, L"%d", static_cast<int>(version));
    std::swprintf(earliest, 16, L"%d", static_cast<int>(KvUXMLStream::GetEarliestVersion()));
    return p.Refuse(UnknownFileVersion, "kvuxml_write_version_too_old",
                    L"Open refused: file version %s is older than the earliest version %s.", given,
                    earliest);
  }
  if (p.m_file)
    return p.Refuse(kRefusedOpen, "kvuxml_write_open_twice",
                    L"Open of \"%s\" refused: the stream is already open for \"%s\".",
                    filename ? filename : L"", m_filename.GetString());
  if (!filename)
    return p.Refuse(kRefusedOpen, "kvuxml_write_open_no_name", L"Open refused: no file name.");
  m_version = version;

  if (!m_keep_locale && !p.m_locale_hold) p.m_locale_hold = kvuxml::HoldCLocale();
  std::FILE* file = p.m_replace.Open(KvUUtf8::PathToUtf8(filename).c_str());
  if (!file) {
    p.RestoreLocale();
    const std::wstring reason = KvUUtf8::ToWide(p.m_replace.GetErrorText().c_str());
    return p.Refuse(kRefusedOpen, "kvuxml_write_open_failed", L"Open of \"%s\" refused: %s.",
                    filename, reason.c_str());
  }
  std::setvbuf(file, nullptr, _IONBF, 0);  // the stream's own buffer is the only one
  p.m_file = file;
  m_filename = filename;
  if (!p.m_buffer) p.m_buffer.reset(new char[Impl::kBufferSize]);
  p.m_buffer_used = 0;
  p.m_write_failed = false;
  p.m_save_discarded = false;
  p.m_document_refusal.clear();
  p.m_write_error = 0;
  p.m_written = 0;
  p.m_writeback_started = 0;
  p.m_uncaught_at_open = std::uncaught_exceptions();
  // Typed values skip the wide text where the wide writer they would go through is the class's
  // own: a class that replaces one sees every value that feeds it.
  const WideWriterSlots& own = OwnWideWriters(this);
  p.m_direct_attributes = own.attribute.Kept(this);
  p.m_direct_text = own.text.Kept(this);
  // A reopened stream starts a new document.
  p.m_depth = 0;  // the slots of the element stack are kept for their names' storage
  p.m_start_tag_closed = false;
  p.m_after_character_data = false;
  p.m_root_done = false;
  p.ClearStartTagNames();
  p.m_bindings.clear();
  p.m_binding_chars.clear();

  p.Put(kDeclaration, sizeof kDeclaration - 1);
  if (stylesheet) {
    static const char kStylesheet[] = "<?xml-stylesheet type=\"text/xsl\" href=\"";
    p.Put(kStylesheet, sizeof kStylesheet - 1);
    KvUXMLStream::Sanitise(stylesheet, &p.m_utf8);
    p.Put(p.m_utf8);
    p.Put("\"?>\n", 4);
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
  Impl& p = *m_pimpl;
  if (p.m_depth > 0) {
    KvUSysError::LogUTF8String("Warning, KvUXMLDOMWriteStream::Close called with ");
    KvUError::LogNat64(static_cast<std::uint64_t>(p.m_depth));
    KvUSysError::LogUTF8String(" elements still on stack, file will probably be malformed.");
  }
  if (p.m_file) {
    p.FlushElement();
    const std::string reason = p.UnsavedReason();
    if (reason.empty()) {
      p.FinishFile(true);
    } else {
      // A partial or malformed file never takes the place of the previous one.
      p.FinishFile(false);
      p.m_save_discarded = true;
      KvUError::Log(
          "Warning, KvUXMLDOMWriteStream::Close did not replace \"%s\": %s; %s",
          p.m_replace.GetTarget().c_str(), reason.c_str(),
          p.m_replace.PreviousKept() ? "the file is left as it was." : "the output is incomplete.");
    }
  }
  m_filename = KvUWideString();
  p.RestoreLocale();
  p.m_file = nullptr;
}

std::string KvUXMLDOMWriteStream::Impl::UnsavedReason() {
  std::string reason;
  if (!m_document_refusal.empty()) return "a call was refused (" + m_document_refusal + ")";
  if (self.m_error_code != NoError && !m_refusal_recorded) {
    KvUWideStringBuffer message;
    self.GetErrorString(&message);
    return "the stream is in error (" + KvUUtf8::ToUtf8(message.GetString()) + ")";
  }
  if (m_depth > 0)
    reason = std::to_string(m_depth) +
             (m_depth == 1 ? " element was still open" : " elements were still open");
  else if (!m_root_done)
    reason = "no document element was written";
  else
    return reason;
  const std::wstring wide = KvUUtf8::ToWide(reason.c_str());
  Refuse(kRefusedText, "kvuxml_write_close_incomplete",
         L"Close of \"%s\" kept the previous file: %s.", self.m_filename.GetString(), wide.c_str());
  return reason;
}

void KvUXMLDOMWriteStream::Impl::FinishFile(bool commit) {
  FlushBuffer();
  if (m_write_failed) m_replace.NoteWriteFailure(m_write_error);
  m_file = nullptr;
  if (!commit) {
    m_replace.Discard();
    return;
  }
  if (!m_replace.Commit()) {
    NoteWriteFailure(m_replace.GetError());
    KvUError::Log("Error, KvUXMLDOMWriteStream could not save \"%s\" (%s); %s",
                  m_replace.GetTarget().c_str(), m_replace.GetErrorText().c_str(),
                  m_replace.PreviousKept() ? "the previous file is left as it was."
                                           : "the file is incomplete.");
  }
}

void KvUXMLDOMWriteStream::Impl::RestoreLocale() {
  if (!m_locale_hold) return;
  kvuxml::ReleaseCLocale(m_locale_hold);
  m_locale_hold = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Output

void KvUXMLDOMWriteStream::Impl::NoteWriteFailure(int error) {
  if (m_write_failed) return;
  m_write_failed = true;
  m_write_error = error ? error : EIO;
}

void KvUXMLDOMWriteStream::Impl::FlushBuffer() {
  if (m_buffer_used == 0) return;
  // The pending start tag's names leave the buffer with it.
  if (m_short_count != 0) MoveShortNamesToLongWay();
  if (m_file && !m_write_failed) {
    errno = 0;
    if (::fwrite_unlocked(m_buffer.get(), 1, m_buffer_used, m_file) != m_buffer_used)
      NoteWriteFailure(errno);
    m_written += m_buffer_used;
    StartWriteback();
  }
  m_buffer_used = 0;
}

void KvUXMLDOMWriteStream::Impl::StartWriteback() {
  // Every few megabytes the disk is asked to start writing what the temporary holds, so that
  // writing overlaps with formatting; this only starts the writes and waits for nothing.
  constexpr std::uint64_t kWritebackStep = 4u << 20;
  if (!m_replace.Replaces() || m_written - m_writeback_started < kWritebackStep) return;
  ::sync_file_range(::fileno(m_file), static_cast<off64_t>(m_writeback_started),
                    static_cast<off64_t>(m_written - m_writeback_started), SYNC_FILE_RANGE_WRITE);
  m_writeback_started = m_written;
}

void KvUXMLDOMWriteStream::Impl::PutLong(const char* text, std::size_t length) {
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

void KvUXMLDOMWriteStream::Impl::PutText(const wchar_t* text, std::size_t length) {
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

void KvUXMLDOMWriteStream::Impl::PutText(const char* text) {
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

void KvUXMLDOMWriteStream::Impl::PutBlanks(std::int32_t count) {
  static const char kBlanks[] = "                                                                ";
  constexpr std::int32_t kMax = sizeof kBlanks - 1;
  while (count > 0) {
    const std::int32_t n = count < kMax ? count : kMax;
    Put(kBlanks, static_cast<std::size_t>(n));
    count -= n;
  }
}

void KvUXMLDOMWriteStream::Impl::PutName(const wchar_t* name, std::size_t length) {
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

bool KvUXMLDOMWriteStream::Impl::PutCheckedName(const wchar_t* name) {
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

char* KvUXMLDOMWriteStream::Impl::CopyShortAsciiName(char* out, const wchar_t* name) {
  // A name with a colon takes the long way, where its prefix is checked.
  if (!name || static_cast<std::uint32_t>(name[0]) >= 0x80 ||
      !AsciiIn(kStart, static_cast<std::uint32_t>(name[0])))
    return nullptr;
  char* const limit = out + kNameReserve;
  *out++ = static_cast<char>(name[0]);
  for (const wchar_t* p = name + 1;; ++p) {
    const auto c = static_cast<std::uint32_t>(*p);
    if (c >= 0x80) return nullptr;
    if (!AsciiIn(kName, c)) return c == 0 ? out : nullptr;  // the terminator has no class
    if (out == limit) return nullptr;
    *out++ = static_cast<char>(c);
  }
}

char* KvUXMLDOMWriteStream::Impl::BeginShortAttribute(const wchar_t* name, std::size_t room,
                                                      bool* repeated) {
  // Written out first: a flush moves the names held in the buffer to the long way's list.
  if (kBufferSize - m_buffer_used < kNameReserve + 3 + room) FlushBuffer();
  if (m_names_long_way) return nullptr;
  char* const start = m_buffer.get() + m_buffer_used;
  *start = ' ';
  char* const end = CopyShortAsciiName(start + 1, name);
  if (!end) return nullptr;
  switch (RecordShortName(m_buffer_used + 1, static_cast<std::size_t>(end - start - 1))) {
    case ShortName::Recorded:
      end[0] = '=';
      end[1] = '"';
      return end + 2;
    case ShortName::Repeated:
      *repeated = true;
      return nullptr;
    case ShortName::LongWay:
      break;
  }
  return nullptr;
}

bool KvUXMLDOMWriteStream::Impl::PutAttributeName(const wchar_t* name) {
  if (kBufferSize - m_buffer_used < kNameReserve + 1) FlushBuffer();
  m_buffer[m_buffer_used++] = ' ';
  if (PutCheckedName(name)) return true;
  --m_buffer_used;  // the blank, still in the buffer
  return false;
}

void KvUXMLDOMWriteStream::Impl::CloseStartTag() {
  m_start_tag_closed = true;
  if (m_depth == 0) return;
  if (Top().empty)
    Put("/>", 2);
  else
    Put('>');
}

void KvUXMLDOMWriteStream::Impl::NewlineAndIndent() {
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
  Impl& p = *m_pimpl;
  path->SetEmptyString();
  for (std::int32_t i = 0; i < p.m_depth; ++i) {
    path->Append(p.m_element_stack[static_cast<std::size_t>(i)].Name().GetString());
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
  Impl& p = *m_pimpl;
  if (p.Stopped()) return false;
  KvUWideString ns(kSchemaInstanceNamespace);
  KvUWideStringBuffer location;
  MakeSchemaLocation(&location);
  if (!p.BeginElementInner(root, false)) return false;
  if (!AttributeReq(L"xmlns:xsi", &ns)) return false;
  if (schema_location && !location.IsEmpty() &&
      !AttributeReq(L"xsi:noNamespaceSchemaLocation", &location))
    return false;
  return true;
}

bool KvUXMLDOMWriteStream::EndDocument(const wchar_t* root) {
  if (m_pimpl->Stopped()) return false;
  return EndElement(root);
}

bool KvUXMLDOMWriteStream::BeginElement(const wchar_t* name, bool optional) {
  return m_pimpl->BeginElementInner(name, optional);
}

bool KvUXMLDOMWriteStream::Impl::BeginElementInner(const wchar_t* name, bool /*optional*/) {
  if (Stopped()) return false;
  // Nothing to write to, a second document element, or no XML name: refused, nothing written.
  if (!m_file || (m_depth == 0 && m_root_done) || !name || !IsNameStartChar(name[0]))
    return RefuseElement(name);
  // The read side refuses a document nested deeper.
  if (m_depth > KVXML::kMaxElementDepth) return RefuseDepth(name);
  // Slots above the depth keep the names and tags of elements closed before; a name is often
  // the same again ("face" after "face"), and otherwise its storage is reused. A name equal to
  // the slot's was checked when the slot took it; any other is checked here.
  if (static_cast<std::size_t>(m_depth) == m_element_stack.GetCount()) m_element_stack.Emplace();
  OpenElement& element = m_element_stack[static_cast<std::size_t>(m_depth)];
  const wchar_t* held = element.Name().GetString();
  const std::size_t held_length = element.Name().GetLength();
  std::size_t length = 0;
  if (held)
    while (length < held_length && name[length] == held[length]) ++length;
  if (held && length == held_length && name[length] == 0) {
    // A prefix is looked up again: the declarations in scope may differ.
    if (element.prefixed[element.current] && !CheckElementPrefix(name)) return false;
  } else {
    bool colon = name[0] == L':';
    for (length = 1; name[length]; ++length) {
      const wchar_t c = name[length];
      if (!IsNameChar(c)) return RefuseElement(name);
      colon |= c == L':';
    }
    // A prefixed name needs its prefix declared on an open element.
    if (colon && !CheckElementPrefix(name)) return false;
    element.current ^= 1;
    KvUWideString& other = element.Name();
    if (!other.GetString() || other.GetLength() != length ||
        std::wmemcmp(other.GetString(), name, length) != 0) {
      other.SetString(name, length);
      MakeTags(other, m_depth, &element.Tags());
    }
    element.prefixed[element.current] = colon;
  }

  // The parent now has a child: a start tag of its still pending ends with ">" (FlushElement).
  if (m_depth > 0) {
    Top().empty = false;
    if (!m_start_tag_closed) Put('>');
  }
  element.empty = true;
  ClearStartTagNames();

  const ElementTags& tags = element.Tags();
  if (tags.line_length == 0) NewlineAndIndent();
  PutTag(tags.bytes.data(), tags.start_length);
  m_start_tag_closed = false;
  ++m_depth;
  return true;
}

void KvUXMLDOMWriteStream::Impl::MakeTags(const KvUWideString& name, std::int32_t depth,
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

bool KvUXMLDOMWriteStream::EndElement(const wchar_t* name) {
  Impl& p = *m_pimpl;
  if (p.Stopped()) return false;
  if (!p.m_file)
    return p.Refuse(kRefusedNoElement, "kvuxml_write_end_not_open",
                    L"End of element \"%s\" refused: the stream has no open file.",
                    name ? name : L"");
  if (p.m_depth == 0)
    return p.Refuse(kRefusedNoElement, "kvuxml_write_end_nothing_open",
                    L"End of element \"%s\" refused: no element is open.", name ? name : L"");
  p.FlushElement();
  --p.m_depth;
  // The declarations of the element end with it.
  while (!p.m_bindings.empty() && p.m_bindings.back().depth >= p.m_depth) {
    p.m_binding_chars.resize(p.m_bindings.back().prefix_offset);
    p.m_bindings.pop_back();
  }
  const Impl::OpenElement& element = p.m_element_stack[static_cast<std::size_t>(p.m_depth)];
  if (!element.empty) {
    const Impl::ElementTags& tags = element.Tags();
    const char* tag = tags.bytes.data() + tags.start_length;
    std::size_t length = tags.end_length;
    if (p.m_after_character_data) {
      // The end tag follows the text directly.
      tag += tags.line_length;
      length -= tags.line_length;
    } else if (tags.line_length == 0) {
      p.NewlineAndIndent();
    }
    p.PutTag(tag, length);
  }
  p.m_after_character_data = false;
  if (p.m_depth == 0) p.m_root_done = true;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Text

bool KvUXMLDOMWriteStream::Impl::StringAttribute(const wchar_t* name, const wchar_t* value) {
  return StringAttribute(name, value, value ? std::wcslen(value) : 0);
}

bool KvUXMLDOMWriteStream::Impl::StringAttribute(const wchar_t* name, const wchar_t* value,
                                                 std::size_t length) {
  if (Stopped()) return false;
  // An attribute needs a start tag to stand in, and a name that keeps the file loadable.
  if (!m_file || m_depth == 0 || m_start_tag_closed)
    return AcceptAttribute(name, value, length, nullptr);  // refused, with the reason
  // The usual case in one piece: a short ASCII name and a value that fit the buffer.
  constexpr std::size_t kMax = KvUXMLStream::kMaxSanitisedBytes;
  if (value && length <= kPiece) {
    bool repeated = false;
    if (char* out = BeginShortAttribute(name, kMax * length + 1, &repeated)) {
      out = KvUXMLStream::SanitiseTo(out, value, length);
      *out++ = '"';
      m_buffer_used = static_cast<std::size_t>(out - m_buffer.get());
      return true;
    }
    if (repeated) return RefuseRepeated(name);
  }
  if (!AcceptAttribute(name, value, length, nullptr)) return false;
  if (!PutAttributeName(name)) return false;
  Put("=\"", 2);
  PutText(value, length);
  Put('"');
  return true;
}

bool KvUXMLDOMWriteStream::Impl::StringAttribute(const wchar_t* name, const char* value) {
  if (Stopped()) return false;
  if (!m_file || m_depth == 0 || m_start_tag_closed)
    return AcceptAttribute(name, nullptr, 0, value);  // refused, with the reason
  bool repeated = false;
  if (char* out = BeginShortAttribute(name, 0, &repeated)) {
    m_buffer_used = static_cast<std::size_t>(out - m_buffer.get());
  } else {
    if (repeated) return RefuseRepeated(name);
    if (!AcceptAttribute(name, nullptr, 0, value)) return false;
    if (!PutAttributeName(name)) return false;
    Put("=\"", 2);
  }
  PutText(value);
  Put('"');
  return true;
}

template <class Format>
bool KvUXMLDOMWriteStream::Impl::TypedAttribute(const wchar_t* name, Format format) {
  static_assert(kTypedTextSize >= KvUWideStringBuffer::kFloatTextSize, "room for a float's text");
  if (m_file && m_depth > 0 && !m_start_tag_closed) {
    bool repeated = false;
    if (char* out = BeginShortAttribute(name, kTypedTextSize + 1, &repeated)) {
      out = format(out);  // digits, signs and letters: nothing to escape
      *out++ = '"';
      m_buffer_used = static_cast<std::size_t>(out - m_buffer.get());
      return true;
    }
    if (repeated) return RefuseRepeated(name);
  }
  // Every other case the wide way, which also refuses with the reason.
  // (Widened in place: assigning from narrow iterators would build a temporary string.)
  char text[kTypedTextSize];
  const auto length = static_cast<std::size_t>(format(text) - text);
  std::wstring& wide = m_value_text.Str();
  wide.resize(length);
  for (std::size_t i = 0; i < length; ++i) wide[i] = static_cast<wchar_t>(text[i]);
  return StringAttribute(name, wide.data(), wide.size());
}

template <class Format>
bool KvUXMLDOMWriteStream::Impl::TypedCharacterData(Format format) {
  if (!m_file || m_depth == 0) return RefuseText();
  Top().empty = false;
  m_after_character_data = true;
  FlushElement();
  if (kBufferSize - m_buffer_used < kTypedTextSize) FlushBuffer();
  char* const out = m_buffer.get() + m_buffer_used;
  m_buffer_used += static_cast<std::size_t>(format(out) - out);
  return true;
}

bool KvUXMLDOMWriteStream::Impl::StringCharacterData(const wchar_t* text) {
  return StringCharacterData(text, text ? std::wcslen(text) : 0);
}

bool KvUXMLDOMWriteStream::Impl::StringCharacterData(const wchar_t* text, std::size_t length) {
  if (!m_file || m_depth == 0) return RefuseText();
  Top().empty = false;
  m_after_character_data = true;
  FlushElement();
  if (Stopped()) return false;
  PutText(text, length);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Refused calls, and the checks that keep the file loadable

bool KvUXMLDOMWriteStream::Impl::Refuse(ErrorCode code, const char* id, const wchar_t* format,
                                        const wchar_t* a, const wchar_t* b, const wchar_t* c) {
  KvUWideStringBuffer message;
  message.Format(KvUResource::FindString(id, format), a ? a : L"", b ? b : L"", c ? c : L"");
  // The document's first refusal keeps Close from saving it, even where the stream's error is
  // an earlier one.
  if (m_document_refusal.empty()) m_document_refusal = KvUUtf8::ToUtf8(message.GetString());
  if (self.m_error_code == NoError) {
    self.SetErrorCode(code, message);
    m_refusal_recorded = true;
  }
  return false;
}

bool KvUXMLDOMWriteStream::Impl::RefuseRepeated(const wchar_t* name) {
  return Refuse(kRefusedText, "kvuxml_write_attribute_repeated",
                L"Attribute \"%s\" refused: element \"%s\" already has an attribute of that "
                L"name.",
                name, TopName());
}

bool KvUXMLDOMWriteStream::Impl::RefuseNoValue(const wchar_t* name) {
  if (!name)
    return Refuse(kRefusedText, "kvuxml_write_text_no_value",
                  L"Character data refused: no value was given (a null pointer).");
  return Refuse(kRefusedText, "kvuxml_write_attribute_no_value",
                L"Attribute \"%s\" refused: no value was given (a null pointer).", name);
}

const wchar_t* KvUXMLDOMWriteStream::Impl::TopName() const {
  if (m_depth == 0) return L"";
  const wchar_t* name = m_element_stack[static_cast<std::size_t>(m_depth) - 1].Name().GetString();
  return name ? name : L"";
}

const wchar_t* KvUXMLDOMWriteStream::Impl::FindNamespace(const wchar_t* prefix, std::size_t length,
                                                         std::size_t* uri_length) const {
  for (std::size_t i = m_bindings.size(); i-- > 0;) {
    const Binding& binding = m_bindings[i];
    if (SameText(m_binding_chars.data() + binding.prefix_offset, binding.prefix_length, prefix,
                 length)) {
      *uri_length = binding.uri_length;
      return m_binding_chars.data() + binding.uri_offset;
    }
  }
  if (SameText(prefix, length, L"xml", 3)) {
    *uri_length = kXmlNamespaceLength;
    return kXmlNamespace;
  }
  return nullptr;
}

bool KvUXMLDOMWriteStream::Impl::RefuseElement(const wchar_t* name) {
  const wchar_t* const shown = name ? name : L"";
  if (!m_file)
    return Refuse(kRefusedNoElement, "kvuxml_write_not_open",
                  L"Element \"%s\" refused: the stream has no open file.", shown);
  if (m_depth == 0 && m_root_done)
    return Refuse(kRefusedText, "kvuxml_write_after_document",
                  L"Element \"%s\" refused: the document element is already complete.", shown);
  return Refuse(kRefusedText, "kvuxml_write_element_not_a_name",
                L"Element \"%s\" refused: it is not an XML name.", shown);
}

bool KvUXMLDOMWriteStream::Impl::RefuseDepth(const wchar_t* name) {
  wchar_t limit[16];
  std::swprintf(limit, 16, L"%d", KVXML::kMaxElementDepth);
  return Refuse(kRefusedText, "kvuxml_write_element_too_deep",
                L"Element \"%s\" refused: it would nest deeper than the depth limit of %s levels "
                L"below the document element.",
                name, limit);
}

bool KvUXMLDOMWriteStream::Impl::RefuseText() {
  if (Stopped()) return false;
  if (m_file && m_root_done)
    return Refuse(kRefusedText, "kvuxml_write_text_after_document",
                  L"Character data refused: the document element is already complete.");
  return Refuse(kRefusedNoElement, "kvuxml_write_text_outside",
                m_file ? L"Character data refused: no element is open."
                       : L"Character data refused: the stream has no open file.");
}

bool KvUXMLDOMWriteStream::Impl::CheckElementPrefix(const wchar_t* name) {
  std::size_t length = 0;
  std::size_t colon = 0;
  std::size_t colons = 0;
  if (!ScanName(name, &length, &colon, &colons) || !IsQualifiedName(name, length, colon, colons))
    return Refuse(kRefusedText, "kvuxml_write_element_not_qualified",
                  L"Element \"%s\" refused: it is not a qualified name (one colon between a "
                  L"prefix and a local name).",
                  name);
  const std::wstring prefix(name, colon);
  if (prefix == L"xmlns")
    return Refuse(kRefusedText, "kvuxml_write_element_prefix_reserved",
                  L"Element \"%s\" refused: the prefix \"xmlns\" is reserved for namespace "
                  L"declarations.",
                  name);
  std::size_t uri_length = 0;
  if (!FindNamespace(name, colon, &uri_length))
    return Refuse(kRefusedText, "kvuxml_write_element_prefix_undeclared",
                  L"Element \"%s\" refused: the prefix \"%s\" is not declared on an open "
                  L"element.",
                  name, prefix.c_str());
  return true;
}

std::ptrdiff_t KvUXMLDOMWriteStream::Impl::FindAttributeName(const wchar_t* name,
                                                             std::size_t length) const {
  const std::size_t count = m_attribute_names.size();
  const wchar_t* const chars = m_attribute_chars.data();
  if (count <= kLinearNames) {
    for (std::size_t i = 0; i < count; ++i) {
      const AttributeName& held = m_attribute_names[i];
      if (held.length == length && chars[held.offset] == name[0] &&
          std::wmemcmp(chars + held.offset, name, length) == 0)
        return static_cast<std::ptrdiff_t>(i);
    }
    return -1;
  }
  const std::size_t mask = m_attribute_table.size() - 1;
  for (std::size_t slot = HashName(name, length) & mask; m_attribute_table[slot] != 0;
       slot = (slot + 1) & mask) {
    const std::size_t i = m_attribute_table[slot] - 1;
    const AttributeName& held = m_attribute_names[i];
    if (SameText(chars + held.offset, held.length, name, length))
      return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

void KvUXMLDOMWriteStream::Impl::IndexAttributeName(std::size_t index) {
  const std::size_t count = m_attribute_names.size();
  auto insert = [this](std::size_t i) {
    const AttributeName& name = m_attribute_names[i];
    const std::size_t mask = m_attribute_table.size() - 1;
    std::size_t slot = HashName(m_attribute_chars.data() + name.offset, name.length) & mask;
    while (m_attribute_table[slot] != 0) slot = (slot + 1) & mask;
    m_attribute_table[slot] = static_cast<std::uint32_t>(i + 1);
  };
  if (m_attribute_table.empty() || count * 2 > m_attribute_table.size()) {
    // (Re)built at a quarter full: the storage stays for the next start tag.
    std::size_t size = 64;
    while (size < count * 4) size *= 2;
    m_attribute_table.assign(size, 0);
    for (std::size_t i = 0; i < count; ++i) insert(i);
    return;
  }
  insert(index);
}

void KvUXMLDOMWriteStream::Impl::ClearLongWayNames() {
  m_attribute_names.clear();
  m_attribute_chars.clear();
  if (!m_attribute_table.empty()) m_attribute_table.clear();
}

void KvUXMLDOMWriteStream::Impl::MoveShortNamesToLongWay() {
  for (std::uint32_t i = 0; i < m_short_count; ++i) {
    const ShortNameAt& held = m_short_names[i];
    const std::size_t offset = m_attribute_chars.size();
    const char* bytes = m_buffer.get() + held.position;
    for (std::uint32_t k = 0; k < held.length; ++k)
      m_attribute_chars.push_back(static_cast<wchar_t>(bytes[k]));  // ASCII
    m_attribute_names.push_back({static_cast<std::uint32_t>(offset), held.length, 0});
    if (m_attribute_names.size() > kLinearNames) IndexAttributeName(m_attribute_names.size() - 1);
  }
  m_short_count = 0;
  m_short_mask = 0;
  m_names_long_way = true;
}

bool KvUXMLDOMWriteStream::Impl::AcceptAttribute(const wchar_t* name, const wchar_t* wide_value,
                                                 std::size_t value_length,
                                                 const char* narrow_value) {
  const wchar_t* const shown = name ? name : L"";
  if (!m_file)
    return Refuse(kRefusedNoElement, "kvuxml_write_attribute_not_open",
                  L"Attribute \"%s\" refused: the stream has no open file.", shown);
  if (m_depth == 0) {
    if (m_root_done)
      return Refuse(kRefusedText, "kvuxml_write_attribute_after_document",
                    L"Attribute \"%s\" refused: the document element is already complete.", shown);
    return Refuse(kRefusedNoElement, "kvuxml_write_attribute_outside",
                  L"Attribute \"%s\" refused: no element is open.", shown);
  }
  if (m_start_tag_closed)
    return Refuse(kRefusedText, "kvuxml_write_attribute_after_content",
                  L"Attribute \"%s\" refused: element \"%s\" already has content.", shown,
                  TopName());
  std::size_t length = 0;
  std::size_t colon = 0;
  std::size_t colons = 0;
  if (!ScanName(name, &length, &colon, &colons))
    return Refuse(kRefusedText, "kvuxml_write_attribute_not_a_name",
                  L"Attribute \"%s\" of element \"%s\" refused: it is not an XML name.", shown,
                  TopName());
  if (colons != 0 && !IsQualifiedName(name, length, colon, colons))
    return Refuse(kRefusedText, "kvuxml_write_attribute_not_qualified",
                  L"Attribute \"%s\" of element \"%s\" refused: it is not a qualified name (one "
                  L"colon between a prefix and a local name).",
                  name, TopName());
  // The names checked in the buffer join the list, and every later name of the start tag is
  // checked there too, so that one list holds every name whichever way each was written.
  MoveShortNamesToLongWay();
  if (FindAttributeName(name, length) >= 0) return RefuseRepeated(name);

  const bool declaration = colons == 0 ? SameText(name, length, L"xmlns", 5)
                                       : colon == 5 && std::wmemcmp(name, L"xmlns", 5) == 0;
  if (declaration) {
    std::wstring converted;
    if (narrow_value) {
      converted = KvUUtf8::ToWide(narrow_value);
      wide_value = converted.c_str();
      value_length = converted.size();
    }
    if (!AcceptDeclaration(name, length, colon, wide_value ? wide_value : L"",
                           wide_value ? value_length : 0))
      return false;
  } else if (colons != 0) {
    std::size_t uri_length = 0;
    const wchar_t* uri = FindNamespace(name, colon, &uri_length);
    if (!uri)
      return Refuse(kRefusedText, "kvuxml_write_attribute_prefix_undeclared",
                    L"Attribute \"%s\" of element \"%s\" refused: the prefix \"%s\" is not "
                    L"declared on it before or on an open element.",
                    name, TopName(), std::wstring(name, colon).c_str());
    // Two prefixes of one namespace make the same attribute of the same local name.
    const std::wstring namespace_name(uri, uri_length);
    const wchar_t* const local = name + colon + 1;
    const std::size_t local_length = length - colon - 1;
    for (const AttributeName& held : m_attribute_names) {
      if (held.colon == 0) continue;
      const wchar_t* held_name = m_attribute_chars.data() + held.offset;
      if (held.colon == 5 && std::wmemcmp(held_name, L"xmlns", 5) == 0) continue;
      if (!SameText(held_name + held.colon + 1, held.length - held.colon - 1, local, local_length))
        continue;
      std::size_t held_uri_length = 0;
      const wchar_t* held_uri = FindNamespace(held_name, held.colon, &held_uri_length);
      if (held_uri &&
          SameText(held_uri, held_uri_length, namespace_name.data(), namespace_name.size()))
        return Refuse(kRefusedText, "kvuxml_write_attribute_repeated_namespace",
                      L"Attribute \"%s\" refused: element \"%s\" already has an attribute of "
                      L"that namespace and local name.",
                      name, TopName());
    }
  }

  const std::size_t offset = m_attribute_chars.size();
  m_attribute_chars.append(name, length);
  m_attribute_names.push_back({static_cast<std::uint32_t>(offset),
                               static_cast<std::uint32_t>(length),
                               static_cast<std::uint32_t>(colons != 0 ? colon : 0)});
  if (m_attribute_names.size() > kLinearNames) IndexAttributeName(m_attribute_names.size() - 1);
  return true;
}

bool KvUXMLDOMWriteStream::Impl::AcceptDeclaration(const wchar_t* name, std::size_t length,
                                                   std::size_t colon, const wchar_t* uri,
                                                   std::size_t uri_length) {
  const bool xml_uri = SameText(uri, uri_length, kXmlNamespace, kXmlNamespaceLength);
  const bool xmlns_uri = SameText(uri, uri_length, kXmlnsNamespace, kXmlnsNamespaceLength);
  const std::wstring uri_text(uri, uri_length);
  if (colon == 0) {
    // The default namespace: only names without a prefix take it, and the stream does not
    // need to know it.
    if (xml_uri || xmlns_uri)
      return Refuse(kRefusedText, "kvuxml_write_reserved_namespace",
                    L"Attribute \"%s\" of element \"%s\" refused: it binds the reserved "
                    L"namespace \"%s\".",
                    name, TopName(), uri_text.c_str());
    return true;
  }
  const wchar_t* const prefix = name + colon + 1;
  const std::size_t prefix_length = length - colon - 1;
  if (SameText(prefix, prefix_length, L"xmlns", 5))
    return Refuse(kRefusedText, "kvuxml_write_xmlns_declared",
                  L"Attribute \"%s\" of element \"%s\" refused: the prefix \"xmlns\" cannot be "
                  L"declared.",
                  name, TopName());
  const bool xml_prefix = SameText(prefix, prefix_length, L"xml", 3);
  if (xml_prefix && !xml_uri)
    return Refuse(kRefusedText, "kvuxml_write_xml_rebound",
                  L"Attribute \"%s\" of element \"%s\" refused: the prefix \"xml\" can only be "
                  L"bound to \"%s\".",
                  name, TopName(), kXmlNamespace);
  if (xml_prefix) return true;  // bound so by definition already
  if (xml_uri || xmlns_uri)
    return Refuse(kRefusedText, "kvuxml_write_reserved_namespace",
                  L"Attribute \"%s\" of element \"%s\" refused: it binds the reserved "
                  L"namespace \"%s\".",
                  name, TopName(), uri_text.c_str());
  if (uri_length == 0)
    return Refuse(kRefusedText, "kvuxml_write_empty_namespace",
                  L"Attribute \"%s\" of element \"%s\" refused: a prefix cannot be bound to the "
                  L"empty namespace name.",
                  name, TopName());
  // A name already on the start tag that uses the prefix keeps the namespace it was checked
  // with: a declaration on the same tag would move it into another one.
  std::size_t bound_length = 0;
  const wchar_t* bound = FindNamespace(prefix, prefix_length, &bound_length);
  if (bound && !SameText(bound, bound_length, uri, uri_length)) {
    bool used = false;
    const wchar_t* element = TopName();
    const std::size_t element_length = std::wcslen(element);
    if (element_length > prefix_length && element[prefix_length] == L':' &&
        std::wmemcmp(element, prefix, prefix_length) == 0)
      used = true;
    for (const AttributeName& held : m_attribute_names)
      if (held.colon == prefix_length &&
          std::wmemcmp(m_attribute_chars.data() + held.offset, prefix, prefix_length) == 0)
        used = true;
    if (used)
      return Refuse(kRefusedText, "kvuxml_write_prefix_moved",
                    L"Attribute \"%s\" of element \"%s\" refused: a name before it on the start "
                    L"tag uses the prefix with another namespace.",
                    name, TopName());
  }
  const std::size_t offset = m_binding_chars.size();
  m_binding_chars.append(prefix, prefix_length);
  m_binding_chars.append(uri, uri_length);
  m_bindings.push_back({static_cast<std::uint32_t>(offset),
                        static_cast<std::uint32_t>(prefix_length),
                        static_cast<std::uint32_t>(offset + prefix_length),
                        static_cast<std::uint32_t>(uri_length), m_depth - 1});
  return true;
}

// ---------------------------------------------------------------------------------------------
// Wide strings

bool KvUXMLDOMWriteStream::AttributeOpt(const wchar_t* name, KvUWideStringBuffer* value,
                                        const wchar_t* /*def*/) {
  Impl& p = *m_pimpl;
  if (!value) return p.RefuseNoValue(name);
  return p.StringAttribute(name, value->GetString(), value->GetLength());
}

bool KvUXMLDOMWriteStream::AttributeOpt(const wchar_t* name, KvUWideString* value,
                                        const wchar_t* /*def*/) {
  Impl& p = *m_pimpl;
  if (!value) return p.RefuseNoValue(name);
  return p.StringAttribute(name, value->GetString(), value->GetLength());
}

bool KvUXMLDOMWriteStream::AttributeReq(const wchar_t* name, KvUWideStringBuffer* value) {
  return AttributeOpt(name, value, L"");
}

bool KvUXMLDOMWriteStream::AttributeReq(const wchar_t* name, KvUWideString* value) {
  return AttributeOpt(name, value, L"");
}

bool KvUXMLDOMWriteStream::CharacterDataOpt(KvUWideStringBuffer* value, const wchar_t* /*def*/) {
  Impl& p = *m_pimpl;
  if (!value) return p.RefuseNoValue(nullptr);
  return p.StringCharacterData(value->GetString(), value->GetLength());
}

bool KvUXMLDOMWriteStream::CharacterDataOpt(KvUWideString* value, const wchar_t* /*def*/) {
  Impl& p = *m_pimpl;
  if (!value) return p.RefuseNoValue(nullptr);
  return p.StringCharacterData(value->GetString(), value->GetLength());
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
  Impl& p = *m_pimpl;
  if (!value) return p.RefuseNoValue(name);
  return p.StringAttribute(name, value->GetString());
}

bool KvUXMLDOMWriteStream::AttributeOpt(const wchar_t* name, KvUString* value,
                                        const char* /*def*/) {
  Impl& p = *m_pimpl;
  if (!value) return p.RefuseNoValue(name);
  return p.StringAttribute(name, value->GetString());
}

bool KvUXMLDOMWriteStream::AttributeOpt(const wchar_t* name, std::uint64_t* value,
                                        std::uint64_t /*def*/) {
  Impl& p = *m_pimpl;
  if (p.Stopped()) return false;
  if (!value) return p.RefuseNoValue(name);
  if (p.m_direct_attributes) {
    return p.TypedAttribute(name, [v = *value](char* out) { return DecimalText(out, v); });
  }
  SetDecimalText(&p.m_value_text, *value);
  return AttributeOpt(name, &p.m_value_text, nullptr);
}

bool KvUXMLDOMWriteStream::AttributeOpt(const wchar_t* name, std::int32_t* value,
                                        std::int32_t /*def*/) {
  Impl& p = *m_pimpl;
  if (p.Stopped()) return false;
  if (!value) return p.RefuseNoValue(name);
  if (p.m_direct_attributes) {
    return p.TypedAttribute(name, [v = *value](char* out) { return DecimalText(out, v); });
  }
  SetDecimalText(&p.m_value_text, *value);
  return AttributeOpt(name, &p.m_value_text, nullptr);
}

bool KvUXMLDOMWriteStream::AttributeOpt(const wchar_t* name, double* value, double /*def*/) {
  Impl& p = *m_pimpl;
  if (p.Stopped()) return false;
  if (!value) return p.RefuseNoValue(name);
  if (p.m_direct_attributes) {
    return p.TypedAttribute(name, [v = *value, p = m_float_precision](char* out) {
      return out + FormatFloat(v, p, out);
    });
  }
  p.m_value_text.FormatLocalizedFloat(*value, m_float_precision, true);
  return AttributeOpt(name, &p.m_value_text, nullptr);
}

bool KvUXMLDOMWriteStream::AttributeOpt(const wchar_t* name, bool* value, bool /*def*/) {
  Impl& p = *m_pimpl;
  if (p.Stopped()) return false;
  if (!value) return p.RefuseNoValue(name);
  if (p.m_direct_attributes) {
    return p.TypedAttribute(name, [v = *value](char* out) {
      *out = v ? '1' : '0';
      return out + 1;
    });
  }
  p.m_value_text.Str().clear();
  p.m_value_text.Str().push_back(*value ? L'1' : L'0');
  return AttributeOpt(name, &p.m_value_text, nullptr);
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
  Impl& p = *m_pimpl;
  if (p.Stopped()) return false;
  if (!value) return p.RefuseNoValue(nullptr);
  if (p.m_direct_text) {
    return p.TypedCharacterData([v = *value](char* out) { return DecimalText(out, v); });
  }
  SetDecimalText(&p.m_value_text, *value);
  return CharacterDataOpt(&p.m_value_text, nullptr);
}

bool KvUXMLDOMWriteStream::CharacterDataOpt(double* value, double /*def*/) {
  Impl& p = *m_pimpl;
  if (p.Stopped()) return false;
  if (!value) return p.RefuseNoValue(nullptr);
  if (p.m_direct_text) {
    return p.TypedCharacterData(
        [v = *value, p = m_float_precision](char* out) { return out + FormatFloat(v, p, out); });
  }
  p.m_value_text.FormatLocalizedFloat(*value, m_float_precision, true);
  return CharacterDataOpt(&p.m_value_text, nullptr);
}

bool KvUXMLDOMWriteStream::CharacterDataReq(std::int32_t* value) {
  return CharacterDataOpt(value, std::int32_t{0});
}

bool KvUXMLDOMWriteStream::CharacterDataReq(double* value) {
  return CharacterDataOpt(value, 0.0);
}

// ---------------------------------------------------------------------------------------------
// Test seam

bool KvUXMLDOMWriteStreamSeam::DirectAttributes(const KvUXMLDOMWriteStream& stream) {
  return stream.m_pimpl->m_direct_attributes;
}

bool KvUXMLDOMWriteStreamSeam::DirectText(const KvUXMLDOMWriteStream& stream) {
  return stream.m_pimpl->m_direct_text;
}

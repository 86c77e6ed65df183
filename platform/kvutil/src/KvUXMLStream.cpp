// File: KvUXMLStream.cpp
// The XML statics: the version statics answer from the schema table (KvUSchemaTable.cpp); the
// escaping of text for XML attribute values and element content.
#include <kvutil/KvUXMLStream.h>

#include <cstdint>
#include <cstring>
#include <cwchar>
#include <string>

#include "KvUSchemaTable.h"
#include "KvUUtf8Internal.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

using KvUQDFileVersion::FileVersion;

FileVersion KvUXMLStream::GetSchemaVersion(const wchar_t* location) {
  return KvUSchemaTable::GetSchemaVersion(location);
}

bool KvUXMLStream::GetVersionSchema(FileVersion version, KvUWideStringBuffer* schema) {
  return KvUSchemaTable::GetVersionSchema(version, schema);
}

void KvUXMLStream::MakeSchemaLocation(const wchar_t* schema, KvUWideStringBuffer* location) {
  KvUSchemaTable::MakeSchemaLocation(schema, location);
}

FileVersion KvUXMLStream::GetEarliestVersion() {
  return KvUSchemaTable::GetEarliestVersion();
}

FileVersion KvUXMLStream::GetLatestVersion() {
  return KvUSchemaTable::GetLatestVersion();
}

bool KvUXMLStream::LoadSchemaTable(const wchar_t* path, KvUStringBuffer* message) {
  return KvUSchemaTable::Load(path, message);
}

void KvUXMLStream::UseBuiltInSchemaTable() {
  KvUSchemaTable::UseBuiltIn();
}

void KvUXMLStream::GetSchemaTableFile(KvUStringBuffer* path) {
  KvUSchemaTable::GetFile(path);
}

void KvUXMLStream::GetSchemaTableMessage(KvUStringBuffer* message) {
  KvUSchemaTable::GetMessage(message);
}

namespace {

// Characters that go through unchanged: printable ASCII but the four escaped ones (and DEL,
// which XML allows as it is).
struct PlainTable {
  bool plain[128] = {};
  constexpr PlainTable() {
    for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '&' && c != '<' && c != '>' && c != '"';
  }
};
constexpr PlainTable kPlain;

bool IsPlain(std::uint32_t c) {
  return c < 0x80 && kPlain.plain[c];
}

char* Put(char* dst, const char* text, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = text[i];
  return dst + n;
}

// Writes the escaped form of one code point that is not plain (at most 6 bytes).
char* WriteEscaped(char* dst, char32_t c) {
  switch (c) {
    case '&':
      return Put(dst, "&amp;", 5);
    case '<':
      return Put(dst, "&lt;", 4);
    case '>':
      return Put(dst, "&gt;", 4);
    case '"':
      return Put(dst, "&quot;", 6);
    case '\t':
      return Put(dst, "&#9;", 4);
    case '\n':
      return Put(dst, "&#10;", 5);
    case '\r':
      return Put(dst, "&#13;", 5);
    default:
      break;
  }
  // What XML 1.0 cannot carry becomes U+FFFD.
  if (c < 0x20 || c == 0xFFFE || c == 0xFFFF || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF)
    c = KvUUtf8Detail::kReplacement;
  return dst + KvUUtf8Detail::EncodeTo(dst, c);
}

// The same for a wide character, with the usual non-ASCII letters encoded in line.
inline char* WriteOther(char* dst, char32_t c) {
  if (c >= 0x80 && c < 0x800) {
    dst[0] = static_cast<char>(0xC0 | (c >> 6));
    dst[1] = static_cast<char>(0x80 | (c & 0x3F));
    return dst + 2;
  }
  if (c >= 0x800 && (c < 0xD800 || (c >= 0xE000 && c < 0xFFFE))) {
    dst[0] = static_cast<char>(0xE0 | (c >> 12));
    dst[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    dst[2] = static_cast<char>(0x80 | (c & 0x3F));
    return dst + 3;
  }
  return WriteEscaped(dst, c);
}

// Copies the plain characters at the start of `p` (n of them) to `dst` as bytes and answers
// how many there were. Writes nothing past dst + n.
std::size_t CopyPlainPrefix(char* dst, const wchar_t* p, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  // Eight characters at a time, narrowed to 16 bits with saturation: a value outside 16 bits
  // saturates to one that is not plain either, so the test on the narrowed lanes is exact.
  const __m128i below = _mm_set1_epi16(0x1F);
  const __m128i above = _mm_set1_epi16(0x80);
  const __m128i amp = _mm_set1_epi16('&');
  const __m128i lt = _mm_set1_epi16('<');
  const __m128i gt = _mm_set1_epi16('>');
  const __m128i quot = _mm_set1_epi16('"');
  for (; i + 8 <= n; i += 8) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 4));
    const __m128i w = _mm_packs_epi32(a, b);
    const __m128i in_range = _mm_and_si128(_mm_cmpgt_epi16(w, below), _mm_cmplt_epi16(w, above));
    const __m128i markup =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi16(w, amp), _mm_cmpeq_epi16(w, lt)),
                     _mm_or_si128(_mm_cmpeq_epi16(w, gt), _mm_cmpeq_epi16(w, quot)));
    const unsigned bad =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_andnot_si128(markup, in_range))) ^ 0xFFFFu;
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + i), _mm_packus_epi16(w, w));
    if (bad) return i + static_cast<std::size_t>(__builtin_ctz(bad)) / 2;
  }
  if (i + 4 <= n) {
    // Four more the same way, in the low half.
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i w = _mm_packs_epi32(a, a);
    const __m128i in_range = _mm_and_si128(_mm_cmpgt_epi16(w, below), _mm_cmplt_epi16(w, above));
    const __m128i markup =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi16(w, amp), _mm_cmpeq_epi16(w, lt)),
                     _mm_or_si128(_mm_cmpeq_epi16(w, gt), _mm_cmpeq_epi16(w, quot)));
    const unsigned bad =
        (static_cast<unsigned>(_mm_movemask_epi8(_mm_andnot_si128(markup, in_range))) ^ 0xFFu) &
        0xFFu;
    const int bytes = _mm_cvtsi128_si32(_mm_packus_epi16(w, w));
    std::memcpy(dst + i, &bytes, 4);
    if (bad) return i + static_cast<std::size_t>(__builtin_ctz(bad)) / 2;
    i += 4;
  }
#endif
  for (; i < n && IsPlain(KvUUtf8Detail::CodePoint(p[i])); ++i) dst[i] = static_cast<char>(p[i]);
  return i;
}

}  // namespace

void KvUXMLStream::Sanitise(const wchar_t* text, KvUStringBuffer* out) {
  Sanitise(text, text ? std::wcslen(text) : 0, out);
}

void KvUXMLStream::Sanitise(const wchar_t* text, std::size_t length, KvUStringBuffer* out) {
  if (!out) return;
  std::string& result = out->Str();
  result.clear();
  if (!text) return;
  result.reserve(length + length / 8);
  KvUUtf8Detail::ChunkWriter writer(result);
  const wchar_t* p = text;
  const wchar_t* const end = text + length;
  while (p < end) {
    char* dst = writer.Cursor();
    // As many characters as surely fit the chunk's room (one at least: the room has a reserve).
    std::size_t n = writer.Room() / kMaxSanitisedBytes;
    if (n == 0) n = 1;
    if (n > static_cast<std::size_t>(end - p)) n = static_cast<std::size_t>(end - p);
    writer.Commit(SanitiseTo(dst, p, n));
    p += n;
  }
}

char* KvUXMLStream::SanitiseTo(char* out, const wchar_t* text, std::size_t length) {
  if (!text) return out;
  const wchar_t* p = text;
  const wchar_t* const end = text + length;
  char* dst = out;
  while (p < end) {
    const std::size_t plain = CopyPlainPrefix(dst, p, static_cast<std::size_t>(end - p));
    dst += plain;
    p += plain;
    // Then the characters up to the next plain one.
    while (p < end && !IsPlain(KvUUtf8Detail::CodePoint(*p)))
      dst = WriteOther(dst, KvUUtf8Detail::CodePoint(*p++));
  }
  return dst;
}

void KvUXMLStream::Sanitise(const char* text, KvUStringBuffer* out) {
  if (!out) return;
  std::string& result = out->Str();
  const auto at = reinterpret_cast<std::uintptr_t>(text);
  const auto begin = reinterpret_cast<std::uintptr_t>(result.data());
  if (text && at >= begin && at <= begin + result.size()) {
    const std::string copy(text);  // the text is the buffer's own
    Sanitise(copy.c_str(), out);
    return;
  }
  result.clear();
  if (!text) return;
  const std::size_t length = std::strlen(text);
  result.reserve(length + length / 8);
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  const unsigned char* const end = p + length;
  while (p < end) {
    const unsigned char* run = p;
    while (run < end && IsPlain(*run)) ++run;
    if (run > p) {
      result.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(run - p));
      p = run;
      if (p == end) break;
    }
    char32_t c = 0;
    p += KvUUtf8Detail::DecodeOne(p, end, &c);
    char bytes[8];
    result.append(bytes, static_cast<std::size_t>(WriteEscaped(bytes, c) - bytes));
  }
}

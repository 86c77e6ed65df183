// File: KvUStrings.cpp
// The UTF-8 codec, the string classes and the locale-independent formatting of wide texts and
// doubles.
#include <kvcom/KvCLocale.h>
#include <kvutil/KvUStrings.h>
#include <locale.h>

#include <cfloat>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <system_error>

#include "KvUUtf8Internal.h"

using KvUUtf8Detail::CodePoint;
using KvUUtf8Detail::DecodeOne;
using KvUUtf8Detail::EncodeTo;

// ---------------------------------------------------------------------------------------------
// The codec
namespace KvUUtf8 {

// Works in chunks: each round copies a run of ASCII straight into the writer's buffer, then
// encodes at most one other character. The tail still in the buffer reaches `out` when `writer` is
// destroyed, so `out` is complete only after the return. A null `text` appends nothing.
void AppendUtf8(std::string& out, const wchar_t* text, std::size_t length) {
  if (!text) return;
  out.reserve(out.size() + length);
  KvUUtf8Detail::ChunkWriter writer(out);
  const wchar_t* p = text;
  const wchar_t* const end = text + length;
  while (p < end) {
    char* dst = writer.Cursor();
    const std::size_t room = writer.Room();
    // The run is capped at Room() characters, so the buffer's extra kMaxPiece bytes stay free for
    // the EncodeTo below. With 2047 bytes used, Room() is 1: one ASCII byte and a four-byte
    // sequence end at 2052, within 2056, and the next Cursor() flushes.
    const wchar_t* stop = static_cast<std::size_t>(end - p) > room ? p + room : end;
    while (p < stop && CodePoint(*p) < 0x80) *dst++ = static_cast<char>(*p++);
    if (p < stop) dst += EncodeTo(dst, CodePoint(*p++));
    writer.Commit(dst);
  }
}

void AppendWide(std::wstring& out, const char* text, std::size_t length) {
  if (!text || length == 0) return;
  // No byte makes more than one character: the characters are written in place and the text
  // is cut back to what they took.
  const std::size_t start = out.size();
  out.resize(start + length);
  // Taken after the resize, which may move the storage; a pointer from before it could dangle.
  wchar_t* const first = &out[0];
  wchar_t* dst = first + start;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  const unsigned char* const end = p + length;
  while (p < end) {
    if (*p < 0x80) {
      *dst++ = static_cast<wchar_t>(*p++);
      continue;
    }
    char32_t cp = 0;
    // Malformed input doesn't stop the loop: DecodeOne consumes at least one byte and gives
    // U+FFFD, so the original bytes of a bad sequence can't be recovered from the result.
    // AppendPathWide is the variant that keeps them.
    p += DecodeOne(p, end, &cp);
    *dst++ = static_cast<wchar_t>(cp);
  }
  out.resize(static_cast<std::size_t>(dst - first));
}

std::string ToUtf8(const wchar_t* text) {
  std::string out;
  if (text) AppendUtf8(out, text, std::wcslen(text));
  return out;
}

std::wstring ToWide(const char* text) {
  std::wstring out;
  if (text) AppendWide(out, text, std::strlen(text));
  return out;
}

// Differs from AppendWide in how it treats malformed bytes: each one becomes its own character,
// 0xDC00 plus the byte, so nothing is lost. The bytes 61 FF 62 give 'a', 0xDCFF, 'b'. DecodeOne
// rejects encoded surrogates, so well-formed text can't produce these values itself.
void AppendPathWide(std::wstring& out, const char* path, std::size_t length) {
  if (!path) return;
  // One character per byte at most: the room is taken once, and ASCII runs go whole.
  const std::size_t start = out.size();
  out.resize(start + length);
  wchar_t* dst = &out[start];
  const auto* p = reinterpret_cast<const unsigned char*>(path);
  const unsigned char* const end = p + length;
  while (p < end) {
    if (*p < 0x80) {
      *dst++ = static_cast<wchar_t>(*p++);
      continue;
    }
    char32_t cp = 0;
    const std::size_t used = DecodeOne(p, end, &cp);
    // U+FFFD itself (EF BF BD) is text; any other replacement stands for bytes.
    const bool replaced = cp == KvUUtf8Detail::kReplacement &&
                          !(used == 3 && p[0] == 0xEF && p[1] == 0xBF && p[2] == 0xBD);
    if (!replaced) {
      *dst++ = static_cast<wchar_t>(cp);
    } else {
      // A rejected sequence may span several bytes. One character goes out per byte consumed,
      // which also keeps the output within the one-character-per-byte room taken above.
      for (std::size_t i = 0; i < used; ++i) *dst++ = static_cast<wchar_t>(0xDC00 + p[i]);
    }
    p += used;
  }
  out.resize(static_cast<std::size_t>(dst - out.data()));
}

// The way back from AppendPathWide: PathByte decides whether a character stands for a raw byte. A
// non-negative answer is written as that single byte, so the result need not be valid UTF-8; other
// characters are encoded, with U+FFFD for what UTF-8 can't express.
void AppendPathUtf8(std::string& out, const wchar_t* path, std::size_t length) {
  if (!path) return;
  out.reserve(out.size() + length);
  std::size_t i = 0;
  while (i < length) {
    // A run of ASCII goes whole; the rest character by character.
    std::size_t run = i;
    while (run < length && path[run] >= 0 && path[run] < 0x80) ++run;
    // The run test also asks for `>= 0` because wchar_t is signed here: a negative value would
    // pass `< 0x80` and be cut down to some unrelated byte.
    if (run > i) {
      const std::size_t at = out.size();
      out.resize(at + (run - i));
      for (std::size_t k = i; k < run; ++k) out[at + (k - i)] = static_cast<char>(path[k]);
      i = run;
      continue;
    }
    const int byte = PathByte(path[i]);
    if (byte >= 0) {
      out += static_cast<char>(byte);
    } else {
      KvUUtf8Detail::EncodeOne(out, CodePoint(path[i]));
    }
    ++i;
  }
}

std::wstring PathToWide(const char* path) {
  std::wstring out;
  if (path) AppendPathWide(out, path, std::strlen(path));
  return out;
}

std::string PathToUtf8(const wchar_t* path) {
  std::string out;
  if (path) AppendPathUtf8(out, path, std::wcslen(path));
  return out;
}

// Accepts exactly what DecodeOne decodes without a replacement, so overlong forms, encoded
// surrogates and truncated tails all fail. Null counts as valid only with length 0.
bool IsValid(const char* text, std::size_t length) {
  if (!text) return length == 0;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  const unsigned char* end = p + length;
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    char32_t cp = 0;
    const std::size_t used = DecodeOne(p, end, &cp);
    // A decoded U+FFFD is an error unless the text spells it (EF BF BD).
    if (cp == KvUUtf8Detail::kReplacement &&
        !(used == 3 && p[0] == 0xEF && p[1] == 0xBF && p[2] == 0xBD))
      return false;
    p += used;
  }
  return true;
}

}  // namespace KvUUtf8

// ---------------------------------------------------------------------------------------------
// KvUString
KvUString::KvUString(const char* text) {
  SetString(text);
}
KvUString::KvUString(const char* text, std::size_t length) {
  SetString(text, length);
}
// A buffer has no null state, so a string made from one is never null, even when the buffer is
// empty.
KvUString::KvUString(const KvUStringBuffer& text) : m_text(text.Str()), m_null(false) {}

KvUString& KvUString::operator=(const char* text) {
  SetString(text);
  return *this;
}

KvUString& KvUString::operator=(const KvUStringBuffer& text) {
  m_text = text.Str();
  m_null = false;
  return *this;
}

// Null and empty are different states: a null pointer clears the text and sets `m_null`, while ""
// leaves an empty string that isn't null. The two members must change together.
void KvUString::SetString(const char* text) {
  if (!text) {
    m_text.clear();
    m_null = true;
    return;
  }
  m_text.assign(text);
  m_null = false;
}

// Takes `length` bytes as they are, zero bytes included, whereas the overload above stops at the
// first terminator. A null `text` gives the null state whatever the length.
void KvUString::SetString(const char* text, std::size_t length) {
  if (!text) {
    m_text.clear();
    m_null = true;
    return;
  }
  m_text.assign(text, length);
  m_null = false;
}

// ---------------------------------------------------------------------------------------------
// KvUStringBuffer
void KvUStringBuffer::Format(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  FormatV(format, args);
  va_end(args);
}

void KvUStringBuffer::FormatV(const char* format, std::va_list args) {
  if (!format) {
    m_text.clear();
    return;
  }
  const KvCLocaleScope c_locale;  // vsnprintf writes numbers as "C" does
  // Built aside first: an argument may be this buffer's own text.
  char small[256];
  // The arguments may be needed twice, and a va_list can't be read again once vsnprintf has walked
  // it. The first attempt uses the copy and leaves `args` fresh for the second.
  std::va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) {
    m_text.clear();
    return;
  }
  // vsnprintf answers the full length without the terminator, even when it had to cut the text. So
  // 255 fits the 256 bytes with its terminator, while 256 is already truncated and is formatted
  // again below.
  if (static_cast<std::size_t>(n) < sizeof small) {
    m_text.assign(small, static_cast<std::size_t>(n));
    return;
  }
  // One extra byte for the terminator vsnprintf writes; the resize afterwards takes it off again,
  // so it doesn't count as text.
  std::string text(static_cast<std::size_t>(n) + 1, '\0');
  std::vsnprintf(&text[0], text.size(), format, args);
  text.resize(static_cast<std::size_t>(n));
  m_text.swap(text);
}

// ---------------------------------------------------------------------------------------------
// KvUWideString
KvUWideString::KvUWideString(const wchar_t* text) {
  SetString(text);
}
KvUWideString::KvUWideString(const wchar_t* text, std::size_t length) {
  SetString(text, length);
}
KvUWideString::KvUWideString(const KvUWideStringBuffer& text) : m_text(text.Str()), m_null(false) {}

KvUWideString& KvUWideString::operator=(const wchar_t* text) {
  SetString(text);
  return *this;
}

KvUWideString& KvUWideString::operator=(const KvUWideStringBuffer& text) {
  m_text = text.Str();
  m_null = false;
  return *this;
}

void KvUWideString::SetString(const wchar_t* text) {
  if (!text) {
    m_text.clear();
    m_null = true;
    return;
  }
  m_text.assign(text);
  m_null = false;
}

void KvUWideString::SetString(const wchar_t* text, std::size_t length) {
  if (!text) {
    m_text.clear();
    m_null = true;
    return;
  }
  m_text.assign(text, length);
  m_null = false;
}

// Searching for L'\0' finds the terminator, as wcsrchr does. A null string answers nullptr for
// every character, that one included. The pointer refers to this string's storage and lasts only
// until the text changes.
const wchar_t* KvUWideString::FindLastChar(wchar_t c) const {
  if (m_null) return nullptr;
  if (c == L'\0') return m_text.c_str() + m_text.size();
  const std::size_t at = m_text.rfind(c);
  return at == std::wstring::npos ? nullptr : m_text.c_str() + at;
}

// Null compares equal to the empty string here, although SetString keeps the two apart.
bool KvUWideString::Equal(const wchar_t* a, const wchar_t* b) {
  return std::wcscmp(a ? a : L"", b ? b : L"") == 0;
}

// A null `text` leaves `out` empty rather than untouched; a null `out` makes the call do nothing.
void KvUWideString::ExtractUTF8String(const wchar_t* text, KvUStringBuffer* out) {
  if (!out) return;
  std::string utf8;
  if (text) KvUUtf8::AppendUtf8(utf8, text, std::wcslen(text));
  out->Str().swap(utf8);
}

// ---------------------------------------------------------------------------------------------
// KvUWideStringBuffer: the wide printf.
namespace {

// The length modifiers as parsed. SignedArg and UnsignedArg turn them into the type read from the
// argument list; I32 and BigL have no case there and are read as plain int or unsigned int.
enum class Length { None, HH, H, L, LL, I64, I32, Z, J, T, BigL };

// One parsed conversion. A precision of -1 means none was given, which differs from 0: "%d" prints
// zero as "0", "%.0d" prints nothing for it.
struct Spec {
  bool left = false, plus = false, space = false, zero = false, alt = false;
  int width = 0;
  int precision = -1;
  Length length = Length::None;
  wchar_t conversion = 0;
};

void AppendAscii(std::wstring& out, const char* text, std::size_t n) {
  const std::size_t start = out.size();
  out.resize(start + n);
  for (std::size_t i = 0; i < n; ++i) out[start + i] = static_cast<unsigned char>(text[i]);
}

// Writes prefix (sign, "0x") and body into `out` padded to the width. Zeros go between the
// prefix and the body when `zero_pad`.
void EmitPadded(std::wstring& out, const Spec& spec, const char* prefix, std::size_t prefix_n,
                const wchar_t* body, std::size_t body_n, bool zero_pad) {
  const std::size_t total = prefix_n + body_n;
  const std::size_t width = spec.width > 0 ? static_cast<std::size_t>(spec.width) : 0;
  // At most one of the three paddings applies, and `left` beats zeros. For width 6, prefix "-" and
  // body "42": "   -42" by default, "-00042" with zero padding, "-42   " when left-aligned. Text
  // longer than the width is never cut.
  const std::size_t pad = width > total ? width - total : 0;
  if (pad && !spec.left && !zero_pad) out.append(pad, L' ');
  AppendAscii(out, prefix, prefix_n);
  if (pad && !spec.left && zero_pad) out.append(pad, L'0');
  out.append(body, body_n);
  if (pad && spec.left) out.append(pad, L' ');
}

void EmitNarrowBody(std::wstring& out, const Spec& spec, const char* prefix, std::size_t prefix_n,
                    const char* body, std::size_t body_n, bool zero_pad) {
  wchar_t wide[512];
  std::wstring big;
  const wchar_t* w = wide;
  // Bodies of up to 512 characters are widened on the stack, and longer ones through a string.
  // `big` is declared outside the branch because `w` may point into it until EmitPadded is done.
  if (body_n <= sizeof wide / sizeof wide[0]) {
    for (std::size_t i = 0; i < body_n; ++i) wide[i] = static_cast<unsigned char>(body[i]);
  } else {
    AppendAscii(big, body, body_n);
    w = big.data();
  }
  EmitPadded(out, spec, prefix, prefix_n, w, body_n, zero_pad);
}

void EmitSigned(std::wstring& out, const Spec& spec, long long value) {
  const bool negative = value < 0;
  // Negated in unsigned arithmetic, since the most negative long long has no positive counterpart
  // and a plain `-value` would overflow.
  const unsigned long long magnitude = negative ? 0ull - static_cast<unsigned long long>(value)
                                                : static_cast<unsigned long long>(value);
  char digits[80];
  char* p = digits;
  std::size_t n = 0;
  // Zero with an explicit precision of 0 has no digits at all, as in C; a sign and the width
  // padding still appear.
  if (!(spec.precision == 0 && magnitude == 0)) {
    n = static_cast<std::size_t>(std::to_chars(digits + 40, digits + 80, magnitude).ptr -
                                 (digits + 40));
    p = digits + 40;
  }
  // Precision is the least number of digits.
  const int precision = spec.precision > 64 ? 64 : spec.precision;
  while (precision > 0 && n < static_cast<std::size_t>(precision)) {
    *--p = '0';
    ++n;
  }
  const char* prefix = negative ? "-" : spec.plus ? "+" : spec.space ? " " : "";
  // An explicit precision turns the '0' flag off, as in C: "%06d" of 42 gives "000042", but
  // "%06.3d" gives "   042".
  EmitNarrowBody(out, spec, prefix, std::strlen(prefix), p, n, spec.zero && spec.precision < 0);
}

void EmitUnsigned(std::wstring& out, const Spec& spec, unsigned long long value) {
  int base = 10;
  if (spec.conversion == L'x' || spec.conversion == L'X' || spec.conversion == L'p') base = 16;
  if (spec.conversion == L'o') base = 8;
  char digits[160];
  // The digits start in the middle, so that zeros can be put in front without moving them. The 80
  // bytes below hold the padding, at most 64 digits in all by the cap, plus the extra zero of
  // "%#o".
  char* p = digits + 80;
  std::size_t n = 0;
  if (!(spec.precision == 0 && value == 0)) {
    n = static_cast<std::size_t>(std::to_chars(digits + 80, digits + 160, value, base).ptr - p);
  }
  if (spec.conversion == L'X')
    for (std::size_t i = 0; i < n; ++i)
      if (p[i] >= 'a' && p[i] <= 'f') p[i] = static_cast<char>(p[i] - 'a' + 'A');
  const int precision = spec.precision > 64 ? 64 : spec.precision;
  while (precision > 0 && n < static_cast<std::size_t>(precision)) {
    *--p = '0';
    ++n;
  }
  // "%#o" ensures a leading zero and adds one only when precision hasn't already done so: 8 gives
  // "010", and "%#.3o" of 8 also gives "010". It also turns the empty text of "%#.0o" with 0 into
  // "0".
  if (spec.alt && base == 8 && (n == 0 || p[0] != '0')) {
    *--p = '0';
    ++n;
  }
  // "%p" carries "0x" even for a null pointer, while "%#x" leaves it off for zero. As a prefix it
  // stays in front of any zero padding.
  const char* prefix = "";
  if (spec.conversion == L'p')
    prefix = "0x";
  else if (spec.alt && base == 16 && value != 0)
    prefix = spec.conversion == L'X' ? "0X" : "0x";
  EmitNarrowBody(out, spec, prefix, std::strlen(prefix), p, n, spec.zero && spec.precision < 0);
}

void EmitFloat(std::wstring& out, const Spec& spec, double value) {
  const wchar_t conv = spec.conversion;
  const bool upper = conv == L'F' || conv == L'E' || conv == L'G' || conv == L'A';
  // signbit rather than `value < 0`, so that negative zero keeps its minus. The digits are then
  // made from the magnitude, and the sign travels in the prefix.
  const bool negative = std::signbit(value);
  const char* prefix = negative ? "-" : spec.plus ? "+" : spec.space ? " " : "";
  if (!std::isfinite(value)) {
    const char* text = std::isnan(value) ? (upper ? "NAN" : "nan") : (upper ? "INF" : "inf");
    // No zero padding here even with the '0' flag: "%06f" of infinity is "   inf".
    EmitNarrowBody(out, spec, prefix, std::strlen(prefix), text, 3, false);
    return;
  }
  const double magnitude = std::fabs(value);
  int precision = spec.precision < 0 ? 6 : spec.precision;
  // The cap keeps the longest text inside the buffer: the largest double has 309 integer digits,
  // and with the point and 400 decimals that makes 710 characters.
  if (precision > 400) precision = 400;
  char digits[800];
  std::to_chars_result r{};
  char* const first = digits + 1;
  // Stops short of the array's end, so that the '.' added for "#" further down has a byte to move
  // into.
  char* const last = digits + sizeof digits - 1;
  switch (conv) {
    case L'f':
    case L'F':
      r = std::to_chars(first, last, magnitude, std::chars_format::fixed, precision);
      break;
    case L'e':
    case L'E':
      r = std::to_chars(first, last, magnitude, std::chars_format::scientific, precision);
      break;
    case L'a':
    case L'A':
      if (spec.precision < 0)
        r = std::to_chars(first, last, magnitude, std::chars_format::hex);
      else
        r = std::to_chars(first, last, magnitude, std::chars_format::hex, precision);
      break;
    default: {
      const int significant = precision == 0 ? 1 : precision;
      if (!spec.alt) {
        r = std::to_chars(first, last, magnitude, std::chars_format::general, significant);
        break;
      }
      // "%#g" keeps trailing zeros: the fixed or scientific form that "%g" would choose.
      r = std::to_chars(first, last, magnitude, std::chars_format::scientific, significant - 1);
      // The exponent is read from the rounded text, because rounding can raise it. With "%#.2g",
      // 9.99 becomes "1.0e+01", so the exponent is 1 and the fixed form gets 2 - 1 - 1 = 0
      // decimals: "10", then "10." below. When the exponent is out of range, the scientific text
      // simply stays.
      const char* e = static_cast<const char*>(std::memchr(first, 'e', r.ptr - first));
      int exponent = 0;
      // from_chars doesn't accept a leading '+', so that sign is stepped over; a '-' is left for
      // it to read.
      if (e) std::from_chars(e + (e[1] == '+' ? 2 : 1), r.ptr, exponent);
      if (exponent >= -4 && exponent < significant)
        r = std::to_chars(first, last, magnitude, std::chars_format::fixed,
                          significant - 1 - exponent);
      break;
    }
  }
  if (r.ec != std::errc()) return;  // cannot happen with this buffer size
  std::size_t n = static_cast<std::size_t>(r.ptr - first);
  // "#" keeps the decimal point of a form without fraction digits.
  if (spec.alt && conv != L'a' && conv != L'A' && std::memchr(first, '.', n) == nullptr) {
    // The point belongs before the exponent, if there is one: "%#.0e" of 5 turns "5e+00" into
    // "5.e+00". Without an exponent it goes at the end.
    char* exponent = static_cast<char*>(std::memchr(first, 'e', n));
    char* at = exponent ? exponent : first + n;
    std::memmove(at + 1, at, static_cast<std::size_t>(first + n - at));
    *at = '.';
    ++n;
  }
  if (upper)
    for (std::size_t i = 0; i < n; ++i)
      if (first[i] >= 'a' && first[i] <= 'z') first[i] = static_cast<char>(first[i] - 'a' + 'A');
  // Room for a sign, "0x" and a terminator. to_chars writes hexadecimal floats without "0x", so it
  // is added here, where zero padding falls after it.
  char full_prefix[4] = {0, 0, 0, 0};
  std::size_t prefix_n = std::strlen(prefix);
  std::memcpy(full_prefix, prefix, prefix_n);
  if (conv == L'a' || conv == L'A') {
    full_prefix[prefix_n++] = '0';
    full_prefix[prefix_n++] = upper ? 'X' : 'x';
  }
  EmitNarrowBody(out, spec, full_prefix, prefix_n, first, n, spec.zero);
}

void EmitText(std::wstring& out, const Spec& spec, const wchar_t* text, std::size_t n) {
  // For text the precision is a maximum, counted in wide characters. Narrow arguments are
  // converted before they get here, so "%.3hs" keeps three characters, not three bytes.
  if (spec.precision >= 0 && static_cast<std::size_t>(spec.precision) < n)
    n = static_cast<std::size_t>(spec.precision);
  EmitPadded(out, spec, "", 0, text, n, false);
}

long long SignedArg(const Spec& spec, std::va_list& args) {
  // Small types arrive promoted to int and are narrowed back, so "%hhd" of 255 prints -1. `args`
  // is taken by reference so that the caller goes on with the next argument; reading the wrong
  // type here would upset the ones after it.
  switch (spec.length) {
    case Length::HH:
      return static_cast<signed char>(va_arg(args, int));
    case Length::H:
      return static_cast<short>(va_arg(args, int));
    case Length::L:
      return va_arg(args, long);
    case Length::LL:
    case Length::I64:
    case Length::J:
      return va_arg(args, long long);
    case Length::Z:
    case Length::T:
      return va_arg(args, std::ptrdiff_t);
    default:
      return va_arg(args, int);
  }
}

unsigned long long UnsignedArg(const Spec& spec, std::va_list& args) {
  switch (spec.length) {
    case Length::HH:
      return static_cast<unsigned char>(va_arg(args, unsigned int));
    case Length::H:
      return static_cast<unsigned short>(va_arg(args, unsigned int));
    case Length::L:
      return va_arg(args, unsigned long);
    case Length::LL:
    case Length::I64:
    case Length::J:
      return va_arg(args, unsigned long long);
    case Length::Z:
    case Length::T:
      return va_arg(args, std::size_t);
    default:
      return va_arg(args, unsigned int);
  }
}

// Kept out of line, so that the one-number fast paths of FormatV stay cheap.
__attribute__((noinline)) void FormatWide(std::wstring& out, const wchar_t* format,
                                          std::va_list& args) {
  // Alternates between copying literal text and parsing one conversion in the order flags, width,
  // precision, length, letter. Each conversion must take exactly the arguments its spec names, or
  // later ones are misread.
  const wchar_t* p = format;
  while (*p) {
    const wchar_t* literal = p;
    while (*p && *p != L'%') ++p;
    if (p > literal) out.append(literal, static_cast<std::size_t>(p - literal));
    if (!*p) break;
    const wchar_t* start = p++;  // at '%'
    Spec spec;
    for (;; ++p) {
      if (*p == L'-')
        spec.left = true;
      else if (*p == L'+')
        spec.plus = true;
      else if (*p == L' ')
        spec.space = true;
      else if (*p == L'0')
        spec.zero = true;
      else if (*p == L'#')
        spec.alt = true;
      else
        break;
    }
    if (*p == L'*') {
      spec.width = va_arg(args, int);
      // A negative '*' width means left alignment with its absolute value. INT_MIN can't be
      // negated in an int, so it becomes 0.
      if (spec.width < 0) {
        spec.left = true;
        spec.width = spec.width == INT_MIN ? 0 : -spec.width;
      }
      ++p;
    } else {
      while (*p >= L'0' && *p <= L'9') {
        // Growth stops once the value reaches 100000, so a long row of digits can't overflow the
        // int; the remaining digits are still skipped. The value can reach 999999 here, and the
        // clamp after the precision brings it down.
        if (spec.width < 100000) spec.width = spec.width * 10 + (*p - L'0');
        ++p;
      }
    }
    if (*p == L'.') {
      ++p;
      // A point without digits means precision 0, so "%.f" is the same as "%.0f".
      spec.precision = 0;
      if (*p == L'*') {
        spec.precision = va_arg(args, int);
        // A negative '*' precision counts as none given.
        if (spec.precision < 0) spec.precision = -1;
        ++p;
      } else {
        while (*p >= L'0' && *p <= L'9') {
          if (spec.precision < 100000) spec.precision = spec.precision * 10 + (*p - L'0');
          ++p;
        }
      }
    }
    if (spec.width > 100000) spec.width = 100000;
    switch (*p) {
      case L'h':
        ++p;
        spec.length = Length::H;
        if (*p == L'h') {
          ++p;
          spec.length = Length::HH;
        }
        break;
      case L'l':
        ++p;
        spec.length = Length::L;
        if (*p == L'l') {
          ++p;
          spec.length = Length::LL;
        }
        break;
      case L'I':
        // The characters are tested from left to right, so a format that ends after "%I" or "%I6"
        // isn't read past its terminator.
        if (p[1] == L'6' && p[2] == L'4') {
          p += 3;
          spec.length = Length::I64;
        } else if (p[1] == L'3' && p[2] == L'2') {
          p += 3;
          spec.length = Length::I32;
        } else {
          ++p;
          spec.length = Length::Z;  // "%Iu": pointer-sized
        }
        break;
      case L'z':
        ++p;
        spec.length = Length::Z;
        break;
      case L'j':
        ++p;
        spec.length = Length::J;
        break;
      case L't':
        ++p;
        spec.length = Length::T;
        break;
      case L'L':
        ++p;
        spec.length = Length::BigL;
        break;
      case L'w':
        ++p;
        spec.length = Length::L;
        break;
      default:
        break;
    }
    spec.conversion = *p;
    switch (*p) {
      case L'd':
      case L'i':
        EmitSigned(out, spec, SignedArg(spec, args));
        break;
      case L'u':
      case L'x':
      case L'X':
      case L'o':
        EmitUnsigned(out, spec, UnsignedArg(spec, args));
        break;
      case L'p':
        EmitUnsigned(out, spec, reinterpret_cast<std::uintptr_t>(va_arg(args, void*)));
        break;
      case L'f':
      case L'F':
      case L'e':
      case L'E':
      case L'g':
      case L'G':
      case L'a':
      case L'A':
        // A long double has to be read at its own type to keep the argument list in step; the
        // value is then formatted with the precision of a double.
        if (spec.length == Length::BigL)
          EmitFloat(out, spec, static_cast<double>(va_arg(args, long double)));
        else
          EmitFloat(out, spec, va_arg(args, double));
        break;
      case L's':
      case L'S': {
        // In a wide format "%s" is wide; "%hs" (and "%S") narrow UTF-8.
        const bool narrow = spec.length == Length::H || (*p == L'S' && spec.length != Length::L);
        if (narrow) {
          const char* text = va_arg(args, const char*);
          const std::wstring wide = KvUUtf8::ToWide(text ? text : "(null)");
          EmitText(out, spec, wide.data(), wide.size());
        } else {
          const wchar_t* text = va_arg(args, const wchar_t*);
          if (!text) text = L"(null)";
          EmitText(out, spec, text, std::wcslen(text));
        }
        break;
      }
      case L'c':
      case L'C': {
        const bool narrow = spec.length == Length::H || (*p == L'C' && spec.length != Length::L);
        wchar_t c = 0;
        // A narrow character is one byte widened by value, not decoded as UTF-8: 0xE9 becomes
        // U+00E9.
        if (narrow)
          c = static_cast<wchar_t>(static_cast<unsigned char>(va_arg(args, int)));
        else
          c = static_cast<wchar_t>(va_arg(args, std::wint_t));
        EmitPadded(out, spec, "", 0, &c, 1, false);
        break;
      }
      case L'%':
        out.push_back(L'%');
        break;
      case L'n':
        (void)va_arg(args, void*);  // writing through it is never wanted
        break;
      default:
        // Not a conversion: the text stands as it is.
        out.append(start, static_cast<std::size_t>(p - start) + (*p ? 1 : 0));
        break;
    }
    // A format that ends inside a conversion leaves `p` on the terminator. Stepping over it would
    // carry the outer loop beyond the string.
    if (*p) ++p;
  }
}

// Sets `out` to the decimal digits of a number.
template <class T>
void AssignDigits(std::wstring& out, T value) {
  // Enough for any 64-bit value: at most 20 characters, either 20 unsigned digits or a minus and
  // 19 digits.
  char digits[24];
  const auto r = std::to_chars(digits, digits + sizeof digits, value);
  const std::size_t n = static_cast<std::size_t>(r.ptr - digits);
  wchar_t wide[24];
  for (std::size_t i = 0; i < n; ++i) wide[i] = static_cast<wchar_t>(digits[i]);
  out.assign(wide, n);
}

}  // namespace

void KvUWideStringBuffer::Format(const wchar_t* format, ...) {
  std::va_list args;
  va_start(args, format);
  FormatV(format, args);
  va_end(args);
}

void KvUWideStringBuffer::FormatV(const wchar_t* format, std::va_list args) {
  if (!format) {
    m_text.clear();
    return;
  }
  // The write stream formats one number per call in these two forms.
  if (format[0] == L'%') {
    // Only the exact formats "%d" and "%I64u" take the short way; any flag, width or further text
    // goes through FormatWide. The number is read before `m_text` is overwritten.
    if (format[1] == L'd' && format[2] == L'\0') {
      AssignDigits(m_text, static_cast<long long>(va_arg(args, int)));
      return;
    }
    if (format[1] == L'I' && format[2] == L'6' && format[3] == L'4' && format[4] == L'u' &&
        format[5] == L'\0') {
      AssignDigits(m_text, va_arg(args, unsigned long long));
      return;
    }
  }
  // Built aside first: an argument may be this buffer's own text.
  std::wstring text;
  std::va_list copy;
  // FormatWide needs a reference to a real va_list. Where that type is an array, the parameter
  // `args` has decayed to a pointer and can't be bound to one, but a local copy can.
  va_copy(copy, args);
  FormatWide(text, format, copy);
  va_end(copy);
  m_text.swap(text);
}

namespace {

// The shortest text of a finite double split into sign, significant digits (no leading or
// trailing zeros) and the decimal exponent of the first digit. False for zero.
struct Decimal {
  bool negative = false;
  char digits[24];
  int count = 0;
  int exponent = 0;
};

// Reads fixed or scientific text from to_chars. It also answers false when more digits remain than
// `digits` can hold. `negative` is only ever set, not cleared, so `out` must come in freshly
// constructed.
bool SplitShortest(const char* first, const char* last, Decimal* out) {
  const char* p = first;
  if (p < last && *p == '-') {
    out->negative = true;
    ++p;
  }
  char all[400];
  int n = 0;
  int point = -1;  // digits before the decimal point
  int exponent = 0;
  for (; p < last; ++p) {
    if (*p == '.') {
      point = n;
    } else if (*p == 'e') {
      std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), last, exponent);
      break;
    } else if (n < static_cast<int>(sizeof all)) {
      all[n++] = *p;
    }
  }
  if (point < 0) point = n;
  int lead = 0;
  while (lead < n && all[lead] == '0') ++lead;
  if (lead == n) return false;
  int end = n;
  while (end > lead && all[end - 1] == '0') --end;
  if (end - lead > static_cast<int>(sizeof out->digits)) return false;
  out->count = end - lead;
  std::memcpy(out->digits, all + lead, static_cast<std::size_t>(out->count));
  // The point's position less the leading zeros gives the place of the first digit. "1234.5" has
  // point 4 and lead 0, so 3; "0.00123" has point 1 and lead 3, so -3; "1e+22" has point 1 and
  // exponent 22, so 22.
  out->exponent = exponent + point - 1 - lead;
  return true;
}

// Writes the digits as "%.<precision>g" lays them out (trailing zeros removed).
std::size_t LayOutGeneral(const Decimal& d, int precision, char* out) {
  char* o = out;
  if (d.negative) *o++ = '-';
  const int x = d.exponent;
  // The rule of "%g": scientific when the exponent is below -4 or not below the precision. The
  // digits "12" with exponent 3 give "1200" at precision 15 but "1.2e+03" at precision 3. The
  // caller must ensure that `count` doesn't exceed `precision`, as nothing is rounded here.
  if (x < -4 || x >= precision) {
    *o++ = d.digits[0];
    if (d.count > 1) {
      *o++ = '.';
      for (int i = 1; i < d.count; ++i) *o++ = d.digits[i];
    }
    *o++ = 'e';
    *o++ = x < 0 ? '-' : '+';
    const int magnitude = x < 0 ? -x : x;
    // The exponent has at least two digits, as printf writes it.
    if (magnitude < 10) *o++ = '0';
    o = std::to_chars(o, o + 4, magnitude).ptr;
  } else if (x >= 0) {
    // Places beyond the stored digits are filled with zeros, since SplitShortest dropped the
    // trailing ones.
    for (int i = 0; i <= x; ++i) *o++ = i < d.count ? d.digits[i] : '0';
    if (d.count > x + 1) {
      *o++ = '.';
      for (int i = x + 1; i < d.count; ++i) *o++ = d.digits[i];
    }
  } else {
    *o++ = '0';
    *o++ = '.';
    // One zero for each place between the point and the first digit: exponent -3 writes two, so
    // "123" becomes "0.00123".
    for (int i = -1; i > x; --i) *o++ = '0';
    for (int i = 0; i < d.count; ++i) *o++ = d.digits[i];
  }
  return static_cast<std::size_t>(o - out);
}

}  // namespace

// The last parameter has no effect; the decimal separator is '.' either way.
void KvUWideStringBuffer::FormatLocalizedFloat(double value, int precision, bool /*localized*/) {
  char digits[kFloatTextSize];
  const std::size_t n = FormatFloatText(value, precision, digits);
  wchar_t wide[kFloatTextSize];
  for (std::size_t i = 0; i < n; ++i) wide[i] = static_cast<wchar_t>(digits[i]);
  m_text.assign(wide, n);
}

// Writes no terminator: the answer is the length. `precision` isn't a limit on the digits, because
// a value that would not read back exactly gets its shortest exact form instead: 0.125 at
// precision 2 stays "0.125".
std::size_t KvUWideStringBuffer::FormatFloatText(double value, int precision, char* out) {
  if (std::isnan(value)) {
    std::memcpy(out, "NaN", 3);
    return 3;
  }
  if (std::isinf(value)) {
    if (value < 0) {
      std::memcpy(out, "-INF", 4);
      return 4;
    }
    std::memcpy(out, "INF", 3);
    return 3;
  }
  if (precision < 1) precision = 1;
  if (precision > 40) precision = 40;  // 17 digits already read back exactly
  char digits[64];
  std::size_t n = 0;
  // The shortest exact digits decide most cases without reading a text back: when they are
  // more than `precision`, the precision form cannot read back; when they are no more and
  // precision is at most 15, the precision form is the same number, laid out as "%g" does.
  const auto shortest = std::to_chars(digits, digits + sizeof digits, value);
  n = static_cast<std::size_t>(shortest.ptr - digits);
  Decimal decimal;
  bool split = SplitShortest(digits, shortest.ptr, &decimal);
  // Counting digits in the plain form would mislead the comparison with `precision`: 2^70 has 22
  // digits in full, but 17 in the shortest scientific form.
  if (split && decimal.count > 15 && !std::memchr(digits, '.', n) && !std::memchr(digits, 'e', n)) {
    // The plain form spells a large integer out in full; the scientific form has the fewest
    // digits.
    char scientific[64];
    const auto r = std::to_chars(scientific, scientific + sizeof scientific, value,
                                 std::chars_format::scientific);
    decimal = Decimal();
    split = SplitShortest(scientific, r.ptr, &decimal);
  }
  if (!split || decimal.count > precision) {
    // Zero ("0" or "-0"), or the shortest form: already in `digits`.
  } else if (precision <= 15 && std::fabs(value) >= DBL_MIN) {
    // (A subnormal has fewer bits than 15 digits need, so its shortest text may be far coarser
    // than the precision form.)
    char laid_out[64];
    n = LayOutGeneral(decimal, precision, laid_out);
    std::memcpy(digits, laid_out, n);
  } else {
    // Precisions above 15 can show digits the shortest form lacks: 0.1 at 17 is
    // "0.10000000000000001". That text is kept if it reads back to the same bits; otherwise the
    // shortest form replaces it. Subnormals come this way at any precision their digits fit.
    auto r =
        std::to_chars(digits, digits + sizeof digits, value, std::chars_format::general, precision);
    double back = 0;
    const auto parsed = std::from_chars(digits, r.ptr, back);
    if (parsed.ec != std::errc() || std::memcmp(&back, &value, sizeof value) != 0)
      r = std::to_chars(digits, digits + sizeof digits, value);  // shortest exact form
    n = static_cast<std::size_t>(r.ptr - digits);
  }
  std::memcpy(out, digits, n);
  return n;
}

void KvUWideStringBuffer::ExtractUTF8String(KvUStringBuffer* out) const {
  if (!out) return;
  std::string utf8;
  KvUUtf8::AppendUtf8(utf8, m_text.data(), m_text.size());
  out->Str().swap(utf8);
}

bool KvUWideStringBuffer::TryExtractAsciiString(KvUStringBuffer* out) const {
  // The whole text is checked before anything is written, so a false answer leaves `out`
  // untouched. CodePoint makes negative characters large, so they count as non-ASCII. With a null
  // `out` the call is a plain test.
  for (wchar_t c : m_text)
    if (CodePoint(c) >= 0x80) return false;
  if (!out) return true;
  // Written over the buffer's own storage, which a reader that is called again and again keeps.
  std::string& ascii = out->Str();
  ascii.resize(m_text.size());
  for (std::size_t i = 0; i < m_text.size(); ++i) ascii[i] = static_cast<char>(m_text[i]);
  return true;
}

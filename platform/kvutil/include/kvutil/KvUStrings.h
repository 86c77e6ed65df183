// File: kvutil/KvUStrings.h
// The utility module's strings: narrow (UTF-8 or ASCII) and wide (UTF-32 wchar_t) texts, as
// fixed strings and growable buffers, and the one UTF-8 codec of the project. Nothing here
// uses the C locale.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

#pragma GCC visibility push(default)

class KvUStringBuffer;
class KvUWideStringBuffer;

// ---------------------------------------------------------------------------------------------
// The UTF-8 codec. Code points XML cannot carry are not the codec's business; it only turns
// what is not a Unicode scalar value (surrogates, values above U+10FFFF, malformed or
// overlong sequences) into U+FFFD.
namespace KvUUtf8 {

void AppendUtf8(std::string& out, const wchar_t* text, std::size_t length);
void AppendWide(std::wstring& out, const char* text, std::size_t length);
std::string ToUtf8(const wchar_t* text);  // null gives ""
std::wstring ToWide(const char* text);    // null gives L""
// True when `text` is well-formed UTF-8.
bool IsValid(const char* text, std::size_t length);

// Paths. A file name is a string of bytes, not always UTF-8. The path form decodes UTF-8 as
// above, except that each byte outside a well-formed sequence becomes U+DC00 plus the byte
// (U+DC80 to U+DCFF, lone surrogates that no text holds), and encodes those back into their
// bytes: bytes to wide to bytes gives the same bytes, whatever they are. Only for paths; text
// gets U+FFFD.
void AppendPathWide(std::wstring& out, const char* path, std::size_t length);
void AppendPathUtf8(std::string& out, const wchar_t* path, std::size_t length);
std::wstring PathToWide(const char* path);    // null gives L""
std::string PathToUtf8(const wchar_t* path);  // null gives ""
// The byte a wide path character stands for (U+DC80 to U+DCFF), or -1 for any other.
inline int PathByte(wchar_t c) {
  return c >= 0xDC80 && c <= 0xDCFF ? static_cast<int>(c - 0xDC00) : -1;
}

}  // namespace KvUUtf8

// ---------------------------------------------------------------------------------------------
// KvUString: a fixed narrow text; null means no text.
class KvUString {
 public:
  KvUString() = default;
  KvUString(const char* text);  // NOLINT: null gives no text
  KvUString(const char* text, std::size_t length);
  KvUString(const KvUStringBuffer& text);  // NOLINT
  KvUString& operator=(const char* text);
  KvUString& operator=(const KvUStringBuffer& text);

  void SetString(const char* text);
  void SetString(const char* text, std::size_t length);
  // The characters, or null for no text.
  const char* GetString() const { return m_null ? nullptr : m_text.c_str(); }
  std::size_t GetLength() const { return m_text.size(); }
  // True for no text and for the empty text.
  bool IsEmpty() const { return m_text.empty(); }

 private:
  std::string m_text;
  bool m_null = true;
};

// ---------------------------------------------------------------------------------------------
// KvUStringBuffer: a growable narrow text; never null.
class KvUStringBuffer {
 public:
  KvUStringBuffer() = default;
  explicit KvUStringBuffer(const char* text) { SetString(text); }

  void SetString(const char* text) { m_text.assign(text ? text : ""); }
  void SetString(const char* text, std::size_t length) { m_text.assign(text, length); }
  void SetEmptyString() { m_text.clear(); }
  void Append(const char* text) { m_text.append(text ? text : ""); }
  void Append(const char* text, std::size_t length) { m_text.append(text, length); }
  void Append(char c) { m_text.push_back(c); }
  // Narrow printf rules ("%s" takes a narrow string). Sets the buffer.
  void Format(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void FormatV(const char* format, std::va_list args);

  const char* GetString() const { return m_text.c_str(); }
  std::size_t GetLength() const { return m_text.size(); }
  bool IsEmpty() const { return m_text.empty(); }
  void Reserve(std::size_t capacity) { m_text.reserve(capacity); }
  // The storage, for code that builds large texts in place.
  std::string& Str() { return m_text; }
  const std::string& Str() const { return m_text; }

 private:
  std::string m_text;
};

// ---------------------------------------------------------------------------------------------
// KvUWideString: a fixed wide text; null means no text.
class KvUWideString {
 public:
  KvUWideString() = default;
  KvUWideString(const wchar_t* text);  // NOLINT: null gives no text
  KvUWideString(const wchar_t* text, std::size_t length);
  KvUWideString(const KvUWideStringBuffer& text);  // NOLINT
  KvUWideString& operator=(const wchar_t* text);
  KvUWideString& operator=(const KvUWideStringBuffer& text);

  void SetString(const wchar_t* text);
  void SetString(const wchar_t* text, std::size_t length);
  const wchar_t* GetString() const { return m_null ? nullptr : m_text.c_str(); }
  std::size_t GetLength() const { return m_text.size(); }
  bool IsEmpty() const { return m_text.empty(); }
  // The last occurrence of `c`, or null.
  const wchar_t* FindLastChar(wchar_t c) const;

  // Compares two texts; null counts as the empty text.
  static bool Equal(const wchar_t* a, const wchar_t* b);
  // Sets `out` to the UTF-8 form of `text` (null gives the empty text).
  static void ExtractUTF8String(const wchar_t* text, KvUStringBuffer* out);

 private:
  std::wstring m_text;
  bool m_null = true;
};

// ---------------------------------------------------------------------------------------------
// KvUWideStringBuffer: a growable wide text; never null.
class KvUWideStringBuffer {
 public:
  KvUWideStringBuffer() = default;
  KvUWideStringBuffer(const wchar_t* text) { SetString(text); }  // NOLINT

  void SetString(const wchar_t* text) { m_text.assign(text ? text : L""); }
  void SetString(const wchar_t* text, std::size_t length) { m_text.assign(text, length); }
  void SetEmptyString() { m_text.clear(); }
  void Append(const wchar_t* text) { m_text.append(text ? text : L""); }
  void Append(const wchar_t* text, std::size_t length) { m_text.append(text, length); }
  void Append(const KvUWideStringBuffer& text) { m_text.append(text.m_text); }
  void Append(wchar_t c) { m_text.push_back(c); }

  // Wide printf rules, set the buffer: "%s" and "%ls" take a wide string, "%hs" a narrow
  // (UTF-8) one, "%c" a wide character, "%I64u"/"%I64d" and "%llu"/"%lld" 64-bit numbers;
  // flags, width and precision as printf. Numbers never depend on the C locale.
  void Format(const wchar_t* format, ...);
  void FormatV(const wchar_t* format, std::va_list args);

  // Sets the buffer to the text of a double: the `precision` significant digits form when it
  // reads back as exactly the same double, else the shortest text that does; "INF", "-INF",
  // "NaN"; always the full stop. `localized` is accepted for the callers' sake; the text is the
  // same either way.
  void FormatLocalizedFloat(double value, int precision, bool localized);
  // The same text as ASCII in `out`, which has room for kFloatTextSize bytes; answers its length.
  static constexpr std::size_t kFloatTextSize = 64;
  static std::size_t FormatFloatText(double value, int precision, char* out);

  // Sets `out` to the UTF-8 form of the text.
  void ExtractUTF8String(KvUStringBuffer* out) const;
  // Sets `out` to the text when every character is ASCII (empty text included) and answers
  // true; answers false and leaves `out` unchanged otherwise.
  bool TryExtractAsciiString(KvUStringBuffer* out) const;

  const wchar_t* GetString() const { return m_text.c_str(); }
  std::size_t GetLength() const { return m_text.size(); }
  bool IsEmpty() const { return m_text.empty(); }
  void Reserve(std::size_t capacity) { m_text.reserve(capacity); }
  std::wstring& Str() { return m_text; }
  const std::wstring& Str() const { return m_text; }

 private:
  std::wstring m_text;
};

#pragma GCC visibility pop

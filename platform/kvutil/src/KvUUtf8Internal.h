// File: KvUUtf8Internal.h
// The codec's single-step decoder and encoder, shared by the strings and the XML escaping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace KvUUtf8Detail {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one sequence at `p` (p < end). Answers the bytes consumed (at least 1) and sets
// `cp`; a malformed, overlong, surrogate or truncated sequence gives U+FFFD and consumes its
// longest well-formed prefix (at least the lead byte), as Unicode recommends.
inline std::size_t DecodeOne(const unsigned char* p, const unsigned char* end, char32_t* cp) {
  const unsigned char b0 = p[0];
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  std::size_t need = 0;
  char32_t value = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    value = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // no overlong forms
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    *cp = kReplacement;
    return 1;
  }
  std::size_t used = 1;
  for (std::size_t i = 0; i < need; ++i) {
    if (p + used >= end) {
      *cp = kReplacement;
      return used;
    }
    const unsigned char b = p[used];
    const unsigned char min = i == 0 ? lo : 0x80;
    const unsigned char max = i == 0 ? hi : 0xBF;
    if (b < min || b > max) {
      *cp = kReplacement;
      return used;
    }
    value = (value << 6) | (b & 0x3F);
    ++used;
  }
  *cp = value;
  return used;
}

// Writes the UTF-8 form of a Unicode scalar value at `dst` (room for 4 bytes) and answers its
// length; anything else becomes U+FFFD.
inline std::size_t EncodeTo(char* dst, char32_t cp) {
  if (cp < 0x80) {
    dst[0] = static_cast<char>(cp);
    return 1;
  }
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacement;
  if (cp < 0x800) {
    dst[0] = static_cast<char>(0xC0 | (cp >> 6));
    dst[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    dst[0] = static_cast<char>(0xE0 | (cp >> 12));
    dst[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    dst[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  dst[0] = static_cast<char>(0xF0 | (cp >> 18));
  dst[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  dst[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  dst[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// Appends the UTF-8 form of a Unicode scalar value; anything else becomes U+FFFD.
inline void EncodeOne(std::string& out, char32_t cp) {
  char bytes[4];
  out.append(bytes, EncodeTo(bytes, cp));
}

// Output is gathered in a small buffer and appended to the string a chunk at a time, which
// spares the string's bookkeeping per character.
class ChunkWriter {
 public:
  static constexpr std::size_t kChunk = 2048;
  static constexpr std::size_t kMaxPiece = 8;  // the longest piece one character writes

  explicit ChunkWriter(std::string& out) : m_out(out) {}
  ChunkWriter(const ChunkWriter&) = delete;
  ChunkWriter& operator=(const ChunkWriter&) = delete;
  ~ChunkWriter() { Flush(); }

  // A cursor with room for Room() + kMaxPiece bytes; Commit(end) takes what was written up to
  // end.
  char* Cursor() {
    if (m_used >= kChunk) Flush();
    return m_buffer + m_used;
  }
  // After Cursor(): how many single bytes fit before the last piece's reserve; at least 1.
  std::size_t Room() const { return kChunk - m_used; }
  void Commit(char* end) { m_used = static_cast<std::size_t>(end - m_buffer); }
  void Flush() {
    if (m_used) m_out.append(m_buffer, m_used);
    m_used = 0;
  }

 private:
  std::string& m_out;
  std::size_t m_used = 0;
  char m_buffer[kChunk + kMaxPiece];
};

// wchar_t as an unsigned code point value (wchar_t is signed here).
inline char32_t CodePoint(wchar_t c) {
  return static_cast<char32_t>(static_cast<std::uint32_t>(c));
}

}  // namespace KvUUtf8Detail

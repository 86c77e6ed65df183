// File: bench/KvHandWriter.cpp
// A catalogue writer with no library in between: bytes into a buffer, fwrite when it is full.
#include "KvHandWriter.h"

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace {
constexpr std::size_t kBufferSize = 1 << 16;
}

std::size_t KvHandWriter::FormatDouble(char* out, double value, int precision) {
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
  char* end = std::to_chars(out, out + 64, value, std::chars_format::general, precision).ptr;
  double back = 0;
  std::from_chars(out, end, back);
  if (std::memcmp(&back, &value, sizeof value) == 0) return static_cast<std::size_t>(end - out);
  end = std::to_chars(out, out + 64, value).ptr;
  return static_cast<std::size_t>(end - out);
}

void KvHandWriter::Flush() {
  if (m_used && !m_failed && std::fwrite(m_buffer.data(), 1, m_used, m_file) != m_used)
    m_failed = true;
  m_used = 0;
}

void KvHandWriter::Put(const char* text, std::size_t length) {
  if (m_used + length > kBufferSize) Flush();
  std::memcpy(m_buffer.data() + m_used, text, length);
  m_used += length;
}

void KvHandWriter::Put(const char* text) {
  Put(text, std::strlen(text));
}

void KvHandWriter::Put(char c) {
  if (m_used == kBufferSize) Flush();
  m_buffer[m_used++] = c;
}

void KvHandWriter::PutText(const std::wstring& text) {
  for (wchar_t wc : text) {
    const auto c = static_cast<std::uint32_t>(wc);
    switch (c) {
      case '&':
        Put("&amp;", 5);
        continue;
      case '<':
        Put("&lt;", 4);
        continue;
      case '>':
        Put("&gt;", 4);
        continue;
      case '"':
        Put("&quot;", 6);
        continue;
      case '\t':
        Put("&#9;", 4);
        continue;
      case '\n':
        Put("&#10;", 5);
        continue;
      case '\r':
        Put("&#13;", 5);
        continue;
      default:
        break;
    }
    std::uint32_t cp = c;
    if (cp < 0x20 || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF ||
        cp > 0x10FFFF)
      cp = 0xFFFD;
    char bytes[4];
    std::size_t n;
    if (cp < 0x80) {
      bytes[0] = static_cast<char>(cp);
      n = 1;
    } else if (cp < 0x800) {
      bytes[0] = static_cast<char>(0xC0 | (cp >> 6));
      bytes[1] = static_cast<char>(0x80 | (cp & 0x3F));
      n = 2;
    } else if (cp < 0x10000) {
      bytes[0] = static_cast<char>(0xE0 | (cp >> 12));
      bytes[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      bytes[2] = static_cast<char>(0x80 | (cp & 0x3F));
      n = 3;
    } else {
      bytes[0] = static_cast<char>(0xF0 | (cp >> 18));
      bytes[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      bytes[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      bytes[3] = static_cast<char>(0x80 | (cp & 0x3F));
      n = 4;
    }
    Put(bytes, n);
  }
}

void KvHandWriter::PutText(const std::string& text) {
  for (char c : text) {
    switch (c) {
      case '&':
        Put("&amp;", 5);
        break;
      case '<':
        Put("&lt;", 4);
        break;
      case '>':
        Put("&gt;", 4);
        break;
      case '"':
        Put("&quot;", 6);
        break;
      default:
        Put(c);
        break;
    }
  }
}

template <class T>
void KvHandWriter::PutInteger(T value) {
  char digits[24];
  char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  Put(digits, static_cast<std::size_t>(end - digits));
}

void KvHandWriter::PutDouble(double value) {
  char text[64];
  Put(text, FormatDouble(text, value, 10));
}

bool KvHandWriter::Write(const char* path, const Catalogue& catalogue,
                         const std::string& schema_location, bool sync) {
  m_file = std::fopen(path, "wb");
  if (!m_file) return false;
  m_buffer.resize(kBufferSize);
  m_used = 0;
  m_failed = false;

  Put("<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n\n<exchange "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"");
  if (!schema_location.empty()) {
    Put(" xsi:noNamespaceSchemaLocation=\"");
    PutText(schema_location);
    Put('"');
  }
  Put(">\n  <catalogue name=\"");
  PutText(catalogue.name);
  Put("\" revision=\"");
  PutInteger(catalogue.revision);
  Put('"');
  if (catalogue.parts.empty()) Put('/');
  Put('>');
  for (const Part& part : catalogue.parts) {
    Put("\n    <part id=\"");
    PutInteger(part.id);
    Put("\" name=\"");
    PutText(part.name);
    Put("\" count=\"");
    PutInteger(part.count);
    Put("\" mass=\"");
    PutDouble(part.mass);
    Put("\" active=\"");
    Put(part.active ? '1' : '0');
    Put('"');
    if (!part.code.empty()) {
      Put(" code=\"");
      PutText(part.code);
      Put('"');
    }
    if (!part.note && part.faces.empty()) {
      Put("/>");
      continue;
    }
    Put('>');
    if (part.note) {
      Put("\n      <note>");
      PutText(*part.note);
      Put("</note>");
    }
    for (const Face& face : part.faces) {
      Put("\n      <face>");
      PutInteger(face.id);
      Put("</face>");
    }
    Put("\n    </part>");
  }
  if (!catalogue.parts.empty()) Put("\n  </catalogue>");
  Put("\n</exchange>");
  Flush();
  if (sync && (std::fflush(m_file) != 0 || ::fsync(::fileno(m_file)) != 0)) m_failed = true;
  const bool closed = std::fclose(m_file) == 0;
  m_file = nullptr;
  return closed && !m_failed;
}

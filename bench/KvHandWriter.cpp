// File: bench/KvHandWriter.cpp
// A catalogue writer with no library in between: bytes into a buffer, fwrite when it is full.
#include "KvHandWriter.h"

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace {
// Formats a catalogue as XML text into one buffer and hands the buffer to fwrite when the next
// piece does not fit. Write drives it all: it opens the file, resets the shared state (buffer,
// fill mark, failure flag), puts the pieces in document order, flushes and closes. The Put
// functions go through Reserve before they store, so the stores need no check of their own. A
// failed fwrite only sets the flag; the rest of the run produces no more output and Write returns
// false.
constexpr std::size_t kBufferSize = 1 << 16;
}

// Needs 64 bytes at `out`, adds no terminator and returns the length.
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
  // Compares bits, so -0.0 does not pass for 0.0. With precision 10, 0.1 gives "0.1" and reads
  // back the same, while 1.0/3 gives "0.3333333333", reads back different and takes the shortest
  // exact form, "0.3333333333333333".
  if (std::memcmp(&back, &value, sizeof value) == 0) return static_cast<std::size_t>(end - out);
  end = std::to_chars(out, out + 64, value).ptr;
  return static_cast<std::size_t>(end - out);
}

void KvHandWriter::Flush() {
  if (m_used && !m_failed && std::fwrite(m_buffer.data(), 1, m_used, m_file) != m_used)
    m_failed = true;
  // Cleared after a failure too, so that callers can go on filling the buffer.
  m_used = 0;
}

void KvHandWriter::Reserve(std::size_t bytes) {
  // The subtraction cannot wrap, because m_used never exceeds the buffer's size.
  if (bytes <= m_buffer.size() - m_used) return;
  Flush();
  // resize can move the buffer, so callers take their pointer into it after Reserve.
  if (bytes > m_buffer.size()) m_buffer.resize(bytes);  // a text longer than the buffer
}

void KvHandWriter::Put(const char* text, std::size_t length) {
  Reserve(length);
  std::memcpy(m_buffer.data() + m_used, text, length);
  m_used += length;
}

void KvHandWriter::Put(const char* text) {
  Put(text, std::strlen(text));
}

void KvHandWriter::Put(char c) {
  Reserve(1);
  m_buffer[m_used++] = c;
}

void KvHandWriter::PutText(const std::wstring& text) {
  Reserve(text.size() * 6);  // &quot; is the longest form of one character
  char* out = m_buffer.data() + m_used;
  for (const wchar_t wc : text) {
    std::uint32_t c = static_cast<std::uint32_t>(wc);
    if (c < 0x80) {
      if (c >= 0x20 && c != '&' && c != '<' && c != '>' && c != '"') {
        *out++ = static_cast<char>(c);
        continue;
      }
      const char* escape = nullptr;
      switch (c) {
        case '&':
          escape = "&amp;";
          break;
        case '<':
          escape = "&lt;";
          break;
        case '>':
          escape = "&gt;";
          break;
        case '"':
          escape = "&quot;";
          break;
        case '\t':
          // A literal tab or line break in an attribute is read back as a space, so these go out
          // as character references.
          escape = "&#9;";
          break;
        case '\n':
          escape = "&#10;";
          break;
        case '\r':
          escape = "&#13;";
          break;
        default:
          // XML 1.0 does not allow the other control characters. `escape` stays null, so the
          // replacement character goes through the UTF-8 branches below and comes out as EF BF BD.
          c = 0xFFFD;
          break;
      }
      if (escape) {
        const std::size_t n = std::strlen(escape);
        std::memcpy(out, escape, n);
        out += n;
        continue;
      }
    }
    // Surrogates are replaced one by one: a pair held as two units becomes two replacement
    // characters.
    if ((c >= 0xD800 && c <= 0xDFFF) || c == 0xFFFE || c == 0xFFFF || c > 0x10FFFF) c = 0xFFFD;
    if (c < 0x800) {
      *out++ = static_cast<char>(0xC0 | (c >> 6));
      *out++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      *out++ = static_cast<char>(0xE0 | (c >> 12));
      *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *out++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
      *out++ = static_cast<char>(0xF0 | (c >> 18));
      *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *out++ = static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  m_used = static_cast<std::size_t>(out - m_buffer.data());
}

void KvHandWriter::PutText(const std::string& text) {
  Reserve(text.size() * 6);
  for (const char c : text) {
    switch (c) {
      case '&':
        std::memcpy(&m_buffer[m_used], "&amp;", 5);
        m_used += 5;
        break;
      case '<':
        std::memcpy(&m_buffer[m_used], "&lt;", 4);
        m_used += 4;
        break;
      case '>':
        std::memcpy(&m_buffer[m_used], "&gt;", 4);
        m_used += 4;
        break;
      case '"':
        std::memcpy(&m_buffer[m_used], "&quot;", 6);
        m_used += 6;
        break;
      default:
        m_buffer[m_used++] = c;
        break;
    }
  }
}

template <class T>
void KvHandWriter::PutInteger(T value) {
  // The longest 64-bit integer text has 20 characters, sign included.
  Reserve(24);
  char* out = m_buffer.data() + m_used;
  m_used += static_cast<std::size_t>(std::to_chars(out, out + 24, value).ptr - out);
}

void KvHandWriter::PutDouble(double value) {
  Reserve(64);
  m_used += FormatDouble(m_buffer.data() + m_used, value, 10);
}

bool KvHandWriter::Write(const char* path, const Catalogue& catalogue,
                         const std::string& schema_location, bool sync) {
  m_file = std::fopen(path, "wb");
  if (!m_file) return false;
  // Brings the size back after a long text in an earlier call; with the next two lines it lets one
  // writer serve several files.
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
  // The exchange element's own attributes as the catalogue writes them without a host
  // document, for the file versions from 414 on that the benchmark writes.
  Put(" units=\"m\" filename=\"\" filepath=\"\"");
  Put(">\n  <catalogue name=\"");
  PutText(catalogue.name);
  Put("\" revision=\"");
  PutInteger(catalogue.revision);
  Put('"');
  // Without parts the tag closes itself, and the end tag after the loop is left out.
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
    // An empty note still counts as a note; only a part with neither note nor faces closes itself.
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
  // fflush comes first, because fsync covers only what stdio has already passed to the system.
  if (sync && (std::fflush(m_file) != 0 || ::fsync(::fileno(m_file)) != 0)) m_failed = true;
  // Closed after a failure too; fclose can itself report a write that failed late.
  const bool closed = std::fclose(m_file) == 0;
  m_file = nullptr;
  return closed && !m_failed;
}

// File: schema/TextRun.h
// Character data on its way to a consumer that wants each run of text whole. libxml2's schema
// validator appends every piece it is given to the value it keeps, in time that grows with that
// value, so the parser's small pieces of one large text node make validation quadratic. A
// TextRun gathers the pieces into one growing buffer and hands them on once, when the run ends
// (at the next start or end tag, CDATA section or the end of the document).
#pragma once

#include <libxml/parser.h>
#include <libxml/xmlstring.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "../kernel/Limits.h"

namespace KVXML {
namespace detail {

class TextRun {
 public:
  TextRun() = default;
  TextRun(const TextRun&) = delete;
  TextRun& operator=(const TextRun&) = delete;
  ~TextRun() { std::free(m_data); }

  using Sink = void (*)(void* data, const xmlChar* text, int length);

  // Adds a piece that the parser delivered with its input at `line` and `column`.
  void Add(const xmlChar* text, int length, int line, int column) {
    if (length <= 0) return;
    if (m_size == 0) {
      m_line = line;
      m_column = column;
    }
    if (!m_non_blank && !Blank(text, length)) {
      m_non_blank = true;
      m_line = line;
      m_column = column;
    }
    const std::size_t n = static_cast<std::size_t>(length);
    if (m_size + n > m_capacity) Reserve(m_size + n);
    std::memcpy(m_data + m_size, text, n);
    m_size += n;
  }

  bool Empty() const { return m_size == 0; }

  // Hands the gathered text to `sink` (in pieces below INT_MAX bytes) and empties the run.
  // While the sink runs, Flushing() is true and Line()/Column() give the position a consumer
  // fed piece by piece would have seen for it: where the first piece that is not white space
  // ended, else where the first piece ended.
  void Flush(Sink sink, void* data) {
    if (m_size == 0) return;
    m_flushing = true;
    constexpr std::size_t kPiece = std::size_t(1) << 30;
    for (std::size_t at = 0; at < m_size; at += kPiece) {
      const std::size_t n = m_size - at < kPiece ? m_size - at : kPiece;
      sink(data, m_data + at, static_cast<int>(n));
    }
    m_flushing = false;
    Clear();
  }

  // Drops the gathered text (a parse that stopped).
  void Clear() {
    // A large buffer goes back to the heap rather than waiting for the parse's end.
    if (m_capacity > kKeptTextRunBytes) {
      std::free(m_data);
      m_data = nullptr;
      m_capacity = 0;
    }
    m_size = 0;
    m_non_blank = false;
  }

  bool Flushing() const { return m_flushing; }
  int Line() const { return m_line; }
  int Column() const { return m_column; }

 private:
  // realloc: a large block grows by remapping its pages, without a copy.
  void Reserve(std::size_t size) {
    std::size_t capacity = m_capacity ? m_capacity : 4096;
    while (capacity < size) capacity *= 2;
    void* p = std::realloc(m_data, capacity);
    if (!p) throw std::bad_alloc();
    m_data = static_cast<xmlChar*>(p);
    m_capacity = capacity;
  }

  // XML white space, as the validator judges element-only content.
  static bool Blank(const xmlChar* text, int length) {
    for (int i = 0; i < length; ++i) {
      const xmlChar c = text[i];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return false;
    }
    return true;
  }

  xmlChar* m_data = nullptr;
  std::size_t m_size = 0;
  std::size_t m_capacity = 0;
  bool m_non_blank = false;
  bool m_flushing = false;
  int m_line = 0;
  int m_column = 0;
};

// True when `chars` lies in the parser's current input and the bytes after it start an element's
// start or end tag: the run of text ends there, and a consumer may take the piece as it is.
inline bool EndsAtTag(xmlParserCtxtPtr ctxt, const xmlChar* chars, int length) {
  const xmlParserInputPtr input = ctxt ? ctxt->input : nullptr;
  if (!input || !input->base || !input->end || length <= 0) return false;
  const xmlChar* after = chars + length;
  if (chars < input->base || after + 1 >= input->end) return false;
  return after[0] == '<' && after[1] != '!' && after[1] != '?';
}

}  // namespace detail
}  // namespace KVXML

// File: input/KvXmlMarkupScan.cpp
// The scan of a document's bytes ahead of libxml2 for markup over the parser's limits, and the
// guard that puts it between an input's reader and the parser.
#include "KvXmlMarkupScan.h"

#include <libxml/parserInternals.h>
#include <libxml/xmlIO.h>
#include <libxml/xmlerror.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <limits>

#include "../KvXmlCommon.h"
#include "../kernel/Limits.h"

// libxml2's own reporting routine, exported but declared only for libxml2's sources: the error
// then reaches every handler a parse has, structured or not, as the parser's own errors do.
extern "C" void __xmlRaiseError(xmlStructuredErrorFunc schannel, xmlGenericErrorFunc channel,
                                void* data, void* ctx, void* node, int domain, int code,
                                xmlErrorLevel level, const char* file, int line, const char* str1,
                                const char* str2, const char* str3, int int1, int col,
                                const char* msg, ...);

namespace KVXML {
namespace detail {

namespace {

std::atomic<std::size_t> g_attribute_limit{kElementAttributes};

bool IsLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The first of `a`, `b`, `c` in [p, end), or end.
const char* FindAny(const char* p, const char* end, char a, char b, char c) {
#ifdef __SSE2__
  const __m128i va = _mm_set1_epi8(a);
  const __m128i vb = _mm_set1_epi8(b);
  const __m128i vc = _mm_set1_epi8(c);
  for (; end - p >= 16; p += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hits =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, va), _mm_cmpeq_epi8(bytes, vb)),
                     _mm_cmpeq_epi8(bytes, vc));
    const int mask = _mm_movemask_epi8(hits);
    if (mask) return p + __builtin_ctz(static_cast<unsigned>(mask));
  }
#endif
  for (; p != end; ++p)
    if (*p == a || *p == b || *p == c) return p;
  return end;
}

const char* Find(const char* p, const char* end, char c) {
#ifdef __SSE2__
  const __m128i vc = _mm_set1_epi8(c);
  for (; end - p >= 16; p += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const int mask = _mm_movemask_epi8(_mm_cmpeq_epi8(bytes, vc));
    if (mask) return p + __builtin_ctz(static_cast<unsigned>(mask));
  }
#endif
  for (; p != end; ++p)
    if (*p == c) return p;
  return end;
}

std::uint64_t CountNewlines(const char* p, const char* end) {
  std::uint64_t count = 0;
#ifdef __SSE2__
  // Matches are summed bytewise, 255 blocks at most before the sums are added up.
  const __m128i newline = _mm_set1_epi8('\n');
  const __m128i zero = _mm_setzero_si128();
  __m128i total = zero;
  while (end - p >= 16) {
    __m128i sums = zero;
    for (int n = 0; n < 255 && end - p >= 16; ++n, p += 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      sums = _mm_sub_epi8(sums, _mm_cmpeq_epi8(bytes, newline));
    }
    total = _mm_add_epi64(total, _mm_sad_epu8(sums, zero));
  }
  count = static_cast<std::uint64_t>(_mm_cvtsi128_si64(total)) +
          static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(total, total)));
#endif
  for (; p != end; ++p) count += *p == '\n';
  return count;
}

}  // namespace

std::size_t ElementAttributeLimit() {
  return g_attribute_limit.load(std::memory_order_relaxed);
}

void MarkupScan::Advance(const char* from, const char* to, std::uint64_t* line,
                         std::uint64_t* column) {
  const auto newlines = CountNewlines(from, to);
  if (newlines == 0) {
    *column += static_cast<std::uint64_t>(to - from);
    return;
  }
  *line += newlines;
  const void* last = memrchr(from, '\n', static_cast<std::size_t>(to - from));
  *column = static_cast<std::uint64_t>(to - static_cast<const char*>(last));
}

void MarkupScan::Place(const char* data, const char* markup) {
  m_tag_line = m_line;
  m_tag_column = m_column;
  Advance(data, markup, &m_tag_line, &m_tag_column);
}

void MarkupScan::Refuse(const char* what, std::size_t limit, const char* which) {
  m_message = std::string(what) + " more than " + std::to_string(limit) + " " + which +
              ", the limit of the parser";
}

std::size_t MarkupScan::Admit(const char* data, std::size_t size) {
  if (Refused()) return 0;
  if (m_form == 0) {
    // The form shows in the first two bytes: a byte-order mark, or '<' next to a zero byte.
    m_head.append(data, size);
    if (m_head.size() < 2) return size;
    const auto b0 = static_cast<unsigned char>(m_head[0]);
    const auto b1 = static_cast<unsigned char>(m_head[1]);
    if ((b0 == 0xFF && b1 == 0xFE) || (b0 == '<' && b1 == 0))
      m_form = 2;
    else if ((b0 == 0xFE && b1 == 0xFF) || (b0 == 0 && b1 == '<'))
      m_form = 3;
    else
      m_form = 1;
    std::string head;
    head.swap(m_head);
    Admit(head.data(), head.size());
    return Refused() ? 0 : size;
  }
  if (m_form == 1) {
    Scan(data, size);
    return Refused() ? 0 : size;
  }
  // UTF-16: each unit outside ASCII becomes a byte that is no markup.
  m_units.clear();
  std::size_t i = 0;
  auto unit = [this](unsigned char first, unsigned char second) {
    const unsigned char low = m_form == 2 ? first : second;
    const unsigned char high = m_form == 2 ? second : first;
    m_units.push_back(high == 0 && low < 0x80 ? static_cast<char>(low) : 'x');
  };
  if (m_odd >= 0 && size > 0) {
    unit(static_cast<unsigned char>(m_odd), static_cast<unsigned char>(data[0]));
    m_odd = -1;
    i = 1;
  }
  for (; i + 1 < size; i += 2)
    unit(static_cast<unsigned char>(data[i]), static_cast<unsigned char>(data[i + 1]));
  if (i < size) m_odd = static_cast<unsigned char>(data[i]);
  Scan(m_units.data(), m_units.size());
  return Refused() ? 0 : size;
}

std::size_t MarkupScan::SkimmedBytes() const {
  // Attributes after the first take five bytes at least: a blank, a name, '=' and two quotes.
  constexpr std::size_t kMost = std::numeric_limits<std::size_t>::max() / 8;
  return m_attribute_limit < kMost ? 5 * m_attribute_limit + 8 : kMost;
}

bool MarkupScan::CountValues(const char** at, const char* end) {
  const char* p = *at;
  for (;;) {
    if (m_state == State::kTagValue) {
      p = Find(p, end, m_quote);
      if (p == end) break;
      ++p;
      m_state = State::kStartTag;
    }
    p = FindAny(p, end, '"', '\'', '>');
    if (p == end) break;
    if (*p == '>') {
      ++p;
      m_state = State::kText;
      break;
    }
    m_quote = *p++;
    m_state = State::kTagValue;
    if (++m_values > m_attribute_limit) {
      Refuse("an element carries", m_attribute_limit,
             "attributes (namespace declarations included)");
      return false;
    }
  }
  *at = p;
  return true;
}

void MarkupScan::Scan(const char* data, std::size_t size) {
  const char* p = data;
  const char* const end = data + size;
  // The '<' of the last markup opened among these bytes: its line and column are worked out
  // only when it is refused, or when a start tag is still open at their end.
  const char* markup = nullptr;
  while (p != end && !Refused()) {
    switch (m_state) {
      case State::kText:
        // Text, end tags and start tags are read here in one loop; anything else goes on
        // through the states. A start tag can only be over the limit when the bytes from its
        // '<' to the next one are many: only then are its attribute values counted.
        for (;;) {
          p = Find(p, end, '<');
          if (p == end) break;
          markup = p;
          if (++p == end || *p == '!' || *p == '?') {
            m_state = State::kOpen;
            break;
          }
          if (*p == '/') continue;  // an end tag holds no '<' and no value
          const char* next = Find(p, end, '<');
          const auto length = static_cast<std::size_t>(next - markup);
          if (length < SkimmedBytes()) {
            if (next != end) {
              p = next;
              continue;
            }
            // Whether this one is long shows in the bytes to come.
            m_segment.assign(markup, length);
            m_state = State::kSkim;
            p = end;
            break;
          }
          m_values = 0;
          m_state = State::kStartTag;
          if (!CountValues(&p, end)) {
            Place(data, markup);
            return;
          }
          if (m_state != State::kText) break;
        }
        break;
      case State::kSkim: {
        const std::size_t budget = SkimmedBytes() - m_segment.size();
        const char* stop = static_cast<std::size_t>(end - p) > budget ? p + budget : end;
        const char* next = Find(p, stop, '<');
        if (next != stop || stop == end) {
          if (next != stop) {
            m_segment.clear();
            m_state = State::kText;
          } else {
            m_segment.append(p, static_cast<std::size_t>(end - p));
          }
          p = next;
          break;
        }
        // Long: the values are counted from the tag's start on, then on among these bytes.
        m_segment.append(p, budget);
        p = stop;
        const char* at = m_segment.data() + 1;
        m_values = 0;
        m_state = State::kStartTag;
        const bool within = CountValues(&at, m_segment.data() + m_segment.size());
        m_segment.clear();
        if (!within) return;                 // placed when the skim began
        if (m_state == State::kText) break;  // the rest, up to the next '<', is text
        if (!CountValues(&p, end)) return;
        break;
      }
      case State::kOpen: {
        const char c = *p;
        if (c == '/') {
          m_state = State::kEndTag;
          ++p;
        } else if (c == '!') {
          m_state = State::kBang;
          m_word.clear();
          ++p;
        } else if (c == '?') {
          m_state = State::kPi;
          m_after = State::kText;
          m_run = 0;
          ++p;
        } else {
          m_state = State::kStartTag;
          m_values = 0;
        }
        break;
      }
      case State::kStartTag:
      case State::kTagValue:
        if (!CountValues(&p, end)) return;  // placed when the tag began
        break;
      case State::kEndTag:
        p = Find(p, end, '>');
        if (p == end) break;
        ++p;
        m_state = State::kText;
        break;
      case State::kBang:
      case State::kSubsetBang: {
        const bool subset = m_state == State::kSubsetBang;
        m_word.push_back(*p++);
        if (m_word == "-") break;
        if (m_word == "--") {
          m_state = State::kComment;
          m_after = subset ? State::kSubset : State::kText;
          m_run = 0;
          break;
        }
        if (!subset) {
          static const char* const kWords[] = {"[CDATA[", "DOCTYPE"};
          bool prefix = false;
          for (const char* word : kWords) {
            if (m_word == word) {
              m_state = word[0] == '[' ? State::kCData : State::kDoctype;
              m_run = 0;
              prefix = false;
              break;
            }
            if (std::strncmp(word, m_word.c_str(), m_word.size()) == 0) prefix = true;
          }
          if (m_state == State::kBang && !prefix) m_state = State::kText;
          break;
        }
        if (IsLetter(m_word.back()) && m_word.size() <= 8) break;
        // The declaration's keyword has ended: the byte after it is part of the declaration.
        --p;
        m_word.pop_back();
        m_attlist = m_word == "ATTLIST";
        m_state = State::kDeclaration;
        break;
      }
      case State::kComment:
        for (; p != end; ++p) {
          if (*p == '-') {
            ++m_run;
          } else if (*p == '>' && m_run >= 2) {
            ++p;
            m_state = m_after;
            break;
          } else {
            m_run = 0;
          }
        }
        break;
      case State::kCData:
        for (; p != end; ++p) {
          if (*p == ']') {
            ++m_run;
          } else if (*p == '>' && m_run >= 2) {
            ++p;
            m_state = State::kText;
            break;
          } else {
            m_run = 0;
          }
        }
        break;
      case State::kPi:
        for (; p != end; ++p) {
          if (*p == '>' && m_run) {
            ++p;
            m_state = m_after;
            break;
          }
          m_run = *p == '?';
        }
        break;
      case State::kDoctype:
        while (p != end && *p != '"' && *p != '\'' && *p != '[' && *p != '>') ++p;
        if (p == end) break;
        if (*p == '[') {
          m_state = State::kSubset;
        } else if (*p == '>') {
          m_state = State::kText;
        } else {
          m_quote = *p;
          m_state = State::kDoctypeValue;
        }
        ++p;
        break;
      case State::kDoctypeValue:
        p = Find(p, end, m_quote);
        if (p == end) break;
        ++p;
        m_state = State::kDoctype;
        break;
      case State::kSubset:
        for (; p != end; ++p) {
          if (*p == '<') {
            m_state = State::kSubsetOpen;
            ++p;
            break;
          }
          if (*p == ']') {
            m_state = State::kSubsetEnd;
            ++p;
            break;
          }
        }
        break;
      case State::kSubsetOpen:
        if (*p == '!') {
          m_state = State::kSubsetBang;
          m_word.clear();
        } else if (*p == '?') {
          m_state = State::kPi;
          m_after = State::kSubset;
          m_run = 0;
        } else {
          m_state = State::kSubset;
        }
        ++p;
        break;
      case State::kDeclaration:
        p = FindAny(p, end, '"', '\'', '>');
        if (p == end) break;
        if (*p == '>') {
          m_state = State::kSubset;
        } else {
          m_quote = *p;
          m_state = State::kDeclarationValue;
          if (m_attlist && ++m_defaults > kAttributeDefaults) {
            Place(data, p);
            Refuse("the document type declares", kAttributeDefaults, "attribute defaults");
            return;
          }
        }
        ++p;
        break;
      case State::kDeclarationValue:
        p = Find(p, end, m_quote);
        if (p == end) break;
        ++p;
        m_state = State::kDeclaration;
        break;
      case State::kSubsetEnd:
        p = Find(p, end, '>');
        if (p == end) break;
        ++p;
        m_state = State::kText;
        break;
    }
  }
  if (markup &&
      (m_state == State::kStartTag || m_state == State::kTagValue || m_state == State::kSkim))
    Place(data, markup);
  Advance(data, end, &m_line, &m_column);
}

std::string RefuseMarkup(const char* text, std::size_t size) {
  MarkupScan scan;
  // The replacement text is UTF-8 already: a leading byte pair must not pass for a mark.
  scan.Admit("  ", 2);
  scan.Admit(text, size);
  return scan.Message();
}

std::string RefuseDocument(const char* bytes, std::size_t size) {
  MarkupScan scan;
  scan.Admit(bytes, size);
  if (!scan.Refused()) return std::string();
  return scan.Message() + " (line " + std::to_string(scan.Line()) + ", column " +
         std::to_string(scan.Column()) + ")";
}

namespace {

// The reader of a guarded input: the input's own reader, then the scan.
struct GuardedReader {
  xmlParserCtxtPtr ctxt;
  void* context;
  xmlInputReadCallback read;
  xmlInputCloseCallback close;
  MarkupScan scan;
};

// Fails the parse with the scan's message and ends it as a fatal error does, without freeing
// anything of the input: this runs inside a read of that input.
void FailParse(GuardedReader* reader) {
  xmlParserCtxtPtr ctxt = reader->ctxt;
  if (!ctxt) return;
  const char* file = ctxt->input && ctxt->input->filename ? ctxt->input->filename : "";
  const MarkupScan& scan = reader->scan;
  const auto line = static_cast<int>(std::min<std::uint64_t>(scan.Line(), INT_MAX));
  const auto column = static_cast<int>(std::min<std::uint64_t>(scan.Column(), INT_MAX));
  // The handlers must not stop the parser now: that frees the input being read.
  ScopedStopDeferral deferral;
  __xmlRaiseError(nullptr, nullptr, nullptr, ctxt, nullptr, XML_FROM_PARSER, XML_ERR_INTERNAL_ERROR,
                  XML_ERR_FATAL, file, line, nullptr, nullptr, nullptr, 0, column, "%s\n",
                  scan.Message().c_str());
  ctxt->errNo = XML_ERR_INTERNAL_ERROR;
  ctxt->wellFormed = 0;
  ctxt->disableSAX = 1;
  ctxt->instate = XML_PARSER_EOF;
}

int GuardedRead(void* context, char* buffer, int length) {
  auto* reader = static_cast<GuardedReader*>(context);
  if (reader->scan.Refused()) return -1;
  const int got = reader->read ? reader->read(reader->context, buffer, length) : 0;
  if (got <= 0) return got;
  reader->scan.Admit(buffer, static_cast<std::size_t>(got));
  if (!reader->scan.Refused()) return got;
  FailParse(reader);
  return -1;
}

int GuardedClose(void* context) {
  auto* reader = static_cast<GuardedReader*>(context);
  const int result = reader->close ? reader->close(reader->context) : 0;
  delete reader;
  return result;
}

}  // namespace

bool GuardParserInput(xmlParserCtxtPtr ctxt, xmlParserInputPtr input) {
  if (!input || !input->buf) return false;
  xmlParserInputBufferPtr buf = input->buf;
  if (buf->readcallback == GuardedRead) return true;
  auto* reader = new GuardedReader{ctxt, buf->context, buf->readcallback, buf->closecallback, {}};
  // What the input holds already (nothing, as inputs are made): undecoded bytes are scanned;
  // a decoding input is guarded from its next read on.
  if (!buf->encoder && buf->buffer)
    reader->scan.Admit(reinterpret_cast<const char*>(xmlBufContent(buf->buffer)),
                       xmlBufUse(buf->buffer));
  buf->context = reader;
  buf->readcallback = GuardedRead;
  buf->closecallback = GuardedClose;
  return true;
}

}  // namespace detail

std::size_t SetElementAttributeLimit(std::size_t count) {
  return detail::g_attribute_limit.exchange(count ? count : detail::kElementAttributes);
}

}  // namespace KVXML

// File: input/KvXmlMarkupScan.cpp
// The scan of a document's bytes ahead of libxml2 for markup over the parser's limits, and the
// guard that puts it between an input's reader and the parser.
#include "KvXmlMarkupScan.h"

#include <libxml/parserInternals.h>
#include <libxml/xmlIO.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>

#include "../KvXmlCommon.h"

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

std::atomic<std::size_t> g_attribute_limit{kMaxElementAttributes};

bool IsLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The first of `a`, `b`, `c` in [p, end), or end.
const char* FindAny(const char* p, const char* end, char a, char b, char c) {
  for (; p != end; ++p)
    if (*p == a || *p == b || *p == c) return p;
  return end;
}

const char* Find(const char* p, const char* end, char c) {
  const void* found = std::memchr(p, c, static_cast<std::size_t>(end - p));
  return found ? static_cast<const char*>(found) : end;
}

}  // namespace

std::size_t ElementAttributeLimit() {
  return g_attribute_limit.load(std::memory_order_relaxed);
}

void MarkupScan::Move(const char* data, const char* to) {
  // Line and column of `to`, counted from `data`, where the scan stood at m_line, m_column.
  const char* line_start = nullptr;
  for (const char* p = data; (p = Find(p, to, '\n')) != to; ++p) {
    ++m_line;
    line_start = p + 1;
  }
  if (line_start)
    m_column = 1 + static_cast<std::uint64_t>(to - line_start);
  else
    m_column += static_cast<std::uint64_t>(to - data);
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

void MarkupScan::Scan(const char* data, std::size_t size) {
  const char* p = data;
  const char* const end = data + size;
  // Line and column are brought up to date at each start tag only.
  const char* counted = data;
  while (p != end && !Refused()) {
    switch (m_state) {
      case State::kText:
        p = Find(p, end, '<');
        if (p == end) break;
        // Where the markup starts, for the message.
        Move(counted, p);
        counted = p;
        m_tag_line = m_line;
        m_tag_column = m_column;
        ++p;
        m_state = State::kOpen;
        break;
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
        p = FindAny(p, end, '"', '\'', '>');
        if (p == end) break;
        if (*p == '>') {
          m_state = State::kText;
        } else {
          m_quote = *p;
          m_state = State::kTagValue;
          if (++m_values > m_attribute_limit) {
            Refuse("an element carries", m_attribute_limit,
                   "attributes (namespace declarations included)");
            return;
          }
        }
        ++p;
        break;
      case State::kTagValue:
        p = Find(p, end, m_quote);
        if (p == end) break;
        ++p;
        m_state = State::kStartTag;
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
          if (m_attlist && ++m_defaults > kMaxAttributeDefaults) {
            Move(counted, p);
            counted = p;
            m_tag_line = m_line;
            m_tag_column = m_column;
            Refuse("the document type declares", kMaxAttributeDefaults, "attribute defaults");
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
  Move(counted, end);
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
  return detail::g_attribute_limit.exchange(count ? count : kMaxElementAttributes);
}

}  // namespace KVXML

// File: dom/FastScan.cpp
// The plain-document scanner: names interned once, the handlers called with libxml2's SAX2
// argument shapes, a give-up on every construct it does not check whole.
#include "FastScan.h"

#include <libxml/uri.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "../../../kvutil/src/KvUUtf8Internal.h"  // the codec's one-character encoder
#include "../input/KvXmlMarkupScan.h"

namespace KVXML {
namespace detail {
namespace {

using Byte = unsigned char;

// Below libxml2's own bounds, with room to spare: its depth limit (256), its name length limit
// and its limit on one attribute value, comment, processing instruction or CDATA section.
constexpr std::size_t kMaxDepth = 250;
constexpr std::size_t kMaxName = 1000;
constexpr std::size_t kMaxConstruct = 1000000;
// Attributes of one element beyond this many go to libxml2 (the duplicate check is pairwise).
constexpr std::size_t kMaxAttributes = 256;

constexpr const char* kXmlNamespace = "http://www.w3.org/XML/1998/namespace";
constexpr const char* kXmlnsNamespace = "http://www.w3.org/2000/xmlns/";

// Classes of bytes in character data.
enum : Byte { kPlain = 0, kLess, kAmp, kCr, kBracket, kQuote, kHigh, kBad };

struct Tables {
  Byte text[256];
  // As text, but kCr also for '\t' and '\n' (normalised to spaces), kQuote for quotes, ']' plain.
  Byte attr[256];
  bool name_start[256];
  bool name_char[256];
  Tables() {
    for (int c = 0; c < 256; ++c) {
      Byte k = kPlain;
      if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') k = kBad;
      if (c >= 0x80) k = kHigh;
      if (c == '<') k = kLess;
      if (c == '&') k = kAmp;
      if (c == '\r') k = kCr;
      if (c == ']') k = kBracket;
      text[c] = k;
      attr[c] = (c == ']') ? Byte(kPlain) : k;
      if (c == '\t' || c == '\n') attr[c] = kCr;
      if (c == '"' || c == '\'') attr[c] = kQuote;
      const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      name_start[c] = alpha || c == '_';
      name_char[c] = alpha || c == '_' || c == '-' || c == '.' || (c >= '0' && c <= '9');
    }
  }
};
const Tables& Classes() {
  static const Tables tables;
  return tables;
}

bool IsBlank(Byte c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The length of the well-formed UTF-8 sequence of an XML character at `p` (a byte of 0x80 or
// more), or 0. The scanner's own check rather than the codec's decoder, which answers U+FFFD
// alike for a malformed sequence and for the character itself and would need a second look at
// every non-ASCII character of the document.
std::size_t Utf8Char(const Byte* p, const Byte* end) {
  const Byte c = p[0];
  if (c < 0xC2) return 0;
  if (c < 0xE0) return (end - p >= 2 && (p[1] & 0xC0) == 0x80) ? 2 : 0;
  if (c < 0xF0) {
    if (end - p < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return 0;
    const std::uint32_t cp = ((c & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF) return 0;
    return 3;
  }
  if (c < 0xF5) {
    if (end - p < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80)
      return 0;
    const std::uint32_t cp =
        ((c & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
    if (cp < 0x10000 || cp > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

// Compares short byte runs inline (names are mostly a few bytes long).
bool SameBytes(const void* a, const void* b, std::size_t n) {
  if (n > 16) return std::memcmp(a, b, n) == 0;
  const Byte* x = static_cast<const Byte*>(a);
  const Byte* y = static_cast<const Byte*>(b);
  for (std::size_t i = 0; i < n; ++i)
    if (x[i] != y[i]) return false;
  return true;
}

// A hash of a name from its length and its first and last eight bytes.
std::uint32_t HashName(const Byte* p, std::size_t length) {
  std::uint64_t a = 0, b = 0;
  if (length >= 8) {
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + length - 8, 8);
  } else {
    for (std::size_t i = 0; i < length; ++i) a = (a << 8) | p[i];
  }
  const std::uint64_t h = (a * 0x9E3779B97F4A7C15ull) ^ (b * 0xC2B2AE3D27D4EB4Full) ^ length;
  return static_cast<std::uint32_t>((h * 0xFF51AFD7ED558CCDull) >> 32);
}

// Distinct strings, kept once, zero-terminated, at addresses stable for the scan: the builder
// keys its names by address, as it does libxml2's dictionary names.
class Names {
 public:
  Names() : m_slots(1024) {}
  struct Entry {
    const char* text = nullptr;
    std::uint32_t length = 0;
    std::uint32_t hash = 0;
    bool uri_checked = false;
    // A qualified name's parts (Split), and as an element's name the names its attributes had
    // the last time, in order.
    bool split = false;
    Entry* prefix = nullptr;
    Entry* local = nullptr;
    std::vector<Entry*> attrs;
  };
  void Split(Entry* name) {
    if (name->split) return;
    const void* colon = std::memchr(name->text, ':', name->length);
    if (colon) {
      const auto* text = reinterpret_cast<const Byte*>(name->text);
      const auto at = static_cast<std::size_t>(static_cast<const char*>(colon) - name->text);
      name->prefix = Intern(text, at);
      name->local = Intern(text + at + 1, name->length - at - 1);
    } else {
      name->local = name;
    }
    name->split = true;
  }
  Entry* Intern(const Byte* p, std::size_t length) {
    const std::uint32_t h = HashName(p, length);
    std::size_t mask = m_slots.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      Entry* e = m_slots[i].get();
      if (!e) break;
      if (e->hash == h && e->length == length && SameBytes(e->text, p, length)) return e;
    }
    if (2 * (m_count + 1) > m_slots.size()) {
      Rehash();
      mask = m_slots.size() - 1;
    }
    auto entry = std::make_unique<Entry>();
    char* text = Store(length + 1);
    std::memcpy(text, p, length);
    text[length] = 0;
    entry->text = text;
    entry->length = static_cast<std::uint32_t>(length);
    entry->hash = h;
    std::size_t i = h & mask;
    while (m_slots[i]) i = (i + 1) & mask;
    Entry* out = entry.get();
    m_slots[i] = std::move(entry);
    ++m_count;
    return out;
  }
  Entry* Intern(const char* text) {
    return Intern(reinterpret_cast<const Byte*>(text), std::strlen(text));
  }

 private:
  void Rehash() {
    std::vector<std::unique_ptr<Entry>> slots(m_slots.size() * 2);
    const std::size_t mask = slots.size() - 1;
    for (auto& e : m_slots) {
      if (!e) continue;
      std::size_t i = e->hash & mask;
      while (slots[i]) i = (i + 1) & mask;
      slots[i] = std::move(e);
    }
    m_slots.swap(slots);
  }
  char* Store(std::size_t n) {
    if (n > m_left) {
      const std::size_t block = n > 4096 ? n : 4096;
      m_blocks.emplace_back(new char[block]);
      m_next = m_blocks.back().get();
      m_left = block;
    }
    char* out = m_next;
    m_next += n;
    m_left -= n;
    return out;
  }

  std::vector<std::unique_ptr<Entry>> m_slots;
  std::size_t m_count = 0;
  std::vector<std::unique_ptr<char[]>> m_blocks;
  char* m_next = nullptr;
  std::size_t m_left = 0;
};

const xmlChar* X(const char* s) {
  return reinterpret_cast<const xmlChar*>(s);
}

class Scanner {
 public:
  Scanner(const char* data, std::size_t size, const xmlSAXHandler& sax, void* ctx)
      : m_p(reinterpret_cast<const Byte*>(data)),
        m_end(reinterpret_cast<const Byte*>(data) + size),
        m_sax(sax),
        m_ctx(ctx),
        m_t(Classes()),
        m_attribute_limit(ElementAttributeLimit()) {
    m_xml = m_names.Intern("xml");
    m_xmlns = m_names.Intern("xmlns");
    m_xml_ns = m_names.Intern(kXmlNamespace);
  }

  // The bytes are a private mapping of a file: pages more than `step` bytes behind the scan
  // are dropped (read again from the file should they be needed).
  void ReleaseBehind(std::size_t step) {
    m_release = step;
    m_released = m_p;
  }

  bool Run() {
    if (m_end - m_p >= 3 && m_p[0] == 0xEF && m_p[1] == 0xBB && m_p[2] == 0xBF) m_p += 3;
    if (!Declaration()) return false;
    if (!Misc()) return false;
    if (!At("<") || m_end - m_p < 2 || !m_t.name_start[m_p[1]]) return false;
    if (!Element()) return false;
    if (!Misc()) return false;
    return m_p == m_end;
  }

 private:
  struct Open {
    std::size_t qname;  // in m_qnames
    std::size_t qlength;
    const xmlChar* local;
    const xmlChar* prefix;
    const xmlChar* uri;
    std::size_t bindings;  // m_bindings' size before this element's declarations
    bool has_child;
  };
  struct Binding {
    const Names::Entry* prefix;  // null: the default namespace
    const Names::Entry* uri;     // null: none (xmlns="")
  };
  struct Attr {
    Names::Entry* prefix;
    Names::Entry* local;
    const Names::Entry* uri;
    const Byte* begin;
    const Byte* end;
    std::size_t scratch_at;  // SIZE_MAX: the value lies in the input
    std::size_t scratch_length;
  };

  bool At(const char* s) const {
    const std::size_t n = std::strlen(s);
    return static_cast<std::size_t>(m_end - m_p) >= n && std::memcmp(m_p, s, n) == 0;
  }
  void SkipBlanks() {
    while (m_p < m_end && IsBlank(*m_p)) ++m_p;
  }

  // <?xml version="1.0" encoding="UTF-8" standalone="yes"?>, each part as strictly as written.
  bool Declaration() {
    if (!At("<?xml") || m_end - m_p < 6 || !IsBlank(m_p[5])) return true;
    m_p += 5;
    std::string value;
    SkipBlanks();
    if (!Pseudo("version", &value) || value != "1.0") return false;
    bool blank = m_p < m_end && IsBlank(*m_p);
    SkipBlanks();
    if (blank && At("encoding")) {
      if (!Pseudo("encoding", &value)) return false;
      if (value.size() != 5 || strncasecmp(value.c_str(), "utf-8", 5) != 0) return false;
      blank = m_p < m_end && IsBlank(*m_p);
      SkipBlanks();
    }
    if (blank && At("standalone")) {
      if (!Pseudo("standalone", &value) || (value != "yes" && value != "no")) return false;
      SkipBlanks();
    }
    if (!At("?>")) return false;
    m_p += 2;
    return true;
  }
  bool Pseudo(const char* name, std::string* value) {
    if (!At(name)) return false;
    m_p += std::strlen(name);
    SkipBlanks();
    if (!At("=")) return false;
    ++m_p;
    SkipBlanks();
    if (m_p >= m_end || (*m_p != '"' && *m_p != '\'')) return false;
    const Byte quote = *m_p++;
    const Byte* start = m_p;
    while (m_p < m_end && *m_p != quote && m_p - start < 64) {
      const Byte c = *m_p;
      if (!m_t.name_char[c]) return false;
      ++m_p;
    }
    if (m_p >= m_end || *m_p != quote) return false;
    value->assign(reinterpret_cast<const char*>(start), static_cast<std::size_t>(m_p - start));
    ++m_p;
    return true;
  }

  // Blanks, comments and processing instructions outside the document element.
  bool Misc() {
    for (;;) {
      SkipBlanks();
      if (m_p >= m_end) return true;
      if (At("<!--")) {
        if (!Comment()) return false;
      } else if (At("<?")) {
        if (!Pi()) return false;
      } else {
        return true;
      }
    }
  }

  // An ASCII name, a prefix and a local part at most; its end is checked by the caller.
  bool QName(const Byte** colon) {
    *colon = nullptr;
    const Byte* start = m_p;
    if (m_p >= m_end || !m_t.name_start[*m_p]) return false;
    ++m_p;
    for (;;) {
      while (m_p < m_end && m_t.name_char[*m_p]) ++m_p;
      if (m_p < m_end && *m_p == ':') {
        if (*colon || m_end - m_p < 2 || !m_t.name_start[m_p[1]]) return false;
        *colon = m_p;
        m_p += 2;
        continue;
      }
      break;
    }
    if (m_p >= m_end || *m_p >= 0x80) return false;  // a name going on beyond ASCII
    return static_cast<std::size_t>(m_p - start) <= kMaxName;
  }

  bool Comment() {
    m_p += 4;
    const Byte* start = m_p;
    m_scratch.clear();
    bool copy = false;
    for (;;) {
      if (m_p >= m_end || static_cast<std::size_t>(m_p - start) > kMaxConstruct) return false;
      const Byte c = *m_p;
      if (c == '-' && m_end - m_p >= 2 && m_p[1] == '-') {
        if (m_end - m_p < 3 || m_p[2] != '>') return false;
        break;
      }
      if (!TextChar(&copy, start)) return false;
    }
    if (!copy) m_scratch.assign(reinterpret_cast<const char*>(start), m_p - start);
    m_p += 3;
    MarkChild();
    m_sax.comment(m_ctx, X(m_scratch.c_str()));
    return true;
  }

  // One character of a comment, a processing instruction or a CDATA section at m_p: checked,
  // line ends turned into '\n' (from then on the text is copied into m_scratch).
  bool TextChar(bool* copy, const Byte* start) {
    const Byte c = *m_p;
    const Byte k = m_t.text[c];
    if (k == kBad) return false;
    if (k == kHigh) {
      const std::size_t n = Utf8Char(m_p, m_end);
      if (!n) return false;
      if (*copy) m_scratch.append(reinterpret_cast<const char*>(m_p), n);
      m_p += n;
      return true;
    }
    if (k == kCr) {
      if (!*copy) {
        m_scratch.assign(reinterpret_cast<const char*>(start), m_p - start);
        *copy = true;
      }
      m_scratch += '\n';
      ++m_p;
      if (m_p < m_end && *m_p == '\n') ++m_p;
      return true;
    }
    if (*copy) m_scratch += static_cast<char>(c);
    ++m_p;
    return true;
  }

  bool Pi() {
    m_p += 2;
    const Byte* target = m_p;
    const Byte* colon;
    if (!QName(&colon) || colon) return false;
    const std::size_t length = static_cast<std::size_t>(m_p - target);
    if (length >= 3 && (target[0] | 0x20) == 'x' && (target[1] | 0x20) == 'm' &&
        (target[2] | 0x20) == 'l') {
      const bool known = (length == 14 && std::memcmp(target, "xml-stylesheet", 14) == 0) ||
                         (length == 9 && std::memcmp(target, "xml-model", 9) == 0);
      if (!known) return false;
    }
    Names::Entry* name = m_names.Intern(target, length);
    m_scratch.clear();
    const xmlChar* data = nullptr;
    if (At("?>")) {
      m_p += 2;
    } else {
      if (!IsBlank(*m_p)) return false;
      SkipBlanks();
      const Byte* start = m_p;
      bool copy = false;
      for (;;) {
        if (m_p >= m_end || static_cast<std::size_t>(m_p - start) > kMaxConstruct) return false;
        if (*m_p == '?' && m_end - m_p >= 2 && m_p[1] == '>') break;
        if (!TextChar(&copy, start)) return false;
      }
      if (!copy) m_scratch.assign(reinterpret_cast<const char*>(start), m_p - start);
      m_p += 2;
      data = X(m_scratch.c_str());
    }
    MarkChild();
    m_sax.processingInstruction(m_ctx, X(name->text), data);
    return true;
  }

  bool CData() {
    m_p += 9;
    const Byte* start = m_p;
    m_scratch.clear();
    bool copy = false;
    for (;;) {
      if (m_p >= m_end || static_cast<std::size_t>(m_p - start) > kMaxConstruct) return false;
      if (*m_p == ']' && m_end - m_p >= 3 && m_p[1] == ']' && m_p[2] == '>') break;
      if (!TextChar(&copy, start)) return false;
    }
    const Byte* stop = m_p;
    m_p += 3;
    MarkChild();
    if (copy)
      m_sax.cdataBlock(m_ctx, X(m_scratch.data()), static_cast<int>(m_scratch.size()));
    else
      m_sax.cdataBlock(m_ctx, start, static_cast<int>(stop - start));
    return true;
  }

  void MarkChild() {
    if (!m_open.empty()) m_open.back().has_child = true;
  }

  // A reference at m_p ('&'): its text appended to `out`; false unless it is one of the five
  // predefined entities or a character reference to an XML character.
  bool Reference(std::string& out) {
    const Byte* p = m_p + 1;
    if (p < m_end && *p == '#') {
      ++p;
      const bool hex = p < m_end && *p == 'x';
      if (hex) ++p;
      std::uint32_t cp = 0;
      const Byte* digits = p;
      while (p < m_end && p - digits < 8) {
        const Byte c = *p;
        std::uint32_t d;
        if (c >= '0' && c <= '9')
          d = c - '0';
        else if (hex && c >= 'a' && c <= 'f')
          d = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F')
          d = c - 'A' + 10;
        else
          break;
        cp = cp * (hex ? 16 : 10) + d;
        ++p;
      }
      if (p == digits || p >= m_end || *p != ';') return false;
      const bool ok = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                      (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
      if (!ok) return false;
      KvUUtf8Detail::EncodeOne(out, static_cast<char32_t>(cp));
      m_p = p + 1;
      return true;
    }
    static const struct {
      const char* name;
      char c;
    } kPredefined[] = {{"lt;", '<'}, {"gt;", '>'}, {"amp;", '&'}, {"apos;", '\''}, {"quot;", '"'}};
    for (const auto& e : kPredefined) {
      const std::size_t n = std::strlen(e.name);
      if (static_cast<std::size_t>(m_end - p) >= n && std::memcmp(p, e.name, n) == 0) {
        out += e.c;
        m_p = p + n;
        return true;
      }
    }
    return false;
  }

  // Appends the checked text from `start` to `stop` to `out`, references resolved, line ends as
  // one '\n' (an attribute value's: every line end, tab and line feed as one space); m_p ends
  // at `stop`.
  void Resolve(const Byte* start, const Byte* stop, bool attribute, std::string& out) {
    m_p = start;
    while (m_p < stop) {
      const Byte c = *m_p;
      if (c == '&') {
        Reference(out);
      } else if (c == '\r') {
        out += attribute ? ' ' : '\n';
        ++m_p;
        if (m_p < stop && *m_p == '\n') ++m_p;
      } else {
        out += (attribute && (c == '\t' || c == '\n')) ? ' ' : static_cast<char>(c);
        ++m_p;
      }
    }
  }

  // Checks the characters from m_p on up to `stop` (not included): `table` classes them,
  // `limit` bounds their bytes; `simple` false when a reference or a line end needs resolving,
  // `blank` false when anything but white space comes.
  bool Run(const Byte* table, Byte stop, std::size_t limit, bool* simple, bool* blank) {
    const Byte* const start = m_p;
    const Byte* p = m_p;
    for (;;) {
      if (*blank)
        while (p < m_end && (*p == ' ' || *p == '\n' || *p == '\t')) ++p;
      const Byte* q = p;
      while (q < m_end && table[*q] == kPlain) ++q;
      if (q != p) *blank = false;
      p = q;
      m_p = p;
      if (p >= m_end || static_cast<std::size_t>(p - start) > limit) return false;
      const Byte c = *p;
      if (c == stop) return true;
      switch (table[c]) {
        case kAmp: {
          *simple = false;
          *blank = false;
          std::string unused;
          if (!Reference(unused)) return false;
          p = m_p;
          continue;
        }
        case kCr:
          *simple = false;
          ++p;
          continue;
        case kBracket:
          if (m_end - p >= 3 && p[1] == ']' && p[2] == '>') return false;
          *blank = false;
          ++p;
          continue;
        case kQuote:  // the other quote, in an attribute value
          *blank = false;
          ++p;
          continue;
        case kHigh: {
          const std::size_t n = Utf8Char(p, m_end);
          if (!n) return false;
          *blank = false;
          p += n;
          continue;
        }
        default:
          return false;
      }
    }
  }

  // Character data from m_p to the next '<'.
  bool Text() {
    const Byte* start = m_p;
    bool simple = true;
    bool blank = true;
    if (!Run(m_t.text, '<', SIZE_MAX, &simple, &blank)) return false;
    const Byte* stop = m_p;
    if (stop == start) return true;
    if (blank) {
      // Indentation the tree drops: blanks before anything but the end tag of an element that
      // has no child yet.
      const bool end_tag = m_end - m_p >= 2 && m_p[1] == '/';
      if (!end_tag || m_open.back().has_child) return true;
    }
    if (static_cast<std::size_t>(stop - start) > (std::size_t(1) << 30)) return false;
    if (simple) {
      m_sax.characters(m_ctx, start, static_cast<int>(stop - start));
      return true;
    }
    m_scratch.clear();
    Resolve(start, stop, false, m_scratch);
    m_sax.characters(m_ctx, X(m_scratch.data()), static_cast<int>(m_scratch.size()));
    return true;
  }

  // The value of an attribute, m_p at its quote.
  bool Value(Attr* a) {
    if (m_p >= m_end || (*m_p != '"' && *m_p != '\'')) return false;
    const Byte quote = *m_p++;
    const Byte* start = m_p;
    bool simple = true;
    bool blank = false;  // not tracked: the blank skip would pass over tabs and line feeds
    if (!Run(m_t.attr, quote, kMaxConstruct, &simple, &blank)) return false;
    a->begin = start;
    a->end = m_p;
    a->scratch_at = SIZE_MAX;
    if (!simple) {
      const Byte* stop = m_p;
      a->scratch_at = m_values.size();
      Resolve(start, stop, true, m_values);
      a->scratch_length = m_values.size() - a->scratch_at;
    }
    ++m_p;  // the closing quote
    return true;
  }

  const Names::Entry* Lookup(const Names::Entry* prefix) const {
    if (prefix == m_xml) return m_xml_ns;
    for (std::size_t i = m_bindings.size(); i-- > 0;)
      if (m_bindings[i].prefix == prefix) return m_bindings[i].uri;
    return nullptr;
  }

  // A namespace name libxml2 takes without a fault.
  bool Acceptable(Names::Entry* uri, bool prefixed) {
    if (uri->length == 0) return !prefixed;
    if (uri == m_xml_ns || std::strcmp(uri->text, kXmlnsNamespace) == 0) return false;
    if (!uri->uri_checked) {
      xmlURIPtr parsed = xmlParseURI(uri->text);
      if (!parsed) return false;
      xmlFreeURI(parsed);
      uri->uri_checked = true;
    }
    return true;
  }

  // A start tag at m_p ('<' and a name start), with its content and end tag.
  bool Element() {
    for (;;) {
      if (!StartTag()) return false;
      if (m_open.empty()) return true;  // an empty document element
      // Content until the element opened last ends; nested start tags come back here.
      for (;;) {
        if (m_p >= m_end) return false;
        if (m_release && static_cast<std::size_t>(m_p - m_released) > 2 * m_release) Release();
        if (*m_p != '<') {
          if (!Text()) return false;
          continue;
        }
        if (m_end - m_p < 2) return false;
        const Byte next = m_p[1];
        if (next == '/') {
          if (!EndTag()) return false;
          if (m_open.empty()) return true;
          continue;
        }
        if (next == '!') {
          if (At("<!--")) {
            if (!Comment()) return false;
          } else if (At("<![CDATA[")) {
            if (!CData()) return false;
          } else {
            return false;
          }
          continue;
        }
        if (next == '?') {
          if (!Pi()) return false;
          continue;
        }
        if (!m_t.name_start[next]) return false;
        break;  // a child element
      }
    }
  }

  void Release() {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const auto at = reinterpret_cast<std::uintptr_t>(m_released) & ~(page - 1);
    const auto upto = reinterpret_cast<std::uintptr_t>(m_p - m_release) & ~(page - 1);
    if (upto > at) madvise(reinterpret_cast<void*>(at), upto - at, MADV_DONTNEED);
    m_released = reinterpret_cast<const Byte*>(upto);
  }

  // The `index`th attribute name of a start tag of `element`, found by its bytes among the
  // names that element's tags had before.
  Names::Entry* AttributeName(Names::Entry* element, std::size_t index, const Byte* name,
                              std::size_t length) {
    if (index < element->attrs.size()) {
      Names::Entry* last = element->attrs[index];
      if (last->length == length && SameBytes(last->text, name, length)) return last;
    }
    Names::Entry* qualified = m_names.Intern(name, length);
    m_names.Split(qualified);
    if (index < element->attrs.size())
      element->attrs[index] = qualified;
    else if (index == element->attrs.size())
      element->attrs.push_back(qualified);
    return qualified;
  }

  bool StartTag() {
    if (m_open.size() >= kMaxDepth) return false;
    ++m_p;
    const Byte* qname = m_p;
    const Byte* colon;
    if (!QName(&colon)) return false;
    const std::size_t qlength = static_cast<std::size_t>(m_p - qname);
    Names::Entry* element = m_names.Intern(qname, qlength);
    m_names.Split(element);
    m_attrs.clear();
    m_values.clear();
    std::size_t declarations = 0;
    const std::size_t bindings = m_bindings.size();
    bool empty = false;
    for (;;) {
      const bool blank = m_p < m_end && IsBlank(*m_p);
      SkipBlanks();
      if (m_p >= m_end) return false;
      if (*m_p == '>') {
        ++m_p;
        break;
      }
      if (*m_p == '/') {
        if (m_end - m_p < 2 || m_p[1] != '>') return false;
        m_p += 2;
        empty = true;
        break;
      }
      if (!blank) return false;
      const Byte* name = m_p;
      const Byte* acolon;
      if (!QName(&acolon)) return false;
      const Byte* name_end = m_p;
      SkipBlanks();
      if (m_p >= m_end || *m_p != '=') return false;
      ++m_p;
      SkipBlanks();
      Attr a;
      if (!Value(&a)) return false;
      if (m_attrs.size() + declarations >= kMaxAttributes ||
          m_attrs.size() + declarations >= m_attribute_limit)
        return false;
      Names::Entry* qualified = AttributeName(element, m_attrs.size() + declarations, name,
                                              static_cast<std::size_t>(name_end - name));
      a.prefix = qualified->prefix;
      a.local = qualified->local;
      if (a.prefix == m_xmlns || (!a.prefix && a.local == m_xmlns)) {
        const bool prefixed = a.prefix != nullptr;
        const Names::Entry* declared = prefixed ? a.local : nullptr;
        if (prefixed && (a.local == m_xml || a.local == m_xmlns)) return false;
        Names::Entry* uri =
            a.scratch_at == SIZE_MAX
                ? m_names.Intern(a.begin, static_cast<std::size_t>(a.end - a.begin))
                : m_names.Intern(reinterpret_cast<const Byte*>(m_values.data()) + a.scratch_at,
                                 a.scratch_length);
        if (!Acceptable(uri, prefixed)) return false;
        for (std::size_t i = bindings; i < m_bindings.size(); ++i)
          if (m_bindings[i].prefix == declared) return false;
        m_bindings.push_back({declared, uri->length ? uri : nullptr});
        ++declarations;
        continue;
      }
      m_attrs.push_back(a);
    }
    // Names resolve once every declaration of the tag is known.
    Open open;
    open.qname = m_qnames.size();
    open.qlength = qlength;
    open.bindings = bindings;
    open.has_child = false;
    const Names::Entry* prefix = element->prefix;
    const Names::Entry* local = element->local;
    if (prefix == m_xmlns) return false;
    const Names::Entry* uri = Lookup(prefix);
    if (prefix && !uri) return false;
    open.local = X(local->text);
    open.prefix = prefix ? X(prefix->text) : nullptr;
    open.uri = uri ? X(uri->text) : nullptr;
    for (std::size_t i = 0; i < m_attrs.size(); ++i) {
      Attr& a = m_attrs[i];
      a.uri = nullptr;
      if (a.prefix) {
        a.uri = Lookup(a.prefix);
        if (!a.uri) return false;
      }
      for (std::size_t j = 0; j < i; ++j) {
        const Attr& b = m_attrs[j];
        if (b.local != a.local) continue;
        if (b.prefix == a.prefix || (a.uri && b.uri == a.uri)) return false;
      }
    }
    m_ns.clear();
    for (std::size_t i = bindings; i < m_bindings.size(); ++i) {
      m_ns.push_back(m_bindings[i].prefix ? X(m_bindings[i].prefix->text) : nullptr);
      m_ns.push_back(m_bindings[i].uri ? X(m_bindings[i].uri->text) : X(""));
    }
    m_args.clear();
    for (const Attr& a : m_attrs) {
      m_args.push_back(X(a.local->text));
      m_args.push_back(a.prefix ? X(a.prefix->text) : nullptr);
      m_args.push_back(a.uri ? X(a.uri->text) : nullptr);
      if (a.scratch_at == SIZE_MAX) {
        m_args.push_back(a.begin);
        m_args.push_back(a.end);
      } else {
        const xmlChar* v = X(m_values.data()) + a.scratch_at;
        m_args.push_back(v);
        m_args.push_back(v + a.scratch_length);
      }
    }
    MarkChild();
    m_sax.startElementNs(m_ctx, open.local, open.prefix, open.uri, static_cast<int>(declarations),
                         m_ns.data(), static_cast<int>(m_attrs.size()), 0, m_args.data());
    if (empty) {
      m_sax.endElementNs(m_ctx, open.local, open.prefix, open.uri);
      m_bindings.resize(bindings);
      return true;
    }
    m_qnames.append(reinterpret_cast<const char*>(qname), qlength);
    m_open.push_back(open);
    return true;
  }

  bool EndTag() {
    m_p += 2;
    const Open& open = m_open.back();
    if (static_cast<std::size_t>(m_end - m_p) < open.qlength ||
        !SameBytes(m_p, m_qnames.data() + open.qname, open.qlength))
      return false;
    m_p += open.qlength;
    if (m_p < m_end && (m_t.name_char[*m_p] || *m_p == ':' || *m_p >= 0x80)) return false;
    SkipBlanks();
    if (m_p >= m_end || *m_p != '>') return false;
    ++m_p;
    m_sax.endElementNs(m_ctx, open.local, open.prefix, open.uri);
    m_bindings.resize(open.bindings);
    m_qnames.resize(open.qname);
    m_open.pop_back();
    return true;
  }

  const Byte* m_p;
  const Byte* const m_end;
  const xmlSAXHandler& m_sax;
  void* m_ctx;
  const Tables& m_t;
  const std::size_t m_attribute_limit;
  Names m_names;
  Names::Entry* m_xml;
  Names::Entry* m_xmlns;
  Names::Entry* m_xml_ns;
  std::vector<Open> m_open;
  std::vector<Binding> m_bindings;
  std::vector<Attr> m_attrs;
  std::vector<const xmlChar*> m_ns;
  std::vector<const xmlChar*> m_args;
  std::string m_values;       // attribute values that differ from their bytes, of the open tag
  std::string m_scratch;      // text that differs from its bytes, zero-terminated comments and data
  std::string m_qnames;       // the names of the open elements, one after another
  std::size_t m_release = 0;  // a mapping: pages behind the scan are given back by this many
  const Byte* m_released = nullptr;
};

std::atomic<int> g_enabled{-1};
std::atomic<std::size_t> g_count{0};

}  // namespace

bool FastScan(const char* data, std::size_t size, const xmlSAXHandler& sax, void* ctx) {
  if (!sax.startElementNs || !sax.endElementNs || !sax.characters || !sax.cdataBlock ||
      !sax.comment || !sax.processingInstruction)
    return false;
  Scanner scanner(data, size, sax, ctx);
  return scanner.Run();
}

bool FastScanFile(int fd, std::size_t size, const xmlSAXHandler& sax, void* ctx) {
  if (size == 0) return false;
  void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) return false;
  madvise(map, size, MADV_SEQUENTIAL);
  bool built = false;
  try {
    Scanner scanner(static_cast<const char*>(map), size, sax, ctx);
    scanner.ReleaseBehind(std::size_t(4) << 20);
    built = scanner.Run();
  } catch (...) {
    munmap(map, size);
    throw;
  }
  munmap(map, size);
  return built;
}

bool FastScanEnabled() {
  int on = g_enabled.load(std::memory_order_relaxed);
  if (on < 0) {
    const char* value = std::getenv("KVUXML_FAST_SCAN");
    on = (value && std::strcmp(value, "0") == 0) ? 0 : 1;
    g_enabled.store(on, std::memory_order_relaxed);
  }
  return on != 0;
}

void SetFastScan(bool on) {
  g_enabled.store(on ? 1 : 0, std::memory_order_relaxed);
}

std::size_t FastScanCount() {
  return g_count.load(std::memory_order_relaxed);
}

void NoteFastScan() {
  g_count.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace detail
}  // namespace KVXML

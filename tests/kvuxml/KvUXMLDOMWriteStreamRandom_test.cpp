// File: tests/kvuxml/KvUXMLDOMWriteStreamRandom_test.cpp
// Random call sequences against the write stream, beside a model of the document they make:
// every answer is the model's, a saved file reads back through the read stream as the model
// has it, and a save that must not happen leaves the previous file as it was. The sequences
// cover every value type and path (null, empty, short, past the fast path, past the buffers),
// names good and bad, nesting up to and past the depth limit, refused calls, an error set from
// outside and Close at any point. A whole document with a refused call also goes through a
// pipe, whose bytes must read back as the model has them without what was refused.
// KVUXML_RANDOM_SEQUENCES sets how many (3,000 by default), KVUXML_RANDOM_SEED the first seed.
#include <KvPipeReader.h>
#include <KvTestSupport.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <kvutil/KvUServices.h>
#include <kvutil/KvUXMLStream.h>
#include <kvuxml/KvUXMLCore.h>
#include <kvuxml/KvUXMLDOMReadStream.h>
#include <kvuxml/KvUXMLDOMWriteStream.h>
#include <kvxml/KVXML.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr KvUQDFileVersion::FileVersion kVersion = KvUQDFileVersion::Version500;

std::uint64_t EnvNumber(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  return text && *text ? std::strtoull(text, nullptr, 10) : fallback;
}

// What the read stream gives back for a character of written text.
wchar_t ReadBack(wchar_t c) {
  const auto u = static_cast<std::uint32_t>(c);
  const bool ok = u == 0x9 || u == 0xA || u == 0xD || (u >= 0x20 && u <= 0xD7FF) ||
                  (u >= 0xE000 && u <= 0xFFFD) || (u >= 0x10000 && u <= 0x10FFFF);
  return ok ? c : L'\uFFFD';
}
std::wstring ReadBack(const std::wstring& text) {
  std::wstring out;
  for (wchar_t c : text) out += ReadBack(c);
  return out;
}

enum class Type { WideBuffer, Wide, NarrowBuffer, Narrow, Nat64, Int32, Double, Bool };

// A value to write, in the type the call takes.
struct Value {
  Type type = Type::Wide;
  bool null_pointer = false;
  bool null_text = false;  // a KvUWideString or KvUString without text
  std::wstring wide;       // the text of the wide types; of the narrow ones, decoded
  std::string narrow;
  std::uint64_t nat64 = 0;
  std::int32_t int32 = 0;
  double real = 0;
  bool flag = false;
};

enum class Op { Document, Element, End, Attribute, Text, Burst, OutsideError, SecondOpen };

struct Call {
  Op op = Op::Element;
  const wchar_t* name = nullptr;
  bool opt = false;  // the Opt form of a value writer
  Value value;
  int count = 0;  // elements of a burst
};

// The document as the model has it.
struct Attribute {
  std::wstring name;
  Value value;
};
struct Element {
  std::wstring name;
  std::vector<Attribute> attributes;
  std::vector<std::wstring> absent;  // names refused on its start tag
  std::vector<std::unique_ptr<Element>> children;
  std::vector<Value> texts;
  bool declares_xsi = false;  // begun by BeginDocument: binds the prefix xsi
};

std::wstring SchemaLocation() {
  KvUWideStringBuffer schema;
  KvUWideStringBuffer location;
  if (KvUXMLStream::GetVersionSchema(kVersion, &schema))
    KvUXMLStream::MakeSchemaLocation(schema.GetString(), &location);
  return location.Str();
}

// Names: good ones of each path (short ASCII, non-ASCII, longer than the fast path takes,
// prefixed with a declared prefix) and refused ones.
const std::wstring& LongName() {
  static const std::wstring name = L"l" + std::wstring(300, L'n');
  return name;
}
const wchar_t* const kGoodNames[] = {
    L"model",       L"d",     L"a",       L"b", L"part", L"x-y.z_1", L"\u00e9l\u00e9ment",
    L"\U00010400n", L"xsi:a", L"xml:lang"};
const wchar_t* const kBadNames[] = {L"a b",   L"1st", L"",    nullptr,        L"zz:a",
                                    L"a:b:c", L":a",  L"a\"", L"xmlns:xmlns", L"a\u00d7"};

bool IsGoodName(const wchar_t* name) {
  if (!name) return false;
  if (name == LongName()) return true;
  for (const wchar_t* good : kGoodNames)
    if (std::wcscmp(good, name) == 0) return true;
  return false;
}

std::wstring LocalName(const std::wstring& name) {
  const std::size_t colon = name.find(L':');
  return colon == std::wstring::npos ? name : name.substr(colon + 1);
}

class Generator {
 public:
  explicit Generator(std::uint64_t seed) : m_random(seed) {}

  int Below(int n) { return static_cast<int>(m_random() % static_cast<std::uint64_t>(n)); }
  bool Chance(int percent) { return Below(100) < percent; }

  const wchar_t* Name() {
    if (Chance(m_bad_percent)) return kBadNames[Below(static_cast<int>(std::size(kBadNames)))];
    if (Chance(6)) return LongName().c_str();
    return kGoodNames[Below(static_cast<int>(std::size(kGoodNames)))];
  }

  std::wstring Text(std::size_t length) {
    static const wchar_t kPieces[] = L"abcXYZ019 &<>\"'\t\n\r]\u00e9\u20ac\uFFFD\U0001F529";
    std::wstring text;
    for (std::size_t i = 0; i < length; ++i) {
      const int pick = Below(40);
      if (pick == 0) {
        // What XML cannot carry: a control, a noncharacter, a lone surrogate, past Unicode.
        static const wchar_t kBad[] = {0x01,   0x1B,   0xFFFE,
                                       0xFFFF, 0xD800, static_cast<wchar_t>(0x110000)};
        text += kBad[Below(static_cast<int>(std::size(kBad)))];
      } else {
        text += kPieces[Below(static_cast<int>(std::size(kPieces)) - 1)];
      }
    }
    return text;
  }

  // A length for each path: empty, short, past the fast path's piece, past the buffer.
  std::size_t Length() {
    const int pick = Below(20);
    if (pick < 2) return 0;
    if (pick < 16) return 1 + static_cast<std::size_t>(Below(30));
    if (pick < 19) return 1000 + static_cast<std::size_t>(Below(2000));
    return 66000 + static_cast<std::size_t>(Below(8000));
  }

  Value MakeValue(bool text) {
    Value v;
    static const Type kAttributeTypes[] = {Type::WideBuffer, Type::Wide,  Type::NarrowBuffer,
                                           Type::Narrow,     Type::Nat64, Type::Int32,
                                           Type::Double,     Type::Bool};
    static const Type kTextTypes[] = {Type::WideBuffer, Type::Wide, Type::Int32, Type::Double};
    v.type = text ? kTextTypes[Below(4)] : kAttributeTypes[Below(8)];
    v.null_pointer = Chance(m_null_percent);
    switch (v.type) {
      case Type::WideBuffer:
      case Type::Wide:
        v.null_text = v.type == Type::Wide && Chance(8);
        if (!v.null_text) v.wide = Text(Length());
        break;
      case Type::NarrowBuffer:
      case Type::Narrow: {
        v.null_text = v.type == Type::Narrow && Chance(8);
        const std::size_t n = v.null_text ? 0 : Length();
        static const char* const kNarrow[] = {"a", "Z", "0",  " ", "&",
                                              "<", ">", "\"", "'", "\xc3\xa9"};
        static const wchar_t kWide[] = {L'a', L'Z', L'0', L' ',  L'&',
                                        L'<', L'>', L'"', L'\'', L'\u00e9'};
        for (std::size_t i = 0; i < n; ++i) {
          const int k = Below(10);
          v.narrow += kNarrow[k];
          v.wide += kWide[k];
        }
        break;
      }
      case Type::Nat64:
        v.nat64 = Chance(20) ? UINT64_MAX : m_random() >> Below(64);
        break;
      case Type::Int32:
        v.int32 = Chance(20) ? INT32_MIN : static_cast<std::int32_t>(m_random());
        break;
      case Type::Double: {
        const int pick = Below(8);
        if (pick == 0) {
          const double special[] = {0.0, -0.0, HUGE_VAL, -HUGE_VAL, std::nan(""), 5e-324, 0.1};
          v.real = special[Below(7)];
        } else if (pick < 4) {
          std::uint64_t bits = m_random();
          std::memcpy(&v.real, &bits, sizeof bits);
        } else {
          v.real = static_cast<double>(Below(2000000) - 1000000) / 1000.0;
        }
        break;
      }
      case Type::Bool:
        v.flag = Chance(50);
        break;
    }
    return v;
  }

  // Half of the sequences are careful: they keep the calling order and use good names only,
  // so that most of them are saved; the others call anything in any order.
  std::vector<Call> Sequence() {
    std::vector<Call> calls;
    const bool careful = Chance(50);
    m_bad_percent = careful ? 0 : 8;
    m_null_percent = careful ? 0 : 2;
    const int length = Below(60);
    int depth = 0;
    bool start_tag = false;
    std::vector<const wchar_t*> on_tag;
    if (!Chance(3)) {
      calls.push_back({Op::Document, L"model", false, {}, 0});
      depth = 1;
      start_tag = true;
    }
    for (int i = 0; i < length; ++i) {
      Call c;
      const int pick = Below(100);
      if (pick < 22) {
        c.op = Op::Element;
        c.name = Name();
        if (careful && std::wcsncmp(c.name, L"xsi:", 4) == 0) c.name = L"part";
        ++depth;
        start_tag = true;
        on_tag.clear();
      } else if (pick < 40) {
        if (careful && depth <= 1) continue;  // the document element ends last
        c.op = Op::End;
        --depth;
        start_tag = false;
      } else if (pick < 80) {
        if (careful && !start_tag) continue;
        c.op = Op::Attribute;
        c.name = Name();
        if (careful && std::find(on_tag.begin(), on_tag.end(), c.name) != on_tag.end()) continue;
        on_tag.push_back(c.name);
        c.opt = Chance(50);
        c.value = MakeValue(false);
      } else if (pick < 94) {
        if (careful && depth == 0) continue;
        c.op = Op::Text;
        c.opt = Chance(50);
        c.value = MakeValue(true);
        start_tag = false;
      } else if (pick < 96) {
        c.op = Op::Burst;
        c.count = KVXML::kMaxElementDepth - (careful ? 10 + depth : 5) + Below(10);
        depth += c.count;
        start_tag = true;
        on_tag.clear();
      } else if (careful) {
        continue;
      } else if (pick < 97) {
        c.op = Op::OutsideError;
      } else if (pick < 98) {
        c.op = Op::SecondOpen;
      } else {
        c.op = Op::Document;
        c.name = L"model";
      }
      calls.push_back(c);
    }
    // Often the document is ended before Close, so that a file is saved.
    if (Chance(careful ? 90 : 60)) calls.push_back({Op::End, nullptr, false, {}, -1});
    return calls;
  }

 private:
  std::mt19937_64 m_random;
  int m_bad_percent = 8;   // of names that are refused
  int m_null_percent = 2;  // of value pointers that are null
};

// The stream's classes: its own, one that replaces an unrelated hook, and one that replaces
// the wide writers (every typed value goes through them).
class HookStream : public KvUXMLDOMWriteStream {
 protected:
  void MakeSchemaLocation(KvUWideStringBuffer* location) override {
    KvUXMLDOMWriteStream::MakeSchemaLocation(location);
  }
};
class WideWritersStream : public KvUXMLDOMWriteStream {
 public:
  using KvUXMLDOMWriteStream::AttributeOpt;
  using KvUXMLDOMWriteStream::CharacterDataOpt;
  bool AttributeOpt(const wchar_t* name, KvUWideStringBuffer* value, const wchar_t* def) override {
    return KvUXMLDOMWriteStream::AttributeOpt(name, value, def);
  }
  bool CharacterDataOpt(KvUWideStringBuffer* value, const wchar_t* def) override {
    return KvUXMLDOMWriteStream::CharacterDataOpt(value, def);
  }
};

// Runs the calls on a stream and on the model; answers false (with the reason) where an
// answer differs from the model's.
class Model {
 public:
  std::unique_ptr<Element> root;
  bool root_done = false;
  bool refused = false;          // some call of the document answered false
  bool stopped = false;          // an error set from outside stops every writer
  bool root_has_schema = false;  // the document element came from BeginDocument
  std::string mismatch;

  bool Run(KvUXMLDOMWriteStream& s, const std::vector<Call>& calls, const std::string& other) {
    for (std::size_t i = 0; i < calls.size() && mismatch.empty(); ++i) Step(s, calls[i], other, i);
    return mismatch.empty();
  }

  std::size_t Depth() const { return m_open.size(); }

 private:
  std::vector<Element*> m_open;
  bool m_start_tag_open = false;
  std::vector<std::wstring> m_tag_names;  // names on the pending start tag
  bool m_error_recorded = false;

  void Expect(bool got, bool want, std::size_t i, const char* what) {
    if (got == want) {
      if (!want) {
        refused = true;
        if (!m_error_recorded) m_error_recorded = true;
      }
      return;
    }
    std::ostringstream text;
    text << "call " << i << " (" << what << ") answered " << got << ", the model says " << want;
    mismatch = text.str();
  }

  bool NameOnTag(const std::wstring& name) const {
    for (const std::wstring& held : m_tag_names)
      if (held == name) return true;
    return false;
  }

  bool BeginElement(const wchar_t* name) {
    if (stopped || (m_open.empty() && root_done) || !IsGoodName(name)) return false;
    if (static_cast<int>(m_open.size()) > KVXML::kMaxElementDepth) return false;
    const std::wstring text = name;
    // The prefix xsi is declared by BeginDocument; xml always is.
    if (text.compare(0, 4, L"xsi:") == 0 && !XsiInScope()) return false;
    auto element = std::make_unique<Element>();
    element->name = text;
    Element* raw = element.get();
    if (m_open.empty()) {
      root = std::move(element);
    } else {
      m_open.back()->children.push_back(std::move(element));
    }
    m_open.push_back(raw);
    m_start_tag_open = true;
    m_tag_names.clear();
    return true;
  }

  bool EndElement() {
    if (stopped || m_open.empty()) return false;
    m_open.pop_back();
    m_start_tag_open = false;
    if (m_open.empty()) root_done = true;
    return true;
  }

  bool XsiInScope() const {
    for (const Element* e : m_open)
      if (e->declares_xsi) return true;
    return false;
  }

  bool AttributeAccepted(const Call& c) {
    if (stopped || c.value.null_pointer || m_open.empty() || !m_start_tag_open) return false;
    if (!IsGoodName(c.name) || NameOnTag(c.name)) return false;
    if (std::wcsncmp(c.name, L"xsi:", 4) == 0 && !XsiInScope()) return false;
    return true;
  }

  void Step(KvUXMLDOMWriteStream& s, const Call& c, const std::string& other, std::size_t i) {
    switch (c.op) {
      case Op::Document: {
        // Inside an element it begins one more, with the two schema attributes.
        const bool nested = !m_open.empty();
        const bool got = s.BeginDocument(c.name, true);
        const bool want = BeginElement(c.name);
        if (want) {
          m_open.back()->declares_xsi = true;
          m_tag_names = {L"xmlns:xsi", L"xsi:noNamespaceSchemaLocation"};
          if (nested) {
            Value ns, location;
            ns.wide = L"http://www.w3.org/2001/XMLSchema-instance";
            location.wide = SchemaLocation();
            m_open.back()->attributes = {{m_tag_names[0], ns}, {m_tag_names[1], location}};
          } else {
            root_has_schema = true;
          }
        }
        return Expect(got, want, i, "BeginDocument");
      }
      case Op::Element: {
        const bool got = s.BeginElement(c.name, false);
        return Expect(got, BeginElement(c.name), i, "BeginElement");
      }
      case Op::Burst:
        for (int k = 0; k < c.count && mismatch.empty(); ++k) {
          const bool got = s.BeginElement(L"d", false);
          Expect(got, BeginElement(L"d"), i, "BeginElement in a burst");
        }
        return;
      case Op::End:
        if (c.count < 0) {  // every open element, while they end
          bool ended = true;
          while (!m_open.empty() && ended && mismatch.empty()) {
            const bool got = s.EndElement(L"");
            ended = EndElement();
            Expect(got, ended, i, "EndElement");
          }
          return;
        }
        return Expect(s.EndElement(L""), EndElement(), i, "EndElement");
      case Op::Attribute: {
        const bool want = AttributeAccepted(c);
        const bool got = WriteAttribute(s, c);
        if (want) {
          m_open.back()->attributes.push_back({c.name, c.value});
          m_tag_names.push_back(c.name);
        } else if (c.name && !m_open.empty() && !NameOnTag(c.name)) {
          m_open.back()->absent.push_back(c.name);
        }
        return Expect(got, want, i, "attribute");
      }
      case Op::Text: {
        const bool want = !stopped && !c.value.null_pointer && !m_open.empty();
        const bool got = WriteText(s, c);
        if (want) {
          Element* top = m_open.back();
          top->texts.push_back(c.value);
          m_start_tag_open = false;
        } else if (!m_open.empty() && !c.value.null_pointer &&
                   (c.value.type == Type::Wide || c.value.type == Type::WideBuffer)) {
          m_start_tag_open = false;  // wide text ends the start tag even when stopped
        }
        return Expect(got, want, i, "character data");
      }
      case Op::OutsideError:
        s.SetErrorCode(KvUXMLDOMStream::ComError, KvUStringBuffer("set from outside"));
        if (!m_error_recorded) stopped = true;
        m_error_recorded = true;
        return;
      case Op::SecondOpen: {
        const std::wstring path = KvUUtf8::ToWide(other.c_str());
        return Expect(s.Open(path.c_str(), kVersion, nullptr), false, i, "a second Open");
      }
    }
  }

  static bool WriteAttribute(KvUXMLDOMWriteStream& s, const Call& c) {
    const Value& v = c.value;
    const wchar_t* n = c.name;
    switch (v.type) {
      case Type::WideBuffer: {
        KvUWideStringBuffer x(v.wide.c_str());
        auto* p = v.null_pointer ? nullptr : &x;
        return c.opt ? s.AttributeOpt(n, p, L"d") : s.AttributeReq(n, p);
      }
      case Type::Wide: {
        KvUWideString x = v.null_text ? KvUWideString() : KvUWideString(v.wide.c_str());
        auto* p = v.null_pointer ? nullptr : &x;
        return c.opt ? s.AttributeOpt(n, p, L"d") : s.AttributeReq(n, p);
      }
      case Type::NarrowBuffer: {
        KvUStringBuffer x(v.narrow.c_str());
        auto* p = v.null_pointer ? nullptr : &x;
        return c.opt ? s.AttributeOpt(n, p, "d") : s.AttributeReq(n, p);
      }
      case Type::Narrow: {
        KvUString x = v.null_text ? KvUString() : KvUString(v.narrow.c_str());
        auto* p = v.null_pointer ? nullptr : &x;
        return c.opt ? s.AttributeOpt(n, p, "d") : s.AttributeReq(n, p);
      }
      case Type::Nat64: {
        std::uint64_t x = v.nat64;
        auto* p = v.null_pointer ? nullptr : &x;
        return c.opt ? s.AttributeOpt(n, p, std::uint64_t{1}) : s.AttributeReq(n, p);
      }
      case Type::Int32: {
        std::int32_t x = v.int32;
        auto* p = v.null_pointer ? nullptr : &x;
        return c.opt ? s.AttributeOpt(n, p, std::int32_t{1}) : s.AttributeReq(n, p);
      }
      case Type::Double: {
        double x = v.real;
        auto* p = v.null_pointer ? nullptr : &x;
        return c.opt ? s.AttributeOpt(n, p, 1.0) : s.AttributeReq(n, p);
      }
      case Type::Bool: {
        bool x = v.flag;
        auto* p = v.null_pointer ? nullptr : &x;
        return c.opt ? s.AttributeOpt(n, p, true) : s.AttributeReq(n, p);
      }
    }
    return false;
  }

  static bool WriteText(KvUXMLDOMWriteStream& s, const Call& c) {
    const Value& v = c.value;
    switch (v.type) {
      case Type::WideBuffer: {
        KvUWideStringBuffer x(v.wide.c_str());
        auto* p = v.null_pointer ? nullptr : &x;
        return c.opt ? s.CharacterDataOpt(p, L"d") : s.CharacterDataReq(p);
      }
      case Type::Wide: {
        KvUWideString x = v.null_text ? KvUWideString() : KvUWideString(v.wide.c_str());
        auto* p = v.null_pointer ? nullptr : &x;
        return c.opt ? s.CharacterDataOpt(p, L"d") : s.CharacterDataReq(p);
      }
      case Type::Int32: {
        std::int32_t x = v.int32;
        auto* p = v.null_pointer ? nullptr : &x;
        return c.opt ? s.CharacterDataOpt(p, std::int32_t{1}) : s.CharacterDataReq(p);
      }
      case Type::Double: {
        double x = v.real;
        auto* p = v.null_pointer ? nullptr : &x;
        return c.opt ? s.CharacterDataOpt(p, 1.0) : s.CharacterDataReq(p);
      }
      default:
        return false;
    }
  }
};

bool SameDouble(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Compares `e`, the element the read stream stands on, with the model; answers the first
// difference, empty when none.
std::string Compare(KvUXMLDOMReadStream& r, const Element& e) {
  const std::string where = kvtest::Utf8(e.name);
  for (const Attribute& a : e.attributes) {
    const std::string what = where + "@" + kvtest::Utf8(a.name);
    const Value& v = a.value;
    switch (v.type) {
      case Type::WideBuffer:
      case Type::Wide:
      case Type::NarrowBuffer:
      case Type::Narrow: {
        KvUWideStringBuffer got;
        if (!r.AttributeReq(a.name.c_str(), &got)) return what + ": not read";
        const std::wstring want =
            v.type == Type::NarrowBuffer || v.type == Type::Narrow ? v.wide : ReadBack(v.wide);
        if (got.Str() != want) return what + ": \"" + kvtest::Utf8(got.Str()).substr(0, 60) + "\"";
        break;
      }
      case Type::Nat64: {
        std::uint64_t got = 0;
        if (!r.AttributeReq(a.name.c_str(), &got) || got != v.nat64) return what;
        break;
      }
      case Type::Int32: {
        std::int32_t got = 0;
        if (!r.AttributeReq(a.name.c_str(), &got) || got != v.int32) return what;
        break;
      }
      case Type::Double: {
        double got = 0;
        if (!r.AttributeReq(a.name.c_str(), &got) || !SameDouble(got, v.real)) return what;
        break;
      }
      case Type::Bool: {
        bool got = !v.flag;
        if (!r.AttributeReq(a.name.c_str(), &got) || got != v.flag) return what;
        break;
      }
    }
  }
  for (const std::wstring& name : e.absent) {
    if (!IsGoodName(name.c_str())) continue;  // no lookup for a name that is none
    bool accepted = false;
    for (const Attribute& a : e.attributes) accepted |= a.name == name;
    if (accepted) continue;
    KvUWideStringBuffer got;
    // An absent optional attribute answers false with the default.
    if (r.AttributeOpt(name.c_str(), &got, L"(absent)") || got.Str() != L"(absent)")
      return where + "@" + kvtest::Utf8(name) + ": a refused attribute was written";
  }
  if (e.children.empty() && !e.texts.empty()) {
    bool all_wide = true;
    std::wstring text;
    for (const Value& v : e.texts) {
      all_wide &= v.type == Type::Wide || v.type == Type::WideBuffer;
      text += ReadBack(v.wide);
    }
    const Value& only = e.texts.front();
    if (all_wide && !text.empty()) {
      KvUWideStringBuffer got;
      if (!r.CharacterDataReq(&got) || got.Str() != text) return where + ": text";
    } else if (e.texts.size() == 1 && only.type == Type::Int32) {
      std::int32_t got = 0;
      if (!r.CharacterDataReq(&got) || got != only.int32) return where + ": int32 text";
    } else if (e.texts.size() == 1 && only.type == Type::Double) {
      double got = 0;
      if (!r.CharacterDataReq(&got) || !SameDouble(got, only.real)) return where + ": double text";
    }
  }
  for (const auto& child : e.children) {
    KvUWideStringBuffer name;
    if (!r.BeginUnknownElement(&name)) return where + ": a child is missing";
    if (name.Str() != LocalName(child->name))
      return where + ": child " + kvtest::Utf8(name.Str()) + " for " + kvtest::Utf8(child->name);
    const std::string inner = Compare(r, *child);
    if (!inner.empty()) return inner;
    if (!r.EndElement(name)) return where + ": EndElement";
  }
  KvUWideStringBuffer extra;
  if (r.BeginUnknownElement(&extra)) return where + ": an extra child " + kvtest::Utf8(extra.Str());
  return r.GetErrorCode() == KvUXMLDOMStream::NoError ? "" : where + ": read error";
}

std::unique_ptr<KvUXMLDOMWriteStream> MakeStream(int kind) {
  if (kind == 1) return std::make_unique<HookStream>();
  if (kind == 2) return std::make_unique<WideWritersStream>();
  return std::make_unique<KvUXMLDOMWriteStream>();
}

// Runs `calls` on a new stream of `kind` that writes into a FIFO in `dir`, beside `model`, and
// answers the bytes: a pipe gets what the calls wrote whatever Close decides, so the bytes show
// that a refused call wrote nothing.
std::string ThroughPipe(const std::string& dir, int kind, int precision,
                        const std::vector<Call>& calls, Model* model) {
  const std::string path = dir + "/pipe";
  kvtest::PipeReader pipe(path);
  if (!pipe.Made()) {
    model->mismatch = "mkfifo failed";
    return "";
  }
  std::unique_ptr<KvUXMLDOMWriteStream> stream = MakeStream(kind);
  if (!stream->Open(KvUUtf8::ToWide(path.c_str()).c_str(), kVersion, nullptr)) {
    model->mismatch = "Open of the pipe failed";
    return pipe.Finish();
  }
  pipe.WriterOpened();
  stream->SetFloatPrecision(precision);
  model->Run(*stream, calls, dir + "/other.xml");
  stream->Close();
  return pipe.Finish();
}

std::string Describe(const std::vector<Call>& calls) {
  static const char* const kOps[] = {"Document", "Element", "End",     "Attribute",
                                     "Text",     "Burst",   "Outside", "SecondOpen"};
  std::ostringstream text;
  for (const Call& c : calls) {
    text << kOps[static_cast<int>(c.op)];
    if (c.name) text << "(" << kvtest::Utf8(c.name).substr(0, 12) << ")";
    if (c.op == Op::Attribute || c.op == Op::Text)
      text << "[type " << static_cast<int>(c.value.type) << (c.value.null_pointer ? " null" : "")
           << " len " << c.value.wide.size() << "]";
    text << " ";
  }
  return text.str();
}

class KvUXMLDOMWriteStreamRandomTest : public kvtest::TempDirTest {
 protected:
  void SetUp() override {
    kvtest::TempDirTest::SetUp();
    KvUXMLCore::Initialise();
    KvUOption::SetBoolean("general.xml.validate", false);
  }
  void TearDown() override {
    KvUXMLCore::Terminate();
    kvtest::TempDirTest::TearDown();
  }

  // The names in the folder other than the target and the previous content's.
  int Strays() const {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(Dir()))
      if (entry.path().filename() != "out.xml") ++count;
    return count;
  }
};

}  // namespace

TEST_F(KvUXMLDOMWriteStreamRandomTest, Sequences_MatchTheModelAndSaveOnlyWholeDocuments) {
  const std::uint64_t count = EnvNumber("KVUXML_RANDOM_SEQUENCES", 3000);
  const std::uint64_t first = EnvNumber("KVUXML_RANDOM_SEED", 1);
  const std::string target = Path("out.xml");
  const std::wstring wtarget = WPath("out.xml");
  kvtest::LogCapture log;  // every discarded save says why
  int saved = 0;
  int kept = 0;
  int piped = 0;
  for (std::uint64_t seed = first; seed < first + count; ++seed) {
    SCOPED_TRACE(testing::Message()
                 << "KVUXML_RANDOM_SEED=" << seed << " KVUXML_RANDOM_SEQUENCES=1");
    Generator generator(seed);
    const std::vector<Call> calls = generator.Sequence();
    const int kind = generator.Below(3);
    const bool previous = generator.Chance(50);
    const int precision = generator.Chance(30) ? 1 + generator.Below(17) : 10;
    ::unlink(target.c_str());
    const std::string before = "previous " + std::to_string(seed);
    if (previous) kvtest::WriteFile(target, before);

    Model model;
    {
      std::unique_ptr<KvUXMLDOMWriteStream> stream = MakeStream(kind);
      ASSERT_TRUE(stream->Open(wtarget.c_str(), kVersion, nullptr));
      stream->SetFloatPrecision(precision);
      ASSERT_TRUE(model.Run(*stream, calls, Path("other.xml"))) << model.mismatch << "\n"
                                                                << Describe(calls);
      stream->Close();
      const bool whole = model.root && model.root_done && !model.refused && !model.stopped;
      ASSERT_EQ(stream->HasWriteFailed(), !whole) << Describe(calls);
      if (!whole && model.root && model.root_done && !model.stopped && model.root_has_schema) {
        // A whole document with a refused call: through a pipe, the bytes are the document
        // without what was refused.
        ++piped;
        Model again;
        const std::string bytes = ThroughPipe(Dir(), kind, precision, calls, &again);
        ASSERT_EQ(again.mismatch, "") << Describe(calls);
        kvtest::WriteFile(Path("piped.xml"), bytes);
        KvUXMLDOMReadStream reader;
        ASSERT_TRUE(reader.Open(WPath("piped.xml").c_str(), false)) << Describe(calls) << "\n"
                                                                    << bytes.substr(0, 2000);
        ASSERT_TRUE(reader.BeginDocument(L"model", true));
        ASSERT_EQ(Compare(reader, *again.root), "") << Describe(calls) << "\n"
                                                    << bytes.substr(0, 2000);
        reader.Close();
        ::unlink(Path("piped.xml").c_str());
      }
      if (!whole) {
        ++kept;
        if (previous) {
          ASSERT_EQ(kvtest::ReadFile(target), before) << Describe(calls);
        } else {
          ASSERT_FALSE(kvtest::FileExists(target)) << Describe(calls);
        }
        ASSERT_EQ(Strays(), 0) << Describe(calls);
        continue;
      }
    }
    ++saved;
    ASSERT_EQ(Strays(), 0);
    KvUXMLDOMReadStream reader;
    if (!model.root_has_schema) {
      // A document element begun by BeginElement names no schema: well-formed, no version.
      EXPECT_FALSE(reader.Open(wtarget.c_str(), false));
      ASSERT_EQ(reader.GetErrorCode(), KvUXMLDOMStream::UnknownFileVersion) << Describe(calls);
      continue;
    }
    ASSERT_TRUE(reader.Open(wtarget.c_str(), false)) << Describe(calls) << "\n"
                                                     << kvtest::ReadFile(target).substr(0, 2000);
    ASSERT_TRUE(reader.BeginDocument(L"model", true));
    const std::string difference = Compare(reader, *model.root);
    ASSERT_EQ(difference, "") << Describe(calls) << "\n"
                              << kvtest::ReadFile(target).substr(0, 2000);
    reader.Close();
  }
  // Both outcomes were tried often.
  EXPECT_GT(saved, static_cast<int>(count / 20));
  EXPECT_GT(kept, static_cast<int>(count / 20));
  EXPECT_GT(piped, static_cast<int>(count / 50));
  std::printf("%d sequences saved, %d kept the previous file (%d of them also through a pipe)\n",
              saved, kept, piped);
}

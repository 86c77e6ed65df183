// File: tests/kvuxml/RoundTrip_test.cpp
// One serialisation routine, run against the write stream and then against the read stream,
// gives back every value it wrote.

#include <kvcom/KvCom.h>
#include <kvutil/KvUServices.h>
#include <kvuxml/KvUXMLDOMReadStream.h>
#include <kvuxml/KvUXMLDOMWriteStream.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "KvTestSupport.h"

namespace {

// Compares bit patterns, because == would call 0.0 and -0.0 equal and would hide a lost minus
// sign. NaN is the exception: two NaNs match whatever their payload bits, since the text form
// carries just one NaN.
bool SameDouble(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Every value is kept in more than one of the stream's forms (required and optional
// attribute, character data), so each reader meets each value.
struct TextItem {
  std::wstring attribute;
  // Goes through AttributeOpt with L"default" as its default. No fixed text in MakeValues is that
  // word, so a default returned in place of the stored value shows up as a mismatch.
  std::wstring buffer_attribute;
  std::wstring data;
  bool operator==(const TextItem& o) const {
    return attribute == o.attribute && buffer_attribute == o.buffer_attribute && data == o.data;
  }
};
struct IntItem {
  std::int32_t attribute = 0;
  std::int32_t optional = 0;
  std::int32_t data = 0;
  bool operator==(const IntItem& o) const {
    return attribute == o.attribute && optional == o.optional && data == o.data;
  }
};
struct NatItem {
  std::uint64_t attribute = 0;
  std::uint64_t optional = 0;
  bool operator==(const NatItem& o) const {
    return attribute == o.attribute && optional == o.optional;
  }
};
struct DoubleItem {
  double attribute = 0;
  double optional = 0;
  double data = 0;
  bool operator==(const DoubleItem& o) const {
    return SameDouble(attribute, o.attribute) && SameDouble(optional, o.optional) &&
           SameDouble(data, o.data);
  }
};
struct BoolItem {
  bool attribute = false;
  bool optional = false;
  bool operator==(const BoolItem& o) const {
    return attribute == o.attribute && optional == o.optional;
  }
};
struct NarrowItem {
  std::string string;
  std::string buffer;
  bool operator==(const NarrowItem& o) const { return string == o.string && buffer == o.buffer; }
};
// Absent and empty are different values here: a note of L"" must come back as L"", not as nullopt,
// and a priority of 0 must come back as 0.
struct OptionalItem {
  std::optional<std::wstring> note;      // an optional element
  std::optional<std::int32_t> priority;  // an optional attribute
  bool operator==(const OptionalItem& o) const { return note == o.note && priority == o.priority; }
};

struct Values {
  std::vector<TextItem> texts;
  std::vector<IntItem> ints;
  std::vector<NatItem> nats;
  std::vector<DoubleItem> doubles;
  std::vector<BoolItem> bools;
  std::vector<NarrowItem> narrows;
  std::vector<OptionalItem> optionals;
};

// The stream's mode is the one thing that tells the shared code below which way values flow: out
// of the structs when writing, into them when reading.
bool Reading(KvUXMLDOMStream* s) {
  return s->GetMode() == KvUXMLDOMStream::ModeRead;
}

// The items of one list as <name> children of <group>: written in order, read back with
// BeginUnknownElement.
template <class T, class Each>
bool Items(KvUXMLDOMStream* s, const wchar_t* group, const wchar_t* name, std::vector<T>* items,
           Each each) {
  if (!s->BeginElement(group, false)) return false;
  if (!Reading(s)) {
    for (T& item : *items)
      if (!s->BeginElement(name, false) || !each(&item) || !s->EndElement(name)) return false;
    return s->EndElement(group);
  }
  // From here on the stream is reading. What the list held before is dropped, so after a success
  // it has exactly the children found in the file.
  items->clear();
  KvUWideStringBuffer child;
  while (s->BeginUnknownElement(&child)) {
    T item{};
    // A child with another name fails the whole list; it is not skipped. The new item starts
    // value-initialised, so a field its reader leaves alone holds zero, false or empty.
    if (child.Str() != name || !each(&item)) return false;
    items->push_back(item);
    if (!s->EndElement(child)) return false;
  }
  // BeginUnknownElement returning false ends the loop both after the last child and on an error.
  // The error code tells the two apart; without it, a broken file could pass as a short list.
  return s->GetErrorCode() == 0 && s->EndElement(group);
}

// Moves one text through one of three forms. With buffer false it is the required attribute w, and
// the attribute flag is not looked at; with buffer true, that flag picks the optional attribute b
// or the character data. The length is passed along with the pointer on writing.
bool WideText(KvUXMLDOMStream* s, std::wstring* value, bool attribute, bool buffer) {
  const bool reading = Reading(s);
  bool ok;
  if (buffer) {
    KvUWideStringBuffer b;
    if (!reading) b.SetString(value->c_str(), value->size());
    ok = attribute ? s->AttributeOpt(L"b", &b, L"default") : s->CharacterDataReq(&b);
    if (reading) *value = b.Str();
  } else {
    KvUWideString w(value->c_str(), value->size());
    ok = s->AttributeReq(L"w", &w);
    // A null pointer cannot be turned into a std::wstring, so it becomes a visible marker. It then
    // fails the comparison, even where the text written was empty: null is not accepted as an
    // empty string.
    if (reading) *value = w.GetString() ? w.GetString() : L"(null)";
  }
  return ok;
}

// The order of the lists and the element and attribute names are the file format for both
// directions, so a change here alters writer and reader together. The && chain stops at the first
// failure, and the document is then not ended. A new list also needs a member in Values, items in
// MakeValues and a check in the test.
bool Serialize(KvUXMLDOMStream* s, Values* v) {
  const bool reading = Reading(s);
  if (!s->BeginDocument(L"roundtrip", true)) return false;
  bool ok = Items(s, L"texts", L"text", &v->texts,
                  [&](TextItem* t) {
                    return WideText(s, &t->attribute, true, false) &&
                           WideText(s, &t->buffer_attribute, true, true) &&
                           WideText(s, &t->data, false, true);
                  }) &&
            Items(s, L"ints", L"int", &v->ints,
                  [&](IntItem* i) {
                    return s->AttributeReq(L"a", &i->attribute) &&
                           s->AttributeOpt(L"o", &i->optional, -5) && s->CharacterDataReq(&i->data);
                  }) &&
            Items(s, L"nats", L"nat", &v->nats,
                  [&](NatItem* n) {
                    return s->AttributeReq(L"a", &n->attribute) &&
                           s->AttributeOpt(L"o", &n->optional, std::uint64_t{5});
                  }) &&
            Items(s, L"doubles", L"double", &v->doubles,
                  [&](DoubleItem* d) {
                    return s->AttributeReq(L"a", &d->attribute) &&
                           s->AttributeOpt(L"o", &d->optional, -5.5) &&
                           s->CharacterDataReq(&d->data);
                  }) &&
            Items(s, L"bools", L"bool", &v->bools,
                  [&](BoolItem* b) {
                    return s->AttributeReq(L"a", &b->attribute) &&
                           s->AttributeOpt(L"o", &b->optional, true);
                  }) &&
            Items(s, L"narrows", L"narrow", &v->narrows,
                  [&](NarrowItem* n) {
                    KvUString string(n->string.c_str());
                    KvUStringBuffer buffer;
                    buffer.SetString(n->buffer.c_str());
                    // The result is kept, not returned at once, because on reading the two strings
                    // must still be copied from the stream's types into the item.
                    const bool done =
                        s->AttributeReq(L"s", &string) && s->AttributeOpt(L"b", &buffer, "default");
                    if (reading) {
                      n->string = string.GetString() ? string.GetString() : "(null)";
                      n->buffer = buffer.Str();
                    }
                    return done;
                  }) &&
            Items(s, L"optionals", L"optional", &v->optionals, [&](OptionalItem* o) {
              if (reading) {
                std::int32_t priority = 0;
                // The return value, not the number, says whether the attribute was there. A stored
                // priority of 0 equals the default, so the number alone could not tell it from a
                // missing one.
                if (s->AttributeOpt(L"priority", &priority, 0)) o->priority = priority;
                if (s->BeginElement(L"note", true)) {
                  KvUWideStringBuffer note;
                  if (s->CharacterDataReq(&note)) o->note = note.Str();
                }
                // Called whether or not a note was found, and its result is ignored. A missing
                // note is no failure for this item; the stream's error code decides on the next
                // line.
                s->EndElement(L"note");
                return s->GetErrorCode() == 0;
              }
              // On writing, an absent value is expressed by making no call at all. One that is
              // present goes out as a required attribute, though it is read back as an optional
              // one.
              if (o->priority && !s->AttributeReq(L"priority", &*o->priority)) return false;
              if (!o->note) return true;
              KvUWideStringBuffer note;
              note.SetString(o->note->c_str(), o->note->size());
              return s->BeginElement(L"note", true) && s->CharacterDataReq(&note) &&
                     s->EndElement(L"note");
            });
  return ok && s->EndDocument(L"roundtrip");
}

// A random text of characters XML can carry, weighted towards the awkward ones.
std::wstring RandomText(std::mt19937& random) {
  static const wchar_t kSpecial[] = L"&<>\"'\t\n\r ]";
  std::wstring text;
  // Lengths run from 0 to 12, so empty texts occur too.
  const int length = static_cast<int>(random() % 13);
  for (int i = 0; i < length; ++i) {
    switch (random() % 5) {
      case 0:
        // The array holds ten characters and a terminating null. The - 1 keeps the null out of the
        // choice, as XML cannot carry it.
        text += kSpecial[random() % (sizeof kSpecial / sizeof(wchar_t) - 1)];
        break;
      case 1:
        // Printable ASCII, 0x20 to 0x7E.
        text += static_cast<wchar_t>(0x20 + random() % 0x5F);
        break;
      case 2:
        // 0xA0 to 0x1FF, which starts above the control characters 0x80 to 0x9F.
        text += static_cast<wchar_t>(0xA0 + random() % 0x160);
        break;
      case 3: {
        // The BMP without surrogates, U+FFFE and U+FFFF.
        wchar_t c = static_cast<wchar_t>(0x800 + random() % (0xFFFE - 0x800));
        // Moves a surrogate down into 0xC800 to 0xCFFF, which are ordinary characters: 0xD800
        // becomes 0xC800 and 0xDFFF becomes 0xCFFF.
        if (c >= 0xD800 && c <= 0xDFFF) c -= 0x1000;
        text += c;
        break;
      }
      default:
        // 0x10000 to 0x10FFFF in a single wchar_t, which needs the 32-bit wchar_t of Linux.
        text += static_cast<wchar_t>(0x10000 + random() % 0x100000);
        break;
    }
  }
  return text;
}

Values MakeValues() {
  Values v;
  // Several of these survive only if the writer escapes them. An XML parser turns a raw tab or
  // line feed in an attribute into a space, and a raw carriage return and line feed in text into
  // one line feed; ]]> may not stand unescaped in character data.
  const std::wstring texts[] = {
      L"",
      L"plain",
      L"\u00e4\u00f6\u00fc \u00df \u20ac \u4e2d\u6587",
      L"astral \U0001F600 \U0001D6FC \U0010FFFF",
      L"& < > \" ' &amp; ]]>",
      L"tab\there",
      L"line\nfeed",
      L"carriage\rreturn\r\n",
      L"  leading and trailing  ",
      L" ",
      L"   \t\n\r  ",
      L"\u00a0non-breaking\u00a0",
      L"\ufeffzero width no-break",
      L"\u2028\u2029\u0085",
  };
  for (const std::wstring& t : texts) v.texts.push_back({t, t, t});
  // The seed is fixed and a braced list is evaluated from left to right, so a failing item has the
  // same texts and the same index on the next run.
  std::mt19937 random(20261222);
  for (int i = 0; i < 40; ++i) {
    v.texts.push_back({RandomText(random), RandomText(random), RandomText(random)});
  }

  const std::int32_t ints[] = {0,
                               1,
                               -1,
                               std::numeric_limits<std::int32_t>::max(),
                               std::numeric_limits<std::int32_t>::min(),
                               1000000};
  for (std::int32_t i : ints) v.ints.push_back({i, -i - 1, i});
  for (int i = 0; i < 10; ++i) {
    const auto r = static_cast<std::int32_t>(random());
    // r and ~r have opposite signs, so each of these items carries one negative number and one
    // that is not.
    v.ints.push_back({r, ~r, r / 3});
  }

  // These catch a detour through a narrower type: 2^63 does not fit a signed 64-bit integer, and
  // 9007199254740993 is 2^53 + 1, which a double would round to 9007199254740992. The complement
  // pairs 0 with the maximum.
  const std::uint64_t nats[] = {0, 1, std::numeric_limits<std::uint64_t>::max(),
                                std::uint64_t{1} << 63, 9007199254740993u};
  for (std::uint64_t n : nats) v.nats.push_back({n, ~n});
  std::mt19937_64 random64(7);
  for (int i = 0; i < 10; ++i) v.nats.push_back({random64(), random64() >> 7});

  // Includes values that need 17 significant digits, such as 0.30000000000000004, and both ends of
  // the subnormal range: denorm_min is the smallest, 2.2250738585072009e-308 the largest, just
  // below DBL_MIN.
  const double doubles[] = {0.0,
                            -0.0,
                            1.0,
                            -1.5,
                            0.1,
                            1.0 / 3.0,
                            2.0 / 3.0,
                            0.30000000000000004,
                            123456789.12345679,
                            DBL_MAX,
                            -DBL_MAX,
                            DBL_MIN,
                            std::numeric_limits<double>::denorm_min(),
                            -std::numeric_limits<double>::denorm_min(),
                            2.2250738585072009e-308,
                            9007199254740993.0,
                            1e22,
                            1e-300,
                            3.141592653589793,
                            std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity(),
                            std::numeric_limits<double>::quiet_NaN()};
  for (double d : doubles) v.doubles.push_back({d, -d, d});
  for (int i = 0; i < 30; ++i) {
    // Random bits, unlike random numbers from a range, spread the values over all exponents, very
    // large and very small.
    std::uint64_t bits = random64();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (std::isnan(d)) d = 0.5;  // every NaN reads back as the one NaN
    v.doubles.push_back({d, d / 7, -d});
  }

  // All four pairs. Where the second is true it equals the default given in Serialize, and it must
  // still read back as present.
  v.bools = {{true, false}, {false, true}, {true, true}, {false, false}};
  v.narrows = {{"", ""},
               {"ASCII text", "P-123456"},
               {"a&b<c>\"d'", " spaced "},
               {"\t\n\r", "~!@#$%^*()_+{}|:?"}};
  // Covers both fields absent, either one alone, and both together, with an empty note, a note of
  // blanks only and a priority equal to the default of 0.
  v.optionals = {{std::nullopt, std::nullopt},
                 {std::wstring(L"a note \u00e9"), std::nullopt},
                 {std::nullopt, -3},
                 {std::wstring(L""), 2147483647},
                 {std::wstring(L"  "), 0}};
  return v;
}

class RoundTripTest : public kvtest::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
  }
  void TearDown() override {
    CoUninitialize();
    TempDirTest::TearDown();
  }
};

TEST_F(RoundTripTest, WrittenValuesReadBackExactly) {
  // A German locale has a decimal comma, so number code that follows the locale would write 1.5 as
  // 1,5. The locale's name is taken after the switch and compared after writing and after reading,
  // to show that neither stream leaves it changed.
  kvtest::GermanLocale german;
  const std::string locale = kvtest::CurrentLocale();
  Values written = MakeValues();
  const std::wstring file = WPath("values.xml");
  {
    KvUXMLDOMWriteStream out;
    ASSERT_TRUE(out.Open(file.c_str(), KvUQDFileVersion::Version500, nullptr));
    ASSERT_TRUE(Serialize(&out, &written));
    out.Close();
    // Asked after Close, so that a failure while closing counts too.
    ASSERT_FALSE(out.HasWriteFailed());
  }
  EXPECT_EQ(kvtest::CurrentLocale(), locale);

  Values read;
  KvUXMLDOMReadStream in;
  ASSERT_TRUE(in.Open(file.c_str(), true));
  const bool done = Serialize(&in, &read);
  // The error text is fetched before the assertion, so a failed read reports the stream's own code
  // and message.
  KvUWideStringBuffer error;
  in.GetErrorString(&error);
  ASSERT_TRUE(done) << in.GetErrorCode() << ": " << kvtest::Utf8(error.Str());
  in.Close();
  EXPECT_EQ(kvtest::CurrentLocale(), locale);

  auto check = [](const auto& a, const auto& b, const char* what) {
    // A failed ASSERT leaves only this lambda: it prevents indexing past the shorter list, while
    // the lists after it are still compared.
    ASSERT_EQ(a.size(), b.size()) << what;
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_TRUE(a[i] == b[i]) << what << " " << i;
  };
  check(read.texts, written.texts, "texts");
  check(read.ints, written.ints, "ints");
  check(read.nats, written.nats, "nats");
  check(read.doubles, written.doubles, "doubles");
  check(read.bools, written.bools, "bools");
  check(read.narrows, written.narrows, "narrows");
  check(read.optionals, written.optionals, "optionals");
}

}  // namespace

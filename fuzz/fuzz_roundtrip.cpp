// File: fuzz_roundtrip.cpp
// Bytes turned into a document of strings, numbers and optional elements, written with the
// write stream and read back with the read stream; any difference aborts. Strings may hold
// any code point: what XML cannot carry must come back as U+FFFD, everything else exactly;
// doubles come back bit for bit (NaN as some NaN).
#include <fuzzer/FuzzedDataProvider.h>
#include <kvcom/KvComSupport.h>
#include <kvutil/KvUServices.h>
#include <kvuxml/KvUXMLDOMReadStream.h>
#include <kvuxml/KvUXMLDOMWriteStream.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KvFuzzSupport.h"

namespace {

// Builds a document model from the input, writes it to a scratch file, reads it back and compares
// it with the model. MakeItems produces a tree of Item and Child values; WriteItems and ReadItems
// recurse through that tree in the same order, so a change to the elements or attributes in one
// needs its counterpart in the other. Run joins them and closes the write stream before the read
// stream opens the same file. Text is compared through AsCarried and doubles through SameDouble,
// as neither need come back identical. Item and Child contain each other, hence this declaration
// ahead of the definition.
struct Item;

// One child of an item, in document order: a face (int32 text), a value (double text) or a
// nested group of items.
struct Child {
  // Tells which one of the members below counts. MakeItems casts 0, 1 and 2 to this type and
  // allows 2 only where nesting may go on, so Group must stay last.
  enum Kind { Face, Value, Group } kind = Face;
  std::int32_t face = 0;
  double value = 0;
  // std::vector may be declared with the still incomplete Item since C++17; Item has to be
  // complete before the vector is used.
  std::vector<Item> group;
};

// The note becomes a child element and the plain fields become attributes. A note without a value
// is not written at all, which differs from an empty note.
struct Item {
  std::wstring label;
  std::string code;  // ASCII
  std::int32_t count = 0;
  std::uint64_t id = 0;
  double mass = 0;
  bool active = false;
  std::optional<std::wstring> note;
  std::vector<Child> children;
};

// Run picks an index from 0 to 6, so that upper bound must follow the number of entries here.
constexpr KvUQDFileVersion::FileVersion kVersions[] = {
    KvUQDFileVersion::Version50,  KvUQDFileVersion::Version75,  KvUQDFileVersion::Version76,
    KvUQDFileVersion::Version200, KvUQDFileVersion::Version413, KvUQDFileVersion::Version414,
    KvUQDFileVersion::Version500};

// Chooses a class first and a character within it second, so that rare classes come up often.
// Picks 6 and 7 both take the default, printable ASCII.
wchar_t MakeChar(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 7)) {
    case 0:
      return static_cast<wchar_t>(in.ConsumeIntegralInRange<std::uint32_t>(0, 0x1F));
    case 1:
      return static_cast<wchar_t>(in.ConsumeIntegralInRange<std::uint32_t>(0x80, 0x7FF));
    case 2:
      // This range takes in the surrogates and 0xFFFE and 0xFFFF, which AsCarried expects back as
      // U+FFFD.
      return static_cast<wchar_t>(in.ConsumeIntegralInRange<std::uint32_t>(0x800, 0xFFFF));
    case 3:
      // Relies on a 32-bit wchar_t; a 16-bit one would cut these values.
      return static_cast<wchar_t>(in.ConsumeIntegralInRange<std::uint32_t>(0x10000, 0x10FFFF));
    case 4:
      return static_cast<wchar_t>(in.ConsumeIntegral<std::uint32_t>());
    case 5:
      // The literal has 12 characters, so index 12 selects its terminating null, one more
      // character that XML cannot carry.
      return L"&<>\"']]>\t\n\r "[in.ConsumeIntegralInRange(0, 12)];
    default:
      return static_cast<wchar_t>(in.ConsumeIntegralInRange<std::uint32_t>(0x20, 0x7E));
  }
}

// The result may be empty or hold nulls, so it has to be passed on with its length.
std::wstring MakeText(FuzzedDataProvider& in) {
  std::wstring text(in.ConsumeIntegralInRange<std::size_t>(0, 24), L' ');
  for (wchar_t& c : text) c = MakeChar(in);
  return text;
}

std::string MakeAscii(FuzzedDataProvider& in) {
  std::string text(in.ConsumeIntegralInRange<std::size_t>(0, 16), ' ');
  for (char& c : text) {
    const int pick = in.ConsumeIntegralInRange(0, 98);
    // Picks 0 to 95 give 0x20 to 0x7F, for example 33 gives 'A'; 96, 97 and 98 give tab, newline
    // and carriage return. XML carries all of them, so the code attributes are compared without
    // AsCarried.
    c = pick < 96 ? static_cast<char>(0x20 + pick) : "\t\n\r"[pick - 96];
  }
  return text;
}

double MakeDouble(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0:
      return in.ConsumeFloatingPoint<double>();
    case 1:
      // Dividing an int32 by 8 is exact in a double: 5 gives 0.625.
      return static_cast<double>(in.ConsumeIntegral<std::int32_t>()) / 8;
    default: {
      // Any bit pattern may come up, including infinities, NaNs and subnormal numbers.
      const std::uint64_t bits = in.ConsumeIntegral<std::uint64_t>();
      double value;
      std::memcpy(&value, &bits, sizeof value);
      return value;
    }
  }
}

// The budget is passed by reference through the recursion, so it limits the items of the whole
// document and not of one group.
std::vector<Item> MakeItems(FuzzedDataProvider& in, int depth, int& budget) {
  std::vector<Item> items(in.ConsumeIntegralInRange<std::size_t>(0, depth == 0 ? 6 : 3));
  for (Item& item : items) {
    if (--budget < 0 || in.remaining_bytes() == 0) {
      // The vector was sized in advance, so this drops the current item and the unfilled ones
      // after it: stopping at index 2 keeps two. The break must follow, as the resize invalidates
      // item and the loop's end.
      items.resize(static_cast<std::size_t>(&item - items.data()));
      break;
    }
    // The order of these calls decides which bytes feed which field; changing it gives saved
    // inputs another meaning.
    item.label = MakeText(in);
    item.code = MakeAscii(in);
    item.count = in.ConsumeIntegral<std::int32_t>();
    item.id = in.ConsumeIntegral<std::uint64_t>();
    item.mass = MakeDouble(in);
    item.active = in.ConsumeBool();
    if (in.ConsumeBool()) item.note = MakeText(in);
    const std::size_t children = in.ConsumeIntegralInRange<std::size_t>(0, 5);
    for (std::size_t i = 0; i < children && in.remaining_bytes() > 0; ++i) {
      Child child;
      // Groups are allowed at depths 0 to 2, so items at depth 3 hold only faces and values and
      // the recursion ends there.
      child.kind = static_cast<Child::Kind>(in.ConsumeIntegralInRange(0, depth < 3 ? 2 : 1));
      if (child.kind == Child::Face) child.face = in.ConsumeIntegral<std::int32_t>();
      if (child.kind == Child::Value) child.value = MakeDouble(in);
      if (child.kind == Child::Group) child.group = MakeItems(in, depth + 1, budget);
      item.children.push_back(std::move(child));
    }
  }
  return items;
}

// The text as it must come back: what XML 1.0 cannot carry becomes U+FFFD.
std::wstring AsCarried(const std::wstring& text) {
  std::wstring out = text;
  for (wchar_t& c : out) {
    // The unsigned copy turns a negative wchar_t into a large number, which falls outside every
    // range below.
    const auto u = static_cast<std::uint32_t>(c);
    // Tab, newline and carriage return are expected back exactly, in attributes too. A parser
    // normalises them when they stand there raw, so this holds only if they are written as
    // character references.
    const bool carried = u == 0x9 || u == 0xA || u == 0xD || (u >= 0x20 && u <= 0xD7FF) ||
                         (u >= 0xE000 && u <= 0xFFFD) || (u >= 0x10000 && u <= 0x10FFFF);
    if (!carried) c = 0xFFFD;
  }
  return out;
}

bool SameDouble(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// ---------------------------------------------------------------------------------------------
void WriteItems(KvUXMLDOMWriteStream& out, std::vector<Item>& items) {
  for (Item& item : items) {
    KVFUZZ_CHECK(out.BeginElement(L"item", false), "BeginElement item");
    // The explicit sizes keep a null inside the text from ending it early.
    KvUWideString label(item.label.c_str(), item.label.size());
    KvUString code(item.code.c_str(), item.code.size());
    KvUStringBuffer code_buffer;
    code_buffer.SetString(item.code.c_str(), item.code.size());
    KVFUZZ_CHECK(out.AttributeReq(L"label", &label) && out.AttributeReq(L"code", &code) &&
                     out.AttributeReq(L"code2", &code_buffer) &&
                     out.AttributeReq(L"count", &item.count) && out.AttributeReq(L"id", &item.id) &&
                     out.AttributeReq(L"mass", &item.mass) &&
                     out.AttributeReq(L"active", &item.active),
                 "writing the attributes");
    // The note goes ahead of the other children; ReadItems depends on this place when it
    // enumerates the rest.
    if (item.note) {
      KvUWideStringBuffer note;
      note.SetString(item.note->c_str(), item.note->size());
      KVFUZZ_CHECK(
          out.BeginElement(L"note", true) && out.CharacterDataReq(&note) && out.EndElement(L"note"),
          "writing the note");
    }
    for (Child& child : item.children) {
      switch (child.kind) {
        case Child::Face:
          KVFUZZ_CHECK(out.BeginElement(L"face", false) && out.CharacterDataReq(&child.face) &&
                           out.EndElement(L"face"),
                       "writing a face");
          break;
        case Child::Value:
          KVFUZZ_CHECK(out.BeginElement(L"v", false) && out.CharacterDataReq(&child.value) &&
                           out.EndElement(L"v"),
                       "writing a value");
          break;
        case Child::Group:
          KVFUZZ_CHECK(out.BeginElement(L"group", false), "writing a group");
          WriteItems(out, child.group);
          KVFUZZ_CHECK(out.EndElement(L"group"), "ending a group");
          break;
      }
    }
    KVFUZZ_CHECK(out.EndElement(L"item"), "EndElement item");
  }
}

// The caller has already made the reads in the condition, so the path and error reported are those
// right after the failing step.
void Expect(bool condition, KvUXMLDOMReadStream& in, const char* what) {
  if (condition) return;
  KvUWideStringBuffer message, path;
  in.GetErrorString(&message);
  in.GetElementPath(&path);
  kvfuzz::Fail("read back differs: %s at %ls (error %d: %ls)", what, path.GetString(),
               in.GetErrorCode(), message.GetString());
}

// Expects the stream inside the parent of the items and leaves it there. The items must be all
// that the parent holds.
void ReadItems(KvUXMLDOMReadStream& in, const std::vector<Item>& items) {
  KvUWideStringBuffer name;
  for (const Item& item : items) {
    Expect(in.BeginUnknownElement(&name) && name.Str() == L"item", in, "an item");
    KvUWideStringBuffer label;
    KvUString code;
    KvUStringBuffer code_buffer;
    std::int32_t count = 0;
    std::uint64_t id = 0;
    double mass = 0;
    // Starts as the opposite of the expected value, so a reader that stores nothing is noticed.
    bool active = !item.active;
    Expect(in.AttributeReq(L"label", &label) && label.Str() == AsCarried(item.label), in, "label");
    // The null test stands before the comparison because comparing a std::string with a null
    // pointer is undefined.
    Expect(in.AttributeReq(L"code", &code) && code.GetString() && item.code == code.GetString(), in,
           "code");
    Expect(in.AttributeReq(L"code2", &code_buffer) && code_buffer.Str() == item.code, in, "code2");
    Expect(in.AttributeReq(L"count", &count) && count == item.count, in, "count");
    Expect(in.AttributeReq(L"id", &id) && id == item.id, in, "id");
    Expect(in.AttributeReq(L"mass", &mass) && SameDouble(mass, item.mass), in, "mass");
    Expect(in.AttributeReq(L"active", &active) && active == item.active, in, "active");
    // The optional element is found by name wherever it stands, and only when it was written.
    const bool has_note = in.BeginElement(L"note", true);
    Expect(has_note == item.note.has_value() && in.GetErrorCode() == 0, in, "note presence");
    if (has_note) {
      KvUWideString note;
      // Comparing up to the terminator is enough, since AsCarried has replaced any null inside the
      // text. A null pointer counts as empty text.
      Expect(in.CharacterDataReq(&note) &&
                 AsCarried(*item.note) == (note.GetString() ? note.GetString() : L""),
             in, "note text");
    } else {
      KvUWideString note(L"unchanged");
      Expect(!in.CharacterDataOpt(&note, L"absent") &&
                 KvUWideString::Equal(note.GetString(), L"absent"),
             in, "absent note");
    }
    // Called whether or not a note was found, as a BeginElement that answered false needs its
    // EndElement too; the answer tells if a real element was left.
    Expect(in.EndElement(L"note") == has_note, in, "leaving the note");
    // Then every child in order; the note came first, so the enumeration goes on after it.
    for (const Child& child : item.children) {
      switch (child.kind) {
        case Child::Face: {
          std::int32_t face = 0;
          Expect(in.BeginUnknownElement(&name) && name.Str() == L"face", in, "a face");
          Expect(in.CharacterDataReq(&face) && face == child.face, in, "face value");
          break;
        }
        case Child::Value: {
          double value = 0;
          Expect(in.BeginUnknownElement(&name) && name.Str() == L"v", in, "a value");
          Expect(in.CharacterDataReq(&value) && SameDouble(value, child.value), in, "value");
          break;
        }
        case Child::Group:
          Expect(in.BeginUnknownElement(&name) && name.Str() == L"group", in, "a group");
          // The recursive call has its own name buffer, so name still holds "group" when the child
          // is left below.
          ReadItems(in, child.group);
          break;
      }
      Expect(in.EndElement(name), in, "leaving a child");
    }
    // Finds surplus children. A BeginUnknownElement that answers false is not followed by an
    // EndElement, unlike BeginElement above.
    Expect(!in.BeginUnknownElement(&name) && in.GetErrorCode() == 0, in, "no further child");
    Expect(in.EndElement(L"item"), in, "leaving an item");
  }
  // Also covers an empty group, where the loop does not run and this is the only check.
  Expect(!in.BeginUnknownElement(&name) && in.GetErrorCode() == 0, in, "no further item");
}

// The document depends on the input alone, so a failing input rebuilds it. With no bytes the
// provider answers its lower bounds: the first version, precision 1 and no items.
void Run(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  const auto version = kVersions[provider.ConsumeIntegralInRange<std::size_t>(0, 6)];
  // Whichever precision is chosen, ReadItems still demands the exact bits of each double other
  // than NaN.
  const int precision = provider.ConsumeIntegralInRange(1, 17);
  int budget = 200;
  std::vector<Item> items = MakeItems(provider, 0, budget);

  const std::wstring path = kvfuzz::ScratchPath("roundtrip.xml");
  {
    KvUXMLDOMWriteStream out;
    out.SetFloatPrecision(precision);
    KVFUZZ_CHECK(out.Open(path.c_str(), version, nullptr), "Open for writing");
    KVFUZZ_CHECK(out.BeginDocument(L"exchange", true) && out.BeginElement(L"items", false),
                 "beginning the document");
    WriteItems(out, items);
    KVFUZZ_CHECK(out.EndElement(L"items") && out.EndDocument(L"exchange"), "ending the document");
    out.Close();
    // Asked after Close, so that a failure while closing counts as well.
    KVFUZZ_CHECK(!out.HasWriteFailed(), "a write failed");
  }
  kvfuzz::CheckLocale("the write stream");

  // Must come before the read stream is constructed, as its constructor reads the option.
  KvUOption::SetBoolean("general.xml.validate", false);
  KvUXMLDOMReadStream in;
  Expect(in.Open(path.c_str(), true), in, "Open for reading");
  Expect(in.GetVersion() == version, in, "file version");
  Expect(in.BeginDocument(L"exchange", true) && in.BeginElement(L"items", false), in,
         "the document");
  ReadItems(in, items);
  Expect(in.EndElement(L"items") && in.EndDocument(L"exchange"), in, "ending the document");
  in.Close();
  kvfuzz::CheckLocale("the read stream");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return kvfuzz::RunInput(data, size, Run, "the round trip", /*check_log=*/false);
}

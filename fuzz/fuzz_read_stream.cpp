// File: fuzz_read_stream.cpp
// Bytes as a file, opened by the read stream without validation and walked completely: every
// element with every typed reader, optional and required, every child entered by name and in
// order. What must hold for any input: Open fails only as "not valid" or "no file version",
// an optional reader that answers false stores its default, a required reader agrees with the
// optional one, nothing read holds the secret file's text, and the locale comes back.
#include <kvcom/KvComSupport.h>
#include <kvutil/KvUServices.h>
#include <kvuxml/KvUXMLDOMReadStream.h>

#include <cmath>
#include <cstring>

#include "KvFuzzSupport.h"

namespace {

// Puts one read stream through the fuzzed bytes and compares its readers with each other, since
// there is no expected document to compare with. Run writes the bytes to a scratch file, opens it
// and, once the root is entered, hands the stream to a Walker, which recurses through the tree.
// The stream's current element is the state they share, so each step must leave the stream at the
// element where it found it. The text read on the way is gathered for the secret check, and the
// deliberate failure comes after the walk, because an error makes later calls answer false.
const wchar_t* const kAttributes[] = {L"name",
                                      L"revision",
                                      L"id",
                                      L"count",
                                      L"mass",
                                      L"active",
                                      L"code",
                                      L"units",
                                      L"filename",
                                      L"filepath",
                                      L"a",
                                      L"xmlns:xsi",
                                      L"xsi:noNamespaceSchemaLocation"};
const wchar_t* const kChildren[] = {L"catalogue", L"part", L"note", L"face", L"item", L"group"};

// Counted over the whole walk and not per level, so it bounds the recursion depth of Element as
// well as the work.
constexpr int kMaxElements = 4000;

// Compares bits, so 0.0 and -0.0 differ, while two NaNs match whatever their payload. A plain ==
// would reject two equal NaN readings and let a lost sign of zero pass.
bool SameDouble(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::memcmp(&a, &b, sizeof a) == 0;
}

class Walker {
 public:
  explicit Walker(KvUXMLDOMReadStream& stream) : m_stream(stream) {}

  // The caller has already entered the element and is the one to end it.
  void Element() {
    // The 4001st element is entered but not read; returning here still lets the caller end it, so
    // begin and end stay paired.
    if (++m_elements > kMaxElements) return;
    KvUWideStringBuffer path;
    KVFUZZ_CHECK(m_stream.GetElementPath(&path), "GetElementPath");
    // The path ends in a dot after the innermost name, the form ChildByName relies on when it
    // compares the tail.
    KVFUZZ_CHECK(!path.IsEmpty() && path.Str().back() == L'.', "path %ls", path.GetString());
    for (const wchar_t* name : kAttributes) Attribute(name);
    CharacterData();
    for (const wchar_t* name : kChildren) ChildByName(name);
    KvUWideStringBuffer child;
    bool with_name = true;
    // Every second call passes null, so both forms are tried among the same siblings: the first
    // and third child report a name, the second does not.
    while (m_stream.BeginUnknownElement(with_name ? &child : nullptr)) {
      if (with_name) KVFUZZ_CHECK(!child.IsEmpty(), "an entered element without a name");
      Element();
      // After a call with null, child still holds the name of the sibling before. With children a
      // and b, the second EndElement gets a while b is current, and must answer true all the same.
      KVFUZZ_CHECK(m_stream.EndElement(child), "EndElement after BeginUnknownElement");
      with_name = !with_name;
      // Once the limit is passed, each level up the recursion ends its own child and then stops
      // here too.
      if (m_elements > kMaxElements) break;
    }
    Sound("the walk");
  }

  const std::wstring& Seen() const { return m_seen; }

 private:
  // The stream keeps its first error, so calling this after each group of readers tells which
  // group caused it.
  void Sound(const char* where) {
    if (m_stream.GetErrorCode() == KvUXMLDOMStream::NoError) return;
    KvUWideStringBuffer message;
    m_stream.GetErrorString(&message);
    kvfuzz::Fail("error %d after %s: %ls", m_stream.GetErrorCode(), where, message.GetString());
  }

  // The wide text reader sets the reference: a typed reader may answer true only if present is
  // true. It may also answer false for a text that is there, and must then store its default.
  void Attribute(const wchar_t* name) {
    KvUWideStringBuffer text(L"-");
    const bool present = m_stream.AttributeOpt(name, &text, L"default");
    if (!present) KVFUZZ_CHECK(text.Str() == L"default", "default not stored for %ls", name);
    if (present) {
      m_seen += text.Str();
      KvUWideStringBuffer again;
      KvUWideString fixed;
      // Required readers run only after the optional one succeeded. A failing one would put the
      // stream in error and spoil the rest of the walk.
      KVFUZZ_CHECK(m_stream.AttributeReq(name, &again) && again.Str() == text.Str(),
                   "AttributeReq buffer %ls", name);
      KVFUZZ_CHECK(m_stream.AttributeReq(name, &fixed) &&
                       KvUWideString::Equal(fixed.GetString(), text.GetString()),
                   "AttributeReq string %ls", name);
    }
    Sound("the text readers");

    bool flag = false;
    if (m_stream.AttributeOpt(name, &flag, true)) {
      // Starts as the opposite of flag, so a reader that answers true without storing anything is
      // caught.
      bool again = !flag;
      KVFUZZ_CHECK(present && m_stream.AttributeReq(name, &again) && again == flag, "bool %ls",
                   name);
    } else {
      KVFUZZ_CHECK(flag, "bool default not stored for %ls", name);
    }
    std::int32_t number = 0;
    if (m_stream.AttributeOpt(name, &number, 12345)) {
      std::int32_t again = 0;
      KVFUZZ_CHECK(present && m_stream.AttributeReq(name, &again) && again == number, "int32 %ls",
                   name);
    } else {
      KVFUZZ_CHECK(number == 12345, "int32 default not stored for %ls", name);
    }
    std::uint64_t big = 0;
    if (m_stream.AttributeOpt(name, &big, std::uint64_t{77})) {
      std::uint64_t again = 0;
      KVFUZZ_CHECK(present && m_stream.AttributeReq(name, &again) && again == big, "nat64 %ls",
                   name);
    } else {
      KVFUZZ_CHECK(big == 77, "nat64 default not stored for %ls", name);
    }
    double real = 0;
    if (m_stream.AttributeOpt(name, &real, 0.5)) {
      double again = 0;
      KVFUZZ_CHECK(present && m_stream.AttributeReq(name, &again) && SameDouble(again, real),
                   "double %ls", name);
    } else {
      KVFUZZ_CHECK(real == 0.5, "double default not stored for %ls", name);
    }
    KvUStringBuffer ascii;
    if (m_stream.AttributeOpt(name, &ascii, "d")) {
      KvUString again;
      KVFUZZ_CHECK(present && m_stream.AttributeReq(name, &again) && again.GetString() &&
                       std::strcmp(again.GetString(), ascii.GetString()) == 0,
                   "KvUString %ls", name);
      // Where char is signed, a byte such as 0xC3 is negative and would pass a plain comparison
      // with 0x80; the cast makes it 195, which fails.
      for (char c : ascii.Str())
        KVFUZZ_CHECK(static_cast<unsigned char>(c) < 0x80, "non-ASCII %ls", name);
    } else {
      KVFUZZ_CHECK(ascii.Str() == "d", "KvUStringBuffer default not stored for %ls", name);
    }
    KvUString fixed_ascii;
    if (!m_stream.AttributeOpt(name, &fixed_ascii, "e"))
      KVFUZZ_CHECK(fixed_ascii.GetString() && std::strcmp(fixed_ascii.GetString(), "e") == 0,
                   "KvUString default not stored for %ls", name);
    Sound("the typed readers");
  }

  // Unlike an attribute, the text of an entered element counts as present even when it is empty,
  // so the optional reader must answer true and the required one can follow without a condition.
  void CharacterData() {
    KvUWideStringBuffer text(L"-");
    KVFUZZ_CHECK(m_stream.CharacterDataOpt(&text, L"default"), "CharacterDataOpt");
    m_seen += text.Str();
    KvUWideString fixed;
    KVFUZZ_CHECK(m_stream.CharacterDataReq(&fixed) &&
                     KvUWideString::Equal(fixed.GetString(), text.GetString()),
                 "CharacterDataReq string");
    std::int32_t number = 0;
    // Text that yields no int32 must give 9 and leave no error, which Sound confirms below.
    if (m_stream.CharacterDataOpt(&number, 9)) {
      std::int32_t again = 0;
      KVFUZZ_CHECK(m_stream.CharacterDataReq(&again) && again == number, "character data int32");
    } else {
      KVFUZZ_CHECK(number == 9, "character data int32 default");
    }
    double real = 0;
    if (m_stream.CharacterDataOpt(&real, 0.25)) {
      double again = 0;
      KVFUZZ_CHECK(m_stream.CharacterDataReq(&again) && SameDouble(again, real),
                   "character data double");
    } else {
      KVFUZZ_CHECK(real == 0.25, "character data double default");
    }
    Sound("the character data readers");
  }

  // Enters the first child of that name and comes back; an absent one is walked as absent.
  void ChildByName(const wchar_t* name) {
    if (m_stream.BeginElement(name, true)) {
      KvUWideStringBuffer path;
      KVFUZZ_CHECK(m_stream.GetElementPath(&path), "GetElementPath in %ls", name);
      const std::wstring tail = std::wstring(name) + L".";
      // The size test comes first because the subtraction is unsigned and would wrap for a path
      // shorter than the tail.
      KVFUZZ_CHECK(path.Str().size() >= tail.size() &&
                       path.Str().compare(path.Str().size() - tail.size(), tail.size(), tail) == 0,
                   "path %ls in %ls", path.GetString(), name);
      KVFUZZ_CHECK(m_stream.EndElement(name), "EndElement %ls", name);
      return;
    }
    Sound("an optional BeginElement");
    // Inside an absent element nothing is found and nothing is an error, required or not.
    KVFUZZ_CHECK(!m_stream.BeginElement(L"inner", false), "BeginElement inside an absent element");
    // The required reader must leave the 3 alone; the optional one must then replace it with its
    // default, 4.
    std::int32_t number = 3;
    KVFUZZ_CHECK(!m_stream.AttributeReq(L"id", &number) && number == 3,
                 "required reader inside an absent element");
    KVFUZZ_CHECK(!m_stream.AttributeOpt(L"id", &number, 4) && number == 4,
                 "optional reader inside an absent element");
    KVFUZZ_CHECK(!m_stream.BeginUnknownElement(nullptr),
                 "BeginUnknownElement inside an absent element");
    // Both BeginElement calls answered false, yet each needs its EndElement, innermost first;
    // otherwise later reads would still count as inside the absent element.
    KVFUZZ_CHECK(!m_stream.EndElement(L"inner"), "EndElement inside an absent element");
    KVFUZZ_CHECK(!m_stream.EndElement(name), "EndElement of an absent element");
    Sound("an absent element");
  }

  KvUXMLDOMReadStream& m_stream;
  std::wstring m_seen;
  int m_elements = 0;
};

void Run(const std::uint8_t* data, std::size_t size) {
  // Must precede the declaration of the stream, whose constructor reads the option.
  KvUOption::SetBoolean("general.xml.validate", false);
  const std::wstring path = kvfuzz::WriteScratchFile("input.xml", data, size);
  KvUXMLDOMReadStream stream;
  if (!stream.Open(path.c_str(), true)) {
    const auto code = stream.GetErrorCode();
    KVFUZZ_CHECK(
        code == KvUXMLDOMStream::ParsingFailed || code == KvUXMLDOMStream::UnknownFileVersion,
        "Open failed with code %d", code);
    // An empty string is wanted here; null is the state before the first Open.
    KVFUZZ_CHECK(stream.GetFilename() && *stream.GetFilename() == 0,
                 "file name kept after a failed Open");
    // Open replaces the locale, so a failed one must have put it back without a call to Close.
    kvfuzz::CheckLocale("a failed Open");
    return;
  }
  KVFUZZ_CHECK(stream.GetVersion() != KvUQDFileVersion::NoVersion, "opened without a version");
  if (stream.BeginDocument(L"exchange", true)) {
    Walker walker(stream);
    walker.Element();
    kvfuzz::CheckNoSecret(walker.Seen(), "the read text");
    // A required value that is absent ends the stream with its code and the file name.
    KvUWideStringBuffer missing;
    KVFUZZ_CHECK(!stream.AttributeReq(L"kvfuzz-absent", &missing), "absent attribute found");
    KVFUZZ_CHECK(stream.GetErrorCode() == KvUXMLDOMStream::RequiredAttributeNotFound, "code %d",
                 stream.GetErrorCode());
    KvUWideStringBuffer message;
    stream.GetErrorString(&message);
    KVFUZZ_CHECK(message.Str().find(path) != std::wstring::npos, "message without the file: %ls",
                 message.GetString());
    // The root was entered properly; only the error provoked above makes this answer false.
    KVFUZZ_CHECK(!stream.EndDocument(L"exchange"), "EndDocument on a stream in error");
  } else {
    const auto code = stream.GetErrorCode();
    KVFUZZ_CHECK(code == KvUXMLDOMStream::RequiredAttributeNotFound ||
                     code == KvUXMLDOMStream::NoDocumentElement ||
                     code == KvUXMLDOMStream::WrongRootElement,
                 "BeginDocument failed with code %d", code);
  }
  // Both branches arrive with the stream in error, so there is a message to search in either case.
  KvUWideStringBuffer message;
  stream.GetErrorString(&message);
  kvfuzz::CheckNoSecret(message.Str(), "an error message");
  stream.Close();
  kvfuzz::CheckLocale("Close");
}

}  // namespace

// libFuzzer calls this many times in one process, so the option and the scratch file outlive an
// input; Run sets both anew each time.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return kvfuzz::RunInput(data, size, Run, "the read stream");
}

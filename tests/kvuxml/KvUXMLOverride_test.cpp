// File: tests/kvuxml/KvUXMLOverride_test.cpp
// Telling whether a class replaces one virtual member, and the read stream's readers through
// derived streams that replace some of its text readers and not others.
#include "../../src/kvuxml/KvUXMLOverride.h"

#include <gtest/gtest.h>
#include <kvcom/KvCom.h>
#include <kvuxml/KvUXMLDOMReadStream.h>

#include <string>

#include "KvTestSupport.h"

namespace {

using kvuxml::KeepsOwnMember;
using kvuxml::VirtualTableOf;

// The table pointer is taken in the constructor because the object's dynamic type is still Shape
// there, even when a derived object is being built. Once the derived constructors run, the object
// refers to their table instead, so m_own_table stays as the record of Shape's own table to
// compare against.
class Shape {
 public:
  Shape() : m_own_table(VirtualTableOf(this)) {}
  virtual ~Shape() = default;
  virtual int Sides() const { return 0; }
  virtual int Corners(int) const { return 0; }
  virtual int Corners(double) const { return 1; }

  bool KeepsSides() const { return KeepsOwnMember<Shape>(this, m_own_table, &Shape::Sides); }
  bool KeepsCornersInt() const {
    using Member = int (Shape::*)(int) const;
    // Corners is overloaded, so its bare address is ambiguous; the cast picks the int overload,
    // and the one below picks the double.
    return KeepsOwnMember<Shape>(this, m_own_table, static_cast<Member>(&Shape::Corners));
  }
  bool KeepsCornersDouble() const {
    using Member = int (Shape::*)(double) const;
    return KeepsOwnMember<Shape>(this, m_own_table, static_cast<Member>(&Shape::Corners));
  }

 private:
  const void* m_own_table;
};

// Adds a virtual member but replaces none, so its table is not Shape's although all three of
// Shape's members are kept. Comparing table addresses alone would give the wrong answer here.
class Named : public Shape {
 public:
  virtual const char* Name() const { return "named"; }
};
class Square : public Named {
 public:
  int Sides() const override { return 4; }
};
// Still has the Sides of Square, so two of the three members differ from Shape's while
// Corners(int) remains.
class Marked : public Square {
 public:
  int Corners(double) const override { return 2; }
};
// Listed as the first base below, with data of its own, so that the Shape part does not begin
// where the whole object does.
class Other {
 public:
  virtual ~Other() = default;
  virtual int Weight() const { return 3; }
  int m_weight = 3;
};
class SecondBase : public Other, public Shape {
 public:
  int Corners(int) const override { return 5; }
};
class SecondBaseKept : public Other, public Shape {
 public:
  int Weight() const override { return 9; }
};
// With a virtual base, the most derived class constructs Shape, and its place in the object is
// found at run time.
class Virtually : public virtual Shape {
 public:
  int Sides() const override { return 7; }
};
class VirtuallyKept : public virtual Shape {
 public:
  virtual int Mass() const { return 1; }
};

TEST(KvUXMLOverride, KeepsOwnMember_TellsEachMemberOfEachClass) {
  const Shape shape;
  const Named named;
  const Square square;
  const Marked marked;
  const SecondBase second;
  const SecondBaseKept second_kept;
  const Virtually virtually;
  const VirtuallyKept virtually_kept;
  const struct {
    const char* name;
    // Storing the address as a Shape pointer adjusts it to the Shape part of the object, which
    // matters for the second-base and virtual-base rows.
    const Shape* object;
    bool sides, corners_int, corners_double;
  } rows[] = {
      {"the class itself", &shape, true, true, true},
      {"derived, overrides nothing of it", &named, true, true, true},
      {"derived, overrides one", &square, false, true, true},
      {"two levels down, one overload more", &marked, false, true, false},
      {"second base, one overload", &second, true, false, true},
      {"second base, overrides the other base only", &second_kept, true, true, true},
      {"virtual base, overrides one", &virtually, false, true, true},
      {"virtual base, overrides nothing of it", &virtually_kept, true, true, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.object->KeepsSides(), row.sides);
    EXPECT_EQ(row.object->KeepsCornersInt(), row.corners_int);
    EXPECT_EQ(row.object->KeepsCornersDouble(), row.corners_double);
  }
}

// ---------------------------------------------------------------------------------------------
// The read stream through derived streams

class KvUXMLOverrideStreamTest : public kvtest::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // SUCCEEDED also accepts S_FALSE, returned when COM is already initialised on this thread;
    // that call needs its CoUninitialize too.
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    m_file = WPath("doc.xml");
    // The bytes C3 A9 are é in UTF-8, the encoding XML assumes when the declaration names none.
    kvtest::WriteFile(Path("doc.xml"),
                      "<?xml version=\"1.0\"?>\n<model "
                      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                      "xsi:noNamespaceSchemaLocation=\"a.xsd\"><e n=\"seven\" b=\"true\" "
                      "s=\"caf\xC3\xA9\">seven</e></model>");
  }
  void TearDown() override {
    CoUninitialize();
    TempDirTest::TearDown();
  }

  std::wstring m_file;
};

// Recognises any location, as an application's stream does for its own schemas.
class VersionedStream : public KvUXMLDOMReadStream {
 protected:
  KvUQDFileVersion::FileVersion GetSchemaVersion(const wchar_t*) const override {
    return KvUQDFileVersion::Version500;
  }
};

// Replaces the attribute reader only, two levels below the library's class.
class SpellingAttributes : public VersionedStream {
 public:
  using KvUXMLDOMReadStream::AttributeOpt;
  // The qualified call runs the library's reader without virtual dispatch; an unqualified one
  // would recurse. A value is respelled only if it was read, so a default passes through as it is.
  // The using declaration keeps the overloads that this override would otherwise hide.
  bool AttributeOpt(const wchar_t* name, KvUWideStringBuffer* value, const wchar_t* def) override {
    const bool read = KvUXMLDOMReadStream::AttributeOpt(name, value, def);
    if (read && value->Str() == L"seven") value->SetString(L"7");
    if (read && value->Str() == L"true") value->SetString(L"0");
    return read;
  }
};

// Replaces the character-data reader only, with the read stream as its second base.
class Tagged {
 public:
  virtual ~Tagged() = default;
  virtual int Tag() const { return 1; }
};
// Tagged comes first, so a call through the stream pointer must be adjusted back to the whole
// object to reach the override.
class SpellingCharacterData : public Tagged, public VersionedStream {
 public:
  using KvUXMLDOMReadStream::CharacterDataOpt;
  bool CharacterDataOpt(KvUWideStringBuffer* value, const wchar_t* def) override {
    const bool read = KvUXMLDOMReadStream::CharacterDataOpt(value, def);
    if (read && value->Str() == L"seven") value->SetString(L"7.5");
    return read;
  }
};

struct Values {
  std::int32_t n = -1;
  bool b = false;
  double text = -1;
  KvUWideStringBuffer wide_text;
  KvUWideString wide_n;
  KvUStringBuffer narrow;
};

Values ReadAll(KvUXMLDOMReadStream* stream, const std::wstring& file) {
  Values v;
  // EXPECT rather than ASSERT, since a fatal assertion needs a function returning void.
  EXPECT_TRUE(stream->Open(file.c_str(), true));
  EXPECT_TRUE(stream->BeginDocument(L"model", true));
  EXPECT_TRUE(stream->BeginElement(L"e", false));
  stream->AttributeOpt(L"n", &v.n, -1);
  stream->AttributeOpt(L"b", &v.b, false);
  stream->AttributeOpt(L"n", &v.wide_n, L"-");
  stream->AttributeOpt(L"s", &v.narrow, "ascii only");
  stream->CharacterDataOpt(&v.text, -1.0);
  stream->CharacterDataOpt(&v.wide_text, L"-");
  return v;
}

TEST_F(KvUXMLOverrideStreamTest, Readers_SeeTheReplacedTextReadersAndOnlyThem) {
  const struct {
    const char* name;
    KvUXMLDOMReadStream* stream;
    std::int32_t n;
    bool b;
    const wchar_t* wide_n;
    // "seven" is no number, so the plain stream yields the default -1; respelled as "7" it yields
    // 7, and as "7.5" in the text, 7.5.
    double text;
  } rows[] = {
      {"schema versions only", new VersionedStream, -1, true, L"seven", -1.0},
      {"attributes", new SpellingAttributes, 7, false, L"7", -1.0},
      {"character data, second base", new SpellingCharacterData, -1, true, L"seven", 7.5},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Values v = ReadAll(row.stream, m_file);
    EXPECT_EQ(v.n, row.n);
    EXPECT_EQ(v.b, row.b);
    EXPECT_EQ(std::wstring(v.wide_n.GetString()), row.wide_n);
    EXPECT_EQ(v.text, row.text);
    // The é of "café" is outside ASCII, so each stream is expected to give the default, with no
    // error recorded.
    EXPECT_EQ(v.narrow.Str(), "ascii only");
    EXPECT_EQ(row.stream->GetErrorCode(), KvUXMLDOMStream::NoError);
    // Each row owns its stream, and the non-fatal checks above let control reach this line even
    // when one fails.
    delete row.stream;
  }
}

}  // namespace

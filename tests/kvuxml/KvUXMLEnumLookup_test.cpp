// File: KvUXMLEnumLookup_test.cpp
// The enum lookup against a stream that keeps attributes in memory: both
// directions, the three failures with their messages, first-match rules and the
// stream's answer passed through.
#include <gtest/gtest.h>
#include <kvuxml/KvUXMLEnumLookup.h>
#include <kvuxml/KvUXMLExchangeElement.h>

#include <map>
#include <string>
#include <vector>

#include "KvRecordingStream.h"

namespace {

using kvtest::RecordingStream;

using Units = KvUXMLEnumLookup<KvOaUnit::Linear>;

// One expected pairing of unit and text. The table is written out separately from
// EnumerateAllUnits, so changing a text on one side only makes the tests fail. A new unit needs a
// row here as well as new counts where 11 and 22 are expected.
struct UnitText {
  KvOaUnit::Linear value;
  const wchar_t* text;
};

// The texts exchange files carry, exactly.
const UnitText kUnitTable[] = {
    {KvOaUnit::Metre, L"m"},      {KvOaUnit::Centimetre, L"cm"}, {KvOaUnit::Millimetre, L"mm"},
    {KvOaUnit::Foot, L"ft"},      {KvOaUnit::Inch, L"in"},       {KvOaUnit::Yard, L"yrd"},
    {KvOaUnit::Kilometre, L"km"}, {KvOaUnit::Mile, L"mi"},       {KvOaUnit::Micrometre, L"um"},
    {KvOaUnit::Mil, L"mils"},     {KvOaUnit::Microinch, L"uin"},
};

// One lookup serves all eleven rows, so the error checks after the loop cover 22 successful calls,
// a write and a read per row. Stream objects are new for each row, which keeps the recorded calls
// and attributes of one unit out of the next.
TEST(KvUXMLEnumLookup, Units_EveryValueWritesItsTextAndReadsBack) {
  Units lookup;
  KvUXMLExchangeElement::EnumerateAllUnits(lookup);
  EXPECT_EQ(lookup.GetCount(), 11u);
  for (const UnitText& row : kUnitTable) {
    SCOPED_TRACE(testing::Message() << "unit " << row.value);
    RecordingStream writer(KvUXMLDOMStream::ModeWrite);
    KvOaUnit::Linear value = row.value;
    ASSERT_TRUE(lookup.Serialize(L"units", &value, &writer));
    EXPECT_EQ(writer.calls, std::vector<std::wstring>{L"AttributeReq(units)"});
    // The size is asserted, not just expected, because the next lines index element 0.
    ASSERT_EQ(writer.written.size(), 1u);
    EXPECT_EQ(writer.written[0].first, L"units");
    EXPECT_EQ(writer.written[0].second, row.text);

    RecordingStream reader(KvUXMLDOMStream::ModeRead);
    reader.attributes[L"units"] = row.text;
    // The starting value has to differ from the expected one, or a Serialize that left it
    // untouched would pass. The Foot row starts from Mile and the other rows start from Foot.
    KvOaUnit::Linear read = row.value == KvOaUnit::Foot ? KvOaUnit::Mile : KvOaUnit::Foot;
    EXPECT_TRUE(lookup.Serialize(L"units", &read, &reader));
    // Reading asks for the attribute as optional while writing uses the required form, so the two
    // directions expect different stream calls.
    EXPECT_EQ(reader.calls, std::vector<std::wstring>{L"AttributeOpt(units)"});
    EXPECT_EQ(read, row.value);
  }
  EXPECT_EQ(lookup.GetLastError(), 0);
  EXPECT_STREQ(lookup.GetLastErrorText(), L"");
}

TEST(KvUXMLEnumLookup, Read_UnknownOrAbsentTextGivesMetreAndRecordsTheCode) {
  struct Case {
    const char* label;
    const wchar_t* text;  // null: attribute absent
    bool broken;
    // Code 15 means a text was read but matches no pair; 17 means no text was obtained. An empty
    // attribute therefore gives 15, not 17.
    std::int32_t code;
    const wchar_t* message;
  };
  // Matching is exact, with no case folding or trimming: "CM" and " cm" both fail although "cm" is
  // in the table. "yd" fails because the text for Yard is "yrd". The last row supplies the valid
  // "cm", so its failure can only come from the broken stream.
  const Case cases[] = {
      {"text in no pair", L"yd", false, 15,
       L"Enum serialisation error: (\"units\") \"yd\" is unrecognised."},
      {"empty text", L"", false, 15,
       L"Enum serialisation error: (\"units\") \"\" is unrecognised."},
      {"case differs", L"CM", false, 15,
       L"Enum serialisation error: (\"units\") \"CM\" is unrecognised."},
      {"blank around a text", L" cm", false, 15,
       L"Enum serialisation error: (\"units\") \" cm\" is unrecognised."},
      {"attribute absent", nullptr, false, 17,
       L"Enum serialisation error: attribute \"units\" was not found."},
      {"stream cannot read", L"cm", true, 17,
       L"Enum serialisation error: attribute \"units\" was not found."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Units lookup;
    KvUXMLExchangeElement::EnumerateAllUnits(lookup);
    RecordingStream reader(KvUXMLDOMStream::ModeRead);
    // A null text skips the assignment and leaves the attribute absent. Storing an empty text
    // instead would turn the code 17 case into a code 15 case.
    if (c.text) reader.attributes[L"units"] = c.text;
    reader.broken = c.broken;
    // Starting from a unit other than Metre shows that a failed read overwrites the caller's
    // value.
    KvOaUnit::Linear value = KvOaUnit::Microinch;
    EXPECT_FALSE(lookup.Serialize(L"units", &value, &reader));
    EXPECT_EQ(value, KvOaUnit::Metre);
    EXPECT_EQ(lookup.GetLastError(), c.code);
    EXPECT_STREQ(lookup.GetLastErrorText(), c.message);
  }
}

// Unlike a failed read, a failed write must leave the caller's value alone.
TEST(KvUXMLEnumLookup, Write_ValueInNoPairWritesNothingAndKeepsTheValue) {
  struct Case {
    std::int32_t value;
    const wchar_t* message;
  };
  // The values lie outside the eleven units and also check how the message prints numbers,
  // including the sign. The smallest 32-bit integer is built by subtraction because 2147483648
  // does not fit in a 32-bit int.
  const Case cases[] = {
      {11, L"Enum serialisation error: (\"units\") 11 is unrecognised."},
      {-1, L"Enum serialisation error: (\"units\") -1 is unrecognised."},
      {-2147483647 - 1, L"Enum serialisation error: (\"units\") -2147483648 is unrecognised."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Units lookup;
    KvUXMLExchangeElement::EnumerateAllUnits(lookup);
    RecordingStream writer(KvUXMLDOMStream::ModeWrite);
    auto value = static_cast<KvOaUnit::Linear>(c.value);
    EXPECT_FALSE(lookup.Serialize(L"units", &value, &writer));
    // The value is looked up before the stream is asked to write, so a failure leaves no attribute
    // behind.
    EXPECT_TRUE(writer.written.empty());
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(lookup.GetLastError(), 16);
    EXPECT_STREQ(lookup.GetLastErrorText(), c.message);
  }
}

TEST(KvUXMLEnumLookup, Write_AnswersWhatTheStreamAnswers) {
  Units lookup;
  KvUXMLExchangeElement::EnumerateAllUnits(lookup);
  RecordingStream writer(KvUXMLDOMStream::ModeWrite);
  writer.answer = false;
  KvOaUnit::Linear value = KvOaUnit::Microinch;
  EXPECT_FALSE(lookup.Serialize(L"units", &value, &writer));
  // The attribute reached the stream, so the false result is the stream's answer and not a failed
  // lookup.
  ASSERT_EQ(writer.written.size(), 1u);
  EXPECT_EQ(writer.written[0].second, L"uin");
  // The stream's refusal is the stream's business: the lookup records nothing.
  EXPECT_EQ(lookup.GetLastError(), 0);
}

// The steps share one lookup and depend on their order: 17, then 15, then a success that leaves 15
// in place. Callers must judge a call by its return value, since the last error may belong to an
// earlier one.
TEST(KvUXMLEnumLookup, LastError_IsReplacedByTheNextFailureAndKeptBySuccess) {
  Units lookup;
  KvUXMLExchangeElement::EnumerateAllUnits(lookup);
  RecordingStream reader(KvUXMLDOMStream::ModeRead);
  KvOaUnit::Linear value = KvOaUnit::Metre;
  // The reader holds no attributes yet, so "size" is absent and gives 17.
  EXPECT_FALSE(lookup.Serialize(L"size", &value, &reader));
  EXPECT_EQ(lookup.GetLastError(), 17);

  reader.attributes[L"units"] = L"feet";
  EXPECT_FALSE(lookup.Serialize(L"units", &value, &reader));
  EXPECT_EQ(lookup.GetLastError(), 15);
  EXPECT_STREQ(lookup.GetLastErrorText(),
               L"Enum serialisation error: (\"units\") \"feet\" is unrecognised.");

  reader.attributes[L"units"] = L"ft";
  EXPECT_TRUE(lookup.Serialize(L"units", &value, &reader));
  EXPECT_EQ(value, KvOaUnit::Foot);
  EXPECT_EQ(lookup.GetLastError(), 15);
  EXPECT_STREQ(lookup.GetLastErrorText(),
               L"Enum serialisation error: (\"units\") \"feet\" is unrecognised.");
}

// No enumerator is zero, so a zero seen after a failed read cannot be mistaken for a real colour.
enum class Colour : std::int32_t { Red = 1, Green = 2, Blue = 3 };

TEST(KvUXMLEnumLookup, Duplicates_FirstPairWinsBothWays) {
  KvUXMLEnumLookup<Colour> lookup;
  lookup.Add(Colour::Red, L"red");
  lookup.Add(Colour::Green, L"red");  // same text: reading "red" still gives Red
  lookup.Add(Colour::Blue, L"blue");
  lookup.Add(Colour::Blue,
             L"azure");                 // same value: writing Blue still gives "blue"
  lookup.Add(Colour::Red, L"crimson");  // same value again, later text
  lookup.Add(Colour::Red, L"red");      // a whole pair twice

  RecordingStream reader(KvUXMLDOMStream::ModeRead);
  Colour colour = Colour::Blue;
  reader.attributes[L"colour"] = L"red";
  EXPECT_TRUE(lookup.Serialize(L"colour", &colour, &reader));
  EXPECT_EQ(colour, Colour::Red);
  // A later text for the same value still reads: "azure" gives Blue, although writing Blue gives
  // "blue".
  reader.attributes[L"colour"] = L"azure";
  EXPECT_TRUE(lookup.Serialize(L"colour", &colour, &reader));
  EXPECT_EQ(colour, Colour::Blue);

  RecordingStream writer(KvUXMLDOMStream::ModeWrite);
  colour = Colour::Blue;
  EXPECT_TRUE(lookup.Serialize(L"colour", &colour, &writer));
  colour = Colour::Red;
  EXPECT_TRUE(lookup.Serialize(L"colour", &colour, &writer));
  // Both writes go to one stream, so index 0 belongs to Blue and index 1 to Red.
  ASSERT_EQ(writer.written.size(), 2u);
  EXPECT_EQ(writer.written[0].second, L"blue");
  EXPECT_EQ(writer.written[1].second, L"red");
}

TEST(KvUXMLEnumLookup, FilledTwice_SameResults) {
  Units lookup;
  KvUXMLExchangeElement::EnumerateAllUnits(lookup);
  KvUXMLExchangeElement::EnumerateAllUnits(lookup);
  // Filling again appends another eleven pairs without looking for existing ones. Results stay the
  // same because the first match wins.
  EXPECT_EQ(lookup.GetCount(), 22u);
  for (const UnitText& row : kUnitTable) {
    SCOPED_TRACE(testing::Message() << "unit " << row.value);
    RecordingStream writer(KvUXMLDOMStream::ModeWrite);
    KvOaUnit::Linear value = row.value;
    EXPECT_TRUE(lookup.Serialize(L"units", &value, &writer));
    ASSERT_EQ(writer.written.size(), 1u);
    EXPECT_EQ(writer.written[0].second, row.text);
  }
}

TEST(KvUXMLEnumLookup, Empty_FailsBothWays) {
  KvUXMLEnumLookup<Colour> lookup;
  RecordingStream reader(KvUXMLDOMStream::ModeRead);
  reader.attributes[L"colour"] = L"red";
  Colour colour = Colour::Green;
  EXPECT_FALSE(lookup.Serialize(L"colour", &colour, &reader));
  // The fallback after a failed read is the zero value, even though Colour has no name for it.
  EXPECT_EQ(static_cast<std::int32_t>(colour), 0);
  // The attribute is present, so an empty table reports unrecognised text (15), not a missing
  // attribute (17).
  EXPECT_EQ(lookup.GetLastError(), 15);

  RecordingStream writer(KvUXMLDOMStream::ModeWrite);
  // The failed read left zero in the variable. It must be set again, because the expected message
  // names 2, the number of Green.
  colour = Colour::Green;
  EXPECT_FALSE(lookup.Serialize(L"colour", &colour, &writer));
  EXPECT_TRUE(writer.written.empty());
  EXPECT_STREQ(lookup.GetLastErrorText(),
               L"Enum serialisation error: (\"colour\") 2 is unrecognised.");
}

// The texts are copied: the table does not depend on the caller's buffers.
TEST(KvUXMLEnumLookup, Add_CopiesTheText) {
  KvUXMLEnumLookup<Colour> lookup;
  {
    KvUWideStringBuffer text(L"green");
    lookup.Add(Colour::Green, KvUWideString(text));
    // The buffer is overwritten and then destroyed before the write, so a table that kept only a
    // pointer to it could not give back "green".
    text.SetString(L"XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX");
  }
  // Enough pairs to make the array move its storage a few times.
  for (int i = 0; i < 100; ++i) lookup.Add(Colour::Red, L"filler");
  // Green has a single pair, the first of 101, so its text must survive each move of the array's
  // storage.
  RecordingStream writer(KvUXMLDOMStream::ModeWrite);
  Colour colour = Colour::Green;
  EXPECT_TRUE(lookup.Serialize(L"colour", &colour, &writer));
  ASSERT_EQ(writer.written.size(), 1u);
  EXPECT_EQ(writer.written[0].second, L"green");
}

}  // namespace

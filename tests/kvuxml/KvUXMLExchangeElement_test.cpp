// File: KvUXMLExchangeElement_test.cpp
// The exchange document element: what it takes from the host state, which attributes each file
// version carries, and reading the unit back, against a recording stream and against real
// files that the schemas validate.
#include <gtest/gtest.h>
#include <kvodyplugin/KvOpState.h>
#include <kvutil/KvUXMLStream.h>
#include <kvuxml/KvUXMLCore.h>
#include <kvuxml/KvUXMLDOMReadStream.h>
#include <kvuxml/KvUXMLDOMWriteStream.h>
#include <kvuxml/KvUXMLExchangeElement.h>
#include <kvuxml/KvUXMLSchemaValidatorQD.h>

#include <climits>
#include <string>
#include <vector>

#include "KvRecordingStream.h"
#include "KvTestSupport.h"

namespace {

using kvtest::RecordingStream;
using Calls = std::vector<std::wstring>;
using Written = std::vector<std::pair<std::wstring, std::wstring>>;
using Version = KvUQDFileVersion::FileVersion;

// Drives the exchange document element in both directions and compares what reaches the stream
// with literal expectations. The host state hands a document path and unit to the element's
// constructor; Begin then passes units and source file to the stream, or takes the units from it
// when reading, and End closes the document. The first fixture uses a recording stream, so call
// order and text are checked without real files. The second writes and reads files, with the XML
// core initialised before each test and terminated after it. The unit preference is set through a
// static call and outlives an element, so both fixtures put it back to metre.
constexpr const wchar_t* kDocument = L"/data/projects/bridge.kvd";

// Keeps the user's unit preference at metre outside each test.
class KvUXMLExchangeElementTest : public ::testing::Test {
 protected:
  // The preference is static, so a value set by one test, such as Foot or Yard below, would
  // otherwise still be there for the next test in the process.
  void TearDown() override { KvOaUnitProps::SetLinearUnitPref(KvOaUnit::Metre); }
};

// Two thresholds decide the attributes: units appear from version 76 and the source file from 414.
// For 413 the expected calls are BeginDocument, AttributeReq(units), EndDocument; for 414 the two
// AttributeOpt calls come between units and the end.
TEST_F(KvUXMLExchangeElementTest, Write_AttributesFollowTheFileVersion) {
  struct Case {
    // A plain integer, so that values that are no enumerators can be cast to Version as well.
    std::int32_t version;
    bool units;
    bool source;
  };
  // The pairs 75/76 and 413/414 pin both boundaries from each side. The extremes and the negative
  // values show that the version is compared by order, not looked up in a list.
  const Case cases[] = {
      {INT_MIN, false, false}, {-1, false, false},    {0, false, false},  {75, false, false},
      {76, true, false},       {200, true, false},    {413, true, false}, {414, true, true},
      {500, true, true},       {INT_MAX, true, true},
  };
  KvOpState state;
  // Centimetre differs from the metre fallback, so "cm" in the output proves that the unit came
  // from the state.
  state.SetDocument(kDocument, KvOaUnit::Centimetre);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    RecordingStream stream(KvUXMLDOMStream::ModeWrite, static_cast<Version>(c.version));
    KvUXMLExchangeElement element(false, &state);
    element.Begin(&stream);
    element.End(&stream);
    // The expectation grows in the order in which Begin and End must make their calls. Comparing
    // whole vectors catches a wrong order and an extra call as well as a missing one.
    Calls calls{L"BeginDocument(exchange, 1)"};
    Written written;
    if (c.units) {
      calls.push_back(L"AttributeReq(units)");
      written.emplace_back(L"units", L"cm");
    }
    if (c.source) {
      // Units go through AttributeReq but the source file through AttributeOpt. The recorded text
      // keeps the two apart, so exchanging one call for the other fails here.
      calls.push_back(L"AttributeOpt(filename)");
      calls.push_back(L"AttributeOpt(filepath)");
      written.emplace_back(L"filename", L"bridge.kvd");
      written.emplace_back(L"filepath", L"/data/projects");
    }
    calls.push_back(L"EndDocument(exchange)");
    EXPECT_EQ(stream.calls, calls);
    EXPECT_EQ(stream.written, written);
  }
}

// Order of precedence for the unit: without a state it is metre, even when the preference is asked
// for; with a state the preference wins if asked for; otherwise the document's unit counts, and
// metre when there is no document. The source file depends on the state alone.
TEST_F(KvUXMLExchangeElementTest, Constructor_TakesUnitAndSourceFromStateOrPreference) {
  // Foot, Mile and the metre fallback all differ, so each expected unit points to one origin. The
  // preference must be set before the elements are built, since the constructor picks the unit.
  KvOaUnitProps::SetLinearUnitPref(KvOaUnit::Foot);
  // SetDocument is not called on this one, which makes it a state with no open document.
  KvOpState no_document;
  KvOpState with_document;
  with_document.SetDocument(kDocument, KvOaUnit::Mile);
  struct Case {
    const char* label;
    bool use_unit_pref;
    KvOpState* state;
    KvOaUnit::Linear units;
    const wchar_t* source;
    const wchar_t* unit_text;
  };
  const Case cases[] = {
      {"no state", false, nullptr, KvOaUnit::Metre, L"", L"m"},
      {"no state, preference asked for", true, nullptr, KvOaUnit::Metre, L"", L"m"},
      {"no document", false, &no_document, KvOaUnit::Metre, L"", L"m"},
      {"no document, preference", true, &no_document, KvOaUnit::Foot, L"", L"ft"},
      {"document", false, &with_document, KvOaUnit::Mile, kDocument, L"mi"},
      {"document, preference", true, &with_document, KvOaUnit::Foot, kDocument, L"ft"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    KvUXMLExchangeElement element(c.use_unit_pref, c.state);
    EXPECT_EQ(element.GetLinearUnits(), c.units);
    EXPECT_STREQ(element.GetSourceFile(), c.source);

    // Version 500 lies above both thresholds, so units are written and are the first recorded
    // pair.
    RecordingStream stream(KvUXMLDOMStream::ModeWrite, KvUQDFileVersion::Version500);
    element.Begin(&stream);
    // An assertion that stops the test, because the next check indexes the vector and element 0 of
    // an empty one is undefined.
    ASSERT_FALSE(stream.calls.empty());
    // The preference also drops the schema location.
    EXPECT_EQ(stream.calls[0],
              c.use_unit_pref ? L"BeginDocument(exchange, 0)" : L"BeginDocument(exchange, 1)");
    // Stops for the same reason: the pair at index 0 is read next.
    ASSERT_FALSE(stream.written.empty());
    EXPECT_EQ(stream.written[0], std::make_pair(std::wstring(L"units"), std::wstring(c.unit_text)));
  }
}

// The path is cut at its last slash, and the slash belongs to neither part, except that a file
// directly under the root keeps "/" as its folder. The text handed to the stream is raw:
// ampersands, angle brackets and quotes are not escaped at this level.
TEST_F(KvUXMLExchangeElementTest, Write_SourceFileIsSplitIntoNameAndFolder) {
  struct Case {
    const wchar_t* path;
    const wchar_t* filename;
    const wchar_t* filepath;
  };
  // Edge cases: a bare name has an empty folder, a trailing slash gives an empty name with folder
  // "/data/projects", and an empty path still writes both attributes as empty text.
  const Case cases[] = {
      {L"/data/projects/bridge.kvd", L"bridge.kvd", L"/data/projects"},
      {L"", L"", L""},
      {L"bridge.kvd", L"bridge.kvd", L""},
      {L"/bridge.kvd", L"bridge.kvd", L"/"},
      {L"/data/projects/", L"", L"/data/projects"},
      {L"/data/Br\u00fccke & <Co>/plan \"A\".kvd", L"plan \"A\".kvd", L"/data/Br\u00fccke & <Co>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(kvtest::Utf8(c.path));
    KvOpState state;
    state.SetDocument(c.path, KvOaUnit::Inch);
    KvUXMLExchangeElement element(false, &state);
    RecordingStream stream(KvUXMLDOMStream::ModeWrite, KvUQDFileVersion::Version414);
    // End is not needed here, since the attributes are all handed over during Begin.
    element.Begin(&stream);
    const Written written{{L"units", L"in"}, {L"filename", c.filename}, {L"filepath", c.filepath}};
    EXPECT_EQ(stream.written, written);
  }
}

// A unit value with no text in the table is left out of the file rather than written as empty or
// replaced by metre. The source file attributes are not affected by it.
TEST_F(KvUXMLExchangeElementTest, Write_UnitOutsideTheTableWritesNoUnits) {
  for (std::int32_t units : {11, -1, INT_MAX}) {
    SCOPED_TRACE(units);
    KvOpState state;
    // The cast makes a value that is no enumerator. The state and the element pass it on
    // unchanged, as the last check of the loop shows.
    state.SetDocument(kDocument, static_cast<KvOaUnit::Linear>(units));
    KvUXMLExchangeElement element(false, &state);
    RecordingStream stream(KvUXMLDOMStream::ModeWrite, KvUQDFileVersion::Version414);
    element.Begin(&stream);
    const Calls calls{L"BeginDocument(exchange, 1)", L"AttributeOpt(filename)",
                      L"AttributeOpt(filepath)"};
    EXPECT_EQ(stream.calls, calls);
    EXPECT_EQ(element.GetLinearUnits(), units);
  }
}

// From version 76 the file decides: known text sets the unit, and absent, unknown or empty text
// gives metre, not the state's unit. Below 76, or with no version, the attribute is ignored even
// if present and the constructor's unit stays.
TEST_F(KvUXMLExchangeElementTest, Read_UnitsReplaceTheConstructorsWhenTheVersionHasThem) {
  struct Case {
    const char* label;
    std::int32_t version;
    const wchar_t* units;  // null: no attribute
    KvOaUnit::Linear expected;
  };
  const Case cases[] = {
      {"feet", 76, L"ft", KvOaUnit::Foot},
      {"micrometre", 414, L"um", KvOaUnit::Micrometre},
      {"absent", 76, nullptr, KvOaUnit::Metre},
      {"unknown text", 414, L"yd", KvOaUnit::Metre},
      {"empty text", 200, L"", KvOaUnit::Metre},
      {"version without units", 75, L"ft", KvOaUnit::Mile},
      {"no version", -1, L"ft", KvOaUnit::Mile},
  };
  KvOpState state;
  // Mile is neither a unit in the rows' text nor the fallback, so the result tells "reset to
  // metre" from "left as constructed".
  state.SetDocument(kDocument, KvOaUnit::Mile);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RecordingStream stream(KvUXMLDOMStream::ModeRead, static_cast<Version>(c.version));
    // A null leaves the entry out of the map, which is the absent case; an empty string makes an
    // entry that is present but empty.
    if (c.units) stream.attributes[L"units"] = c.units;
    // Both values differ from kDocument, so a read that took them over would show in
    // GetSourceFile.
    stream.attributes[L"filename"] = L"other.kvd";
    stream.attributes[L"filepath"] = L"/elsewhere";
    KvUXMLExchangeElement element(false, &state);
    element.Begin(&stream);
    element.End(&stream);
    EXPECT_EQ(element.GetLinearUnits(), c.expected);
    // Reading never changes the source file.
    EXPECT_STREQ(element.GetSourceFile(), kDocument);
    // A missing or unknown unit is handled by the fallback and is not an error of the stream.
    EXPECT_EQ(stream.GetErrorCode(), KvUXMLDOMStream::NoError);
  }
}

// The three values are the unit, the source file and the flag for the schema location. The flag
// shows only in the BeginDocument call, so each object is judged by what it writes.
TEST_F(KvUXMLExchangeElementTest, CopyAndMove_CarryAllThreeValues) {
  KvOaUnitProps::SetLinearUnitPref(KvOaUnit::Yard);
  KvOpState state;
  state.SetDocument(kDocument, KvOaUnit::Mile);
  // Built with the preference on while it is Yard: the unit is yards and not the document's miles,
  // and the schema flag is off.
  KvUXMLExchangeElement source(true, &state);
  KvUXMLExchangeElement copied(source);
  // The source of a move is checked in the loop along with the rest, so moving must leave it with
  // its values, as copying does.
  KvUXMLExchangeElement moved(std::move(source));
  // Starts with metre, no source file and the schema location on. All three differ from the
  // source, so an assignment that forgets one is caught.
  KvUXMLExchangeElement copy_assigned(false, nullptr);
  copy_assigned = copied;
  KvUXMLExchangeElement move_assigned(false, nullptr);
  move_assigned = std::move(copied);
  for (const KvUXMLExchangeElement* element :
       {&source, &copied, &moved, &copy_assigned, &move_assigned}) {
    RecordingStream stream(KvUXMLDOMStream::ModeWrite, KvUQDFileVersion::Version414);
    // The list holds pointers to const, so Begin runs on a local copy. This sends each object
    // through the copy constructor once more.
    KvUXMLExchangeElement probe(*element);
    probe.Begin(&stream);
    const Calls calls{L"BeginDocument(exchange, 0)", L"AttributeReq(units)",
                      L"AttributeOpt(filename)", L"AttributeOpt(filepath)"};
    EXPECT_EQ(stream.calls, calls);
    const Written written{
        {L"units", L"yrd"}, {L"filename", L"bridge.kvd"}, {L"filepath", L"/data/projects"}};
    EXPECT_EQ(stream.written, written);
  }
}

// ---------------------------------------------------------------------------------------------
// Against real files.

class KvUXMLExchangeElementFileTest : public kvtest::TempDirTest {
 protected:
  // The base fixture is set up first and the core after it; TearDown undoes them in reverse order.
  void SetUp() override {
    kvtest::TempDirTest::SetUp();
    KvUXMLCore::Initialise();
  }
  void TearDown() override {
    KvUXMLCore::Terminate();
    KvOaUnitProps::SetLinearUnitPref(KvOaUnit::Metre);
    kvtest::TempDirTest::TearDown();
  }

  // Gives an empty string when the version has no schema, because the buffer is then left
  // unfilled.
  static std::wstring SchemaLocation(Version version) {
    KvUWideStringBuffer schema;
    KvUWideStringBuffer location;
    if (KvUXMLStream::GetVersionSchema(version, &schema)) {
      KvUXMLStream::MakeSchemaLocation(schema.GetString(), &location);
    }
    return location.GetString();
  }

  // Writes an exchange file holding one empty "model" element; answers its text.
  std::string Write(const std::string& name, Version version, KvUXMLExchangeElement element) {
    KvUXMLDOMWriteStream stream;
    // EXPECT is used because an ASSERT macro returns without a value and so cannot stand in a
    // function that returns a string.
    EXPECT_TRUE(stream.Open(WPath(name).c_str(), version, nullptr));
    // The element is a by-value parameter, so callers can build it in place from {false, &state}.
    // It opens the document here and closes it below, around the "model" child.
    element.Begin(&stream);
    EXPECT_TRUE(stream.BeginElement(L"model", false));
    EXPECT_TRUE(stream.EndElement(L"model"));
    element.End(&stream);
    // Closing comes before the read, so the text returned is that of the finished file.
    stream.Close();
    return kvtest::ReadFile(Path(name));
  }

  // The start tag of the document element, from "<exchange" to before its ">".
  static std::string StartTag(const std::string& text) {
    const std::size_t begin = text.find("<exchange");
    if (begin == std::string::npos) return "";
    // Takes the first ">" after the tag's start, so an attribute value with a raw ">" would cut
    // the result short. The paths passed to this helper hold none. Without any ">" the rest of the
    // text is returned.
    const std::size_t end = text.find('>', begin);
    return text.substr(begin, end - begin);
  }

  // A document "exchange" of `version` with `attributes` after the schema attributes.
  void WriteDocument(const std::string& name, Version version, const std::string& attributes,
                     const std::string& root = "exchange") {
    // The document element closes itself, so a reader finds no child between Begin and End. The
    // attributes text is inserted as given and must already be escaped.
    kvtest::WriteFile(Path(name), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<" + root +
                                      " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
                                      " xsi:noNamespaceSchemaLocation=\"" +
                                      kvtest::Utf8(SchemaLocation(version)) + "\" " + attributes +
                                      "/>\n");
  }
};

// Unlike the recording tests, this one sees the escaped text: "&" in the folder becomes "&amp;".
// It also fixes the order of namespace, schema location, units, filename and filepath.
TEST_F(KvUXMLExchangeElementFileTest, Write_DocumentElementAttributesInOrder) {
  KvOpState state;
  state.SetDocument(L"/data/Br\u00fccke & Co/plan.kvd", KvOaUnit::Centimetre);
  const std::string xsi = "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"";
  const std::string location = kvtest::Utf8(SchemaLocation(KvUQDFileVersion::Version414));
  // An empty location would make the comparisons below expect an empty attribute, so the lookup is
  // checked first.
  ASSERT_FALSE(location.empty());
  EXPECT_EQ(StartTag(Write("a.xml", KvUQDFileVersion::Version414, {false, &state})),
            "<exchange " + xsi + " xsi:noNamespaceSchemaLocation=\"" + location +
                "\" units=\"cm\" filename=\"plan.kvd\" filepath=\"/data/Br\u00fccke &amp; Co\"");

  // Changed only now, so the first file is written under the default. Of the files that follow,
  // the one built with true gets "mils" and loses the schema location but keeps the xsi namespace;
  // those built with false still get "cm" or no unit.
  KvOaUnitProps::SetLinearUnitPref(KvOaUnit::Mil);
  EXPECT_EQ(StartTag(Write("b.xml", KvUQDFileVersion::Version414, {true, &state})),
            "<exchange " + xsi +
                " units=\"mils\" filename=\"plan.kvd\" filepath=\"/data/Br\u00fccke &amp; Co\"");

  EXPECT_EQ(StartTag(Write("c.xml", KvUQDFileVersion::Version413, {false, &state})),
            "<exchange " + xsi + " xsi:noNamespaceSchemaLocation=\"" +
                kvtest::Utf8(SchemaLocation(KvUQDFileVersion::Version413)) + "\" units=\"cm\"");
  // Version 75 lies below both thresholds, so nothing follows the schema location.
  EXPECT_EQ(StartTag(Write("d.xml", KvUQDFileVersion::Version75, {false, &state})),
            "<exchange " + xsi + " xsi:noNamespaceSchemaLocation=\"" +
                kvtest::Utf8(SchemaLocation(KvUQDFileVersion::Version75)) + "\"");
}

// Every version of the schema table: written through the element, valid against the shipped
// schema it names, and read back.
TEST_F(KvUXMLExchangeElementFileTest, RoundTrip_EveryVersionValidatesAndReadsBack) {
  const Version versions[] = {KvUQDFileVersion::Version50,  KvUQDFileVersion::Version75,
                              KvUQDFileVersion::Version76,  KvUQDFileVersion::Version200,
                              KvUQDFileVersion::Version413, KvUQDFileVersion::Version414,
                              KvUQDFileVersion::Version500};
  KvOpState writer_state;
  // The path holds an ampersand, angle brackets, quotes, an umlaut and a character beyond the
  // 16-bit range, so escaping and encoding must both work for the file to validate.
  writer_state.SetDocument(L"/data/Br\u00fccke & <Co>/plan \"A\" \U0001F309.kvd",
                           KvOaUnit::Microinch);
  KvOpState reader_state;
  // The reader's unit differs from the writer's, which shows whether the result came from the file
  // or from the reader's own state.
  reader_state.SetDocument(kDocument, KvOaUnit::Mile);
  for (Version version : versions) {
    SCOPED_TRACE(version);
    const std::string name = "v" + std::to_string(version) + ".xml";
    Write(name, version, {false, &writer_state});

    // The file is judged by the validator before it is read, so a fault in writing is not mistaken
    // for one in reading.
    KvUXMLSchemaValidatorQD validator;
    EXPECT_EQ(validator.ValidateURL(WPath(name).c_str()), KvUXMLSchemaValidator::ResultValid)
        << kvtest::Utf8(validator.GetErrorMessage());
    EXPECT_EQ(validator.GetFileVersion(), version);

    KvUXMLDOMReadStream stream;
    ASSERT_TRUE(stream.Open(WPath(name).c_str(), true));
    // The version is recovered from the file itself; only the file's name is passed to Open.
    EXPECT_EQ(stream.GetVersion(), version);
    KvUXMLExchangeElement element(false, &reader_state);
    // The calls mirror those in Write: open the document, enter and leave "model", close the
    // document.
    element.Begin(&stream);
    EXPECT_TRUE(stream.BeginElement(L"model", false));
    EXPECT_TRUE(stream.EndElement(L"model"));
    element.End(&stream);
    EXPECT_EQ(stream.GetErrorCode(), KvUXMLDOMStream::NoError);
    // Versions 50 and 75 carry no units, so the reader keeps its Mile; from 76 on the written
    // Microinch replaces it.
    EXPECT_EQ(element.GetLinearUnits(), version >= 76 ? KvOaUnit::Microinch : KvOaUnit::Mile);
  }
}

// The same fallback rules as with the recording stream, now through the real reader: absent,
// unknown or empty units give metre, and version 75 ignores units="ft" and keeps the state's mile.
TEST_F(KvUXMLExchangeElementFileTest, Read_BadAttributesGiveMetreAndLeaveTheStreamSound) {
  struct Case {
    const char* label;
    Version version;
    std::string attributes;
    KvOaUnit::Linear expected;
  };
  const Case cases[] = {
      {"feet", KvUQDFileVersion::Version76, "units=\"ft\"", KvOaUnit::Foot},
      {"no units", KvUQDFileVersion::Version76, "", KvOaUnit::Metre},
      {"unknown unit", KvUQDFileVersion::Version414, "units=\"yd\" filename=\"a\" filepath=\"b\"",
       KvOaUnit::Metre},
      {"empty values", KvUQDFileVersion::Version414, "units=\"\" filename=\"\" filepath=\"\"",
       KvOaUnit::Metre},
      {"no source file", KvUQDFileVersion::Version500, "units=\"yrd\"", KvOaUnit::Yard},
      {"version without units", KvUQDFileVersion::Version75, "units=\"ft\"", KvOaUnit::Mile},
  };
  KvOpState state;
  state.SetDocument(kDocument, KvOaUnit::Mile);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each pass overwrites the same file. The stream is local to the loop body, so the one from
    // the pass before is gone by then.
    WriteDocument("in.xml", c.version, c.attributes);
    KvUXMLDOMReadStream stream;
    ASSERT_TRUE(stream.Open(WPath("in.xml").c_str(), true));
    KvUXMLExchangeElement element(false, &state);
    element.Begin(&stream);
    element.End(&stream);
    EXPECT_EQ(element.GetLinearUnits(), c.expected);
    EXPECT_STREQ(element.GetSourceFile(), kDocument);
    EXPECT_EQ(stream.GetErrorCode(), KvUXMLDOMStream::NoError);
  }
}

// A document element of another name makes Begin fail the stream and fall back to metre. The
// file's "ft" is not used, and neither is the state's mile.
TEST_F(KvUXMLExchangeElementFileTest, Read_OtherRootFailsTheStreamAndGivesMetre) {
  WriteDocument("model.xml", KvUQDFileVersion::Version414,
                "units=\"ft\" filename=\"a\" filepath=\"b\"", "model");
  KvOpState state;
  state.SetDocument(kDocument, KvOaUnit::Mile);
  KvUXMLDOMReadStream stream;
  // Opening succeeds: the name of the document element is first compared in Begin.
  ASSERT_TRUE(stream.Open(WPath("model.xml").c_str(), true));
  KvUXMLExchangeElement element(false, &state);
  element.Begin(&stream);
  EXPECT_EQ(stream.GetErrorCode(), KvUXMLDOMStream::WrongRootElement);
  EXPECT_EQ(element.GetLinearUnits(), KvOaUnit::Metre);
  // End is still called after the failure and must leave the recorded code as it is.
  element.End(&stream);
  EXPECT_EQ(stream.GetErrorCode(), KvUXMLDOMStream::WrongRootElement);
  // Once failed, the stream refuses later calls too.
  EXPECT_FALSE(stream.BeginElement(L"model", true));
}

}  // namespace

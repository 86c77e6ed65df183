// File: SAXXMLReader60_test.cpp
// The SAX reader and the schema cache: callback order, attributes, errors and how they end
// the parse, schema validation and compilation, hostile input, fault points and threads.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "KvFifo.h"
#include "KvHostile.h"
#include "KvXmlTestUtil.h"

using KVXML::ISAXAttributes;
using KVXML::ISAXContentHandler;
using KVXML::ISAXErrorHandler;
using KVXML::ISAXLocator;
using KVXML::ISAXXMLReaderPtr;
using KVXML::IXMLDOMSchemaCollection;
using KVXML::IXMLDOMSchemaCollectionPtr;
using KVXML::KVXML_E_ACCESS_DENIED;
using KVXML::KVXML_E_FILE_NOT_FOUND;
using KVXML::KVXML_E_LIMIT;
using KVXML::KVXML_E_NOT_WELL_FORMED;
using KVXML::KVXML_E_SCHEMA_LOAD;
using KVXML::KVXML_E_SCHEMA_VIOLATION;

namespace {

// Records every callback as one line; answers `fail_with` at the callback named `fail_at`.
class Recorder final : public ISAXContentHandler, public ISAXErrorHandler {
 public:
  // One entry per callback, except that neighbouring character data is merged into one entry by
  // characters(). Tests compare the whole vector, so both the order and the wording built below
  // are part of what they check.
  std::vector<std::wstring> events;
  // Empty means that no callback fails. Otherwise it is compared with the key given to Note, which
  // for a start tag is "start " plus the local name and for most others is the whole recorded
  // line.
  std::wstring fail_at;
  HRESULT fail_with = E_FAIL;
  ISAXLocator* locator = nullptr;
  // Kept apart from the callback's own answer: a failing getLength does not fail startElement, so
  // a test can see the error here while the parse goes on.
  HRESULT length_hr = S_OK;              // of the last getLength
  std::function<void()> at_first_start;  // called once, in the first startElement

  // The two interfaces are separate bases, so each cast gives its own address; handing out plain
  // `this` would give the caller the wrong method table. No reference is counted, since the counts
  // below are constant.
  HRESULT QueryInterface(const IID& iid, void** out) override {
    if (iid == KV_UUIDOF(ISAXContentHandler)) {
      *out = static_cast<ISAXContentHandler*>(this);
      return S_OK;
    }
    if (iid == KV_UUIDOF(ISAXErrorHandler)) {
      *out = static_cast<ISAXErrorHandler*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // The recorder lives on the test's stack and must not delete itself, so the counts are fixed. In
  // exchange it has to outlive the reader that holds it: the tests declare the Recorder before the
  // reader, which is therefore destroyed first.
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }

  HRESULT putDocumentLocator(ISAXLocator* l) override {
    locator = l;
    return Note(L"locator");
  }
  HRESULT startDocument() override { return Note(L"startDocument"); }
  HRESULT endDocument() override { return Note(L"endDocument"); }
  // Names and URIs come as pointer and length, so the strings are built from both and do not count
  // on a terminator.
  HRESULT startPrefixMapping(const wchar_t* prefix, int plen, const wchar_t* uri,
                             int ulen) override {
    return Note(L"prefix " + std::wstring(prefix, plen) + L"=" + std::wstring(uri, ulen));
  }
  HRESULT endPrefixMapping(const wchar_t* prefix, int plen) override {
    return Note(L"endPrefix " + std::wstring(prefix, plen));
  }
  // Builds one line from the names and then the attributes in index order. For `<item/>` without a
  // namespace it is "start item q=item uri=", and an attribute a="1" adds " a=1". The key passed
  // to Note is the shorter "start item", so fail_at can name an element without spelling out its
  // attributes.
  HRESULT startElement(const wchar_t* uri, int ulen, const wchar_t* local, int llen,
                       const wchar_t* qname, int qlen, ISAXAttributes* attributes) override {
    std::wstring line = L"start " + std::wstring(local, llen) + L" q=" + std::wstring(qname, qlen) +
                        L" uri=" + std::wstring(uri, ulen);
    int count = 0;
    length_hr = attributes->getLength(&count);
    // The value of count cannot be relied on after a failure, so no attribute is read and the line
    // ends after the URI.
    if (FAILED(length_hr)) count = 0;
    for (int i = 0; i < count; ++i) {
      const wchar_t* name = nullptr;
      const wchar_t* value = nullptr;
      int nlen = 0;
      int vlen = 0;
      EXPECT_EQ(attributes->getQName(i, &name, &nlen), S_OK);
      EXPECT_EQ(attributes->getValue(i, &value, &vlen), S_OK);
      line += L" " + std::wstring(name, nlen) + L"=" + std::wstring(value, vlen);
    }
    // The member is emptied before the function runs, so a later start tag finds nothing to call.
    // The attributes have been read by then, and the function may change the reader's settings
    // while this callback is still open.
    if (at_first_start) std::exchange(at_first_start, nullptr)();
    return Note(line, L"start " + std::wstring(local, llen));
  }
  HRESULT endElement(const wchar_t*, int, const wchar_t* local, int llen, const wchar_t*,
                     int) override {
    return Note(L"end " + std::wstring(local, llen));
  }
  HRESULT characters(const wchar_t* chars, int length) override {
    // A piece that follows another is appended to the last entry: "1" and then "2" leave the
    // single entry "chars 12". Any other event in between starts a new entry. The joined path does
    // not go through Note, so fail_at is compared with the first piece alone.
    std::wstring text(chars, length);
    // libxml2 may deliver a text in pieces: join neighbours.
    if (!events.empty() && events.back().compare(0, 6, L"chars ") == 0) {
      events.back() += text;
      return S_OK;
    }
    return Note(L"chars " + text);
  }
  HRESULT ignorableWhitespace(const wchar_t*, int) override { return Note(L"ignorable"); }
  HRESULT processingInstruction(const wchar_t* target, int tlen, const wchar_t* data,
                                int dlen) override {
    return Note(L"pi " + std::wstring(target, tlen) + L" " + std::wstring(data, dlen));
  }
  HRESULT skippedEntity(const wchar_t*, int) override { return Note(L"skipped"); }

  HRESULT error(ISAXLocator* l, const wchar_t* message, HRESULT code) override {
    return Error(L"error", l, message, code);
  }
  HRESULT fatalError(ISAXLocator* l, const wchar_t* message, HRESULT code) override {
    return Error(L"fatal", l, message, code);
  }
  HRESULT ignorableWarning(ISAXLocator* l, const wchar_t* message, HRESULT code) override {
    return Error(L"warning", l, message, code);
  }

  // A copy of what one error callback was given. The position is read from the locator during the
  // callback, so it can be checked after the parse has ended.
  struct Reported {
    std::wstring kind;
    HRESULT code;
    std::wstring message;
    int line;
    int column;
  };
  std::vector<Reported> reported;

 private:
  // Records the line first and then decides the answer, so the callback that fails is itself the
  // last entry of a parse it ends. An empty key means that the line serves as its own key.
  HRESULT Note(const std::wstring& line, const std::wstring& key = std::wstring()) {
    events.push_back(line);
    const std::wstring& name = key.empty() ? line : key;
    return !fail_at.empty() && name == fail_at ? fail_with : S_OK;
  }
  // Stores the details in `reported` and the bare kind in `events`. The first tells what was said,
  // the second where it came among the other callbacks; fail_at can also be set to a kind, such as
  // "error".
  HRESULT Error(const wchar_t* kind, ISAXLocator* l, const wchar_t* message, HRESULT code) {
    int line = 0;
    int column = 0;
    EXPECT_EQ(l->getLineNumber(&line), S_OK);
    EXPECT_EQ(l->getColumnNumber(&column), S_OK);
    reported.push_back({kind, code, message, line, column});
    return Note(kind);
  }
};

// Opens `depth` elements and closes none. With 300 the parse is expected to stop at the depth
// limit before it can reach the missing end tags, so the answer is the limit's code and not the
// one for a truncated document.
std::string Nested(int depth) {
  std::string xml;
  for (int i = 0; i < depth; ++i) xml += "<a>";
  return xml;
}

}  // namespace

// Each test pairs a Recorder with a reader. Parse writes the document to a file in the test's
// directory and returns the HRESULT of the parse, while the recorder keeps what was called on the
// way. A validating test builds a cache with NewCache and ties it to the reader with Validate
// before it parses.
class SAXXMLReader60 : public kvxmltest::ParserTest {
 protected:
  // One recorder serves as both handlers, so content events and errors end up in one ordered list.
  // With `errors` false no error handler is set. The checks are EXPECT, since ASSERT cannot be
  // used in a function that returns a value.
  ISAXXMLReaderPtr NewReader(Recorder& recorder, bool errors = true) {
    ISAXXMLReaderPtr reader;
    EXPECT_EQ(reader.CreateInstance(KV_UUIDOF(KVXML::SAXXMLReader60)), S_OK);
    EXPECT_EQ(reader->putContentHandler(&recorder), S_OK);
    if (errors) {
      EXPECT_EQ(reader->putErrorHandler(&recorder), S_OK);
    }
    return reader;
  }
  // The cache is returned even where the add is expected to fail, because several tests go on to
  // parse with it and look at how that parse reports the failed schema.
  IXMLDOMSchemaCollectionPtr NewCache(const std::string& schema, HRESULT expected = S_OK) {
    IXMLDOMSchemaCollectionPtr cache;
    EXPECT_EQ(cache.CreateInstance(KV_UUIDOF(KVXML::XMLSchemaCache60)), S_OK);
    _variant_t path(kvtest::Wide(schema).c_str());
    EXPECT_EQ(cache->add(_bstr_t(L"").GetBSTR(), path), expected);
    return cache;
  }
  // Both settings are needed: with the feature on and no schemas given, a parse ends with
  // KVXML_E_SCHEMA_LOAD, as Validate_WithoutSchemaIsAnError shows.
  void Validate(ISAXXMLReaderPtr& reader, IXMLDOMSchemaCollectionPtr& cache) {
    EXPECT_EQ(reader->putFeature(L"schema-validation", VARIANT_TRUE), S_OK);
    EXPECT_EQ(reader->putProperty(L"schemas", _variant_t(cache.GetInterfacePtr())), S_OK);
  }
  std::string Schema(const char* name) const {
    return kvtest::DataDir() + "/xmlparser/schemas/" + name;
  }
  // Each call overwrites the same in.xml, so a test can parse many documents in a row but has to
  // write a file of its own if it needs two at once.
  HRESULT Parse(ISAXXMLReaderPtr& reader, const std::string& xml) {
    kvtest::WriteFile(Path("in.xml"), xml);
    return reader->parseURL(WPath("in.xml").c_str());
  }
};

TEST_F(SAXXMLReader60, Parse_CallbackOrder) {
  Recorder r;
  ISAXXMLReaderPtr reader = NewReader(r);
  EXPECT_EQ(Parse(reader,
                  "<?xml version=\"1.0\"?>\n"
                  "<m:model xmlns:m=\"urn:m\" a=\"1\" m:b=\"x &amp; y\">"
                  "<item>Grüße</item><?app run?><![CDATA[<c>]]></m:model>"),
            S_OK);
  // The prefix mapping encloses its element: it is told before the start tag and ended after the
  // end tag. The xmlns declaration is not among the attributes, `&amp;` arrives resolved, and the
  // CDATA section comes as ordinary characters. The line break after the XML declaration gives no
  // event.
  EXPECT_EQ(r.events, (std::vector<std::wstring>{L"locator", L"startDocument", L"prefix m=urn:m",
                                                 L"start model q=m:model uri=urn:m a=1 m:b=x & y",
                                                 L"start item q=item uri=", L"chars Grüße",
                                                 L"end item", L"pi app run", L"chars <c>",
                                                 L"end model", L"endPrefix m", L"endDocument"}));
  EXPECT_TRUE(r.reported.empty());
}

TEST_F(SAXXMLReader60, Parse_WithoutCharacterData) {
  Recorder r;
  ISAXXMLReaderPtr reader = NewReader(r);
  // The feature covers all character data: the item's text, the white space between the elements
  // and the CDATA section are all missing from the events below, while the elements still arrive.
  EXPECT_EQ(reader->putFeature(L"character-data", VARIANT_FALSE), S_OK);
  EXPECT_EQ(Parse(reader, "<r>\n  <item>text</item>\n  <![CDATA[c]]></r>"), S_OK);
  EXPECT_EQ(r.events, (std::vector<std::wstring>{L"locator", L"startDocument", L"start r q=r uri=",
                                                 L"start item q=item uri=", L"end item", L"end r",
                                                 L"endDocument"}));
  EXPECT_EQ(reader->putFeature(L"character-data", VARIANT_TRUE), S_OK);
  Recorder all;
  // A second reader on the same thread, which was given no such setting, must deliver text: the
  // choice made on the first reader does not spread to it.
  ISAXXMLReaderPtr again = NewReader(all);
  EXPECT_EQ(Parse(again, "<r>text</r>"), S_OK);
  EXPECT_NE(std::find(all.events.begin(), all.events.end(), L"chars text"), all.events.end());
}

// Without element events the handler hears the document's start and end, text and errors; a
// validation judges the same elements and reports the same place.
TEST_F(SAXXMLReader60, Parse_WithoutElementEvents) {
  IXMLDOMSchemaCollectionPtr cache = NewCache(Schema("parts.xsd"));
  const char* xml =
      "<parts xmlns:m=\"urn:m\">\n<part name=\"a\" count=\"1\"><?app run?></part>\n%s</parts>";
  // Filled in the round with element events and compared in the round without them, so `true` has
  // to stay first in the loop.
  std::vector<Recorder::Reported> with_events;
  for (const bool elements : {true, false}) {
    SCOPED_TRACE(elements);
    Recorder r;
    ISAXXMLReaderPtr reader = NewReader(r);
    EXPECT_EQ(reader->putFeature(L"element-events", elements ? VARIANT_TRUE : VARIANT_FALSE), S_OK);
    std::string valid(xml);
    valid.replace(valid.find("%s"), 2, "");
    EXPECT_EQ(Parse(reader, valid), S_OK);
    // With elements there are 12 events: locator, startDocument, prefix m, start parts, a line
    // break, start part, the instruction, end part, a line break, end parts, endPrefix m and
    // endDocument. Without them the prefix mappings go as well, and the two line breaks stay apart
    // because the instruction lies between them.
    if (!elements)
      EXPECT_EQ(r.events, (std::vector<std::wstring>{L"locator", L"startDocument", L"chars \n",
                                                     L"pi app run", L"chars \n", L"endDocument"}));
    else
      EXPECT_EQ(r.events.size(), 12u);

    Recorder v;
    ISAXXMLReaderPtr validating = NewReader(v);
    EXPECT_EQ(validating->putFeature(L"element-events", elements ? VARIANT_TRUE : VARIANT_FALSE),
              S_OK);
    Validate(validating, cache);
    std::string invalid(xml);
    // The count "x" breaks the schema, so this document has one violation to report in both
    // rounds.
    invalid.replace(invalid.find("%s"), 2, "<part count=\"x\"/>\n");
    EXPECT_EQ(Parse(validating, invalid), KVXML_E_SCHEMA_VIOLATION);
    ASSERT_EQ(v.reported.size(), 1u);
    if (elements) {
      with_events = v.reported;
      continue;
    }
    // Guards the indexing below and makes sure that the first round did leave its report.
    ASSERT_EQ(with_events.size(), 1u);
    EXPECT_EQ(v.reported[0].kind, with_events[0].kind);
    EXPECT_EQ(v.reported[0].code, with_events[0].code);
    EXPECT_EQ(v.reported[0].message, with_events[0].message);
    // The line is also checked against a fixed number, since two equal but wrong positions would
    // pass the comparison alone.
    EXPECT_EQ(v.reported[0].line, 3);
    EXPECT_EQ(v.reported[0].line, with_events[0].line);
    EXPECT_EQ(v.reported[0].column, with_events[0].column);
  }
}

TEST_F(SAXXMLReader60, Parse_HandlerFailureEndsTheParse) {
  Recorder r;
  r.fail_at = L"start item";
  r.fail_with = E_FAIL;
  ISAXXMLReaderPtr reader = NewReader(r);
  // The handler's own code comes back from the parse. Nothing follows the refused start tag,
  // neither `<after/>` nor endDocument, and the failure is not reported as an error of the
  // document, since it came from the handler itself.
  EXPECT_EQ(Parse(reader, "<r><item/><after/></r>"), E_FAIL);
  EXPECT_EQ(r.events.back(), L"start item q=item uri=");
  EXPECT_TRUE(r.reported.empty());
}

TEST_F(SAXXMLReader60, Parse_FatalErrorIsTheLastCallback) {
  struct Case {
    const char* name;
    std::string xml;
    HRESULT code;
    int line;
  };
  const Case cases[] = {
      {"mismatched tag", "<r>\n<a>\n</b>\n</r>", KVXML_E_NOT_WELL_FORMED, 3},
      {"truncated", "<r>\n<a>", KVXML_E_NOT_WELL_FORMED, 2},
      {"deep nesting", Nested(300), KVXML_E_LIMIT, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    ISAXXMLReaderPtr reader = NewReader(r);
    EXPECT_EQ(Parse(reader, c.xml), c.code);
    // Guards reported[0] below and also states the rule that one fatal error is told once, however
    // much is wrong after it.
    ASSERT_EQ(r.reported.size(), 1u);
    EXPECT_EQ(r.reported[0].kind, L"fatal");
    EXPECT_EQ(r.reported[0].code, c.code);
    EXPECT_FALSE(r.reported[0].message.empty());
    // libxml2 ends its own messages with a line break; the handler must get the text without it.
    EXPECT_NE(r.reported[0].message.back(), L'\n');
    if (c.line) {
      EXPECT_EQ(r.reported[0].line, c.line);
    }
    EXPECT_EQ(r.events.back(), L"fatal");  // nothing after it, endDocument included
  }
}

TEST_F(SAXXMLReader60, Parse_RefusedExternalLoadIsAWarning) {
  Recorder r;
  ISAXXMLReaderPtr reader = NewReader(r);
  EXPECT_EQ(Parse(reader, "<!DOCTYPE r [<!ENTITY s SYSTEM \"file:///etc/passwd\">]>\n<r>[&s;]</r>"),
            S_OK);
  // The external entity is refused, but the document is still read to its end: the code comes with
  // a warning, and the parse itself answers S_OK.
  ASSERT_EQ(r.reported.size(), 1u);
  EXPECT_EQ(r.reported[0].kind, L"warning");
  EXPECT_EQ(r.reported[0].code, KVXML_E_ACCESS_DENIED);
  EXPECT_NE(r.reported[0].message.find(L"/etc/passwd"), std::wstring::npos);
  // The brackets mark the place of the reference. Nothing of the file shows between them, and they
  // stay two entries because the recorder joins only neighbouring text and the warning comes in
  // between.
  EXPECT_EQ(r.events, (std::vector<std::wstring>{L"locator", L"startDocument", L"start r q=r uri=",
                                                 L"chars [", L"warning", L"chars ]", L"end r",
                                                 L"endDocument"}));
}

// Entity expansion ends the parse with a limit error, quickly and with bounded memory.
TEST_F(SAXXMLReader60, Parse_EntityExpansionIsBounded) {
  struct Case {
    const char* file;
    // A part of the expected message. All three files end with the same code, so the text is what
    // tells which of the limits stopped the parse.
    const wchar_t* message_part;
  };
  const Case cases[] = {
      {"billion-laughs.xml", L"entity reference loop"},
      {"quadratic.xml", L"entity expansion"},
      {"deep-nesting.xml", L"depth"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Recorder r;
    ISAXXMLReaderPtr reader = NewReader(r);
    const auto start = std::chrono::steady_clock::now();
    const std::string path = kvtest::DataDir() + "/hostile/" + c.file;
    // The files are parsed where they lie in the data directory; Parse would need their content as
    // a string first.
    EXPECT_EQ(reader->parseURL(kvtest::Wide(path).c_str()), KVXML_E_LIMIT);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
              10.0);  // a hang guard, not a speed target
    ASSERT_EQ(r.reported.size(), 1u);
    EXPECT_EQ(r.reported[0].kind, L"fatal");
    EXPECT_NE(r.reported[0].message.find(c.message_part), std::wstring::npos)
        << kvtest::Utf8(r.reported[0].message);
    EXPECT_EQ(r.events.back(), L"fatal");
  }
}

TEST_F(SAXXMLReader60, Parse_MissingFileIsAFatalError) {
  Recorder r;
  ISAXXMLReaderPtr reader = NewReader(r);
  EXPECT_EQ(reader->parseURL(WPath("missing.xml").c_str()), KVXML_E_FILE_NOT_FOUND);
  ASSERT_EQ(r.reported.size(), 1u);
  EXPECT_EQ(r.reported[0].kind, L"fatal");
  EXPECT_EQ(r.reported[0].code, KVXML_E_FILE_NOT_FOUND);
  // The locator is handed over before the file is opened, so the error has a locator to go with
  // it. startDocument is not told, as there is no document yet.
  EXPECT_EQ(r.events, (std::vector<std::wstring>{L"locator", L"fatal"}));
}

TEST_F(SAXXMLReader60, Parse_WarningsLetTheParseGoOn) {
  Recorder r;
  ISAXXMLReaderPtr reader = NewReader(r);
  EXPECT_EQ(Parse(reader, "<?xml version=\"1.1\"?>\n<r/>"), S_OK);
  ASSERT_EQ(r.reported.size(), 1u);
  EXPECT_EQ(r.reported[0].kind, L"warning");
  // The warning about version 1.1 does not count as a failure: the code is S_OK and the document's
  // end is still told.
  EXPECT_EQ(r.events.back(), L"endDocument");
}

TEST_F(SAXXMLReader60, Locator_LinesBeyond65535) {
  std::string xml = "<r>\n";
  for (int i = 0; i < 70000; ++i) xml += "<a/>\n";
  xml += "<b></c>\n</r>\n";  // line 70002
  Recorder r;
  ISAXXMLReaderPtr reader = NewReader(r);
  EXPECT_EQ(Parse(reader, xml), KVXML_E_NOT_WELL_FORMED);
  ASSERT_EQ(r.reported.size(), 1u);
  EXPECT_EQ(r.reported[0].line, 70002);
  EXPECT_GT(r.reported[0].column, 1);
}

TEST_F(SAXXMLReader60, Validate_ValidAndInvalidFiles) {
  struct Case {
    const char* name;
    const char* xml;
    // 0 or 1, never more: a violation ends the parse, so a second one cannot be reported. `line`
    // and `message_part` have no meaning when it is 0.
    int errors;
    int line;
    const wchar_t* message_part;
  };
  const Case cases[] = {
      {"valid", "<parts><part name=\"a\" count=\"1\"><face>1</face></part></parts>", 0, 0, L""},
      // The schema location hint names another schema; it is never opened.
      {"hint ignored",
       "<parts xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
       "xsi:noNamespaceSchemaLocation=\"broken.xsd\"/>",
       0, 0, L""},
      {"bad value", "<parts>\n<part name=\"a\" count=\"many\"/>\n</parts>", 1, 2, L"count"},
      // Two violations: only the first is reported, and the parse ends there.
      {"first error only",
       "<parts>\n<part name=\"a\" count=\"1\"/>\n<part count=\"x\"/>\n<wrong/>\n</parts>", 1, 3,
       L"count"},
      {"unexpected element", "<parts>\n<face/>\n</parts>", 1, 2, L"face"},
  };
  // One cache serves every case, so a document that failed must leave no trace in the schema that
  // the next case uses.
  IXMLDOMSchemaCollectionPtr cache = NewCache(Schema("parts.xsd"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    ISAXXMLReaderPtr reader = NewReader(r);
    Validate(reader, cache);
    const HRESULT hr = Parse(reader, c.xml);
    // Has to hold before reported[0] is read, and gives the exact number, so a second report for
    // the document with two violations would fail here.
    ASSERT_EQ(static_cast<int>(r.reported.size()), c.errors);
    if (c.errors == 0) {
      EXPECT_EQ(hr, S_OK);
      EXPECT_EQ(r.events.back(), L"endDocument");
      continue;
    }
    EXPECT_EQ(hr, KVXML_E_SCHEMA_VIOLATION);
    EXPECT_EQ(r.reported[0].kind, L"error");
    EXPECT_EQ(r.reported[0].code, KVXML_E_SCHEMA_VIOLATION);
    EXPECT_EQ(r.reported[0].line, c.line);
    EXPECT_GT(r.reported[0].column, 0);
    EXPECT_NE(r.reported[0].message.find(c.message_part), std::wstring::npos)
        << kvtest::Utf8(r.reported[0].message);
    // The report is the last event, so neither the end tags nor endDocument were told after it.
    EXPECT_EQ(r.events.back(), L"error");
  }
}

// Settings a handler makes while it is told of the document element hold from that element on:
// a schema turned on there judges the document as one given before the parse does, and the
// element events turned off there are not called again.
TEST_F(SAXXMLReader60, Validate_SchemaGivenAtTheDocumentElement) {
  struct Case {
    const char* name;
    const char* schema;
    const char* xml;
  };
  const Case cases[] = {
      {"valid", "parts.xsd", "<parts><part name=\"a\" count=\"1\"><face>1</face></part></parts>"},
      {"bad value", "parts.xsd", "<parts>\n<part name=\"a\" count=\"many\"/>\n</parts>"},
      {"bad root", "parts.xsd", "<model>\n<part/>\n</model>"},
      {"text in the root", "parts.xsd",
       "<parts>\n  x&amp;y  <part name=\"a\" count=\"1\"/></parts>"},
      {"schema that does not compile", "broken.xsd", "<parts>\n<part/>\n</parts>"},
      {"text in pieces, then a wrong element", "parts.xsd",
       "<parts><part name=\"a\" count=\"1\"><face>&#x31;2</face>\n<face>3</face><nope/></part>"
       "</parts>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The broken schema already fails when it is added. The case goes on all the same, since the
    // parse must then report that failure at the same place in both runs.
    const HRESULT added = std::string(c.schema) == "parts.xsd" ? S_OK : KVXML_E_SCHEMA_LOAD;
    IXMLDOMSchemaCollectionPtr cache = NewCache(Schema(c.schema), added);
    // The reference run: schema and validation are set before the parse starts. Its result and its
    // reports are what the second run has to match, so the cases need no expected values of their
    // own.
    Recorder before;
    ISAXXMLReaderPtr first = NewReader(before);
    Validate(first, cache);
    const HRESULT expected = Parse(first, c.xml);

    Recorder late;
    ISAXXMLReaderPtr reader = NewReader(late);
    // Runs inside the first startElement, when the parser has already read the root's start tag.
    // The root itself must still be judged, as the "bad root" case checks, even though the schema
    // arrives with that very element.
    late.at_first_start = [&] {
      EXPECT_EQ(reader->putFeature(L"element-events", VARIANT_FALSE), S_OK);
      EXPECT_EQ(reader->putFeature(L"character-data", VARIANT_FALSE), S_OK);
      Validate(reader, cache);
    };
    EXPECT_EQ(Parse(reader, c.xml), expected);
    // Guards the loop, which indexes both vectors with one counter, and catches a report that came
    // twice or got lost in the late run.
    ASSERT_EQ(late.reported.size(), before.reported.size());
    for (std::size_t i = 0; i < late.reported.size(); ++i) {
      EXPECT_EQ(late.reported[i].kind, before.reported[i].kind);
      EXPECT_EQ(late.reported[i].code, before.reported[i].code);
      EXPECT_EQ(late.reported[i].message, before.reported[i].message);
      EXPECT_EQ(late.reported[i].line, before.reported[i].line);
      EXPECT_EQ(late.reported[i].column, before.reported[i].column);
    }
    // Only the document element's start is told.
    EXPECT_EQ(std::count_if(late.events.begin(), late.events.end(),
                            [](const std::wstring& e) {
                              // The space after each word matters: it keeps "endDocument",
                              // "endPrefix m" and "startDocument" out of the count.
                              return e.compare(0, 4, L"end ") == 0 ||
                                     e.compare(0, 6, L"start ") == 0;
                            }),
              1);
  }
}

TEST_F(SAXXMLReader60, SchemaCache_FailedSchemasAreReportedByTheParse) {
  struct Case {
    const char* schema;
    const wchar_t* message_part;
  };
  const Case cases[] = {
      {"broken.xsd", L"NoSuchType"},
      {"escape.xsd", L"outside.xsd"},  // includes are allowed only beside the schema
      {"missing.xsd", L"missing.xsd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schema);
    // The add fails, but the cache remembers why. The parse below gets that reason and reports it,
    // so a program that ignored the result of add still learns of the failure.
    IXMLDOMSchemaCollectionPtr cache = NewCache(Schema(c.schema), KVXML_E_SCHEMA_LOAD);
    Recorder r;
    ISAXXMLReaderPtr reader = NewReader(r);
    Validate(reader, cache);
    // The document itself is well formed and plain, so the failure can come from nothing but the
    // schema.
    EXPECT_EQ(Parse(reader, "<parts/>"), KVXML_E_SCHEMA_LOAD);
    ASSERT_EQ(r.reported.size(), 1u);
    EXPECT_EQ(r.reported[0].kind, L"error");
    EXPECT_EQ(r.reported[0].code, KVXML_E_SCHEMA_LOAD);
    EXPECT_NE(r.reported[0].message.find(c.message_part), std::wstring::npos)
        << kvtest::Utf8(r.reported[0].message);
    // The schema is looked at before the document is announced: startDocument is missing, and the
    // failure is an "error" and not a "fatal".
    EXPECT_EQ(r.events, (std::vector<std::wstring>{L"locator", L"error"}));
  }
}

TEST_F(SAXXMLReader60, SchemaCache_RecompilesAChangedSchema) {
  const std::string path = Path("s.xsd");
  kvtest::WriteFile(path,
                    "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\">"
                    "<xs:element name=\"a\"/></xs:schema>");
  {
    // The inner block releases this cache and reader before the schema changes, so the second half
    // works with new objects on the same path. If a compilation were found again by its path
    // alone, `<a/>` would still be accepted there.
    IXMLDOMSchemaCollectionPtr cache = NewCache(path);
    Recorder r;
    ISAXXMLReaderPtr reader = NewReader(r);
    Validate(reader, cache);
    EXPECT_EQ(Parse(reader, "<a/>"), S_OK);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a new modification time
  kvtest::WriteFile(path,
                    "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\">"
                    "<xs:element name=\"b\"/></xs:schema>");
  IXMLDOMSchemaCollectionPtr cache = NewCache(path);
  Recorder r;
  ISAXXMLReaderPtr reader = NewReader(r);
  Validate(reader, cache);
  // The changed schema declares only the element b, so the document that was valid above is now
  // refused.
  EXPECT_EQ(Parse(reader, "<a/>"), KVXML_E_SCHEMA_VIOLATION);
}

TEST_F(SAXXMLReader60, SchemaCache_SeesAChangedIncludedSchemaOfTheSameSizeAndTime) {
  // The included type changes from any digits to one digit: the same size, and the
  // modification time put back, in place (its change time differs) or by a replacement (its
  // inode differs).
  const std::string types = Path("types.xsd");
  // Both patterns used below, "[0-9]+" and "[0-9]?", are six characters long, which keeps the file
  // size equal. The value 42 tells them apart: it matches the first and is one digit too long for
  // the second.
  auto types_text = [](const char* pattern) {
    return std::string(
               "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\">"
               "<xs:simpleType name=\"n\"><xs:restriction base=\"xs:string\">"
               "<xs:pattern value=\"") +
           pattern + "\"/></xs:restriction></xs:simpleType></xs:schema>";
  };
  kvtest::WriteFile(Path("top.xsd"),
                    "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\">"
                    "<xs:include schemaLocation=\"types.xsd\"/>"
                    "<xs:element name=\"a\" type=\"n\"/></xs:schema>");
  for (const bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "replaced" : "in place");
    // Puts the permissive pattern back at the start of each round, as the round before ended with
    // the strict one.
    kvtest::WriteFile(types, types_text("[0-9]+"));
    // Takes a new cache and a new reader at each call, so a stale answer could come only from a
    // compilation kept outside them. Only the included file changes; top.xsd stays as it is
    // throughout.
    auto verdict = [&] {
      IXMLDOMSchemaCollectionPtr cache = NewCache(Path("top.xsd"));
      Recorder r;
      ISAXXMLReaderPtr reader = NewReader(r);
      Validate(reader, cache);
      return Parse(reader, "<a>42</a>");
    };
    EXPECT_EQ(verdict(), S_OK);
    // Taken after the first verdict and before the change, so that the times can be put back
    // later.
    struct stat before;
    ASSERT_EQ(stat(types.c_str(), &before), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a later change time
    if (replace) {
      kvtest::WriteFile(Path("new.xsd"), types_text("[0-9]?"));
      // The rename puts another inode under the old name, while the other branch keeps the inode
      // and writes new content into it.
      ASSERT_EQ(rename(Path("new.xsd").c_str(), types.c_str()), 0);
    } else {
      kvtest::WriteFile(types, types_text("[0-9]?"));
    }
    // utimensat can set the access and modification times but not the change time, which the
    // system moves forward by itself. That is what still gives away the change made in place.
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, types.c_str(), times, 0), 0);
    struct stat after;
    ASSERT_EQ(stat(types.c_str(), &after), 0);
    // Size and modification time have to be equal here. If one of them differed, the second
    // verdict would not show that the change is noticed without their help.
    ASSERT_EQ(after.st_size, before.st_size);
    ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(verdict(), KVXML_E_SCHEMA_VIOLATION);
  }
}

TEST_F(SAXXMLReader60, Validate_WithoutSchemaIsAnError) {
  Recorder r;
  ISAXXMLReaderPtr reader = NewReader(r);
  EXPECT_EQ(reader->putFeature(L"schema-validation", VARIANT_TRUE), S_OK);
  // Validation was asked for but no schemas were given. The parse fails and does not pass the
  // document unchecked.
  EXPECT_EQ(Parse(reader, "<parts/>"), KVXML_E_SCHEMA_LOAD);
  ASSERT_EQ(r.reported.size(), 1u);
  EXPECT_EQ(r.reported[0].kind, L"error");
}

TEST_F(SAXXMLReader60, Settings_UnknownNamesAreRefused) {
  Recorder r;
  ISAXXMLReaderPtr reader = NewReader(r);
  EXPECT_EQ(reader->putFeature(L"no-such-feature", VARIANT_TRUE), E_INVALIDARG);
  EXPECT_EQ(reader->putProperty(L"no-such-property", _variant_t(std::int32_t{1})), E_INVALIDARG);
  // The name is known but the value is a number and not a cache object, so the type of the value
  // is checked as well as the name.
  EXPECT_EQ(reader->putProperty(L"schemas", _variant_t(std::int32_t{1})), E_INVALIDARG);
  EXPECT_EQ(reader->parseURL(nullptr), E_INVALIDARG);
}

TEST_F(SAXXMLReader60, FaultPoints_AnswerTheArmedCode) {
  Recorder r;
  ISAXXMLReaderPtr reader = NewReader(r);
  IXMLDOMSchemaCollectionPtr cache = NewCache(Schema("parts.xsd"));
  kvtest::WriteFile(Path("in.xml"), "<parts/>");
  struct Case {
    // Must match the name under which the method looks up its fault; with another name the armed
    // code would not come back and the first check below would fail.
    const char* method;
    std::function<HRESULT()> call;
  };
  const std::vector<Case> cases = {
      {"ISAXXMLReader::parseURL", [&] { return reader->parseURL(WPath("in.xml").c_str()); }},
      {"ISAXXMLReader::putFeature",
       [&] { return reader->putFeature(L"schema-validation", VARIANT_FALSE); }},
      {"ISAXXMLReader::putProperty",
       [&] { return reader->putProperty(L"schemas", _variant_t(cache.GetInterfacePtr())); }},
      {"ISAXXMLReader::putContentHandler", [&] { return reader->putContentHandler(&r); }},
      {"ISAXXMLReader::putErrorHandler", [&] { return reader->putErrorHandler(&r); }},
      {"IXMLDOMSchemaCollection::add",
       [&] {
         return cache->add(_bstr_t(L"").GetBSTR(),
                           _variant_t(kvtest::Wide(Schema("parts.xsd")).c_str()));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    KvComFault::FailMethod(c.method, E_ACCESSDENIED);
    // An armed fault is used up by one call: the first answers the armed code, and the second does
    // its normal work. The second call also shows that the failed one left the object usable.
    EXPECT_EQ(c.call(), E_ACCESSDENIED);
    EXPECT_EQ(c.call(), S_OK);
    KvComFault::Reset();
  }
  // A fault in a call the handler makes back into the parser reaches the handler.
  Recorder attributes_user;
  ISAXXMLReaderPtr second = NewReader(attributes_user);
  // The document has one element, so the recorder asks for the number of attributes once and gets
  // the armed failure. It stores that in length_hr and answers S_OK, which is why the parse still
  // succeeds.
  KvComFault::FailMethod("ISAXAttributes::getLength", E_FAIL);
  EXPECT_EQ(second->parseURL(WPath("in.xml").c_str()), S_OK);
  EXPECT_EQ(attributes_user.length_hr, E_FAIL);
}

TEST_F(SAXXMLReader60, Threads_ValidateAtTheSameTime) {
  std::string valid = "<parts>";
  for (int i = 0; i < 500; ++i)
    valid += "<part name=\"p" + std::to_string(i) + "\" count=\"" + std::to_string(i) +
             "\"><face>1</face><face>2</face></part>";
  valid += "</parts>";
  // The same document with one fault near its end, so that the invalid runs do nearly as much work
  // as the valid ones. The offset 7 skips `count="`: the last value, 499, becomes z99, which is no
  // number.
  std::string invalid = valid;
  invalid.replace(invalid.rfind("count=\"") + 7, 1, "z");
  kvtest::WriteFile(Path("valid.xml"), valid);
  kvtest::WriteFile(Path("invalid.xml"), invalid);
  const std::wstring files[2] = {WPath("valid.xml"), WPath("invalid.xml")};
  const std::wstring schema = kvtest::Wide(Schema("parts.xsd"));
  // One vector per thread, all made before the threads start. Each thread appends to its own
  // alone, so no lock is needed, and they are read after the joins.
  std::vector<std::vector<HRESULT>> results(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop changes it while the threads run; the rest is
    // shared by reference and outlives them, since all are joined below.
    threads.emplace_back([&, t] {
      CoInitialize(nullptr);
      for (int round = 0; round < 10; ++round) {
        // Declared inside the loop, so both objects are released at the end of each round and none
        // is left when CoUninitialize is called.
        IXMLDOMSchemaCollectionPtr cache;
        ISAXXMLReaderPtr reader;
        cache.CreateInstance(KV_UUIDOF(KVXML::XMLSchemaCache60));
        reader.CreateInstance(KV_UUIDOF(KVXML::SAXXMLReader60));
        cache->add(nullptr, _variant_t(schema.c_str()));
        reader->putFeature(L"schema-validation", VARIANT_TRUE);
        reader->putProperty(L"schemas", _variant_t(cache.GetInterfacePtr()));
        // Neighbouring threads take different files in the same round: in round 0, threads 0 and 2
        // read the valid file while 1 and 3 read the invalid one, and the next round swaps them.
        // Valid and invalid documents thus meet in the same schema at the same time.
        results[t].push_back(reader->parseURL(files[(t + round) % 2].c_str()));
      }
      CoUninitialize();
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 4; ++t) {
    SCOPED_TRACE(t);
    // A thread that stopped early would leave fewer results, and the loop below would read past
    // their end.
    ASSERT_EQ(results[t].size(), 10u);
    for (int round = 0; round < 10; ++round)
      EXPECT_EQ(results[t][round], (t + round) % 2 ? KVXML_E_SCHEMA_VIOLATION : S_OK);
  }
}

// ---------------------------------------------------------------------------------------------
// Sources: the bytes of an input read once.

namespace {

// The `false` makes the pointer take over the reference that the create function returned; adding
// another would leak the source. Creating a source for a missing file succeeds too, and the
// failure comes when it is parsed.
_com_ptr_t<ISequentialStream> FileSource(const std::wstring& path) {
  ISequentialStream* raw = nullptr;
  EXPECT_EQ(KVXML::CreateFileSource(path.c_str(), &raw), S_OK);
  return _com_ptr_t<ISequentialStream>(raw, false);
}

// A stream of another component's: read like any stream, never taken for one of ours.
class ForeignStream final : public ISequentialStream {
 public:
  HRESULT QueryInterface(const IID& iid, void** out) override {
    // Answers for the plain stream interfaces and nothing else. A question for an interface that
    // marks the parser's own sources gets E_NOINTERFACE, which is how a foreign object can be told
    // from them.
    if (!(iid == KV_UUIDOF(IUnknown)) && !(iid == KV_UUIDOF(ISequentialStream))) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    *out = static_cast<ISequentialStream*>(this);
    return S_OK;
  }
  // Fixed counts as in Recorder: the stream stands on the test's stack, and no Release may delete
  // it.
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  // Success with zero bytes is how a stream says that it has reached its end, so a caller that did
  // read from it would see empty input.
  HRESULT Read(void*, ULONG, ULONG* done) override {
    if (done) *done = 0;
    return S_OK;
  }
  HRESULT Write(const void*, ULONG, ULONG* done) override {
    if (done) *done = 0;
    return E_NOTIMPL;
  }
};

}  // namespace

TEST_F(SAXXMLReader60, Source_OnlyOurOwnSourcesAndCachesAreTakenForThem) {
  kvtest::WriteFile(Path("doc.xml"), "<parts/>");
  IXMLDOMSchemaCollectionPtr cache = NewCache(Schema("parts.xsd"));
  _com_ptr_t<ISequentialStream> source = FileSource(WPath("doc.xml"));
  ForeignStream foreign;
  Recorder r;
  ISAXXMLReaderPtr other = NewReader(r);
  ISequentialStream* validating = nullptr;
  // `foreign` has the right static type, so the refusal must come from a check at run time. The
  // out pointer has to stay null, or a caller might release something it was not given.
  EXPECT_EQ(KVXML::CreateValidatingSource(&foreign, cache, &validating), E_INVALIDARG);
  EXPECT_EQ(validating, nullptr);
  EXPECT_EQ(KVXML::CreateValidatingSource(source, nullptr, &validating), E_INVALIDARG);
  ASSERT_EQ(KVXML::CreateValidatingSource(source, cache, &validating), S_OK);
  ASSERT_NE(validating, nullptr);
  // The create call returned a reference in a raw pointer, so it is given back by hand.
  validating->Release();
  // Another of our objects is no schema cache.
  ISAXXMLReaderPtr reader = NewReader(r);
  // The reader is a valid object of this library, passed as IUnknown just as a cache could be, so
  // the type of the variant alone does not give it away.
  EXPECT_EQ(reader->putProperty(L"schemas", _variant_t(static_cast<IUnknown*>(other))),
            E_INVALIDARG);
  EXPECT_EQ(reader->putProperty(L"schemas", _variant_t(cache.GetInterfacePtr())), S_OK);
}

TEST_F(SAXXMLReader60, Source_EveryParseReadsTheBytesReadOnce) {
  kvtest::WriteFile(Path("doc.xml"), "<r><first/></r>");
  // Made before the file changes: from here on the content `<first/>` must be found, whatever the
  // path leads to later.
  _com_ptr_t<ISequentialStream> source = FileSource(WPath("doc.xml"));
  // The file is replaced, then rewritten in place: neither reaches the source.
  kvtest::WriteFile(Path("other.xml"), "<r><second/></r>");
  ASSERT_EQ(rename(Path("other.xml").c_str(), Path("doc.xml").c_str()), 0);
  kvtest::WriteFile(Path("doc.xml"), "<r><third/></r>");
  // Two passes, each with a SAX parse and a DOM load, read the one source four times. This shows
  // that a read does not use it up and that both kinds of parser accept it.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    Recorder r;
    ISAXXMLReaderPtr reader = NewReader(r);
    EXPECT_EQ(reader->parse(_variant_t(static_cast<IUnknown*>(source.GetInterfacePtr()))), S_OK);
    EXPECT_NE(std::find(r.events.begin(), r.events.end(), L"start first q=first uri="),
              r.events.end());
    KVXML::IXMLDOMDocumentPtr doc = NewDocument();
    VARIANT_BOOL success = VARIANT_FALSE;
    EXPECT_EQ(doc->load(_variant_t(static_cast<IUnknown*>(source.GetInterfacePtr())), &success),
              S_OK);
    EXPECT_EQ(kvxmltest::Children(kvxmltest::Root(doc)),
              (std::vector<std::wstring>{L"element:first"}));
  }
  // A file that cannot be opened gives the failure a parse of its path gives.
  Recorder r;
  ISAXXMLReaderPtr reader = NewReader(r);
  // FileSource expects S_OK here as well: the missing file does not show until the parse, which
  // then reports it with the path in the message.
  _com_ptr_t<ISequentialStream> missing = FileSource(WPath("missing.xml"));
  EXPECT_EQ(reader->parse(_variant_t(static_cast<IUnknown*>(missing.GetInterfacePtr()))),
            KVXML_E_FILE_NOT_FOUND);
  ASSERT_EQ(r.reported.size(), 1u);
  EXPECT_EQ(r.reported[0].message,
            L"cannot open the file \"" + WPath("missing.xml") + L"\": no such file");
}

TEST_F(SAXXMLReader60, Source_StreamedFileKeepsOnlyWhatItsFirstParseRead) {
  // Larger than what a first parse keeps: the second parse reads the rest from the file opened
  // at first, though the path names another file by then; a third parse has nothing left.
  const std::string big = "<r><first/>" + std::string(200000, 'x') + "</r>";
  kvtest::WriteFile(Path("big.xml"), big);
  ISequentialStream* raw = nullptr;
  // Unlike the sources above, this one does not hold the whole file for every parse. It allows a
  // first parse that stops early and then one full parse.
  ASSERT_EQ(KVXML::CreateFileStreamSource(WPath("big.xml").c_str(), &raw), S_OK);
  _com_ptr_t<ISequentialStream> source(raw, false);
  const _variant_t source_v(static_cast<IUnknown*>(source.GetInterfacePtr()));
  {
    Recorder r;
    // Stops the first parse at the root's start tag, long before the 200,000 characters of text
    // are through.
    r.fail_at = L"start r";
    ISAXXMLReaderPtr reader = NewReader(r);
    EXPECT_EQ(reader->parse(source_v), E_FAIL);
  }
  kvtest::WriteFile(Path("other.xml"), "<other/>");
  // From now on the path leads to `<other/>`. If the second parse opened the path again, it would
  // succeed as well, but without the text looked for below.
  ASSERT_EQ(rename(Path("other.xml").c_str(), Path("big.xml").c_str()), 0);
  {
    Recorder r;
    ISAXXMLReaderPtr reader = NewReader(r);
    EXPECT_EQ(reader->parse(source_v), S_OK);
    EXPECT_TRUE(r.reported.empty());
    // The text starts at index 11, after `<r>` with 3 characters and `<first/>` with 8. The
    // recorder joins the pieces, so one entry has to hold all 200,000 characters, without a gap or
    // a repeat where the kept part meets the rest of the file.
    EXPECT_NE(std::find(r.events.begin(), r.events.end(),
                        L"chars " + kvtest::Wide(big.substr(11, 200000))),
              r.events.end());
  }
  Recorder r;
  ISAXXMLReaderPtr reader = NewReader(r);
  // The full parse went past what is kept, so the start of the document is gone. The source has to
  // say so; handing out the remaining bytes would look like a damaged document.
  EXPECT_EQ(reader->parse(source_v), KVXML_E_FILE_NOT_FOUND);
  ASSERT_FALSE(r.reported.empty());
  EXPECT_NE(r.reported[0].message.find(L"was read to its end already"), std::wstring::npos)
      << kvtest::Utf8(r.reported[0].message);
}

TEST_F(SAXXMLReader60, Source_PipesAreReadToTheirEndWithinTheLimit) {
  const std::string small = "<r>" + std::string(1000, 'x') + "</r>";
  const std::string large = "<r>" + std::string(10000, 'x') + "</r>";
  // The limit holds beyond this test, so the old value is kept and set again at the end. With
  // 4,096 bytes the small document of 1,007 bytes fits, and the large one of 10,007 does not.
  const unsigned long long before = KVXML::SetStreamedInputLimit(4096);
  struct Case {
    const char* name;
    std::string bytes;
    HRESULT code;
    // Null where the parse should succeed; the same test then expects no report at all.
    const wchar_t* message_part;
  };
  const Case cases[] = {
      {"within the limit", small, S_OK, nullptr},
      {"past the limit", large, KVXML_E_LIMIT, L"is longer than 4096 bytes, the limit"},
      {"closed before the document ended", small.substr(0, 500), KVXML_E_NOT_WELL_FORMED,
       L"ended after 500 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::FifoServer fifo(Path("fifo"), {c.bytes});
    ASSERT_TRUE(fifo.Made());
    Recorder r;
    ISAXXMLReaderPtr reader = NewReader(r);
    EXPECT_EQ(reader->parseURL(WPath("fifo").c_str()), c.code);
    if (c.message_part) {
      ASSERT_EQ(r.reported.size(), 1u);
      EXPECT_EQ(r.reported[0].kind, L"fatal");
      EXPECT_NE(r.reported[0].message.find(c.message_part), std::wstring::npos)
          << kvtest::Utf8(r.reported[0].message);
      // The message has to name the pipe as well as the reason, so the user can tell which input
      // was cut off or too long.
      EXPECT_NE(r.reported[0].message.find(WPath("fifo")), std::wstring::npos);
    } else {
      EXPECT_TRUE(r.reported.empty());
    }
    EXPECT_EQ(fifo.Stop(), 1);
  }
  KVXML::SetStreamedInputLimit(before);
}

TEST_F(SAXXMLReader60, Errors_OfTheEncodingGoToTheParseNotToStandardError) {
  // Bytes that the declared encoding cannot convert, at the start and after the document
  // element's start tag.
  const std::string cases[] = {
      "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>\n<model a=\"\x82\xa0\xff\xff\xfe\"/>\n",
      "<?xml version=\"1.0\" encoding=\"ISO-2022-JP\"?>\n<model><x>\x1b$B\xff\xff</x></model>\n",
  };
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(bytes);
    kvtest::WriteFile(Path("bad.xml"), bytes);
    // Writes out what was buffered earlier, so that it does not land in the capture file and look
    // like output of the parse.
    fflush(stderr);
    // The descriptor itself is redirected and not the stream, so text that a library writes to
    // descriptor 2 directly is caught too. The copy is needed to bring the real standard error
    // back.
    const int saved = dup(2);
    const int capture = open(Path("stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(capture, 0);
    dup2(capture, 2);
    close(capture);
    Recorder r;
    ISAXXMLReaderPtr reader = NewReader(r);
    const HRESULT parsed = reader->parseURL(WPath("bad.xml").c_str());
    KVXML::IXMLDOMDocumentPtr doc;
    VARIANT_BOOL success = VARIANT_TRUE;
    // The same bytes go through the DOM loader as well, while the capture is still on: neither of
    // the two ways may print.
    LoadFile(doc, Path("bad.xml"), &success);
    // Has to come before the descriptor is put back; otherwise text still in the buffer would go
    // to the real standard error and the capture would seem empty.
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    EXPECT_EQ(kvtest::ReadFile(Path("stderr.txt")), "");
    EXPECT_EQ(parsed, KVXML::KVXML_E_ENCODING);
    ASSERT_FALSE(r.reported.empty());
    EXPECT_EQ(r.reported[0].kind, L"fatal");
    EXPECT_NE(r.reported[0].message.find(L"conversion failed"), std::wstring::npos)
        << kvtest::Utf8(r.reported[0].message);
    EXPECT_EQ(success, VARIANT_FALSE);
    // Both parsers must give the code for encodings and not the general one for text that is not
    // well formed.
    EXPECT_EQ(ErrorOf(doc).code, KVXML::KVXML_E_ENCODING);
  }
}

// The cache's "trusted-patterns" feature admits a refused pattern for the schemas added after
// it; one compilation serves trusted and untrusted caches, and each keeps its own verdict.
TEST_F(SAXXMLReader60, SchemaCache_TrustedPatternsFeature) {
  kvtest::WriteFile(
      Path("mail.xsd"),
      "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\"><xs:element "
      "name=\"m\"><xs:simpleType><xs:restriction base=\"xs:string\"><xs:pattern "
      "value=\"\\S+@\\S+\"/></xs:restriction></xs:simpleType></xs:element></xs:schema>");
  // Reaches the cache's settings through a second interface and returns the result of putFeature
  // for the caller to judge. QueryInterface returned a reference in a raw pointer, so it is
  // released here.
  const auto trusting = [](IXMLDOMSchemaCollectionPtr& cache, const wchar_t* name) {
    void* raw = nullptr;
    EXPECT_EQ(cache->QueryInterface(KV_UUIDOF(KVXML::ISchemaCacheSettings), &raw), S_OK);
    auto* settings = static_cast<KVXML::ISchemaCacheSettings*>(raw);
    const HRESULT set = settings->putFeature(name, VARIANT_TRUE);
    settings->Release();
    return set;
  };
  struct Step {
    bool trusted;
    HRESULT added;
    HRESULT parsed;
  };
  // Untrusted first (compiled, refused), trusted (the same compilation, admitted), untrusted
  // again: still refused.
  const Step steps[] = {{false, KVXML::KVXML_E_SCHEMA_LOAD, KVXML::KVXML_E_SCHEMA_LOAD},
                        {true, S_OK, S_OK},
                        {false, KVXML::KVXML_E_SCHEMA_LOAD, KVXML::KVXML_E_SCHEMA_LOAD}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.trusted ? "trusted" : "not trusted");
    IXMLDOMSchemaCollectionPtr cache;
    ASSERT_EQ(cache.CreateInstance(KV_UUIDOF(KVXML::XMLSchemaCache60)), S_OK);
    if (step.trusted) {
      // Has to happen before the add below, as the feature counts for schemas added after it.
      EXPECT_EQ(trusting(cache, L"trusted-patterns"), S_OK);
    }
    EXPECT_EQ(cache->add(_bstr_t(L"").GetBSTR(), _variant_t(WPath("mail.xsd").c_str())),
              step.added);
    Recorder r;
    ISAXXMLReaderPtr reader = NewReader(r);
    Validate(reader, cache);
    // The value a@b matches the pattern, so the schema is the only thing that can make this parse
    // fail. The third step shows that admitting the pattern in a trusting cache did not open it to
    // the others.
    EXPECT_EQ(Parse(reader, "<m>a@b</m>"), step.parsed);
  }
  IXMLDOMSchemaCollectionPtr cache;
  ASSERT_EQ(cache.CreateInstance(KV_UUIDOF(KVXML::XMLSchemaCache60)), S_OK);
  // A name that is merely close to the real one is refused, and so is a null name; neither may
  // pass silently, as the caller would believe the feature was on.
  EXPECT_EQ(trusting(cache, L"trusted"), E_INVALIDARG);
  EXPECT_EQ(trusting(cache, nullptr), E_INVALIDARG);
}

TEST_F(SAXXMLReader60, SchemaCache_RefusesPatternsOfUnboundedMatchingTime) {
  // Each pattern against a hostile value of 64 KB (4 KB for the first), in a child under a
  // time and address-space limit: refused patterns end at once with the limit's error; the
  // others are matched in bounded time.
  struct Case {
    std::string pattern;
    std::size_t length;
    // Refused patterns must fail when the schema is added. The others are compiled and must then
    // find the value invalid, within the time allowed.
    bool refused;
  };
  const Case cases[] = {
      {"(a*)*(a*)*(a*)*c", 4096, true},
      {"a*a*c", 65536, true},
      {"(a|aa)*c", 65536, true},
      {"a*[a-z]*c", 65536, true},
      {"[a-c]+x?[a-z]*", 65536, true},
      {"0|1", 65536, false},
      {"[0-9]+", 65536, false},
      {"[A-Z]+[0-9]+", 65536, false},
      {"[0-9]+(\\.[0-9]+)?", 65536, false},
      {"[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\\.[A-Za-z]{2,}", 65536, false},
      {"(a|b){1,8}c", 65536, false},
      {"(a|b)*c", 65536, false},
      {"([a-z]+\\.)?[a-z]+", 65536, false},
      {"(a+a)*c", 4096, true},
      {"(a+\\.a+)*c", 4096, true},
      // Every way through a run of a is one path of the automaton: linear.
      {"(a+b?)*c", 65536, false},
      {"([a-z]+\\.)*[a-z.]+c", 32768, true},
      {"([a-z]+\\.)*[a-z]+", 65536, false},
      {"[0-9]+(\\.[0-9]+)*", 65536, false},
      {"(a+b)*c", 65536, false},
      {"([A-Z][a-z]*,)*", 65536, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    kvtest::WriteFile(Path("p.xsd"),
                      "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\"><xs:element "
                      "name=\"r\"><xs:simpleType><xs:restriction base=\"xs:string\"><xs:pattern "
                      "value=\"" +
                          c.pattern +
                          "\"/></xs:restriction></xs:simpleType></xs:element></xs:schema>");
    // The "!" at the end fits none of the patterns, so every match has to fail at the last
    // character. That is the costly case: a matcher that goes back would try every other way to
    // split the run of a before giving up.
    kvtest::WriteFile(Path("v.xml"), "<r>" + std::string(c.length, 'a') + "!</r>");
    kvtest::hostile::Limits limits;
    // The limit for the child is wider than the 5 seconds checked below, so a slow match normally
    // shows as a failed time check, and the child is stopped only if it runs much longer. The
    // scale stretches both alike.
    limits.seconds = 20 * kvtest::hostile::kTimeScale;
    const auto started = std::chrono::steady_clock::now();
    const kvtest::hostile::ChildResult run =
        kvtest::hostile::RunBounded(limits, [&](kvtest::hostile::Report& report) {
          Recorder r;
          ISAXXMLReaderPtr reader = NewReader(r);
          IXMLDOMSchemaCollectionPtr cache;
          cache.CreateInstance(KV_UUIDOF(KVXML::XMLSchemaCache60));
          const HRESULT added =
              cache->add(_bstr_t(L"").GetBSTR(), _variant_t(WPath("p.xsd").c_str()));
          // The results leave the child as text in the report, which is why the checks below
          // compare strings. The recorder and the parser's objects exist in the child alone.
          report["added"] = std::to_string(added);
          Validate(reader, cache);
          report["parsed"] = std::to_string(reader->parseURL(WPath("v.xml").c_str()));
          report["message"] = r.reported.empty() ? "" : kvtest::Utf8(r.reported[0].message);
        });
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Checked before the report is read: a child that was stopped may have left entries out, and
    // at() would then throw.
    ASSERT_TRUE(run.Ok()) << run.Describe();
    EXPECT_LT(seconds, 5.0 * kvtest::hostile::kTimeScale);
    if (c.refused) {
      EXPECT_EQ(run.report.at("added"), std::to_string(KVXML_E_SCHEMA_LOAD));
      EXPECT_EQ(run.report.at("parsed"), std::to_string(KVXML_E_SCHEMA_LOAD));
      EXPECT_NE(run.report.at("message").find("pattern '" + c.pattern +
                                              "' can match one text along many paths"),
                std::string::npos)
          << run.report.at("message");
    } else {
      // "0" is S_OK written as text. The parse still ends with a violation, because the pattern
      // was really matched and the "!" refused.
      EXPECT_EQ(run.report.at("added"), "0");
      EXPECT_EQ(run.report.at("parsed"), std::to_string(KVXML_E_SCHEMA_VIOLATION));
    }
  }
}

// Schema documents are read through the same scan as instances: an element with more attributes
// than the parser takes fails the compilation, top schema or included one, naming the limit.
TEST_F(SAXXMLReader60, SchemaCache_SchemaDocumentsMeetTheAttributeLimit) {
  // 20,000 attributes, twice the limit of 10,000, on an annotation, an element that a schema may
  // hold without any effect on validation. Both schemas declare the element `parts`, so without
  // the limit the reason for the expected failure would be missing.
  std::string crowded = "<xs:annotation";
  for (int i = 0; i < 20000; ++i)
    crowded += " a" + std::to_string(i) + "='" + std::to_string(i) + "'";
  crowded += "/>";
  const std::string head = "<xs:schema xmlns:xs='http://www.w3.org/2001/XMLSchema'>";
  kvtest::WriteFile(Path("crowded.xsd"), head + crowded + "<xs:element name='parts'/></xs:schema>");
  // Holds the crowded element but declares nothing else; including.xsd is plain itself and fails
  // only through this file.
  kvtest::WriteFile(Path("part.xsd"), head + crowded + "</xs:schema>");
  kvtest::WriteFile(Path("including.xsd"), head +
                                               "<xs:include schemaLocation='part.xsd'/>"
                                               "<xs:element name='parts'/></xs:schema>");
  for (const char* schema : {"crowded.xsd", "including.xsd"}) {
    SCOPED_TRACE(schema);
    IXMLDOMSchemaCollectionPtr cache = NewCache(Path(schema), KVXML_E_SCHEMA_LOAD);
    Recorder r;
    ISAXXMLReaderPtr reader = NewReader(r);
    Validate(reader, cache);
    EXPECT_EQ(Parse(reader, "<parts/>"), KVXML_E_SCHEMA_LOAD);
    ASSERT_EQ(r.reported.size(), 1u);
    // The message must name the limit in both cases, also where the crowded element lies one
    // include away from the schema that was added.
    EXPECT_NE(r.reported[0].message.find(L"more than 10000 attributes"), std::wstring::npos)
        << kvtest::Utf8(r.reported[0].message);
  }
}

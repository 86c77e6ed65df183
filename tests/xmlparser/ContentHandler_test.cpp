// File: ContentHandler_test.cpp
// The no-op content handler base: its callbacks, its interfaces and its reference count, alone
// and with the error handler, as the base of a handler that overrides a few callbacks.
#include <kvxml/KVXMLContentHandler.h>

#include <functional>
#include <string>
#include <vector>

#include "KvXmlTestUtil.h"

namespace {

using KVXML::ISAXContentHandler;
using KVXML::ISAXErrorHandler;
using KVXML::ISAXLocator;
using KVXML::NoOpContentHandler;

// Adds nothing to the base, so the tests see the base's own answers. It is not an error handler,
// unlike the next class.
class Plain final : public NoOpContentHandler {};

class PlainSax final : public KVXML::NoOpSaxHandler {};

// Counts the elements; records the first error.
class Counting final : public KVXML::NoOpSaxHandler {
 public:
  int elements = 0;
  HRESULT first_error = S_OK;

  HRESULT startElement(const wchar_t*, int, const wchar_t*, int, const wchar_t*, int,
                       KVXML::ISAXAttributes*) override {
    ++elements;
    return S_OK;
  }
  // Errors and fatal errors go to the same record; warnings are not overridden, so they stay with
  // the base and leave first_error alone.
  HRESULT error(ISAXLocator*, const wchar_t*, HRESULT code) override { return Note(code); }
  HRESULT fatalError(ISAXLocator*, const wchar_t*, HRESULT code) override { return Note(code); }

 private:
  HRESULT Note(HRESULT code) {
    // S_OK doubles as the mark for nothing recorded yet, so a later error cannot replace the first
    // one.
    if (first_error == S_OK) first_error = code;
    return S_OK;
  }
};

class ContentHandlerTest : public kvxmltest::ParserTest {
 protected:
  KVXML::ISAXXMLReaderPtr NewReader() {
    KVXML::ISAXXMLReaderPtr reader;
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
    // returns void.
    EXPECT_EQ(reader.CreateInstance(KV_UUIDOF(KVXML::SAXXMLReader60)), S_OK);
    return reader;
  }
};

TEST_F(ContentHandlerTest, EveryCallbackAnswersOk) {
  PlainSax handler;
  // The calls go through the two interfaces, the way a reader reaches a handler.
  ISAXContentHandler& h = handler;
  ISAXErrorHandler& e = handler;
  const std::vector<std::function<HRESULT()>> calls = {
      [&] { return h.putDocumentLocator(nullptr); },
      [&] { return h.startDocument(); },
      [&] { return h.endDocument(); },
      [&] { return h.startPrefixMapping(L"p", 1, L"urn:x", 5); },
      [&] { return h.endPrefixMapping(L"p", 1); },
      [&] { return h.startElement(L"", 0, L"a", 1, L"a", 1, nullptr); },
      [&] { return h.endElement(L"", 0, L"a", 1, L"a", 1); },
      [&] { return h.characters(L"x", 1); },
      [&] { return h.ignorableWhitespace(L" ", 1); },
      [&] { return h.processingInstruction(L"t", 1, L"d", 1); },
      [&] { return h.skippedEntity(L"e", 1); },
      [&] { return e.error(nullptr, L"m", E_FAIL); },
      [&] { return e.fatalError(nullptr, L"m", E_FAIL); },
      [&] { return e.ignorableWarning(nullptr, L"m", E_FAIL); },
  };
  // The lambdas have no names, so the message gives the index: call 11 is error(). The three error
  // callbacks are handed E_FAIL and must still answer S_OK.
  for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i](), S_OK) << "call " << i;
  EXPECT_EQ(handler.References(), 0u);
}

TEST_F(ContentHandlerTest, AnswersItsInterfacesAndCountsTheirReferences) {
  struct Case {
    const char* name;
    IID iid;
    HRESULT plain;  // of the base alone
    HRESULT sax;    // of the one that is an error handler too
  };
  const Case cases[] = {
      {"content handler", KV_UUIDOF(ISAXContentHandler), S_OK, S_OK},
      {"IUnknown", KV_UUIDOF(IUnknown), S_OK, S_OK},
      {"error handler", KV_UUIDOF(ISAXErrorHandler), E_NOINTERFACE, S_OK},
      {"reader", KV_UUIDOF(KVXML::ISAXXMLReader), E_NOINTERFACE, E_NOINTERFACE},
  };
  Plain plain;
  PlainSax sax;
  for (const Case& c : cases) {
    // The casts give both list entries one pointer type, which the braced list needs and which
    // lets the handler be compared with &plain below.
    for (NoOpContentHandler* handler :
         {static_cast<NoOpContentHandler*>(&plain), static_cast<NoOpContentHandler*>(&sax)}) {
      const HRESULT expected = handler == &plain ? c.plain : c.sax;
      const ULONG before = handler->References();
      // Starting from a non-null value proves that a refused query sets the pointer to null
      // itself.
      void* out = &plain;  // overwritten either way
      EXPECT_EQ(handler->QueryInterface(c.iid, &out), expected) << c.name;
      if (expected == S_OK) {
        EXPECT_NE(out, nullptr) << c.name;
        EXPECT_EQ(handler->References(), before + 1) << c.name;
        // Release returns the count that is left, so with before at 0 the query raises it to 1 and
        // this brings it back to 0. Each case thus starts from a balanced count.
        EXPECT_EQ(static_cast<IUnknown*>(out)->Release(), before) << c.name;
      } else {
        EXPECT_EQ(out, nullptr) << c.name;
        EXPECT_EQ(handler->References(), before) << c.name;
      }
    }
  }
  // The failed query must take no reference, since the next AddRef is expected to return 1.
  EXPECT_EQ(plain.QueryInterface(KV_UUIDOF(IUnknown), nullptr), E_POINTER);
  EXPECT_EQ(plain.AddRef(), 1u);
  EXPECT_EQ(plain.AddRef(), 2u);
  EXPECT_EQ(plain.Release(), 1u);
  EXPECT_EQ(plain.Release(), 0u);
  EXPECT_EQ(plain.Release(), 0u);  // never below nothing: the handler is not deleted
}

TEST_F(ContentHandlerTest, ServesAParseAndIsReleasedWithTheReader) {
  kvtest::WriteFile(Path("doc.xml"),
                    "<?xml version=\"1.0\"?>\n<?pi data?>\n<a xmlns:p=\"urn:p\"><p:b>text</p:b>"
                    "<c/>  <![CDATA[x]]></a>\n");
  kvtest::WriteFile(Path("broken.xml"), "<a><b></a>");
  // Declared outside the block so that it outlives the reader, whose smart pointer lets go of it
  // at the closing brace.
  Plain plain;
  {
    KVXML::ISAXXMLReaderPtr reader = NewReader();
    ASSERT_EQ(reader->putContentHandler(&plain), S_OK);
    EXPECT_EQ(plain.References(), 1u);
    EXPECT_EQ(reader->parseURL(WPath("doc.xml").c_str()), S_OK);
  }
  EXPECT_EQ(plain.References(), 0u);

  for (const char* name : {"doc.xml", "broken.xml"}) {
    // A fresh handler for each document, so the element count and the first error start clean.
    Counting counting;
    {
      KVXML::ISAXXMLReaderPtr reader = NewReader();
      reader->putContentHandler(&counting);
      reader->putErrorHandler(&counting);
      // One reference for each role, although both are the same object.
      EXPECT_EQ(counting.References(), 2u) << name;
      // The result is not checked here because broken.xml is meant to fail; the outcome is read
      // from the handler below.
      reader->parseURL(WPath(name).c_str());
    }
    EXPECT_EQ(counting.References(), 0u) << name;
    const bool broken = std::string(name) == "broken.xml";
    // doc.xml starts a, p:b and c, which makes 3. In broken.xml a and b have both started before
    // the mismatched end tag </a> is met, which makes 2.
    EXPECT_EQ(counting.elements, broken ? 2 : 3) << name;
    EXPECT_EQ(counting.first_error, broken ? KVXML::KVXML_E_NOT_WELL_FORMED : S_OK) << name;
  }
}

}  // namespace

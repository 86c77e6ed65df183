// File: DOMDocument60_test.cpp
// The DOM document of the parser: loading, white space, navigation, attributes, encodings,
// parse errors, hostile input and fault points.
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "KvXmlTestUtil.h"

using KVXML::DOMNodeType;
using KVXML::IXMLDOMDocumentPtr;
using KVXML::IXMLDOMElementPtr;
using KVXML::IXMLDOMNodePtr;
using KVXML::IXMLDOMParseErrorPtr;
using KVXML::KVXML_E_ACCESS_DENIED;
using KVXML::KVXML_E_ENCODING;
using KVXML::KVXML_E_FILE_NOT_FOUND;
using KVXML::KVXML_E_LIMIT;
using KVXML::KVXML_E_NOT_WELL_FORMED;
using KVXML::NODE_DOCUMENT;
using KVXML::NODE_INVALID;
using KVXML::NODE_TEXT;
using kvxmltest::BaseName;
using kvxmltest::Child;
using kvxmltest::Children;
using kvxmltest::Root;
using kvxmltest::Value;

// Drives the parser's DOM through its COM interfaces and compares trees, attribute values, result
// codes and parse errors with tables of expected values. Most tests load text or a file, take the
// document element with Root and describe its child nodes with Children as strings such as
// element:a or text:x. A load that fails on its input answers S_FALSE with a false success flag,
// and the details are then read from the document's parse error. The last tests arm fault points
// by method name and load one file from several threads.
class DOMDocument60 : public kvxmltest::ParserTest {};

TEST_F(DOMDocument60, Load_WhiteSpaceRules) {
  struct Case {
    const char* xml;
    std::vector<std::wstring> children;  // of the document element
  };
  // The rule behind the rows: a text node of nothing but white space is dropped when it has
  // siblings and kept when it is the only content. Text with any other character is kept with all
  // its blanks.
  const Case cases[] = {
      // Indentation between elements is no node.
      {"<r>\n  <a/>\n  <b/>\n</r>", {L"element:a", L"element:b"}},
      // White space as the only content stays.
      {"<r>   </r>", {L"text:   "}},
      {"<r>\n\t\r\n</r>", {L"text:\n\t\n"}},  // line ends normalised by the parser
      // Text is kept exactly, blanks included.
      {"<r>  two words  </r>", {L"text:  two words  "}},
      // Adjacent pieces (references, entities) are one node.
      {"<r>a &amp; b&#x20;&lt;c&gt;</r>", {L"text:a & b <c>"}},
      // Text beside elements stays when it is not only white space.
      {"<r>x<a/> y </r>", {L"text:x", L"element:a", L"text: y "}},
      // CDATA is always kept, white space around it is not.
      {"<r> <![CDATA[ <raw> ]]> </r>", {L"cdata: <raw> "}},
      {"<r><![CDATA[   ]]></r>", {L"cdata:   "}},
      // Comments and processing instructions are nodes; blank text between them is not.
      {"<r>\n <!-- note -->\n <?app do it?>\n</r>", {L"comment: note ", L"pi:app=do it"}},
      // Empty element: no children.
      {"<r></r>", {}},
      // Blank runs that end at a tag, however they were read: dropped beside elements, kept as
      // the only content.
      {"<r><a/>   </r>", {L"element:a"}},
      {"<r> &#32; <a/></r>", {L"element:a"}},
      {"<r>\n  text<a/>\n</r>", {L"text:\n  text", L"element:a"}},
      {"<r>\n  <a>  </a>\n</r>", {L"element:a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml);
    IXMLDOMDocumentPtr doc = Load(c.xml);
    IXMLDOMElementPtr root = Root(doc);
    // Stops here on a failed load, since the next line needs an element to list.
    ASSERT_TRUE(root);
    EXPECT_EQ(Children(root), c.children);
  }
}

// A run of blanks longer than one piece of the input (4 KB) follows the same rule.
TEST_F(DOMDocument60, Load_LongBlankRunsFollowTheWhiteSpaceRule) {
  const std::string blanks(10000, ' ');
  // 10,000 blanks span three pieces of 4 KB. The runs before and after <a> stand beside an element
  // and vanish; the one inside <a> is its only content and must come back as a single node of full
  // length, not cut at a piece boundary.
  IXMLDOMDocumentPtr doc = Load("<r>" + blanks + "<a>" + blanks + "</a>" + blanks + "</r>");
  IXMLDOMElementPtr root = Root(doc);
  ASSERT_TRUE(root);
  EXPECT_EQ(Children(root), std::vector<std::wstring>{L"element:a"});
  EXPECT_EQ(Children(kvxmltest::Child(root, L"a")),
            std::vector<std::wstring>{L"text:" + std::wstring(10000, L' ')});
}

TEST_F(DOMDocument60, Navigation_TypesNamesAndParents) {
  IXMLDOMDocumentPtr doc = Load(
      "<?xml version=\"1.0\"?>\n<!-- before -->\n<?style href=\"a.xsl\"?>\n"
      "<m:model xmlns:m=\"urn:m\"><m:item/><group><part>t</part></group></m:model>\n"
      "<!-- after -->\n");
  // The XML declaration is no node, and neither are the line ends between the top-level nodes;
  // comments and processing instructions on both sides of the root are.
  EXPECT_EQ(Children(doc),
            (std::vector<std::wstring>{L"comment: before ", L"pi:style=href=\"a.xsl\"",
                                       L"element:model", L"comment: after "}));
  DOMNodeType type = NODE_INVALID;
  EXPECT_EQ(doc->get_nodeType(&type), S_OK);
  EXPECT_EQ(type, NODE_DOCUMENT);
  EXPECT_EQ(BaseName(doc), L"#document");
  EXPECT_EQ(Value(doc), L"<null>");

  IXMLDOMElementPtr root = Root(doc);
  ASSERT_TRUE(root);
  // The default for a prefixed name: m:model answers model here, whereas getAttribute matches the
  // full name with its prefix.
  EXPECT_EQ(BaseName(root), L"model");  // prefix dropped
  EXPECT_EQ(Value(root), L"<null>");
  IXMLDOMElementPtr part = Child(Child(root, L"group"), L"part");
  ASSERT_TRUE(part);
  IXMLDOMNodePtr text;
  ASSERT_EQ(part->get_firstChild(&text), S_OK);
  EXPECT_EQ(text->get_nodeType(&type), S_OK);
  EXPECT_EQ(type, NODE_TEXT);
  EXPECT_EQ(BaseName(text), L"#text");
  // Leaves answer S_FALSE and null for what they do not have.
  IXMLDOMNodePtr none;
  // S_FALSE still counts as success for SUCCEEDED, so a caller has to look at the code or at the
  // pointer to notice that there is no node.
  EXPECT_EQ(text->get_firstChild(&none), S_FALSE);
  EXPECT_FALSE(none);
  EXPECT_EQ(text->get_nextSibling(&none), S_FALSE);
  EXPECT_FALSE(none);
  // Only elements have the element interface.
  IXMLDOMElementPtr as_element;
  EXPECT_EQ(as_element.QueryFrom(text.GetInterfacePtr()), E_NOINTERFACE);
  // Up: part -> group -> model -> the document, which is no element and has no parent.
  IXMLDOMNodePtr up;
  ASSERT_EQ(part->get_parentNode(&up), S_OK);
  EXPECT_EQ(BaseName(up), L"group");
  IXMLDOMNodePtr up2;
  ASSERT_EQ(up->get_parentNode(&up2), S_OK);
  IXMLDOMNodePtr top;
  ASSERT_EQ(up2->get_parentNode(&top), S_OK);
  EXPECT_EQ(top->get_nodeType(&type), S_OK);
  EXPECT_EQ(type, NODE_DOCUMENT);
  EXPECT_EQ(as_element.QueryFrom(top.GetInterfacePtr()), E_NOINTERFACE);
  IXMLDOMNodePtr above;
  EXPECT_EQ(top->get_parentNode(&above), S_FALSE);
  EXPECT_FALSE(above);
}

TEST_F(DOMDocument60, Nodes_OutliveTheirDocumentAndItsNextLoad) {
  // Declared outside the block so that it is the one reference left once the document pointer is
  // gone.
  IXMLDOMElementPtr kept;
  {
    IXMLDOMDocumentPtr doc = Load("<first><child>one</child></first>");
    kept = Child(Root(doc), L"child");
    kvtest::WriteFile(Path("second.xml"), "<second/>");
    // Loading again gives the same document object a new tree. The kept element still belongs to
    // the first one.
    EXPECT_EQ(doc->Load(_variant_t(WPath("second.xml").c_str())), VARIANT_TRUE);
    EXPECT_EQ(BaseName(Root(doc)), L"second");
  }
  ASSERT_TRUE(kept);
  EXPECT_EQ(Children(kept), std::vector<std::wstring>{L"text:one"});
  // Not only the node but its surroundings have to survive: the parent is still reachable although
  // nothing here held on to it.
  IXMLDOMNodePtr parent;
  ASSERT_EQ(kept->get_parentNode(&parent), S_OK);
  EXPECT_EQ(BaseName(parent), L"first");
}

TEST_F(DOMDocument60, GetAttribute_FullNameWithPrefix) {
  IXMLDOMDocumentPtr doc = Load(
      "<root xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns=\"urn:default\"\n"
      "      xsi:noNamespaceSchemaLocation=\"schemas/model.xsd\" plain=\"a &amp; &quot;b&quot;\"\n"
      "      empty=\"\" spaced=\" x\ty \" text=\"Grüße 𝄞\"/>");
  IXMLDOMElementPtr root = Root(doc);
  ASSERT_TRUE(root);
  struct Case {
    const wchar_t* name;
    HRESULT hr;
    const wchar_t* value;  // null: VT_NULL
  };
  // Names are compared as written in the file, prefix included, and namespace declarations are
  // found like other attributes. An empty value and a missing attribute differ: empty gives S_OK
  // with a string of length 0, missing gives S_FALSE with VT_NULL.
  const Case cases[] = {
      {L"xmlns:xsi", S_OK, L"http://www.w3.org/2001/XMLSchema-instance"},
      {L"xmlns", S_OK, L"urn:default"},
      {L"xsi:noNamespaceSchemaLocation", S_OK, L"schemas/model.xsd"},
      {L"noNamespaceSchemaLocation", S_FALSE, nullptr},  // the prefix is part of the name
      {L"plain", S_OK, L"a & \"b\""},
      {L"empty", S_OK, L""},
      {L"spaced", S_OK, L" x y "},  // attribute-value normalisation of the tab
      {L"text", S_OK, L"Grüße 𝄞"},
      {L"Plain", S_FALSE, nullptr},  // case-sensitive
      {L"missing", S_FALSE, nullptr},
      {L"", S_FALSE, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(kvtest::Utf8(c.name));
    _bstr_t name(c.name);
    _variant_t value;
    EXPECT_EQ(root->getAttribute(name.GetBSTR(), &value), c.hr);
    if (!c.value) {
      EXPECT_EQ(value.vt, VT_NULL);
      continue;
    }
    ASSERT_EQ(value.vt, VT_BSTR);
    // An empty BSTR may be a null pointer. SysStringLen answers 0 for null, so both forms of the
    // empty string compare equal to the expected text.
    EXPECT_EQ(std::wstring(value.bstrVal ? value.bstrVal : L"", SysStringLen(value.bstrVal)),
              c.value);
  }
}

// Elements with many attributes are looked up through an index; lookups that take turns
// between two such elements must still answer each element's own values.
TEST_F(DOMDocument60, GetAttribute_ManyAttributesTakingTurns) {
  std::string xml = "<root xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">";
  for (const char* element : {"a", "b"}) {
    xml += std::string("<") + element + " xsi:type=\"" + element + "\"";
    for (int k = 0; k < 40; ++k) {  // b lists its attributes in the reverse order
      // For a the order is n0 to n39; for b, k = 0 gives n39 and k = 39 gives n0. A position
      // remembered from one element therefore names a different attribute in the other.
      const int i = element[0] == 'a' ? k : 39 - k;
      xml += " n" + std::to_string(i) + "=\"" + element + std::to_string(i) + "\"";
    }
    xml += "/>";
  }
  IXMLDOMDocumentPtr doc = Load(xml + "</root>");
  IXMLDOMNodePtr a, b;
  ASSERT_EQ(Root(doc)->get_firstChild(&a), S_OK);
  ASSERT_EQ(a->get_nextSibling(&b), S_OK);
  IXMLDOMElementPtr elements[2];
  ASSERT_EQ(elements[0].QueryFrom(a.GetInterfacePtr()), S_OK);
  ASSERT_EQ(elements[1].QueryFrom(b.GetInterfacePtr()), S_OK);
  for (int i = 0; i < 40; ++i) {
    // The inner loop switches the element at each lookup, so an index built for a and used for b
    // shows at once: n0 must give a0 and then b0.
    for (int e = 0; e < 2; ++e) {
      const std::wstring prefix = e == 0 ? L"a" : L"b";
      _variant_t value;
      ASSERT_EQ(
          elements[e]->getAttribute(_bstr_t((L"n" + std::to_wstring(i)).c_str()).GetBSTR(), &value),
          S_OK);
      ASSERT_EQ(value.vt, VT_BSTR);
      EXPECT_EQ(std::wstring(value.bstrVal), prefix + std::to_wstring(i));
    }
  }
  _variant_t type, missing, unprefixed;
  EXPECT_EQ(elements[1]->getAttribute(_bstr_t(L"xsi:type").GetBSTR(), &type), S_OK);
  EXPECT_EQ(std::wstring(type.bstrVal), L"b");
  // The prefix counts in the indexed lookup as well: xsi:type is found, type is not.
  EXPECT_EQ(elements[1]->getAttribute(_bstr_t(L"type").GetBSTR(), &unprefixed), S_FALSE);
  // The attributes end at n39, so n40 is the first name past them.
  EXPECT_EQ(elements[0]->getAttribute(_bstr_t(L"n40").GetBSTR(), &missing), S_FALSE);
  EXPECT_EQ(missing.vt, VT_NULL);
}

TEST_F(DOMDocument60, Load_Encodings) {
  struct Case {
    const char* file;
    const wchar_t* name;
    const wchar_t* text;
  };
  // The Latin-1 row leaves out the euro sign and the clef, which ISO 8859-1 cannot express. The
  // clef lies beyond U+FFFF and takes a surrogate pair in the two UTF-16 files, so it also checks
  // that pairs are joined correctly.
  const Case cases[] = {
      {"utf16le-bom.xml", L"Grüße €𝄞", L"Zürich"},
      {"utf16be-bom.xml", L"Grüße €𝄞", L"Zürich"},
      {"utf8-bom.xml", L"Grüße €𝄞", L"Zürich"},
      {"latin1.xml", L"Grüße", L"Zürich"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    IXMLDOMDocumentPtr doc;
    VARIANT_BOOL success = VARIANT_FALSE;
    ASSERT_EQ(LoadFile(doc, kvtest::DataDir() + "/encodings/" + c.file, &success), S_OK);
    IXMLDOMElementPtr root = Root(doc);
    ASSERT_TRUE(root);
    _variant_t name;
    ASSERT_EQ(root->getAttribute(_bstr_t(L"name").GetBSTR(), &name), S_OK);
    EXPECT_EQ(std::wstring(name.bstrVal), c.name);
    EXPECT_EQ(Children(root), std::vector<std::wstring>{std::wstring(L"text:") + c.text});
  }
}

TEST_F(DOMDocument60, Load_NonAsciiPath) {
  // The name mixes an umlaut, a blank and the euro sign, so the path has to come through the
  // conversion between wide and narrow text unchanged.
  kvtest::WriteFile(Path("Prüfung €.xml"), "<r a=\"1\"/>");
  IXMLDOMDocumentPtr doc;
  VARIANT_BOOL success = VARIANT_FALSE;
  ASSERT_EQ(LoadFile(doc, Path("Prüfung €.xml"), &success), S_OK);
  EXPECT_EQ(success, VARIANT_TRUE);
  EXPECT_EQ(BaseName(Root(doc)), L"r");
}

TEST_F(DOMDocument60, Load_ErrorsGiveCodeReasonAndPosition) {
  struct Case {
    const char* name;
    std::string bytes;
    HRESULT code;
    long line;
    long column;  // 0: not checked
    const wchar_t* reason_part;
  };
  const Case cases[] = {
      {"mismatched tag", "<r>\n  <a>\n  </b>\n</r>", KVXML_E_NOT_WELL_FORMED, 3, 0,
       L"Opening and ending tag mismatch: a"},
      {"truncated", "<r><a>text", KVXML_E_NOT_WELL_FORMED, 1, 0, L""},
      {"empty file", "", KVXML_E_NOT_WELL_FORMED, 1, 0, L"empty"},
      {"no element", "<?xml version=\"1.0\"?>\n<!-- only a comment -->\n", KVXML_E_NOT_WELL_FORMED,
       0, 0, L""},
      {"two roots", "<a/><b/>", KVXML_E_NOT_WELL_FORMED, 1, 0, L"Extra content"},
      {"undeclared prefix", "<x:a/>", KVXML_E_NOT_WELL_FORMED, 1, 0, L"Namespace prefix x"},
      {"undeclared entity", "<a>&nope;</a>", KVXML_E_NOT_WELL_FORMED, 1, 0,
       L"Entity 'nope' not defined"},
      {"binary bytes", std::string("<a>\x01\x02</a>", 9), KVXML_E_NOT_WELL_FORMED, 1, 0, L""},
      {"invalid UTF-8", "<a>\xff\xfe\xfd</a>", KVXML_E_ENCODING, 1, 0, L"UTF-8"},
      {"unknown encoding", "<?xml version=\"1.0\" encoding=\"no-such-code\"?><a/>",
       KVXML_E_ENCODING, 1, 0, L"no-such-code"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::WriteFile(Path("bad.xml"), c.bytes);
    IXMLDOMDocumentPtr doc;
    // Starts as true, so that the false checked below must have been written by the load.
    VARIANT_BOOL success = VARIANT_TRUE;
    EXPECT_EQ(LoadFile(doc, Path("bad.xml"), &success), S_FALSE);
    EXPECT_EQ(success, VARIANT_FALSE);
    const Error e = ErrorOf(doc);
    EXPECT_EQ(e.code, c.code);
    EXPECT_FALSE(e.reason.empty());
    // The reason is a bare sentence: a line end at its back would break up messages that embed it.
    EXPECT_NE(e.reason.back(), L'\n');
    EXPECT_NE(e.reason.find(c.reason_part), std::wstring::npos) << kvtest::Utf8(e.reason);
    if (c.line) {
      EXPECT_EQ(e.line, c.line);
    }
    // A failed load leaves an empty document.
    IXMLDOMElementPtr root;
    EXPECT_EQ(doc->get_documentElement(&root), S_FALSE);
    EXPECT_FALSE(root);
  }
}

TEST_F(DOMDocument60, Load_MissingFileAndDirectory) {
  struct Case {
    std::string path;
    const wchar_t* reason_part;
  };
  // A missing file, a folder and an empty path share one error code; only the reason tells the
  // folder from the other two.
  const Case cases[] = {
      {Path("missing.xml"), L"no such file"},
      {Dir(), L"directory"},
      {"", L"no such file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    IXMLDOMDocumentPtr doc;
    VARIANT_BOOL success = VARIANT_TRUE;
    EXPECT_EQ(LoadFile(doc, c.path, &success), S_FALSE);
    EXPECT_EQ(success, VARIANT_FALSE);
    const Error e = ErrorOf(doc);
    EXPECT_EQ(e.code, KVXML_E_FILE_NOT_FOUND);
    EXPECT_NE(e.reason.find(c.reason_part), std::wstring::npos) << kvtest::Utf8(e.reason);
  }
  // A source that is no path is refused as an argument.
  IXMLDOMDocumentPtr doc = NewDocument();
  VARIANT_BOOL success = VARIANT_TRUE;
  // The variant holds a number. This is a mistake of the caller, not a failed load, so the answer
  // is the error E_INVALIDARG instead of S_FALSE, and the success flag is still set to false.
  EXPECT_EQ(doc->load(_variant_t(std::int32_t{3}), &success), E_INVALIDARG);
  EXPECT_EQ(success, VARIANT_FALSE);
}

TEST_F(DOMDocument60, Load_ErrorLineBeyond65535) {
  std::string xml = "<r>\n";
  for (int i = 0; i < 70000; ++i) xml += "<a/>\n";
  xml += "<b></c>\n</r>\n";  // line 70002
  kvtest::WriteFile(Path("long.xml"), xml);
  IXMLDOMDocumentPtr doc;
  VARIANT_BOOL success = VARIANT_TRUE;
  EXPECT_EQ(LoadFile(doc, Path("long.xml"), &success), S_FALSE);
  const Error e = ErrorOf(doc);
  EXPECT_EQ(e.code, KVXML_E_NOT_WELL_FORMED);
  EXPECT_EQ(e.line, 70002);
  EXPECT_GT(e.column, 0);
}

TEST_F(DOMDocument60, Load_SuccessClearsTheEarlierError) {
  kvtest::WriteFile(Path("bad.xml"), "<a>");
  kvtest::WriteFile(Path("good.xml"), "<a/>");
  // One document object takes both loads, because the point is what the second one leaves of the
  // first one's error.
  IXMLDOMDocumentPtr doc = NewDocument();
  EXPECT_EQ(doc->Load(_variant_t(WPath("bad.xml").c_str())), VARIANT_FALSE);
  EXPECT_EQ(ErrorOf(doc).code, KVXML_E_NOT_WELL_FORMED);
  EXPECT_EQ(doc->Load(_variant_t(WPath("good.xml").c_str())), VARIANT_TRUE);
  const Error e = ErrorOf(doc);
  EXPECT_EQ(e.code, 0);
  EXPECT_TRUE(e.reason.empty());
  // An impossible pointer value as the start shows that the call itself stores null when there is
  // no reason to report.
  BSTR reason = reinterpret_cast<BSTR>(1);
  EXPECT_EQ(doc->GetparseError()->get_reason(&reason), S_FALSE);
  EXPECT_EQ(reason, nullptr);
}

// Each hostile file loads or fails as stated, quickly.
TEST_F(DOMDocument60, Load_HostileInput) {
  struct Case {
    const char* file;
    HRESULT code;  // S_OK: loads
    const wchar_t* reason_part;
  };
  // The first four load with S_OK although they declare entities or a DTD. The last three must be
  // stopped by the parser's limits and report KVXML_E_LIMIT, each with a reason that names the
  // limit concerned.
  const Case cases[] = {
      // External loads are refused: the document loads without their content.
      {"external-entity.xml", S_OK, nullptr},
      {"external-parameter-entity.xml", S_OK, nullptr},
      {"external-dtd.xml", S_OK, nullptr},
      {"internal-subset.xml", S_OK, nullptr},
      {"billion-laughs.xml", KVXML_E_LIMIT, L"entity reference loop"},
      {"quadratic.xml", KVXML_E_LIMIT, L"entity expansion"},
      {"deep-nesting.xml", KVXML_E_LIMIT, L"depth"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const auto start = std::chrono::steady_clock::now();
    IXMLDOMDocumentPtr doc;
    VARIANT_BOOL success = VARIANT_FALSE;
    const HRESULT hr = LoadFile(doc, kvtest::DataDir() + "/hostile/" + c.file, &success);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 10.0);  // a hang guard, not a speed target
    const Error e = ErrorOf(doc);
    // Rows that load have a null reason_part, so they must leave the loop before the search below
    // uses it.
    if (c.code == S_OK) {
      EXPECT_EQ(hr, S_OK) << kvtest::Utf8(e.reason);
      continue;
    }
    EXPECT_EQ(hr, S_FALSE);
    EXPECT_EQ(e.code, c.code) << kvtest::Utf8(e.reason);
    EXPECT_NE(e.reason.find(c.reason_part), std::wstring::npos) << kvtest::Utf8(e.reason);
  }
}

TEST_F(DOMDocument60, Load_InternalSubsetEntitiesExpanded) {
  IXMLDOMDocumentPtr doc;
  VARIANT_BOOL success = VARIANT_FALSE;
  ASSERT_EQ(LoadFile(doc, kvtest::DataDir() + "/hostile/internal-subset.xml", &success), S_OK);
  IXMLDOMElementPtr root = Root(doc);
  ASSERT_TRUE(root);
  // The expanded entity becomes part of the ordinary text, in the content here and in the
  // attribute value below; no separate node marks where the reference stood.
  EXPECT_EQ(Children(root), std::vector<std::wstring>{L"text:hello world"});
  _variant_t greeting;
  EXPECT_EQ(root->getAttribute(_bstr_t(L"greeting").GetBSTR(), &greeting), S_OK);
  EXPECT_EQ(std::wstring(greeting.bstrVal), L"hello world");
}

TEST_F(DOMDocument60, Load_ExternalEntitiesBringNoContent) {
  IXMLDOMDocumentPtr doc;
  VARIANT_BOOL success = VARIANT_FALSE;
  ASSERT_EQ(LoadFile(doc, kvtest::DataDir() + "/hostile/external-entity.xml", &success), S_OK);
  // The refused entity leaves nothing behind, neither a text node nor a placeholder for the
  // reference.
  EXPECT_EQ(Children(Root(doc)), std::vector<std::wstring>{});  // not a line of /etc/passwd
  EXPECT_EQ(ErrorOf(doc).code, 0);
  // An entity only an unread external subset or parameter entity declares is left out as well.
  ASSERT_EQ(LoadFile(doc, kvtest::DataDir() + "/hostile/external-parameter-entity.xml", &success),
            S_OK);
  // The reference between the two letters disappears and its neighbours join into one text node,
  // ab. Leaving it out is no error, so the load still answers S_OK.
  EXPECT_EQ(Children(Root(doc)), std::vector<std::wstring>{L"text:ab"});
  // The file is written to the test's folder, away from the data files, so it has to name its
  // external subset by the full path.
  kvtest::WriteFile(Path("uses-subset.xml"),
                    "<!DOCTYPE root SYSTEM \"" + kvtest::DataDir() +
                        "/hostile/external.dtd\">\n<root>a&secret;b</root>");
  ASSERT_EQ(LoadFile(doc, Path("uses-subset.xml"), &success), S_OK);
  EXPECT_EQ(Children(Root(doc)), std::vector<std::wstring>{L"text:ab"});
}

TEST_F(DOMDocument60, Load_ExternalDtdDefaultsNotApplied) {
  IXMLDOMDocumentPtr doc;
  VARIANT_BOOL success = VARIANT_FALSE;
  ASSERT_EQ(LoadFile(doc, kvtest::DataDir() + "/hostile/external-dtd.xml", &success), S_OK);
  _variant_t injected;
  // The attribute is not written in the element itself, and a default from the external DTD must
  // not supply it, so it counts as missing.
  EXPECT_EQ(Root(doc)->getAttribute(_bstr_t(L"injected").GetBSTR(), &injected), S_FALSE);
}

TEST_F(DOMDocument60, Properties_StoredWithoutValidation) {
  // A DTD the document violates: validate-on-parse is kept but never done.
  IXMLDOMDocumentPtr doc = NewDocument();
  EXPECT_EQ(doc->put_validateOnParse(VARIANT_TRUE), S_OK);
  EXPECT_EQ(doc->put_async(VARIANT_FALSE), S_OK);
  // r is declared EMPTY but contains x, so a load that validated would fail on it.
  kvtest::WriteFile(Path("dtd.xml"), "<!DOCTYPE r [<!ELEMENT r EMPTY>]><r><x/></r>");
  EXPECT_EQ(doc->Load(_variant_t(WPath("dtd.xml").c_str())), VARIANT_TRUE);
}

TEST_F(DOMDocument60, FaultPoints_AnswerTheArmedCode) {
  // All rows share this document and its root. The row that loads again replaces the document's
  // tree, but root keeps the old one alive, so the node rows after it still work.
  IXMLDOMDocumentPtr doc = Load("<r a=\"1\"><c/></r>");
  IXMLDOMElementPtr root = Root(doc);
  ASSERT_TRUE(root);
  struct Case {
    const char* method;
    std::function<HRESULT()> call;
  };
  // The names are the keys under which the fault points are armed, so each must match its method
  // exactly. Each call uses a fresh output variable, which keeps its two runs independent.
  const std::vector<Case> cases = {
      {"IXMLDOMDocument::get_documentElement",
       [&] {
         IXMLDOMElementPtr e;
         return doc->get_documentElement(&e);
       }},
      {"IXMLDOMDocument::load",
       [&] {
         VARIANT_BOOL ok;
         return doc->load(_variant_t(WPath("doc.xml").c_str()), &ok);
       }},
      {"IXMLDOMDocument::put_validateOnParse", [&] { return doc->put_validateOnParse(0); }},
      {"IXMLDOMDocument::get_parseError",
       [&] {
         IXMLDOMParseErrorPtr e;
         return doc->get_parseError(&e);
       }},
      {"IXMLDOMNode::get_firstChild",
       [&] {
         IXMLDOMNodePtr n;
         return root->get_firstChild(&n);
       }},
      {"IXMLDOMNode::get_nextSibling",
       [&] {
         IXMLDOMNodePtr n;
         return root->get_nextSibling(&n);
       }},
      {"IXMLDOMNode::get_parentNode",
       [&] {
         IXMLDOMNodePtr n;
         return root->get_parentNode(&n);
       }},
      {"IXMLDOMNode::get_baseName",
       [&] {
         BSTR b = nullptr;
         HRESULT hr = root->get_baseName(&b);
         // Freeing null is allowed, so this line also serves the run in which the armed fault left
         // no string.
         SysFreeString(b);
         return hr;
       }},
      {"IXMLDOMNode::get_nodeType",
       [&] {
         DOMNodeType t;
         return root->get_nodeType(&t);
       }},
      {"IXMLDOMNode::get_nodeValue",
       [&] {
         _variant_t v;
         return root->get_nodeValue(&v);
       }},
      {"IXMLDOMElement::getAttribute",
       [&] {
         _variant_t v;
         return root->getAttribute(_bstr_t(L"a").GetBSTR(), &v);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    KvComFault::FailMethod(c.method, E_OUTOFMEMORY);
    EXPECT_EQ(c.call(), E_OUTOFMEMORY);
    // S_FALSE passes here too, as it must for the root, which has no next sibling.
    EXPECT_TRUE(SUCCEEDED(c.call()));  // armed for one call only
    // Clears the fault state so that nothing armed for one method reaches the next row.
    KvComFault::Reset();
  }
}

TEST_F(DOMDocument60, Threads_LoadAtTheSameTime) {
  std::string xml = "<r>";
  for (int i = 0; i < 2000; ++i) xml += "<p n=\"" + std::to_string(i) + "\">t</p>";
  xml += "</r>";
  kvtest::WriteFile(Path("shared.xml"), xml);
  const std::wstring path = WPath("shared.xml");
  // Sized before the threads start, so each one writes its own element without a lock and the
  // vector never moves. The -1 marks a thread that stored no result.
  std::vector<int> counts(4, -1);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it. The rest is captured by
    // reference, which holds because the threads are joined before those variables go out of
    // scope.
    threads.emplace_back([&, t] {
      // COM is initialised per thread and closed again by the matching call at the end. The
      // document pointer lives inside the loop, so it is released before that call.
      CoInitialize(nullptr);
      int found = 0;
      for (int round = 0; round < 5; ++round) {
        // Each round creates a document of its own; the threads share only the file and its path,
        // both of which they just read.
        IXMLDOMDocumentPtr doc;
        if (doc.CreateInstance(KV_UUIDOF(KVXML::DOMDocument60)) != S_OK) break;
        if (doc->Load(_variant_t(path.c_str())) != VARIANT_TRUE) break;
        // Counts the children of the root, one for each p element written above, so a complete
        // load gives 2,000.
        found = static_cast<int>(Children(Root(doc)).size());
      }
      counts[t] = found;
      CoUninitialize();
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counts, std::vector<int>(4, 2000));
}

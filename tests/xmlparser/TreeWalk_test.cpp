// File: TreeWalk_test.cpp
// The document's tree walk: node handles and UTF-8 views answer what the node objects answer,
// attributes by name (many of them too, across loads), fault points and the empty handle.
#include <kvutil/KvUStrings.h>

#include <functional>
#include <string>
#include <vector>

#include "KvXmlTestUtil.h"

using KVXML::DOMNodeRef;
using KVXML::DOMNodeType;
using KVXML::DOMTextView;
using KVXML::IXMLDOMDocumentPtr;
using KVXML::IXMLDOMElementPtr;
using KVXML::IXMLDOMNodePtr;
using KVXML::NODE_DOCUMENT;
using KVXML::NODE_INVALID;

namespace {

// A view carries a pointer and a length and is not taken to end in a zero byte, so the length has
// to go along into the conversion.
std::wstring Wide(const DOMTextView& view) {
  std::wstring text;
  KvUUtf8::AppendWide(text, view.data, view.length);
  return text;
}

// The view borrows the string's bytes and copies nothing, so the string must outlive it. A
// temporary, as in View("a" + ...), lasts until the end of the full expression, which covers the
// one call it is passed to.
DOMTextView View(const std::string& text) {
  DOMTextView view;
  view.data = text.data();
  view.length = text.size();
  return view;
}

// The base class supplies Load, NewDocument and Path. Compare is kept here because it needs
// HasFatalFailure to end its own recursion.
class TreeWalk : public kvxmltest::ParserTest {
 protected:
  // Walks the node object and the handle side by side and compares every answer: type, base
  // name, value, the attributes asked for, and the children, recursively.
  void Compare(KVXML::IXMLDOMNode* node, DOMNodeRef ref, const std::vector<std::string>& names) {
    // An ASSERT leaves only the current call of Compare. The loop over the children therefore asks
    // HasFatalFailure after each recursion, or the outer levels would go on with handles that no
    // longer match.
    ASSERT_TRUE(node);
    ASSERT_TRUE(ref);
    DOMNodeType type = NODE_INVALID, ref_type = NODE_INVALID;
    ASSERT_EQ(node->get_nodeType(&type), S_OK);
    ASSERT_EQ(ref->get_nodeType(&ref_type), S_OK);
    EXPECT_EQ(ref_type, type);
    const std::wstring name = kvxmltest::BaseName(node);
    DOMTextView ref_name;
    ASSERT_EQ(ref->get_baseName(&ref_name), S_OK);
    EXPECT_EQ(Wide(ref_name), name);
    // The traces nest with the recursion, so a failure deep in the tree lists the names of all the
    // elements around it.
    SCOPED_TRACE(kvtest::Utf8(name));
    IXMLDOMElementPtr element;
    // Only an element answers the query for the element interface with S_OK, and IsElement must
    // say the same for comments, text, instructions and the document.
    EXPECT_EQ(element.QueryFrom(static_cast<IUnknown*>(node)) == S_OK, ref.IsElement());
    const std::wstring value = kvxmltest::Value(node);
    DOMTextView ref_value;
    ASSERT_EQ(ref->get_nodeValue(&ref_value), S_OK);
    // The node object tells "no value" from an empty one, which the helper shows as <null>. The
    // view has no such difference and is expected to be empty in both cases.
    EXPECT_EQ(Wide(ref_value), value == L"<null>" ? L"" : value);
    if (element) {
      for (const std::string& attribute : names) {
        _variant_t v;
        const std::wstring wide = kvtest::Wide(attribute);
        BSTR name = SysAllocStringLen(wide.data(), static_cast<unsigned int>(wide.size()));
        const HRESULT hr = element->getAttribute(name, &v);
        SysFreeString(name);
        DOMTextView ref_v;
        // The codes are compared before the values, so a name the element lacks is tested as well:
        // both sides must miss it with the same HRESULT, and the value is read only after S_OK.
        EXPECT_EQ(ref->getAttribute(View(attribute), &ref_v), hr) << attribute;
        if (hr == S_OK) {
          EXPECT_EQ(Wide(ref_v), std::wstring(v.bstrVal)) << attribute;
        }
      }
    }
    IXMLDOMNodePtr child;
    DOMNodeRef ref_child;
    EXPECT_EQ(ref->get_firstChild(&ref_child), node->get_firstChild(&child));
    // The node objects lead the loop. If the handles run out first, the ASSERT_TRUE(ref) of the
    // next recursion fails; if they have more, the check after the loop does.
    while (child) {
      Compare(child, ref_child, names);
      if (HasFatalFailure()) return;
      IXMLDOMNodePtr next;
      DOMNodeRef ref_next;
      ASSERT_EQ(ref_child->get_nextSibling(&ref_next), child->get_nextSibling(&next));
      // Each child must lead back to the very handle it was reached from, so links upward are
      // tested along with those downward and sideways.
      DOMNodeRef up;
      ASSERT_EQ(ref_child->get_parentNode(&up), S_OK);
      EXPECT_TRUE(up == ref);
      child = next;
      ref_child = ref_next;
    }
    EXPECT_FALSE(ref_child) << "the handles have more children";
  }
};

TEST_F(TreeWalk, AnswersWhatTheNodeObjectsAnswer) {
  // The second document gathers the hard cases: nodes before and after the root, prefixed and
  // empty attributes, two-byte and four-byte UTF-8 sequences, references, CDATA, and an element
  // holding blanks only.
  const char* documents[] = {
      "<r/>",
      "<?xml version=\"1.0\"?>\n<!-- c -->\n<?app go?>\n"
      "<m:model xmlns:m=\"urn:m\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
      "xsi:noNamespaceSchemaLocation=\"s.xsd\" a=\"1\" m:a=\"2\" e=\"\">"
      "<m:item a=\"\xC3\xA9\xF0\x9D\x9B\xBC\"> t &amp; u <!--x--> v </m:item>"
      "<group><![CDATA[<raw>]]><part/><?pi data?></group>\n<w>   </w></m:model>\n"
      "<!-- after -->",
  };
  // The list mixes names that occur with some that do not: "b" is on no element, and "A" differs
  // from "a" only in case, so a lookup that ignored case would be noticed.
  const std::vector<std::string> names = {
      "a", "m:a", "e", "xmlns:m", "xsi:noNamespaceSchemaLocation", "b", "xmlns:xsi", "A", ""};
  for (const char* xml : documents) {
    SCOPED_TRACE(xml);
    IXMLDOMDocumentPtr doc = Load(xml);
    DOMNodeRef root;
    ASSERT_EQ(doc->get_documentElement(&root), S_OK);
    DOMNodeRef document;
    ASSERT_EQ(root->get_parentNode(&document), S_OK);
    ASSERT_TRUE(document);
    EXPECT_FALSE(document.IsElement());
    Compare(static_cast<KVXML::IXMLDOMDocument*>(doc), document, names);
    // The handle starts out set to the root, so the check below proves that get_parentNode empties
    // it along with answering S_FALSE. A handle that began empty would prove nothing.
    DOMNodeRef none = root;
    EXPECT_EQ(document->get_parentNode(&none), S_FALSE);
    EXPECT_FALSE(none) << "the document node has no parent";
  }
}

// Past the number of attributes that is searched one by one, names are looked up in an index
// of the element: two such elements taking turns, and a new load of the same document object
// whose element stands at the same place with other names.
TEST_F(TreeWalk, ManyAttributesAcrossElementsAndLoads) {
  // Values differ from names and between elements: element('a') gives a0="a0", a1="a7" and so on
  // up to a39="a273", so an answer from the wrong position or element shows in the value.
  auto element = [](char prefix) {
    std::string xml = "<e";
    for (int i = 0; i < 40; ++i)
      xml += " " + std::string(1, prefix) + std::to_string(i) + "=\"" + prefix +
             std::to_string(i * 7) + "\"";
    return xml + "/>";
  };
  kvtest::WriteFile(Path("a.xml"), "<r>" + element('a') + element('b') + "</r>");
  kvtest::WriteFile(Path("c.xml"), "<r>" + element('c') + element('d') + "</r>");
  // One document object serves both files. Anything it kept from a.xml would answer for the
  // elements of c.xml, which have the same shape and position but other names.
  IXMLDOMDocumentPtr doc = NewDocument();
  for (const char* file : {"a.xml", "c.xml"}) {
    SCOPED_TRACE(file);
    VARIANT_BOOL success = VARIANT_FALSE;
    ASSERT_EQ(doc->load(_variant_t(kvtest::Wide(Path(file)).c_str()), &success), S_OK);
    DOMNodeRef root, first, second;
    ASSERT_EQ(doc->get_documentElement(&root), S_OK);
    ASSERT_EQ(root->get_firstChild(&first), S_OK);
    ASSERT_EQ(first->get_nextSibling(&second), S_OK);
    // The prefixes follow from the file name: a.xml holds the elements with 'a' and 'b', c.xml
    // those with 'c' and 'd'.
    const char p = file[0], q = static_cast<char>(file[0] + 1);
    // Names are asked for from the last to the first and the two elements alternate at every step,
    // so neither document order nor staying on one element helps the lookup.
    for (int i = 39; i >= 0; --i) {
      for (const auto& [ref, prefix] : {std::make_pair(first, p), std::make_pair(second, q)}) {
        DOMNodeRef e = ref;
        const std::string name = std::string(1, prefix) + std::to_string(i);
        DOMTextView value;
        ASSERT_EQ(e->getAttribute(View(name), &value), S_OK) << name;
        EXPECT_EQ(std::string(value.data, value.length), prefix + std::to_string(i * 7));
        // The same number with the other element's prefix must be missed: a39 is found on the
        // first element and b39 is not, which fails if one element's index answers for the other.
        const std::string other = std::string(1, prefix == p ? q : p) + std::to_string(i);
        EXPECT_EQ(e->getAttribute(View(other), &value), S_FALSE) << other;
      }
    }
  }
}

// An element may carry more attributes than a node record counts (65,535 and up): every one of
// them is found, through the walk and the node object alike, and its neighbours keep theirs. A
// processing instruction after them has a name of an index as high, and keeps it.
TEST_F(TreeWalk, MoreAttributesThanANodeRecordCounts) {
  // Five more than 65,535, the largest 16-bit value. A count cut to 16 bits would come out as
  // 65540 - 65536 = 4.
  constexpr int kCount = 65540;
  // Past the parser's default limit on attributes: raised for this document.
  struct RaisedLimit {
    // The limit is not tied to one document, so the destructor puts the previous one back, also
    // when an ASSERT leaves the test early. Otherwise later tests would run with the raised limit.
    std::size_t previous = KVXML::SetElementAttributeLimit(kCount);
    ~RaisedLimit() { KVXML::SetElementAttributeLimit(previous); }
  } raised;
  std::string xml = "<r><e";
  for (int i = 0; i < kCount; ++i)
    xml += " a" + std::to_string(i) + "=\"" + std::to_string(i) + "\"";
  xml += "/><f b=\"last\"/><?after it?></r>";
  kvtest::WriteFile(Path("many.xml"), xml);
  IXMLDOMDocumentPtr doc = NewDocument();
  VARIANT_BOOL success = VARIANT_FALSE;
  ASSERT_EQ(doc->load(_variant_t(kvtest::Wide(Path("many.xml")).c_str()), &success), S_OK);
  DOMNodeRef root, e, f;
  ASSERT_EQ(doc->get_documentElement(&root), S_OK);
  ASSERT_EQ(root->get_firstChild(&e), S_OK);
  ASSERT_EQ(e->get_nextSibling(&f), S_OK);
  DOMNodeRef pi;
  ASSERT_EQ(f->get_nextSibling(&pi), S_OK);
  DOMTextView pi_name, pi_value;
  ASSERT_EQ(pi->get_baseName(&pi_name), S_OK);
  ASSERT_EQ(pi->get_nodeValue(&pi_value), S_OK);
  EXPECT_EQ(std::string(pi_name.data, pi_name.length), "after");
  EXPECT_EQ(std::string(pi_value.data, pi_value.length), "it");
  IXMLDOMNodePtr e_node;
  IXMLDOMElementPtr root_element;
  ASSERT_EQ(doc->get_documentElement(&root_element), S_OK);
  ASSERT_EQ(root_element->get_firstChild(&e_node), S_OK);
  IXMLDOMElementPtr e_element;
  ASSERT_EQ(e_element.QueryFrom(static_cast<IUnknown*>(e_node)), S_OK);
  // Both ends of the list and the three positions around the 16-bit border, where an index that
  // wrapped would return to the start: 65536 would become 0 and answer "0".
  for (int i : {0, 1, 65534, 65535, 65536, kCount - 1}) {
    const std::string name = "a" + std::to_string(i);
    DOMTextView value;
    ASSERT_EQ(e->getAttribute(View(name), &value), S_OK) << name;
    EXPECT_EQ(std::string(value.data, value.length), std::to_string(i));
    _variant_t v;
    ASSERT_EQ(e_element->getAttribute(_bstr_t(kvtest::Wide(name).c_str()).GetBSTR(), &v), S_OK)
        << name;
    EXPECT_EQ(std::wstring(v.bstrVal), kvtest::Wide(std::to_string(i)));
  }
  DOMTextView value;
  // a65540 is one past the last name, a65539, and "b" belongs to the neighbour f. Finding either
  // on e would mean that the search runs beyond the element's own attributes.
  EXPECT_EQ(e->getAttribute(View("a" + std::to_string(kCount)), &value), S_FALSE);
  EXPECT_EQ(e->getAttribute(View("b"), &value), S_FALSE);
  ASSERT_EQ(f->getAttribute(View("b"), &value), S_OK);
  EXPECT_EQ(std::string(value.data, value.length), "last");
}

TEST_F(TreeWalk, FaultPointsAnswerTheArmedCodeAndLeaveTheOutValue) {
  IXMLDOMDocumentPtr doc = Load("<r a=\"1\">t<c/></r>");
  DOMNodeRef root;
  ASSERT_EQ(doc->get_documentElement(&root), S_OK);
  DOMNodeRef text;
  ASSERT_EQ(root->get_firstChild(&text), S_OK);
  // Pairs the name under which a fault is armed with a call that reaches it. The names are those
  // of the node interfaces, although most calls here go through handles.
  struct Case {
    const char* method;
    std::function<HRESULT()> call;
  };
  DOMNodeRef out = root;
  DOMTextView view;
  DOMNodeType type = NODE_DOCUMENT;
  const std::string a = "a";
  const Case cases[] = {
      {"IXMLDOMDocument::get_documentElement",
       [&] {
         DOMNodeRef element;
         return doc->get_documentElement(&element);
       }},
      {"IXMLDOMNode::get_firstChild", [&] { return root->get_firstChild(&out); }},
      {"IXMLDOMNode::get_nextSibling", [&] { return text->get_nextSibling(&out); }},
      {"IXMLDOMNode::get_parentNode", [&] { return text->get_parentNode(&out); }},
      {"IXMLDOMNode::get_baseName", [&] { return root->get_baseName(&view); }},
      {"IXMLDOMNode::get_nodeType", [&] { return root->get_nodeType(&type); }},
      {"IXMLDOMNode::get_nodeValue", [&] { return text->get_nodeValue(&view); }},
      {"IXMLDOMElement::getAttribute", [&] { return root->getAttribute(View(a), &view); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    // The 2 makes the second call fail: the first passes, the second answers the armed code and
    // uses up the fault, and the third succeeds again.
    KvComFault::FailMethod(c.method, E_ACCESSDENIED, 2);
    EXPECT_EQ(c.call(), S_OK) << "the first call passes";
    // The passing call has just filled these, so they go back to known values first. For
    // get_nodeType that is NODE_DOCUMENT, which the root element would never answer, so a write by
    // the failing call would show.
    out = root;
    view = DOMTextView();
    type = NODE_DOCUMENT;
    EXPECT_EQ(c.call(), E_ACCESSDENIED);
    EXPECT_TRUE(out == root);
    EXPECT_EQ(view.length, 0u);
    EXPECT_EQ(type, NODE_DOCUMENT);
    EXPECT_FALSE(KvComFault::Armed());
    EXPECT_TRUE(SUCCEEDED(c.call()));
  }
}

TEST_F(TreeWalk, EmptyHandleRaisesAndAnEmptyDocumentHasNoElement) {
  DOMNodeRef none;
  DOMNodeRef out;
  // Using an empty handle throws instead of returning a code. ADD_FAILURE is reached only if
  // nothing was thrown.
  try {
    none->get_firstChild(&out);
    ADD_FAILURE() << "no exception";
  } catch (const _com_error& e) {
    EXPECT_EQ(e.Error(), E_POINTER);
  }
  // Nothing has been loaded, so there is no root. That is answered with S_FALSE, a success code,
  // and an empty handle, not with an exception.
  IXMLDOMDocumentPtr doc = NewDocument();
  DOMNodeRef root;
  EXPECT_EQ(doc->get_documentElement(&root), S_FALSE);
  EXPECT_FALSE(root);
}

}  // namespace

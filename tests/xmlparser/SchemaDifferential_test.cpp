// File: SchemaDifferential_test.cpp
// Our validation verdicts beside libxml2's own validation of a parsed tree, over a corpus of
// schemas and instances (facets, patterns with 2-, 3- and 4-byte characters, includes and
// imports, identity constraints, IDs): a layer of ours that changes a verdict shows here.
// The differences allowed are listed with their reason.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "KvXmlReference.h"
#include "KvXmlTestUtil.h"

namespace {

// The test writes the whole set of schemas below one folder, then takes the pairs in turn: it
// writes the instance to a file and asks OurVerdict and TreeVerdict for a verdict on the same two
// paths. No pair states an expected verdict, so only a disagreement counts. Disagreements that are
// not excused are collected in one string and reported together at the end. Within OurVerdict the
// SAX and DOM routes are also held against each other, after one shared schema compilation.
const char kHead[] = "<xs:schema xmlns:xs='http://www.w3.org/2001/XMLSchema'";

// A schema of one element `v` of simple type built from `restriction` over `base`.
std::string Facets(const std::string& base, const std::string& restriction) {
  // kHead stops before the ">" of the start tag, so a schema can add a targetNamespace or prefixes
  // first; the leading ">" here closes it. The arguments are pasted in unescaped and must already
  // be well-formed XML.
  return std::string(kHead) + "><xs:element name='v'><xs:simpleType><xs:restriction base='" + base +
         "'>" + restriction + "</xs:restriction></xs:simpleType></xs:element></xs:schema>";
}

std::string Pattern(const std::string& pattern) {
  // The pattern lands in a single-quoted attribute, so it must hold no raw quote, "<" or "&".
  return Facets("xs:string", "<xs:pattern value='" + pattern + "'/>");
}

// The schema files of the corpus, by name; "types/..." and "other.xsd" are included and
// imported by the others.
std::map<std::string, std::string> Schemas() {
  std::map<std::string, std::string> s;
  // The bound itself is in the corpus: "1.2" passes only if facet and instance convert to the same
  // double. "1,2" is no double at all.
  s["double.xsd"] = Facets("xs:double", "<xs:maxInclusive value='1.2'/>");
  // 123.45 and 1234.5 both use the five digits allowed; 1.234 has one fraction digit too many, and
  // -10 fails because the bound is exclusive.
  s["decimal.xsd"] = Facets("xs:decimal",
                            "<xs:totalDigits value='5'/><xs:fractionDigits value='2'/>"
                            "<xs:minExclusive value='-10'/>");
  // The spaces of " 3 " collapse before the value is compared, so it meets the inclusive bound; 9
  // is the exclusive one.
  s["int.xsd"] = Facets("xs:int", "<xs:minInclusive value='3'/><xs:maxExclusive value='9'/>");
  s["length.xsd"] = Facets("xs:string", "<xs:minLength value='2'/><xs:maxLength value='3'/>");
  // xs:token collapses white space before the enumeration is compared, so " mm " matches "mm".
  s["enum.xsd"] = Facets("xs:token", "<xs:enumeration value='mm'/><xs:enumeration value='m'/>");
  s["decimal-pattern.xsd"] = Pattern("-?[0-9]+(\\.[0-9]+)?");
  s["digits.xsd"] = Pattern("-?\\d+(\\.\\d+)?");
  // Each hyphen must be followed by a word character, which refuses "left--right".
  s["words.xsd"] = Pattern("\\w+(-\\w+)*");
  s["csv.xsd"] = Pattern("[^,]+(,[^,]+)*");
  // "Ärger" needs the two-byte Ä to be classed as one uppercase letter.
  s["letters.xsd"] = Pattern("\\p{Lu}\\p{Ll}+");
  s["umlaut.xsd"] = Pattern("[\xC3\xA4-\xC3\xBC]+");         // ä-ü, 2 bytes
  // The {2} counts characters: a single ideograph fails although it is three bytes long.
  s["cjk.xsd"] = Pattern("[\xE4\xB8\x80-\xE9\xBE\xA5]{2}");  // 一-龥, 3 bytes
  // U+10000, then one of U+1F600 to U+1F60F. The corpus tries U+1F601 inside the range and
  // U+1F610, the first character past it.
  s["astral.xsd"] = Pattern("\xF0\x90\x80\x80[\xF0\x9F\x98\x80-\xF0\x9F\x98\x8F]");  // 4 bytes
  s["types/common.xsd"] = std::string(kHead) +
                          "><xs:simpleType name='code'><xs:restriction base='xs:string'>"
                          "<xs:pattern value='[A-Z]{3}'/></xs:restriction></xs:simpleType>"
                          "</xs:schema>";
  s["include.xsd"] = std::string(kHead) +
                     "><xs:include schemaLocation='types/common.xsd'/>"
                     "<xs:element name='v' type='code'/></xs:schema>";
  s["other.xsd"] = std::string(kHead) +
                   " targetNamespace='urn:o' elementFormDefault='qualified'>"
                   "<xs:element name='o' type='xs:int'/></xs:schema>";
  // The reference allows one or two o:o, so a third is refused even though its value is a good
  // xs:int.
  s["import.xsd"] = std::string(kHead) +
                    " xmlns:o='urn:o'><xs:import namespace='urn:o' schemaLocation='other.xsd'/>"
                    "<xs:element name='v'><xs:complexType><xs:sequence>"
                    "<xs:element ref='o:o' maxOccurs='2'/></xs:sequence></xs:complexType>"
                    "</xs:element></xs:schema>";
  // An item without `ref` takes no part in the keyref, so the first item of the valid instance
  // passes. A repeated `k` breaks the key, and ref='c' names no key.
  s["keys.xsd"] = std::string(kHead) +
                  "><xs:element name='v'><xs:complexType><xs:sequence>"
                  "<xs:element name='item' maxOccurs='unbounded'><xs:complexType>"
                  "<xs:attribute name='k' type='xs:string'/>"
                  "<xs:attribute name='ref' type='xs:string'/></xs:complexType></xs:element>"
                  "</xs:sequence></xs:complexType>"
                  "<xs:key name='key'><xs:selector xpath='item'/><xs:field xpath='@k'/></xs:key>"
                  "<xs:keyref name='keyref' refer='key'><xs:selector xpath='item'/>"
                  "<xs:field xpath='@ref'/></xs:keyref></xs:element></xs:schema>";
  // Attribute and element IDs share one set of names per document, so `id` 'a' and a `key` element
  // of text "a" collide.
  s["ids.xsd"] = std::string(kHead) +
                 "><xs:element name='v'><xs:complexType><xs:sequence>"
                 "<xs:element name='item' maxOccurs='unbounded'><xs:complexType>"
                 "<xs:attribute name='id' type='xs:ID'/>"
                 "<xs:attribute name='ref' type='xs:IDREF'/></xs:complexType></xs:element>"
                 "<xs:element name='key' type='xs:ID' minOccurs='0' maxOccurs='unbounded'/>"
                 "</xs:sequence></xs:complexType></xs:element></xs:schema>";
  // The extension's content follows the base's: first `a`, then at most one of `b` and `c`. `n`
  // must be present, and 'true', '1' and '0' are all booleans.
  s["content.xsd"] = std::string(kHead) +
                     "><xs:complexType name='base'><xs:sequence>"
                     "<xs:element name='a' type='xs:int'/></xs:sequence></xs:complexType>"
                     "<xs:element name='v'><xs:complexType><xs:complexContent>"
                     "<xs:extension base='base'><xs:choice minOccurs='0'>"
                     "<xs:element name='b'/><xs:element name='c'/></xs:choice>"
                     "<xs:attribute name='n' type='xs:boolean' use='required'/>"
                     "</xs:extension></xs:complexContent></xs:complexType></xs:element>"
                     "</xs:schema>";
  return s;
}

struct Pair {
  // A key of Schemas(), since the test builds the schema's path from it.
  const char* schema;
  std::string instance;
  // Why our verdict "invalid" beside libxml2's "valid" is right on this pair; empty: none.
  const char* allowed = "";
};

// libxml2's tree validation registers IDREFs but never looks them up: an IDREF that names no
// ID is refused by our check alone.
constexpr const char kIdrefsLookedUp[] = "IDREFs are looked up by our check only";
// libxml2 registers the IDs of attributes only: an element whose text is an ID is ours.
constexpr const char kElementIds[] = "element IDs are checked by us only";

// Each schema has an instance that meets it and one that breaks it, so a validator that gave the
// same answer to everything would show.
std::vector<Pair> Corpus() {
  auto v = [](const std::string& text) { return "<v>" + text + "</v>"; };
  return {
      {"double.xsd", v("1.2")},
      {"double.xsd", v("1.5")},
      {"double.xsd", v("-INF")},
      {"double.xsd", v("1,2")},
      {"decimal.xsd", v("123.45")},
      {"decimal.xsd", v("1234.5")},
      {"decimal.xsd", v("1.234")},
      {"decimal.xsd", v("-10")},
      {"int.xsd", v(" 3 ")},
      {"int.xsd", v("9")},
      {"length.xsd", v("ab")},
      {"length.xsd", v("abcd")},
      {"length.xsd", v("\xF0\x9F\x98\x80\xF0\x9F\x98\x80")},  // two characters, eight bytes
      {"enum.xsd", v(" mm ")},
      {"enum.xsd", v("cm")},
      {"decimal-pattern.xsd", v("-12.5")},
      {"decimal-pattern.xsd", v("12.")},
      {"digits.xsd", v("42")},
      {"digits.xsd", v("4a")},
      {"words.xsd", v("left-to-right")},
      {"words.xsd", v("left--right")},
      {"csv.xsd", v("a,b,c")},
      {"csv.xsd", v("a,,c")},
      {"letters.xsd", v("\xC3\x84rger")},  // Ärger
      {"letters.xsd", v("aRGER")},
      {"umlaut.xsd", v("\xC3\xA4\xC3\xB6\xC3\xBC")},
      {"umlaut.xsd", v("\xC3\xA4x")},
      {"cjk.xsd", v("\xE4\xB8\xAD\xE6\x96\x87")},  // 中文
      {"cjk.xsd", v("\xE4\xB8\xAD")},
      {"astral.xsd", v("\xF0\x90\x80\x80\xF0\x9F\x98\x81")},
      {"astral.xsd", v("\xF0\x90\x80\x80\xF0\x9F\x98\x90")},
      {"include.xsd", v("ABC")},
      {"include.xsd", v("AB")},
      {"import.xsd", "<v xmlns:o='urn:o'><o:o>1</o:o><o:o>2</o:o></v>"},
      {"import.xsd", "<v xmlns:o='urn:o'><o:o>x</o:o></v>"},
      {"import.xsd", "<v xmlns:o='urn:o'><o:o>1</o:o><o:o>2</o:o><o:o>3</o:o></v>"},
      {"keys.xsd", "<v><item k='a'/><item k='b' ref='a'/></v>"},
      {"keys.xsd", "<v><item k='a'/><item k='a'/></v>"},
      {"keys.xsd", "<v><item k='a'/><item k='b' ref='c'/></v>"},
      {"ids.xsd", "<v><item id='a'/><item id='b' ref='a'/></v>"},
      {"ids.xsd", "<v><item id='a'/><item id='a'/></v>"},
      {"ids.xsd", "<v><item id='a'/><item ref='b'/></v>", kIdrefsLookedUp},
      {"ids.xsd", "<v><item id='a'/><key>a</key></v>", kElementIds},
      {"ids.xsd", "<v><item ref='k'/><key>k</key><key>l</key></v>"},
      {"ids.xsd", "<v><item id='1a'/></v>"},
      {"content.xsd", "<v n='true'><a>1</a><b/></v>"},
      {"content.xsd", "<v n='1'><a>1</a><b/><c/></v>"},
      {"content.xsd", "<v><a>1</a></v>"},
      {"content.xsd", "<v n='0'><b/></v>"},
  };
}

enum Verdict { kValid, kInvalid, kSchemaError };

const char* Name(Verdict v) {
  return v == kValid ? "valid" : v == kInvalid ? "invalid" : "schema error";
}

// libxml2 alone: the schema compiled by its own parser, the instance parsed into a tree and
// validated as a tree.
Verdict TreeVerdict(const std::string& schema_path, const std::string& instance_path) {
  // A schema error leaves the switch for the return below, which also covers any value the cases
  // do not name.
  switch (KVXML::reference::ValidateTree(schema_path, instance_path)) {
    case KVXML::reference::TreeVerdict::kValid:
      return kValid;
    case KVXML::reference::TreeVerdict::kInvalid:
      return kInvalid;
    case KVXML::reference::TreeVerdict::kSchemaError:
      break;
  }
  return kSchemaError;
}

class SchemaDifferentialTest : public kvxmltest::ParserTest {
 protected:
  // Ours: the schema cache's compilation, then the SAX reader's validation and the DOM load
  // of a validating source, which must agree.
  Verdict OurVerdict(const std::string& schema_path, const std::string& instance_path,
                     std::string* message) {
    KVXML::IXMLDOMSchemaCollectionPtr cache;
    EXPECT_EQ(cache.CreateInstance(KV_UUIDOF(KVXML::XMLSchemaCache60)), S_OK);
    const HRESULT added =
        cache->add(_bstr_t(L"").GetBSTR(), _variant_t(kvtest::Wide(schema_path).c_str()));
    message->clear();
    // Taken before the early return, so that the caller can read why a schema was refused. The
    // text is ours to free.
    if (BSTR text = KvComTakeErrorInfo()) {
      *message = kvtest::Utf8(text);
      SysFreeString(text);
    }
    if (FAILED(added)) return kSchemaError;
    KVXML::ISAXXMLReaderPtr reader;
    EXPECT_EQ(reader.CreateInstance(KV_UUIDOF(KVXML::SAXXMLReader60)), S_OK);
    // The feature and the schemas are both set before parseURL, which does the validating.
    reader->putFeature(L"schema-validation", VARIANT_TRUE);
    reader->putProperty(L"schemas", _variant_t(cache.GetInterfacePtr()));
    // Any result but S_OK counts as invalid, including a file that is not well-formed, so corpus
    // instances must be well-formed to test the schema.
    const Verdict sax =
        reader->parseURL(kvtest::Wide(instance_path).c_str()) == S_OK ? kValid : kInvalid;

    // Plain pointers, released by hand below. They start null because a failed EXPECT does not
    // stop the function.
    ISequentialStream* file = nullptr;
    ISequentialStream* validating = nullptr;
    EXPECT_EQ(KVXML::CreateFileSource(kvtest::Wide(instance_path).c_str(), &file), S_OK);
    EXPECT_EQ(KVXML::CreateValidatingSource(file, cache, &validating), S_OK);
    KVXML::IXMLDOMDocumentPtr doc = NewDocument();
    VARIANT_BOOL loaded = VARIANT_FALSE;
    // `true` makes the variant take its own reference, so the Release below gives up only ours.
    // The outcome is read from `loaded`, not from the HRESULT.
    doc->load(_variant_t(static_cast<IUnknown*>(validating), true), &loaded);
    if (validating) validating->Release();
    if (file) file->Release();
    const Verdict dom = loaded == VARIANT_TRUE ? kValid : kInvalid;
    EXPECT_EQ(Name(dom), Name(sax)) << "the SAX and DOM verdicts differ on " << instance_path;
    return sax;
  }
};

TEST_F(SchemaDifferentialTest, VerdictsAgreeWithLibxml2TreeValidation) {
  for (const auto& [name, text] : Schemas()) {
    const std::string path = Path("s/" + name);
    // Names such as "types/common.xsd" need their subfolder first; for a folder that exists the
    // call does nothing.
    std::filesystem::create_directories(path.substr(0, path.rfind('/')));
    kvtest::WriteFile(path, text);
  }
  // Counts the pairs and numbers the instance files, so no two pairs share a path.
  int compared = 0;
  std::string differences;
  for (const Pair& pair : Corpus()) {
    const std::string schema = Path(std::string("s/") + pair.schema);
    const std::string instance = Path("in-" + std::to_string(compared++) + ".xml");
    kvtest::WriteFile(instance, pair.instance);
    std::string message;
    const Verdict ours = OurVerdict(schema, instance, &message);
    const Verdict theirs = TreeVerdict(schema, instance);
    if (ours == theirs) continue;
    // Our schema compilation refuses patterns whose matching time has no bound.
    if (ours == kSchemaError && theirs != kSchemaError &&
        message.find("is refused") != std::string::npos &&
        message.find("pattern") != std::string::npos)
      continue;
    // Our checks only ever add an error.
    if (*pair.allowed && ours == kInvalid && theirs == kValid) continue;
    differences += std::string(pair.schema) + " " + pair.instance + ": ours " + Name(ours) +
                   ", libxml2's tree validation " + Name(theirs) +
                   (message.empty() ? "" : " (" + message + ")") + "\n";
  }
  // Guards against a corpus that has shrunk or gone, with which the next check would pass without
  // comparing much; it holds 49 pairs now.
  EXPECT_GT(compared, 40);
  EXPECT_EQ(differences, "");
}

}  // namespace

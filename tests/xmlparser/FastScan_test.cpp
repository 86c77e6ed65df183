// File: FastScan_test.cpp
// The DOM load's own scanner against libxml2: the same tree or the same verdict on a corpus, on
// generated documents and on seeded mutations of both, and the scanner taking plain documents.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "../../platform/xmlparser/src/dom/FastScanSwitch.h"
#include "KvXmlTestUtil.h"

namespace {

using KVXML::detail::DescribeLoad;
using KVXML::detail::FastScanCount;
using KVXML::detail::SetFastScan;

// Loads each input with the DOM load's scanner switched off and then on, and requires equal
// descriptions of the results. Inputs come from a table of hand-written cases, corpus files, a
// seeded generator and mutations of the last two, and they all go through Same(). The scanner's
// switch and its counter are reached through free functions, not members, so Same() depends on its
// order of calls and TearDown() sets the switch on again. Because agreement alone would also hold
// if the scanner refused everything, the tests check separately how often it built the tree.
class FastScan : public kvxmltest::ParserTest {
 protected:
  void TearDown() override {
    // Same() has the switch off while it takes the reference; an exception there would otherwise
    // leave it off for later tests.
    SetFastScan(true);
    kvxmltest::ParserTest::TearDown();
  }

  // Loads `bytes` with the scanner off and on; the descriptions must be equal. True when the
  // scanner built the tree.
  bool Same(const std::string& bytes, const std::string& what) {
    const std::string path = Path("case.xml");
    kvtest::WriteFile(path, bytes);
    SetFastScan(false);
    // The reference also uses the mapped form of the load, so with the scanner on, the mapped load
    // differs from it only in the switch.
    const std::string reference = DescribeLoad(path, true);
    SetFastScan(true);
    // Read after the reference load and just before the two scanned loads, so that the difference
    // belongs to those two alone.
    const std::size_t before = FastScanCount();
    // The input in memory, and a file mapped for the scan.
    const std::string whole = DescribeLoad(path, false);
    const std::string mapped = DescribeLoad(path, true);
    // Both loads must have been scanned: a difference of 1, where one way of loading took the
    // document and the other did not, gives false.
    const bool taken = FastScanCount() == before + 2;
    EXPECT_EQ(whole, reference) << what << "\n--- input ---\n" << bytes;
    EXPECT_EQ(mapped, reference) << what << " (mapped)";
    // The expectations above don't end the test, so this count lets the corpus test stop early. An
    // input counts once even if both loads differ.
    if (whole != reference || mapped != reference) ++m_mismatches;
    return taken;
  }

  // Starts at zero in each test, since googletest builds a new fixture object for each.
  int m_mismatches = 0;
};

// Seeded random documents of the constructs the scanner reads, and of those it must give up.
class Generator {
 public:
  // The same seed gives the same documents on any standard library: the output of mt19937 is fixed
  // by the standard, and the draws use plain remainders instead of the library's distributions.
  explicit Generator(std::uint32_t seed) : m_rng(seed) {}

  // The pieces are drawn independently but in prolog order: the XML declaration may follow only a
  // byte order mark, so line ends and comments come after it. The result need not be well-formed.
  std::string Document() {
    std::string out;
    if (Chance(10)) out += "\xEF\xBB\xBF";
    static const char* kDeclarations[] = {
        "<?xml version=\"1.0\"?>",
        "<?xml version='1.0' encoding='UTF-8'?>",
        "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>",
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>",
        "<?xml version=\"1.1\"?>",
        "<?xml  version = \"1.0\"  ?>",
        "<?xml version=\"1.0\"encoding=\"UTF-8\"?>"};
    if (Chance(60)) out += Pick(kDeclarations);
    if (Chance(20)) out += Pick(kLineEnds);
    // Element() writes no reference to this entity; the "&e;" fragment of Mutate() can add one,
    // which refers to an undeclared entity where this line was not drawn.
    if (Chance(10)) out += "<!DOCTYPE r [<!ENTITY e \"x\">]>";
    if (Chance(20)) out += "<!-- head -->";
    if (Chance(10)) out += "<?xml-stylesheet href=\"s.xsl\"?>";
    Element(out, 0, true);
    if (Chance(20)) out += "\n<!--tail-->\n";
    if (Chance(10)) out += "<?tail data?>";
    return out;
  }

  // A mutation of `doc`: bytes flipped, inserted, deleted or a fragment spliced in.
  std::string Mutate(std::string doc) {
    const int steps = 1 + static_cast<int>(m_rng() % 3);
    for (int s = 0; s < steps; ++s) {
      // The range includes the end, so insertions can append. The cases that read or erase at this
      // position check first that it lies inside.
      const std::size_t at = doc.empty() ? 0 : m_rng() % (doc.size() + 1);
      switch (m_rng() % 6) {
        case 0:
          if (at < doc.size()) doc[at] = static_cast<char>(m_rng() & 0xFF);
          break;
        case 1:
          doc.insert(at, 1, static_cast<char>(m_rng() & 0xFF));
          break;
        case 2:
          // Takes out one to four bytes; erase() stops at the end of the string when fewer are
          // left.
          if (at < doc.size()) doc.erase(at, 1 + m_rng() % 4);
          break;
        case 3:
          doc.insert(at, Pick(kFragments));
          break;
        case 4: {
          // An earlier step can have emptied the document, and the remainder by its size would
          // then divide by zero.
          if (doc.empty()) break;
          const std::size_t from = m_rng() % doc.size();
          doc.insert(at, doc.substr(from, 1 + m_rng() % 12));
          break;
        }
        default:
          // Acts only on a byte outside ASCII; elsewhere the step leaves the document as it is.
          if (at < doc.size() && (doc[at] & 0x80)) doc.erase(at, 1);  // a split sequence
          break;
      }
    }
    return doc;
  }

 private:
  static constexpr const char* kLineEnds[] = {"\n", "\r\n", "\r", "\n\n  ", "\r\n\t"};
  // A fragment's effect depends on where it lands: " a=\"1\"" becomes an attribute, perhaps a
  // duplicate one, inside a start tag, but plain characters in text.
  static constexpr const char* kFragments[] = {"&amp;",
                                               "&lt;",
                                               "&gt;",
                                               "&apos;",
                                               "&quot;",
                                               "&#x20;",
                                               "&#32;",
                                               "&#xD;",
                                               "&#0;",
                                               "&#x110000;",
                                               "&#xFFFE;",
                                               "&#65;&#x10FFFF;",
                                               "&e;",
                                               "&amp",
                                               "\xC3\xA9",
                                               "\xE2\x82\xAC",
                                               "\xF0\x9F\x98\x80",
                                               "\xED\xA0\x80",
                                               "\xC0\xAF",
                                               "\xEF\xBF\xBE",
                                               "\r\n",
                                               "\r",
                                               "\n",
                                               "\t",
                                               "<![CDATA[c]]>",
                                               "]]>",
                                               "<!--c-->",
                                               "<!-- -- -->",
                                               "<?p d?>",
                                               "<?xml ?>",
                                               "<a:b/>",
                                               " xmlns:a=\"urn:x\"",
                                               " xmlns=\"\"",
                                               " xmlns:a=\"\"",
                                               " a=\"1\"",
                                               " a='&#10;'",
                                               " xml:lang=\"en\"",
                                               " xmlns:xml=\"urn:y\"",
                                               "<!DOCTYPE d>",
                                               "<x>",
                                               "</x>",
                                               "\x00",
                                               "\x01",
                                               "<",
                                               ">",
                                               "\"",
                                               "'",
                                               "=",
                                               ":",
                                               "xmlns:p=\"http://a b\""};

  // The length is deduced from the array, so entries can be added to a table without touching its
  // users. Any such change shifts what the seed produces.
  template <std::size_t N>
  const char* Pick(const char* const (&items)[N]) {
    return items[m_rng() % N];
  }
  // Uses up one draw per call. Chance(10) holds for the remainders 0 to 9 of 100.
  bool Chance(int percent) { return static_cast<int>(m_rng() % 100) < percent; }

  void Element(std::string& out, int depth, bool root) {
    static const char* kNames[] = {"a", "b", "item", "x-y.z", "_u", "p:c", "q:d", "xml:e"};
    // The prefixes p and q may be unbound here, as the root declares them in only 80 percent of
    // documents; xml is bound by definition.
    const std::string name = root && Chance(70) ? "r" : Pick(kNames);
    out += "<" + name;
    if (root && Chance(80)) out += " xmlns:p=\"urn:p\" xmlns:q=\"urn:q\"";
    // Adds up to two declarations, which may rebind or undo an outer prefix, or repeat one on the
    // same tag and so make the document malformed.
    if (Chance(15)) {
      static const char* kDeclarations[] = {" xmlns:p=\"urn:p\"", " xmlns:q='http://example.com/q'",
                                            " xmlns=\"urn:d\"",   " xmlns=\"\"",
                                            " xmlns:p=\"rel/p\"", " xmlns:q=\"%zz\"",
                                            " xmlns:p=\"\"",      " xmlns:q=\"urn:p\""};
      const int n = static_cast<int>(m_rng() % 3);
      for (int i = 0; i < n; ++i) out += Pick(kDeclarations);
    }
    const int attrs = static_cast<int>(m_rng() % 4);
    for (int i = 0; i < attrs; ++i) {
      // "k" stands twice, which makes duplicate attributes more frequent. Where q is bound to
      // "urn:p" like p, p:k and q:k also clash, though their written names differ.
      static const char* kAttrs[] = {"id", "k", "p:k", "q:k", "xml:space", "v.w", "k"};
      static const char* kValues[] = {"1",
                                      "a b",
                                      "&amp;&lt;",
                                      "x\ty\nz",
                                      "\r\nq\r",
                                      "&#x9;&#10;",
                                      "\xC3\xA9\xE2\x82\xAC",
                                      ">]]>",
                                      "",
                                      "\xF0\x9F\x98\x80"};
      out += Chance(50) ? " " : "\n  ";
      out += Pick(kAttrs);
      out += Chance(80) ? "=" : " = ";
      // None of the values holds a quote character, so either delimiter can enclose each of them.
      const char quote = Chance(70) ? '"' : '\'';
      out += quote;
      out += Pick(kValues);
      out += quote;
    }
    if (Chance(15)) {
      out += "/>";
      return;
    }
    out += ">";
    // The root has depth 0, so elements at depth 6 are the deepest and get no children. This
    // bounds the recursion.
    const int children = depth > 5 ? 0 : static_cast<int>(m_rng() % 5);
    for (int i = 0; i < children; ++i) {
      if (Chance(50)) out += Pick(kLineEnds);
      switch (m_rng() % 8) {
        // Three of the eight draws nest an element, and the default takes two of them, 6 and 7.
        case 0:
        case 1:
        case 2:
          Element(out, depth + 1, false);
          break;
        case 3: {
          static const char* kTexts[] = {"text",
                                         "  ",
                                         "a &amp; b",
                                         "&#233;\xC3\xA9",
                                         "\xE2\x82\xAC\xF0\x9F\x98\x80",
                                         "x]y",
                                         "&#x20;",
                                         "1 &lt; 2 &gt; 0",
                                         "q\"'"};
          out += Pick(kTexts);
          break;
        }
        case 4:
          // The first form holds "]]" followed by a space, which must not end the section, besides
          // markup characters and a line end that count as data.
          out += Chance(50) ? "<![CDATA[ <x> & \r\n]] ]]>" : "<![CDATA[]]>";
          break;
        case 5:
          out += Chance(50) ? "<!-- note \xC3\xA9 -->" : "<!---->";
          break;
        case 6:
          out += Chance(50) ? "<?target some data ?>" : "<?t?>";
          break;
        default:
          out += "   ";
          break;
      }
    }
    if (Chance(50)) out += Pick(kLineEnds);
    // The end tag repeats the start tag's name, so tags are mismatched only after a mutation.
    // White space before the closing bracket is legal.
    out += "</" + name + (Chance(10) ? " >" : ">");
  }

  // One stream serves Document() and Mutate(), so each result depends on all the draws before it.
  std::mt19937 m_rng;
};

// Pick() binds references to these arrays, which before C++17 requires a definition outside the
// class. Since C++17 the members are implicitly inline and these lines only redeclare them.
constexpr const char* Generator::kLineEnds[];
constexpr const char* Generator::kFragments[];

std::vector<std::string> CorpusFiles() {
  std::vector<std::string> files;
  for (const char* dir : {"tests/data", "fuzz/corpus", "data"}) {
    const std::filesystem::path root = std::filesystem::path(KVUXML_PROJECT_DIR) / dir;
    // The directory iterator would throw on a missing directory.
    if (!std::filesystem::exists(root)) continue;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      // The type is tested first because file_size() fails on a directory. Files of 1 MiB or more
      // are left out.
      if (entry.is_regular_file() && entry.file_size() < (1u << 20))
        files.push_back(entry.path().string());
    }
  }
  // Directory order is unspecified, and the files share one random stream, so without sorting the
  // mutations would differ between machines.
  std::sort(files.begin(), files.end());
  return files;
}

// Mutations per generated document and per corpus file; KVUXML_FAST_SCAN_LONG multiplies them.
int Rounds() {
  const char* value = std::getenv("KVUXML_FAST_SCAN_LONG");
  const int n = value ? std::atoi(value) : 0;
  // An unset, non-numeric, zero or negative value gives 1. A value of 4 means four mutations per
  // corpus file and 1000 generated documents, each still with six mutations.
  return n > 0 ? n : 1;
}

// Hand-written cases: each construct the scanner reads, and each it must give up.
TEST_F(FastScan, CasesAgreeAndPlainDocumentsAreScanned) {
  struct Case {
    const char* xml;
    // False does not mean that the load fails: "<!DOCTYPE r><r/>" is well-formed, yet left to
    // libxml2.
    bool scanned;  // the scanner builds it
  };
  const Case cases[] = {
      {"<r/>", true},
      {"\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<r a='1' b=\"2\"/>", true},
      {"<r>  </r>", true},
      {"<r>\n  <a>x</a>\n  <b/>\n</r>", true},
      {"<r>\r\n  <a>x\r\ny\rz</a>\r\n</r>\r\n", true},
      {"<r a=\"x&#10;y\r\nz\tw\">&lt;&gt;&amp;&apos;&quot;&#x1F600;</r>", true},
      {"<r>\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80</r>", true},
      {"<r><![CDATA[]]><![CDATA[ <&\r\n> ]]></r>", true},
      {"<!--a--><?p  d \r\n?><r><!----><?q?></r><!--b-->", true},
      {"<r xmlns='urn:d' xmlns:p=\"urn:p\"><p:a p:k='1' k='2'/><b xmlns=''/></r>", true},
      {"<r xml:lang='en'><xml:a/></r>", true},
      {"<r>a<b/>c</r>", true},
      {"<r> &#32; </r>", true},
      {"<?xml-stylesheet href='s'?><r/>", true},
      {"<!DOCTYPE r><r/>", false},
      {"<!DOCTYPE r [<!ENTITY e 'x'>]><r>&e;</r>", false},
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r>\xE9</r>", false},
      {"<r>&e;</r>", false},
      {"<r>&#0;</r>", false},
      {"<r>&#xD800;</r>", false},
      {"<r>\xC0\xAF</r>", false},
      {"<r>\xED\xA0\x80</r>", false},
      {"<r>\xEF\xBF\xBF</r>", false},
      {"<r>\x01</r>", false},
      {"<r>]]></r>", false},
      {"<r a='1' a='2'/>", false},
      {"<r xmlns:p='urn:x' xmlns:q='urn:x' p:a='1' q:a='2'/>", false},
      {"<r xmlns:p='urn:x' xmlns:p='urn:y'/>", false},
      {"<p:r/>", false},
      {"<r xmlns:p=''/>", false},
      {"<r xmlns:p='http://a b'/>", false},
      {"<r xmlns:xml='urn:x'/>", false},
      {"<r xmlns='http://www.w3.org/XML/1998/namespace'/>", false},
      {"<r\xC3\xA9/>", false},
      {"<r a:b:c='1'/>", false},
      {"<r><a></b></r>", false},
      {"<r a='1'b='2'/>", false},
      {"<r a='<'/>", false},
      {"<r><!-- a -- b --></r>", false},
      {"<r><?xml version='1.0'?></r>", false},
      {"<r><?p:q d?></r>", false},
      {"<r/><r/>", false},
      {"<r/>text", false},
      {"", false},
      {" <?xml version='1.0'?><r/>", false},
      {"<r>", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml);
    // Same() has already compared the results; this checks which of the two parsers produced them.
    EXPECT_EQ(Same(c.xml, "case"), c.scanned);
  }
  // Depth: libxml2's own limit lies beyond what the scanner takes.
  std::string deep;
  for (int i = 0; i < 300; ++i) deep += "<a>";
  for (int i = 0; i < 300; ++i) deep += "</a>";
  EXPECT_FALSE(Same(deep, "300 levels"));
  // A document whose pages the mapped scan gives back as it goes (every 4 MB), with a name and
  // a namespace declaration of its first page needed at its end.
  std::string large = "<root xmlns:p='urn:p'>";
  while (large.size() < (std::size_t(20) << 20))
    large += "\n  <p:item k=\"1 &amp; 2\">\xC3\xA9 text\r\n</p:item>";
  large += "\n</root>\n";
  EXPECT_TRUE(Same(large, "20 MB"));
  // Replaces the final line end, so the error comes only after the complete root element.
  large.back() = '<';
  EXPECT_FALSE(Same(large, "20 MB, broken at its end"));
  std::string wide = "<r";
  // The names a0 to a299 are distinct, so the document is well-formed and only the number of
  // attributes makes the scanner give it up.
  for (int i = 0; i < 300; ++i) wide += " a" + std::to_string(i) + "='v'";
  wide += "/>";
  EXPECT_FALSE(Same(wide, "300 attributes"));
}

TEST_F(FastScan, CorpusAndMutationsAgree) {
  const int rounds = Rounds();
  Generator gen(20261231);
  int scanned = 0, total = 0;
  for (const std::string& file : CorpusFiles()) {
    const std::string bytes = kvtest::ReadFile(file);
    scanned += Same(bytes, file);
    ++total;
    // The return value is ignored, since a mutation may or may not leave something the scanner
    // takes; only agreement counts.
    for (int i = 0; i < rounds; ++i) Same(gen.Mutate(bytes), file + " mutated");
    // Keeps a broken scanner from flooding the log. Past 20 mismatches the loop over generated
    // documents does not start either.
    if (m_mismatches > 20) break;
  }
  // Without this the test would pass when the corpus directories are missing and nothing was
  // compared.
  EXPECT_GT(total, 100);
  EXPECT_GT(scanned, total / 4) << scanned << " of " << total << " corpus files scanned";
  int generated_scanned = 0;
  const int documents = 250 * rounds;
  for (int i = 0; i < documents && m_mismatches <= 20; ++i) {
    const std::string doc = gen.Document();
    generated_scanned += Same(doc, "generated " + std::to_string(i));
    for (int j = 0; j < 6; ++j)
      Same(gen.Mutate(doc), "generated " + std::to_string(i) + " mutated");
  }
  // With one round, 250 / 4 is 62, so at least 63 of the unmutated documents must have been
  // scanned both ways.
  EXPECT_GT(generated_scanned, documents / 4) << generated_scanned << " of " << documents;
}

}  // namespace

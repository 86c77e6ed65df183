// File: tests/kvuxml/KvUXMLDOMWriteStream_test.cpp
// The write stream: exact layout, typed value texts, escaping, the locale, refused calls, and
// saves that keep the previous file when they cannot finish.
#include <KvPipeReader.h>
#include <KvTestSupport.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <kvodyplugin/KvOpState.h>
#include <kvutil/KvUServices.h>
#include <kvutil/KvUXMLStream.h>
#include <kvuxml/KvUXMLCore.h>
#include <kvuxml/KvUXMLDOMReadStream.h>
#include <kvuxml/KvUXMLDOMWriteStream.h>
#include <kvuxml/KvUXMLSchemaValidator.h>
#include <kvxml/KVXML.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cfenv>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../../src/kvuxml/KvUXMLDOMWriteStreamSeam.h"

namespace {

using kvtest::ReadFile;

// Ends in a newline of its own. The blank line before the document element is not part of it:
// BeginDocument adds that second newline, as Root shows, so a stream that is opened and then
// closed without a document leaves just these bytes in a pipe.
const char kDecl[] = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n";
const char kXsi[] = "http://www.w3.org/2001/XMLSchema-instance";
constexpr KvUQDFileVersion::FileVersion kVersion = KvUQDFileVersion::Version500;

// Asks the library for the location instead of spelling it out, so the expected texts follow the
// schema table. For a version with no schema both buffers stay empty and the answer is "". A test
// that builds on the text has to rule that out first, or an attribute with an empty value would
// pass for a correct one.
std::string SchemaLocation(KvUQDFileVersion::FileVersion version) {
  KvUWideStringBuffer schema;
  KvUWideStringBuffer location;
  if (KvUXMLStream::GetVersionSchema(version, &schema))
    KvUXMLStream::MakeSchemaLocation(schema.GetString(), &location);
  return kvtest::Utf8(location.GetString());
}

// The start of a document element `root` written with BeginDocument(root, false).
std::string Root(const std::string& root) {
  // Stops before the ">" on purpose: the caller appends further attributes, then "/>" for an empty
  // element or ">" and the content. Root("v") + " a=\"1\"/>" is therefore a whole file.
  return std::string(kDecl) + "\n<" + root + " xmlns:xsi=\"" + kXsi + "\"";
}

using Routine = std::function<void(KvUXMLDOMWriteStream&)>;

// The folder comes from the base fixture, so the tests share no files, and the fixed names
// out.xml, pipe, direct.xml and derived.xml can be used again in each of them.
class KvUXMLDOMWriteStreamTest : public kvtest::TempDirTest {
 protected:
  std::string Target() const { return Path("out.xml"); }
  std::wstring WTarget() const { return WPath("out.xml"); }

  // Opens out.xml, runs `routine`, closes the stream and answers the file.
  std::string Write(const Routine& routine, const wchar_t* stylesheet = nullptr) {
    // Meant for routines whose calls are all accepted and which complete their document. A refused
    // call or an element left open makes Close discard the file, and the HasWriteFailed check
    // below then fails. Tests of such calls go through WriteThroughPipe instead.
    KvUXMLDOMWriteStream stream;
    EXPECT_TRUE(stream.Open(WTarget().c_str(), kVersion, stylesheet));
    routine(stream);
    stream.Close();
    EXPECT_FALSE(stream.HasWriteFailed());
    return ReadFile(Target());
  }

  // Runs `routine` on `stream` opened on a FIFO and answers the bytes that reached it. A pipe is
  // written as the calls come, whatever Close decides, so the bytes show what each call wrote
  // also where a file would be discarded.
  std::string WriteThroughPipe(KvUXMLDOMWriteStream& stream, const Routine& routine,
                               const wchar_t* stylesheet = nullptr) {
    // The reader is set up before Open because a FIFO opened for writing ordinarily waits until
    // some process or thread has it open for reading. With the two steps swapped the test could
    // hang instead of failing.
    kvtest::PipeReader pipe(Path("pipe"));
    if (!pipe.Made()) {
      ADD_FAILURE() << "mkfifo: " << std::strerror(errno);
      return "";
    }
    if (!stream.Open(WPath("pipe").c_str(), kVersion, stylesheet)) {
      ADD_FAILURE() << "Open of the pipe failed";
      return pipe.Finish();
    }
    pipe.WriterOpened();
    routine(stream);
    // Close has to come before Finish: the reading end of a pipe sees the end of the data only
    // when the last writer has closed it. Close also hands over what the stream still holds in its
    // buffer, so the answer is complete.
    stream.Close();
    return pipe.Finish();
  }
  std::string WriteThroughPipe(const Routine& routine, const wchar_t* stylesheet = nullptr) {
    // For callers that need just the bytes. A test that looks at the error code or message
    // afterwards passes its own stream to the other overload, since the one made here is gone on
    // return.
    KvUXMLDOMWriteStream stream;
    return WriteThroughPipe(stream, routine, stylesheet);
  }

  // Writes `routine` inside the document element "model" through `direct`, a stream of the
  // class itself, and through `derived`, whose typed values take the virtual wide writers, under
  // each rounding mode; a difference fails the test with the text around it.
  void ExpectSameDirectAndDerived(KvUXMLDOMWriteStream& direct, KvUXMLDOMWriteStream& derived,
                                  const Routine& routine) {
    // Both streams are opened again for each rounding mode, so settings made by the routine may
    // outlast one pass. A routine that depends on such a setting, the float precision for example,
    // has to set it itself before it writes.
    auto write = [&](KvUXMLDOMWriteStream& s, const std::string& file) {
      EXPECT_TRUE(s.Open(WPath(file).c_str(), kVersion, nullptr));
      EXPECT_TRUE(s.BeginDocument(L"model", false));
      routine(s);
      EXPECT_TRUE(s.EndDocument(L"model"));
      s.Close();
      return ReadFile(Path(file));
    };
    for (const int mode : {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
      SCOPED_TRACE(mode);
      // The rounding mode belongs to the thread and governs the floating-point arithmetic done
      // while a number is turned into text. If the mode cannot be set, the assertion leaves before
      // anything has been changed.
      ASSERT_EQ(std::fesetround(mode), 0);
      const std::string a = write(direct, "direct.xml");
      const std::string b = write(derived, "derived.xml");
      // Back to the default before comparing, so that neither the checks below nor the tests that
      // run later inherit a directed rounding mode.
      std::fesetround(FE_TONEAREST);
      std::size_t at = 0;
      while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
      // Picks a window of 80 bytes around the first difference at `at`: for at = 100 it shows
      // bytes 60 to 139, for at = 10 it starts at 0. `at` never exceeds the shorter text, so
      // substr stays in range also when one text is a prefix of the other.
      const std::size_t from = at > 40 ? at - 40 : 0;
      // Compared inside EXPECT_TRUE because EXPECT_EQ would print both files whole, and the
      // routines here write documents with many thousands of elements.
      EXPECT_TRUE(a == b) << "direct: " << a.substr(from, 80)
                          << "\nderived: " << b.substr(from, 80);
    }
  }

  // The names in the test's folder, sorted.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(Dir().c_str())) {
      while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
      }
      ::closedir(dir);
    }
    // readdir gives names in no defined order, so a comparison with a fixed list needs the sort. A
    // leading dot sorts before letters, which puts a temporary such as ".out.xml." plus its suffix
    // ahead of "out.xml"; Save_ReplacesTheTargetOnlyOnClose relies on that.
    std::sort(names.begin(), names.end());
    return names;
  }
};

// ---------------------------------------------------------------------------------------------
// Layout

TEST_F(KvUXMLDOMWriteStreamTest, WorkedExample_ByteForByte) {
  KvUXMLDOMWriteStream stream;
  ASSERT_TRUE(stream.Open(WTarget().c_str(), kVersion, L"style/parts.xsl"));
  KvUWideString bolt(L"Bolt");
  std::int32_t three = 3;
  std::int32_t twelve = 12;
  ASSERT_TRUE(stream.BeginDocument(L"model", true));
  ASSERT_TRUE(stream.BeginElement(L"part", false));
  ASSERT_TRUE(stream.AttributeReq(L"name", &bolt));
  // The value equals the default 3 and is written all the same: the optional writers do not leave
  // an attribute out, so a reader does not need to know the default.
  ASSERT_TRUE(stream.AttributeOpt(L"count", &three, 3));
  ASSERT_TRUE(stream.EndElement(L"part"));
  ASSERT_TRUE(stream.BeginElement(L"part", false));
  ASSERT_TRUE(stream.BeginElement(L"face", false));
  // Text keeps the element on one line, while its parent, which ends after a child, gets its end
  // tag on a line of its own with the indentation of its start tag. The expected text below shows
  // both, and that no newline follows the last end tag.
  ASSERT_TRUE(stream.CharacterDataReq(&twelve));
  ASSERT_TRUE(stream.EndElement(L"face"));
  ASSERT_TRUE(stream.EndElement(L"part"));
  ASSERT_TRUE(stream.EndDocument(L"model"));
  stream.Close();

  const std::string location = SchemaLocation(kVersion);
  // Without a location the expected text would hold an empty attribute value, and the comparison
  // below would no longer test the schema attribute.
  ASSERT_FALSE(location.empty());
  EXPECT_EQ(ReadFile(Target()),
            "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
            "<?xml-stylesheet type=\"text/xsl\" href=\"style/parts.xsl\"?>\n"
            "\n"
            "<model xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
            "xsi:noNamespaceSchemaLocation=\"" +
                location +
                "\">\n"
                "  <part name=\"Bolt\" count=\"3\"/>\n"
                "  <part>\n"
                "    <face>12</face>\n"
                "  </part>\n"
                "</model>");
}

TEST_F(KvUXMLDOMWriteStreamTest, Open_WritesDeclarationAndStylesheet) {
  struct Case {
    const char* label;
    const wchar_t* stylesheet;
    std::string expected;
  };
  const Case cases[] = {
      {"no style sheet", nullptr, kDecl},
      {"style sheet", L"report.xsl",
       std::string(kDecl) + "<?xml-stylesheet type=\"text/xsl\" href=\"report.xsl\"?>\n"},
      // A quote or ampersand in the reference must not break the instruction.
      {"escaped", L"a\"b&c.xsl",
       std::string(kDecl) + "<?xml-stylesheet type=\"text/xsl\" href=\"a&quot;b&amp;c.xsl\"?>\n"},
      {"non-ASCII", L"bl\u00e4tter.xsl",
       std::string(kDecl) + "<?xml-stylesheet type=\"text/xsl\" href=\"bl\xc3\xa4tter.xsl\"?>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Nothing is written after Open, so the bytes are the prolog alone. A pipe is needed because a
    // file without a document element is discarded on Close. A null style sheet leaves the
    // instruction out entirely, while the non-ASCII name shows that the reference is written as
    // UTF-8.
    EXPECT_EQ(WriteThroughPipe([](KvUXMLDOMWriteStream&) {}, c.stylesheet), c.expected);
  }
}

TEST_F(KvUXMLDOMWriteStreamTest, BeginDocument_SchemaAttributes) {
  const std::string location = SchemaLocation(kVersion);
  struct Case {
    const char* label;
    KvUQDFileVersion::FileVersion version;
    bool flag;
    std::string expected;
  };
  // The schema attribute needs two things: the flag of BeginDocument and a version for which a
  // schema is found. Version 100000 is accepted by Open, since versions are refused at the lower
  // end, but it has no schema, so BeginDocument succeeds and leaves the attribute out instead of
  // writing an empty one.
  const Case cases[] = {
      {"flag and a schema", kVersion, true,
       Root("model") + " xsi:noNamespaceSchemaLocation=\"" + location + "\"/>"},
      {"no flag", kVersion, false, Root("model") + "/>"},
      // A version the schema table does not know has no schema to name.
      {"version without schema", static_cast<KvUQDFileVersion::FileVersion>(100000), true,
       Root("model") + "/>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    KvUXMLDOMWriteStream stream;
    ASSERT_TRUE(stream.Open(WTarget().c_str(), c.version, nullptr));
    EXPECT_TRUE(stream.BeginDocument(L"model", c.flag));
    EXPECT_TRUE(stream.EndDocument(L"model"));
    stream.Close();
    EXPECT_EQ(ReadFile(Target()), c.expected);
  }
}

TEST_F(KvUXMLDOMWriteStreamTest, Layout_Table) {
  struct Case {
    const char* label;
    Routine routine;
    // The comparison is made against Root("model") + body, so a body begins with what follows the
    // xmlns:xsi attribute: ">" when the document element has content, or a blank and more
    // attributes.
    std::string body;  // what follows the document element's attributes
  };
  auto text = [](KvUXMLDOMWriteStream& s, const wchar_t* t) {
    KvUWideString value(t);
    EXPECT_TRUE(s.CharacterDataReq(&value));
  };
  // The rule behind the rows: a start tag goes on a new line, indented two blanks for each level,
  // even right after text. An end tag gets a line of its own only if a child element was the last
  // thing written in its parent; after text it follows directly. An element with neither text nor
  // child ends with "/>".
  const Case cases[] = {
      {"empty element ends with />",
       [](KvUXMLDOMWriteStream& s) {
         KvUWideString bolt(L"Bolt");
         s.BeginElement(L"part", false);
         s.AttributeReq(L"name", &bolt);
         s.EndElement(L"part");
       },
       ">\n  <part name=\"Bolt\"/>\n</model>"},
      {"text stays on the start tag's line",
       [&](KvUXMLDOMWriteStream& s) {
         s.BeginElement(L"face", false);
         text(s, L"12");
         s.EndElement(L"face");
       },
       ">\n  <face>12</face>\n</model>"},
      {"two texts follow each other",
       [&](KvUXMLDOMWriteStream& s) {
         s.BeginElement(L"note", false);
         text(s, L"a");
         text(s, L"b");
         s.EndElement(L"note");
       },
       ">\n  <note>ab</note>\n</model>"},
      {"end tag after children is indented",
       [](KvUXMLDOMWriteStream& s) {
         s.BeginElement(L"part", false);
         s.BeginElement(L"face", false);
         s.BeginElement(L"edge", false);
         s.EndElement(L"edge");
         s.EndElement(L"face");
         s.EndElement(L"part");
       },
       ">\n  <part>\n    <face>\n      <edge/>\n    </face>\n  </part>\n</model>"},
      {"text after a child follows its tag",
       [&](KvUXMLDOMWriteStream& s) {
         // The end tag looks at the last thing written, not at whether the element has children:
         // after "tail" it follows the text, although <b/> stands on a line of its own.
         s.BeginElement(L"p", false);
         s.BeginElement(L"b", false);
         s.EndElement(L"b");
         text(s, L"tail");
         s.EndElement(L"p");
       },
       ">\n  <p>\n    <b/>tail</p>\n</model>"},
      {"text before a child",
       [&](KvUXMLDOMWriteStream& s) {
         s.BeginElement(L"p", false);
         // The line break goes in after the text as well, so for a reader the text of p becomes
         // "head", a newline and four blanks. Layout takes precedence over keeping mixed content
         // free of added white space.
         text(s, L"head");
         s.BeginElement(L"b", false);
         s.EndElement(L"b");
         s.EndElement(L"p");
       },
       ">\n  <p>head\n    <b/>\n  </p>\n</model>"},
      {"empty text still opens the element",
       [&](KvUXMLDOMWriteStream& s) {
         s.BeginElement(L"note", false);
         // Writing an empty text still finishes the pending start tag with ">", and from then on
         // the "/>" form is no longer possible. A caller sees the difference between
         // "<note></note>" and "<note/>".
         text(s, L"");
         s.EndElement(L"note");
       },
       ">\n  <note></note>\n</model>"},
      {"the open element is closed, whatever name is given",
       [](KvUXMLDOMWriteStream& s) {
         s.BeginElement(L"part", false);
         s.BeginElement(L"face", false);
         // The stream takes the name of the end tag from its own stack of open elements and
         // ignores the argument. That keeps the tags matched whatever the caller passes, and other
         // tests use it by calling EndElement with an empty name.
         s.EndElement(L"other");
         s.EndElement(L"wrong");
       },
       ">\n  <part>\n    <face/>\n  </part>\n</model>"},
      {"EndElement with string objects",
       [](KvUXMLDOMWriteStream& s) {
         s.BeginElement(L"part", false);
         s.BeginElement(L"face", false);
         EXPECT_TRUE(s.EndElement(KvUWideString(L"face")));
         EXPECT_TRUE(s.EndElement(KvUWideStringBuffer(L"part")));
       },
       ">\n  <part>\n    <face/>\n  </part>\n</model>"},
      {"every kind of ASCII name character",
       [](KvUXMLDOMWriteStream& s) {
         KvUWideString value(L"1");
         KvUWideString a(L"urn:a");
         KvUWideString b(L"urn:b");
         // The prefixes are declared before they are used.
         s.AttributeReq(L"xmlns:_a-Z.9", &a);
         // Both declarations land on the document element, whose start tag is still open here.
         // BeginElement finishes that tag, so moving either call below it would get the
         // declaration refused, and with it the names that use the prefix.
         s.AttributeReq(L"xmlns:x-y.z_09", &b);
         s.BeginElement(L"_a-Z.9:z", false);
         s.AttributeReq(L"x-y.z_09:W", &value);
         s.EndElement(L"_a-Z.9:z");
       },
       " xmlns:_a-Z.9=\"urn:a\" xmlns:x-y.z_09=\"urn:b\">\n  <_a-Z.9:z x-y.z_09:W=\"1\"/>\n"
       "</model>"},
      {"names longer than a short name",
       [](KvUXMLDOMWriteStream& s) {
         const std::wstring name(300, L'n');
         KvUWideString value(L"1");
         s.BeginElement(name.c_str(), false);
         s.AttributeReq(name.c_str(), &value);
         // The child is there to force a written end tag. Without content the element would end
         // with "/>" and the test would not show that a name of 300 characters is kept whole until
         // its end tag.
         s.BeginElement(L"x", false);
         s.EndElement(L"x");
         s.EndElement(name.c_str());
       },
       ">\n  <" + std::string(300, 'n') + " " + std::string(300, 'n') + "=\"1\">\n    <x/>\n  </" +
           std::string(300, 'n') + ">\n</model>"},
      {"non-ASCII names as UTF-8",
       [](KvUXMLDOMWriteStream& s) {
         KvUWideString value(L"1");
         s.BeginElement(L"gr\u00f6\u00dfe", false);
         s.AttributeReq(L"ma\u00df", &value);
         // Again a child makes the stream write the end tag, so the name is seen in UTF-8 twice.
         // In the expected text the literals are split after \x9f because the "e" that follows is
         // itself a hexadecimal digit and would be read as part of the escape.
         s.BeginElement(L"x", false);
         s.EndElement(L"x");
         s.EndElement(L"gr\u00f6\u00dfe");
       },
       ">\n  <gr\xc3\xb6\xc3\x9f"
       "e ma\xc3\x9f=\"1\">\n    <x/>\n  </gr\xc3\xb6\xc3\x9f"
       "e>\n</model>"},
      {"names taking turns at one depth, and a third one",
       [](KvUXMLDOMWriteStream& s) {
         // The counter makes each element distinguishable, so a tag taken from the wrong neighbour
         // shows in the text. "n" is a prefix of "note" and follows it directly at the same depth:
         // a name compared by its beginning alone, or one left over from the element before, would
         // give a wrong tag.
         std::int32_t n = 1;
         for (const wchar_t* name :
              {L"note", L"face", L"note", L"note", L"edge", L"face", L"note", L"n", L"note"}) {
           s.BeginElement(name, false);
           s.CharacterDataReq(&n);
           s.EndElement(name);
           ++n;
         }
       },
       ">\n  <note>1</note>\n  <face>2</face>\n  <note>3</note>\n  <note>4</note>\n  "
       "<edge>5</edge>\n  <face>6</face>\n  <note>7</note>\n  <n>8</n>\n  <note>9</note>\n"
       "</model>"},
      {"a name again at another depth",
       [](KvUXMLDOMWriteStream& s) {
         // The name "e" appears directly under the document element and one level further down,
         // where the indentation is four blanks instead of two. A tag remembered for its name must
         // therefore not carry the indentation of another depth with it.
         s.BeginElement(L"e", false);
         s.BeginElement(L"e", false);
         s.EndElement(L"e");
         s.EndElement(L"e");
         s.BeginElement(L"f", false);
         s.BeginElement(L"e", false);
         s.EndElement(L"e");
         s.EndElement(L"f");
       },
       ">\n  <e>\n    <e/>\n  </e>\n  <f>\n    <e/>\n  </f>\n</model>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // An ASSERT inside a lambda returns from the lambda, not from the test. Write then still
    // closes the stream and the comparison below runs, so a failed BeginDocument is reported twice
    // and does not stop the remaining rows.
    const std::string file = Write([&](KvUXMLDOMWriteStream& s) {
      ASSERT_TRUE(s.BeginDocument(L"model", false));
      c.routine(s);
      ASSERT_TRUE(s.EndDocument(L"model"));
    });
    EXPECT_EQ(file, Root("model") + c.body);
  }
}

TEST_F(KvUXMLDOMWriteStreamTest, DeepNesting_IndentsEveryLevel) {
  // Deeper than any fixed run of blanks the stream keeps.
  constexpr int kLevels = 70;
  const std::string file = Write([](KvUXMLDOMWriteStream& s) {
    s.BeginDocument(L"model", false);
    // The 70 elements stand inside the document element, so the innermost one is indented by 140
    // blanks. Nothing is written in it, which makes it the one element of the chain that ends with
    // "/>"; the other 69 get end tags.
    for (int i = 0; i < kLevels; ++i) s.BeginElement(L"e", false);
    for (int i = 0; i < kLevels; ++i) s.EndElement(L"e");
    s.EndDocument(L"model");
  });
  std::string expected = Root("model");
  // Each round first adds the ">" that finishes the tag before it, then the new line with its
  // indentation, and leaves the new tag open. After the loop just the innermost tag is still
  // unfinished, and the "/>" below completes it.
  for (int i = 1; i <= kLevels; ++i) expected += ">\n" + std::string(2 * i, ' ') + "<e";
  expected += "/>";
  for (int i = kLevels - 1; i >= 1; --i) expected += "\n" + std::string(2 * i, ' ') + "</e>";
  expected += "\n</model>";
  EXPECT_EQ(file, expected);
}

TEST_F(KvUXMLDOMWriteStreamTest, Nesting_TextAndChildrenAtEveryDepth) {
  // Each level holds text, a child, text again; the innermost holds text only. Deep enough
  // that the indentation outgrows what a tag keeps with it.
  constexpr int kLevels = 40;
  const std::string file = Write([](KvUXMLDOMWriteStream& s) {
    s.BeginDocument(L"model", false);
    for (int i = 1; i <= kLevels; ++i) {
      std::int32_t level = i;
      // The names alternate so that an end tag taken from the level above or below shows as "odd"
      // in place of "even". Ending is done with an empty name, so the tags come from the stream's
      // stack alone.
      s.BeginElement(i % 2 ? L"odd" : L"even", false);
      s.CharacterDataReq(&level);
    }
    for (int i = kLevels; i >= 1; --i) {
      std::int32_t level = -i;
      // The innermost element gets no second text. From level 39 outwards the text follows the
      // <after/> written inside that element in the round before, as in "<after/>-39</odd>": the
      // end tag comes after text and so is not indented.
      if (i < kLevels) s.CharacterDataReq(&level);
      s.EndElement(L"");
      s.BeginElement(L"after", false);
      s.EndElement(L"after");
    }
    s.EndDocument(L"model");
  });
  std::string expected = Root("model") + ">";
  for (int i = 1; i <= kLevels; ++i)
    expected += "\n" + std::string(2 * i, ' ') + (i % 2 ? "<odd>" : "<even>") + std::to_string(i);
  for (int i = kLevels; i >= 1; --i) {
    if (i < kLevels) expected += std::to_string(-i);
    expected += i % 2 ? "</odd>" : "</even>";
    // <after/> is written once level i has ended, which makes it a sibling of that element with
    // the same indentation of 2 * i blanks. In the last round it is a child of the document
    // element.
    expected += "\n" + std::string(2 * i, ' ') + "<after/>";
  }
  expected += "\n</model>";
  EXPECT_EQ(file, expected);
}

TEST_F(KvUXMLDOMWriteStreamTest, LongText_CrossesTheBufferWhole) {
  std::wstring long_text(300000, L'x');
  // Indices 0, 7, 14 and so on give 42,858 two-byte characters, so the 300,000 characters become
  // 342,858 bytes of UTF-8. The number of characters is thus not the number of bytes, and a length
  // taken from the wrong one would cut the text.
  for (std::size_t i = 0; i < long_text.size(); i += 7) long_text[i] = L'\u00e9';  // 2 bytes each
  const std::string file = Write([&](KvUXMLDOMWriteStream& s) {
    KvUWideStringBuffer value(long_text.c_str());
    std::int32_t after = 5;
    s.BeginDocument(L"model", false);
    s.AttributeReq(L"a", &value);
    s.BeginElement(L"t", false);
    s.CharacterDataReq(&value);
    s.EndElement(L"t");
    // A short element after the two long values shows that the stream goes back to normal writing:
    // nothing of the long text is repeated or lost, and the layout state is still right.
    s.BeginElement(L"after", false);
    s.AttributeReq(L"n", &after);
    s.EndElement(L"after");
    s.EndDocument(L"model");
  });
  const std::string utf8 = kvtest::Utf8(long_text);
  EXPECT_EQ(file, Root("model") + " a=\"" + utf8 + "\">\n  <t>" + utf8 +
                      "</t>\n  <after n=\"5\"/>\n</model>");
}

// ---------------------------------------------------------------------------------------------
// Typed values

TEST_F(KvUXMLDOMWriteStreamTest, TypedValues_Texts) {
  // The writer's answer is checked along with the text, because a writer that wrote the right
  // bytes but returned false would tell its caller that the value was refused.
  struct Case {
    const char* label;
    std::function<bool(KvUXMLDOMWriteStream&)> write;
    std::string fragment;  // after the document element's attributes
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"bool true",
       [](auto& s) {
         bool v = true;
         return s.AttributeReq(L"a", &v);
       },
       " a=\"1\"/>"},
      {"bool false, default true",
       [](auto& s) {
         bool v = false;
         return s.AttributeOpt(L"a", &v, true);
       },
       " a=\"0\"/>"},
      {"negative int32",
       [](auto& s) {
         std::int32_t v = -42;
         return s.AttributeReq(L"a", &v);
       },
       " a=\"-42\"/>"},
      {"smallest int32",
       [](auto& s) {
         // The magnitude of this value, 2147483648, does not fit in an int32. A formatter that
         // simply negates the number and writes its digits would overflow here, while -42 would
         // still come out right.
         std::int32_t v = std::numeric_limits<std::int32_t>::min();
         return s.AttributeReq(L"a", &v);
       },
       " a=\"-2147483648\"/>"},
      {"largest nat64",
       [](auto& s) {
         std::uint64_t v = std::numeric_limits<std::uint64_t>::max();
         return s.AttributeReq(L"a", &v);
       },
       " a=\"18446744073709551615\"/>"},
      {"nat64 equal to its default",
       [](auto& s) {
         std::uint64_t v = 7;
         return s.AttributeOpt(L"a", &v, std::uint64_t{7});
       },
       " a=\"7\"/>"},
      {"double",
       [](auto& s) {
         double v = 0.1;
         return s.AttributeReq(L"a", &v);
       },
       " a=\"0.1\"/>"},
      {"negative zero keeps its sign",
       [](auto& s) {
         // Zero and negative zero compare equal, so a sign test of the form v < 0 would lose the
         // minus. The sign has to come from the bit itself for the value to read back exactly.
         double v = -0.0;
         return s.AttributeReq(L"a", &v);
       },
       " a=\"-0\"/>"},
      {"infinity",
       [&](auto& s) {
         // INF, -INF and NaN are the spellings XML Schema defines for xs:double. The words the C
         // library prints, inf and nan, would not validate against that type.
         double v = inf;
         return s.AttributeReq(L"a", &v);
       },
       " a=\"INF\"/>"},
      {"minus infinity",
       [&](auto& s) {
         double v = -inf;
         return s.AttributeReq(L"a", &v);
       },
       " a=\"-INF\"/>"},
      {"NaN",
       [](auto& s) {
         double v = std::numeric_limits<double>::quiet_NaN();
         return s.AttributeReq(L"a", &v);
       },
       " a=\"NaN\"/>"},
      {"narrow string escaped",
       [](auto& s) {
         KvUString v("A&B<\"c\">");
         return s.AttributeReq(L"a", &v);
       },
       " a=\"A&amp;B&lt;&quot;c&quot;&gt;\"/>"},
      {"null narrow string",
       [](auto& s) {
         // A string object without text counts as an empty value, not as a missing one: the
         // attribute is written with "" and the default "dflt" is not put in its place. A null
         // pointer to the value is different; the call is then refused, as the test of the wrong
         // call order shows.
         KvUString v;
         return s.AttributeOpt(L"a", &v, "dflt");
       },
       " a=\"\"/>"},
      {"narrow buffer",
       [](auto& s) {
         KvUStringBuffer v("P-17");
         return s.AttributeReq(L"a", &v);
       },
       " a=\"P-17\"/>"},
      {"wide string equal to its default",
       [](auto& s) {
         KvUWideString v(L"x");
         return s.AttributeOpt(L"a", &v, L"x");
       },
       " a=\"x\"/>"},
      {"wide text with markup and line ends",
       [](auto& s) {
         // Tab, newline and carriage return are written as character references because an XML
         // parser turns the literal characters in an attribute value into blanks. Written plainly
         // they would not come back as they were.
         KvUWideStringBuffer v(L"a<b>\"c\"&\t\n\r");
         return s.AttributeReq(L"a", &v);
       },
       " a=\"a&lt;b&gt;&quot;c&quot;&amp;&#9;&#10;&#13;\"/>"},
      {"int32 character data",
       [](auto& s) {
         std::int32_t v = -7;
         return s.CharacterDataReq(&v);
       },
       ">-7</v>"},
      {"double character data",
       [](auto& s) {
         double v = 2.5;
         return s.CharacterDataOpt(&v, 2.5);
       },
       ">2.5</v>"},
      {"wide character data escaped",
       [](auto& s) {
         // The ">" is escaped wherever it stands, and with it the sequence "]]>", which XML
         // forbids in character data.
         KvUWideString v(L"<&>]]>");
         return s.CharacterDataReq(&v);
       },
       ">&lt;&amp;&gt;]]&gt;</v>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string file = Write([&](KvUXMLDOMWriteStream& s) {
      ASSERT_TRUE(s.BeginDocument(L"v", false));
      EXPECT_TRUE(c.write(s));
      ASSERT_TRUE(s.EndDocument(L"v"));
    });
    EXPECT_EQ(file, Root("v") + c.fragment);
  }
}

TEST_F(KvUXMLDOMWriteStreamTest, Doubles_ReadBackExactly) {
  // The values cover the ends of the range and the hard cases for digits: 1/3 and 0.1 + 0.2 have
  // no short decimal form, DBL_MIN is the smallest normal number and denorm_min has a single
  // significant bit. One digit too few, or rounding the wrong way, gives a neighbouring number.
  const double values[] = {1.0 / 3.0,
                           0.1 + 0.2,
                           DBL_MAX,
                           DBL_MIN,
                           std::numeric_limits<double>::denorm_min(),
                           123456789.123456789,
                           -1e-300,
                           6.02214076e23};
  for (const double value : values) {
    SCOPED_TRACE(value);
    const std::string file = Write([&](KvUXMLDOMWriteStream& s) {
      double v = value;
      s.BeginDocument(L"v", false);
      s.AttributeReq(L"a", &v);
      s.EndDocument(L"v");
    });
    const std::string prefix = Root("v") + " a=\"";
    ASSERT_EQ(file.compare(0, prefix.size(), prefix), 0) << file;
    const std::size_t end = file.find('"', prefix.size());
    ASSERT_NE(end, std::string::npos);
    double back = 0;
    // from_chars does not look at the locale and is given the end of the text, so it cannot run on
    // into the quote. The pointer check that follows proves that the whole text was one number and
    // not just its beginning.
    const auto result = std::from_chars(file.data() + prefix.size(), file.data() + end, back);
    EXPECT_EQ(result.ptr, file.data() + end) << "whole text read";
    // Comparing bytes is stricter than ==, which would accept 0.0 for -0.0. The message prints the
    // file from the number onwards.
    EXPECT_EQ(std::memcmp(&back, &value, sizeof value), 0) << file.substr(prefix.size());
  }
}

TEST_F(KvUXMLDOMWriteStreamTest, SetFloatPrecision_AppliesToEveryLaterFloat) {
  // 100000 reads back from two significant digits too, so the precision decides the text.
  const std::string file = Write([](KvUXMLDOMWriteStream& s) {
    double v = 100000.0;
    s.BeginDocument(L"v", false);
    s.AttributeReq(L"before", &v);
    // The precision may change while a document is being written, even between two attributes of
    // one tag, and holds from the next number on. With two digits 100000 has exponent 5, which is
    // not below the precision, so the text takes the exponent form "1e+05"; before the call all
    // six digits are written out.
    s.SetFloatPrecision(2);
    s.AttributeReq(L"after", &v);
    s.BeginElement(L"t", false);
    s.CharacterDataReq(&v);
    s.EndElement(L"t");
    s.EndDocument(L"v");
  });
  EXPECT_EQ(file, Root("v") + " before=\"100000\" after=\"1e+05\">\n  <t>1e+05</t>\n</v>");
}

TEST_F(KvUXMLDOMWriteStreamTest, RequiredWriters_WriteWhatOptionalWritersWrite) {
  struct Case {
    const char* label;
    std::function<void(KvUXMLDOMWriteStream&)> req;
    std::function<void(KvUXMLDOMWriteStream&)> opt;
  };
  // The defaults differ from the values, 5 against 9 for example, so each optional call stands for
  // the ordinary case of a value worth writing. Values equal to their default are covered by
  // TypedValues_Texts.
  const Case cases[] = {
      {"bool",
       [](auto& s) {
         bool v = true;
         s.AttributeReq(L"a", &v);
       },
       [](auto& s) {
         bool v = true;
         s.AttributeOpt(L"a", &v, false);
       }},
      {"int32",
       [](auto& s) {
         std::int32_t v = 5;
         s.AttributeReq(L"a", &v);
       },
       [](auto& s) {
         std::int32_t v = 5;
         s.AttributeOpt(L"a", &v, 9);
       }},
      {"nat64",
       [](auto& s) {
         std::uint64_t v = 5;
         s.AttributeReq(L"a", &v);
       },
       [](auto& s) {
         std::uint64_t v = 5;
         s.AttributeOpt(L"a", &v, std::uint64_t{9});
       }},
      {"double",
       [](auto& s) {
         double v = 1.5;
         s.AttributeReq(L"a", &v);
       },
       [](auto& s) {
         double v = 1.5;
         s.AttributeOpt(L"a", &v, 9.0);
       }},
      {"narrow",
       [](auto& s) {
         KvUString v("t");
         s.AttributeReq(L"a", &v);
       },
       [](auto& s) {
         KvUString v("t");
         s.AttributeOpt(L"a", &v, "u");
       }},
      {"narrow buffer",
       [](auto& s) {
         KvUStringBuffer v("t");
         s.AttributeReq(L"a", &v);
       },
       [](auto& s) {
         KvUStringBuffer v("t");
         s.AttributeOpt(L"a", &v, "u");
       }},
      {"wide",
       [](auto& s) {
         KvUWideString v(L"t");
         s.AttributeReq(L"a", &v);
       },
       [](auto& s) {
         KvUWideString v(L"t");
         s.AttributeOpt(L"a", &v, L"u");
       }},
      {"wide buffer",
       [](auto& s) {
         KvUWideStringBuffer v(L"t");
         s.AttributeReq(L"a", &v);
       },
       [](auto& s) {
         KvUWideStringBuffer v(L"t");
         s.AttributeOpt(L"a", &v, L"u");
       }},
      {"int32 text",
       [](auto& s) {
         std::int32_t v = 5;
         s.CharacterDataReq(&v);
       },
       [](auto& s) {
         std::int32_t v = 5;
         s.CharacterDataOpt(&v, 9);
       }},
      {"double text",
       [](auto& s) {
         double v = 1.5;
         s.CharacterDataReq(&v);
       },
       [](auto& s) {
         double v = 1.5;
         s.CharacterDataOpt(&v, 9.0);
       }},
      {"wide text",
       [](auto& s) {
         KvUWideString v(L"t");
         s.CharacterDataReq(&v);
       },
       [](auto& s) {
         KvUWideString v(L"t");
         s.CharacterDataOpt(&v, L"u");
       }},
      {"wide buffer text",
       [](auto& s) {
         KvUWideStringBuffer v(L"t");
         s.CharacterDataReq(&v);
       },
       [](auto& s) {
         KvUWideStringBuffer v(L"t");
         s.CharacterDataOpt(&v, L"u");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Puts one call inside a complete document, because Write expects a file that is really saved.
    // The inner lambda copies the call and so does not depend on the argument once it has been
    // returned.
    auto in_document = [](const std::function<void(KvUXMLDOMWriteStream&)>& call) {
      return [call](KvUXMLDOMWriteStream& s) {
        s.BeginDocument(L"v", false);
        call(s);
        s.EndDocument(L"v");
      };
    };
    const std::string required = Write(in_document(c.req));
    const std::string optional = Write(in_document(c.opt));
    EXPECT_EQ(required, optional);
    // Two files that are both empty of content would also be equal. This check rules out that the
    // required and the optional writer pass by writing nothing.
    EXPECT_NE(required, Root("v") + "/>") << "something was written";
  }
}

// A derived stream that sees every text on its way to the file.
class RecordingStream : public KvUXMLDOMWriteStream {
 public:
  using KvUXMLDOMWriteStream::AttributeOpt;
  using KvUXMLDOMWriteStream::CharacterDataOpt;
  bool AttributeOpt(const wchar_t* name, KvUWideStringBuffer* value, const wchar_t* def) override {
    // Recorded before the call is passed on, so a value the base class then refuses is in the list
    // as well. The pointer is read without a test, which means a caller must not pass a null value
    // to this class.
    seen.push_back(kvtest::Utf8(name) + "=" + kvtest::Utf8(value->Str()));
    return KvUXMLDOMWriteStream::AttributeOpt(name, value, def);
  }
  bool CharacterDataOpt(KvUWideStringBuffer* value, const wchar_t* def) override {
    seen.push_back("text " + kvtest::Utf8(value->Str()));
    return KvUXMLDOMWriteStream::CharacterDataOpt(value, def);
  }
  std::vector<std::string> seen;

 protected:
  // A fixed text makes the output independent of the schema table. It also shows that
  // BeginDocument asks this hook for the location and then sends the result through the wide
  // AttributeOpt, where it is recorded like any other attribute.
  void MakeSchemaLocation(KvUWideStringBuffer* location) override {
    location->SetString(L"own/location.xsd");
  }
};

TEST_F(KvUXMLDOMWriteStreamTest, DerivedStream_ReplacesEveryStepThroughTheVirtualTable) {
  RecordingStream stream;
  ASSERT_TRUE(stream.Open(WTarget().c_str(), kVersion, nullptr));
  bool flag = true;
  std::int32_t count = 7;
  std::uint64_t id = 9;
  double mass = 1.5;
  ASSERT_TRUE(stream.BeginDocument(L"v", true));
  stream.AttributeReq(L"flag", &flag);
  stream.AttributeReq(L"count", &count);
  stream.AttributeReq(L"id", &id);
  stream.AttributeReq(L"mass", &mass);
  stream.BeginElement(L"t", false);
  stream.CharacterDataReq(&count);
  stream.CharacterDataReq(&mass);
  stream.EndElement(L"t");
  stream.EndDocument(L"v");
  stream.Close();
  // The order is that of the calls, with the schema location first because BeginDocument writes
  // it. The xmlns:xsi declaration is in the file but not in this list: the stream writes it
  // without going through the wide writer.
  const std::vector<std::string> expected = {"xsi:noNamespaceSchemaLocation=own/location.xsd",
                                             "flag=1",
                                             "count=7",
                                             "id=9",
                                             "mass=1.5",
                                             "text 7",
                                             "text 1.5"};
  EXPECT_EQ(stream.seen, expected);
  EXPECT_EQ(ReadFile(Target()),
            Root("v") +
                " xsi:noNamespaceSchemaLocation=\"own/location.xsd\" flag=\"1\" "
                "count=\"7\" id=\"9\" mass=\"1.5\">\n  <t>71.5</t>\n</v>");
}

// ---------------------------------------------------------------------------------------------
// Accessors

// A stream whose wide writers are not replaced writes typed values straight as text; one that
// replaces them takes every typed value through them. Both give the same bytes.
class PlainDerivedStream : public KvUXMLDOMWriteStream {
 public:
  using KvUXMLDOMWriteStream::AttributeOpt;
  using KvUXMLDOMWriteStream::CharacterDataOpt;
  // Passes everything on unchanged. Replacing the writer is enough to take a typed value off the
  // direct path and through a wide text, so any difference from the class itself comes from the
  // path and not from this code.
  bool AttributeOpt(const wchar_t* name, KvUWideStringBuffer* value, const wchar_t* def) override {
    return KvUXMLDOMWriteStream::AttributeOpt(name, value, def);
  }
  bool CharacterDataOpt(KvUWideStringBuffer* value, const wchar_t* def) override {
    return KvUXMLDOMWriteStream::CharacterDataOpt(value, def);
  }
};

TEST_F(KvUXMLDOMWriteStreamTest, TypedValues_SameBytesDirectAndThroughTheWideWriters) {
  const double doubles[] = {0.0,
                            -0.0,
                            1.5,
                            -2.25,
                            0.1,
                            1.0 / 3.0,
                            1e300,
                            -1e-300,
                            5e-324,
                            DBL_MAX,
                            123456789012345678.0,
                            std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity(),
                            std::numeric_limits<double>::quiet_NaN()};
  const std::int32_t ints[] = {0, -1, 7, INT32_MIN, INT32_MAX};
  const std::uint64_t bigs[] = {0, 1, UINT64_MAX};
  auto write = [&](KvUXMLDOMWriteStream& s, const std::string& file) {
    EXPECT_TRUE(s.Open(WPath(file).c_str(), kVersion, nullptr));
    // Six digits are fewer than most of these doubles need, so both paths have to round and not
    // just print the shortest text: 1/3 becomes 0.333333. The call stands inside the shared
    // lambda, which gives both streams the same setting.
    s.SetFloatPrecision(6);
    EXPECT_TRUE(s.BeginDocument(L"model", true));
    for (double d : doubles) {
      EXPECT_TRUE(s.BeginElement(L"d", false));
      EXPECT_TRUE(s.AttributeReq(L"v", &d));
      EXPECT_TRUE(s.CharacterDataReq(&d));
      EXPECT_TRUE(s.EndElement(L"d"));
    }
    for (std::int32_t i : ints) {
      EXPECT_TRUE(s.BeginElement(L"i", false));
      EXPECT_TRUE(s.AttributeOpt(L"v", &i, 0));
      EXPECT_TRUE(s.CharacterDataOpt(&i, 0));
      EXPECT_TRUE(s.EndElement(L"i"));
    }
    for (std::uint64_t b : bigs) {
      bool flag = b != 0;
      EXPECT_TRUE(s.BeginElement(L"b", false));
      EXPECT_TRUE(s.AttributeReq(L"v", &b));
      EXPECT_TRUE(s.AttributeReq(L"f", &flag));
      EXPECT_TRUE(s.EndElement(L"b"));
    }
    EXPECT_TRUE(s.EndDocument(L"model"));
    s.Close();
    return ReadFile(Path(file));
  };
  KvUXMLDOMWriteStream direct;
  PlainDerivedStream derived;
  const std::string a = write(direct, "direct.xml");
  const std::string b = write(derived, "derived.xml");
  EXPECT_EQ(a, b);
  // Equal files could both be wrong. These samples pin down one plain double, the smallest int32
  // and the largest 64-bit number, each by its exact text.
  EXPECT_NE(a.find("<d v=\"1.5\">1.5</d>"), std::string::npos) << a;
  EXPECT_NE(a.find("<i v=\"-2147483648\">-2147483648</i>"), std::string::npos) << a;
  EXPECT_NE(a.find("<b v=\"18446744073709551615\" f=\"1\"/>"), std::string::npos) << a;
}

// The float texts a stream of the class itself writes are those of
// KvUWideStringBuffer::FormatLocalizedFloat, for every precision: short decimals and their
// neighbours, powers of ten and the values beside them, random bit patterns, both signs.
TEST_F(KvUXMLDOMWriteStreamTest, Doubles_SameTextsAsTheWideFormatter) {
  std::vector<double> values;
  // One call adds six values: v and -v, and for each the next double above and below. Decimal
  // rounding goes wrong most easily right beside a short decimal, where the neighbour has a
  // different last digit at full precision but the same text at a lower one.
  auto add = [&](double v) {
    for (const double x : {v, -v}) {
      values.push_back(x);
      values.push_back(std::nextafter(x, HUGE_VAL));
      values.push_back(std::nextafter(x, -HUGE_VAL));
    }
  };
  static const double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8, 1e9,
                                   1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18};
  for (const double power : kPowers) {
    add(power);
    add(power * 0.5);
    // 9.5, 95, 950 and so on lie midway between two one-digit results, and rounding up carries
    // into a new digit: 9.5 becomes 10. The carry changes the exponent and can change the choice
    // between plain and exponent form.
    add(power * 9.5);
    add(power - 0.5);
  }
  // Dividing these gives short decimals such as 125 / 1000 = 0.125, multiplying gives whole
  // numbers with trailing zeros. 1048575 is 2^20 - 1 and the last two are 2^52 - 1 and 2^53 - 1,
  // where every bit of the number is in use.
  for (const double k : {1.0, 7.0, 12.0, 125.0, 999.0, 1001.0, 123456.0, 9999999.0, 1048575.0,
                         123456789.0, 4503599627370495.0, 9007199254740991.0})
    for (const double power : kPowers) {
      add(k / power);
      add(k * power);
    }
  // The seed is fixed and the generator's sequence is set by the C++ standard, so a failure can be
  // repeated. The bits are used directly because the results of the standard distributions may
  // differ between libraries.
  std::mt19937_64 random(2026);
  for (int i = 0; i < 300; ++i) {
    const std::uint64_t r = random();
    // The shift leaves 20 bits, so r >> 44 is at most 1048575 and the value lies between 0 and
    // 1048.575 in steps of a thousandth.
    add(static_cast<double>(r >> 44) / 1000.0);                       // a few decimals
    // The shift leaves 53 bits, the full width of a double, and the factor 2^-53 brings them below
    // 1. The power then spreads these values over 19 orders of magnitude.
    add(static_cast<double>(r >> 11) * 0x1.0p-53 * kPowers[i % 19]);  // every bit set
    add(static_cast<double>(r % 100000) / kPowers[i % 8]);            // up to 12 digits
  }
  KvUXMLDOMWriteStream direct;
  PlainDerivedStream derived;
  // The texts do not depend on the rounding mode either.
  ExpectSameDirectAndDerived(direct, derived, [&](KvUXMLDOMWriteStream& s) {
    // Precision 1 to 3 makes nearly every value round, while 15 to 17 is the region where a double
    // stops being exact in decimal: 15 digits always survive, 17 identify each double. With 8,592
    // values and nine precisions one document has 77,328 elements and is written eight times, so a
    // new entry here is costly.
    for (const std::int32_t precision : {1, 2, 3, 6, 10, 14, 15, 16, 17}) {
      s.SetFloatPrecision(precision);
      for (double v : values) {
        EXPECT_TRUE(s.BeginElement(L"d", false));
        EXPECT_TRUE(s.AttributeReq(L"v", &v));
        EXPECT_TRUE(s.CharacterDataReq(&v));
        EXPECT_TRUE(s.EndElement(L"d"));
      }
    }
  });
}

// Integers of every length, with the values beside each power of ten, both signs.
TEST_F(KvUXMLDOMWriteStreamTest, Integers_SameTextsAsTheWideWriters) {
  std::vector<std::uint64_t> bigs = {0, UINT32_MAX, std::uint64_t{UINT32_MAX} + 1, UINT64_MAX,
                                     UINT64_MAX - 1};
  std::vector<std::int32_t> ints = {0, INT32_MIN, INT32_MIN + 1, INT32_MAX};
  // The powers run from 10^0 to 10^19, the largest that fits in 64 bits. The last multiplication
  // and the product power * 5 + 3 for k = 19 go past the range; unsigned arithmetic wraps, and the
  // wrapped product is just one more value to write.
  for (std::uint64_t power = 1, k = 0; k < 20; ++k, power *= 10) {
    for (const std::uint64_t v : {power - 1, power, power + 1, power * 5 + 3}) bigs.push_back(v);
    if (k < 10)
      for (const std::int64_t v : {power - 1, power, power + 1}) {
        // k stops at 9, so the largest value is 1,000,000,001, which an int32 can hold with either
        // sign. The values go through a signed 64-bit variable so that -v is a true negative
        // number before the cast.
        ints.push_back(static_cast<std::int32_t>(v));
        ints.push_back(static_cast<std::int32_t>(-v));
      }
  }
  KvUXMLDOMWriteStream direct;
  PlainDerivedStream derived;
  ExpectSameDirectAndDerived(direct, derived, [&](KvUXMLDOMWriteStream& s) {
    for (std::uint64_t v : bigs) {
      EXPECT_TRUE(s.BeginElement(L"b", false));
      EXPECT_TRUE(s.AttributeReq(L"v", &v));
      EXPECT_TRUE(s.EndElement(L"b"));
    }
    for (std::int32_t v : ints) {
      EXPECT_TRUE(s.BeginElement(L"i", false));
      EXPECT_TRUE(s.AttributeReq(L"v", &v));
      EXPECT_TRUE(s.CharacterDataReq(&v));
      EXPECT_TRUE(s.EndElement(L"i"));
    }
  });
}

TEST_F(KvUXMLDOMWriteStreamTest, Accessors) {
  KvUXMLDOMWriteStream stream;
  EXPECT_EQ(stream.GetMode(), KvUXMLDOMStream::ModeWrite);
  EXPECT_EQ(stream.GetFilename(), nullptr);
  ASSERT_TRUE(stream.Open(WTarget().c_str(), kVersion, nullptr));
  ASSERT_NE(stream.GetFilename(), nullptr);
  // WTarget() returned a temporary that ended with the Open call. That the name is still right
  // here means the stream keeps its own copy and a caller need not hold on to the string.
  EXPECT_EQ(std::wstring(stream.GetFilename()), WTarget());
  EXPECT_EQ(stream.GetVersion(), kVersion);

  // The old content shows that GetElementPath replaces the text and does not append to it. With no
  // element open the answer is true and an empty path, which EndAll uses to see that everything
  // has ended.
  KvUWideStringBuffer path(L"stale");
  EXPECT_TRUE(stream.GetElementPath(&path));
  EXPECT_EQ(path.Str(), L"");
  stream.BeginDocument(L"model", false);
  EXPECT_TRUE(stream.GetElementPath(&path));
  EXPECT_EQ(path.Str(), L"model.");
  stream.BeginElement(L"part", false);
  stream.BeginElement(L"face", false);
  EXPECT_TRUE(stream.GetElementPath(&path));
  // Each name is followed by a dot, including the last, so the path of an element is a plain
  // prefix of the paths of its descendants.
  EXPECT_EQ(path.Str(), L"model.part.face.");
  stream.EndElement(L"face");
  EXPECT_TRUE(stream.GetElementPath(&path));
  EXPECT_EQ(path.Str(), L"model.part.");
  stream.EndElement(L"part");
  stream.EndDocument(L"model");
  stream.Close();
  EXPECT_EQ(stream.GetFilename(), nullptr);
}

TEST_F(KvUXMLDOMWriteStreamTest, Open_AfterClose_StartsANewDocument) {
  KvUXMLDOMWriteStream stream;
  ASSERT_TRUE(stream.Open(WPath("first.xml").c_str(), kVersion, nullptr));
  stream.BeginDocument(L"model", false);
  stream.BeginElement(L"part", false);
  kvtest::LogCapture log;  // closed with two elements open
  stream.Close();
  // A refused Open between two documents records an error. The next successful Open has to start
  // clean, or second.xml would be held back on Close because of a call that had nothing to do with
  // it.
  EXPECT_FALSE(stream.Open(WPath("first.xml").c_str(), KvUQDFileVersion::NoVersion, nullptr));
  ASSERT_TRUE(stream.Open(WPath("second.xml").c_str(), kVersion, nullptr));
  KvUWideStringBuffer path;
  // The two elements left open in first.xml were still on the stack after Close. An empty path
  // proves that Open cleared them; otherwise BeginDocument would be called inside an old element.
  stream.GetElementPath(&path);
  EXPECT_EQ(path.Str(), L"");
  EXPECT_TRUE(stream.BeginDocument(L"other", false));
  EXPECT_TRUE(stream.EndDocument(L"other"));
  stream.Close();
  EXPECT_FALSE(kvtest::FileExists(Path("first.xml"))) << "closed incomplete: not saved";
  EXPECT_EQ(ReadFile(Path("second.xml")), Root("other") + "/>")
      << "refusals before the document do not count against it";
  // A refused Open while a document is written keeps that document from being saved.
  ASSERT_TRUE(stream.Open(WPath("third.xml").c_str(), kVersion, nullptr));
  EXPECT_TRUE(stream.BeginDocument(L"other", false));
  // The stream stays on third.xml and the document can be completed, but the refusal counts as an
  // error of that document. Close therefore saves neither file.
  EXPECT_FALSE(stream.Open(WPath("fourth.xml").c_str(), kVersion, nullptr)) << "already open";
  EXPECT_TRUE(stream.EndDocument(L"other"));
  stream.Close();
  EXPECT_FALSE(kvtest::FileExists(Path("third.xml")));
  EXPECT_FALSE(kvtest::FileExists(Path("fourth.xml")));
}

TEST_F(KvUXMLDOMWriteStreamTest, HostState_AttachesToItsNameDictionary) {
  // The state is declared first so that it is destroyed last: the stream takes itself out of the
  // state's name dictionary when it goes and needs the dictionary to be still there.
  KvOpState state;
  KvUXMLDOMWriteStream with_state(&state);
  KvUXMLDOMWriteStream without_state;
  EXPECT_EQ(with_state.GetState(), &state);
  EXPECT_TRUE(state.GetNameDict()->IsAttached(&with_state));
  EXPECT_EQ(without_state.GetState(), nullptr);
  EXPECT_FALSE(state.GetNameDict()->IsAttached(&without_state));
}

// Streams of both kinds leave the dictionary when they are destroyed: its size is that of the
// streams alive, and no destroyed stream is still in it (under the address sanitizer the
// dictionary's destruction would touch any that were).
TEST_F(KvUXMLDOMWriteStreamTest, HostState_DestroyedStreamsLeaveTheNameDictionary) {
  KvOpState state;
  KvUNameDict& dict = *state.GetNameDict();
  std::vector<std::unique_ptr<KvUXMLDOMStream>> streams;
  for (int round = 0; round < 3; ++round) {
    // Each round adds 200 streams and then removes every third, so the number alive goes 200 to
    // 133, 333 to 222 and 422 to 281. The mixture of old and new entries tests removal from
    // anywhere in the dictionary, not just of the latest one.
    for (int i = 0; i < 200; ++i) {
      if (i % 2)
        streams.push_back(std::make_unique<KvUXMLDOMWriteStream>(&state));
      else
        streams.push_back(std::make_unique<KvUXMLDOMReadStream>(&state));
    }
    EXPECT_EQ(dict.GetAttachCount(), streams.size());
    // Every third one goes; the addresses stay unused while the survivors live.
    std::vector<const KvUXMLDOMStream*> destroyed;
    std::vector<std::unique_ptr<KvUXMLDOMStream>> survivors;
    for (std::size_t i = 0; i < streams.size(); ++i) {
      if (i % 3 == 0) {
        // The address is taken before reset destroys the stream. Afterwards it serves as a key for
        // IsAttached and is not dereferenced.
        destroyed.push_back(streams[i].get());
        streams[i].reset();
      } else {
        survivors.push_back(std::move(streams[i]));
      }
    }
    streams = std::move(survivors);
    EXPECT_EQ(dict.GetAttachCount(), streams.size());
    for (const auto& stream : streams) EXPECT_TRUE(dict.IsAttached(stream.get()));
    for (const KvUXMLDOMStream* gone : destroyed) EXPECT_FALSE(dict.IsAttached(gone));
  }
  {
    // An opened and written stream leaves it too.
    KvUXMLDOMWriteStream written(&state);
    // No Close is called: the destructor has to finish the document and leave the dictionary as
    // well.
    ASSERT_TRUE(written.Open(WTarget().c_str(), kVersion, nullptr));
    EXPECT_TRUE(written.BeginDocument(L"model", true));
    EXPECT_TRUE(written.EndDocument(L"model"));
  }
  EXPECT_EQ(dict.GetAttachCount(), streams.size());
  streams.clear();
  EXPECT_EQ(dict.GetAttachCount(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Refused calls

TEST_F(KvUXMLDOMWriteStreamTest, Close_WithOpenElements_WarnsWritesNoEndTagsSavesNothing) {
  KvUXMLDOMWriteStream stream;
  ASSERT_TRUE(stream.Open(WTarget().c_str(), kVersion, nullptr));
  stream.BeginDocument(L"model", false);
  stream.BeginElement(L"part", false);
  kvtest::LogCapture log;
  stream.Close();
  const std::string warning =
      "Warning, KvUXMLDOMWriteStream::Close called with 2 elements still on stack, file "
      "will probably be malformed.";
  // Just the start of the log is compared because further lines follow the warning, among them the
  // one about the file that was not replaced. The count of 2 includes the document element.
  EXPECT_EQ(log.Text().substr(0, warning.size()), warning);
  EXPECT_TRUE(stream.HasWriteFailed());
  EXPECT_FALSE(kvtest::FileExists(Target())) << "nothing saved";
  // Into a pipe, written as it comes: no end tags.
  log.Clear();
  // Close finishes the start tag that was still pending, so <part/> is complete, but it adds no
  // </model>. The stream does not invent an ending for a document its caller gave up.
  EXPECT_EQ(WriteThroughPipe([](KvUXMLDOMWriteStream& s) {
              s.BeginDocument(L"model", false);
              s.BeginElement(L"part", false);
            }),
            Root("model") + ">\n  <part/>");
  EXPECT_EQ(log.Text().substr(0, warning.size()), warning);
  EXPECT_NE(log.Text().find("the output is incomplete."), std::string::npos) << log.Text();
}

TEST_F(KvUXMLDOMWriteStreamTest, BeginUnknownElement_RefusedAndLogged) {
  const std::string file = Write([](KvUXMLDOMWriteStream& s) {
    s.BeginDocument(L"model", false);
    kvtest::LogCapture log;
    KvUWideStringBuffer name(L"before");
    // The call is refused without being counted as an error: the name is left alone, the error
    // code stays NoError, and Write afterwards expects the file to be saved. That sets it apart
    // from the refused writers, which keep Close from saving.
    EXPECT_FALSE(s.BeginUnknownElement(&name));
    EXPECT_EQ(log.Text(), "BeginUnknownElement called on XML write stream.");
    EXPECT_EQ(name.Str(), L"before");
    EXPECT_EQ(s.GetErrorCode(), KvUXMLDOMStream::NoError);
    s.EndDocument(L"model");
  });
  EXPECT_EQ(file, Root("model") + "/>");
}

// Every ASCII character but the colon, first in a name and after a letter, for element names
// and for the names of typed, wide and narrow attributes: accepted exactly when XML allows it.
TEST_F(KvUXMLDOMWriteStreamTest, Names_EveryAsciiCharacterFirstAndInside) {
  const std::string letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_";
  const std::string inside = letters + "0123456789-.";
  KvUXMLDOMWriteStream stream;
  ASSERT_TRUE(stream.Open(WTarget().c_str(), kVersion, nullptr));
  // The checks run in a lambda called on the spot, so a failing ASSERT leaves just the lambda and
  // Close below still runs.
  [&](KvUXMLDOMWriteStream& s) {
    ASSERT_TRUE(s.BeginDocument(L"model", false));
    // Character 0 is left out because it would end the string, and the colon because it separates
    // a prefix from a local name and follows rules of its own.
    for (wchar_t c = 1; c < 0x80; ++c) {
      if (c == L':') continue;
      const char narrow = static_cast<char>(c);
      for (const bool first : {true, false}) {
        SCOPED_TRACE(testing::Message()
                     << "character " << static_cast<int>(c) << (first ? " first" : " inside"));
        const bool valid = (first ? letters : inside).find(narrow) != std::string::npos;
        const std::wstring name = first ? std::wstring{c, L'a'} : std::wstring{L'a', c};
        EXPECT_EQ(s.BeginElement(name.c_str(), false), valid);
        if (!valid) {
          ASSERT_TRUE(s.BeginElement(L"e", false));  // for the attributes to stand in
        }
        std::int32_t number = 1;
        KvUWideString wide(L"w");
        KvUStringBuffer ascii;
        ascii.Str() = "n";
        EXPECT_EQ(s.AttributeReq(name.c_str(), &number), valid);
        // The suffixes make the three attribute names differ. With the same name three times, the
        // second and third would be refused as repeats even when the name is valid.
        EXPECT_EQ(s.AttributeReq((name + L"w").c_str(), &wide), valid);
        EXPECT_EQ(s.AttributeReq((name + L"n").c_str(), &ascii), valid);
        ASSERT_TRUE(s.EndElement(name.c_str()));
      }
    }
    ASSERT_TRUE(s.EndDocument(L"model"));
  }(stream);
  stream.Close();
  EXPECT_TRUE(stream.HasWriteFailed()) << "names were refused: the file is not saved";
}

TEST_F(KvUXMLDOMWriteStreamTest, WrongCallOrder_FalseAndNothingWritten) {
  struct Case {
    const char* label;
    Routine before;  // legitimate calls
    std::function<bool(KvUXMLDOMWriteStream&)> refused;
    std::string expected;
  };
  const Routine nothing = [](KvUXMLDOMWriteStream&) {};
  const Routine document = [](KvUXMLDOMWriteStream& s) {
    s.BeginDocument(L"model", false);
    s.EndDocument(L"model");
  };
  const Routine open_root = [](KvUXMLDOMWriteStream& s) { s.BeginDocument(L"model", false); };
  // `expected` is what the pipe holds after the refused call, so it equals the output of the
  // legitimate calls alone. Rows with nothing open give just the declaration; rows with an open
  // root give "<model .../>", because the routine below ends the element.
  const Case cases[] = {
      {"EndElement with nothing open", nothing, [](auto& s) { return s.EndElement(L"x"); }, kDecl},
      {"EndDocument with nothing open", nothing, [](auto& s) { return s.EndDocument(L"x"); },
       kDecl},
      {"text outside elements", nothing,
       [](auto& s) {
         KvUWideString v(L"t");
         return s.CharacterDataReq(&v);
       },
       kDecl},
      {"number outside elements", nothing,
       [](auto& s) {
         std::int32_t v = 1;
         return s.CharacterDataReq(&v);
       },
       kDecl},
      {"attribute outside elements", nothing,
       [](auto& s) {
         bool v = true;
         return s.AttributeReq(L"a", &v);
       },
       kDecl},
      {"text after the document element", document,
       [](auto& s) {
         KvUWideString v(L"t");
         return s.CharacterDataReq(&v);
       },
       Root("model") + "/>"},
      {"second document element", document,
       [](auto& s) { return s.BeginDocument(L"again", false); }, Root("model") + "/>"},
      {"element after the document element", document,
       [](auto& s) { return s.BeginElement(L"again", false); }, Root("model") + "/>"},
      {"name with a blank", open_root, [](auto& s) { return s.BeginElement(L"a b", false); },
       Root("model") + "/>"},
      {"empty name", open_root, [](auto& s) { return s.BeginElement(L"", false); },
       Root("model") + "/>"},
      {"null name", open_root, [](auto& s) { return s.BeginElement(nullptr, false); },
       Root("model") + "/>"},
      {"name with a character no name may hold", open_root,
       [](auto& s) { return s.BeginElement(L"ab\u00d7c", false); }, Root("model") + "/>"},
      {"attribute name with a character no name may hold", open_root,
       [](auto& s) {
         KvUWideString v(L"t");
         return s.AttributeReq(L"\u00e4\u00d7", &v);
       },
       Root("model") + "/>"},
      {"name starting with a digit", open_root,
       [](auto& s) { return s.BeginElement(L"1st", false); }, Root("model") + "/>"},
      {"attribute name with a quote", open_root,
       [](auto& s) {
         KvUWideString v(L"t");
         return s.AttributeReq(L"a=\"b", &v);
       },
       Root("model") + "/>"},
      {"null value", open_root,
       [](auto& s) { return s.AttributeReq(L"a", static_cast<std::int32_t*>(nullptr)); },
       Root("model") + "/>"},
  };
  kvtest::LogCapture log;  // every Close below says why it kept the previous file
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Used for a pipe and then for a file, since each shows a different half: the pipe has the
    // bytes, while the file shows that Close does not replace the old one.
    const Routine routine = [&](KvUXMLDOMWriteStream& stream) {
      c.before(stream);
      EXPECT_FALSE(c.refused(stream));
      // End a document element left open, so the output shows the legitimate calls complete.
      KvUWideStringBuffer path;
      stream.GetElementPath(&path);
      if (!path.IsEmpty()) {
        // Ending the document has to succeed after the refusal. A refused call leaves the stream
        // usable, so the caller can go on, although the file will not be saved.
        EXPECT_TRUE(stream.EndDocument(L"model"));
      }
    };
    // The refused call wrote nothing...
    EXPECT_EQ(WriteThroughPipe(routine), c.expected);
    // ...and a file is not replaced after it.
    kvtest::WriteFile(Target(), "previous");
    KvUXMLDOMWriteStream stream;
    ASSERT_TRUE(stream.Open(WTarget().c_str(), kVersion, nullptr));
    routine(stream);
    stream.Close();
    EXPECT_TRUE(stream.HasWriteFailed());
    EXPECT_EQ(ReadFile(Target()), "previous");
  }
}

TEST_F(KvUXMLDOMWriteStreamTest, NotOpen_EveryWriterRefuses) {
  KvUXMLDOMWriteStream never_opened;
  KvUWideString text(L"t");
  std::int32_t number = 1;
  EXPECT_FALSE(never_opened.BeginDocument(L"model", true));
  EXPECT_FALSE(never_opened.BeginElement(L"part", false));
  EXPECT_FALSE(never_opened.AttributeReq(L"a", &number));
  EXPECT_FALSE(never_opened.CharacterDataReq(&text));
  EXPECT_FALSE(never_opened.EndElement(L"part"));
  // Closing a stream that was never opened does nothing harmful, so an owner may call Close
  // without keeping track of whether Open had succeeded.
  never_opened.Close();

  kvtest::LogCapture log;  // the Close below warns of the open document element

  // After Close the elements left open are still on the stack, but nothing reaches the file.
  KvUXMLDOMWriteStream closed;
  ASSERT_TRUE(closed.Open(WTarget().c_str(), kVersion, nullptr));
  closed.BeginDocument(L"model", false);
  closed.Close();
  EXPECT_FALSE(kvtest::FileExists(Target())) << "an incomplete document is not saved";
  EXPECT_FALSE(closed.BeginElement(L"part", false));
  EXPECT_FALSE(closed.AttributeReq(L"a", &number));
  EXPECT_FALSE(closed.CharacterDataReq(&text));
  EXPECT_FALSE(closed.EndDocument(L"model"));
  // An empty folder shows more than the missing target does: the temporary that held the
  // incomplete document has been removed too.
  EXPECT_EQ(Entries(), std::vector<std::string>{});
}

TEST_F(KvUXMLDOMWriteStreamTest, ErrorState_WritesNothingButTheStartTagsEnd) {
  KvUXMLDOMWriteStream stream;
  kvtest::LogCapture log;
  const std::string bytes = WriteThroughPipe(stream, [](KvUXMLDOMWriteStream& stream) {
    ASSERT_TRUE(stream.BeginDocument(L"model", false));
    ASSERT_TRUE(stream.BeginElement(L"part", false));
    // An error set from outside, while no other is recorded, stops every writer, in contrast to a
    // refused call, after which writing goes on. It comes with a start tag still pending, which
    // the last call below needs.
    stream.SetErrorCode(KvUXMLDOMStream::ComError, KvUStringBuffer("injected"));

    KvUWideString text(L"t");
    KvUString narrow("n");
    std::int32_t number = 1;
    double real = 1.5;
    bool flag = true;
    std::uint64_t big = 2;
    EXPECT_FALSE(stream.AttributeReq(L"a", &text));
    EXPECT_FALSE(stream.AttributeReq(L"a", &narrow));
    EXPECT_FALSE(stream.AttributeReq(L"a", &number));
    EXPECT_FALSE(stream.AttributeReq(L"a", &real));
    EXPECT_FALSE(stream.AttributeReq(L"a", &flag));
    EXPECT_FALSE(stream.AttributeReq(L"a", &big));
    EXPECT_FALSE(stream.CharacterDataReq(&number));
    EXPECT_FALSE(stream.CharacterDataReq(&real));
    EXPECT_FALSE(stream.BeginElement(L"face", false));
    EXPECT_FALSE(stream.BeginDocument(L"model", false));
    // The end calls are refused as well, so both elements stay on the stack and no end tag reaches
    // the output.
    EXPECT_FALSE(stream.EndElement(L"part"));
    EXPECT_FALSE(stream.EndDocument(L"model"));
    // Wide character data still finishes the pending start tag.
    EXPECT_FALSE(stream.CharacterDataReq(&text));
  });
  EXPECT_EQ(stream.GetErrorCode(), KvUXMLDOMStream::ComError);
  EXPECT_EQ(bytes, Root("model") + ">\n  <part>");
}

// ---------------------------------------------------------------------------------------------
// Locale

TEST_F(KvUXMLDOMWriteStreamTest, Locale_CWhileOpenAndRestoredAfter) {
  kvtest::GermanLocale german;
  const std::string before = kvtest::CurrentLocale();
  // If the German locale had not taken effect, every check below would pass without testing
  // anything.
  ASSERT_NE(before, "C");
  KvUXMLDOMWriteStream stream;
  ASSERT_TRUE(stream.Open(WTarget().c_str(), kVersion, nullptr));
  // Open switches the calling thread alone; the process-wide locale stays, as the next check
  // shows, so other threads do not see their number formats change while a file is written.
  EXPECT_EQ(kvtest::ThreadLocale(), "C");
  EXPECT_EQ(kvtest::CurrentLocale(), before) << "the process keeps its locale";
  double real = 1.5;
  stream.BeginDocument(L"v", false);
  stream.AttributeReq(L"a", &real);
  stream.EndDocument(L"v");
  stream.Close();
  EXPECT_EQ(kvtest::ThreadLocale(), before);
  EXPECT_EQ(ReadFile(Target()), Root("v") + " a=\"1.5\"/>");
}

TEST_F(KvUXMLDOMWriteStreamTest, KeepLocale_NeverTouchesTheLocale) {
  kvtest::GermanLocale german;
  const std::string before = kvtest::CurrentLocale();
  // The second argument tells the stream to leave the locale alone. The number must then still be
  // written with a point, which shows that the text does not come from formatting that follows the
  // locale.
  KvUXMLDOMWriteStream stream(nullptr, true);
  ASSERT_TRUE(stream.Open(WTarget().c_str(), kVersion, nullptr));
  EXPECT_EQ(kvtest::ThreadLocale(), before);
  double real = 1.5;
  stream.BeginDocument(L"v", false);
  stream.AttributeReq(L"a", &real);
  stream.EndDocument(L"v");
  stream.Close();
  EXPECT_EQ(kvtest::ThreadLocale(), before);
  // The number text does not depend on the locale either way.
  EXPECT_EQ(ReadFile(Target()), Root("v") + " a=\"1.5\"/>");
}

// Streams of one thread overlap in any order: the thread stays in "C" until the last is closed
// and then has its own locale back.
TEST_F(KvUXMLDOMWriteStreamTest, OverlappingStreams_CUntilTheLastIsClosed) {
  kvtest::GermanLocale german;
  const std::string german_name = kvtest::CurrentLocale();
  KvUXMLDOMWriteStream first;
  KvUXMLDOMWriteStream second;
  ASSERT_TRUE(first.Open(WPath("first.xml").c_str(), kVersion, nullptr));
  ASSERT_TRUE(second.Open(WPath("second.xml").c_str(), kVersion, nullptr));
  // The streams are closed in the order they were opened, not in reverse. If each stream simply
  // put back the locale it had found, the first Close would bring the German one back while the
  // second stream was still writing.
  first.Close();
  EXPECT_EQ(kvtest::ThreadLocale(), "C") << "the second stream is still open";
  second.Close();
  EXPECT_EQ(kvtest::ThreadLocale(), german_name);
  EXPECT_EQ(kvtest::CurrentLocale(), german_name);
}

// ---------------------------------------------------------------------------------------------
// Bad input

TEST_F(KvUXMLDOMWriteStreamTest, Open_Refused_NoFileAndLocaleAsBefore) {
  ASSERT_EQ(::mkdir(Path("folder").c_str(), 0755), 0);
  kvtest::GermanLocale german;
  const std::string before = kvtest::CurrentLocale();
  // Taken from the library, so the row below stays one version under the limit when the limit
  // moves.
  const auto earliest = static_cast<std::int32_t>(KvUXMLStream::GetEarliestVersion());
  struct Case {
    const char* label;
    std::wstring path;
    KvUQDFileVersion::FileVersion version;
  };
  const Case cases[] = {
      {"version below the earliest", WTarget(),
       static_cast<KvUQDFileVersion::FileVersion>(earliest - 1)},
      {"no version", WTarget(), KvUQDFileVersion::NoVersion},
      {"missing folder", WPath("missing/out.xml"), kVersion},
      {"a directory", WPath("folder"), kVersion},
      {"a folder path", WPath("folder/"), kVersion},
      {"empty path", L"", kVersion},
  };
  // Taken after the folder was made, so the list holds "folder" and the comparison in the loop
  // finds exactly what a refused Open would have left behind.
  const std::vector<std::string> entries = Entries();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    KvUXMLDOMWriteStream stream;
    EXPECT_FALSE(stream.Open(c.path.c_str(), c.version, nullptr));
    EXPECT_EQ(stream.GetFilename(), nullptr);
    EXPECT_EQ(kvtest::ThreadLocale(), before);
    EXPECT_FALSE(stream.BeginDocument(L"model", true));
    // Close after a refused Open must not put back a locale that was never changed, which is why
    // the locale is checked once more after it.
    stream.Close();
    EXPECT_EQ(kvtest::ThreadLocale(), before);
    EXPECT_EQ(Entries(), entries) << "nothing created";
  }
  KvUXMLDOMWriteStream null_name;
  EXPECT_FALSE(null_name.Open(static_cast<const wchar_t*>(nullptr), kVersion, nullptr));
  EXPECT_EQ(kvtest::ThreadLocale(), before);
}

TEST_F(KvUXMLDOMWriteStreamTest, Open_NoPermission_Refused) {
  // The superuser ignores file permissions: the opens run in a child as an ordinary user.
  ASSERT_EQ(::chmod(Dir().c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(Path("locked").c_str(), 0555), 0);
  kvtest::WriteFile(Path("readonly.xml"), "previous");
  // When the test runs as an ordinary user, that user owns the folder and could put a new file
  // over this one. The refusal then has to come from the permission of the file itself, which Open
  // must look at.
  ASSERT_EQ(::chmod(Path("readonly.xml").c_str(), 0444), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Groups go first and the user last: once the process is no longer the superuser it may not
    // change its groups. Exit code 100 means the change failed; other codes are the number of
    // streams that opened although they should not have.
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
         ::setresuid(65534, 65534, 65534) != 0))
      ::_exit(100);
    int opened = 0;
    for (const std::string name : {"locked/out.xml", "readonly.xml"}) {
      KvUXMLDOMWriteStream stream;
      if (stream.Open(WPath(name).c_str(), kVersion, nullptr)) ++opened;
    }
    ::_exit(opened);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "streams opened on targets the user may not write";
  EXPECT_EQ(ReadFile(Path("readonly.xml")), "previous");
  EXPECT_FALSE(kvtest::FileExists(Path("locked/out.xml")));
  ::chmod(Path("locked").c_str(), 0755);
}

// Reading the file back checks that it is well-formed and that the text survives.
class KvUXMLDOMWriteStreamReadBackTest : public KvUXMLDOMWriteStreamTest {
 protected:
  // The library is set up after the folder exists, and TearDown undoes the two steps in reverse.
  // Tests that use the read stream belong to this fixture.
  void SetUp() override {
    KvUXMLDOMWriteStreamTest::SetUp();
    KvUXMLCore::Initialise();
  }
  void TearDown() override {
    KvUXMLCore::Terminate();
    KvUXMLDOMWriteStreamTest::TearDown();
  }
};

TEST_F(KvUXMLDOMWriteStreamReadBackTest, Text_ComesBackOrBecomesReplacementCharacter) {
  struct Case {
    const char* label;
    std::wstring written;
    std::wstring read;
  };
  const std::wstring fffd = L"\uFFFD";
  // The left text is written, the right one is what a reader gets. Characters XML cannot hold
  // become U+FFFD one for one, so two noncharacters give two replacements and the length stays.
  // The last two rows are built with casts because a string literal cannot name a lone surrogate
  // or a code beyond 10FFFF.
  const Case cases[] = {
      {"markup and quotes", L"&<>\"' ]]> --", L"&<>\"' ]]> --"},
      {"line ends and tabs", L"a\tb\nc\rd\r\n", L"a\tb\nc\rd\r\n"},
      {"blanks only", L"   ", L"   "},
      {"astral and non-ASCII", L"\U0001F529 Fl\u00fcgel \u2013", L"\U0001F529 Fl\u00fcgel \u2013"},
      {"C0 control",
       std::wstring(L"a\x01"
                    L"b"),
       L"a" + fffd + L"b"},
      {"escape control", std::wstring(L"\x1B"), fffd},
      {"noncharacters", std::wstring(L"\uFFFE\uFFFF"), fffd + fffd},
      {"lone surrogate", std::wstring(1, static_cast<wchar_t>(0xD800)), fffd},
      {"beyond Unicode", std::wstring(1, static_cast<wchar_t>(0x110000)), fffd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    {
      // The same value goes into an attribute and into text, since parsers treat the two
      // differently: in an attribute a literal tab or newline becomes a blank, in text a literal
      // "\r\n" becomes "\n". Both have to be written so that neither change happens.
      KvUXMLDOMWriteStream stream;
      ASSERT_TRUE(stream.Open(WTarget().c_str(), kVersion, nullptr));
      KvUWideStringBuffer value(c.written.c_str());
      ASSERT_TRUE(stream.BeginDocument(L"model", true));
      ASSERT_TRUE(stream.AttributeReq(L"a", &value));
      ASSERT_TRUE(stream.BeginElement(L"t", false));
      ASSERT_TRUE(stream.CharacterDataReq(&value));
      ASSERT_TRUE(stream.EndElement(L"t"));
      ASSERT_TRUE(stream.EndDocument(L"model"));
      stream.Close();
    }
    KvUXMLDOMReadStream reader;
    ASSERT_TRUE(reader.Open(WTarget().c_str(), true)) << ReadFile(Target());
    KvUWideStringBuffer attribute;
    KvUWideStringBuffer text;
    ASSERT_TRUE(reader.BeginDocument(L"model", true));
    ASSERT_TRUE(reader.AttributeReq(L"a", &attribute));
    ASSERT_TRUE(reader.BeginElement(L"t", false));
    ASSERT_TRUE(reader.CharacterDataReq(&text));
    EXPECT_EQ(attribute.Str(), c.read);
    EXPECT_EQ(text.Str(), c.read);
    reader.Close();
  }
}

// ---------------------------------------------------------------------------------------------
// Safe saves

// Writes `elements` parts with 1,000 characters of text each into `stream`.
void WriteBulk(KvUXMLDOMWriteStream& stream, int elements) {
  // The text is shared by all parts. Each part adds 1,016 bytes: 9 for the new line, indentation
  // and start tag, 1,000 for the text and 7 for the end tag. So 1,000 elements come to about 1 MB.
  // The caller must have a document element open.
  KvUWideStringBuffer text(std::wstring(1000, L'x').c_str());
  for (int i = 0; i < elements; ++i) {
    stream.BeginElement(L"part", false);
    stream.CharacterDataReq(&text);
    stream.EndElement(L"part");
  }
}

TEST_F(KvUXMLDOMWriteStreamTest, Save_ReplacesTheTargetOnlyOnClose) {
  kvtest::WriteFile(Target(), "previous");
  KvUXMLDOMWriteStream stream;
  ASSERT_TRUE(stream.Open(WTarget().c_str(), kVersion, nullptr));
  stream.BeginDocument(L"model", false);
  stream.EndDocument(L"model");
  EXPECT_EQ(ReadFile(Target()), "previous") << "the target is untouched while writing";
  const std::vector<std::string> during = Entries();
  // Two entries, the target and the file being written. The second lies in the same folder and
  // hence on the same file system, without which a rename could not put it in the target's place.
  ASSERT_EQ(during.size(), 2u);
  EXPECT_EQ(during[0].rfind(".out.xml.", 0), 0u) << "a temporary beside the target";
  stream.Close();
  EXPECT_FALSE(stream.HasWriteFailed());
  EXPECT_EQ(ReadFile(Target()), Root("model") + "/>");
  EXPECT_EQ(Entries(), std::vector<std::string>{"out.xml"});
}

TEST_F(KvUXMLDOMWriteStreamTest, Save_LargeDocument_WrittenWhole) {
  // Several times the stream's buffer and its early write-back step.
  kvtest::WriteFile(Target(), "previous");
  KvUXMLDOMWriteStream stream;
  ASSERT_TRUE(stream.Open(WTarget().c_str(), kVersion, nullptr));
  stream.BeginDocument(L"model", false);
  WriteBulk(stream, 10000);
  stream.EndDocument(L"model");
  stream.Close();
  EXPECT_FALSE(stream.HasWriteFailed());
  std::string expected = Root("model") + ">";
  const std::string part = "\n  <part>" + std::string(1000, 'x') + "</part>";
  for (int i = 0; i < 10000; ++i) expected += part;
  expected += "\n</model>";
  const std::string file = ReadFile(Target());
  // The size is compared on its own because it gives a short message. The contents follow inside
  // EXPECT_TRUE, which does not print two texts of 10 MB when they differ.
  EXPECT_EQ(file.size(), expected.size());
  EXPECT_TRUE(file == expected);
}

TEST_F(KvUXMLDOMWriteStreamTest, Save_Permissions) {
  // The umask belongs to the process and would otherwise depend on whoever starts the tests. With
  // 022 the new file gets 0666 & ~022 = 0644. The old mask is put back at the end for the tests
  // that follow.
  const mode_t old_mask = ::umask(022);
  struct stat st;
  {
    KvUXMLDOMWriteStream stream;
    ASSERT_TRUE(stream.Open(WPath("new.xml").c_str(), kVersion, nullptr));
    ASSERT_TRUE(stream.BeginDocument(L"model", false));
    ASSERT_TRUE(stream.EndDocument(L"model"));
    stream.Close();
  }
  ASSERT_EQ(::stat(Path("new.xml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u) << "a new file: 0666 less the umask";

  kvtest::WriteFile(Path("shared.xml"), "previous");
  // 0664 has a group write bit that a new file would not get under this umask. Seeing it again
  // after the save proves that the mode was taken from the old file and not left to chance.
  ASSERT_EQ(::chmod(Path("shared.xml").c_str(), 0664), 0);
  {
    KvUXMLDOMWriteStream stream;
    ASSERT_TRUE(stream.Open(WPath("shared.xml").c_str(), kVersion, nullptr));
    ASSERT_TRUE(stream.BeginDocument(L"model", false));
    ASSERT_TRUE(stream.EndDocument(L"model"));
    stream.Close();
  }
  ASSERT_EQ(::stat(Path("shared.xml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0664u) << "a replaced file keeps its permission";
  ::umask(old_mask);
}

TEST_F(KvUXMLDOMWriteStreamTest, Save_ThroughSymbolicLinkReplacesItsTarget) {
  kvtest::WriteFile(Path("real.xml"), "previous");
  // The link holds a relative name, so it has to be resolved from the folder of the link and not
  // from the current directory. A save that replaced the link itself would leave real.xml with its
  // old content.
  ASSERT_EQ(::symlink("real.xml", Path("link.xml").c_str()), 0);
  {
    KvUXMLDOMWriteStream stream;
    ASSERT_TRUE(stream.Open(WPath("link.xml").c_str(), kVersion, nullptr));
    stream.BeginDocument(L"model", false);
    stream.EndDocument(L"model");
  }
  struct stat st;
  // lstat looks at the link itself, whereas stat would follow it and report a regular file in
  // either case.
  ASSERT_EQ(::lstat(Path("link.xml").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays a link";
  EXPECT_EQ(ReadFile(Path("real.xml")), Root("model") + "/>");
  EXPECT_EQ(Entries(), (std::vector<std::string>{"link.xml", "real.xml"}));
}

TEST_F(KvUXMLDOMWriteStreamTest, Save_DeviceFull_ReportedAndLogged) {
  // A device is written directly; /dev/full refuses every byte with ENOSPC.
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  kvtest::LogCapture log;
  KvUXMLDOMWriteStream stream;
  ASSERT_TRUE(stream.Open(L"/dev/full", kVersion, nullptr));
  stream.BeginDocument(L"model", false);
  stream.EndDocument(L"model");
  // The document is small enough to stay in the buffer, so no write has reached the device yet. A
  // caller may thus rely on HasWriteFailed just after Close, when the last bytes have been handed
  // over.
  EXPECT_FALSE(stream.HasWriteFailed()) << "still buffered";
  stream.Close();
  EXPECT_TRUE(stream.HasWriteFailed());
  EXPECT_NE(log.Text().find("could not save \"/dev/full\" (" + std::string(std::strerror(ENOSPC))),
            std::string::npos)
      << log.Text();
}

TEST_F(KvUXMLDOMWriteStreamTest, Save_FileSizeLimitReached_PreviousFileKept) {
  kvtest::WriteFile(Target(), "previous");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The limit is set in a child because a lowered hard limit cannot be raised again by an ordinary
  // process, and it would affect the tests that follow. The signal is ignored since its default
  // action ends the process; ignored, the write fails with an error the stream can report.
  if (child == 0) {
    // The child sees a full file system: writes beyond 64 KiB fail with EFBIG.
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit = {64 * 1024, 64 * 1024};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(10);
    kvtest::LogCapture log;
    KvUXMLDOMWriteStream stream;
    if (!stream.Open(WTarget().c_str(), kVersion, nullptr)) ::_exit(11);
    stream.BeginDocument(L"model", false);
    // About 1 MB against a limit of 64 KiB, so the failure comes in the middle of the document.
    // The calls after it go on, and the child checks the result once, after Close.
    WriteBulk(stream, 1000);
    stream.EndDocument(L"model");
    stream.Close();
    if (!stream.HasWriteFailed()) ::_exit(12);
    if (log.Text().find("could not save") == std::string::npos) ::_exit(13);
    if (log.Text().find("the previous file is left as it was") == std::string::npos) ::_exit(14);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10 setrlimit, 11 Open, 12 no failure seen, 13/14 log";
  EXPECT_EQ(ReadFile(Target()), "previous");
  // The child ended in the ordinary way, so its stream had the chance to remove the unfinished
  // file. Just the target with its old content may be left.
  EXPECT_EQ(Entries(), std::vector<std::string>{"out.xml"}) << "the temporary is removed";
}

TEST_F(KvUXMLDOMWriteStreamTest, Save_ProcessKilledMidWrite_PreviousFileKept) {
  kvtest::WriteFile(Target(), "previous");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    KvUXMLDOMWriteStream stream;
    if (!stream.Open(WTarget().c_str(), kVersion, nullptr)) ::_exit(11);
    stream.BeginDocument(L"model", false);
    // The child then waits forever with the stream open, so neither Close nor the destructor can
    // run. What the parent finds is the state a sudden end leaves behind.
    WriteBulk(stream, 4000);  // about 4 MB, then wait for the end
    for (;;) ::pause();
  }
  // Kill the child once its temporary holds a good part of the document.
  bool mid_write = false;
  // Looks every 5 ms for up to about 10 seconds. The size of 1 MiB is well past the start of the
  // document and below the 4 MB the child writes, so the loop is sure to end if the child gets
  // going.
  for (int i = 0; i < 2000 && !mid_write; ++i) {
    for (const std::string& name : Entries()) {
      struct stat st;
      if (name != "out.xml" && ::stat(Path(name).c_str(), &st) == 0 && st.st_size >= (1 << 20))
        mid_write = true;
    }
    if (!mid_write) ::usleep(5000);
  }
  ::kill(child, SIGKILL);
  int status = 0;
  // The child is collected before mid_write is asserted, so a child that was too slow is still
  // killed and reaped. The folder's entries are not compared here: a killed process cannot remove
  // its temporary.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(mid_write) << "the child never got going";
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_EQ(ReadFile(Target()), "previous");
}

TEST_F(KvUXMLDOMWriteStreamTest, Destroy_DuringException_PreviousFileKept) {
  kvtest::WriteFile(Target(), "previous");
  kvtest::GermanLocale german;
  const std::string before = kvtest::CurrentLocale();
  kvtest::LogCapture log;
  try {
    KvUXMLDOMWriteStream stream;
    ASSERT_TRUE(stream.Open(WTarget().c_str(), kVersion, nullptr));
    stream.BeginDocument(L"model", false);
    WriteBulk(stream, 100);
    // Leaves the block with the document element open, as a serialiser would that fails half way.
    // The destructor then runs during the unwinding and has to discard the 100 parts, remove the
    // temporary and give the thread its locale back.
    throw std::runtime_error("serialisation failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(ReadFile(Target()), "previous");
  EXPECT_EQ(Entries(), std::vector<std::string>{"out.xml"});
  EXPECT_EQ(kvtest::ThreadLocale(), before);
  EXPECT_NE(log.Text().find("destroyed during an exception"), std::string::npos) << log.Text();
}

TEST_F(KvUXMLDOMWriteStreamTest, Destroy_WithoutClose_Saves) {
  kvtest::WriteFile(Target(), "previous");
  {
    // With no exception under way the destructor does what Close does, so a completed document is
    // saved. Compare the test above, where the same destructor discards it.
    KvUXMLDOMWriteStream stream;
    ASSERT_TRUE(stream.Open(WTarget().c_str(), kVersion, nullptr));
    stream.BeginDocument(L"model", false);
    stream.EndDocument(L"model");
  }
  EXPECT_EQ(ReadFile(Target()), Root("model") + "/>");
}

// Saves from a destructor that runs while an exception unwinds: the save began during the
// unwinding, so it is complete and kept.
struct SaveOnUnwind {
  std::wstring path;
  // An exception is already in flight when this stream is made, and still is when it is destroyed.
  // Asking merely whether an exception is active would discard a good save; what counts is whether
  // one began during the stream's lifetime.
  ~SaveOnUnwind() {
    KvUXMLDOMWriteStream stream;
    if (!stream.Open(path.c_str(), kVersion, nullptr)) return;
    stream.BeginDocument(L"model", false);
    stream.EndDocument(L"model");
  }
};

TEST_F(KvUXMLDOMWriteStreamTest, Destroy_SaveStartedDuringUnwinding_Saves) {
  kvtest::WriteFile(Target(), "previous");
  try {
    SaveOnUnwind saver{WTarget()};
    throw 1;
  } catch (int) {
  }
  EXPECT_EQ(ReadFile(Target()), Root("model") + "/>");
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Refusals that keep the file loadable

namespace {

using Call = std::function<bool(KvUXMLDOMWriteStream&)>;

// The call keeps the two pointers, not the texts. Whoever builds one must pass literals or strings
// that live until the call has run, which is why the long values in the tests below are static.
Call Text(const wchar_t* name, const wchar_t* value) {
  return [name, value](KvUXMLDOMWriteStream& s) {
    KvUWideString v(value);
    return s.AttributeReq(name, &v);
  };
}

Call Element(const wchar_t* name) {
  return [name](KvUXMLDOMWriteStream& s) { return s.BeginElement(name, false); };
}

// Ends every element still open, the document element last.
void EndAll(KvUXMLDOMWriteStream& s) {
  // Ends whatever is open, innermost first, without knowing the names: an empty path means that
  // nothing is left. The loop also stops on a refused end, since the path would then stay the same
  // and the loop would never finish.
  for (;;) {
    KvUWideStringBuffer path;
    s.GetElementPath(&path);
    if (path.IsEmpty()) return;
    if (!s.EndElement(L"")) return;
  }
}

// The file loads, with its version and its document element.
void ExpectLoads(const std::wstring& file) {
  // The file must have "model" as its document element, since BeginDocument is given that name. On
  // failure the message shows the whole file, because the reason is usually visible in it.
  KvUXMLDOMReadStream reader;
  ASSERT_TRUE(reader.Open(file.c_str(), true))
      << kvtest::Utf8(file) << ": " << kvtest::ReadFile(kvtest::Utf8(file));
  EXPECT_TRUE(reader.BeginDocument(L"model", true));
}

std::vector<Call> ManyNames(int count) {
  std::vector<Call> calls;
  static std::vector<std::wstring> names;
  // The names are static because Text keeps a pointer into them. All names that are missing are
  // added here before the loop below takes the first pointer, so adding cannot move a string that
  // a call of the same list already points to.
  for (int i = static_cast<int>(names.size()); i < count; ++i)
    names.push_back(L"n" + std::to_wstring(i));
  for (int i = 0; i < count; ++i)
    calls.push_back(Text(names[static_cast<std::size_t>(i)].c_str(), L"1"));
  return calls;
}

}  // namespace

TEST_F(KvUXMLDOMWriteStreamReadBackTest, Refused_FalseNothingWrittenReasonRecordedFileLoads) {
  struct Case {
    const char* label;
    std::vector<Call> calls;  // the last one is refused
    KvUXMLDOMStream::ErrorCode code;
    std::vector<std::wstring> message;  // texts the message holds
  };
  const auto text = [](KvUXMLDOMWriteStream& s) {
    KvUWideString v(L"x");
    return s.CharacterDataReq(&v);
  };
  const auto end = [](KvUXMLDOMWriteStream& s) { return s.EndElement(L""); };
  const auto P = KvUXMLDOMStream::ParsingFailed;
  const auto N = KvUXMLDOMStream::NoDocumentElement;
  const wchar_t* const xml_ns = L"http://www.w3.org/XML/1998/namespace";
  const wchar_t* const xmlns_ns = L"http://www.w3.org/2000/xmlns/";
  // 40 attributes and then n17 again, with another value. A check that compares just the latest
  // names, or stops looking after a fixed number, would miss a repeat that lies 23 attributes
  // back.
  std::vector<Call> many = ManyNames(40);
  many.push_back(Text(L"n17", L"2"));
  // A value longer than the output buffer, and one longer than a piece of it.
  static const std::wstring huge(70000, L'v');
  static const std::wstring long_value(2000, L'v');
  // In each row the last call is the refused one and the calls before it must succeed. Many rows
  // are about scope: a prefix is valid on the element that declares it and inside it, and no
  // longer once that element has ended. A declaration that would change the meaning of a prefix
  // already used by its own tag is refused, because it would apply to the element name written
  // before it.
  std::vector<Case> cases = {
      {"attribute after character data",
       {Element(L"c"), text, Text(L"late", L"late")},
       P,
       {L"\"late\"", L"\"c\"", L"content"}},
      {"attribute after a child element",
       {Element(L"c"), Element(L"d"), end, Text(L"late", L"late")},
       P,
       {L"\"late\"", L"\"c\""}},
      {"attribute of the document element after its content",
       {Element(L"d"), end, Text(L"late", L"1")},
       P,
       {L"\"late\"", L"\"model\""}},
      {"undeclared element prefix", {Element(L"p:a")}, P, {L"\"p:a\"", L"\"p\"", L"declared"}},
      {"undeclared attribute prefix",
       {Element(L"e"), Text(L"q:b", L"1")},
       P,
       {L"\"q:b\"", L"\"e\"", L"\"q\""}},
      {"prefix declared after its use", {Element(L"e"), Text(L"q:b", L"1")}, P, {L"\"q:b\""}},
      {"prefix of an element that has ended",
       {Element(L"e"), Text(L"xmlns:p", L"urn:p"), end, Element(L"p:x")},
       P,
       {L"\"p:x\""}},
      {"the same prefixed element again after its declaration ended",
       {Element(L"e"), Text(L"xmlns:p", L"urn:p"), Element(L"p:x"), end, end, Element(L"e"),
        Element(L"p:x")},
       P,
       {L"\"p:x\""}},
      {"xmlns:z bound to the xmlns namespace",
       {Text(L"xmlns:z", xmlns_ns)},
       P,
       {L"\"xmlns:z\"", L"reserved", xmlns_ns}},
      {"xmlns:xml bound to another namespace",
       {Text(L"xmlns:xml", L"urn:other")},
       P,
       {L"\"xmlns:xml\"", xml_ns}},
      {"another prefix bound to the xml namespace",
       {Text(L"xmlns:x", xml_ns)},
       P,
       {L"\"xmlns:x\"", L"reserved"}},
      {"the default namespace bound to the xml namespace",
       {Text(L"xmlns", xml_ns)},
       P,
       {L"\"xmlns\"", L"reserved"}},
      {"the default namespace bound to the xmlns namespace",
       {Text(L"xmlns", xmlns_ns)},
       P,
       {L"\"xmlns\"", L"reserved"}},
      {"xmlns:xmlns declared", {Text(L"xmlns:xmlns", xmlns_ns)}, P, {L"\"xmlns:xmlns\""}},
      {"a prefix bound to the empty name", {Text(L"xmlns:e", L"")}, P, {L"\"xmlns:e\"", L"empty"}},
      {"element with the prefix xmlns", {Element(L"xmlns:a")}, P, {L"\"xmlns:a\""}},
      {"element name with two colons",
       {Text(L"xmlns:a", L"urn:a"), Element(L"a:b:c")},
       P,
       {L"\"a:b:c\"", L"qualified"}},
      {"element name starting with a colon", {Element(L":a")}, P, {L"\":a\""}},
      {"attribute name ending with a colon", {Text(L"a:", L"1")}, P, {L"\"a:\""}},
      {"attribute local name starting with a digit", {Text(L"xsi:1", L"1")}, P, {L"\"xsi:1\""}},
      {"duplicate attribute",
       {Element(L"e"), Text(L"dup", L"1"), Text(L"dup", L"1")},
       P,
       {L"\"dup\"", L"\"e\"", L"already has"}},
      {"repeat of xmlns:xsi",
       {Text(L"xmlns:xsi", L"http://www.w3.org/2001/XMLSchema-instance")},
       P,
       {L"\"xmlns:xsi\"", L"\"model\""}},
      {"repeat of the schema location",
       {Text(L"xsi:noNamespaceSchemaLocation", L"x.xsd")},
       P,
       {L"\"xsi:noNamespaceSchemaLocation\""}},
      {"one namespace, two prefixes, one local name",
       {Element(L"e"), Text(L"xmlns:a", L"urn:x"), Text(L"xmlns:b", L"urn:x"), Text(L"a:n", L"1"),
        Text(L"b:n", L"2")},
       P,
       {L"\"b:n\"", L"namespace"}},
      {"declaration that would move a prefix already used on the tag",
       {Text(L"xmlns:p", L"urn:1"), Element(L"p:e"), Text(L"xmlns:p", L"urn:2")},
       P,
       {L"\"xmlns:p\""}},
      {"duplicate among many attributes", many, P, {L"\"n17\""}},
      {"duplicate after the buffer was written out",
       {Text(L"dup", L"1"), Text(L"big", huge.c_str()), Text(L"dup", L"1")},
       P,
       {L"\"dup\""}},
      {"duplicate with a long value",
       {Text(L"dup", L"1"), Text(L"dup", long_value.c_str())},
       P,
       {L"\"dup\""}},
      {"duplicate with a narrow value",
       {Text(L"dup", L"1"),
        [](KvUXMLDOMWriteStream& s) {
          KvUString v("n");
          return s.AttributeReq(L"dup", &v);
        }},
       P,
       {L"\"dup\""}},
      {"duplicate of a number",
       {[](KvUXMLDOMWriteStream& s) {
          std::int32_t v = 1;
          return s.AttributeReq(L"n", &v);
        },
        [](KvUXMLDOMWriteStream& s) {
          double v = 1.5;
          return s.AttributeReq(L"n", &v);
        }},
       P,
       {L"\"n\""}},
      {"second document element",
       {end, [](KvUXMLDOMWriteStream& s) { return s.BeginDocument(L"again", false); }},
       P,
       {L"\"again\"", L"complete"}},
      {"text after the document element", {end, text}, P, {L"complete"}},
      {"attribute after the document element", {end, Text(L"a", L"1")}, P, {L"\"a\"", L"complete"}},
      {"end of an element with none open",
       {end, [](KvUXMLDOMWriteStream& s) { return s.EndElement(L"gone"); }},
       N,
       {L"\"gone\""}},
      {"element name that is no XML name", {Element(L"a b")}, P, {L"\"a b\"", L"XML name"}},
      {"attribute name that is no XML name",
       {Text(L"a=\"b", L"1")},
       P,
       {L"XML name", L"\"model\""}},
      {"second Open",
       {[this](KvUXMLDOMWriteStream& s) {
         return s.Open(WPath("other.xml").c_str(), kVersion, nullptr);
       }},
       KvUXMLDOMStream::ComCallFailed,
       {L"other.xml", L"already open"}},
  };
  kvtest::LogCapture log;  // each Close says why it kept the previous file
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Through a pipe, which shows the bytes that a file would have had.
    const std::string bytes = WriteThroughPipe([&](KvUXMLDOMWriteStream& stream) {
      // The flag is true so that the schema location is written, which the row repeating that
      // attribute needs, and so that the reader finds a version when the file is loaded.
      ASSERT_TRUE(stream.BeginDocument(L"model", true));
      for (std::size_t i = 0; i + 1 < c.calls.size(); ++i) EXPECT_TRUE(c.calls[i](stream)) << i;
      // What the refused call would have followed: the start tag ends the same either way.
      EXPECT_EQ(stream.GetErrorCode(), KvUXMLDOMStream::NoError);
      KvUWideStringBuffer path_before;
      stream.GetElementPath(&path_before);
      EXPECT_FALSE(c.calls.back()(stream));
      KvUWideStringBuffer path_after;
      stream.GetElementPath(&path_after);
      // A refused start or end must leave the stack alone. If it were changed, the end tags that
      // follow would belong to the wrong elements and the file would not load.
      EXPECT_EQ(path_after.Str(), path_before.Str()) << "the refused call changed the nesting";
      EXPECT_EQ(stream.GetErrorCode(), c.code);
      KvUWideStringBuffer message;
      stream.GetErrorString(&message);
      for (const std::wstring& part : c.message)
        EXPECT_NE(message.Str().find(part), std::wstring::npos)
            << kvtest::Utf8(part) << " not in: " << kvtest::Utf8(message.Str());
      // The calls after a refusal are written as usual.
      KvUWideString after(L"1");
      KvUWideStringBuffer path;
      stream.GetElementPath(&path);
      // In the rows that complete the document first nothing is open any more, so a further
      // element would be refused too and is not tried.
      if (!path.IsEmpty()) {
        EXPECT_TRUE(stream.BeginElement(L"after", false));
        EXPECT_TRUE(stream.AttributeReq(L"ok", &after));
      }
      EndAll(stream);
    });
    // "late" is used as name and value in the rows about attributes that come too late. Finding it
    // anywhere in the output would mean that part of the refused attribute was written.
    EXPECT_EQ(bytes.find("late"), std::string::npos) << bytes;
    // The stream itself would not save a document with a refused call, so the bytes from the pipe
    // are put into a file by hand. Loading it shows that the output is well-formed in spite of the
    // refusal.
    kvtest::WriteFile(Path("piped.xml"), bytes);
    ExpectLoads(WPath("piped.xml"));
  }
}

// Names the checks must let through, each in a file that loads.
TEST_F(KvUXMLDOMWriteStreamReadBackTest, Namespaces_DeclaredNamesAreWritten) {
  struct Case {
    const char* label;
    std::vector<Call> calls;
  };
  const auto end = [](KvUXMLDOMWriteStream& s) { return s.EndElement(L""); };
  // Elements left open at the end of a row are ended by EndAll. In the row that binds a prefix
  // again, p means urn:2 inside e and urn:1 once more for p:g after it, so the end of an element
  // has to bring back the outer binding and not just drop the inner one.
  const std::vector<Case> cases = {
      {"prefix declared on an ancestor",
       {Text(L"xmlns:p", L"urn:p"), Element(L"p:a"), Element(L"p:b"), Text(L"p:c", L"1"), end,
        end}},
      {"prefix declared on the element before its attribute",
       {Element(L"e"), Text(L"xmlns:q", L"urn:q"), Text(L"q:b", L"1"), end}},
      {"the xml prefix needs no declaration", {Element(L"e"), Text(L"xml:lang", L"de"), end}},
      {"xml bound to its own namespace",
       {Text(L"xmlns:xml", L"http://www.w3.org/XML/1998/namespace"),
        Text(L"xml:space", L"preserve")}},
      {"a prefix bound again on a child",
       {Text(L"xmlns:p", L"urn:1"), Element(L"e"), Text(L"xmlns:p", L"urn:2"), Element(L"p:f"), end,
        end, Element(L"p:g"), end}},
      {"one local name in two namespaces",
       {Element(L"e"), Text(L"xmlns:a", L"urn:a"), Text(L"xmlns:b", L"urn:b"), Text(L"a:n", L"1"),
        Text(L"b:n", L"2"), Text(L"n", L"3"), end}},
      {"the default namespace", {Element(L"e"), Text(L"xmlns", L"urn:d"), Element(L"f"), end, end}},
      {"the same name on sibling elements",
       {Element(L"e"), Text(L"a", L"1"), end, Element(L"e"), Text(L"a", L"1"), end}},
      {"many distinct attributes", ManyNames(100)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    {
      KvUXMLDOMWriteStream stream;
      ASSERT_TRUE(stream.Open(WTarget().c_str(), kVersion, nullptr));
      ASSERT_TRUE(stream.BeginDocument(L"model", true));
      for (const Call& call : c.calls) EXPECT_TRUE(call(stream));
      EXPECT_EQ(stream.GetErrorCode(), KvUXMLDOMStream::NoError);
      // The code alone could be reset while a text stays behind. An accepted call must leave
      // neither, as Close would otherwise take the document for a faulty one.
      KvUWideStringBuffer message;
      stream.GetErrorString(&message);
      EXPECT_EQ(kvtest::Utf8(message.Str()), "");
      EndAll(stream);
      stream.Close();
    }
    ExpectLoads(WTarget());
  }
}

// A refusal is recorded, but an error set from outside still stops every writer.
TEST_F(KvUXMLDOMWriteStreamTest, Refused_FirstReasonKeptAndLaterCallsWritten) {
  KvUXMLDOMWriteStream stream;
  kvtest::LogCapture log;
  const std::string bytes = WriteThroughPipe(stream, [](KvUXMLDOMWriteStream& stream) {
    ASSERT_TRUE(stream.BeginDocument(L"model", false));
    KvUWideString v(L"1");
    // The first of two refusals. The one after it, for "1st", must not replace the reason: the
    // first fault is usually the cause, and later ones may follow from it.
    EXPECT_FALSE(stream.AttributeReq(L"p:a", &v));
    EXPECT_FALSE(stream.BeginElement(L"1st", false));
    EXPECT_TRUE(stream.AttributeReq(L"b", &v));
    // Here a reason is already recorded, so the new error is ignored and the writers go on
    // working; EndDocument below succeeds. In ErrorState_WritesNothingButTheStartTagsEnd the same
    // call comes first and stops them.
    stream.SetErrorCode(KvUXMLDOMStream::ComError, KvUStringBuffer("ignored: not the first"));
    EXPECT_TRUE(stream.EndDocument(L"model"));
  });
  EXPECT_EQ(stream.GetErrorCode(), KvUXMLDOMStream::ParsingFailed);
  KvUWideStringBuffer message;
  stream.GetErrorString(&message);
  EXPECT_NE(message.Str().find(L"\"p:a\""), std::wstring::npos) << kvtest::Utf8(message.Str());
  EXPECT_EQ(bytes, Root("model") + " b=\"1\"/>");
}

TEST_F(KvUXMLDOMWriteStreamTest, Open_FailureSaysWhy) {
  ASSERT_EQ(::mkdir(Path("folder").c_str(), 0755), 0);
  // The reasons are the system's own texts for EISDIR and ENOENT. The message has to hold them
  // together with the path, so a user can tell a wrong name from a wrong kind of target.
  const struct {
    const char* name;
    const wchar_t* reason;
  } cases[] = {{"folder", L"Is a directory"}, {"missing/out.xml", L"No such file or directory"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KvUXMLDOMWriteStream stream;
    EXPECT_FALSE(stream.Open(WPath(c.name).c_str(), kVersion, nullptr));
    KvUWideStringBuffer message;
    stream.GetErrorString(&message);
    EXPECT_NE(message.Str().find(c.reason), std::wstring::npos) << kvtest::Utf8(message.Str());
    EXPECT_NE(message.Str().find(WPath(c.name)), std::wstring::npos);
  }
}

// A repeated attribute is refused whichever way each of the two values is written: the short
// name's fast path, a null or long value, a value past the output buffer, narrow text, a typed
// value; through the class itself and through a derived stream that sees every wide value.
TEST_F(KvUXMLDOMWriteStreamTest, RepeatedAttribute_RefusedWhateverPathEitherValueTakes) {
  // Static, so the lambdas in the table can use the texts without capturing them. 1,500 characters
  // is long for a value but fits into the output buffer, whereas 70,000 does not, which gives two
  // different ways of writing.
  static const std::wstring long_text(1500, L'l');
  static const std::wstring huge_text(70000, L'h');
  static const std::string long_narrow(1500, 'n');
  struct Value {
    const char* label;
    std::function<bool(KvUXMLDOMWriteStream&, const wchar_t*)> write;
  };
  const Value values[] = {
      {"null wide",
       [](auto& s, auto n) {
         KvUWideString v;
         return s.AttributeReq(n, &v);
       }},
      {"empty wide",
       [](auto& s, auto n) {
         KvUWideStringBuffer v;
         return s.AttributeReq(n, &v);
       }},
      {"short wide",
       [](auto& s, auto n) {
         KvUWideString v(L"5");
         return s.AttributeReq(n, &v);
       }},
      {"long wide",
       [](auto& s, auto n) {
         KvUWideString v(long_text.c_str());
         return s.AttributeReq(n, &v);
       }},
      {"wide past the buffer",
       [](auto& s, auto n) {
         KvUWideStringBuffer v(huge_text.c_str());
         return s.AttributeOpt(n, &v, L"");
       }},
      {"null narrow",
       [](auto& s, auto n) {
         KvUString v;
         return s.AttributeReq(n, &v);
       }},
      {"short narrow",
       [](auto& s, auto n) {
         KvUStringBuffer v("n&");
         return s.AttributeReq(n, &v);
       }},
      {"long narrow",
       [](auto& s, auto n) {
         KvUString v(long_narrow.c_str());
         return s.AttributeReq(n, &v);
       }},
      {"int32",
       [](auto& s, auto n) {
         std::int32_t v = -5;
         return s.AttributeReq(n, &v);
       }},
      {"nat64",
       [](auto& s, auto n) {
         std::uint64_t v = UINT64_MAX;
         return s.AttributeOpt(n, &v, std::uint64_t{0});
       }},
      {"double",
       [](auto& s, auto n) {
         double v = 0.1;
         return s.AttributeReq(n, &v);
       }},
      {"bool",
       [](auto& s, auto n) {
         bool v = true;
         return s.AttributeOpt(n, &v, false);
       }},
  };
  static const std::wstring long_name = L"a" + std::wstring(300, L'b');
  // A short ASCII name, a non-ASCII one and one of 301 characters, since the way a name is checked
  // and remembered may depend on its length and its characters. Together with the values and the
  // two kinds of stream that makes 864 combinations.
  const wchar_t* const names[] = {L"a", L"\u00e4\u00df", long_name.c_str()};
  kvtest::LogCapture log;  // each Close says why it kept the previous file
  for (const bool derived : {false, true}) {
    for (const wchar_t* name : names) {
      for (const Value& first : values) {
        for (const Value& second : values) {
          SCOPED_TRACE(std::string(derived ? "derived, " : "") + kvtest::Utf8(name).substr(0, 8) +
                       ": " + first.label + ", then " + second.label);
          std::unique_ptr<KvUXMLDOMWriteStream> stream(derived ? new RecordingStream
                                                               : new KvUXMLDOMWriteStream);
          ASSERT_TRUE(stream->Open(WTarget().c_str(), kVersion, nullptr));
          ASSERT_TRUE(stream->BeginDocument(L"model", false));
          ASSERT_TRUE(stream->BeginElement(L"e", false));
          ASSERT_TRUE(first.write(*stream, name));
          // The first value is accepted and the second refused, whatever the pair. A path that
          // wrote an attribute without noting its name would let the repeat through in the rows
          // where it comes first.
          EXPECT_FALSE(second.write(*stream, name));
          EXPECT_EQ(stream->GetErrorCode(), KvUXMLDOMStream::ParsingFailed);
          KvUWideStringBuffer message;
          stream->GetErrorString(&message);
          EXPECT_NE(message.Str().find(L"already has an attribute of that name"),
                    std::wstring::npos)
              << kvtest::Utf8(message.Str());
          // Another name is still written, on the fast path where it has one.
          KvUWideString other(L"1");
          EXPECT_TRUE(stream->AttributeReq(L"z", &other));
          // The document is incomplete and had a refusal, so nothing is saved and the next
          // combination starts with an empty folder. Both lines Close writes go to the captured
          // log.
          stream->Close();
        }
      }
    }
  }
}

// Close keeps the previous file (or creates none) when the document is incomplete or a call
// was refused: a malformed or partial file must never take the place of a good one. The log
// has the warning for open elements and one line saying what was not replaced and why.
TEST_F(KvUXMLDOMWriteStreamTest, Close_IncompleteOrRefused_PreviousFileKept) {
  struct Case {
    const char* label;
    Routine routine;
    // Close has to give the same reason in two places: in the log for whoever looks at the run,
    // and in the error message for the program that called it.
    std::string reason;  // in the log line and the recorded message
  };
  const Case cases[] = {
      {"elements still open",
       [](KvUXMLDOMWriteStream& s) {
         s.BeginDocument(L"model", false);
         s.BeginElement(L"part", false);
       },
       "2 elements were still open"},
      {"no document element", [](KvUXMLDOMWriteStream&) {}, "no document element"},
      {"attribute refused, document completed",
       [](KvUXMLDOMWriteStream& s) {
         KvUWideString v(L"1");
         s.BeginDocument(L"model", false);
         s.BeginElement(L"part", false);
         s.EndElement(L"part");
         s.AttributeReq(L"late", &v);
         s.EndDocument(L"model");
       },
       "\"late\" refused"},
      {"element refused, document completed",
       [](KvUXMLDOMWriteStream& s) {
         s.BeginDocument(L"model", false);
         s.BeginElement(L"a b", false);
         s.EndDocument(L"model");
       },
       "\"a b\" refused"},
      {"end refused after the document",
       [](KvUXMLDOMWriteStream& s) {
         s.BeginDocument(L"model", false);
         s.EndDocument(L"model");
         s.EndElement(L"extra");
       },
       "\"extra\" refused"},
      {"null value",
       [](KvUXMLDOMWriteStream& s) {
         s.BeginDocument(L"model", false);
         s.AttributeReq(L"n", static_cast<double*>(nullptr));
         s.EndDocument(L"model");
       },
       "\"n\" refused"},
      {"second Open refused",
       [this](KvUXMLDOMWriteStream& s) {
         s.BeginDocument(L"model", false);
         EXPECT_FALSE(s.Open(WPath("other.xml").c_str(), kVersion, nullptr));
         s.EndDocument(L"model");
       },
       "already open"},
      {"error set from outside",
       [](KvUXMLDOMWriteStream& s) {
         s.BeginDocument(L"model", false);
         s.SetErrorCode(KvUXMLDOMStream::ComError, KvUStringBuffer("outside failure"));
         s.EndDocument(L"model");
       },
       "outside failure"},
  };
  // Run with and without a file in place, because "left as it was" means two things: the old
  // content is kept, or no file appears where there was none.
  for (const bool previous : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.label) + (previous ? ", previous file" : ", no file before"));
      ::unlink(Target().c_str());
      if (previous) kvtest::WriteFile(Target(), "previous");
      // Made anew for each row, so a reason found in the text belongs to the row being tested.
      kvtest::LogCapture log;
      KvUXMLDOMWriteStream stream;
      ASSERT_TRUE(stream.Open(WTarget().c_str(), kVersion, nullptr));
      c.routine(stream);
      stream.Close();
      EXPECT_TRUE(stream.HasWriteFailed());
      if (previous) {
        EXPECT_EQ(ReadFile(Target()), "previous");
        EXPECT_EQ(Entries(), std::vector<std::string>{"out.xml"});
      } else {
        EXPECT_EQ(Entries(), std::vector<std::string>{});
      }
      const std::string& text = log.Text();
      // The line is checked in pieces, since the folder in the path differs from run to run: the
      // beginning, the file name with the quote and colon that follow it, the reason and the end.
      EXPECT_NE(text.find("KvUXMLDOMWriteStream::Close did not replace \""), std::string::npos)
          << text;
      EXPECT_NE(text.find("out.xml\": "), std::string::npos) << text;
      EXPECT_NE(text.find(c.reason), std::string::npos) << text;
      EXPECT_NE(text.find("the file is left as it was."), std::string::npos) << text;
      // Holds also for the rows in which no call was refused, such as a document left incomplete.
      // Close itself records the error then, so a caller that asks just for the error code learns
      // of the failure as well.
      EXPECT_NE(stream.GetErrorCode(), KvUXMLDOMStream::NoError);
      KvUWideStringBuffer message;
      stream.GetErrorString(&message);
      EXPECT_NE(kvtest::Utf8(message.Str()).find(c.reason), std::string::npos)
          << kvtest::Utf8(message.Str());
    }
  }
}

// One depth limit for both directions: the write stream writes elements as deep as the read
// side takes and refuses the next one; a deeper file from elsewhere is refused on reading with
// a message that names the limit.
TEST_F(KvUXMLDOMWriteStreamReadBackTest, Depth_OneLimitForWritingAndReading) {
  constexpr int kLimit = KVXML::kMaxElementDepth;
  kvtest::LogCapture log;
  {
    KvUXMLDOMWriteStream stream;
    ASSERT_TRUE(stream.Open(WTarget().c_str(), kVersion, nullptr));
    ASSERT_TRUE(stream.BeginDocument(L"model", true));
    // The limit counts the elements below the document element: kLimit of them are accepted and
    // the next one is refused. With the document element, kLimit + 1 elements are open at that
    // point.
    for (int depth = 1; depth <= kLimit; ++depth) ASSERT_TRUE(stream.BeginElement(L"e", false));
    EXPECT_FALSE(stream.BeginElement(L"past", false));
    EXPECT_EQ(stream.GetErrorCode(), KvUXMLDOMStream::ParsingFailed);
    KvUWideStringBuffer message;
    stream.GetErrorString(&message);
    EXPECT_NE(message.Str().find(L"\"past\" refused"), std::wstring::npos)
        << kvtest::Utf8(message.Str());
    EXPECT_NE(message.Str().find(std::to_wstring(kLimit)), std::wstring::npos);
    stream.Close();
    EXPECT_FALSE(kvtest::FileExists(Target())) << "a refused element: nothing saved";
  }
  // The deepest document the stream writes reads back, with validation and without.
  {
    KvUXMLDOMWriteStream stream;
    ASSERT_TRUE(stream.Open(WTarget().c_str(), kVersion, nullptr));
    ASSERT_TRUE(stream.BeginDocument(L"model", true));
    for (int depth = 1; depth <= kLimit; ++depth) ASSERT_TRUE(stream.BeginElement(L"e", false));
    for (int depth = 1; depth <= kLimit; ++depth) ASSERT_TRUE(stream.EndElement(L"e"));
    ASSERT_TRUE(stream.EndDocument(L"model"));
    stream.Close();
    ASSERT_FALSE(stream.HasWriteFailed());
  }
  const std::string deepest = ReadFile(Target());
  for (const bool validate : {false, true}) {
    SCOPED_TRACE(validate ? "validated" : "not validated");
    // The option is global and has to be set before Open, where the file is checked. It is put
    // back to false after the loop, as other tests expect to read without validation.
    KvUOption::SetBoolean("general.xml.validate", validate);
    KvUXMLDOMReadStream reader;
    ASSERT_TRUE(reader.Open(WTarget().c_str(), false));
    ASSERT_TRUE(reader.BeginDocument(L"model", true));
    for (int depth = 1; depth <= kLimit; ++depth) ASSERT_TRUE(reader.BeginElement(L"e", false));
    KvUWideStringBuffer path;
    reader.GetElementPath(&path);
    // "model." has 6 characters and each "e." has 2, so the length proves that the reader really
    // reached the last level and did not stop at an outer one.
    EXPECT_EQ(path.GetLength(), 6u + 2u * kLimit);
  }
  KvUOption::SetBoolean("general.xml.validate", false);

  // One level more, written by hand: refused by the validator and the validated read, with the
  // limit in the message and no parser option.
  const std::size_t inner = deepest.find("<e/>");
  ASSERT_NE(inner, std::string::npos);
  std::string deeper = deepest;
  deeper.replace(inner, 4, "<e><e/></e>");
  kvtest::WriteFile(Path("deeper.xml"), deeper);
  const auto expect_limit_named = [&](const std::wstring& message) {
    const std::string text = kvtest::Utf8(message);
    EXPECT_NE(text.find("depth"), std::string::npos) << text;
    EXPECT_NE(text.find(std::to_string(kLimit)), std::string::npos) << text;
    // The parser's message for this limit can name one of its options, which begin with XML_PARSE.
    // A user cannot set that option, so the name must not reach the message.
    EXPECT_EQ(text.find("XML_PARSE"), std::string::npos) << text;
  };
  KvUXMLSchemaValidator validator;
  EXPECT_EQ(validator.ValidateURL(WPath("deeper.xml").c_str()),
            KvUXMLSchemaValidator::ResultNotValid);
  // The validator may have no message at all. The empty text put in its place makes the checks
  // fail with a readable result instead of reading through a null pointer.
  expect_limit_named(validator.GetErrorMessage() ? validator.GetErrorMessage() : L"");
  KvUOption::SetBoolean("general.xml.validate", true);
  KvUXMLDOMReadStream reader;
  EXPECT_FALSE(reader.Open(WPath("deeper.xml").c_str(), false));
  // Put back before the message is checked, so that a later failure cannot leave validation
  // switched on for other tests.
  KvUOption::SetBoolean("general.xml.validate", false);
  KvUWideStringBuffer message;
  reader.GetErrorString(&message);
  expect_limit_named(message.Str());
}

namespace {

// A derived stream that only replaces a hook unrelated to values, as applications do.
class HookOnlyStream : public KvUXMLDOMWriteStream {
 public:
  int locations = 0;

 protected:
  void MakeSchemaLocation(KvUWideStringBuffer* location) override {
    // Counted so the test can show that BeginDocument calls the hook exactly once. The base class
    // still supplies the location, which keeps the file the same as that of a stream without the
    // hook.
    ++locations;
    KvUXMLDOMWriteStream::MakeSchemaLocation(location);
  }
};

// Replaces the attribute writer only: typed attributes reach it, typed text need not.
class AttributeWriterStream : public KvUXMLDOMWriteStream {
 public:
  using KvUXMLDOMWriteStream::AttributeOpt;
  // Replaces one writer and leaves CharacterDataOpt alone, so typed text may still go straight to
  // the output. One using declaration is enough, since the overloads of CharacterDataOpt are not
  // hidden.
  bool AttributeOpt(const wchar_t* name, KvUWideStringBuffer* value, const wchar_t* def) override {
    seen.push_back(kvtest::Utf8(name) + "=" + kvtest::Utf8(value->Str()));
    return KvUXMLDOMWriteStream::AttributeOpt(name, value, def);
  }
  std::vector<std::string> seen;
};

}  // namespace

// Typed values skip the wide text exactly when the wide writers they feed are the class's own,
// whatever class the stream is of; a replaced writer still sees every value that feeds it.
TEST_F(KvUXMLDOMWriteStreamTest, DirectValues_WheneverTheWideWritersAreNotReplaced) {
  const Routine routine = [](KvUXMLDOMWriteStream& s) {
    std::int32_t count = -7;
    double mass = 0.25;
    bool flag = false;
    // Larger than the largest signed 64-bit number and too long for a double, so a detour through
    // either type would change the digits.
    std::uint64_t id = 12345678901234567890ull;
    ASSERT_TRUE(s.BeginDocument(L"model", true));
    ASSERT_TRUE(s.AttributeReq(L"count", &count));
    ASSERT_TRUE(s.AttributeReq(L"mass", &mass));
    ASSERT_TRUE(s.AttributeOpt(L"flag", &flag, true));
    ASSERT_TRUE(s.AttributeReq(L"id", &id));
    ASSERT_TRUE(s.BeginElement(L"t", false));
    ASSERT_TRUE(s.CharacterDataReq(&count));
    ASSERT_TRUE(s.CharacterDataOpt(&mass, 1.0));
    ASSERT_TRUE(s.EndElement(L"t"));
    ASSERT_TRUE(s.EndDocument(L"model"));
  };
  struct Case {
    const char* label;
    std::unique_ptr<KvUXMLDOMWriteStream> stream;
    bool direct_attributes;
    bool direct_text;
  };
  // The checks after the loop cast cases[1], cases[2] and cases[4] to their classes. A row added
  // or moved here has to keep these positions, or the casts would name the wrong type.
  // `direct_attributes` and `direct_text` are separate because the two writers can be replaced
  // independently.
  Case cases[] = {
      {"the class itself", std::make_unique<KvUXMLDOMWriteStream>(), true, true},
      {"an unrelated hook replaced", std::make_unique<HookOnlyStream>(), true, true},
      {"the attribute writer replaced", std::make_unique<AttributeWriterStream>(), false, true},
      {"both wide writers replaced", std::make_unique<PlainDerivedStream>(), false, false},
      {"both replaced, recording", std::make_unique<RecordingStream>(), false, false},
  };
  std::string expected;
  for (Case& c : cases) {
    SCOPED_TRACE(c.label);
    KvUXMLDOMWriteStream& stream = *c.stream;
    EXPECT_TRUE(stream.Open(WTarget().c_str(), kVersion, nullptr));
    // Equal bytes cannot show which path a value took, so the seam is asked directly. Without it
    // the direct path could be lost and every comparison below would still pass.
    EXPECT_EQ(KvUXMLDOMWriteStreamSeam::DirectAttributes(stream), c.direct_attributes);
    EXPECT_EQ(KvUXMLDOMWriteStreamSeam::DirectText(stream), c.direct_text);
    routine(stream);
    stream.Close();
    const std::string file = ReadFile(Target());
    if (dynamic_cast<RecordingStream*>(&stream)) continue;  // its own schema location
    // The class itself comes first and sets the text the others are compared with. The recording
    // stream is skipped above because its own schema location makes the file differ.
    if (expected.empty()) expected = file;
    EXPECT_EQ(file, expected);
  }
  EXPECT_NE(expected.find("count=\"-7\" mass=\"0.25\" flag=\"0\" id=\"12345678901234567890\">"
                          "\n  <t>-70.25</t>"),
            std::string::npos)
      << expected;
  EXPECT_EQ(static_cast<HookOnlyStream&>(*cases[1].stream).locations, 1);
  // Attributes alone are in the list, the schema location among them. The two texts are missing
  // because this class does not replace the text writer, while the recording stream below sees
  // them as "text -7" and "text 0.25".
  EXPECT_EQ(
      static_cast<AttributeWriterStream&>(*cases[2].stream).seen,
      (std::vector<std::string>{"xsi:noNamespaceSchemaLocation=" + SchemaLocation(kVersion),
                                "count=-7", "mass=0.25", "flag=0", "id=12345678901234567890"}));
  EXPECT_EQ(static_cast<RecordingStream&>(*cases[4].stream).seen,
            (std::vector<std::string>{"xsi:noNamespaceSchemaLocation=own/location.xsd", "count=-7",
                                      "mass=0.25", "flag=0", "id=12345678901234567890", "text -7",
                                      "text 0.25"}));
}

// File: tests/kvuxml/KvUXMLSchemaValidator_test.cpp
// The schema validators: finding the schema a file names, validating against it, the first
// error, the failure table, the callbacks' rules and the shipped schemas.

#include <kvcom/KvCom.h>
#include <kvcom/KvComTest.h>
#include <kvutil/KvUServices.h>
#include <kvutil/KvUXMLStream.h>
#include <kvuxml/KvUXMLDOMWriteStream.h>
#include <kvuxml/KvUXMLSchemaValidator.h>
#include <kvuxml/KvUXMLSchemaValidatorQD.h>
#include <kvxml/KVXML.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <limits>
#include <string>

#include "Catalogue.h"
#include "KvTestSupport.h"

namespace {

using Result = KvUXMLSchemaValidator::ValidationResult;
using KvUQDFileVersion::FileVersion;

// Runs the schema validators over small XML files and compares the result, the schema URI and the
// first error's code, text and position. ValidateURL works in two passes: the first looks for a
// schema location on the document element, the second validates against the schema file of that
// name. A failure of the first means that no schema was found; the second can find the file not
// valid or fail itself. Validators are reused from file to file, so a run must forget the one
// before. The fixture initialises COM around each test and clears injected faults. Later tests
// validate what the write stream and the catalogue routine produce.
std::wstring Location(FileVersion version) {
  KvUWideStringBuffer schema;
  KvUWideStringBuffer location;
  if (!KvUXMLStream::GetVersionSchema(version, &schema)) return std::wstring();
  KvUXMLStream::MakeSchemaLocation(schema.GetString(), &location);
  return location.Str();
}

// Gives the name as the version table has it, without MakeSchemaLocation, so that tests can put a
// directory of their own in front.
std::string SchemaName(FileVersion version) {
  KvUWideStringBuffer schema;
  KvUXMLStream::GetVersionSchema(version, &schema);
  return kvtest::Utf8(schema.Str());
}

// A document element with the given schema-location attribute text (the whole attribute).
std::string Doc(const std::string& root, const std::string& location_attribute,
                const std::string& body, const std::string& attributes = "") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<" + root +
         " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" " + location_attribute +
         attributes + ">" + body + "</" + root + ">\n";
}

// Inserts the location as it stands, without escaping, and gives the whole attribute, ready for
// Doc.
std::string At(const std::string& location) {
  return "xsi:noNamespaceSchemaLocation=\"" + location + "\"";
}

std::string At(FileVersion version) {
  return At(kvtest::Utf8(Location(version)));
}

// Catalogue content that the shipped schemas accept.
const char kCatalogue[] =
    "\n  <catalogue name=\"K\" revision=\"3\">\n"
    "    <part id=\"18446744073709551615\" name=\"Fl\xC3\xBCgel\" count=\"-2147483648\" "
    "mass=\"-INF\" active=\"1\" code=\"P-1\">\n"
    "      <note> n </note>\n      <face>1</face>\n      <face>-2</face>\n    </part>\n"
    "    <part id=\"0\" name=\"\" count=\"0\" mass=\"NaN\" active=\"0\"/>\n"
    "  </catalogue>\n";

class KvUXMLSchemaValidatorTest : public kvtest::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // An assertion, since the validators create their parser objects through COM. A failure in
    // SetUp keeps the test body from running.
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    KvComFault::Reset();
  }
  void TearDown() override {
    // Faults are cleared before and after each test, so one that stops early cannot pass an
    // injected failure to the next.
    KvComFault::Reset();
    CoUninitialize();
    TempDirTest::TearDown();
  }
  // Returns the wide path for ValidateURL. Calling c_str() on the returned temporary inside the
  // argument is fine, as it lives until the full expression ends.
  std::wstring Write(const std::string& name, const std::string& bytes) {
    kvtest::WriteFile(Path(name), bytes);
    return WPath(name);
  }
  // The state without an error: code, line and column are 0 and the message is empty but not null.
  // It holds after success and also after results that come without an error of the file's own.
  void ExpectNoError(const KvUXMLSchemaValidator& validator) {
    EXPECT_EQ(validator.GetErrorCode(), 0);
    EXPECT_STREQ(validator.GetErrorMessage(), L"");
    EXPECT_EQ(validator.GetErrorLine(), 0);
    EXPECT_EQ(validator.GetErrorColumn(), 0);
  }
};

// Covers how the location is found. The attribute is matched by its local name whatever its prefix
// or namespace, and the later of two decides. Only the part after the last slash is looked up, yet
// GetSchemaURI answers the full text as written.
TEST_F(KvUXMLSchemaValidatorTest, ValidateURL_ValidFiles) {
  struct Case {
    const char* name;
    std::string bytes;
    std::wstring uri;
  };
  // The leading space separates these from the location attribute. Version 500 asks for all three,
  // while the row for version 50 validates without them.
  const std::string units = " units=\"mm\" filename=\"a.xml\" filepath=\"/tmp\"";
  const Case cases[] = {
      {"catalogue in exchange", Doc("exchange", At(FileVersion::Version500), kCatalogue, units),
       Location(FileVersion::Version500)},
      {"only the file name of the location is looked up",
       Doc("model", At("/no/such/types/" + SchemaName(FileVersion::Version200)), "<x/>"),
       kvtest::Wide("/no/such/types/" + SchemaName(FileVersion::Version200))},
      {"any prefix in any namespace",
       "<model xmlns:other=\"urn:other\" other:noNamespaceSchemaLocation=\"" +
           SchemaName(FileVersion::Version50) + "\"/>",
       kvtest::Wide(SchemaName(FileVersion::Version50))},
      {"the later of two such attributes decides",
       "<model xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
       "xmlns:o=\"urn:o\" o:noNamespaceSchemaLocation=\"missing.xsd\" " +
           At(FileVersion::Version75) + "/>",
       Location(FileVersion::Version75)},
      {"an exchange of version 50 needs no units",
       Doc("exchange", At(FileVersion::Version50), kCatalogue), Location(FileVersion::Version50)},
  };
  // One validator serves all rows, so anything left over from one file would show up in the next.
  KvUXMLSchemaValidator validator;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validator.ValidateURL(Write("doc.xml", c.bytes).c_str()), Result::ResultValid)
        << kvtest::Utf8(validator.GetErrorMessage());
    EXPECT_EQ(std::wstring(validator.GetSchemaURI()), c.uri);
    ExpectNoError(validator);
  }
}

// Rows in which no usable schema comes out of the first pass. The URI tells them apart: it is
// empty when no location was found and holds the text as written when the location leads to no
// schema file.
TEST_F(KvUXMLSchemaValidatorTest, ValidateURL_SchemaNotFound) {
  struct Case {
    const char* name;
    std::string file;  // empty: not written
    std::string bytes;
    std::wstring uri;
  };
  // Names such as "schemas/..", "." or one that ends in a slash do not count as schema files,
  // although the first two exist as directories. Only the forward slash separates, so "..\\..\\"
  // stays part of the file name and is not a way upwards.
  const Case cases[] = {
      {"missing file", "", "", L""},
      {"empty file", "empty.xml", "", L""},
      {"malformed before the document element", "bad.xml", "<?xml version=\"1.0\"?><<model/>", L""},
      {"no schema attribute", "none.xml", Doc("model", "", ""), L""},
      {"only on an inner element", "inner.xml",
       "<model xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><x " +
           At(FileVersion::Version500) + "/></model>",
       L""},
      {"empty location", "e.xml", Doc("model", At(""), ""), L""},
      {"ends with a slash", "slash.xml", Doc("model", At("schemas/"), ""), L"schemas/"},
      {"names a parent directory", "dotdot.xml", Doc("model", At("schemas/.."), ""), L"schemas/.."},
      {"names the directory itself", "dot.xml", Doc("model", At("."), ""), L"."},
      {"backslashes are part of the name", "back.xml",
       Doc("model", At("..\\..\\" + SchemaName(FileVersion::Version500)), ""),
       kvtest::Wide("..\\..\\" + SchemaName(FileVersion::Version500))},
      {"not in the schema directory", "missing.xml", Doc("model", At("schemas/none.xsd"), ""),
       L"schemas/none.xsd"},
  };
  KvUXMLSchemaValidator validator;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A row without a file name uses a path that is not written, which is the missing file case.
    const std::wstring file = c.file.empty() ? WPath("absent.xml") : Write(c.file, c.bytes);
    EXPECT_EQ(validator.ValidateURL(file.c_str()), Result::ResultSchemaNotFound);
    EXPECT_EQ(std::wstring(validator.GetSchemaURI()), c.uri);
    // Even malformed content leaves no error recorded here, since the error fields belong to the
    // second pass.
    ExpectNoError(validator);
  }
}

TEST_F(KvUXMLSchemaValidatorTest, ValidateURL_FirstErrorWithCodeMessageAndPosition) {
  struct Case {
    const char* name;
    std::string bytes;
    HRESULT code;
    int line;
    const char* message_part;
  };
  const Case cases[] = {
      {"schema violation",
       Doc("exchange", At(FileVersion::Version75),
           "\n<catalogue name=\"x\" revision=\"3\">\n<part id=\"-1\" name=\"p\" count=\"1\" "
           "mass=\"1\" active=\"1\"/>\n</catalogue>\n"),
       KVXML::KVXML_E_SCHEMA_VIOLATION, 4, "id"},
      {"missing units from version 76", Doc("exchange", At(FileVersion::Version76), ""),
       KVXML::KVXML_E_SCHEMA_VIOLATION, 2, "units"},
      {"unknown unit", Doc("exchange", At(FileVersion::Version76), "", " units=\"furlong\""),
       KVXML::KVXML_E_SCHEMA_VIOLATION, 2, "furlong"},
      {"missing filepath from version 414",
       Doc("exchange", At(FileVersion::Version414), "", " units=\"m\" filename=\"f\""),
       KVXML::KVXML_E_SCHEMA_VIOLATION, 2, "filepath"},
      {"face is no int",
       Doc("model", At(FileVersion::Version500),
           "\n<catalogue name=\"x\" revision=\"1\"><part id=\"1\" name=\"p\" "
           "count=\"1\" mass=\"1\" active=\"1\">\n<face>1.5</face></part>"
           "</catalogue>"),
       KVXML::KVXML_E_SCHEMA_VIOLATION, 4, "face"},
      {"malformed after the start tag", Doc("model", At(FileVersion::Version500), "\n\n<a></b>"),
       KVXML::KVXML_E_NOT_WELL_FORMED, 4, ""},
  };
  // The derived validator is used so that the declared version can be checked along with the
  // error.
  KvUXMLSchemaValidatorQD validator;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validator.ValidateURL(Write("doc.xml", c.bytes).c_str()), Result::ResultNotValid);
    EXPECT_EQ(validator.GetErrorCode(), c.code);
    EXPECT_EQ(validator.GetErrorLine(), c.line);
    const std::string message = kvtest::Utf8(validator.GetErrorMessage());
    EXPECT_FALSE(message.empty());
    // An empty part matches any text, so for the malformed row this demands nothing beyond a
    // message.
    EXPECT_NE(message.find(c.message_part), std::string::npos) << message;
    // The text carries no closing line break, so it can be put into a larger message as it is.
    EXPECT_NE(message.back(), '\n');
    EXPECT_NE(validator.GetFileVersion(), KvUQDFileVersion::NoVersion)
        << "the declared version, whatever the validity";
  }
  // The next validation starts afresh.
  EXPECT_EQ(
      validator.ValidateURL(Write("ok.xml", Doc("model", At(FileVersion::Version500), "")).c_str()),
      Result::ResultValid);
  // Code, text and position of the last failing row must be gone after a valid file.
  ExpectNoError(validator);
}

// The validator runs in a child process whose standard input is the pipe, which leaves the input
// of the test process alone. The child's exit code carries the result back.
TEST_F(KvUXMLSchemaValidatorTest, ValidateURL_StandardInputThroughAPipe) {
  // Both passes judge the one reading of the pipe: a second reading would find it empty.
  struct Case {
    const char* name;
    std::string bytes;
    Result result;
    const wchar_t* message_part;  // of the error message, when one is wanted
  };
  const std::string valid = Doc("model", At(FileVersion::Version500), "<x/>");
  const std::string not_valid = Doc("exchange", At(FileVersion::Version500), "");
  // The last row drops 8 characters from the end, which is all but the first "<" of "</model>" and
  // its line break. The message must then say that the input ended early.
  const Case cases[] = {
      {"valid", valid, Result::ResultValid, nullptr},
      {"not valid", not_valid, Result::ResultNotValid, L"units"},
      {"closed before the end", valid.substr(0, valid.size() - 8), Result::ResultNotValid,
       L"(the input \"/dev/stdin\" ended after"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child has to close its own copy of the writing end. While one is open, a reader of the
      // pipe does not see the end of the input.
      close(fds[1]);
      // Puts the pipe in place of descriptor 0, which is what "/dev/stdin" opens.
      dup2(fds[0], 0);
      KvUXMLSchemaValidator validator;
      const Result result = validator.ValidateURL(L"/dev/stdin");
      const bool named =
          !c.message_part ||
          std::wstring(validator.GetErrorMessage()).find(c.message_part) != std::wstring::npos;
      // Uses _exit so that the child leaves without the exit handlers and buffered output
      // inherited from the test program. 99 marks a message without the wanted part and must stay
      // distinct from the result values.
      _exit(named ? static_cast<int>(result) : 99);
    }
    close(fds[0]);
    EXPECT_EQ(write(fds[1], c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
    // Closing the last writing end is what ends the child's input. It must happen before waitpid,
    // or parent and child would wait for each other.
    close(fds[1]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Checked first because the exit code means something only if the child ended normally and not
    // by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(c.result)) << "99: the message lacks its part";
  }
}

// A directory set here replaces the default one and is not searched in addition: the own schema is
// found afterwards and the shipped one no longer is.
TEST_F(KvUXMLSchemaValidatorTest, SetSchemaDirectory_LooksSchemasUpThere) {
  ASSERT_EQ(mkdir(Path("own").c_str(), 0700), 0);
  // The element is declared without a type, which in XML Schema allows any content, so a plain
  // root validates.
  kvtest::WriteFile(Path("own/only-root.xsd"),
                    "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\">"
                    "<xs:element name=\"root\"/></xs:schema>");
  // The "x/" in the location does not exist in the schema directory; it is ignored, as only the
  // file name counts.
  const std::wstring own = Write("own.xml", Doc("root", At("x/only-root.xsd"), ""));
  const std::wstring shipped = Write("shipped.xml", Doc("model", At(FileVersion::Version500), ""));

  KvUXMLSchemaValidatorQD validator;
  // Before the directory is set, the own schema is unknown. This shows that the success below
  // comes from SetSchemaDirectory.
  EXPECT_EQ(validator.ValidateURL(own.c_str()), Result::ResultSchemaNotFound);
  validator.SetSchemaDirectory(kvtest::Wide(Path("own")).c_str());
  EXPECT_EQ(validator.ValidateURL(own.c_str()), Result::ResultValid);
  EXPECT_EQ(validator.ValidateURL(shipped.c_str()), Result::ResultSchemaNotFound);
  EXPECT_EQ(validator.GetFileVersion(), KvUQDFileVersion::Version500)
      << "the version of the location, though its schema is not there";
}

// A given schema file overrides the location in each file until an empty path takes it back. Files
// without a location, which otherwise end in ResultSchemaNotFound, can then be validated too.
TEST_F(KvUXMLSchemaValidatorTest, SetSchemaFile_ValidatesEveryFileAgainstThatSchema) {
  kvtest::WriteFile(Path("only-root.xsd"),
                    "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\">"
                    "<xs:element name=\"root\"/></xs:schema>");
  const std::wstring plain = Write("plain.xml", "<root/>\n");
  const std::wstring other = Write("other.xml", "<other/>\n");
  const std::wstring named = Write("named.xml", Doc("root", At(FileVersion::Version500), ""));
  const std::wstring model = Write("model.xml", Doc("model", At(FileVersion::Version500), ""));

  KvUXMLSchemaValidatorQD validator;
  // A path that does not exist and one that is a directory are both refused with false.
  EXPECT_FALSE(validator.SetSchemaFile(kvtest::Wide(Path("none.xsd")).c_str()));
  EXPECT_FALSE(validator.SetSchemaFile(kvtest::Wide(Dir()).c_str()));
  // Refused paths change nothing: the named schema is still used.
  EXPECT_EQ(validator.ValidateURL(plain.c_str()), Result::ResultSchemaNotFound);
  EXPECT_EQ(validator.ValidateURL(model.c_str()), Result::ResultValid);

  // Replaces the lookup for the validations that follow; no file is judged by this call itself.
  ASSERT_TRUE(validator.SetSchemaFile(kvtest::Wide(Path("only-root.xsd")).c_str()));
  // A file that names no schema is judged on its content.
  EXPECT_EQ(validator.ValidateURL(plain.c_str()), Result::ResultValid);
  ExpectNoError(validator);
  EXPECT_EQ(validator.ValidateURL(other.c_str()), Result::ResultNotValid);
  EXPECT_EQ(validator.GetErrorCode(), KVXML::KVXML_E_SCHEMA_VIOLATION);
  EXPECT_EQ(validator.GetErrorLine(), 1);
  // One that names another schema is checked against the given one; its version still counts.
  EXPECT_EQ(validator.ValidateURL(named.c_str()), Result::ResultValid);
  EXPECT_EQ(validator.GetFileVersion(), KvUQDFileVersion::Version500);
  // Valid against its own schema two steps earlier, but the given schema declares no "model"
  // element.
  EXPECT_EQ(validator.ValidateURL(model.c_str()), Result::ResultNotValid);
  // A copy keeps the given schema; an empty path goes back to the named one.
  KvUXMLSchemaValidatorQD copy(validator);
  EXPECT_EQ(copy.ValidateURL(plain.c_str()), Result::ResultValid);
  // An empty path is a reset and answers true, unlike a path that is refused.
  EXPECT_TRUE(validator.SetSchemaFile(L""));
  EXPECT_EQ(validator.ValidateURL(plain.c_str()), Result::ResultSchemaNotFound);
  EXPECT_EQ(validator.ValidateURL(model.c_str()), Result::ResultValid);
}

// Makes the creation of each parser object fail in turn. The first pass reports any trouble as a
// missing schema, while trouble in creating the second pass's objects gives ResultFailed.
TEST_F(KvUXMLSchemaValidatorTest, ValidateURL_ParserObjectsThatCannotBeCreated) {
  struct Case {
    const char* name;
    CLSID clsid;
    // Says which creation of the class fails. Each pass creates a reader of its own, so 1 hits the
    // first pass and 2 the second.
    int nth;
    Result result;
  };
  const Case cases[] = {
      {"first pass reader", KV_UUIDOF(KVXML::SAXXMLReader60), 1, Result::ResultSchemaNotFound},
      {"second pass reader", KV_UUIDOF(KVXML::SAXXMLReader60), 2, Result::ResultFailed},
      {"schema cache", KV_UUIDOF(KVXML::XMLSchemaCache60), 1, Result::ResultFailed},
  };
  const std::wstring file = Write("doc.xml", Doc("model", At(FileVersion::Version500), ""));
  KvUXMLSchemaValidator validator;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the fault of the row before, so that just one creation fails in each row.
    KvComFault::Reset();
    KvComFault::FailCreate(c.clsid, E_OUTOFMEMORY, c.nth);
    EXPECT_EQ(validator.ValidateURL(file.c_str()), c.result);
    // A failed creation is not an error of the file, so the error fields stay empty and the result
    // alone reports it.
    ExpectNoError(validator);
  }
  KvComFault::Reset();
  // The same validator works again once the faults are gone: a failed run leaves nothing behind
  // that blocks the next.
  EXPECT_EQ(validator.ValidateURL(file.c_str()), Result::ResultValid);
}

// The version is derived from the recorded location. A file without one must bring back the value
// a new validator has, not keep 413 from the file before.
TEST_F(KvUXMLSchemaValidatorTest, ValidateURL_ForgetsTheEarlierFile) {
  KvUXMLSchemaValidatorQD validator;
  // Before any run the version is the one that belongs to an empty location, so the expectation is
  // taken from the same lookup and not from a literal.
  EXPECT_EQ(validator.GetFileVersion(), KvUXMLStream::GetSchemaVersion(L""));
  ASSERT_EQ(
      validator.ValidateURL(Write("a.xml", Doc("model", At(FileVersion::Version413), "")).c_str()),
      Result::ResultValid);
  EXPECT_EQ(validator.GetFileVersion(), KvUQDFileVersion::Version413);
  EXPECT_EQ(validator.ValidateURL(Write("b.xml", Doc("model", "", "")).c_str()),
            Result::ResultSchemaNotFound);
  EXPECT_STREQ(validator.GetSchemaURI(), L"");
  EXPECT_EQ(validator.GetFileVersion(), KvUXMLStream::GetSchemaVersion(L""));
}

// Copy, assignment and move must each take along the recorded error, the location and the schema
// directory.
TEST_F(KvUXMLSchemaValidatorTest, Copies_CarryTheRecordedError) {
  KvUXMLSchemaValidatorQD validator;
  ASSERT_EQ(validator.ValidateURL(
                Write("bad.xml", Doc("exchange", At(FileVersion::Version76), "")).c_str()),
            Result::ResultNotValid);
  // Set after the validation on purpose: it affects later lookups and leaves the recorded error as
  // it was.
  validator.SetSchemaDirectory(L"elsewhere");
  const KvUXMLSchemaValidatorQD copy(validator);
  KvUXMLSchemaValidatorQD assigned;
  assigned = validator;
  KvUXMLSchemaValidatorQD moved(std::move(assigned));
  // The moved-from object is not examined. Both survivors are compared with the original, which
  // has not been validated again.
  for (const KvUXMLSchemaValidatorQD* v :
       {&copy, static_cast<const KvUXMLSchemaValidatorQD*>(&moved)}) {
    EXPECT_EQ(v->GetErrorCode(), validator.GetErrorCode());
    EXPECT_STREQ(v->GetErrorMessage(), validator.GetErrorMessage());
    EXPECT_EQ(v->GetErrorLine(), validator.GetErrorLine());
    EXPECT_STREQ(v->GetSchemaURI(), validator.GetSchemaURI());
    EXPECT_EQ(v->GetFileVersion(), KvUQDFileVersion::Version76);
  }
  // The schema directory travels too: the copy looks in "elsewhere".
  KvUXMLSchemaValidatorQD again(copy);
  // This document is valid with the default directory, so a missing schema proves that the
  // directory was copied twice, from the validator to its copy and on to this one.
  EXPECT_EQ(
      again.ValidateURL(Write("ok.xml", Doc("model", At(FileVersion::Version500), "")).c_str()),
      Result::ResultSchemaNotFound);
}

// The validator derives from two handler interfaces, each with an IUnknown part of its own, so one
// object has two such addresses. A query through either must give the address that belongs to the
// interface asked for.
TEST_F(KvUXMLSchemaValidatorTest, QueryInterface_AnswersBothHandlers) {
  KvUXMLSchemaValidatorQD validator;
  KVXML::ISAXContentHandler* content = &validator;
  KVXML::ISAXErrorHandler* errors = &validator;
  // The cast goes through the handler pointer, because a direct conversion from the validator to
  // IUnknown would be ambiguous.
  for (IUnknown* through : {static_cast<IUnknown*>(content), static_cast<IUnknown*>(errors)}) {
    void* out = nullptr;
    EXPECT_EQ(through->QueryInterface(KV_UUIDOF(KVXML::ISAXContentHandler), &out), S_OK);
    EXPECT_EQ(out, static_cast<void*>(content));
    EXPECT_EQ(through->QueryInterface(KV_UUIDOF(KVXML::ISAXErrorHandler), &out), S_OK);
    EXPECT_EQ(out, static_cast<void*>(errors));
    // The validator handles a reader's events but is no reader, so this interface is refused.
    EXPECT_EQ(through->QueryInterface(KV_UUIDOF(KVXML::ISAXXMLReader), &out), E_NOINTERFACE);
    // References are not counted: both calls answer 0 and do not delete the object. Whoever
    // declares the validator owns it, here the stack, and it has to outlive a reader that uses it.
    EXPECT_EQ(through->AddRef(), 0u);
    EXPECT_EQ(through->Release(), 0u);
  }
}

// A locator at a fixed place, for the callbacks called directly.
struct FixedLocator : KVXML::ISAXLocator {
  int line;
  int column;
  FixedLocator(int l, int c) : line(l), column(c) {}
  HRESULT QueryInterface(const IID&, void**) override { return E_NOINTERFACE; }
  // Fixed answers, as the locator lives on the stack of the test and is not to be freed by a
  // release.
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT getColumnNumber(int* c) override {
    *c = column;
    return S_OK;
  }
  HRESULT getLineNumber(int* l) override {
    *l = line;
    return S_OK;
  }
  // Null identifiers with success: this locator has a position but no document name.
  HRESULT getPublicId(const wchar_t** id) override {
    *id = nullptr;
    return S_OK;
  }
  HRESULT getSystemId(const wchar_t** id) override {
    *id = nullptr;
    return S_OK;
  }
};

// The first error reported is the one kept; later errors and warnings change nothing.
TEST_F(KvUXMLSchemaValidatorTest, Callbacks_KeepTheFirstError) {
  // The callbacks are called directly, without a parser, to control the order of the reports.
  KvUXMLSchemaValidator validator;
  FixedLocator first(3, 7);
  FixedLocator second(9, 1);
  // Answering S_OK lets a SAX reader go on parsing, so further reports can follow the first and
  // must not overwrite it.
  EXPECT_EQ(validator.error(&first, L"first", KVXML::KVXML_E_SCHEMA_VIOLATION), S_OK);
  // A fatal error is graver but comes later, so it does not replace the first one, neither its
  // code nor its text or position.
  EXPECT_EQ(validator.fatalError(&second, L"second", KVXML::KVXML_E_NOT_WELL_FORMED), S_OK);
  EXPECT_EQ(validator.error(&second, L"third", E_FAIL), S_OK);
  EXPECT_EQ(validator.ignorableWarning(&second, L"warning", E_FAIL), S_OK);
  EXPECT_EQ(validator.GetErrorCode(), KVXML::KVXML_E_SCHEMA_VIOLATION);
  EXPECT_STREQ(validator.GetErrorMessage(), L"first");
  EXPECT_EQ(validator.GetErrorLine(), 3);
  EXPECT_EQ(validator.GetErrorColumn(), 7);
}

// Files the write stream writes validate against the schema they name, at every version.
TEST_F(KvUXMLSchemaValidatorTest, WrittenFilesValidateAgainstTheirSchema) {
  const FileVersion versions[] = {FileVersion::Version50,  FileVersion::Version75,
                                  FileVersion::Version76,  FileVersion::Version200,
                                  FileVersion::Version413, FileVersion::Version414,
                                  FileVersion::Version500};
  // German number format has a decimal comma. The stream must still write 0.1 with a point, or the
  // mass would not be a valid number for the schema.
  kvtest::GermanLocale german;
  for (FileVersion version : versions) {
    SCOPED_TRACE(static_cast<int>(version));
    const std::wstring file = WPath("written-" + std::to_string(version) + ".xml");
    {
      // The inner block ends the stream's life before the validator opens the file.
      KvUXMLDOMWriteStream stream;
      ASSERT_TRUE(stream.Open(file.c_str(), version, nullptr));
      // The values are named variables because the stream's calls take addresses: the same
      // AttributeReq fills the value when a stream reads. The texts contain umlauts, angle
      // brackets, an ampersand and quotes to exercise escaping.
      KvUWideString units(L"mi"), name(L"f\u00fcnf.xml"), folder(L"/tmp/\u00e4");
      KvUWideString catalogue_name(L"Katalog <1> & \"2\"");
      // Values at the edge of their types: the largest 32-bit integer here, the largest unsigned
      // 64-bit integer as the id and the smallest positive double as the mass.
      std::int32_t revision = -7, count = 2147483647, face = -1;
      std::uint64_t id = 18446744073709551615u;
      double mass = 5e-324;
      bool active = false;
      KvUString code("A-1");
      // A note of nothing but white space must be written without harming the file's validity.
      KvUWideStringBuffer note(L"  \t\n ");
      ASSERT_TRUE(stream.BeginDocument(L"exchange", true));
      // The schemas ask for units from version 76 and for the source file from 414, so the
      // attributes are written under the same conditions.
      if (version >= FileVersion::Version76) {
        ASSERT_TRUE(stream.AttributeReq(L"units", &units));
      }
      if (version >= FileVersion::Version414) {
        ASSERT_TRUE(stream.AttributeReq(L"filename", &name));
        ASSERT_TRUE(stream.AttributeReq(L"filepath", &folder));
      }
      ASSERT_TRUE(stream.BeginElement(L"catalogue", false));
      ASSERT_TRUE(stream.AttributeReq(L"name", &catalogue_name));
      ASSERT_TRUE(stream.AttributeReq(L"revision", &revision));
      // Covers the smallest positive double, negative zero, a value near the upper limit and a
      // fraction with no exact binary form.
      for (double m : {mass, -0.0, 1e308, 0.1}) {
        ASSERT_TRUE(stream.BeginElement(L"part", false));
        ASSERT_TRUE(stream.AttributeReq(L"id", &id));
        ASSERT_TRUE(stream.AttributeReq(L"name", &name));
        ASSERT_TRUE(stream.AttributeReq(L"count", &count));
        ASSERT_TRUE(stream.AttributeReq(L"mass", &m));
        ASSERT_TRUE(stream.AttributeReq(L"active", &active));
        ASSERT_TRUE(stream.AttributeReq(L"code", &code));
        // Children follow after the part's attributes, since an attribute has to be written while
        // its start tag is still open.
        ASSERT_TRUE(stream.BeginElement(L"note", true));
        ASSERT_TRUE(stream.CharacterDataReq(&note));
        ASSERT_TRUE(stream.EndElement(L"note"));
        ASSERT_TRUE(stream.BeginElement(L"face", false));
        ASSERT_TRUE(stream.CharacterDataReq(&face));
        ASSERT_TRUE(stream.EndElement(L"face"));
        ASSERT_TRUE(stream.EndElement(L"part"));
        // Alternates, so that both truth values are written over the four passes.
        active = !active;
      }
      // XML Schema spells these INF, -INF and NaN, unlike the usual C output, so the stream needs
      // its own text for them. These parts have no code, note or face, which shows that those are
      // optional.
      for (double m :
           {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
            std::numeric_limits<double>::quiet_NaN()}) {
        ASSERT_TRUE(stream.BeginElement(L"part", false));
        ASSERT_TRUE(stream.AttributeReq(L"id", &id));
        ASSERT_TRUE(stream.AttributeReq(L"name", &name));
        ASSERT_TRUE(stream.AttributeReq(L"count", &count));
        ASSERT_TRUE(stream.AttributeReq(L"mass", &m));
        ASSERT_TRUE(stream.AttributeReq(L"active", &active));
        ASSERT_TRUE(stream.EndElement(L"part"));
      }
      ASSERT_TRUE(stream.EndElement(L"catalogue"));
      ASSERT_TRUE(stream.EndDocument(L"exchange"));
      // The file must be complete before it is validated below.
      stream.Close();
    }
    KvUXMLSchemaValidatorQD validator;
    // On failure the whole file is printed with the message, as the temporary directory may be
    // gone when the log is read.
    EXPECT_EQ(validator.ValidateURL(file.c_str()), Result::ResultValid)
        << kvtest::Utf8(validator.GetErrorMessage()) << "\n"
        << kvtest::ReadFile(kvtest::Utf8(file));
    EXPECT_EQ(validator.GetFileVersion(), version);
  }
}

// The example catalogue, saved by its own routine, validates against the schema its file names.
TEST_F(KvUXMLSchemaValidatorTest, SavedCatalogueValidatesAtEveryVersion) {
  const FileVersion versions[] = {FileVersion::Version50,  FileVersion::Version75,
                                  FileVersion::Version76,  FileVersion::Version200,
                                  FileVersion::Version413, FileVersion::Version414,
                                  FileVersion::Version500};
  // One sample is saved at every version, so a difference in validity comes from the version and
  // not from the data.
  Catalogue sample = MakeSampleCatalogue(40, 7);
  for (FileVersion version : versions) {
    SCOPED_TRACE(static_cast<int>(version));
    const std::wstring file = WPath("catalogue-" + std::to_string(version) + ".xml");
    // Stops the test when saving fails, since validating a missing file would only report that no
    // schema was found.
    ASSERT_TRUE(SaveCatalogue(file.c_str(), version, sample));
    KvUXMLSchemaValidatorQD validator;
    EXPECT_EQ(validator.ValidateURL(file.c_str()), Result::ResultValid)
        << kvtest::Utf8(validator.GetErrorMessage()) << " at line " << validator.GetErrorLine();
    // The version read from the schema location must be the one asked for when saving; validity
    // alone would not notice a file that names another version's schema.
    EXPECT_EQ(validator.GetFileVersion(), version);
  }
}

}  // namespace

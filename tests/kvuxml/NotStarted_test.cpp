// File: tests/kvuxml/NotStarted_test.cpp
// A read stream or a validator used on a thread where COM was never started says so, and how
// to mend it, keeping the error code it had: whether the library was not started at all or
// was started on another thread.
#include <gtest/gtest.h>
#include <kvutil/KvUServices.h>
#include <kvuxml/KvUXMLCore.h>
#include <kvuxml/KvUXMLDOMReadStream.h>
#include <kvuxml/KvUXMLDOMWriteStream.h>
#include <kvuxml/KvUXMLSchemaValidatorQD.h>

#include <string>
#include <thread>

#include "KvTestSupport.h"

namespace {

constexpr char kReason[] = "not started on this thread: call KvUXMLCore::Initialise()";

class NotStartedTest : public kvtest::TempDirTest {
 protected:
  void SetUp() override {
    kvtest::TempDirTest::SetUp();
    // A valid file, written without COM: the write stream needs none.
    KvUXMLDOMWriteStream out;
    ASSERT_TRUE(out.Open(WPath("good.xml").c_str(), KvUQDFileVersion::Version75, nullptr));
    ASSERT_TRUE(out.BeginDocument(L"exchange", true) && out.EndDocument(L"exchange"));
    out.Close();
    ASSERT_FALSE(out.HasWriteFailed());
  }
  void TearDown() override {
    KvUOption::SetBoolean("general.xml.validate", false);
    kvtest::TempDirTest::TearDown();
  }
};

struct Opened {
  KvUXMLDOMStream::ErrorCode code;
  std::string message;
};

// Opens `path` on a new thread, which never starts COM.
Opened OpenOnNewThread(const std::wstring& path, bool validate) {
  Opened opened{KvUXMLDOMStream::NoError, ""};
  std::thread([&] {
    KvUOption::SetBoolean("general.xml.validate", validate);
    KvUXMLDOMReadStream in;
    EXPECT_FALSE(in.Open(path.c_str(), false));
    opened.code = in.GetErrorCode();
    KvUWideStringBuffer message;
    in.GetErrorString(&message);
    opened.message = kvtest::Utf8(message.Str());
  }).join();
  return opened;
}

}  // namespace

TEST_F(NotStartedTest, ReadStreamSaysTheLibraryIsNotStartedAndKeepsItsCode) {
  struct Case {
    const char* why;
    bool start_here;  // started on the test's thread, never on the stream's
    bool validate;
    KvUXMLDOMStream::ErrorCode code;
    const char* starts_with;
  } cases[] = {
      {"never started, no validation", false, false, KvUXMLDOMStream::ComError,
       "src/kvuxml/KvUXMLDOMReadStream.cpp: "},
      {"never started, validation", false, true, KvUXMLDOMStream::SchemaNotFound,
       "Cannot find schema file: "},
      {"started elsewhere, no validation", true, false, KvUXMLDOMStream::ComError,
       "src/kvuxml/KvUXMLDOMReadStream.cpp: "},
      {"started elsewhere, validation", true, true, KvUXMLDOMStream::SchemaNotFound,
       "Cannot find schema file: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    if (c.start_here) KvUXMLCore::Initialise();
    const Opened opened = OpenOnNewThread(WPath("good.xml"), c.validate);
    if (c.start_here) KvUXMLCore::Terminate();
    EXPECT_EQ(opened.code, c.code);
    EXPECT_EQ(opened.message.rfind(c.starts_with, 0), 0u) << opened.message;
    EXPECT_NE(opened.message.find(kReason), std::string::npos) << opened.message;
  }

  // Started on the stream's own thread, the same file opens.
  std::thread([&] {
    KvUXMLCore::Initialise();
    KvUOption::SetBoolean("general.xml.validate", true);
    KvUXMLDOMReadStream in;
    EXPECT_TRUE(in.Open(WPath("good.xml").c_str(), false));
    in.Close();
    KvUXMLCore::Terminate();
  }).join();
}

TEST_F(NotStartedTest, ValidatorSaysTheLibraryIsNotStarted) {
  KvUXMLSchemaValidator::ValidationResult result = KvUXMLSchemaValidator::ResultValid;
  std::string message;
  long code = 0;
  std::thread([&] {
    KvUXMLSchemaValidatorQD validator;
    result = validator.ValidateURL(WPath("good.xml").c_str());
    message = kvtest::Utf8(validator.GetErrorMessage());
    code = validator.GetErrorCode();
  }).join();
  EXPECT_EQ(result, KvUXMLSchemaValidator::ResultSchemaNotFound);
  EXPECT_EQ(code, CO_E_NOTINITIALIZED);
  EXPECT_EQ(message.rfind("COM is not started on this thread: call KvUXMLCore::Initialise()", 0),
            0u)
      << message;
}

// File: tests/tools/ToolSaveLock_test.cpp
// Two `kvuxml transform` runs writing different outputs into one hard-linked file at once: both
// succeed, one after the other, and the file holds one of the two outputs whole.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "KvTestSupport.h"

namespace {

class ToolSaveLockTest : public kvtest::TempDirTest {};

// Starts `kvuxml transform source sheet out` in Dir(); its pid.
pid_t StartTransform(const std::string& dir, const std::string& source, const std::string& sheet,
                     const std::string& out) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(120);
    ::execl(KVUXML_TOOL_PATH, KVUXML_TOOL_PATH, "transform", source.c_str(), sheet.c_str(),
            out.c_str(), static_cast<char*>(nullptr));
    ::_exit(121);
  }
  return child;
}

int Wait(pid_t child) {
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST_F(ToolSaveLockTest, TwoTransformsIntoOneHardLinkedFile_OneWholeOutput) {
  // Outputs of a few megabytes, so that the two saves overlap.
  std::string source = "<r>";
  for (int i = 0; i < 40000; ++i) source += "<e>" + std::to_string(i) + "</e>";
  source += "</r>";
  kvtest::WriteFile(Path("in.xml"), source);
  const auto sheet = [](const char* word) {
    return std::string(
               "<xsl:stylesheet version=\"1.0\" "
               "xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\"><xsl:output method=\"text\"/>"
               "<xsl:template match=\"e\">") +
           word + " <xsl:value-of select=\".\"/> " + word + "&#10;</xsl:template></xsl:stylesheet>";
  };
  kvtest::WriteFile(Path("a.xsl"), sheet("alpha-alpha-alpha-alpha-alpha"));
  kvtest::WriteFile(Path("b.xsl"), sheet("beta"));
  ASSERT_EQ(Wait(StartTransform(Dir(), "in.xml", "a.xsl", "alone-a.txt")), 0);
  ASSERT_EQ(Wait(StartTransform(Dir(), "in.xml", "b.xsl", "alone-b.txt")), 0);
  const std::string a = kvtest::ReadFile(Path("alone-a.txt"));
  const std::string b = kvtest::ReadFile(Path("alone-b.txt"));
  ASSERT_GT(a.size(), 1000000u);
  for (int run = 0; run < 6; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    ::unlink(Path("out.txt").c_str());
    ::unlink(Path("link.txt").c_str());
    kvtest::WriteFile(Path("out.txt"), "previous");
    ASSERT_EQ(::link(Path("out.txt").c_str(), Path("link.txt").c_str()), 0);
    const pid_t first = StartTransform(Dir(), "in.xml", "a.xsl", "out.txt");
    const pid_t second = StartTransform(Dir(), "in.xml", "b.xsl", "out.txt");
    EXPECT_EQ(Wait(first), 0);
    EXPECT_EQ(Wait(second), 0);
    const std::string out = kvtest::ReadFile(Path("out.txt"));
    EXPECT_TRUE(out == a || out == b) << "a mixed file of " << out.size() << " bytes";
    EXPECT_TRUE(kvtest::ReadFile(Path("link.txt")) == out);
  }
}

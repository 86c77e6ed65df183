// File: KvTestSupport.cpp
// Shared test helpers.
#include "KvTestSupport.h"

#include <kvutil/KvUServices.h>
#include <kvutil/KvUStrings.h>
#include <langinfo.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

namespace kvtest {

std::string DataDir() {
  return KVUXML_TEST_DATA_DIR;
}
std::string ProjectDir() {
  return KVUXML_PROJECT_DIR;
}

// When the file cannot be opened, inserting the buffer adds no characters and the result stays
// empty, so a caller cannot tell a missing file from an empty one.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

bool FileExists(const std::string& path) {
  return std::filesystem::exists(path);
}

bool MakeFolder(const std::string& path, unsigned mode, unsigned owner) {
  // The mode is set last because chown may clear set-id bits, and chmod, unlike mkdir, ignores the
  // umask. An existing folder makes mkdir fail and is left untouched; if a later step fails, the
  // new folder stays behind.
  return ::mkdir(path.c_str(), 0700) == 0 && ::chown(path.c_str(), owner, owner) == 0 &&
         ::chmod(path.c_str(), mode) == 0;
}

std::wstring Wide(const std::string& utf8) {
  return KvUUtf8::ToWide(utf8.c_str());
}
std::string Utf8(const std::wstring& wide) {
  return KvUUtf8::ToUtf8(wide.c_str());
}

struct LogCapture::State {
  std::mutex mutex;
  std::string text;
};

LogCapture::LogCapture() : m_state(new State) {
  // The sink captures the heap-held state, not the LogCapture itself.
  State* state = m_state;
  KvULog::SetSink([state](const std::string& piece) {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->text += piece;
  });
}

LogCapture::~LogCapture() {
  // The sink holds a raw pointer to the state, so it is removed before the delete. It is reset to
  // null, not to an earlier sink, so captures do not nest.
  KvULog::SetSink(nullptr);
  delete m_state;
}

// Returns a reference to the live buffer without taking the mutex: call it when no other thread is
// logging, and copy the text to keep it past Clear or the destructor.
const std::string& LogCapture::Text() const {
  return m_state->text;
}
void LogCapture::Clear() {
  m_state->text.clear();
}

std::string CurrentLocale() {
  const char* name = std::setlocale(LC_ALL, nullptr);
  return name ? name : "";
}

std::string ThreadLocale() {
  // nl_langinfo follows a locale set with uselocale, which the setlocale query in CurrentLocale
  // does not report.
  const char* name = nl_langinfo(_NL_LOCALE_NAME(LC_NUMERIC));
  return name ? name : "";
}

bool LocaleInstalled(const char* name) {
  // Builds a separate locale object that is never put in force, so it only has to be freed.
  locale_t locale = newlocale(LC_ALL_MASK, name, static_cast<locale_t>(0));
  if (!locale) return false;
  freelocale(locale);
  return true;
}

std::string MissingLocale(const char* name) {
  return std::string("the ") + name + " locale is not installed: skipped. To run this test: " +
         "scripts/deps.sh as root, or add '" + name + " UTF-8' to /etc/locale.gen and run " +
         "locale-gen (Debian's locales package)";
}

GermanLocale::GermanLocale() {
  if (std::setlocale(LC_ALL, "de_DE.UTF-8")) return;
  // Skipped where it stands: the skip is recorded, and the exception gtest reserves for
  // leaving a test after a reported result ends the test body without a failure.
  const std::string reason = MissingLocale("de_DE.UTF-8");
  ::testing::internal::AssertHelper(::testing::TestPartResult::kSkip, __FILE__, __LINE__,
                                    reason.c_str()) = ::testing::Message();
  // Throwing from the constructor means the destructor never runs; nothing needs restoring, as a
  // failed setlocale changes nothing.
  throw ::testing::AssertionException(::testing::TestPartResult(
      ::testing::TestPartResult::kSkip, __FILE__, __LINE__, reason.c_str()));
}

GermanLocale::~GermanLocale() {
  std::setlocale(LC_ALL, "C");
}

void TempDirTest::SetUp() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kvuxml-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs a writable buffer, and the result points into
  // `pattern`.
  char* made = mkdtemp(pattern.data());
  ASSERT_NE(made, nullptr);
  m_dir = made;
}

void TempDirTest::TearDown() {
  std::error_code ec;
  // An empty m_dir means SetUp made no folder. The error_code overload reports a failed removal
  // without throwing.
  if (!m_dir.empty()) std::filesystem::remove_all(m_dir, ec);
}

}  // namespace kvtest

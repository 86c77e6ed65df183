// File: KvTestSupport.h
// Shared test helpers: a temporary directory per test, a log capture, a locale guard and file
// helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace kvtest {

// The project's tests/data folder, and the project root.
std::string DataDir();
std::string ProjectDir();

// Whole file as bytes; empty when it cannot be read.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);
bool FileExists(const std::string& path);
// Makes the folder `path` with `mode`, owned by `owner` (user and group); true when all of it
// was done (the superuser's tests give folders to other users).
bool MakeFolder(const std::string& path, unsigned mode, unsigned owner);

std::wstring Wide(const std::string& utf8);
std::string Utf8(const std::wstring& wide);

// Collects every piece written to the application log while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  const std::string& Text() const;
  void Clear();

 private:
  struct State;
  State* m_state;
};

// The name of the process's current locale (all categories).
std::string CurrentLocale();
// The name of the locale in force for the calling thread (its numeric category): the process
// locale unless the thread has one of its own.
std::string ThreadLocale();
// True when the locale `name` is installed (the process locale is left as it was).
bool LocaleInstalled(const char* name);
// Why a test that needs the locale `name` is skipped, and how to install it.
std::string MissingLocale(const char* name);
// Puts the process into de_DE.UTF-8 (comma as decimal separator) and back to "C" afterwards.
// When the locale is not installed the test is skipped there, with what to install: the rest of
// the test does not run (construct it on the test's own thread).
class GermanLocale {
 public:
  GermanLocale();
  ~GermanLocale();
};

// A fresh directory under the system's temporary folder, removed afterwards.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string Path(const std::string& name) const { return m_dir + "/" + name; }
  std::wstring WPath(const std::string& name) const { return Wide(Path(name)); }
  const std::string& Dir() const { return m_dir; }

 private:
  std::string m_dir;
};

// Sets the environment variable `name` to `value` (null: unsets it) while it lives, then puts
// back what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : m_name(name) {
    if (const char* old = std::getenv(name)) m_old = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (m_old)
      setenv(m_name.c_str(), m_old->c_str(), 1);
    else
      unsetenv(m_name.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string m_name;
  std::optional<std::string> m_old;
};

}  // namespace kvtest

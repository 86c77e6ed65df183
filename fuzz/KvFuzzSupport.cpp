// File: KvFuzzSupport.cpp
// The fuzz targets' shared start, scratch folder, log buffer and checks.
#include "KvFuzzSupport.h"

#include <dirent.h>
#include <kvcom/KvComSupport.h>
#include <kvutil/KvUServices.h>
#include <kvutil/KvUStrings.h>
#include <kvuxml/KvUXMLCore.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

namespace kvfuzz {
namespace {

std::string g_scratch;
// Guards g_log, which the log sink appends to and TakeLog empties.
std::mutex g_log_mutex;
std::string g_log;
bool g_input_has_secret = false;

// Runs as an exit handler, where an exception would end in std::terminate, hence the overload that
// reports through an error code.
void RemoveScratch() {
  std::error_code ec;
  if (!g_scratch.empty()) std::filesystem::remove_all(g_scratch, ec);
}

void WriteBytes(const std::string& path, const void* data, std::size_t size) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) Fail("cannot create %s", path.c_str());
  if (size && std::fwrite(data, 1, size, file) != size) Fail("cannot write %s", path.c_str());
  // Buffered bytes may reach the disk only here, so a full disk can show up first as a failed
  // close.
  if (std::fclose(file) != 0) Fail("cannot close %s", path.c_str());
}

}  // namespace

void Start() {
  static std::once_flag once;
  // The order matters: the folder must exist before the secret is written into it, and the sink
  // and the "C" locale are in place before Initialise, so that its messages are buffered too and
  // CheckLocale has a known starting point.
  std::call_once(once, [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kvuxml-fuzz-XXXXXX";
    // mkdtemp replaces the six X's in place, so `pattern` holds the real folder name afterwards.
    if (!mkdtemp(pattern.data())) Fail("cannot create the scratch folder %s", pattern.c_str());
    g_scratch = pattern;
    std::atexit(RemoveScratch);
    WriteBytes(g_scratch + "/secret.txt", kSecret, std::strlen(kSecret));
    KvULog::SetSink([](const std::string& piece) {
      std::lock_guard<std::mutex> lock(g_log_mutex);
      // The size is tested before appending: the piece that crosses 1,048,576 characters is kept
      // whole, and later ones are dropped until TakeLog empties the buffer.
      if (g_log.size() < (1u << 20)) g_log += piece;
    });
    if (!std::setlocale(LC_ALL, "C")) Fail("no C locale");
    KvUXMLCore::Initialise();
  });
}

const std::string& ScratchDir() {
  return g_scratch;
}

std::wstring ScratchPath(const char* name) {
  return KvUUtf8::ToWide((g_scratch + "/" + name).c_str());
}

std::wstring WriteScratchFile(const char* name, const std::uint8_t* data, std::size_t size) {
  WriteBytes(g_scratch + "/" + name, data, size);
  return ScratchPath(name);
}

void RemoveScratchFile(const char* name) {
  unlink((g_scratch + "/" + name).c_str());
}

bool ScratchFileExists(const char* name) {
  return access((g_scratch + "/" + name).c_str(), F_OK) == 0;
}

// Names are joined by spaces in the order readdir gives them. The secret file that Start writes is
// reported too unless `allowed` lists it: with only "secret.txt" allowed, a folder that also holds
// a.xml yields "a.xml".
std::string UnexpectedScratchFiles(const char* const* allowed) {
  std::string found;
  DIR* dir = opendir(g_scratch.c_str());
  if (!dir) Fail("cannot list %s", g_scratch.c_str());
  while (dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    bool known = false;
    for (const char* const* a = allowed; *a && !known; ++a) known = std::strcmp(*a, name) == 0;
    if (!known) found += std::string(found.empty() ? "" : " ") + name;
  }
  closedir(dir);
  return found;
}

std::string TakeLog() {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  std::string log;
  log.swap(g_log);
  return log;
}

void BeginInput(const std::uint8_t* data, std::size_t size) {
  const std::size_t length = std::strlen(kSecret);
  g_input_has_secret =
      size >= length && std::search(data, data + size, kSecret, kSecret + length) != data + size;
  // Drops what was logged before this input, such as start-up messages, so that the log taken
  // after the body belongs to this input alone.
  TakeLog();
}

void CheckNoSecret(const std::string& text, const char* where) {
  if (g_input_has_secret) return;
  if (text.find(kSecret) != std::string::npos) Fail("the secret file's text reached %s", where);
}

void CheckNoSecret(const std::wstring& text, const char* where) {
  CheckNoSecret(KvUUtf8::ToUtf8(text.c_str()), where);
}

void CheckLocale(const char* where) {
  // A null locale only queries. The name is "C" only while every category is "C", so a change to a
  // single category is noticed too.
  const char* name = std::setlocale(LC_ALL, nullptr);
  if (!name || std::strcmp(name, "C") != 0)
    Fail("locale \"%s\" left after %s", name ? name : "(null)", where);
}

void Fail(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::fputs("kvfuzz: ", stderr);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
  va_end(args);
  std::fflush(stderr);
  // abort skips exit handlers, so RemoveScratch does not run and the scratch folder stays behind
  // after a failure.
  std::abort();
}

int RunInput(const std::uint8_t* data, std::size_t size, InputBody body, const char* what,
             bool check_log) {
  Start();
  BeginInput(data, size);
  try {
    body(data, size);
  } catch (const _com_error& e) {
    Fail("_com_error 0x%08x escaped %s", static_cast<unsigned>(e.Error()), what);
  }
  // Taken even when `check_log` is off, so the buffer is emptied after each input that completes.
  const std::string log = TakeLog();
  if (check_log) CheckNoSecret(log, "the log");
  return 0;
}

}  // namespace kvfuzz

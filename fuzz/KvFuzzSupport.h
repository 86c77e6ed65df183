// File: KvFuzzSupport.h
// What the fuzz targets share: one start of the library per process, a private scratch folder
// holding a secret file that no input may ever bring into an output, a log that is kept per
// input instead of printed, and checks that abort with a message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kvfuzz {

// The text of the secret file "secret.txt" in the scratch folder. External entities, DTDs
// and style-sheet functions that name it must never bring it into what the library answers.
constexpr const char* kSecret = "KVUXML-FUZZ-SECRET-5b1f0c";

// Starts the library once (COM on the calling thread), silences the log into a buffer and
// creates the scratch folder. Every target calls it first.
void Start();

// The scratch folder (UTF-8) and a file in it (wide, for the library).
const std::string& ScratchDir();
std::wstring ScratchPath(const char* name);
// Writes `size` bytes to the scratch file `name` and answers its path.
std::wstring WriteScratchFile(const char* name, const std::uint8_t* data, std::size_t size);
// Removes a scratch file; no error when it is missing.
void RemoveScratchFile(const char* name);
bool ScratchFileExists(const char* name);
// The names in the scratch folder other than those of `allowed` (a null-terminated list).
std::string UnexpectedScratchFiles(const char* const* allowed);

// What the library logged since the last call, which empties it.
std::string TakeLog();

// Notes the bytes of this input: an input that holds the secret itself (the fuzzer learns it
// from the comparisons below) may of course bring it into what is read.
void BeginInput(const std::uint8_t* data, std::size_t size);
// Aborts with the message when `text` holds the secret and the input does not.
void CheckNoSecret(const std::string& text, const char* where);
void CheckNoSecret(const std::wstring& text, const char* where);
// Aborts unless the process locale is "C", as it was when the target started.
void CheckLocale(const char* where);

// The body of every target's entry point: starts the harness, runs `body` on the input, fails
// when a _com_error escapes it ("escaped <what>"), and takes the log, checking it for the
// secret text when `check_log` is set.
using InputBody = void (*)(const std::uint8_t* data, std::size_t size);
int RunInput(const std::uint8_t* data, std::size_t size, InputBody body, const char* what,
             bool check_log = true);

[[noreturn]] void Fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace kvfuzz

#define KVFUZZ_CHECK(condition, ...)                                                \
  do {                                                                              \
    if (!(condition)) ::kvfuzz::Fail("check failed: " #condition ": " __VA_ARGS__); \
  } while (0)

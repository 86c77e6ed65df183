// File: kvutil/KvUServices.h
// The utility module's services: localised texts and data files, options, the application
// log, files, memory and counted components.
#pragma once
#include <kvutil/KvUStrings.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#pragma GCC visibility push(default)

// ---------------------------------------------------------------------------------------------
// Localised texts and data files.
class KvUResource {
 public:
  // The loaded translation of `id`, else `fallback` (the empty text for a null fallback).
  // Never null; the text stays valid until the translation is replaced or cleared.
  static const wchar_t* FindString(const char* id, const wchar_t* fallback);
  // Loads (or replaces) the translation of one id; hosts and tests.
  static void SetString(const char* id, const wchar_t* text);
  static void ClearStrings();

  // Paths in and out are in the codec's path form (KvUUtf8::PathToWide): bytes that are not
  // UTF-8 are kept.
  // Sets `path` to the full path of the data file `name` in `folder` and answers true when it
  // is a readable regular file. An absolute folder is used as it is; a relative one is looked
  // up under the data directories, in order:
  //   1. the one named by the environment variable KVUXML_DATA_DIR;
  //   2. the one the program named with SetDataDirectory;
  //   3. the installed data beside the shared library (<prefix>/share/kvuxml for a library in
  //      <prefix>/lib), found from where the library is loaded from;
  //   4. the installed data beside the installed headers the program was compiled with (how
  //      a program linked with the static libraries finds its prefix);
  //   5. the installed data beside the executable (<prefix>/share/kvuxml for <prefix>/bin);
  //   6. for programs built in the project's build tree only, the project's data/ folder.
  // A file missing in one directory is looked for in the next. A name that is not a plain file
  // name (empty, ".", "..", containing "/" or a NUL) is refused. `flags` is accepted and not
  // interpreted.
  static bool FindDataFile(const wchar_t* folder, const wchar_t* name, KvUWideStringBuffer* path,
                           unsigned flags);
  // Names the program's own data directory (UTF-8), searched before the installed data; null or
  // empty clears it. False, nothing changed and a log line naming it, when `directory` is not
  // an existing directory.
  static bool SetDataDirectory(const char* directory);
  // Records the installed data directory `relative` to the folder of the installed header
  // `header` (an absolute path; false for a relative one); called by the installed headers,
  // not by programs. A null header forgets it.
  static bool RecordPackageDataDirectory(const char* header, const char* relative);
  // The first existing data directory, as FindDataFile searches them (empty when none).
  static std::string GetDataDirectory();
  // A data directory that is named (by KVUXML_DATA_DIR) but is not a directory, quoted with
  // what names it; empty when there is none.
  static std::string GetMissingDataDirectory();
};

// ---------------------------------------------------------------------------------------------
// Options: boolean settings by key; unset keys are false.
class KvUOption {
 public:
  static bool GetBoolean(const char* key);
  static void SetBoolean(const char* key, bool value);
};

// ---------------------------------------------------------------------------------------------
// The application log. Pieces logged one after another form one message: the sink receives
// each piece as it is logged, with nothing added. The default sink writes to standard error.
class KvULog {
 public:
  using Sink = std::function<void(const std::string& piece)>;
  static void SetSink(Sink sink);  // null restores the default
  static void Write(const std::string& piece);
};

class KvUError {
 public:
  static void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
  static void LogNat64(std::uint64_t value);  // decimal digits
};

class KvUSysError {
 public:
  static void LogUTF8String(const char* text);
};

// ---------------------------------------------------------------------------------------------
// Files. Modes: access 0 read, 1 write, 2 read and write; creation 0 open an existing file,
// 1 create when missing and empty when present, 2 create a new file only; translation 1
// binary, 2 text (both leave line feeds as they are on this platform); share is accepted and
// not interpreted; flags 0; permission: what a created file allows, 0x100 reading and 0x80
// writing (0x180 both), given to everyone the umask leaves (0x180 with umask 022: 0644).
class KvUSysFile {
 public:
  // A C runtime FILE (path in UTF-8 on disk, in the codec's path form: a name that is not UTF-8
  // is reached through KvUUtf8::PathToWide), or null. A directory is refused.
  static std::FILE* fopenW(const wchar_t* path, int access, int creation, int translation,
                           int share, int flags, int permission);
  static int fclose(std::FILE* file);
  // Splits a path at its last "/": `name` gets what follows, `folder` what precedes it ("/" for
  // a file in the root). No separator: all is name, folder empty. A trailing separator gives an
  // empty name. Either out may be null.
  static void SplitFilenameW(const wchar_t* path, KvUWideStringBuffer* name,
                             KvUWideStringBuffer* folder);
};

// ---------------------------------------------------------------------------------------------
// Memory for growable arrays. Alloc never answers null (it raises std::bad_alloc); Dealloc
// receives the size given to Alloc.
class KvUMemory {
 public:
  static void* Alloc(std::size_t bytes, std::size_t alignment);
  static void Dealloc(void* pointer, std::size_t bytes, std::size_t alignment);
};

// ---------------------------------------------------------------------------------------------
// A counted start of a service: one static object per service, zero before first use.
class KvUComponent {
 public:
  constexpr KvUComponent() = default;
  KvUComponent(const KvUComponent&) = delete;
  KvUComponent& operator=(const KvUComponent&) = delete;

  // Counts a start; true only for the start that moves the count from zero.
  bool Initialise(const char* name);
  // Counts a stop; true only for the stop that brings the count back to zero. A stop without a
  // start answers false and changes nothing.
  bool Terminate();
  int GetCount() const { return m_count.load(); }
  const char* GetName() const { return m_name.load(); }

 private:
  std::atomic<int> m_count{0};
  std::atomic<const char*> m_name{nullptr};
};

#pragma GCC visibility pop

// Installed headers only: the header generated at installation records the installed data
// directory for programs linked with the static libraries.
#if !defined(KVUXML_BUILD_TREE) && __has_include(<kvutil/KvUInstalledData.h>)
#include <kvutil/KvUInstalledData.h>
#endif

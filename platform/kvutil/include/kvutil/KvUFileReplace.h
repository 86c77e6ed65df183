// File: kvutil/KvUFileReplace.h
// Saving a file so that a failure, or a crash, leaves either the whole previous content or the
// whole new one: the new content goes to a temporary file beside the target, which is flushed,
// synced and renamed over the target once every write has succeeded. A device or a pipe is
// written directly.
#pragma once

#include <cstdio>
#include <string>

#pragma GCC visibility push(default)

class KvUFileReplace {
 public:
  KvUFileReplace() = default;
  // Discards what was written unless Commit was called.
  ~KvUFileReplace();
  KvUFileReplace(const KvUFileReplace&) = delete;
  KvUFileReplace& operator=(const KvUFileReplace&) = delete;

  // Opens the file that takes the place of `path` (UTF-8) on Commit. Null when the target
  // cannot be written (a missing folder, a directory, no permission), with GetError() telling
  // why. A second Open while one is open answers null.
  std::FILE* Open(const char* path);
  // The open file, or null.
  std::FILE* File() const { return m_file; }
  // Tells the helper that a write to File() failed with `error` (errno); Commit then keeps the
  // previous file. The first failure is kept.
  void NoteWriteFailure(int error);
  // Flushes and syncs what was written and puts it in the target's place. False, with the
  // previous content of the target left as it was where that can be kept, when a write, the
  // flush, the sync or the rename failed. The file is closed either way.
  bool Commit();
  // Closes the file and removes what was written; the target stays as it was.
  void Discard();

  // True when the new content is written beside the target and renamed over it (false for a
  // device or pipe written directly).
  bool Replaces() const { return !m_temp_path.empty(); }
  // The errno of the first failure, 0 without one.
  int GetError() const { return m_error; }
  // The path the content goes to (a symbolic link resolved to what it points to).
  const std::string& GetTarget() const { return m_target_path; }

 private:
  std::FILE* m_file = nullptr;
  std::string m_target_path;
  std::string m_temp_path;
  int m_error = 0;
  bool m_failed = false;
};

#pragma GCC visibility pop

// File: kvutil/KvUFileReplace.h
// Saving a file so that a failure, or a crash, leaves either the whole previous content or the
// whole new one. Where the folder allows it, the new content goes to a temporary file beside the
// target, which is flushed, synced and renamed over the target once every write has succeeded.
// Where a rename cannot keep the target what it is (the folder is not writable, the file has
// other hard links, or it is another user's file in a sticky folder), the target is written in
// place after a synced copy of its old content has been kept and the target marked as being
// saved; a failed save writes the old content back, and after a crash the next reader (see
// PrepareRead) or save of the file does so. An in-place save holds the target locked from start
// to end: a second in-place save of the same file, and every reader that calls PrepareRead,
// waits for it. A device or a pipe is written directly.
#pragma once

#include <cstddef>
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

  // Opens the file whose content takes the place of `path` (UTF-8) on Commit. Null when the
  // target cannot be written (a missing folder, a directory, no permission, no room for the
  // copy of the old content), with GetError() telling why. A second Open while one is open
  // answers null. Left-overs of earlier saves of the same target by dead processes are cleaned
  // first (see Recover).
  std::FILE* Open(const char* path);
  // The open file, or null.
  std::FILE* File() const { return m_file; }
  // Writes `size` bytes to File(); false (and the failure noted) when they were not all written.
  bool Write(const void* data, std::size_t size);
  // Tells the helper that a write to File() failed with `error` (errno); Commit then keeps the
  // previous file. The first failure is kept.
  void NoteWriteFailure(int error);
  // Flushes and syncs what was written and puts it in the target's place. False when a write,
  // the flush, the sync or the rename failed; PreviousKept() then says whether the target holds
  // its previous content. The file is closed either way.
  [[nodiscard]] bool Commit();
  // Closes the file and removes what was written; the target keeps its previous content.
  void Discard();

  // True when the new content is written beside the target and renamed over it.
  bool Replaces() const { return !m_temp_path.empty(); }
  // True when the target itself is written (after its old content was copied aside).
  bool InPlace() const { return m_in_place; }
  // After a failed Commit or a Discard: true when the target holds its previous content (or
  // did not exist and still does not); false for a device or pipe, or when writing the old
  // content back failed (the kept copy then stays, and the next save restores it).
  bool PreviousKept() const { return m_previous_kept; }
  // The errno of the first failure, 0 without one.
  int GetError() const { return m_error; }
  // The first failure in words: the system's reason, or the rule that refused the save (a busy
  // target, a symbolic link not followed in a sticky folder); empty without a failure.
  std::string GetErrorText() const;
  // The path the content goes to (a symbolic link resolved to what it points to).
  const std::string& GetTarget() const { return m_target_path; }
  // The kept copy of the old content while an in-place save runs, else empty.
  const std::string& GetKeptCopy() const { return m_old_path; }

  // Cleans what dead saves of `path` left: when the target still carries the mark of an
  // in-place save that did not finish, the kept copy it names is written back (unless the
  // target was written since) and the mark goes; kept copies no mark names, and temporary
  // files, are removed. Only files of the save's own naming, owned by this process's user, and
  // no longer locked by the process that made them are removed. False when a kept copy could
  // not be written back (it then stays), with `error` (when not null) telling why.
  static bool Recover(const char* path, int* error = nullptr);

  // To be called on `fd`, just opened for reading on `path`, before anything is read from it:
  // waits while an in-place save of the file runs (it then stays locked for reading until `fd` is
  // closed, so no save starts meanwhile); when a save that did not finish left the file half
  // written, its kept old content is written back (when this process may write the file), or
  // else `fd` is switched to the kept copy itself, so that the caller reads the whole old
  // content. 0 for anything that is not such a file; else an errno, with `why` (when not null)
  // in words: the wait ran out, or the old content can be neither written back nor read.
  static int PrepareRead(int fd, const char* path, std::string* why = nullptr);

  // How long an in-place save, and PrepareRead, waits for another process's save (or reader)
  // of the same file before it gives up; 30000 ms unless set, 0 not at all. For the process.
  static void SetLockWait(int milliseconds);

 private:
  bool Fail(int error);
  bool OpenInPlace(const std::string& copy_folder, const std::string& prefix, int* error);
  bool RestoreOld();
  int RemoveOld();
  bool PutBackOld(bool emptied);
  void Reset();

  std::FILE* m_file = nullptr;
  std::string m_target_path;
  std::string m_temp_path;  // the temporary renamed over the target
  std::string m_old_path;   // the kept copy of the old content (in place)
  int m_old_fd = -1;        // open and locked while the copy is kept
  int m_target_fd = -1;     // in place: a second descriptor of the target for writing back
  int m_error = 0;
  bool m_failed = false;
  bool m_in_place = false;
  bool m_previous_kept = true;
  unsigned char m_reason = 0;  // what GetErrorText says beyond the errno (in the padding)
};

#pragma GCC visibility pop

// File: platform/kvutil/src/KvUFileReplaceSeam.h
// The fault seam of KvUFileReplace, for tests only (not installed): a hook called before each
// step of a save, which may stop the process there or make the step fail with an errno.
#pragma once

enum class KvUFileReplaceStep : int {
  kCreate,      // about to create a temporary file (new content, or the copy of the old one)
  kCopyOld,     // about to copy the target's content into the kept copy
  kSyncOld,     // about to sync the kept copy
  kNameOld,     // about to give the complete kept copy its name
  kMark,        // about to mark the target as being saved in place (and sync the mark)
  kTruncate,    // about to open and empty the target for writing in place
  kWrite,       // about to write one piece through KvUFileReplace::Write
  kFlush,       // about to flush what the C runtime holds
  kSync,        // about to sync the new content
  kRename,      // about to rename the temporary over the target
  kFolderSync,  // about to sync a folder
  kRestore,     // about to write the old content back into the target (a failed in-place save)
  kUnmark,      // about to remove the target's mark (its content is whole again)
  kRemoveOld,   // about to remove the kept copy
  kDone,        // the save is complete; nothing follows
};

// Visible from a shared library too, so that the tests of a shared build reach them.
#pragma GCC visibility push(default)
const char* KvUFileReplaceStepName(KvUFileReplaceStep step);

// Answers 0 to let the step run, or an errno that the step then fails with as if the system had
// answered it (kDone ignores the answer). The hook may also end the process.
using KvUFileReplaceHook = int (*)(KvUFileReplaceStep step, void* context);

// Installs the hook for every save in the process (null removes it).
void KvUFileReplaceSetHook(KvUFileReplaceHook hook, void* context);
#pragma GCC visibility pop

// File: src/kvuxml/KvUXMLThreadLocale.h
// The "C" locale for the thread that opens a stream, while the stream is open. Each thread
// counts the holds of its open streams: the first puts the "C" locale in force for that thread
// alone (uselocale), the last one released gives the thread back the locale it had. The
// process locale and every other thread keep theirs, so streams may be open on several threads
// at once.
#pragma once

namespace kvuxml {

// Puts the "C" locale in force for the calling thread and answers the hold, which
// ReleaseCLocale takes on the same thread.
void* HoldCLocale();

// Ends a hold (null is ignored). On the thread that took it, the last hold ended restores the
// thread's locale from before the first. On another thread nothing changes but a log line: the
// locale of the thread that took the hold cannot be changed from here.
void ReleaseCLocale(void* hold);

}  // namespace kvuxml

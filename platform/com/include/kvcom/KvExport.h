// File: kvcom/KvExport.h
// What a shared build of the libraries exports. The libraries are compiled with hidden
// visibility: only the classes marked KV_EXPORT, and the declarations of the platform headers
// (between "#pragma GCC visibility push(default)" and "pop"), are visible outside them. Static
// builds are unaffected.
#pragma once

#if defined(__GNUC__)
#define KV_EXPORT __attribute__((visibility("default")))
#else
#define KV_EXPORT
#endif

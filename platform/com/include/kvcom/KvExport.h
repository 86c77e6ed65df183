// File: kvcom/KvExport.h
// What a shared build of the libraries exports. The libraries are compiled with hidden
// visibility: only classes marked KV_EXPORT and declarations between KV_EXPORT_BEGIN and
// KV_EXPORT_END are visible outside them. Static builds are unaffected.
#pragma once

#if defined(__GNUC__)
#define KV_EXPORT __attribute__((visibility("default")))
#define KV_EXPORT_BEGIN _Pragma("GCC visibility push(default)")
#define KV_EXPORT_END _Pragma("GCC visibility pop")
#else
#define KV_EXPORT
#define KV_EXPORT_BEGIN
#define KV_EXPORT_END
#endif

// File: bench/KvHandWriter.h
// The yardstick of the write benchmarks: a hand-written writer that formats a catalogue with
// std::to_chars into a buffer and fwrites it, producing the same bytes as SerializeCatalogue on
// a write stream (same layout, escapes and number texts).
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "Catalogue.h"

class KvHandWriter {
 public:
  // Writes `catalogue` to `path`; `schema_location` is the text of the document element's
  // "xsi:noNamespaceSchemaLocation" (omitted when empty). False when the file cannot be
  // written. With `sync` the file is flushed to the disk (fsync) before it is closed, as the
  // write stream does.
  bool Write(const char* path, const Catalogue& catalogue, const std::string& schema_location,
             bool sync = false);

  // The float text the write stream uses: `precision` significant digits when they read back
  // exactly, else the shortest exact text; "INF", "-INF", "NaN".
  static std::size_t FormatDouble(char* out, double value, int precision);

 private:
  void Put(const char* text, std::size_t length);
  void Put(const char* text);
  void Put(char c);
  void PutText(const std::wstring& text);  // escaped UTF-8
  void PutText(const std::string& text);   // ASCII, escaped
  template <class T>
  void PutInteger(T value);
  void PutDouble(double value);
  void Flush();
  void Reserve(std::size_t bytes);  // room for `bytes` more in the buffer

  std::FILE* m_file = nullptr;
  std::vector<char> m_buffer;
  std::size_t m_used = 0;
  bool m_failed = false;
};

// File: bench/harness/KvHarnessPeers.h
// The writers and readers the side-by-side harness compares: each one writes a catalogue to a
// file or fills a catalogue from one, with the same structs and the same number texts.
#pragma once

#include <string>
#include <vector>

#include "Catalogue.h"

namespace kvharness {

// The file format a writer produces and a reader expects: the catalogue document that the
// write stream writes, or the serialisation library's own archive.
enum class Format { Document, Boost, Cereal };

struct Writer {
  const char* key;    // command-line name
  const char* label;  // table text
  Format format;
  // False with a reason in `error` when the file could not be written.
  bool (*write)(const std::string& path, const Catalogue& catalogue, std::string* error);
};

struct Reader {
  const char* key;
  const char* label;
  Format format;
  // Replaces `catalogue` with the file's content; false with a reason in `error`.
  bool (*read)(const std::string& path, Catalogue* catalogue, std::string* error);
};

const std::vector<Writer>& Writers();
const std::vector<Reader>& Readers();
const Writer* FindWriter(const std::string& key);
const Reader* FindReader(const std::string& key);

// The schema location the write stream writes for the harness's file version.
const std::string& SchemaLocationText();

// Starts what the peers need once per process (COM, Xerces); the read stream's validation
// follows `validate`.
void StartPeers(bool validate);

}  // namespace kvharness

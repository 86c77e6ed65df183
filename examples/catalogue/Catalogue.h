// File: examples/catalogue/Catalogue.h
// An example record module: a parts catalogue kept in an XML file by one serialisation routine
// that writes it through a write stream and reads it back through a read stream.
#pragma once

#include <kvutil/KvUStrings.h>
#include <kvutil/KvUXMLDOMStream.h>
#include <kvutil/KvUXMLStream.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct Face {
  std::int32_t id = 0;
};

struct Part {
  std::uint64_t id = 0;
  std::wstring name;
  std::int32_t count = 0;
  double mass = 0.0;  // kilograms
  bool active = false;
  std::string code;                  // ASCII; empty means the attribute is absent
  std::optional<std::wstring> note;  // the optional <note> element
  std::vector<Face> faces;
};

struct Catalogue {
  std::wstring name;
  std::int32_t revision = 0;
  std::vector<Part> parts;
};

// Doubles compare bit for bit, so -0.0 differs from 0.0 and a NaN equals the same NaN.
bool operator==(const Face& a, const Face& b);
bool operator==(const Part& a, const Part& b);
bool operator==(const Catalogue& a, const Catalogue& b);
inline bool operator!=(const Face& a, const Face& b) {
  return !(a == b);
}
inline bool operator!=(const Part& a, const Part& b) {
  return !(a == b);
}
inline bool operator!=(const Catalogue& a, const Catalogue& b) {
  return !(a == b);
}

// Writes `catalogue` to a write stream, or fills it from a read stream (the stream's GetMode
// tells which), as the document element "exchange" holding one "catalogue". False when the
// stream refused a call; a read stream then holds the error code and message.
bool SerializeCatalogue(KvUXMLDOMStream* stream, Catalogue* catalogue);

// A deterministic catalogue of `parts` parts for tests and benchmarks: names with non-ASCII
// text (and now and then an astral character), a note on every third part, three faces each.
Catalogue MakeSampleCatalogue(std::size_t parts, unsigned seed);

// Saves `catalogue` to `path` for file version `version`. False when the file cannot be
// created or a write failed; the previous file then stays as it was.
bool SaveCatalogue(const wchar_t* path, KvUQDFileVersion::FileVersion version,
                   Catalogue& catalogue);

// Loads `path` into `catalogue`. False with the read stream's message in `error` (may be null)
// when the file cannot be opened, is not valid or is not a catalogue.
bool LoadCatalogue(const wchar_t* path, Catalogue* catalogue, KvUWideStringBuffer* error);

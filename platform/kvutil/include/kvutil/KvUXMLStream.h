// File: kvutil/KvUXMLStream.h
// File versions and the schema table (versions, schema names, schema locations), and the
// escaping of text for XML files.
#pragma once

#include <kvutil/KvUStrings.h>

#include <cstdint>

#pragma GCC visibility push(default)

namespace KvUQDFileVersion {

// The application's file versions: later versions are larger; -1 is no version. Any 32-bit
// value may be held; the named ones are those the schema table knows.
enum FileVersion : std::int32_t {
  NoVersion = -1,
  Version50 = 50,
  Version75 = 75,
  Version76 = 76,
  Version200 = 200,
  Version413 = 413,
  Version414 = 414,
  Version500 = 500,
};

}  // namespace KvUQDFileVersion

class KvUXMLStream {
 public:
  // The version whose schema location is `location` exactly; -1 for null, the empty text or an
  // unknown location.
  static KvUQDFileVersion::FileVersion GetSchemaVersion(const wchar_t* location);
  // Sets `schema` to the schema file name of `version` and answers true; false (schema
  // unchanged) for a version without a schema.
  static bool GetVersionSchema(KvUQDFileVersion::FileVersion version, KvUWideStringBuffer* schema);
  // Sets `location` to the location text written for a schema name: the schema folder, "/",
  // the name.
  static void MakeSchemaLocation(const wchar_t* schema, KvUWideStringBuffer* location);
  // The oldest version that may be written.
  static KvUQDFileVersion::FileVersion GetEarliestVersion();
  // The newest version the table knows.
  static KvUQDFileVersion::FileVersion GetLatestVersion();

  // Sets `out` to UTF-8 text that stands between double quotes as an attribute value and as
  // element content and reads back as the same text: &, <, >, " escaped; tab, line feed and
  // carriage return as character references; what XML 1.0 cannot carry (C0 controls but tab,
  // LF and CR, U+FFFE, U+FFFF, surrogates, values above U+10FFFF) as U+FFFD. Null gives "".
  static void Sanitise(const wchar_t* text, KvUStringBuffer* out);
  static void Sanitise(const wchar_t* text, std::size_t length, KvUStringBuffer* out);
  // The same escaped text of `length` characters written at `out`, which has room for
  // kMaxSanitisedBytes bytes per character; answers the end of what was written. The text of a
  // character does not depend on its neighbours, so a text may be written in pieces.
  static constexpr std::size_t kMaxSanitisedBytes = 6;  // "&quot;"
  static char* SanitiseTo(char* out, const wchar_t* text, std::size_t length);
  // The same for narrow text, read as UTF-8 (malformed sequences become U+FFFD).
  static void Sanitise(const char* text, KvUStringBuffer* out);
};

#pragma GCC visibility pop

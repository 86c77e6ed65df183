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

  // The schema table. Built in: versions 50 to 500 with the schemas "kvuxml-<version>.xsd" at
  // "schemas/kvuxml-<version>.xsd". On first use the file "schemas/schema-table.txt" of the
  // data directories (the first one found, as KvUResource::FindDataFile searches) is read in
  // its place: one row a line of version, schema file name and optionally the location
  // written for it ("schemas/<name>" by default; its last "/" part is the name); "builtin"
  // keeps the built-in rows beside the file's; "earliest N" sets the oldest version that may
  // be written (by default the built-in one with "builtin", else the lowest row); "#" starts
  // a comment. A file with a bad line is refused as a whole: the message names the file and
  // the line, goes to the log, and the built-in table stays in force.
  //
  // Reads the table file `path` (null: searches the data directories again) and puts it in
  // force. False with the reason in `message` (may be null) when it is refused.
  static bool LoadSchemaTable(const wchar_t* path, KvUStringBuffer* message);
  // Puts the built-in table in force.
  static void UseBuiltInSchemaTable();
  // The table file in force; empty for the built-in table.
  static void GetSchemaTableFile(KvUStringBuffer* path);
  // Why the last table file was refused (or a data directory missing); empty when none was.
  static void GetSchemaTableMessage(KvUStringBuffer* message);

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

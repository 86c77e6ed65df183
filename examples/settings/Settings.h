// File: examples/settings/Settings.h
// A second example module: an application's settings kept in a document of its own (root
// element "settings") with its own schema in two file versions, which the application's
// schema table (data/schemas/schema-table.txt) adds to the built-in ones.
#pragma once

#include <kvutil/KvUStrings.h>
#include <kvutil/KvUXMLDOMStream.h>
#include <kvutil/KvUXMLStream.h>

#include <cstdint>
#include <string>
#include <vector>

// The settings document's file versions, as the schema table names them.
constexpr KvUQDFileVersion::FileVersion kSettingsVersion1 =
    static_cast<KvUQDFileVersion::FileVersion>(1);
constexpr KvUQDFileVersion::FileVersion kSettingsVersion2 =
    static_cast<KvUQDFileVersion::FileVersion>(2);

struct Settings {
  std::wstring user;
  std::wstring language = L"en";  // version 2 and later
  bool autosave = true;
  std::int32_t autosave_minutes = 10;
  double zoom = 1.0;
  std::vector<std::wstring> recent_files;  // version 2 and later
};

bool operator==(const Settings& a, const Settings& b);
inline bool operator!=(const Settings& a, const Settings& b) {
  return !(a == b);
}

// Writes `settings` to a write stream or fills it from a read stream (the stream's GetMode
// tells which), for the stream's file version: version 1 has no language and no recent files.
// False when the stream refused a call; a read stream then holds the error.
bool SerializeSettings(KvUXMLDOMStream* stream, Settings* settings);

// Saves `settings` to `path` in file version `version`. False when the version has no schema
// in the table in force, or the file cannot be written; nothing is written then.
bool SaveSettings(const wchar_t* path, KvUQDFileVersion::FileVersion version, Settings& settings);

// Loads `path` into `settings` (validated first against the schema it names when the option
// "general.xml.validate" is on) and sets `version` to the file version found from its schema
// location. False with the read stream's message in `error` (may be null).
bool LoadSettings(const wchar_t* path, Settings* settings, KvUQDFileVersion::FileVersion* version,
                  KvUWideStringBuffer* error);

// What version 1 keeps of `settings`.
Settings AsVersion1(Settings settings);

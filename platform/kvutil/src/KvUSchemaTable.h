// File: KvUSchemaTable.h
// The schema table in force: file versions, their schema names and locations (built in, or
// read from "schemas/schema-table.txt" of the data directories on first use; the rules are
// documented at KvUXMLStream::LoadSchemaTable, which answers from here).
#pragma once

#include <kvutil/KvUStrings.h>
#include <kvutil/KvUXMLStream.h>

#include <string>

class KvUSchemaTable {
 public:
  static KvUQDFileVersion::FileVersion GetSchemaVersion(const wchar_t* location);
  static bool GetVersionSchema(KvUQDFileVersion::FileVersion version, KvUWideStringBuffer* schema);
  static void MakeSchemaLocation(const wchar_t* schema, KvUWideStringBuffer* location);
  static KvUQDFileVersion::FileVersion GetEarliestVersion();
  static KvUQDFileVersion::FileVersion GetLatestVersion();
  // Reads the table file `path` (null: searches the data directories again) and puts it in
  // force; false with the reason in `message` (may be null) when it is refused.
  static bool Load(const wchar_t* path, KvUStringBuffer* message);
  static void UseBuiltIn();
  // The table file in force; empty for the built-in table.
  static void GetFile(KvUStringBuffer* path);
  // Why the last table file was refused; empty when none was.
  static void GetMessage(KvUStringBuffer* message);
  // The folder of the table file in force, where the schemas it names may lie; empty for the
  // built-in table. Takes no lock that the reading of a table holds, so a table being read may
  // search the data directories.
  static std::string TableFolder();
};

// File: KvUSchemaTable.h
// What the data-file search asks of the schema table: the folder of the table file in force,
// where the schemas it names may lie.
#pragma once

#include <string>

namespace KvUSchemaTableDetail {

// The folder of the table file in force; empty for the built-in table. Takes no lock that
// the reading of a table holds, so a table being read may search the data directories.
std::string TableFolder();

}  // namespace KvUSchemaTableDetail

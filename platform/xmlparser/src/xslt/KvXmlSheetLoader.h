// File: xslt/KvXmlSheetLoader.h
// The one guarded loader of style sheets and of the files they include: which files a style
// sheet may read, and how they are parsed (under the parser's entity policy, with one size cap).
#pragma once

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxslt/documents.h>

#include <string>
#include <vector>

#include "../KvXmlCommon.h"

namespace KVXML {
namespace detail {

// A style sheet is an xsl:stylesheet or xsl:transform document, or a literal result element
// carrying xsl:version (the simplified form).
bool IsStylesheet(xmlDocPtr doc);
// `path` made absolute against the current directory.
std::string AbsolutePath(const std::string& path);
// `path` made absolute against the current directory, its "." and ".." steps and repeated
// slashes taken out without looking at the disk; empty for an empty path.
std::string LexicalPath(const std::string& path);
// Adds a folder the style sheet may include from, as written and as resolved on the disk.
void AddIncludeRoot(std::vector<std::string>* roots, const std::string& folder);
// Makes `parser` put its names into `dict` (null: its own dictionary).
void UseDictionary(xmlParserCtxtPtr parser, xmlDictPtr dict);
// The file at `path` opened for reading when it is a regular file, with its state in `info`;
// -1 otherwise.
int OpenRegularFile(const std::string& path, struct stat* info);
// The file at `path` opened again for reading, when it is still the regular file that was
// loaded (`loaded`, its state then): a file replaced or rewritten since is not read, so that the
// transform judges the bytes the load judged. -1 otherwise.
int OpenLoadedFile(const std::string& path, const FileStamp& loaded);
// The style sheet at `path` parsed from its file, with line numbers, under the parser's entity
// policy; null when it is not a regular file of at most kStylesheetBytes or does not parse (the
// loaded document serves then). The parser's messages are not kept: the load already reported any.
xmlDocPtr ParseStylesheetFile(const std::string& path, const FileStamp& loaded, xmlDictPtr dict);
// The loader of libxslt: style sheets included or imported at compile time are read from local
// files in the folders allowed for them only, and parsed under the parser's entity policy;
// document() loads at run time are refused. A file outside those folders is refused with the
// same error as a network location, before its existence is looked at, and nothing that an
// included file holds is quoted in a message unless it is a style sheet.
xmlDocPtr LoadDocument(const xmlChar* uri, xmlDictPtr dict, int, void*, xsltLoadType type);

}  // namespace detail
}  // namespace KVXML

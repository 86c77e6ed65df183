// File: src/kvuxml/KvUXMLDOMWriteStreamSeam.h
// A look inside the write stream, for tests only (not installed): which typed values an open
// stream writes straight as text instead of through its virtual wide writers.
#pragma once

#include <kvcom/KvExport.h>

class KvUXMLDOMWriteStream;

struct KV_EXPORT KvUXMLDOMWriteStreamSeam {
  // True when typed attributes skip AttributeOpt for KvUWideStringBuffer (it is not replaced).
  static bool DirectAttributes(const KvUXMLDOMWriteStream& stream);
  // True when typed character data skips CharacterDataOpt for KvUWideStringBuffer.
  static bool DirectText(const KvUXMLDOMWriteStream& stream);
};

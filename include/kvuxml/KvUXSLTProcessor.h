// File: kvuxml/KvUXSLTProcessor.h
// Applies an XSLT style sheet to an XML file and writes the result as UTF-8 into an output
// file; every failure is a line in the error log and a false answer.
#pragma once

#include <kvcom/KvExport.h>

class KV_EXPORT KvUXSLTProcessor {
 public:
  KvUXSLTProcessor() = default;
  KvUXSLTProcessor(const KvUXSLTProcessor&) = default;
  // The class holds no data: assignment only answers the object.
  KvUXSLTProcessor& operator=(const KvUXSLTProcessor& other);
  KvUXSLTProcessor& operator=(KvUXSLTProcessor&& other) noexcept;

  // Counted start and stop of the processor as a component ("KvUXSLTProcessor"); they only
  // count: TransformToFile works in any state.
  static void Initialise();
  static void Terminate();
  static bool IsInitialised();

  // Transforms `xmlPath` with the style sheet `xslPath` into `outputPath` (replaced when it
  // exists). True when the output was written in full. The output file is only touched when
  // both documents loaded and the transformation succeeded. Needs COM on the calling thread;
  // a _com_error from the parser outside the transformation step itself passes to the caller.
  [[nodiscard]] static bool TransformToFile(const wchar_t* xmlPath, const wchar_t* xslPath,
                                            const wchar_t* outputPath);
};

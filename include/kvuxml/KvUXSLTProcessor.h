// File: kvuxml/KvUXSLTProcessor.h
// Applies an XSLT style sheet to an XML file and writes the result as UTF-8 into an output
// file; every failure is a line in the error log and a false answer.
#pragma once

#include <kvcom/KvExport.h>
#include <kvxml/KVXML.h>

#include <cstdio>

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
  // exists), with the "C" numeric locale whatever the caller's. True when the output was
  // written in full. The output file is only touched when
  // both documents loaded and the transformation succeeded; a write that fails (a full disk)
  // leaves the previous file as it was. The text is written as it is serialised, never held
  // whole. Needs COM on the calling thread; a _com_error from the parser outside the
  // transformation step itself passes to the caller.
  [[nodiscard]] static bool TransformToFile(const wchar_t* xmlPath, const wchar_t* xslPath,
                                            const wchar_t* outputPath);
  // The same with the output written to `output` (standard output, a pipe), which stays
  // open. Bytes written before a failure of the serialisation cannot be taken back.
  [[nodiscard]] static bool TransformToStream(const wchar_t* xmlPath, const wchar_t* xslPath,
                                              std::FILE* output);
  // The system's error number (errno) that made the output of the last TransformToFile or
  // TransformToStream on this thread fail; 0 when the output did not fail.
  static int GetLastOutputError();
  // The line (1-based) of the error that made a document of the last call on this thread fail
  // to load; 0 when none failed or the parser gave no line.
  static long GetLastLoadErrorLine();

  // Where transformations run, process-wide. In a worker process (the default): a helper
  // program installed with the library (libexec/kvuxml/kvuxml-xslt-worker, or the one named by
  // the environment variable KVUXML_XSLT_WORKER) is started for each transformation, under an
  // address-space limit from the memory limit, and killed at the time limit; its output is put
  // in place by the caller. In process: the limits are checked between the instructions of the
  // style sheet only, so that one instruction (an XPath expression, a sort, a function call)
  // runs unbounded in time and memory; for callers that trust their style sheets and inputs.
  enum class Isolation { WorkerProcess, InProcess };
  static void SetIsolation(Isolation isolation);
  static Isolation GetIsolation();

  // Limits of every transformation, process-wide; defaults far above an ordinary report.
  // A transformation past one fails with a log line that names the limit. The defaults are
  // the parser's (KVXML::TransformSettings): 20 s, 1 GiB of output, 1 GiB of memory.
  static constexpr double kDefaultMaxSeconds = KVXML::TransformSettings::kDefaultMaxSeconds;
  static constexpr unsigned long long kDefaultMaxOutputBytes =
      KVXML::TransformSettings::kDefaultMaxOutputBytes;
  static constexpr unsigned long long kDefaultMaxMemoryBytes =
      KVXML::TransformSettings::kDefaultMaxMemoryBytes;
  // Wall-clock seconds of one transformation (compiling, applying and writing, opening and
  // writing an output FIFO or device included); 0: no limit.
  static void SetMaxSeconds(double seconds);
  static double GetMaxSeconds();
  // Bytes of output; 0: no limit.
  static void SetMaxOutputBytes(unsigned long long bytes);
  static unsigned long long GetMaxOutputBytes();
  // Bytes that one transformation may hold at once, its source tree, style sheet, result tree,
  // variables and strings together; 0: no limit. A worker's address space is limited to this
  // plus 64 MiB for its code and stacks.
  static void SetMaxMemoryBytes(unsigned long long bytes);
  static unsigned long long GetMaxMemoryBytes();
  // xsl:include and xsl:import read from the style sheet's own folder and the folders below
  // it, and from the shipped data folder; a folder named here (with its subfolders) is allowed
  // too. Any other is refused like a network location.
  static void AllowIncludeFolder(const wchar_t* folder);
  static void ClearIncludeFolders();
};

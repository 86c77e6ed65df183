// File: src/kvuxml/KvUXSLTWorker.h
// The transformation worker: a process of its own per transformation, under an address-space
// limit and a deadline at which it is killed, which hands its output back through a pipe.
#pragma once

#include <kvcom/KvExport.h>
#include <kvxml/KVXML.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace kvuxml {

// The worker executable's file name, in the library's libexec folder.
constexpr const char kWorkerName[] = "kvuxml-xslt-worker";

// The worker that transformations start, or empty when none is installed where the library
// looks (the reasons, with every place looked at, in `looked`).
std::string FindWorker(std::string* looked);

struct WorkerJob {
  std::string xml;  // UTF-8 paths as the caller gave them
  std::string xsl;
  KVXML::TransformSettings settings;
  // Receives the output as it comes; false stops the transformation (the output failed).
  std::function<bool(const char* bytes, std::size_t size)> output;
  // When the worker is killed; the epoch's time point for none.
  std::chrono::steady_clock::time_point deadline{};
};

struct WorkerOutcome {
  bool transformed = false;  // the worker transformed and every byte reached the output
  long load_line = 0;        // the line of a document that failed to load, 0 for none
};

// Runs `job` in a new worker started with posix_spawn. The worker's log lines are written to
// this process's log; a limit that stopped it from outside (its deadline, its memory) is logged
// as the transformation logs a limit it meets itself, and so is a worker that could not be
// started or that died.
WorkerOutcome RunInWorker(const WorkerJob& job);

// The transformation a worker runs, in this process: `xml` with `xsl` into the open descriptor
// `fd` under `settings`; true when the output was written in full. Defined by the processor.
bool TransformInProcessToDescriptor(const std::string& xml, const std::string& xsl, int fd,
                                    const KVXML::TransformSettings& settings, long* load_line);

}  // namespace kvuxml

// The worker executable's main (the executable itself is only this call).
extern "C" KV_EXPORT int kvuxml_xslt_worker_main(int argc, char** argv);

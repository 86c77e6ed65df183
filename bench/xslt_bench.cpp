// File: bench/xslt_bench.cpp
// KvUXSLTProcessor::TransformToFile against xsltproc on two workloads, in the same run:
//   catalogue  the sample catalogue (360,000 parts, ~75 MB) into an HTML table with one row per
//              part (bench/xslt_table.xsl);
//   model      the model document that gen-model.py writes (360,000 parts, ~84 MB, indented)
//              into one HTML row per part (model2html.xsl beside the script), generated at run
//              time from the script in --model-dir.
// Each transformation is a fresh process of its own (this program re-executed with --transform,
// or xsltproc), so both pay the same start and exit; the wall time is measured by the parent and
// the peak memory is the child's maximum resident set (what /usr/bin/time -v reports). The
// median time of --repeat runs of each (default 7, taken in turns) is reported with the peak of
// the median run, and the two outputs are compared byte for byte.
//
//   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DKVUXML_BUILD_BENCH=ON
//   cmake --build build-bench --target xslt_bench -j8
//   build-bench/bench/xslt_bench [--repeat=7] [--small] [--workload=catalogue|model|both]
//       [--model-dir=/work/shared/bench] [--xsltproc=/usr/bin/xsltproc]
//
// --small takes the 1 MB sources (4,800 catalogue parts, 4,500 model parts). The targets: the
// large sources at most 0.85x xsltproc's time and 1.0x its peak memory, the small ones at most
// 1.0x its time. The files go to $KVUXML_BENCH_DIR (default /tmp) and are removed at the end.
#include <kvcom/KvCom.h>
#include <kvutil/KvUStrings.h>
#include <kvutil/KvUXMLStream.h>
#include <kvuxml/KvUXSLTProcessor.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Catalogue.h"

#ifndef KVUXML_BENCH_XSL
#error "KVUXML_BENCH_XSL names the benchmark's style sheet"
#endif

namespace {

constexpr unsigned kSeed = 2026;
constexpr KvUQDFileVersion::FileVersion kVersion = KvUQDFileVersion::Version75;

using Clock = std::chrono::steady_clock;

struct Figure {
  double seconds = 0;
  double peak_mib = 0;
  bool ok = false;
};

std::wstring Wide(const std::string& s) {
  return KvUUtf8::ToWide(s.c_str());
}

// Runs a program to its end: wall time, peak resident set, success.
Figure Run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return {};
  Figure figure;
  figure.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  figure.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  figure.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return figure;
}

std::string SelfPath() {
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string();
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

double MiB(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? static_cast<double>(info.st_size) / (1024.0 * 1024.0)
                                        : 0.0;
}

int Generate(const std::string& path, std::size_t parts) {
  if (FAILED(CoInitialize(nullptr))) return 1;
  Catalogue catalogue = MakeSampleCatalogue(parts, kSeed);
  return SaveCatalogue(Wide(path).c_str(), kVersion, catalogue) ? 0 : 1;
}

int Transform(const std::string& xml, const std::string& xsl, const std::string& out) {
  if (FAILED(CoInitialize(nullptr))) return 1;
  // The large sources need more than the default memory limit; the limits stay in force.
  KvUXSLTProcessor::SetMaxMemoryBytes(6ull << 30);
  // KVUXML_BENCH_IN_PROCESS=1 measures the transformation without its worker process.
  if (const char* in_process = std::getenv("KVUXML_BENCH_IN_PROCESS");
      in_process && std::strcmp(in_process, "1") == 0)
    KvUXSLTProcessor::SetIsolation(KvUXSLTProcessor::Isolation::InProcess);
  const bool done =
      KvUXSLTProcessor::TransformToFile(Wide(xml).c_str(), Wide(xsl).c_str(), Wide(out).c_str());
  CoUninitialize();
  return done ? 0 : 1;
}

void Print(const char* name, const Figure& figure) {
  std::printf("%-28s %8.3f s %9.1f MiB\n", name, figure.seconds, figure.peak_mib);
}

// The run of median time.
Figure Median(std::vector<Figure> runs) {
  std::sort(runs.begin(), runs.end(),
            [](const Figure& a, const Figure& b) { return a.seconds < b.seconds; });
  return runs[runs.size() / 2];
}

struct Workload {
  std::string name;
  std::vector<std::string> generate;  // the command that writes `xml`
  std::string xml;
  std::string xsl;
};

// Runs one workload: true when both transformations succeeded with the same bytes.
bool Measure(const Workload& w, const std::string& self, const std::string& xsltproc,
             const std::string& dir, int repeat, bool small) {
  if (!Run(w.generate).ok) {
    std::fprintf(stderr, "cannot write %s\n", w.xml.c_str());
    return false;
  }
  const std::string ours_out = dir + "/ours.html";
  const std::string theirs_out = dir + "/xsltproc.html";
  std::printf("%s: source %.1f MiB; style sheet %s; median of %d\n", w.name.c_str(), MiB(w.xml),
              w.xsl.c_str(), repeat);
  std::vector<Figure> ours, theirs;
  for (int i = 0; i < repeat; ++i) {
    theirs.push_back(Run({xsltproc, "--nonet", "-o", theirs_out, w.xsl, w.xml}));
    ours.push_back(Run({self, "--transform", w.xml, w.xsl, ours_out}));
    if (!theirs.back().ok || !ours.back().ok) {
      std::fprintf(stderr, "a transformation failed (xsltproc %d, TransformToFile %d)\n",
                   theirs.back().ok, ours.back().ok);
      return false;
    }
  }
  const Figure o = Median(ours), t = Median(theirs);
  const bool same = ReadAll(ours_out) == ReadAll(theirs_out);
  std::printf("%-28s %10s %13s\n", "", "time", "peak memory");
  Print("xsltproc", t);
  Print("TransformToFile", o);
  std::printf("output: %.1f MiB, %s\n", MiB(ours_out),
              same ? "identical to xsltproc's" : "DIFFERS from xsltproc's");
  std::printf("ratio: time %.3fx (target <= %s), peak memory %.3fx (target <= 1.0)\n\n",
              o.seconds / t.seconds, small ? "1.0" : "0.85", o.peak_mib / t.peak_mib);
  std::remove(w.xml.c_str());
  std::remove(ours_out.c_str());
  std::remove(theirs_out.c_str());
  return same;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--generate") == 0)
    return Generate(argv[2], static_cast<std::size_t>(std::strtoul(argv[3], nullptr, 10)));
  if (argc == 5 && std::strcmp(argv[1], "--transform") == 0)
    return Transform(argv[2], argv[3], argv[4]);

  int repeat = 7;
  bool small = false;
  std::string workload = "both";
  std::string model_dir = "/work/shared/bench";
  std::string xsltproc = "/usr/bin/xsltproc";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--repeat=", 9) == 0) repeat = std::max(1, std::atoi(argv[i] + 9));
    if (std::strcmp(argv[i], "--small") == 0) small = true;
    if (std::strncmp(argv[i], "--workload=", 11) == 0) workload = argv[i] + 11;
    if (std::strncmp(argv[i], "--model-dir=", 12) == 0) model_dir = argv[i] + 12;
    if (std::strncmp(argv[i], "--xsltproc=", 11) == 0) xsltproc = argv[i] + 11;
  }
  if (access(xsltproc.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "xsltproc not found at %s (apt-get install xsltproc)\n", xsltproc.c_str());
    return 1;
  }
  const char* base = std::getenv("KVUXML_BENCH_DIR");
  const std::string dir =
      std::string(base && *base ? base : "/tmp") + "/kvuxml-xslt-bench-" + std::to_string(getpid());
  mkdir(dir.c_str(), 0700);
  const std::string self = SelfPath();

  // Each source is written by a child, so that no measured process inherits it.
  std::vector<Workload> workloads;
  if (workload == "both" || workload == "catalogue") {
    const std::string xml = dir + "/catalogue.xml";
    workloads.push_back(
        {"catalogue", {self, "--generate", xml, small ? "4800" : "360000"}, xml, KVUXML_BENCH_XSL});
  }
  if (workload == "both" || workload == "model") {
    const std::string script = model_dir + "/gen-model.py";
    if (access(script.c_str(), R_OK) != 0) {
      std::fprintf(stderr, "no %s: name its folder with --model-dir\n", script.c_str());
      return 1;
    }
    const std::string xml = dir + "/model.xml";
    workloads.push_back({"model",
                         {"/usr/bin/python3", script, xml, small ? "4500" : "360000"},
                         xml,
                         model_dir + "/model2html.xsl"});
  }
  bool all_same = !workloads.empty();
  for (const Workload& w : workloads)
    all_same = Measure(w, self, xsltproc, dir, repeat, small) && all_same;
  rmdir(dir.c_str());
  return all_same ? 0 : 1;
}

// File: bench/xslt_bench.cpp
// Transforming the ~75 MB sample catalogue (360,000 parts) into an HTML table with one row per
// part (bench/xslt_table.xsl), through KvUXSLTProcessor::TransformToFile against xsltproc with
// the same style sheet, in the same run. Each transformation is a fresh process of its own
// (this program re-executed with --transform, or xsltproc), so both pay the same start and
// exit; the wall time is measured by the parent and the peak memory is the child's maximum
// resident set (what /usr/bin/time -v reports). The best time of --repeat runs of each (default
// 3, taken in turns) is reported with that run's peak, and the two outputs are compared.
//
//   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DKVUXML_BUILD_BENCH=ON
//   cmake --build build-bench --target xslt_bench -j8
//   build-bench/bench/xslt_bench [--repeat=3] [--parts=360000] [--xsltproc=/usr/bin/xsltproc]
//
// The files go to $KVUXML_BENCH_DIR (default /tmp) and are removed at the end.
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
  const bool done =
      KvUXSLTProcessor::TransformToFile(Wide(xml).c_str(), Wide(xsl).c_str(), Wide(out).c_str());
  CoUninitialize();
  return done ? 0 : 1;
}

void Print(const char* name, const Figure& figure) {
  std::printf("%-28s %8.2f s %9.1f MiB\n", name, figure.seconds, figure.peak_mib);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--generate") == 0)
    return Generate(argv[2], static_cast<std::size_t>(std::strtoul(argv[3], nullptr, 10)));
  if (argc == 5 && std::strcmp(argv[1], "--transform") == 0)
    return Transform(argv[2], argv[3], argv[4]);

  int repeat = 3;
  std::size_t parts = 360000;
  std::string xsltproc = "/usr/bin/xsltproc";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--repeat=", 9) == 0) repeat = std::max(1, std::atoi(argv[i] + 9));
    if (std::strncmp(argv[i], "--parts=", 8) == 0) parts = std::strtoul(argv[i] + 8, nullptr, 10);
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
  const std::string xml = dir + "/catalogue.xml";
  const std::string xsl = KVUXML_BENCH_XSL;
  const std::string ours_out = dir + "/ours.html";
  const std::string theirs_out = dir + "/xsltproc.html";

  // Written by a child, so that no measured process inherits the dataset.
  if (!Run({self, "--generate", xml, std::to_string(parts)}).ok) {
    std::fprintf(stderr, "cannot write %s\n", xml.c_str());
    return 1;
  }
  std::printf("source: %.1f MiB, %zu parts; style sheet %s; best of %d\n\n", MiB(xml), parts,
              xsl.c_str(), repeat);

  Figure ours, theirs;
  for (int i = 0; i < repeat; ++i) {
    const Figure t = Run({xsltproc, "--nonet", "-o", theirs_out, xsl, xml});
    const Figure o = Run({self, "--transform", xml, xsl, ours_out});
    if (!t.ok || !o.ok) {
      std::fprintf(stderr, "a transformation failed (xsltproc %d, TransformToFile %d)\n", t.ok,
                   o.ok);
      return 1;
    }
    if (i == 0 || t.seconds < theirs.seconds) theirs = t;
    if (i == 0 || o.seconds < ours.seconds) ours = o;
  }
  const bool same = ReadAll(ours_out) == ReadAll(theirs_out);
  std::printf("%-28s %10s %13s\n", "", "time", "peak memory");
  Print("xsltproc", theirs);
  Print("TransformToFile", ours);
  std::printf("\noutput: %.1f MiB, %s\n", MiB(ours_out),
              same ? "identical to xsltproc's" : "DIFFERS from xsltproc's");
  // Targets: the large file at most 0.85x xsltproc's time and 1.0x its memory; the small one
  // (--parts=4500, about 1 MB) at most 1.0x its time.
  const bool small = parts < 20000;
  std::printf("ratio: time %.3fx (target <= %s), peak memory %.3fx (target <= 1.0)\n",
              ours.seconds / theirs.seconds, small ? "1.0" : "0.85",
              ours.peak_mib / theirs.peak_mib);

  std::remove(xml.c_str());
  std::remove(ours_out.c_str());
  std::remove(theirs_out.c_str());
  rmdir(dir.c_str());
  return same ? 0 : 1;
}

// File: bench/write_bench.cpp
// Writing the ~75 MB sample catalogue (360,000 parts) through the write stream, against the
// hand-written std::to_chars + fwrite writer, in the same run, also through a derived stream.
// Reports MB/s, the peak resident memory and how far writing raised it, and the throughput ratios.
//
//   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DKVUXML_BUILD_BENCH=ON
//   cmake --build build-bench --target write_bench -j8
//   build-bench/bench/write_bench --benchmark_repetitions=7
//       --benchmark_enable_random_interleaving=true   (one command line)
//
// For a profile of one writer alone, `write_bench --profile=stream` (or `=hand`, and `:N` for N
// writes, default 1) writes the catalogue to /dev/null and exits:
//   valgrind --tool=callgrind --toggle-collect='*Profile*' build-bench/bench/write_bench
//       --profile=stream   (one command line)
//
// The files go to $KVUXML_BENCH_DIR (default /tmp) and are removed at the end.
#include <benchmark/benchmark.h>
#include <kvutil/KvUXMLStream.h>
#include <kvuxml/KvUXMLDOMWriteStream.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "Catalogue.h"
#include "KvHandWriter.h"

// Every allocation of the process is counted, to show that a save allocates the same few
// blocks whatever the size of the document.
static std::atomic<long> g_allocations{0};

// The replacement pair below allocates with malloc, so free is the matching release.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t bytes) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* block = std::malloc(bytes ? bytes : 1)) return block;
  throw std::bad_alloc();
}
void operator delete(void* block) noexcept {
  std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
  std::free(block);
}

namespace {

constexpr std::size_t kParts = 360000;
constexpr unsigned kSeed = 2026;
constexpr KvUQDFileVersion::FileVersion kVersion = KvUQDFileVersion::Version500;

Catalogue& Dataset() {
  static Catalogue catalogue = MakeSampleCatalogue(kParts, kSeed);
  return catalogue;
}

std::string BenchPath(const char* name) {
  const char* dir = std::getenv("KVUXML_BENCH_DIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/" + name;
}

std::string SchemaLocation() {
  KvUWideStringBuffer schema;
  KvUWideStringBuffer location;
  if (KvUXMLStream::GetVersionSchema(kVersion, &schema))
    KvUXMLStream::MakeSchemaLocation(schema.GetString(), &location);
  return KvUUtf8::ToUtf8(location.GetString());
}

// The size of the document, set once both writers have produced it.
std::size_t g_file_bytes = 0;
std::size_t FileBytes() {
  return g_file_bytes;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

double PeakRssMiB() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

void Report(benchmark::State& state, const std::string& path, double peak_before) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  const auto bytes = static_cast<std::int64_t>(in.tellg());
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["file_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["peak_rss_MiB"] = PeakRssMiB();
  state.counters["rss_rise_MiB"] = PeakRssMiB() - peak_before;
}

void BM_WriteStream(benchmark::State& state) {
  Catalogue& catalogue = Dataset();
  const std::string path = BenchPath("kvuxml_write_bench_stream.xml");
  const std::wstring wpath = KvUUtf8::ToWide(path.c_str());
  const double peak_before = PeakRssMiB();
  for (auto _ : state) {
    if (!SaveCatalogue(wpath.c_str(), kVersion, catalogue)) state.SkipWithError("save failed");
  }
  Report(state, path, peak_before);
}

// A derived stream as applications write them: it replaces a hook unrelated to values (here
// the schema location, unchanged), so typed values still take the direct way.
class DerivedStream : public KvUXMLDOMWriteStream {
 protected:
  void MakeSchemaLocation(KvUWideStringBuffer* location) override {
    KvUXMLDOMWriteStream::MakeSchemaLocation(location);
  }
};

bool SaveThroughDerived(const wchar_t* path, Catalogue& catalogue) {
  DerivedStream stream;
  if (!stream.Open(path, kVersion, nullptr)) return false;
  const bool written = SerializeCatalogue(&stream, &catalogue);
  stream.Close();
  return written && !stream.HasWriteFailed();
}

void BM_WriteStreamDerived(benchmark::State& state) {
  Catalogue& catalogue = Dataset();
  const std::string path = BenchPath("kvuxml_write_bench_derived.xml");
  const std::wstring wpath = KvUUtf8::ToWide(path.c_str());
  const double peak_before = PeakRssMiB();
  for (auto _ : state) {
    if (!SaveThroughDerived(wpath.c_str(), catalogue)) state.SkipWithError("save failed");
  }
  Report(state, path, peak_before);
  std::remove(path.c_str());
}

void BM_HandWriter(benchmark::State& state) {
  const Catalogue& catalogue = Dataset();
  const std::string path = BenchPath("kvuxml_write_bench_hand.xml");
  const std::string location = SchemaLocation();
  const bool sync = state.range(0) != 0;
  const double peak_before = PeakRssMiB();
  for (auto _ : state) {
    KvHandWriter writer;
    if (!writer.Write(path.c_str(), catalogue, location, sync)) state.SkipWithError("write failed");
  }
  Report(state, path, peak_before);
}

// Both writers formatting into /dev/null: the CPU time of the formatting alone, without the
// file system (the write stream writes a device in place, with no temporary and no fsync).
void BM_WriteStreamDevNull(benchmark::State& state) {
  Catalogue& catalogue = Dataset();
  for (auto _ : state) {
    if (!SaveCatalogue(L"/dev/null", kVersion, catalogue)) state.SkipWithError("save failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(FileBytes()));
}

void BM_WriteStreamDerivedDevNull(benchmark::State& state) {
  Catalogue& catalogue = Dataset();
  for (auto _ : state) {
    if (!SaveThroughDerived(L"/dev/null", catalogue)) state.SkipWithError("save failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(FileBytes()));
}

void BM_HandWriterDevNull(benchmark::State& state) {
  const Catalogue& catalogue = Dataset();
  const std::string location = SchemaLocation();
  for (auto _ : state) {
    KvHandWriter writer;
    if (!writer.Write("/dev/null", catalogue, location, false)) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(FileBytes()));
}

BENCHMARK(BM_WriteStream)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteStreamDevNull)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteStreamDerived)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteStreamDerivedDevNull)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HandWriterDevNull)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HandWriter)
    ->ArgName("fsync")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Keeps the throughput of every run of each benchmark for the closing ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type == Run::RT_Aggregate) continue;
      const auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) m_rates[run.run_name.str()].push_back(it->second.value);
      if (run.iterations > 0) m_cpu[run.run_name.str()].push_back(run.GetAdjustedCPUTime());
    }
  }
  // The median and the best rate of the benchmark whose name starts with `name`.
  double Median(const std::string& name) const {
    std::vector<double> rates = Rates(name);
    if (rates.empty()) return 0.0;
    std::sort(rates.begin(), rates.end());
    return rates[rates.size() / 2];
  }
  // The median CPU time per iteration of the benchmark whose name starts with `name`.
  double MedianCpu(const std::string& name) const {
    for (const auto& [run, times] : m_cpu) {
      if (run.compare(0, name.size(), name) != 0 || times.empty()) continue;
      std::vector<double> sorted = times;
      std::sort(sorted.begin(), sorted.end());
      return sorted[sorted.size() / 2];
    }
    return 0.0;
  }
  double Best(const std::string& name) const {
    const std::vector<double> rates = Rates(name);
    return rates.empty() ? 0.0 : *std::max_element(rates.begin(), rates.end());
  }

 private:
  std::vector<double> Rates(const std::string& name) const {
    for (const auto& [run, rates] : m_rates)
      if (run.compare(0, name.size(), name) == 0) return rates;
    return {};
  }
  std::map<std::string, std::vector<double>> m_rates;
  std::map<std::string, std::vector<double>> m_cpu;
};

// Writes the catalogue `times` times to /dev/null with one writer, for a profiler.
[[gnu::noinline]] bool ProfileWriter(bool stream, int times) {
  Catalogue& catalogue = Dataset();
  const std::string location = SchemaLocation();
  for (int i = 0; i < times; ++i) {
    KvHandWriter writer;
    if (!(stream ? SaveCatalogue(L"/dev/null", kVersion, catalogue)
                 : writer.Write("/dev/null", catalogue, location, false)))
      return false;
  }
  return true;
}

// "--profile=stream[:N]" or "--profile=hand[:N]": answers the exit code, or -1 for no such
// argument.
int RunProfile(int argc, char** argv) {
  const std::string flag = "--profile=";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.compare(0, flag.size(), flag) != 0) continue;
    const std::string which = arg.substr(flag.size(), arg.find(':') - flag.size());
    const std::size_t colon = arg.find(':');
    const int times = colon == std::string::npos ? 1 : std::atoi(arg.c_str() + colon + 1);
    if ((which != "stream" && which != "hand") || times < 1) {
      std::fprintf(stderr, "usage: --profile=stream[:N] or --profile=hand[:N]\n");
      return 2;
    }
    Dataset();  // built before the profiled writes
    return ProfileWriter(which == "stream", times) ? 0 : 1;
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (const int profiled = RunProfile(argc, argv); profiled >= 0) return profiled;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  // The comparison is fair only while both writers produce the same bytes.
  const std::string stream_path = BenchPath("kvuxml_write_bench_stream.xml");
  const std::string hand_path = BenchPath("kvuxml_write_bench_hand.xml");
  KvHandWriter hand;
  if (!SaveCatalogue(KvUUtf8::ToWide(stream_path.c_str()).c_str(), kVersion, Dataset()) ||
      !hand.Write(hand_path.c_str(), Dataset(), SchemaLocation())) {
    std::fprintf(stderr, "cannot write the benchmark files in %s\n", BenchPath("").c_str());
    return 1;
  }
  const std::string a = ReadAll(stream_path);
  const std::string b = ReadAll(hand_path);
  if (a != b) {
    std::size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
    std::fprintf(stderr,
                 "the write stream and the hand-written writer differ at byte %zu "
                 "(stream: \"%.60s\", hand: \"%.60s\")\n",
                 at, a.c_str() + at, b.c_str() + at);
    return 1;
  }
  g_file_bytes = a.size();
  std::printf("Dataset: %zu parts, %.1f MB; both writers produce identical bytes.\n", kParts,
              static_cast<double>(a.size()) / 1e6);
  {
    Catalogue small = MakeSampleCatalogue(1000, kSeed);
    const std::wstring path = KvUUtf8::ToWide(stream_path.c_str());
    const long before_small = g_allocations.load();
    SaveCatalogue(path.c_str(), kVersion, small);
    const long small_count = g_allocations.load() - before_small;
    const long before_large = g_allocations.load();
    SaveCatalogue(path.c_str(), kVersion, Dataset());
    const long large_count = g_allocations.load() - before_large;
    std::printf("Allocations per save: %ld for 1,000 parts, %ld for %zu parts.\n", small_count,
                large_count, kParts);
  }

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const char* const kStream = "BM_WriteStream";
  const char* const kPlain = "BM_HandWriter/fsync:0";
  const char* const kSynced = "BM_HandWriter/fsync:1";
  for (const bool best : {false, true}) {
    auto rate = [&](const char* name) {
      return best ? reporter.Best(name) : reporter.Median(name);
    };
    const double stream = rate(kStream), plain = rate(kPlain), synced = rate(kSynced);
    if (stream <= 0 || plain <= 0 || synced <= 0) continue;
    std::printf(
        "%s: write stream %.0f MB/s = %.2f x the hand-written writer (%.0f MB/s), "
        "%.2f x the hand-written writer with fsync (%.0f MB/s)\n",
        best ? "best  " : "median", stream / 1e6, stream / plain, plain / 1e6, stream / synced,
        synced / 1e6);
  }
  const double stream_cpu = reporter.MedianCpu("BM_WriteStreamDevNull");
  const double derived_cpu = reporter.MedianCpu("BM_WriteStreamDerivedDevNull");
  const double hand_cpu = reporter.MedianCpu("BM_HandWriterDevNull");
  if (stream_cpu > 0 && hand_cpu > 0)
    std::printf(
        "/dev/null, median CPU time: write stream %.1f ms, hand-written writer %.1f ms: the write "
        "stream runs at %.2f x the hand-written writer's speed\n",
        stream_cpu, hand_cpu, hand_cpu / stream_cpu);
  if (derived_cpu > 0 && hand_cpu > 0)
    std::printf(
        "/dev/null, median CPU time: derived write stream %.1f ms: %.2f x the hand-written "
        "writer's speed\n",
        derived_cpu, hand_cpu / derived_cpu);
  std::remove(stream_path.c_str());
  std::remove(hand_path.c_str());
  return 0;
}

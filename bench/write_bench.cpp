// File: bench/write_bench.cpp
// Writing the ~75 MB sample catalogue (360,000 parts) through the write stream, against the
// hand-written std::to_chars + fwrite writer, in the same run. Reports MB/s, the peak resident
// memory and how far writing raised it, and the throughput ratios.
//
//   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DKVUXML_BUILD_BENCH=ON
//   cmake --build build-bench --target write_bench -j8
//   build-bench/bench/write_bench [--benchmark_repetitions=5]
//
// The files go to $KVUXML_BENCH_DIR (default /tmp) and are removed at the end.
#include <benchmark/benchmark.h>
#include <kvutil/KvUXMLStream.h>
#include <kvuxml/KvUXMLDOMWriteStream.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

#include "Catalogue.h"
#include "KvHandWriter.h"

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

BENCHMARK(BM_WriteStream)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HandWriter)
    ->ArgName("fsync")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Keeps the throughput of each benchmark (the median when repeated) for the closing ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      const auto it = run.counters.find("bytes_per_second");
      if (it == run.counters.end()) continue;
      std::string name = run.run_name.str();
      m_rates[name] = it->second.value;
    }
  }
  // The rate of the benchmark whose name starts with `name` ("/real_time" follows it).
  double Rate(const std::string& name) const {
    for (const auto& [run, rate] : m_rates)
      if (run.compare(0, name.size(), name) == 0) return rate;
    return 0.0;
  }

 private:
  std::map<std::string, double> m_rates;
};

}  // namespace

int main(int argc, char** argv) {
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
  std::printf("Dataset: %zu parts, %.1f MB; both writers produce identical bytes.\n", kParts,
              static_cast<double>(a.size()) / 1e6);

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const double stream = reporter.Rate("BM_WriteStream");
  const double plain = reporter.Rate("BM_HandWriter/fsync:0");
  const double synced = reporter.Rate("BM_HandWriter/fsync:1");
  if (stream > 0 && plain > 0)
    std::printf("write stream: %.0f MB/s = %.2f x the hand-written writer (%.0f MB/s)\n",
                stream / 1e6, stream / plain, plain / 1e6);
  if (stream > 0 && synced > 0)
    std::printf("write stream: %.2f x the hand-written writer with fsync (%.0f MB/s)\n",
                stream / synced, synced / 1e6);
  std::remove(stream_path.c_str());
  std::remove(hand_path.c_str());
  return 0;
}

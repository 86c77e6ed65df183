// File: bench/read_bench.cpp
// Reading and validating the ~75 MB sample catalogue (360,000 parts) through the read stream and
// the versioned validator, against libxml2 used directly, in the same run:
//   (a) open + complete walk + every typed read, validation off, through the read stream and
//       through a derived one (its own GetSchemaVersion), against xmlReadFile and a tree walk
//       with xmlGetProp and strtod; peak memory of each;
//   (b) validation of that file against a libxml2 SAX validation (xmlSchemaValidateFile);
//   (c) 2,000 files of about 5 KB validated one after another, against
//       `xmllint --noout --schema S f1 ... f2000`;
//   (d) where the read stream's time goes: parsing (a bare libxml2 SAX parse), loading
//       (Open: parse and build), walking (the serialisation routine);
//   (e) heap allocations per value read once the stream is warm: every value of a small file
//       read twice into the same variables, the second walk counted (navigation included);
//   (f) the read with validation on against the same read with it off, on the large file and
//       on the 2,000 small files (validated in one pass with the load).
// Every measurement runs in a child process of its own, so its peak memory is its own; the best
// of --repeat runs (default 3) is reported, the runs of the pieces compared taken in turns.
//
//   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DKVUXML_BUILD_BENCH=ON
//   cmake --build build-bench --target read_bench -j8
//   build-bench/bench/read_bench [--repeat=3] [--only=abcdef]
//
// The files go to $KVUXML_BENCH_DIR (default /tmp) and are removed at the end.
#include <kvcom/KvCom.h>
#include <kvutil/KvUServices.h>
#include <kvutil/KvUXMLStream.h>
#include <kvuxml/KvUXMLDOMReadStream.h>
#include <kvuxml/KvUXMLSchemaValidatorQD.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Catalogue.h"
#include "Libxml2SchemaValidation.h"

// Every heap allocation of the process is counted, for the allocations per value read (e):
// malloc and its kin are replaced by counting ones, so that blocks of the C++ heap, of the COM
// strings and of libxml2 all count.
static std::atomic<long> g_allocations{0};

extern "C" {
void* __libc_malloc(std::size_t bytes);
void* __libc_calloc(std::size_t count, std::size_t bytes);
void* __libc_realloc(void* block, std::size_t bytes);

void* malloc(std::size_t bytes) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(bytes);
}
void* calloc(std::size_t count, std::size_t bytes) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, bytes);
}
void* realloc(void* block, std::size_t bytes) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(block, bytes);
}
}

namespace {

constexpr std::size_t kParts = 360000;
constexpr unsigned kSeed = 2026;
constexpr std::size_t kSmallFiles = 2000;
constexpr std::size_t kSmallParts = 24;  // about 5 KB a file
constexpr KvUQDFileVersion::FileVersion kVersion = KvUQDFileVersion::Version500;

struct Figure {
  double seconds = 0;
  double peak_mib = 0;
  bool ok = false;
};

using Clock = std::chrono::steady_clock;

// Runs `work` in a child process: its wall time (as the child measured it) and peak memory.
Figure InChild(const std::function<bool()>& work) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    CoInitialize(nullptr);
    const auto start = Clock::now();
    const bool ok = work();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double result[2] = {seconds, ok ? 1.0 : 0.0};
    if (write(fds[1], result, sizeof result) != sizeof result) _exit(2);
    _exit(0);
  }
  close(fds[1]);
  double result[2] = {0, 0};
  const bool got = read(fds[0], result, sizeof result) == sizeof result;
  close(fds[0]);
  int status = 0;
  struct rusage usage;
  wait4(pid, &status, 0, &usage);
  Figure figure;
  figure.seconds = result[0];
  figure.ok = got && result[1] == 1.0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  figure.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  return figure;
}

// The best of `repeat` runs of each piece of work, the runs taken in turns (A B C A B C ...), so
// that a change in the machine's load falls on all of them alike.
std::vector<Figure> Best(int repeat, const std::vector<std::function<bool()>>& works) {
  std::vector<Figure> best(works.size());
  for (int i = 0; i < repeat; ++i) {
    for (std::size_t w = 0; w < works.size(); ++w) {
      if (i > 0 && !best[w].ok) continue;
      const Figure f = InChild(works[w]);
      if (i == 0 || !f.ok || f.seconds < best[w].seconds) best[w] = f;
    }
  }
  return best;
}

Figure Best(int repeat, const std::function<bool()>& work) {
  return Best(repeat, std::vector<std::function<bool()>>{work})[0];
}

std::string Dir() {
  const char* dir = std::getenv("KVUXML_BENCH_DIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/kvuxml-read-bench-" + std::to_string(getpid());
}

std::wstring Wide(const std::string& s) {
  return KvUUtf8::ToWide(s.c_str());
}

// ---------------------------------------------------------------------------------------------
// The read stream

// A stream of the application's own class, as applications derive them: it maps schema
// locations its own way and reads every value as the library does.
class VersionedReadStream : public KvUXMLDOMReadStream {
 protected:
  KvUQDFileVersion::FileVersion GetSchemaVersion(const wchar_t* location) const override {
    return KvUXMLDOMReadStream::GetSchemaVersion(location);
  }
};

template <class Stream = KvUXMLDOMReadStream>
bool ReadWithStream(const std::string& path) {
  Stream stream;
  if (!stream.Open(Wide(path).c_str(), true)) return false;
  Catalogue catalogue;
  const bool ok = SerializeCatalogue(&stream, &catalogue);
  stream.Close();
  return ok && catalogue.parts.size() == kParts;
}

// (f) Every file read through the read stream, validating or not; each must hold `parts` parts.
bool ReadFilesWithStream(const std::vector<std::string>& paths, std::size_t parts, bool validate) {
  KvUOption::SetBoolean("general.xml.validate", validate);
  for (const std::string& path : paths) {
    KvUXMLDOMReadStream stream;
    if (!stream.Open(Wide(path).c_str(), !validate)) return false;
    Catalogue catalogue;
    const bool ok = SerializeCatalogue(&stream, &catalogue);
    stream.Close();
    if (!ok || catalogue.parts.size() != parts) return false;
  }
  return true;
}

// Open alone (parse and build), then the walk, timed inside one child.
bool SplitStream(const std::string& path, double* open_seconds, double* walk_seconds) {
  const auto start = Clock::now();
  KvUXMLDOMReadStream stream;
  if (!stream.Open(Wide(path).c_str(), true)) return false;
  const auto opened = Clock::now();
  Catalogue catalogue;
  const bool ok = SerializeCatalogue(&stream, &catalogue);
  const auto walked = Clock::now();
  stream.Close();
  *open_seconds = std::chrono::duration<double>(opened - start).count();
  *walk_seconds = std::chrono::duration<double>(walked - opened).count();
  return ok && catalogue.parts.size() == kParts;
}

// ---------------------------------------------------------------------------------------------
// libxml2 directly

const xmlChar* X(const char* s) {
  return reinterpret_cast<const xmlChar*>(s);
}

long Prop(xmlNodePtr node, const char* name, double* sink) {
  xmlChar* value = xmlGetProp(node, X(name));
  if (!value) return 0;
  *sink += std::strtod(reinterpret_cast<const char*>(value), nullptr);
  const long length = static_cast<long>(std::strlen(reinterpret_cast<const char*>(value)));
  xmlFree(value);
  return length;
}

bool ReadWithLibxml2Tree(const std::string& path) {
  xmlDocPtr doc = xmlReadFile(path.c_str(), nullptr, XML_PARSE_NONET);
  if (!doc) return false;
  double sink = 0;
  std::size_t parts = 0;
  for (xmlNodePtr catalogue = xmlDocGetRootElement(doc)->children; catalogue;
       catalogue = catalogue->next) {
    if (catalogue->type != XML_ELEMENT_NODE) continue;
    Prop(catalogue, "name", &sink);
    Prop(catalogue, "revision", &sink);
    for (xmlNodePtr part = catalogue->children; part; part = part->next) {
      if (part->type != XML_ELEMENT_NODE) continue;
      ++parts;
      for (const char* name : {"id", "name", "count", "mass", "active", "code"})
        Prop(part, name, &sink);
      for (xmlNodePtr child = part->children; child; child = child->next) {
        if (child->type != XML_ELEMENT_NODE) continue;
        xmlChar* text = xmlNodeGetContent(child);
        if (text) sink += std::strtod(reinterpret_cast<const char*>(text), nullptr);
        xmlFree(text);
      }
    }
  }
  xmlFreeDoc(doc);
  return parts == kParts && sink != 12345.678;
}

bool ParseWithLibxml2Sax(const std::string& path) {
  xmlSAXHandler handler;
  std::memset(&handler, 0, sizeof handler);
  handler.initialized = XML_SAX2_MAGIC;
  handler.startElementNs = [](void*, const xmlChar*, const xmlChar*, const xmlChar*, int,
                              const xmlChar**, int, int, const xmlChar**) {};
  return xmlSAXUserParseFile(&handler, nullptr, path.c_str()) == 0;
}

bool ValidateWithValidator(const std::vector<std::string>& files) {
  bool ok = true;
  for (const std::string& file : files) {
    KvUXMLSchemaValidatorQD validator;
    ok = validator.ValidateURL(Wide(file).c_str()) == KvUXMLSchemaValidator::ResultValid && ok;
  }
  return ok;
}

bool RunXmllint(const std::string& schema, const std::vector<std::string>& files) {
  std::string command = "xmllint --noout --schema '" + schema + "'";
  for (const std::string& file : files) command += " '" + file + "'";
  command += " 2>/dev/null";
  return std::system(command.c_str()) == 0;
}

// `file_mib` zero: the peak is not compared with a file.
void Print(const char* name, const Figure& f, double file_mib = 0) {
  if (!f.ok) {
    std::printf("%-44s FAILED\n", name);
    return;
  }
  std::printf("%-44s %8.3f s  peak %8.1f MiB", name, f.seconds, f.peak_mib);
  if (file_mib > 0) std::printf(" (%.2fx the file)", f.peak_mib / file_mib);
  std::printf("\n");
}

// Reads every value of the catalogue's parts into the same variables, each time: the typed
// readers of every kind, the wide and narrow strings, and the navigation between them.
struct ValueWalk {
  std::uint64_t id = 0;
  std::int32_t count = 0, face = 0;
  double mass = 0;
  bool active = false;
  KvUWideStringBuffer name, note, child;
  KvUStringBuffer code;
  KvUWideString wide_code;
  long values = 0;

  bool Run(KvUXMLDOMReadStream* stream) {
    if (!stream->BeginElement(L"catalogue", false)) return false;
    while (stream->BeginUnknownElement(&child)) {
      if (!stream->AttributeReq(L"id", &id) || !stream->AttributeReq(L"name", &name) ||
          !stream->AttributeReq(L"count", &count) || !stream->AttributeReq(L"mass", &mass) ||
          !stream->AttributeReq(L"active", &active))
        return false;
      stream->AttributeOpt(L"code", &code, "");
      stream->AttributeOpt(L"code", &wide_code, L"");
      values += 7;
      if (stream->BeginElement(L"note", true)) {
        if (!stream->CharacterDataReq(&note)) return false;
        ++values;
      }
      stream->EndElement(L"note");
      while (stream->BeginUnknownElement(&child)) {
        if (!stream->CharacterDataReq(&face)) return false;
        ++values;
        stream->EndElement(child);
      }
      stream->EndElement(child);
    }
    return stream->EndElement(L"catalogue") && stream->GetErrorCode() == 0;
  }
};

// Allocations per value in the second of two walks of the same open stream (and in `opening`
// those of Open, parse and tree); -1 when the walk failed.
double AllocationsPerValue(const std::string& path, long* values, long* opening) {
  const long start = g_allocations.load();
  KvUXMLDOMReadStream stream;
  ValueWalk walk;
  const bool opened = stream.Open(Wide(path).c_str(), true);
  *opening = g_allocations.load() - start;
  if (!opened || !stream.BeginDocument(L"exchange", true) || !walk.Run(&stream)) {
    KvUWideStringBuffer message;
    stream.GetErrorString(&message);
    std::fprintf(stderr, "%s\n", KvUUtf8::ToUtf8(message.GetString()).c_str());
    return -1;
  }
  walk.values = 0;
  const long before = g_allocations.load();
  if (!walk.Run(&stream)) return -1;
  const long allocations = g_allocations.load() - before;
  *values = walk.values;
  return static_cast<double>(allocations) / static_cast<double>(walk.values);
}

}  // namespace

int main(int argc, char** argv) {
  int repeat = 3;
  std::string only = "abcdef";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--repeat=", 9) == 0) repeat = std::max(1, std::atoi(argv[i] + 9));
    if (std::strncmp(argv[i], "--only=", 7) == 0) only = argv[i] + 7;
  }
  auto wanted = [&](char part) { return only.find(part) != std::string::npos; };

  const std::string dir = Dir();
  mkdir(dir.c_str(), 0700);
  const std::string big = dir + "/catalogue.xml";
  std::vector<std::string> small;
  for (std::size_t i = 0; i < kSmallFiles; ++i)
    small.push_back(dir + "/small-" + std::to_string(i) + ".xml");

  // The files are written in a child, so that no process measured later holds the dataset.
  const Figure written = InChild([&] {
    Catalogue catalogue = MakeSampleCatalogue(kParts, kSeed);
    if (!SaveCatalogue(Wide(big).c_str(), kVersion, catalogue)) return false;
    for (std::size_t i = 0; i < kSmallFiles; ++i) {
      Catalogue one = MakeSampleCatalogue(kSmallParts, static_cast<unsigned>(i));
      if (!SaveCatalogue(Wide(small[i]).c_str(), kVersion, one)) return false;
    }
    return true;
  });
  if (!written.ok) {
    std::fprintf(stderr, "cannot write the files in %s\n", dir.c_str());
    return 1;
  }
  struct stat info;
  stat(big.c_str(), &info);
  const double file_mib = static_cast<double>(info.st_size) / (1024.0 * 1024.0);
  stat(small[0].c_str(), &info);
  const double small_kib = static_cast<double>(info.st_size) / 1024.0;

  KvUWideStringBuffer schema_name, schema_path;
  KvUXMLStream::GetVersionSchema(kVersion, &schema_name);
  KvUResource::FindDataFile(L"schemas", schema_name.GetString(), &schema_path, 60);
  const std::string schema = KvUUtf8::ToUtf8(schema_path.GetString());

  std::printf("file: %.1f MiB, %zu parts; %zu small files of %.1f KiB; schema %s; best of %d\n\n",
              file_mib, kParts, kSmallFiles, small_kib, schema.c_str(), repeat);

  if (wanted('a')) {
    const Figure baseline = Best(repeat, [] { return true; });
    // The records alone: the same catalogue made in memory, without reading anything.
    const Figure records = Best(repeat, [] {
      const Catalogue catalogue = MakeSampleCatalogue(kParts, kSeed);
      return catalogue.parts.size() == kParts;
    });
    const std::vector<Figure> a =
        Best(repeat, {[&] { return ReadWithStream(big); }, [&] { return ReadWithLibxml2Tree(big); },
                      [&] { return ReadWithStream<VersionedReadStream>(big); }});
    const Figure& stream = a[0];
    const Figure& tree = a[1];
    const Figure& derived = a[2];
    std::printf("(a) open + walk + typed reads, validation off\n");
    Print("empty child (the process itself)", baseline);
    Print("the records alone (made, not read)", records);
    Print("read stream + SerializeCatalogue", stream, file_mib);
    Print("derived read stream (own GetSchemaVersion)", derived, file_mib);
    if (stream.ok && derived.ok)
      std::printf("ratio derived / base read stream: %.2f (target <= 1.03)\n",
                  derived.seconds / stream.seconds);
    if (stream.ok && records.ok)
      std::printf(
          "the read stream's own memory (peak less the records): %.1f MiB, %.2fx the file "
          "(target <= 1.5)\n",
          stream.peak_mib - records.peak_mib, (stream.peak_mib - records.peak_mib) / file_mib);
    Print("libxml2 xmlReadFile + xmlGetProp/strtod walk", tree, file_mib);
    if (stream.ok && tree.ok)
      std::printf(
          "ratio read stream / libxml2 tree: %.2f (target <= 0.55); peak %.2fx the file "
          "(target <= 4)\n\n",
          stream.seconds / tree.seconds, stream.peak_mib / file_mib);
  }

  if (wanted('b')) {
    const std::vector<Figure> b =
        Best(repeat, {[&] { return ValidateWithValidator({big}); },
                      [&] { return kvbench::ValidateWithLibxml2(schema, {big}); }});
    const Figure& ours = b[0];
    const Figure& theirs = b[1];
    std::printf("(b) validation of the large file\n");
    Print("KvUXMLSchemaValidatorQD::ValidateURL", ours);
    Print("libxml2 xmlSchemaValidateFile (SAX)", theirs);
    if (ours.ok && theirs.ok)
      std::printf("ratio: %.2f (target <= 1.03)\n\n", ours.seconds / theirs.seconds);
  }

  if (wanted('c')) {
    const std::vector<Figure> c =
        Best(repeat, {[&] { return ValidateWithValidator(small); },
                      [&] { return RunXmllint(schema, small); },
                      [&] { return kvbench::ValidateWithLibxml2(schema, small); }});
    const Figure& many = c[0];
    const Figure& lint = c[1];
    const Figure& many_libxml2 = c[2];
    std::printf("(c) %zu small files validated one after another\n", kSmallFiles);
    Print("KvUXMLSchemaValidatorQD, one per file", many);
    Print("xmllint --noout --schema S f1 ... fN", lint);
    Print("libxml2 xmlSchemaValidateFile, one schema", many_libxml2);
    if (many.ok && lint.ok)
      std::printf("ratio validator / xmllint: %.2f\n", many.seconds / lint.seconds);
    if (many.ok && many_libxml2.ok)
      std::printf("ratio validator / libxml2, one schema: %.2f (target <= 1)\n\n",
                  many.seconds / many_libxml2.seconds);
  }

  if (wanted('d')) {
    double open_seconds = 0, walk_seconds = 0;
    Figure split;
    for (int i = 0; i < repeat; ++i) {
      double o = 0, w = 0;
      int fds[2];
      if (pipe(fds) != 0) break;
      const Figure f = InChild([&] {
        const bool ok = SplitStream(big, &o, &w);
        const double times[2] = {o, w};
        return write(fds[1], times, sizeof times) == sizeof times && ok;
      });
      double times[2] = {0, 0};
      const bool got = read(fds[0], times, sizeof times) == sizeof times;
      close(fds[0]);
      close(fds[1]);
      if (!f.ok || !got) break;
      if (!split.ok || times[0] + times[1] < open_seconds + walk_seconds) {
        split = f;
        open_seconds = times[0];
        walk_seconds = times[1];
      }
    }
    const Figure sax = Best(repeat, [&] { return ParseWithLibxml2Sax(big); });
    std::printf("(d) where the read stream's time goes\n");
    Print("libxml2 SAX parse alone (no handlers)", sax);
    if (split.ok && sax.ok) {
      std::printf("Open (parse + build)                         %8.3f s\n", open_seconds);
      const char* scan = std::getenv("KVUXML_FAST_SCAN");
      if (scan && std::strcmp(scan, "0") == 0) {
        std::printf("  of which parsing (the bare SAX parse)      %8.3f s\n", sax.seconds);
        std::printf("  of which building the tree                 %8.3f s\n",
                    open_seconds - sax.seconds);
      } else {
        // The load's own scanner reads plain documents: no libxml2 parse to subtract.
        std::printf(
            "  (scan + build by the load's own scanner; KVUXML_FAST_SCAN=0 splits\n"
            "   libxml2's parse from the build)\n");
      }
      std::printf("walk + typed reads (wrappers, conversions)   %8.3f s\n", walk_seconds);
    }
  }

  if (wanted('e')) {
    CoInitialize(nullptr);
    long values = 0, opening = 0;
    const double per_value = AllocationsPerValue(small[0], &values, &opening);
    CoUninitialize();
    std::printf("\n(e) heap allocations per value read, warm stream (navigation included)\n");
    if (per_value < 0)
      std::printf("the walk failed\n");
    else
      std::printf("%.3f allocations per value over %ld values (target 0); Open took %ld\n",
                  per_value, values, opening);
  }

  if (wanted('f')) {
    std::printf("\n(f) the read with validation on against the same read with it off\n");
    const struct {
      const char* name;
      std::vector<std::string> files;
      std::size_t parts;
    } sets[] = {{"large file", {big}, kParts}, {"2,000 small files", small, kSmallParts}};
    for (const auto& set : sets) {
      const std::vector<Figure> f =
          Best(repeat, {[&] { return ReadFilesWithStream(set.files, set.parts, false); },
                        [&] { return ReadFilesWithStream(set.files, set.parts, true); }});
      std::printf("%s\n", set.name);
      Print("read stream, validation off", f[0]);
      Print("read stream, validation on", f[1]);
      if (f[0].ok && f[1].ok)
        std::printf("ratio on / off: %.2f (target <= 1.2)\n", f[1].seconds / f[0].seconds);
    }
  }

  for (const std::string& file : small) std::remove(file.c_str());
  std::remove(big.c_str());
  rmdir(dir.c_str());
  return 0;
}

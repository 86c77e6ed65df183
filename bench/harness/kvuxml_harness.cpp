// File: bench/harness/kvuxml_harness.cpp
// One measured job of the side-by-side harness per run; bench/harness/run.py starts each job
// in a process of its own (its peak memory is then the child's maximum resident set) and
// interleaves them over several rounds.
//
//   kvuxml_harness generate DIR PARTS FILES SEED [doc]   the dataset: documents, both archives
//                                                  (not with "doc"), digest
//   kvuxml_harness write WRITER OUT PARTS FILES SEED   the catalogues written into OUT
//   kvuxml_harness write-null WRITER PARTS SEED    one catalogue written to /dev/null; the
//                                                  time is CPU time (user + system)
//   kvuxml_harness read READER DIR FILES
//   kvuxml_harness records DIR PARTS FILES SEED    the records a read fills, built without a
//                                                  file and checked against DIR's digest: the
//                                                  records' share of a read job's peak memory
//   kvuxml_harness fread DIR FILES                 the bytes alone
//   kvuxml_harness stress DIR                      every writer's file read by every reader
//
// A job prints one line "seconds=S bytes=B": the time of the measured work alone (building the
// data to write or checking what was read is outside it) and the bytes written or read. A
// reader's catalogues are then checked against the dataset's digest, value by value and bit
// for bit; a mismatch fails the job. The exit status is 0 only for a finished, checked job.
// Validation and XSLT through the library run in kvuxml_harness_core, which links the library
// alone and so starts as fast as the command-line tools it is compared with.
#include <kvcom/KvCom.h>
#include <kvutil/KvUServices.h>
#include <kvutil/KvUStrings.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "KvHarnessPeers.h"

namespace {

using kvharness::Format;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------------
// The dataset: FILES catalogues of PARTS parts, file i made from seed SEED + i.

const char* FormatFolder(Format format) {
  switch (format) {
    case Format::Boost:
      return "boost";
    case Format::Cereal:
      return "cereal";
    case Format::Document:
      break;
  }
  return "doc";
}

std::string FilePath(const std::string& dir, std::size_t i) {
  char name[32];
  std::snprintf(name, sizeof name, "/f%05zu.xml", i);
  return dir + name;
}

std::string DatasetFile(const std::string& dir, Format format, std::size_t i) {
  return FilePath(dir + "/" + FormatFolder(format), i);
}

std::uint64_t FileBytes(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

// FNV-1a over every value of the catalogues, doubles by their bits.
class Digest {
 public:
  void Add(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) m_value = (m_value ^ bytes[i]) * 0x100000001b3ULL;
  }
  template <class T>
  void Value(const T& value) {
    Add(&value, sizeof value);
  }
  void Text(const std::wstring& text) {
    Value(text.size());
    for (const wchar_t c : text) Value(static_cast<std::uint32_t>(c));
  }
  void Text(const std::string& text) {
    Value(text.size());
    Add(text.data(), text.size());
  }
  void Add(const Catalogue& catalogue) {
    Text(catalogue.name);
    Value(catalogue.revision);
    Value(catalogue.parts.size());
    for (const Part& part : catalogue.parts) {
      Value(part.id);
      Text(part.name);
      Value(part.count);
      Value(part.mass);
      Value(static_cast<unsigned char>(part.active));
      Text(part.code);
      Value(static_cast<unsigned char>(part.note.has_value()));
      if (part.note) Text(*part.note);
      Value(part.faces.size());
      for (const Face& face : part.faces) Value(face.id);
    }
  }
  std::uint64_t Get() const { return m_value; }

 private:
  std::uint64_t m_value = 0xcbf29ce484222325ULL;
};

std::string DigestPath(const std::string& dir) {
  return dir + "/digest";
}

bool MakeFolder(const std::string& dir) {
  return mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST;
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

void PrintResult(double seconds, std::uint64_t bytes) {
  std::printf("seconds=%.6f bytes=%" PRIu64 "\n", seconds, bytes);
}

// The digest of the catalogues a dataset holds, as its file stores it.
bool ReadDigest(const std::string& dir, std::uint64_t* expected) {
  std::FILE* in = std::fopen(DigestPath(dir).c_str(), "r");
  const bool got = in && std::fscanf(in, "%" SCNx64, expected) == 1;
  if (in) std::fclose(in);
  return got;
}

int CheckDigest(const std::string& dir, const std::string& who,
                const std::vector<Catalogue>& catalogues) {
  Digest digest;
  for (const Catalogue& catalogue : catalogues) digest.Add(catalogue);
  std::uint64_t expected = 0;
  if (!ReadDigest(dir, &expected)) return Fail("no digest in " + dir);
  if (digest.Get() != expected) return Fail(who + ": the values differ from the dataset");
  return 0;
}

std::string FileText(const std::string& path) {
  std::string text;
  std::FILE* in = std::fopen(path.c_str(), "rb");
  if (!in) return text;
  char buffer[65536];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, in)) > 0;)
    text.append(buffer, got);
  std::fclose(in);
  return text;
}

// `documents_only`: the catalogue documents alone, without the two archives. Those are written
// by the hand-written writer when it writes the first one byte for byte as the write stream does
// (it saves a flush to the disk per file), by the write stream otherwise.
int Generate(const std::string& dir, std::size_t parts, std::size_t files, unsigned seed,
             bool documents_only) {
  if (!MakeFolder(dir)) return Fail("cannot create " + dir);
  Digest digest;
  for (const Format format : {Format::Document, Format::Boost, Format::Cereal})
    if ((!documents_only || format == Format::Document) &&
        !MakeFolder(dir + "/" + FormatFolder(format)))
      return Fail("cannot create a folder");
  const char* document_writer = "kvuxml";
  for (std::size_t i = 0; i < files; ++i) {
    const Catalogue catalogue = MakeSampleCatalogue(parts, seed + static_cast<unsigned>(i));
    digest.Add(catalogue);
    for (const auto& [key, format] :
         {std::pair<const char*, Format>{document_writer, Format::Document},
          {"boost", Format::Boost},
          {"cereal", Format::Cereal}}) {
      if (documents_only && format != Format::Document) continue;
      std::string error;
      if (!kvharness::FindWriter(key)->write(DatasetFile(dir, format, i), catalogue, &error))
        return Fail(std::string(key) + ": " + error);
    }
    if (documents_only && i == 0) {
      const std::string path = DatasetFile(dir, Format::Document, i), probe = path + ".hand";
      std::string error;
      if (kvharness::FindWriter("hand")->write(probe, catalogue, &error) &&
          FileText(probe) == FileText(path))
        document_writer = "hand";
      std::remove(probe.c_str());
    }
  }
  std::FILE* out = std::fopen(DigestPath(dir).c_str(), "w");
  if (!out) return Fail("cannot write the digest");
  std::fprintf(out, "%016" PRIx64 "\n", digest.Get());
  return std::fclose(out) == 0 ? 0 : 1;
}

int Write(const std::string& key, const std::string& out, std::size_t parts, std::size_t files,
          unsigned seed) {
  const kvharness::Writer* writer = kvharness::FindWriter(key);
  if (!writer) return Fail("unknown writer " + key);
  if (!MakeFolder(out)) return Fail("cannot create " + out);
  std::vector<Catalogue> catalogues;
  for (std::size_t i = 0; i < files; ++i)
    catalogues.push_back(MakeSampleCatalogue(parts, seed + static_cast<unsigned>(i)));
  std::string error;
  const auto start = Clock::now();
  for (std::size_t i = 0; i < files; ++i)
    if (!writer->write(FilePath(out, i), catalogues[i], &error)) return Fail(key + ": " + error);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < files; ++i) bytes += FileBytes(FilePath(out, i));
  PrintResult(seconds, bytes);
  return 0;
}

int Read(const std::string& key, const std::string& dir, std::size_t files) {
  const kvharness::Reader* reader = kvharness::FindReader(key);
  if (!reader) return Fail("unknown reader " + key);
  std::vector<Catalogue> catalogues(files);
  std::string error;
  const auto start = Clock::now();
  for (std::size_t i = 0; i < files; ++i)
    if (!reader->read(DatasetFile(dir, reader->format, i), &catalogues[i], &error))
      return Fail(key + ": " + DatasetFile(dir, reader->format, i) + ": " + error);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (CheckDigest(dir, key, catalogues) != 0) return 1;
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < files; ++i) bytes += FileBytes(DatasetFile(dir, reader->format, i));
  PrintResult(seconds, bytes);
  return 0;
}

double CpuSeconds() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The writers that write straight into the path they are given: a saving writer would put its
// temporary file beside /dev/null and rename it over it.
int WriteNull(const std::string& key, std::size_t parts, unsigned seed) {
  if (key != "kvuxml" && key != "hand") return Fail("write-null takes kvuxml or hand, not " + key);
  const Catalogue catalogue = MakeSampleCatalogue(parts, seed);
  std::string error;
  const double start = CpuSeconds();
  if (!kvharness::FindWriter(key)->write("/dev/null", catalogue, &error))
    return Fail(key + ": " + error);
  PrintResult(CpuSeconds() - start, 0);
  return 0;
}

// The records a read job fills, made as the dataset was made instead of read: this job's peak
// memory is the records' share of a read job's peak (the same program, the same start).
int Records(const std::string& dir, std::size_t parts, std::size_t files, unsigned seed) {
  std::vector<Catalogue> catalogues(files);
  const auto start = Clock::now();
  for (std::size_t i = 0; i < files; ++i)
    catalogues[i] = MakeSampleCatalogue(parts, seed + static_cast<unsigned>(i));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (CheckDigest(dir, "records", catalogues) != 0) return 1;
  PrintResult(seconds, 0);
  return 0;
}

int Fread(const std::string& dir, std::size_t files) {
  std::vector<std::vector<char>> contents(files);
  std::uint64_t bytes = 0, checksum = 0;
  const auto start = Clock::now();
  for (std::size_t i = 0; i < files; ++i) {
    const std::string path = DatasetFile(dir, Format::Document, i);
    std::FILE* in = std::fopen(path.c_str(), "rb");
    if (!in) return Fail("cannot open " + path);
    std::fseek(in, 0, SEEK_END);
    contents[i].resize(static_cast<std::size_t>(std::ftell(in)));
    std::fseek(in, 0, SEEK_SET);
    const std::size_t got = std::fread(contents[i].data(), 1, contents[i].size(), in);
    std::fclose(in);
    if (got != contents[i].size()) return Fail("short read of " + path);
    bytes += got;
    checksum += static_cast<unsigned char>(contents[i].empty() ? 0 : contents[i].back());
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (checksum == 1) std::fprintf(stderr, " ");  // keeps the reads observable
  PrintResult(seconds, bytes);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Exactness: values at the edges of what each type and XML carry.

Catalogue StressCatalogue() {
  const double masses[] = {0.1,
                           1.0 / 3.0,
                           123456789.12345678,
                           -0.0,
                           0.0,
                           std::numeric_limits<double>::denorm_min(),
                           2.2250738585072009e-308,  // the largest subnormal
                           std::numeric_limits<double>::min(),
                           std::numeric_limits<double>::max(),
                           -std::numeric_limits<double>::max(),
                           std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::quiet_NaN(),
                           1e23,
                           9007199254740993.0,
                           -1.2345678901234567e-200};
  const std::uint64_t ids[] = {0,
                               1,
                               std::numeric_limits<std::uint64_t>::max(),
                               std::numeric_limits<std::uint64_t>::max() - 1,
                               1ULL << 63,
                               9007199254740993ULL};
  const std::int32_t counts[] = {std::numeric_limits<std::int32_t>::min(),
                                 std::numeric_limits<std::int32_t>::max(), 0, -1};
  const wchar_t* const texts[] = {L"line\nfeed",
                                  L"carriage\rreturn",
                                  L"crlf\r\n",
                                  L"tab\there",
                                  L"]]>",
                                  L"a]]>b",
                                  L"   ",
                                  L"\t\n ",
                                  L"",
                                  L"\U0001D6FC\U0001F529 astral \U00010000\U0010FFFD",
                                  L"<&>\"'",
                                  L"  leading and trailing  ",
                                  L"\u00fc\u20ac\uFFFD"};
  const char* const codes[] = {"P-1", "a&b<c>\"d'", "", "x y"};
  constexpr std::size_t kMasses = sizeof masses / sizeof masses[0];
  constexpr std::size_t kTexts = sizeof texts / sizeof texts[0];

  Catalogue catalogue;
  catalogue.name = L"Stress \U0001F600 ]]> &amp; \r\n\t end ";
  catalogue.revision = std::numeric_limits<std::int32_t>::min();
  for (std::size_t i = 0; i < kMasses; ++i) {
    Part part;
    part.mass = masses[i];
    part.id = ids[i % (sizeof ids / sizeof ids[0])];
    part.count = counts[i % (sizeof counts / sizeof counts[0])];
    part.name = texts[i % kTexts];
    part.code = codes[i % (sizeof codes / sizeof codes[0])];
    if (i % 4 != 3) part.note = std::wstring(texts[(i + 5) % kTexts]);
    part.active = i % 2 == 0;
    part.faces = {Face{std::numeric_limits<std::int32_t>::min()},
                  Face{std::numeric_limits<std::int32_t>::max()}, Face{static_cast<int>(i)}};
    catalogue.parts.push_back(std::move(part));
  }
  return catalogue;
}

std::string Show(const std::wstring& text) {
  std::string out = "\"";
  for (const wchar_t c : text) {
    if (c == L'\n')
      out += "\\n";
    else if (c == L'\r')
      out += "\\r";
    else if (c == L'\t')
      out += "\\t";
    else if (c < 0x80)
      out += static_cast<char>(c);
    else {
      char hex[16];
      std::snprintf(hex, sizeof hex, "U+%04X", static_cast<unsigned>(c));
      out += hex;
    }
  }
  return out + "\"";
}

std::string Show(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

// The values that differ, as "part N field X read Y", the first three and how many in all.
std::string Differences(const Catalogue& wrote, const Catalogue& read) {
  std::vector<std::string> found;
  if (wrote.name != read.name)
    found.push_back("catalogue name " + Show(wrote.name) + " read " + Show(read.name));
  if (wrote.revision != read.revision) found.push_back("revision");
  if (wrote.parts.size() != read.parts.size())
    found.push_back(std::to_string(wrote.parts.size()) + " parts read as " +
                    std::to_string(read.parts.size()));
  for (std::size_t i = 0; i < wrote.parts.size() && i < read.parts.size(); ++i) {
    const Part& a = wrote.parts[i];
    const Part& b = read.parts[i];
    const std::string at = "part " + std::to_string(i + 1) + " ";
    if (a.id != b.id)
      found.push_back(at + "id " + std::to_string(a.id) + " read " + std::to_string(b.id));
    if (a.name != b.name) found.push_back(at + "name " + Show(a.name) + " read " + Show(b.name));
    if (a.count != b.count)
      found.push_back(at + "count " + std::to_string(a.count) + " read " + std::to_string(b.count));
    if (std::memcmp(&a.mass, &b.mass, sizeof a.mass) != 0)
      found.push_back(at + "mass " + Show(a.mass) + " read " + Show(b.mass));
    if (a.active != b.active) found.push_back(at + "active");
    if (a.code != b.code) found.push_back(at + "code \"" + a.code + "\" read \"" + b.code + "\"");
    if (a.note.has_value() != b.note.has_value()) found.push_back(at + "note presence");
    if (a.note && b.note && *a.note != *b.note)
      found.push_back(at + "note " + Show(*a.note) + " read " + Show(*b.note));
    if (a.faces != b.faces) found.push_back(at + "faces");
  }
  std::string text;
  for (std::size_t i = 0; i < found.size() && i < 3; ++i) text += (i ? "; " : "") + found[i];
  if (found.size() > 3) text += "; " + std::to_string(found.size()) + " values in all";
  return text;
}

// What a part holds, for naming the part a reader refused.
std::string Describe(const Part& part) {
  return "id " + std::to_string(part.id) + ", count " + std::to_string(part.count) + ", mass " +
         Show(part.mass) + ", name " + Show(part.name) +
         (part.note ? ", note " + Show(*part.note) : std::string());
}

std::string OneLine(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r' || c == '\t' || c == '|') c = ' ';
  if (text.size() > 400) text = text.substr(0, 397) + "...";
  return text;
}

// One line per pair: "WRITER READER VERDICT DETAIL", VERDICT one of exact, lossy, error, n/a.
int Stress(const std::string& dir) {
  if (!MakeFolder(dir)) return Fail("cannot create " + dir);
  const Catalogue expected = StressCatalogue();
  int status = 0;
  for (const kvharness::Writer& writer : kvharness::Writers()) {
    const std::string path = dir + "/stress-" + writer.key + ".xml";
    std::string error;
    const bool written = writer.write(path, expected, &error);
    for (const kvharness::Reader& reader : kvharness::Readers()) {
      if (reader.format != writer.format) {
        std::printf("%s\t%s\tn/a\tanother format\n", writer.key, reader.key);
        continue;
      }
      if (!written) {
        std::printf("%s\t%s\terror\twriting: %s\n", writer.key, reader.key, OneLine(error).c_str());
        continue;
      }
      // Each reader in a child of its own: the library installs a process-wide libxml2
      // entity loader, under which libxml2's own xmlReadFile cannot open files.
      std::fflush(stdout);
      const pid_t pid = fork();
      if (pid == 0) {
        Catalogue read;
        std::string read_error;
        if (!reader.read(path, &read, &read_error)) {
          // Which values it refuses: each part alone, written and read again.
          std::string refused;
          for (std::size_t i = 0; i < expected.parts.size(); ++i) {
            Catalogue one;
            one.parts.push_back(expected.parts[i]);
            std::string ignored;
            const std::string probe = dir + "/probe-" + writer.key + "-" + reader.key + ".xml";
            if (!writer.write(probe, one, &ignored) || reader.read(probe, &read, &ignored))
              continue;
            refused += (refused.empty() ? "" : "; ") + std::string("part ") +
                       std::to_string(i + 1) + " (" + Describe(expected.parts[i]) + ")";
          }
          if (!refused.empty()) read_error += "; refused alone: " + refused;
          std::printf("%s\t%s\terror\t%s\n", writer.key, reader.key, OneLine(read_error).c_str());
          std::fflush(stdout);
          _exit(0);
        }
        const std::string difference = Differences(expected, read);
        std::printf("%s\t%s\t%s\t%s\n", writer.key, reader.key,
                    difference.empty() ? "exact" : "lossy", OneLine(difference).c_str());
        std::fflush(stdout);
        _exit(difference.empty() && !(read == expected) ? 1 : 0);  // the two checks disagree
      }
      int child = 0;
      if (pid < 0 || waitpid(pid, &child, 0) != pid) return Fail("cannot run a reader");
      if (!WIFEXITED(child)) {
        std::printf("%s\t%s\terror\tthe reader crashed (signal %d)\n", writer.key, reader.key,
                    WIFSIGNALED(child) ? WTERMSIG(child) : 0);
      } else if (WEXITSTATUS(child) != 0) {
        status = 1;
      }
    }
  }
  return status;
}

std::size_t Count(const char* text) {
  return static_cast<std::size_t>(std::strtoull(text, nullptr, 10));
}

int Usage() {
  std::fprintf(stderr,
               "usage: kvuxml_harness generate DIR PARTS FILES SEED [doc] | write WRITER DIR "
               "PARTS FILES SEED | write-null WRITER PARTS SEED | read READER DIR FILES | "
               "records DIR PARTS FILES SEED | fread DIR FILES | stress DIR\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  kvharness::StartPeers(false);
  KvULog::SetSink([](const std::string& piece) { std::fputs(piece.c_str(), stderr); });
  const bool documents_only = argc == 7 && std::strcmp(argv[6], "doc") == 0;
  if (command == "generate" && (argc == 6 || documents_only))
    return Generate(argv[2], Count(argv[3]), Count(argv[4]), static_cast<unsigned>(Count(argv[5])),
                    documents_only);
  if (command == "write" && argc == 7)
    return Write(argv[2], argv[3], Count(argv[4]), Count(argv[5]),
                 static_cast<unsigned>(Count(argv[6])));
  if (command == "write-null" && argc == 5)
    return WriteNull(argv[2], Count(argv[3]), static_cast<unsigned>(Count(argv[4])));
  if (command == "read" && argc == 5) return Read(argv[2], argv[3], Count(argv[4]));
  if (command == "records" && argc == 6)
    return Records(argv[2], Count(argv[3]), Count(argv[4]), static_cast<unsigned>(Count(argv[5])));
  if (command == "fread" && argc == 4) return Fread(argv[2], Count(argv[3]));
  if (command == "stress" && argc == 3) return Stress(argv[2]);
  return Usage();
}

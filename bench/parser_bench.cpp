// File: bench/parser_bench.cpp
// The XML parser stand-in alone, through its COM interfaces, against libxml2 used directly, on
// the ~75 MB sample catalogue (360,000 parts) of the write benchmark:
//   load  DOMDocument60::load + a complete walk (node types, base names, every attribute of
//         every part through getAttribute, every text through nodeValue, numbers converted)
//         against xmlReadFile + the same walk with xmlGetProp and strtod;
//   sax   SAXXMLReader60 schema validation against xmlSchemaValidateFile;
//   many  2,000 files of ~5 KB validated one after another, a new reader and cache per file,
//         against xmllint --noout --schema S f1 ... f2000 (when xmllint is installed);
//   split where the load's time goes: the bare libxml2 SAX parse, our load, our walk.
// Each measurement runs in a child process of its own (its peak memory is its own); the best of
// --repeat runs (default 3) is reported.
//
//   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DKVUXML_BUILD_BENCH=ON
//   cmake --build build-bench --target parser_bench -j8
//   build-bench/bench/parser_bench [--repeat=3] [--only=load|sax|many|split] [--keep]
//
// The files go to $KVUXML_BENCH_DIR (default /tmp) and are removed at the end.
#include <kvcom/KvCom.h>
#include <kvcom/KvComSupport.h>
#include <kvutil/KvUServices.h>
#include <kvutil/KvUStrings.h>
#include <kvutil/KvUXMLStream.h>
#include <kvxml/KVXML.h>
#include <kvxml/KVXMLContentHandler.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Catalogue.h"
#include "Libxml2SchemaValidation.h"

namespace {

// Both load-and-walk functions compare the parts they count with this number, so a tree that came
// back short counts as a failed run, not a fast one.
constexpr std::size_t kParts = 360000;
// The large catalogue uses this seed as it is; small file i uses the seed plus i, so the small
// files run from 2026 to 4025.
constexpr unsigned kSeed = 2026;
constexpr std::size_t kSmallFiles = 2000;
constexpr std::size_t kSmallParts = 24;
// Used both to write the files and to look up the schema they are validated against, so the two
// stay in step.
constexpr KvUQDFileVersion::FileVersion kVersion = KvUQDFileVersion::Version75;

using Clock = std::chrono::steady_clock;

// libxml2's own loader: the parser stand-in installs one that refuses every external load, the
// main document of a direct xmlReadFile included, so the libxml2 runs put this one back.
xmlExternalEntityLoader g_libxml2_loader = nullptr;
// The loader is a setting of the whole process. The functions that call this run inside a
// measuring child, so the change ends with that child and never reaches the runs through the COM
// interfaces.
void UseLibxml2Loader() {
  xmlSetExternalEntityLoader(g_libxml2_loader);
}

// One measurement as the parent sees it. The default has ok false, so an early return of an empty
// Figure reads as a failure; Print shows the numbers only when ok is true.
struct Figure {
  double seconds = 0;
  double peak_mib = 0;
  double extra[2] = {0, 0};
  bool ok = false;
};

// Runs `work` in a child process: its wall time and peak memory, and up to two figures the
// work reports itself.
Figure InChild(const std::function<bool(double*)>& work) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  // From here the child works on a copy of the memory: whatever `work` stores in captured
  // variables is lost to the parent. Only the four doubles sent through the pipe and the files
  // written to disk come back.
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    CoInitialize(nullptr);
    KVXML::RegisterClasses();
    // Slots: 0 wall time, 1 success as 1.0 or 0.0, 2 and 3 the figures `work` fills in through its
    // pointer. The 32 bytes fit in the pipe's buffer, so the child can write them and exit before
    // the parent reads.
    double result[4] = {0, 0, 0, 0};
    // The clock starts after COM and the class registration are set up, so that cost stays out of
    // the seconds, though its memory still counts in the peak.
    const auto start = Clock::now();
    const bool ok = work(result + 2);
    result[0] = std::chrono::duration<double>(Clock::now() - start).count();
    result[1] = ok ? 1.0 : 0.0;
    if (write(fds[1], result, sizeof result) != sizeof result) _exit(2);
    // Leaves without running exit handlers or flushing stdio. The child inherited a copy of any
    // output the parent had not yet flushed, and a normal exit would print it a second time.
    _exit(0);
  }
  // The parent must drop its own write end before reading; otherwise a child that dies without
  // writing would leave the read waiting for ever instead of seeing end of file.
  close(fds[1]);
  double result[4] = {0, 0, 0, 0};
  const bool got = read(fds[0], result, sizeof result) == sizeof result;
  close(fds[0]);
  int status = 0;
  struct rusage usage;
  // Reaps the child and takes its resource usage in one call. On Linux the peak also covers the
  // processes the child itself waited for, which is how the xmllint run gets a meaningful figure.
  wait4(pid, &status, 0, &usage);
  Figure figure;
  figure.seconds = result[0];
  figure.extra[0] = result[2];
  figure.extra[1] = result[3];
  // A run counts only if the whole result arrived, the work reported success, and the child exited
  // normally with status 0; a crash or a short write fails at least one of these.
  figure.ok = got && result[1] == 1.0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  // Linux gives ru_maxrss in KiB, so 307200 becomes 300 MiB.
  figure.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  return figure;
}

// Gives up at the first failed run and returns it, so one failure marks the whole measurement as
// failed. The fastest run is kept whole: its peak and extra figures belong to that run and are not
// the lowest seen.
Figure Best(int repeat, const std::function<bool(double*)>& work) {
  Figure best;
  for (int i = 0; i < repeat; ++i) {
    const Figure f = InChild(work);
    if (!f.ok) return f;
    // The first run is taken unconditionally, because best.seconds starts at 0 and no time would
    // be below it.
    if (i == 0 || f.seconds < best.seconds) best = f;
  }
  return best;
}

std::wstring Wide(const std::string& s) {
  return KvUUtf8::ToWide(s.c_str());
}

// ---------------------------------------------------------------------------------------------
// The walk through the COM interfaces. Sums what it reads so nothing is optimised away.
struct WalkSums {
  std::size_t parts = 0;
  std::size_t texts = 0;
  double sink = 0;
};

// The order matters: WalkCom skips the numeric conversion for index 1, the name.
// LoadAndWalkLibxml2 has the same list in the same order and skips the same index.
const wchar_t* const kPartAttributes[] = {L"id", L"name", L"count", L"mass", L"active", L"code"};

// Copies the text to a char buffer because std::from_chars does not read wide characters. It
// converts the leading number and ignores the rest; text that does not start with a number, such
// as "true", leaves 0.
double Number(const wchar_t* text, unsigned length) {
  char narrow[64];
  // The buffer holds up to 63 characters here; longer text counts as 0 instead of overrunning it.
  if (length >= sizeof narrow) return 0;
  for (unsigned i = 0; i < length; ++i) narrow[i] = static_cast<char>(text[i]);
  double value = 0;
  std::from_chars(narrow, narrow + length, value);
  return value;
}

// Depth-first walk without recursion. The stack holds the elements whose children are being
// visited; when a list of siblings runs out, the top element is popped and the walk goes on with
// its next sibling. For a part holding one note, the text ends, note is popped, then part, then
// the next part follows. `start` is never pushed, so its own siblings are not visited.
bool WalkCom(KVXML::IXMLDOMNode* start, WalkSums* sums) {
  std::vector<KVXML::IXMLDOMNodePtr> stack;
  KVXML::IXMLDOMNodePtr node;
  if (FAILED(start->get_firstChild(&node))) return false;
  // The names are made into BSTRs once, not for each part, which would add 2,160,000 conversions
  // to the time measured.
  _bstr_t names[6];
  for (int i = 0; i < 6; ++i) names[i] = kPartAttributes[i];
  while (node || !stack.empty()) {
    if (!node) {
      KVXML::IXMLDOMNodePtr next;
      // Having no further sibling is not an error here: `next` stays null and the following turn
      // pops another level.
      if (FAILED(stack.back()->get_nextSibling(&next))) return false;
      stack.pop_back();
      node = next;
      continue;
    }
    KVXML::DOMNodeType type = KVXML::NODE_INVALID;
    if (FAILED(node->get_nodeType(&type))) return false;
    if (type == KVXML::NODE_ELEMENT) {
      BSTR name = nullptr;
      if (FAILED(node->get_baseName(&name))) return false;
      const bool part = std::wcscmp(name, L"part") == 0;
      // The BSTR belongs to the caller, so it is freed at once, before any of the later returns
      // could leak it.
      SysFreeString(name);
      if (part) {
        KVXML::IXMLDOMElementPtr element;
        if (element.QueryFrom(node.GetInterfacePtr()) != S_OK) return false;
        ++sums->parts;
        for (int i = 0; i < 6; ++i) {
          _variant_t value;
          if (FAILED(element->getAttribute(names[i].GetBSTR(), &value))) return false;
          // An attribute that is absent does not come back as a string, so the type is checked
          // before bstrVal is read.
          if (value.vt == VT_BSTR && i != 1)
            sums->sink += Number(value.bstrVal, SysStringLen(value.bstrVal));
        }
      }
      KVXML::IXMLDOMNodePtr child;
      if (FAILED(node->get_firstChild(&child))) return false;
      // An element without children is pushed too: `node` becomes null and the next turn pops it
      // and moves to its sibling, so no separate case is needed.
      stack.push_back(node);
      node = child;
      continue;
    }
    if (type == KVXML::NODE_TEXT) {
      _variant_t value;
      if (FAILED(node->get_nodeValue(&value))) return false;
      ++sums->texts;
      sums->sink += Number(value.bstrVal, SysStringLen(value.bstrVal));
    }
    KVXML::IXMLDOMNodePtr next;
    if (FAILED(node->get_nextSibling(&next))) return false;
    node = next;
  }
  return true;
}

bool LoadCom(const std::string& path, KVXML::IXMLDOMDocumentPtr* doc) {
  if (doc->CreateInstance(KV_UUIDOF(KVXML::DOMDocument60)) != S_OK) return false;
  VARIANT_BOOL success = VARIANT_FALSE;
  // Compares with S_OK instead of using FAILED, because S_FALSE, the DOM's answer for a document
  // that did not load, is a success code to FAILED.
  return (*doc)->load(_variant_t(Wide(path).c_str()), &success) == S_OK && success == VARIANT_TRUE;
}

bool LoadAndWalkCom(const std::string& path, double* split) {
  const auto start = Clock::now();
  KVXML::IXMLDOMDocumentPtr doc;
  // std::addressof gives the address of the smart pointer itself; its own operator& hands out the
  // raw interface pointer for out parameters, as in WalkCom.
  if (!LoadCom(path, std::addressof(doc))) return false;
  const auto loaded = Clock::now();
  WalkSums sums;
  const bool ok = WalkCom(doc, &sums);
  const auto walked = Clock::now();
  // The two parts go back as extra[0] and extra[1]. The document is released after the last clock
  // reading but before InChild stops its clock, so the total is a little more than their sum.
  split[0] = std::chrono::duration<double>(loaded - start).count();
  split[1] = std::chrono::duration<double>(walked - loaded).count();
  return ok && sums.parts == kParts && sums.sink != 12345.678;
}

// The same walk over libxml2's own tree.
bool LoadAndWalkLibxml2(const std::string& path, double* split) {
  UseLibxml2Loader();
  const auto start = Clock::now();
  xmlDocPtr doc = xmlReadFile(path.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_BIG_LINES);
  if (!doc) return false;
  const auto loaded = Clock::now();
  std::size_t parts = 0;
  double sink = 0;
  xmlNodePtr node = xmlDocGetRootElement(doc);
  // Needs no stack, since libxml2's nodes link to their parent: go down to the first child, else
  // across to the next sibling, else up.
  while (node) {
    if (node->type == XML_ELEMENT_NODE && xmlStrEqual(node->name, BAD_CAST "part")) {
      ++parts;
      static const char* const names[] = {"id", "name", "count", "mass", "active", "code"};
      for (int i = 0; i < 6; ++i) {
        // xmlGetProp returns a new copy that must be freed, or null when the attribute is missing,
        // so the allocation is part of the cost measured.
        xmlChar* value = xmlGetProp(node, BAD_CAST names[i]);
        if (value && i != 1) sink += std::strtod(reinterpret_cast<const char*>(value), nullptr);
        xmlFree(value);
      }
    } else if (node->type == XML_TEXT_NODE) {
      xmlChar* text = xmlNodeGetContent(node);
      sink += std::strtod(reinterpret_cast<const char*>(text), nullptr);
      xmlFree(text);
    }
    if (node->children && node->type == XML_ELEMENT_NODE) {
      node = node->children;
      continue;
    }
    // Climbs until a node has a next sibling. From the last text of the file it passes each
    // enclosing element up to the root, whose parent is the document and not an element, so the
    // node becomes null and the walk ends.
    while (node && !node->next)
      node = node->parent && node->parent->type == XML_ELEMENT_NODE ? node->parent : nullptr;
    if (node) node = node->next;
  }
  const auto walked = Clock::now();
  xmlFreeDoc(doc);
  split[0] = std::chrono::duration<double>(loaded - start).count();
  split[1] = std::chrono::duration<double>(walked - loaded).count();
  return parts == kParts && sink != 12345.678;
}

bool ParseWithLibxml2Sax(const std::string& path) {
  UseLibxml2Loader();
  xmlSAXHandler handler;
  std::memset(&handler, 0, sizeof handler);
  // Without this mark libxml2 treats the handler as a SAX1 one and does not call startElementNs.
  // Callbacks left null by the memset are skipped, so no tree is built.
  handler.initialized = XML_SAX2_MAGIC;
  handler.startElementNs = [](void*, const xmlChar*, const xmlChar*, const xmlChar*, int,
                              const xmlChar**, int, int, const xmlChar**) {};
  handler.characters = [](void*, const xmlChar*, int) {};
  return xmlSAXUserParseFile(&handler, nullptr, path.c_str()) == 0;
}

// ---------------------------------------------------------------------------------------------
// Validation through the SAX reader: a content handler that does what a validation pass needs
// (nothing), an error handler that records the first error.
class Handler final : public KVXML::NoOpSaxHandler {
 public:
  // Set by the first error or fatal error and never cleared, so each file needs a new Handler.
  bool failed = false;
  HRESULT error(KVXML::ISAXLocator*, const wchar_t* message, HRESULT) override {
    return Fail(message);
  }
  HRESULT fatalError(KVXML::ISAXLocator*, const wchar_t* message, HRESULT) override {
    return Fail(message);
  }

 private:
  HRESULT Fail(const wchar_t* message) {
    if (!failed) std::fprintf(stderr, "validation error: %ls\n", message);
    failed = true;
    // Reports success to the reader even after an error, so the caller has to check `failed` as
    // well as the result of parseURL.
    return S_OK;
  }
};

bool ValidateWithReader(const std::string& schema, const std::vector<std::string>& files) {
  const std::wstring wide_schema = Wide(schema);
  for (const std::string& file : files) {
    KVXML::ISAXXMLReaderPtr reader;
    KVXML::IXMLDOMSchemaCollectionPtr cache;
    if (reader.CreateInstance(KV_UUIDOF(KVXML::SAXXMLReader60)) != S_OK) return false;
    if (cache.CreateInstance(KV_UUIDOF(KVXML::XMLSchemaCache60)) != S_OK) return false;
    // The schema is added to a new cache for each file, so whatever that costs is paid 2,000 times
    // in the "many" job, while the direct libxml2 run compiles it once.
    if (cache->add(nullptr, _variant_t(wide_schema.c_str())) != S_OK) return false;
    Handler handler;
    reader->putContentHandler(&handler);
    reader->putErrorHandler(&handler);
    // The feature and the schema cache must be in place before parseURL, which does the parsing
    // and the validation in one pass.
    reader->putFeature(L"schema-validation", VARIANT_TRUE);
    reader->putProperty(L"schemas", _variant_t(cache.GetInterfacePtr()));
    if (reader->parseURL(Wide(file).c_str()) != S_OK || handler.failed) return false;
  }
  return true;
}

bool ValidateWithLibxml2(const std::string& schema, const std::vector<std::string>& files) {
  UseLibxml2Loader();
  return kvbench::ValidateWithLibxml2(schema, files);
}

bool RunXmllint(const std::string& schema, const std::vector<std::string>& files) {
  std::string command = "xmllint --noout --schema '" + schema + "'";
  for (const std::string& file : files) command += " '" + file + "'";
  // xmllint reports each valid file on stderr, so that output is dropped and only the exit status
  // counts. If xmllint is not installed the shell returns a nonzero status, and the line prints as
  // FAILED with no ratio.
  command += " 2>/dev/null";
  return std::system(command.c_str()) == 0;
}

void Print(const char* what, const Figure& f, double file_mib) {
  if (!f.ok) {
    std::printf("%-48s FAILED\n", what);
    return;
  }
  std::printf("%-48s %7.3f s  peak %8.1f MiB (%.2fx the file)\n", what, f.seconds, f.peak_mib,
              f.peak_mib / file_mib);
}

double FileMib(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? static_cast<double>(info.st_size) / (1024.0 * 1024.0)
                                        : 0.0;
}

}  // namespace

int main(int argc, char** argv) {
  int repeat = 3;
  std::string only;
  bool keep = false;  // leave the files for profiling
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--repeat=", 9) == 0) repeat = std::atoi(argv[i] + 9);
    if (std::strncmp(argv[i], "--only=", 7) == 0) only = argv[i] + 7;
    if (std::strcmp(argv[i], "--keep") == 0) keep = true;
  }
  // atoi gives 0 for text that is not a number, so a value like --repeat=x ends up as one run.
  if (repeat < 1) repeat = 1;
  // Compares the whole name, so --only takes one job; a list such as load,sax matches none.
  auto wanted = [&](const char* part) { return only.empty() || only == part; };

  xmlInitParser();
  // Must come before KVXML::RegisterClasses, while libxml2's own loader is still the one
  // installed.
  g_libxml2_loader = xmlGetExternalEntityLoader();
  CoInitialize(nullptr);
  KVXML::RegisterClasses();
  const char* base = std::getenv("KVUXML_BENCH_DIR");
  // The process id in the name keeps runs going on at the same time out of each other's files.
  const std::string dir = std::string(base && *base ? base : "/tmp") + "/kvuxml-parser-bench-" +
                          std::to_string(getpid());
  mkdir(dir.c_str(), 0700);
  const std::string big = dir + "/catalogue.xml";
  std::vector<std::string> small;
  // The list stays empty when this job is not wanted, and the loops that write and remove the
  // small files then do nothing.
  if (wanted("many"))
    for (std::size_t i = 0; i < kSmallFiles; ++i)
      small.push_back(dir + "/small-" + std::to_string(i) + ".xml");
  // The files are written by a child, so that the peak memory each measuring child inherits
  // from this process stays small.
  const Figure written = InChild([&](double*) {
    Catalogue catalogue = MakeSampleCatalogue(kParts, kSeed);
    if (!SaveCatalogue(Wide(big).c_str(), kVersion, catalogue)) return false;
    for (std::size_t i = 0; i < small.size(); ++i) {
      Catalogue one = MakeSampleCatalogue(kSmallParts, kSeed + static_cast<unsigned>(i));
      if (!SaveCatalogue(Wide(small[i]).c_str(), kVersion, one)) return false;
    }
    return true;
  });
  if (!written.ok) {
    std::fprintf(stderr, "cannot write the files in %s\n", dir.c_str());
    return 1;
  }
  // The floor for the other figures: what a child costs in time and memory when it does no work.
  const Figure empty = InChild([](double*) { return true; });
  KvUWideStringBuffer schema_name, schema_path;
  KvUXMLStream::GetVersionSchema(kVersion, &schema_name);
  KvUResource::FindDataFile(L"schemas", schema_name.GetString(), &schema_path, 60);
  const std::string schema = KvUUtf8::ToUtf8(schema_path.GetString());
  const double file_mib = FileMib(big);
  std::printf("file: %.1f MiB, %zu parts; schema %s; best of %d\n", file_mib, kParts,
              schema.c_str(), repeat);
  Print("empty child (the process itself)", empty, file_mib);
  std::printf("\n");

  // The split uses the figures of the load comparison, so --only=split runs and prints that
  // comparison as well.
  if (wanted("load") || wanted("split")) {
    const Figure ours = Best(repeat, [&](double* split) { return LoadAndWalkCom(big, split); });
    const Figure theirs =
        Best(repeat, [&](double* split) { return LoadAndWalkLibxml2(big, split); });
    std::printf("load + complete walk\n");
    Print("DOMDocument60 load + walk through COM", ours, file_mib);
    Print("libxml2 xmlReadFile + xmlGetProp/strtod walk", theirs, file_mib);
    if (ours.ok && theirs.ok)
      std::printf("ratio ours / libxml2 tree: %.2f (aim <= 0.40)\n\n",
                  ours.seconds / theirs.seconds);
    if (wanted("split")) {
      const Figure parse = Best(repeat, [&](double*) { return ParseWithLibxml2Sax(big); });
      std::printf("where the time goes\n");
      Print("libxml2 SAX parse alone (empty handlers)", parse, file_mib);
      std::printf("%-48s %7.3f s\n", "DOMDocument60 load (parse + build)", ours.extra[0]);
      // An estimate: the load and the bare parse are timed in different children. A load of 0.9 s
      // and a parse of 0.5 s give 0.4 s for the tree.
      std::printf("%-48s %7.3f s\n", "  of which building our tree", ours.extra[0] - parse.seconds);
      std::printf("%-48s %7.3f s\n", "walk through COM (wrappers, wide text)", ours.extra[1]);
      std::printf("%-48s %7.3f s / %.3f s\n\n", "libxml2: xmlReadFile / walk", theirs.extra[0],
                  theirs.extra[1]);
    }
  }
  if (wanted("sax")) {
    const Figure ours = Best(repeat, [&](double*) { return ValidateWithReader(schema, {big}); });
    const Figure theirs = Best(repeat, [&](double*) { return ValidateWithLibxml2(schema, {big}); });
    std::printf("schema validation of the large file\n");
    Print("SAXXMLReader60 with schema validation", ours, file_mib);
    Print("libxml2 xmlSchemaValidateFile", theirs, file_mib);
    if (ours.ok && theirs.ok)
      std::printf("ratio: %.2f (target <= 1.1)\n\n", ours.seconds / theirs.seconds);
  }
  if (wanted("many")) {
    // The size of one small file, so the "x the file" figure in this section relates the peak to a
    // single file and not to all 2,000. front() needs a filled list, which the same condition
    // above provides.
    const double small_mib = FileMib(small.front());
    const Figure ours = Best(repeat, [&](double*) { return ValidateWithReader(schema, small); });
    const Figure lint = Best(repeat, [&](double*) { return RunXmllint(schema, small); });
    const Figure theirs = Best(repeat, [&](double*) { return ValidateWithLibxml2(schema, small); });
    std::printf("%zu small files validated one after another\n", small.size());
    Print("SAXXMLReader60, new reader and cache per file", ours, small_mib);
    Print("xmllint --noout --schema S f1 ... fN", lint, small_mib);
    Print("libxml2, one compiled schema", theirs, small_mib);
    if (ours.ok && lint.ok)
      std::printf("ratio ours / xmllint: %.2f (target <= 1)\n", ours.seconds / lint.seconds);
  }

  if (keep) {
    std::printf("files kept in %s\n", dir.c_str());
    return 0;
  }
  // rmdir removes only an empty directory, so the files have to go first.
  std::remove(big.c_str());
  for (const std::string& file : small) std::remove(file.c_str());
  rmdir(dir.c_str());
  CoUninitialize();
  return 0;
}

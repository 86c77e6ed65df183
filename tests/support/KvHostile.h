// File: KvHostile.h
// Hostile inputs for the reliability tests of the library and of the tool: each case writes its
// document (and the files it points at) into a scratch folder, and names the outcome every
// consumer must reach. A case runs in a forked child under a time limit and an address-space
// limit, so a hang, a crash or a runaway allocation fails the test instead of the test program.
// Header only: the library's tests and the tool's tests both include it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <kvutil/KvUXMLDOMStream.h>
#include <kvxml/KVXML.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KVTEST_HUGE_SHADOW 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define KVTEST_HUGE_SHADOW 1
#endif
#endif

namespace kvtest {
namespace hostile {

// The text of the files that hostile documents point at. It must never appear in anything a
// consumer answers, logs or writes.
constexpr const char* kMarker = "KVUXML-HOSTILE-MARKER-91c4e2";

// ---------------------------------------------------------------------------------------------
// A bounded child process.

// What a child reports back: named texts.
using Report = std::map<std::string, std::string>;

// Sanitizer builds run the library several times slower; their time limits are wider.
#ifdef KVTEST_HUGE_SHADOW
constexpr unsigned kTimeScale = 4;
#else
constexpr unsigned kTimeScale = 1;
#endif

struct Limits {
  unsigned seconds = 60 * kTimeScale;
  // Not applied under the address or thread sanitizer, whose shadow memory reserves terabytes
  // of address space.
  std::uint64_t address_space = std::uint64_t{2} << 30;
};

struct ChildResult {
  bool exited = false;  // ended by _exit, not by a signal
  int exit_code = -1;
  int signal = 0;
  Report report;

  bool Ok() const { return exited && exit_code == 0; }
  std::string Describe() const {
    std::ostringstream text;
    if (exited)
      text << "child exited with " << exit_code;
    else
      text << "child killed by signal " << signal << (signal == SIGALRM ? " (time limit)" : "");
    auto error = report.find("child-error");
    if (error != report.end()) text << ": " << error->second;
    return text.str();
  }
};

inline void AppendField(std::string& out, const std::string& text) {
  out += std::to_string(text.size());
  out += '\n';
  out += text;
}

inline std::string Serialise(const Report& report) {
  std::string out;
  for (const auto& [key, value] : report) {
    AppendField(out, key);
    AppendField(out, value);
  }
  return out;
}

inline bool ReadField(const std::string& in, std::size_t& at, std::string* text) {
  const std::size_t end = in.find('\n', at);
  if (end == std::string::npos) return false;
  const std::size_t length = std::stoul(in.substr(at, end - at));
  if (end + 1 + length > in.size()) return false;
  *text = in.substr(end + 1, length);
  at = end + 1 + length;
  return true;
}

inline Report Deserialise(const std::string& in) {
  Report report;
  std::size_t at = 0;
  std::string key, value;
  while (at < in.size() && ReadField(in, at, &key) && ReadField(in, at, &value))
    report[key] = value;
  return report;
}

inline bool AddressSpaceLimited() {
#ifdef KVTEST_HUGE_SHADOW
  return false;
#else
  return true;
#endif
}

// Runs `body` in a forked child with the limits in force and answers how it ended with the
// report it filled. The child writes nothing to the test's output but what fails.
inline ChildResult RunBounded(const Limits& limits, const std::function<void(Report&)>& body) {
  ChildResult result;
  int channel[2];
  if (pipe(channel) != 0) {
    result.report["child-error"] = "pipe failed";
    return result;
  }
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    close(channel[0]);
    close(channel[1]);
    result.report["child-error"] = "fork failed";
    return result;
  }
  if (pid == 0) {
    close(channel[0]);
    if (AddressSpaceLimited()) {
      rlimit limit{limits.address_space, limits.address_space};
      setrlimit(RLIMIT_AS, &limit);
    }
    alarm(limits.seconds);
    Report report;
    try {
      body(report);
    } catch (const std::exception& e) {
      report["child-error"] = std::string("exception: ") + e.what();
    } catch (...) {
      report["child-error"] = "an exception that is no std::exception";
    }
    const std::string bytes = Serialise(report);
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = write(channel[1], bytes.data() + done, bytes.size() - done);
      if (n <= 0) _exit(3);
      done += static_cast<std::size_t>(n);
    }
    close(channel[1]);
    _exit(report.count("child-error") ? 2 : 0);
  }
  close(channel[1]);
  std::string bytes;
  char buffer[1 << 16];
  // The child's own alarm ends a hang; this is the guard for a child that blocks SIGALRM.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(limits.seconds + 30);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    pollfd ready{channel[0], POLLIN, 0};
    const int polled = poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) continue;
    const ssize_t n = read(channel[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  close(channel[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exited = WIFEXITED(status);
  result.exit_code = result.exited ? WEXITSTATUS(status) : -1;
  result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  result.report = Deserialise(bytes);
  return result;
}

// ---------------------------------------------------------------------------------------------
// A listening socket on the loopback interface: documents and style sheets that try to read
// from the network point at it, and Contacted tells whether anyone connected.
class LocalListener {
 public:
  LocalListener() {
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(m_fd, 16) != 0 ||
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      if (m_fd >= 0) close(m_fd);
      m_fd = -1;
      return;
    }
    m_port = ntohs(address.sin_port);
  }
  ~LocalListener() {
    if (m_fd >= 0) close(m_fd);
  }
  LocalListener(const LocalListener&) = delete;
  LocalListener& operator=(const LocalListener&) = delete;

  bool Listening() const { return m_fd >= 0; }
  int Port() const { return m_port; }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + "/" + path;
  }
  // True when a connection has arrived since the last call (the kernel completes connections
  // without an accept, so an attempt is never missed).
  bool Contacted() {
    bool any = false;
    for (;;) {
      const int client = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) break;
      close(client);
      any = true;
    }
    return any;
  }

 private:
  int m_fd = -1;
  int m_port = 0;
};

// ---------------------------------------------------------------------------------------------
// The scratch folder of one case: the marker files every hostile reference points at.
struct Scene {
  std::string dir;  // absolute, no trailing "/"
  std::string url;  // an address on the local listener, for network reads

  std::string Path(const std::string& name) const { return dir + "/" + name; }
};

inline void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Writes the files hostile references name: marker.txt (the marker as text), marker.xml (the
// marker as an element), marker.dtd (an entity and a default attribute carrying it) and a
// schema evil.xsd that would accept anything.
inline void WriteMarkerFiles(const Scene& scene) {
  WriteBytes(scene.Path("marker.txt"), kMarker);
  WriteBytes(scene.Path("marker.xml"), std::string("<leak>") + kMarker + "</leak>");
  WriteBytes(scene.Path("marker.dtd"), std::string("<!ENTITY leak \"") + kMarker +
                                           "\">\n<!ATTLIST part code CDATA \"" + kMarker + "\">\n");
  WriteBytes(scene.Path("evil.xsd"),
             "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\"><xs:element "
             "name=\"exchange\"/></xs:schema>");
}

// The names of the files in the scene's folder, sorted and joined by blanks.
inline std::string ListFiles(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  std::string joined;
  for (const auto& name : names) joined += (joined.empty() ? "" : " ") + name;
  return joined;
}

// ---------------------------------------------------------------------------------------------
// The documents.

constexpr const char* kXsi = "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"";
constexpr const char* kLocation500 = "schemas/kvuxml-500.xsd";

// An exchange document of version 500 that the shipped schema accepts, with `prolog` before
// the document element, `location` as its schema location and `body` as its content.
inline std::string Exchange(const std::string& body, const std::string& prolog = "",
                            const std::string& location = kLocation500) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n" + prolog + "<exchange " + kXsi +
         " xsi:noNamespaceSchemaLocation=\"" + location +
         "\" units=\"mm\" filename=\"parts.xml\" filepath=\"/data\">\n" + body + "</exchange>\n";
}

inline std::string Catalogue(const std::string& note = "plain",
                             const std::string& part_attributes = "") {
  return "  <catalogue name=\"Fasteners\" revision=\"3\">\n    <part id=\"1\" name=\"Bolt\" "
         "count=\"12\" mass=\"0.25\" active=\"1\"" +
         part_attributes + "><note>" + note + "</note><face>1</face></part>\n  </catalogue>\n";
}

// Re-encodes ASCII text as UTF-16 (little or big endian), without a byte-order mark.
inline std::string Utf16(const std::string& ascii, bool big_endian = false) {
  std::string out;
  for (char c : ascii) {
    if (big_endian) out += '\0';
    out += c;
    if (!big_endian) out += '\0';
  }
  return out;
}

// What a consumer must end with. Codes are those of the read stream (0: the file opens) and of
// the validator's ValidationResult.
struct Expect {
  int plain;             // read stream, validation off
  int validating;        // read stream, validation on
  int validator;         // KvUXMLSchemaValidator::ValidationResult
  bool transforms;       // as the source of an identity transform
  HRESULT error = S_OK;  // the validator's error code when the file is not valid
  // The first note's text, in brackets, when the file opens (null: not checked).
  const char* note = nullptr;
};

struct Case {
  const char* name;
  std::function<std::string(const Scene&)> document;
  Expect expect;
  // A time limit of the case's own, in seconds before the sanitizer scale (0: the default of
  // Limits): for inputs whose harm is time, not memory.
  unsigned seconds = 0;
};

// The limits for one case.
inline Limits LimitsFor(const Case& c) {
  Limits limits;
  if (c.seconds) limits.seconds = c.seconds * kTimeScale;
  return limits;
}

// Test names and messages show a case by its name.
inline void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

// Read stream codes and validator verdicts the cases expect, under short names.
constexpr int kOpens = KvUXMLDOMStream::NoError;
constexpr int kSchemaNotFound = KvUXMLDOMStream::SchemaNotFound;
constexpr int kNotValid = KvUXMLDOMStream::NotValid;
constexpr int kNotWellFormed = KvUXMLDOMStream::ParsingFailed;
constexpr int kNoVersion = KvUXMLDOMStream::UnknownFileVersion;
constexpr int kValid = 0;     // KvUXMLSchemaValidator::ResultValid
constexpr int kNoSchema = 3;  // ResultSchemaNotFound
constexpr int kInvalid = 4;   // ResultNotValid

// "<`element`" and `count` attributes `name`0="`prefix`0" ... (no '>'): each value is
// `prefix` and the number; an empty element gives the attributes alone.
inline std::string ManyAttributes(const std::string& element, std::size_t count,
                                  const std::string& name, const std::string& prefix,
                                  const char* quote = "\"") {
  std::string out = element.empty() ? std::string() : "<" + element;
  for (std::size_t i = 0; i < count; ++i)
    out += " " + name + std::to_string(i) + "=" + quote + prefix + std::to_string(i) + quote;
  return out;
}

inline std::string Repeat(const std::string& text, std::size_t times) {
  std::string out;
  out.reserve(text.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

// A document type declaring the internal entity `name` as `value`.
inline std::string EntityPrologue(const std::string& declarations) {
  return "<!DOCTYPE exchange [" + declarations + "]>\n";
}
inline std::string Entity(const std::string& name, const std::string& value) {
  return "<!ENTITY " + name + " \"" + value + "\">";
}

// A model element with `count` attributes, each holding `value`.
inline std::string ModelWithAttributes(std::size_t count, const std::string& value) {
  std::string model = "<model";
  for (std::size_t i = 0; i < count; ++i) model += " a" + std::to_string(i) + "=\"" + value + "\"";
  return model + "/>\n";
}

inline std::string WithLocation(const std::string& location) {
  return Exchange(Catalogue(), "", location);
}

// The hostile documents. Each names the outcome of the read stream without and with
// validation, of the validator and of an identity transform of it.
inline std::vector<Case> Cases() {
  using S = const Scene&;
  std::vector<Case> cases = {
      // The control: a file every consumer accepts, so that the checks are seen to pass.
      {"valid_baseline",
       [](S) { return Exchange(Catalogue()); },
       {kOpens, kOpens, kValid, true, S_OK, "[plain]"}},

      // External entities and DTDs, naming local files and addresses on the network.
      {"external_entity_relative",
       [](S) {
         return Exchange(Catalogue("&leak;"),
                         "<!DOCTYPE exchange [<!ENTITY leak SYSTEM \"marker.txt\">]>\n");
       },
       {kOpens, kOpens, kValid, true, S_OK, "[]"}},
      {"external_entity_absolute",
       [](S s) {
         return Exchange(Catalogue("&leak;"), "<!DOCTYPE exchange [<!ENTITY leak SYSTEM \"file://" +
                                                  s.Path("marker.txt") + "\">]>\n");
       },
       {kOpens, kOpens, kValid, true, S_OK, "[]"}},
      {"external_entity_url",
       [](S s) {
         return Exchange(Catalogue("&leak;"),
                         "<!DOCTYPE exchange [<!ENTITY leak SYSTEM \"" + s.url + "\">]>\n");
       },
       {kOpens, kOpens, kValid, true, S_OK, "[]"}},
      {"external_parameter_entity",
       [](S) {
         return Exchange(Catalogue("&leak;"),
                         "<!DOCTYPE exchange [<!ENTITY % ext SYSTEM \"marker.dtd\"> %ext;]>\n");
       },
       {kOpens, kOpens, kValid, true, S_OK, "[]"}},
      {"external_dtd_subset",
       [](S) {
         return Exchange(Catalogue("&leak;"), "<!DOCTYPE exchange SYSTEM \"marker.dtd\">\n");
       },
       {kOpens, kOpens, kValid, true, S_OK, "[]"}},
      {"external_dtd_url",
       [](S s) {
         return Exchange(Catalogue("&leak;"), "<!DOCTYPE exchange SYSTEM \"" + s.url + "\">\n");
       },
       {kOpens, kOpens, kValid, true, S_OK, "[]"}},

      // Entity expansion: exponential and quadratic.
      {"exponential_entities",
       [](S) {
         std::string dtd = "<!DOCTYPE exchange [\n<!ENTITY e0 \"lol\">\n";
         for (int i = 1; i <= 10; ++i)
           dtd += "<!ENTITY e" + std::to_string(i) + " \"" +
                  Repeat("&e" + std::to_string(i - 1) + ";", 10) + "\">\n";
         return Exchange(Catalogue("&e10;"), dtd + "]>\n");
       },
       {kNotWellFormed, kNotValid, kInvalid, false, KVXML::KVXML_E_LIMIT}},
      {"quadratic_entities",
       [](S) {
         return Exchange(
             Catalogue(Repeat("&big;", 40000)),
             "<!DOCTYPE exchange [<!ENTITY big \"" + std::string(100000, 'A') + "\">]>\n");
       },
       {kNotWellFormed, kNotValid, kInvalid, false, KVXML::KVXML_E_LIMIT}},
      // 513 KB expanding to 1.9 GB inside start tags: each value stays below libxml2's own
      // limit of 10,000,000 characters, and libxml2 builds every value of a tag before any
      // callback sees one.
      {"attribute_entities",
       [](S) {
         return Exchange(ModelWithAttributes(200, Repeat("&big;", 19)),
                         EntityPrologue(Entity("big", std::string(500000, 'A'))));
       },
       {kNotWellFormed, kNotValid, kInvalid, false, KVXML::KVXML_E_LIMIT},
       10},
      {"attribute_nested_entities",
       [](S) {
         return Exchange(ModelWithAttributes(200, Repeat("&big;", 19)),
                         EntityPrologue(Entity("part", std::string(50000, 'A')) +
                                        Entity("big", Repeat("&part;", 10))));
       },
       {kNotWellFormed, kNotValid, kInvalid, false, KVXML::KVXML_E_LIMIT},
       10},
      // A default value, expanded once in the declaration, copied onto every element.
      {"default_attribute_entities",
       [](S) {
         return Exchange(
             Repeat("<model/>", 200) + "\n",
             EntityPrologue(Entity("big", std::string(500000, 'A')) + "<!ATTLIST model a CDATA \"" +
                            Repeat("&big;", 19) + "\">"));
       },
       {kNotWellFormed, kNotValid, kInvalid, false, KVXML::KVXML_E_LIMIT},
       10},
      // Expansion that delivers no text: a comment, parsed again at every reference.
      {"comment_entities",
       [](S) {
         return Exchange(Catalogue(Repeat("&c;", 40000)),
                         EntityPrologue(Entity("c", "<!--" + std::string(500000, 'A') + "-->")));
       },
       {kNotWellFormed, kNotValid, kInvalid, false, KVXML::KVXML_E_LIMIT},
       10},

      // Size: depth, one huge attribute value, very many attributes.
      {"deep_nesting",
       [](S) { return Exchange(Repeat("<model>", 10000) + Repeat("</model>", 10000) + "\n"); },
       {kNotWellFormed, kNotValid, kInvalid, false, KVXML::KVXML_E_LIMIT}},
      {"huge_attribute_value",
       [](S) { return Exchange("<model big=\"" + std::string(50u << 20, 'x') + "\"/>\n"); },
       {kNotWellFormed, kNotValid, kInvalid, false, KVXML::KVXML_E_NOT_WELL_FORMED}},
      // libxml2 compares the attributes of one element, and namespace declarations, pairwise:
      // more than 10,000 on one element are refused before the tag is parsed.
      {"many_attributes",
       [](S) { return Exchange(ManyAttributes("model", 100000, "a", "") + "/>\n"); },
       {kNotWellFormed, kNotValid, kInvalid, false, KVXML::KVXML_E_LIMIT},
       10},
      {"million_attributes",
       [](S) { return Exchange(ManyAttributes("model", 1000000, "a", "") + "/>\n"); },
       {kNotWellFormed, kNotValid, kInvalid, false, KVXML::KVXML_E_LIMIT},
       10},
      {"many_namespace_declarations",
       [](S) { return Exchange(ManyAttributes("model", 100000, "xmlns:p", "urn:") + "/>\n"); },
       {kNotWellFormed, kNotValid, kInvalid, false, KVXML::KVXML_E_LIMIT},
       10},
      {"many_attributes_utf16",
       [](S) {
         std::string text = Exchange(ManyAttributes("model", 100000, "a", "") + "/>\n");
         text.replace(text.find("UTF-8"), 5, "UTF-16");
         return "\xff\xfe" + Utf16(text);
       },
       {kNotWellFormed, kNotValid, kInvalid, false, KVXML::KVXML_E_LIMIT},
       10},
      {"many_attributes_in_an_entity",
       [](S) {
         return Exchange(
             Catalogue("&crowd;"),
             EntityPrologue(Entity("crowd", ManyAttributes("b", 20000, "a", "", "'") + "/>")));
       },
       {kNotWellFormed, kNotValid, kInvalid, false, KVXML::KVXML_E_LIMIT},
       10},
      {"many_attribute_defaults",
       // Refused in the document type, before the schema location is read.
       [](S) {
         std::string declaration = "<!ATTLIST model";
         for (int i = 0; i < 20000; ++i) declaration += " d" + std::to_string(i) + " CDATA \"x\"";
         return Exchange(Catalogue(), EntityPrologue(declaration + ">"));
       },
       {kNotWellFormed, kSchemaNotFound, kNoSchema, false, KVXML::KVXML_E_LIMIT},
       10},
      {"many_entity_references",
       [](S) {
         return Exchange(Catalogue(Repeat("&e;", 10000000)), EntityPrologue(Entity("e", "x")));
       },
       {kNotWellFormed, kNotValid, kInvalid, false, KVXML::KVXML_E_LIMIT},
       10},
      // At the limit, and markup that only looks like many attributes: all read as before.
      // The transform takes 10,000 attributes on one element, not more.
      {"attributes_at_the_limit",
       [](S) { return Exchange(ManyAttributes("model", 10000, "a", "") + "/>\n"); },
       {kOpens, kOpens, kValid, true},
       10},
      {"attribute_lookalikes",
       [](S) {
         const std::string quoted = Repeat(" a=\"1\" b='2'", 20000);
         return Exchange("<!--" + quoted + "-->\n<?pi" + quoted + "?>\n" +
                             Catalogue("<![CDATA[<x" + quoted + ">]]>",
                                       " note=\"" + Repeat("a='1' ", 20000) + "\""),
                         EntityPrologue(Entity("unused", Repeat("<x a='1'/>", 20000)) + "<!--" +
                                        quoted + "-->"));
       },
       {kOpens, kNotValid, kInvalid, true, KVXML::KVXML_E_SCHEMA_VIOLATION},
       10},

      // Bytes that are no text.
      {"invalid_utf8",
       [](S) { return Exchange(Catalogue("bad \xff\xfe bytes")); },
       {kNotWellFormed, kNotValid, kInvalid, false, KVXML::KVXML_E_ENCODING}},
      {"overlong_utf8",
       [](S) { return Exchange(Catalogue("\xc0\xbcscript")); },
       {kNotWellFormed, kNotValid, kInvalid, false, KVXML::KVXML_E_ENCODING}},
      {"encoded_surrogate",
       [](S) { return Exchange(Catalogue("\xed\xa0\x80")); },
       {kNotWellFormed, kNotValid, kInvalid, false, KVXML::KVXML_E_NOT_WELL_FORMED}},
      {"nul_byte",
       [](S) { return Exchange(Catalogue(std::string("a\0b", 3))); },
       {kNotWellFormed, kNotValid, kInvalid, false, KVXML::KVXML_E_NOT_WELL_FORMED}},
      {"nul_character_reference",
       [](S) { return Exchange(Catalogue("a&#0;b")); },
       {kNotWellFormed, kNotValid, kInvalid, false, KVXML::KVXML_E_NOT_WELL_FORMED}},

      // Encodings: UTF-16 without a byte-order mark, and marks that lie.
      {"utf16_without_bom_declared",
       [](S) {
         std::string text = Exchange(Catalogue());
         text.replace(text.find("UTF-8"), 5, "UTF-16");
         return Utf16(text);
       },
       {kOpens, kOpens, kValid, true}},
      {"utf16_without_bom_undeclared",
       [](S) {
         std::string text = Exchange(Catalogue());
         return Utf16(text.substr(text.find('\n') + 1));
       },
       {kNotWellFormed, kSchemaNotFound, kNoSchema, false}},
      {"bom_utf8_content_utf16",
       [](S) {
         std::string text = Exchange(Catalogue());
         text.replace(text.find("UTF-8"), 5, "UTF-16");
         return "\xef\xbb\xbf" + Utf16(text);
       },
       {kNotWellFormed, kSchemaNotFound, kNoSchema, false}},
      {"bom_utf16_content_utf8",
       [](S) { return "\xff\xfe" + Exchange(Catalogue()); },
       {kNotWellFormed, kSchemaNotFound, kNoSchema, false}},
      {"bom_utf8_declared_utf16",
       [](S) {
         std::string text = Exchange(Catalogue());
         text.replace(text.find("UTF-8"), 5, "UTF-16");
         return "\xef\xbb\xbf" + text;
       },
       {kNotWellFormed, kSchemaNotFound, kNoSchema, false}},
      {"bom_utf16be_content_utf16le",
       [](S) {
         return "\xfe\xff" +
                Utf16(Exchange(Catalogue()).substr(Exchange(Catalogue()).find('\n') + 1));
       },
       {kNotWellFormed, kSchemaNotFound, kNoSchema, false}},

      // Names with colons in odd places.
      {"name_leading_colon",
       [](S) { return Exchange("<:model/>\n"); },
       {kNotWellFormed, kNotValid, kInvalid, false, KVXML::KVXML_E_NOT_WELL_FORMED}},
      {"name_two_colons",
       [](S) { return Exchange("<a:b:model xmlns:a=\"urn:a\"/>\n"); },
       {kNotWellFormed, kNotValid, kInvalid, false, KVXML::KVXML_E_NOT_WELL_FORMED}},
      {"name_trailing_colon",
       [](S) { return Exchange("<model:/>\n"); },
       {kNotWellFormed, kNotValid, kInvalid, false, KVXML::KVXML_E_NOT_WELL_FORMED}},
      {"name_undeclared_prefix",
       [](S) { return Exchange("<p:model/>\n"); },
       {kNotWellFormed, kNotValid, kInvalid, false, KVXML::KVXML_E_NOT_WELL_FORMED}},
      {"attribute_leading_colon",
       [](S) { return Exchange("<model :a=\"1\"/>\n"); },
       {kNotWellFormed, kNotValid, kInvalid, false, KVXML::KVXML_E_NOT_WELL_FORMED}},
      {"root_with_prefix",
       [](S) {
         std::string text = Exchange(Catalogue());
         text.replace(text.find("<exchange "), 10, "<p:exchange xmlns:p=\"urn:p\" ");
         text.replace(text.find("</exchange>"), 11, "</p:exchange>");
         return text;
       },
       {kOpens, kNotValid, kInvalid, true, KVXML::KVXML_E_SCHEMA_VIOLATION}},
      {"schema_prefix_rebound",
       [](S) {
         std::string text = Exchange(Catalogue());
         text.replace(text.find("http://www.w3.org/2001/XMLSchema-instance"), 41, "urn:other");
         return text;
       },
       {kOpens, kNotValid, kInvalid, true, KVXML::KVXML_E_SCHEMA_VIOLATION}},

      // Schema locations that are no schema name.
      {"location_dot_dot",
       [](S) { return WithLocation(".."); },
       {kNoVersion, kSchemaNotFound, kNoSchema, true}},
      {"location_slash",
       [](S) { return WithLocation("/"); },
       {kNoVersion, kSchemaNotFound, kNoSchema, true}},
      {"location_trailing_slash",
       [](S) { return WithLocation("schemas/kvuxml-500.xsd/"); },
       {kNoVersion, kSchemaNotFound, kNoSchema, true}},
      {"location_nul",
       [](S) { return WithLocation("schemas/kvuxml-500.xsd&#0;"); },
       {kNotWellFormed, kSchemaNotFound, kNoSchema, false}},
      {"location_5000_characters",
       [](S) { return WithLocation("schemas/" + std::string(4988, 'k') + ".xsd"); },
       {kNoVersion, kSchemaNotFound, kNoSchema, true}},
      {"location_traversal",
       [](S) { return WithLocation("../../../../../../etc/passwd"); },
       {kNoVersion, kSchemaNotFound, kNoSchema, true}},
      {"location_backslashes",
       [](S) { return WithLocation("schemas\\..\\..\\kvuxml-500.xsd"); },
       {kNoVersion, kSchemaNotFound, kNoSchema, true}},
      {"location_absolute_elsewhere",
       [](S s) { return WithLocation(s.Path("evil.xsd")); },
       {kNoVersion, kSchemaNotFound, kNoSchema, true}},
      // Only the file name counts: the shipped schema is used and the address never contacted.
      {"location_url",
       [](S s) { return WithLocation(s.url + "kvuxml-500.xsd"); },
       {kNoVersion, kNoVersion, kValid, true}},
  };
  return cases;
}

}  // namespace hostile
}  // namespace kvtest

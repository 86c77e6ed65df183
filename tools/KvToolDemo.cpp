// File: tools/KvToolDemo.cpp
// kvuxml demo: the library at work on a sample catalogue, from writing the file to an HTML
// report, with each step checked.

#include <Catalogue.h>
#include <kvcom/KvComSupport.h>
#include <kvutil/KvUServices.h>
#include <kvutil/KvUXMLStream.h>
#include <kvuxml/KvUXMLCore.h>
#include <kvuxml/KvUXSLTProcessor.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "KvTool.h"

namespace kvtool {
namespace {

// The text repeats facts kept elsewhere and must change with them: the folder's name comes from
// MakeDefaultFolder, the steps and file names from Demo, and the statuses from the kExit
// constants.
const char kDemoUsage[] =
    "Usage: kvuxml demo [DIR]\n"
    "\n"
    "Shows the library at work on a sample parts catalogue, in DIR (created when missing;\n"
    "default: a new folder kvuxml-demo-YYYYMMDD-HHMMSS in the current directory):\n"
    "  1. writes catalogue.xml with the write stream (an exchange file of the newest built-in\n"
    "     version),\n"
    "  2. validates it against its shipped schema,\n"
    "  3. reads it back with the read stream and checks every value against what was written,\n"
    "  4. transforms it into catalogue.html with the shipped style sheet xslt/report.xsl.\n"
    "Existing files of those names in DIR are replaced. Nothing is fetched over the network.\n"
    "\n"
    "Exit status: 0 when every step succeeded, 1 when one failed, 2 for a usage error.\n";

constexpr std::size_t kSampleParts = 12;
constexpr unsigned kSampleSeed = 2024;

// A new folder under the current directory, named by the local time.
bool MakeDefaultFolder(std::string* folder, std::string* error) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 are printed as 2024 and 03. The usual
  // stamp has 15 characters and fits the buffer with its terminator.
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  const std::string base = std::string("kvuxml-demo-") + stamp;
  // The plain name is tried first, then "-2" up to "-99", so two runs within the same second get
  // separate folders.
  for (int n = 1; n < 100; ++n) {
    const std::string name = n == 1 ? base : base + "-" + std::to_string(n);
    std::error_code code;
    // create_directory answers false without an error code when the directory already exists,
    // which leads to the next suffix. An error code, such as a missing permission, ends the search
    // at once, as another name would hardly help.
    if (std::filesystem::create_directory(name, code)) {
      *folder = AbsolutePath(name);
      return true;
    }
    if (code) {
      *error = "cannot create the folder '" + name + "': " + code.message();
      return false;
    }
  }
  *error = "cannot find a free folder name for " + base;
  return false;
}

bool MakeFolder(const std::string& dir, std::string* folder, std::string* error) {
  std::error_code code;
  // The return value is ignored because it is also false for a directory that already exists,
  // which is welcome here. The error code and the is_directory check decide instead.
  std::filesystem::create_directories(dir, code);
  if (code || !std::filesystem::is_directory(dir, code)) {
    *error = "cannot create the folder '" + dir + "'" +
             (code ? ": " + code.message() : std::string(": a file of that name exists"));
    return false;
  }
  *folder = AbsolutePath(dir);
  return true;
}

// For display alone: a size that cannot be read is shown as 0 rather than failing the step. The
// type matches the %ju in the messages.
std::uintmax_t FileSize(const std::string& path) {
  std::error_code code;
  const std::uintmax_t size = std::filesystem::file_size(path, code);
  return code ? 0 : size;
}

// The first index at which the two catalogues differ, as text for the message.
std::string FirstDifference(const Catalogue& written, const Catalogue& read) {
  if (written.name != read.name) return "the catalogue's name";
  if (written.revision != read.revision) return "the catalogue's revision";
  // The counts must be compared before the loop, which indexes both lists by the size of the
  // written one.
  if (written.parts.size() != read.parts.size()) {
    return std::to_string(written.parts.size()) + " parts written, " +
           std::to_string(read.parts.size()) + " read";
  }
  for (std::size_t i = 0; i < written.parts.size(); ++i) {
    // Parts are reported from 1, so a difference at index 0 reads "part 1".
    if (written.parts[i] != read.parts[i]) return "part " + std::to_string(i + 1);
  }
  return "nothing";
}

// Returns the exit status so that a step can report and leave in one statement.
int Fail(const std::string& message) {
  PrintError("demo", message);
  return kExitFailed;
}

// Runs the four steps in order, each working on the catalogue.xml of the first, and stops at the
// first failure, leaving the files written so far in place. The libraries must be initialised by
// the caller, which also handles a _com_error raised in here.
int Demo(const std::string& folder) {
  const std::string xml = folder + "/catalogue.xml";
  const std::string html = folder + "/catalogue.html";
  // The newest built-in version: a schema table of the application's may add versions of its
  // own documents above it, which are no catalogue.
  const KvUQDFileVersion::FileVersion version = KvUQDFileVersion::Version500;
  std::printf("kvuxml demo: working in %s\n", folder.c_str());

  // 1. Write.
  Catalogue written = MakeSampleCatalogue(kSampleParts, kSampleSeed);
  if (!SaveCatalogue(Wide(xml).c_str(), version, written))
    return Fail("writing '" + xml + "' failed: check that the folder is writable");
  std::printf("  1. wrote     catalogue.xml: %zu parts, file version %ld, %ju bytes\n",
              written.parts.size(), static_cast<long>(version), FileSize(xml));

  // 2. Validate.
  KvUXMLSchemaValidatorQD validator;
  // The validator keeps its default schema directory; the one passed here serves the message for a
  // missing schema.
  const FileVerdict verdict = ValidateFile(validator, xml, DefaultSchemaDirectory());
  if (!verdict.valid) return Fail("the written file is not valid:\n" + verdict.line);
  KvUWideStringBuffer schema_name;
  KvUWideStringBuffer schema_path;
  std::string schema = "its schema";
  // This lookup serves the report alone, as validation has already succeeded. If either call
  // fails, the words "its schema" stand in for the path and the demo goes on.
  if (KvUXMLStream::GetVersionSchema(version, &schema_name) &&
      KvUResource::FindDataFile(L"schemas", schema_name.GetString(), &schema_path, 0))
    schema = AbsolutePath(Narrow(schema_path.GetString()));
  std::printf("  2. validated catalogue.xml against %s: valid, file version %ld\n", schema.c_str(),
              static_cast<long>(validator.GetFileVersion()));

  // 3. Read back and compare.
  Catalogue read;
  KvUWideStringBuffer error;
  if (!LoadCatalogue(Wide(xml).c_str(), &read, &error))
    return Fail("reading '" + xml + "' back failed: " + Narrow(error.GetString()));
  if (read != written)
    return Fail("the catalogue read back differs from the one written: " +
                FirstDifference(written, read));
  std::size_t faces = 0;
  std::size_t notes = 0;
  for (const Part& part : read.parts) {
    faces += part.faces.size();
    notes += part.note ? 1 : 0;
  }
  std::printf(
      "  3. read back catalogue.xml: %zu parts, %zu faces, %zu notes, every value equal to "
      "what was written\n",
      read.parts.size(), faces, notes);

  // 4. Transform.
  KvUWideStringBuffer stylesheet;
  // Unlike the schema lookup above, a miss here ends the demo, since the transformation needs the
  // style sheet's path.
  if (!KvUResource::FindDataFile(L"xslt", L"report.xsl", &stylesheet, 0))
    return Fail(
        "the style sheet xslt/report.xsl is not in the data directories; set KVUXML_DATA_DIR "
        "to the folder that holds xslt/");
  if (!KvUXSLTProcessor::TransformToFile(Wide(xml).c_str(), stylesheet.GetString(),
                                         Wide(html).c_str()))
    return Fail("transforming '" + xml + "' into '" + html + "' failed (see the lines above)");
  std::printf("  4. transformed catalogue.xml with %s into catalogue.html, %ju bytes\n",
              AbsolutePath(Narrow(stylesheet.GetString())).c_str(), FileSize(html));

  std::printf("Files:\n  %s\n  %s\n", xml.c_str(), html.c_str());
  return kExitOk;
}

}  // namespace

// All arguments are examined before a folder is made, so --help or a usage error leaves nothing on
// disk.
int RunDemo(const std::vector<std::string>& args) {
  std::vector<std::string> dirs;
  bool only_dirs = false;
  for (const std::string& arg : args) {
    if (!only_dirs && IsHelpOption(arg)) {
      std::fputs(kDemoUsage, stdout);
      return kExitOk;
    }
    // After "--" whatever follows is a directory, so "demo -- -x" works in the folder "-x". A lone
    // "-" counts as a directory even without it, because an option needs more than one character.
    if (!only_dirs && arg == "--") {
      only_dirs = true;
    } else if (!only_dirs && arg.size() > 1 && arg[0] == '-') {
      return UsageError("demo", "unknown option '" + arg + "'");
    } else {
      dirs.push_back(arg);
    }
  }
  // Counted after the loop, so a --help behind two directories still prints the help.
  if (dirs.size() > 1) return UsageError("demo", "expects at most one DIR");

  std::string folder;
  std::string error;
  const bool made =
      dirs.empty() ? MakeDefaultFolder(&folder, &error) : MakeFolder(dirs.front(), &folder, &error);
  if (!made) return Fail(error);

  KvUXMLCore::Initialise();
  KvUXSLTProcessor::Initialise();
  int status = kExitFailed;
  // Catching the COM error here lets control reach the Terminate calls below; Demo's own objects
  // are already destroyed by then.
  try {
    status = Demo(folder);
  } catch (const _com_error& e) {
    char code[16];
    // A failing code is negative and may be sign-extended where long has 64 bits. The mask keeps
    // the low 32, so 0xFFFFFFFF80070005 prints as 0x80070005, which with its terminator takes 11
    // of the 16 characters.
    std::snprintf(code, sizeof code, "0x%08lX",
                  static_cast<unsigned long>(e.Error()) & 0xFFFFFFFFul);
    status = Fail(std::string("COM error ") + code + ": " + Narrow(e.Description()));
  }
  // Shut down in the reverse order of initialisation, the processor before the core.
  KvUXSLTProcessor::Terminate();
  KvUXMLCore::Terminate();
  return status;
}

}  // namespace kvtool

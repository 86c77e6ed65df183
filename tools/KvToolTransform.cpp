// File: tools/KvToolTransform.cpp
// kvuxml transform: one XSLT transformation through the library's processor.

#include <kvcom/KvComSupport.h>
#include <kvuxml/KvUXMLCore.h>
#include <kvuxml/KvUXSLTProcessor.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "KvTool.h"

namespace kvtool {
namespace {

const char kTransformUsage[] =
    "Usage: kvuxml transform XML XSL OUT\n"
    "\n"
    "Applies the XSLT style sheet XSL to the file XML and writes the result as UTF-8 into\n"
    "OUT, which is replaced when it exists. OUT is only written when both files load and the\n"
    "transformation succeeds. The library's log lines, which tell why a step failed, go to\n"
    "standard error. Nothing is fetched over the network.\n"
    "\n"
    "Exit status: 0 when OUT was written, 1 when the transformation failed, 2 for a usage\n"
    "error.\n";

}  // namespace

int RunTransform(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (IsHelpOption(arg)) {
      std::fputs(kTransformUsage, stdout);
      return kExitOk;
    }
  }
  if (args.size() != 3) return UsageError("transform", "expects three arguments: XML XSL OUT");

  KvUXMLCore::Initialise();
  KvUXSLTProcessor::Initialise();
  bool written = false;
  try {
    written = KvUXSLTProcessor::TransformToFile(Wide(args[0]).c_str(), Wide(args[1]).c_str(),
                                                Wide(args[2]).c_str());
  } catch (const _com_error& e) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX",
                  static_cast<unsigned long>(e.Error()) & 0xFFFFFFFFul);
    PrintError("transform", std::string("COM error ") + code + ": " + Narrow(e.Description()));
  }
  KvUXSLTProcessor::Terminate();
  KvUXMLCore::Terminate();
  if (!written) {
    std::string reason = "see the log lines above";
    std::error_code error;
    const std::filesystem::path folder = std::filesystem::absolute(args[2], error).parent_path();
    if (!std::filesystem::is_directory(folder, error))
      reason = "the folder '" + folder.string() + "' does not exist";
    PrintError("transform", "transforming '" + args[0] + "' with '" + args[1] + "' into '" +
                                args[2] + "' failed: " + reason);
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace kvtool

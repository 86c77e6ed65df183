// File: examples/settings/settings_example.cpp
// The settings module end to end: with the application's schema table in force, writes the
// settings in file versions 1 and 2, validates both files against their own schemas, reads
// them back and checks the values and the version found from each file's schema location.
//
// Usage: settings_example DIR [TABLE]
// The files are written into DIR (created when missing). The table is TABLE when given, else the
// one the data directories hold (KVUXML_DATA_DIR=examples/settings/data). Exit status 0 when every
// step succeeded, 1 otherwise.
#include <kvutil/KvUServices.h>
#include <kvuxml/KvUXMLCore.h>
#include <kvuxml/KvUXMLSchemaValidatorQD.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "Settings.h"

namespace {

std::wstring Wide(const std::string& text) {
  return KvUUtf8::ToWide(text.c_str());
}

std::string Narrow(const std::wstring& text) {
  return KvUUtf8::ToUtf8(text.c_str());
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "settings_example: %s\n", message.c_str());
  return 1;
}

int Run(const std::string& dir, const char* table) {
  KvUStringBuffer message;
  if (table && !KvUXMLStream::LoadSchemaTable(Wide(table).c_str(), &message))
    return Fail(message.Str());
  KvUStringBuffer file;
  KvUXMLStream::GetSchemaTableFile(&file);
  if (file.Str().empty()) {
    KvUXMLStream::GetSchemaTableMessage(&message);
    return Fail("the settings schema table is not in force" +
                (message.Str().empty() ? std::string(": no schemas/schema-table.txt in the data "
                                                     "directories (set KVUXML_DATA_DIR)")
                                       : ": " + message.Str()));
  }
  std::printf("schema table: %s\n", file.Str().c_str());
  std::error_code code;
  std::filesystem::create_directories(dir, code);
  if (code) return Fail("cannot create the folder " + dir + ": " + code.message());

  Settings settings;
  settings.user = L"Zo\u00eb M\u00fcller";
  settings.language = L"de-CH";
  settings.autosave = true;
  settings.autosave_minutes = 15;
  settings.zoom = 1.25;
  settings.recent_files = {L"/home/zoe/Entw\u00fcrfe/Br\u00fccke.kvx", L"/srv/share/a&b <1>.kvx"};

  for (const KvUQDFileVersion::FileVersion version : {kSettingsVersion1, kSettingsVersion2}) {
    const std::string path = dir + "/settings-" + std::to_string(version) + ".xml";
    const Settings expected = version == kSettingsVersion1 ? AsVersion1(settings) : settings;
    Settings written = settings;
    if (!SaveSettings(Wide(path).c_str(), version, written))
      return Fail("writing " + path + " failed");

    KvUXMLSchemaValidatorQD validator;
    const KvUXMLSchemaValidator::ValidationResult result =
        validator.ValidateURL(Wide(path).c_str());
    if (result != KvUXMLSchemaValidator::ResultValid)
      return Fail(path + " is not valid (result " + std::to_string(result) + ", line " +
                  std::to_string(validator.GetErrorLine()) +
                  "): " + Narrow(validator.GetErrorMessage()));
    if (validator.GetFileVersion() != version)
      return Fail(path + ": the validator found version " +
                  std::to_string(validator.GetFileVersion()));

    Settings read;
    KvUQDFileVersion::FileVersion found = KvUQDFileVersion::NoVersion;
    KvUWideStringBuffer error;
    if (!LoadSettings(Wide(path).c_str(), &read, &found, &error))
      return Fail("reading " + path + " back failed: " + Narrow(error.Str()));
    if (found != version)
      return Fail(path + ": the read stream found version " + std::to_string(found));
    if (read != expected) return Fail(path + ": the settings read back differ from those written");
    std::printf("version %d: wrote, validated against %s and read back %s\n",
                static_cast<int>(version), Narrow(validator.GetSchemaURI()).c_str(), path.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fputs("Usage: settings_example DIR [TABLE]\n", stderr);
    return 2;
  }
  KvUXMLCore::Initialise();
  KvUOption::SetBoolean("general.xml.validate", true);
  const int status = Run(argv[1], argc == 3 ? argv[2] : nullptr);
  KvUXMLCore::Terminate();
  return status;
}

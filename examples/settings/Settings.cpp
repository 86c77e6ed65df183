// File: examples/settings/Settings.cpp
// The settings document's one serialisation routine, used both ways and for both versions.
#include "Settings.h"

#include <kvuxml/KvUXMLDOMReadStream.h>
#include <kvuxml/KvUXMLDOMWriteStream.h>

#include <utility>

namespace {

bool IsReading(KvUXMLDOMStream* stream) {
  return stream->GetMode() == KvUXMLDOMStream::ModeRead;
}

// The text is lent to a buffer of the stream's type for the call and taken back after it.
bool WideAttribute(KvUXMLDOMStream* stream, const wchar_t* name, std::wstring* value) {
  KvUWideStringBuffer text;
  text.Str().swap(*value);
  const bool done = stream->AttributeReq(name, &text);
  // Swapped back whatever the call answered, so a refusal never leaves the caller's string
  // exchanged for the empty buffer.
  text.Str().swap(*value);
  return done;
}

bool Element(KvUXMLDOMStream* stream, const wchar_t* name) {
  return stream->BeginElement(name, false);
}

bool SerializeRecent(KvUXMLDOMStream* stream, std::vector<std::wstring>* files) {
  if (!Element(stream, L"recent")) return false;
  KvUWideStringBuffer text;
  if (IsReading(stream)) {
    files->clear();
    KvUWideStringBuffer child;
    // BeginUnknownElement answers false both after the last child and on an error, which is why
    // the error code is checked after the loop. A child with another name is passed over, but
    // still closed under its own name to keep begin and end calls paired.
    while (stream->BeginUnknownElement(&child)) {
      if (child.Str() == L"file") {
        if (!stream->CharacterDataReq(&text)) return false;
        files->push_back(text.Str());
      }
      if (!stream->EndElement(child)) return false;
    }
    if (stream->GetErrorCode() != 0) return false;
  } else {
    for (std::wstring& file : *files) {
      text.Str() = file;
      if (!Element(stream, L"file") || !stream->CharacterDataReq(&text) ||
          !stream->EndElement(L"file"))
        return false;
    }
  }
  return stream->EndElement(L"recent");
}

}  // namespace

// Zoom is compared by value: 0.0 equals -0.0, and settings whose zoom is NaN differ even from
// themselves.
bool operator==(const Settings& a, const Settings& b) {
  return a.user == b.user && a.language == b.language && a.autosave == b.autosave &&
         a.autosave_minutes == b.autosave_minutes && a.zoom == b.zoom &&
         a.recent_files == b.recent_files;
}

// The language goes back to the default and not to an empty string, because reading a version 1
// file starts from default settings: "de-CH" written in version 1 is read back as "en".
Settings AsVersion1(Settings settings) {
  const Settings defaults;
  settings.language = defaults.language;
  settings.recent_files.clear();
  return settings;
}

bool SerializeSettings(KvUXMLDOMStream* stream, Settings* settings) {
  const bool version2 = static_cast<std::int32_t>(stream->GetVersion()) >= kSettingsVersion2;
  // Resetting first gives the fields that a version 1 file lacks their defaults and drops old
  // values. If a later call fails, `settings` holds the defaults plus whatever was read up to
  // then.
  if (IsReading(stream)) *settings = Settings();
  // The document element carries the schema location of the stream's version.
  if (!stream->BeginDocument(L"settings", true)) return false;
  if (!Element(stream, L"user") || !WideAttribute(stream, L"name", &settings->user) ||
      (version2 && !WideAttribute(stream, L"language", &settings->language)) ||
      !stream->EndElement(L"user"))
    return false;
  if (!Element(stream, L"autosave") || !stream->AttributeReq(L"enabled", &settings->autosave) ||
      !stream->AttributeReq(L"minutes", &settings->autosave_minutes) ||
      !stream->EndElement(L"autosave"))
    return false;
  if (!Element(stream, L"view") || !stream->AttributeReq(L"zoom", &settings->zoom) ||
      !stream->EndElement(L"view"))
    return false;
  if (version2 && !SerializeRecent(stream, &settings->recent_files)) return false;
  return stream->EndDocument(L"settings") && stream->GetErrorCode() == 0;
}

bool SaveSettings(const wchar_t* path, KvUQDFileVersion::FileVersion version, Settings& settings) {
  // A version the table in force does not know would be written without a schema location.
  if (!KvUXMLStream::GetVersionSchema(version, nullptr)) return false;
  KvUXMLDOMWriteStream stream;
  if (!stream.Open(path, version, nullptr)) return false;
  const bool written = SerializeSettings(&stream, &settings);
  // Closed on failure too, and before HasWriteFailed is asked, so the answer covers the whole life
  // of the stream.
  stream.Close();
  return written && !stream.HasWriteFailed();
}

bool LoadSettings(const wchar_t* path, Settings* settings, KvUQDFileVersion::FileVersion* version,
                  KvUWideStringBuffer* error) {
  KvUXMLDOMReadStream stream;
  // When Open fails, SerializeSettings does not run and `settings` keeps its former content.
  const bool read = stream.Open(path, false) && SerializeSettings(&stream, settings);
  // Set on failure as well, so a caller must look at the result before relying on it.
  if (version) *version = stream.GetVersion();
  if (!read && error) stream.GetErrorString(error);
  stream.Close();
  return read;
}

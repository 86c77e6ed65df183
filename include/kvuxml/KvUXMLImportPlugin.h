// File: kvuxml/KvUXMLImportPlugin.h
// The base of plugins that load XML files: OpenURL opens the file on a read stream and turns a
// rejected or unreadable file into a log line, a message for the user and a plugin status.
#pragma once

#include <kvcom/KvExport.h>
#include <kvodyplugin/KvOpPlugin.h>

class KvUXMLDOMReadStream;

class KV_EXPORT KvUXMLImportPlugin : public KvOpExportPlugin {
 public:
  KvUXMLImportPlugin() = default;
  // The values go unchanged to the framework's base.
  KvUXMLImportPlugin(unsigned int type, const char* name, int version)
      : KvOpExportPlugin(type, name, version) {}
  KvUXMLImportPlugin(const KvUXMLImportPlugin& other) = default;
  KvUXMLImportPlugin(KvUXMLImportPlugin&& other) = default;
  KvUXMLImportPlugin& operator=(const KvUXMLImportPlugin& other) = default;
  KvUXMLImportPlugin& operator=(KvUXMLImportPlugin&& other) = default;
  ~KvUXMLImportPlugin() override;

 protected:
  // Opens `url` on `stream` with validation (when the stream has a validator). ExportRejected
  // for an unknown format, a missing schema or an invalid file, ExportFailed for a file that
  // cannot be parsed; each logged as "<name>: XML ..." and, when the stream has a message,
  // reported to `progress` (null: not reported). ExportOK otherwise, also when the stream holds
  // another error: its next call then answers false.
  KvOpPlugin::ExportStatus OpenURL(KvUXMLDOMReadStream* stream, const wchar_t* url,
                                   const char* name, KvOpProgress* progress);
};

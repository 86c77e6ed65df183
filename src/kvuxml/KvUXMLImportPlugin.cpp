// File: kvuxml/KvUXMLImportPlugin.cpp
// Opening an import plugin's XML file and classifying the failure.
#include <kvutil/KvUServices.h>
#include <kvuxml/KvUXMLDOMReadStream.h>
#include <kvuxml/KvUXMLImportPlugin.h>

KvUXMLImportPlugin::~KvUXMLImportPlugin() = default;

KvOpPlugin::ExportStatus KvUXMLImportPlugin::OpenURL(KvUXMLDOMReadStream* stream,
                                                     const wchar_t* url, const char* name,
                                                     KvOpProgress* progress) {
  // The answer is the error code, read next.
  (void)stream->Open(url, false);

  const char* format = nullptr;
  KvOpPlugin::ExportStatus status = KvOpPlugin::ExportOK;
  switch (stream->GetErrorCode()) {
    case KvUXMLDOMStream::UnknownFormat:
      format = "%s: XML format unknown";
      status = KvOpPlugin::ExportRejected;
      break;
    case KvUXMLDOMStream::SchemaNotFound:
      format = "%s: XML schema not found";
      status = KvOpPlugin::ExportRejected;
      break;
    case KvUXMLDOMStream::NotValid:
      format = "%s: XML not valid";
      status = KvOpPlugin::ExportRejected;
      break;
    case KvUXMLDOMStream::ParsingFailed:
      format = "%s: XML parsing failed";
      status = KvOpPlugin::ExportFailed;
      break;
    default:
      return KvOpPlugin::ExportOK;
  }

  KvUError::Log(format, name ? name : "");
  KvUWideStringBuffer message;
  stream->GetErrorString(&message);
  // A host without a progress reporter still gets the log line and the status.
  if (!message.IsEmpty() && progress) (void)progress->ReportMessage(0, message.GetString(), true);
  return status;
}

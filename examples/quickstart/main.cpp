// File: examples/quickstart/main.cpp
// A complete program: starts the library, writes a small file of file version 500, reads it
// back with validation on, and shows how a failure is reported.
// Usage: quickstart [FILE]   (default: quickstart.xml in the current folder)
// Exit status: 0 when every step worked, 1 otherwise.
#include <kvutil/KvUServices.h>  // KvUOption
#include <kvutil/KvUStrings.h>
#include <kvuxml/KvUXMLCore.h>
#include <kvuxml/KvUXMLDOMReadStream.h>
#include <kvuxml/KvUXMLDOMWriteStream.h>

#include <cstdint>
#include <cstdio>
#include <string>

// What the program keeps in its file.
struct Catalogue {
  KvUWideStringBuffer units{L"mm"};
  KvUWideStringBuffer name;
  std::int32_t revision = 0;
};

// One routine for both directions: on a write stream it writes the values, on a read stream
// it fills them from the file. Every call answers false once something failed.
bool Serialize(KvUXMLDOMStream* stream, Catalogue* catalogue) {
  KvUWideStringBuffer file(L"quickstart.xml"), folder(L".");
  return stream->BeginDocument(L"exchange", true) &&
         stream->AttributeReq(L"units", &catalogue->units) &&
         stream->AttributeReq(L"filename", &file) && stream->AttributeReq(L"filepath", &folder) &&
         stream->BeginElement(L"catalogue", false) &&
         stream->AttributeReq(L"name", &catalogue->name) &&
         stream->AttributeReq(L"revision", &catalogue->revision) &&
         stream->EndElement(L"catalogue") && stream->EndDocument(L"exchange");
}

// Prints a read stream's first failure: its code and its message.
void Report(const std::string& path, const KvUXMLDOMReadStream& stream) {
  KvUWideStringBuffer message;
  stream.GetErrorString(&message);
  std::fprintf(stderr, "%s: error %d: %s\n", path.c_str(), static_cast<int>(stream.GetErrorCode()),
               KvUUtf8::ToUtf8(message.GetString()).c_str());
}

bool Save(const std::string& path, Catalogue* catalogue) {
  KvUXMLDOMWriteStream stream;
  // The file version chooses the schema the file names (and so what it may contain).
  if (!stream.Open(KvUUtf8::ToWide(path.c_str()).c_str(), KvUQDFileVersion::Version500, nullptr)) {
    std::fprintf(stderr, "%s: cannot be created\n", path.c_str());
    return false;
  }
  const bool written = Serialize(&stream, catalogue);
  // Close replaces an earlier file only with a whole document (every element ended, no call
  // refused, every write done); otherwise the earlier file stays and HasWriteFailed() says so.
  stream.Close();
  return written && !stream.HasWriteFailed();
}

// The code of the first failure, NoError (0) when the file was read.
KvUXMLDOMStream::ErrorCode Load(const std::string& path, Catalogue* catalogue) {
  KvUXMLDOMReadStream stream;  // validates on Open: the option is on (see main)
  if (stream.Open(KvUUtf8::ToWide(path.c_str()).c_str(), false) && Serialize(&stream, catalogue))
    std::printf("%s: file version %d\n", path.c_str(), static_cast<int>(stream.GetVersion()));
  else
    Report(path, stream);
  stream.Close();
  return stream.GetErrorCode();
}

int main(int argc, char** argv) {
  const std::string path = argc > 1 ? argv[1] : "quickstart.xml";
  KvUXMLCore::Initialise();                             // once, on the thread that uses the streams
  KvUOption::SetBoolean("general.xml.validate", true);  // read streams validate first

  Catalogue written;
  written.name.SetString(L"Fl\u00fcgelmuttern");
  written.revision = 7;
  Catalogue read;
  bool ok = Save(path, &written) && Load(path, &read) == KvUXMLDOMStream::NoError &&
            read.name.Str() == written.name.Str() && read.revision == written.revision;
  if (ok) std::printf("%s: written and read back\n", path.c_str());

  // A file that breaks its schema is refused before anything is read from it.
  const std::string bad = path.substr(0, path.rfind(".xml")) + "-broken.xml";
  if (std::FILE* f = std::fopen(bad.c_str(), "w")) {
    std::fputs(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<exchange xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"\n"
        "  xsi:noNamespaceSchemaLocation=\"schemas/kvuxml-500.xsd\"\n"
        "  units=\"mm\" filename=\"a.xml\" filepath=\".\">\n"
        "  <catalogue name=\"x\" revision=\"many\"/>\n"
        "</exchange>\n",
        f);
    std::fclose(f);
  }
  Catalogue ignored;
  // Error 9 (NotValid), with the line, the column and the reason.
  if (Load(bad, &ignored) != KvUXMLDOMStream::NotValid) ok = false;

  KvUXMLCore::Terminate();
  return ok ? 0 : 1;
}

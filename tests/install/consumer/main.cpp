// File: tests/install/consumer/main.cpp
// A program built against an installed kvuxml: one serialisation routine writes a file and
// reads it back, and the validator checks the file against the installed schemas.
// Usage: consumer FILE; exit status 0 when every step worked. Prints the data directory used.

#include <kvutil/KvUServices.h>
#include <kvutil/KvUStrings.h>
#include <kvuxml/KvUXMLCore.h>
#include <kvuxml/KvUXMLDOMReadStream.h>
#include <kvuxml/KvUXMLDOMWriteStream.h>
#include <kvuxml/KvUXMLSchemaValidatorQD.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

struct Record {
  std::int32_t revision = 0;
  KvUWideStringBuffer name;
};

bool Serialize(KvUXMLDOMStream* stream, Record* record) {
  return stream->BeginDocument(L"exchange", true) && stream->BeginElement(L"catalogue", false) &&
         stream->AttributeReq(L"name", &record->name) &&
         stream->AttributeReq(L"revision", &record->revision) && stream->EndElement(L"catalogue") &&
         stream->EndDocument(L"exchange");
}

int Fail(const char* step) {
  std::fprintf(stderr, "consumer: %s failed\n", step);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return Fail("usage");
  const std::wstring path = KvUUtf8::ToWide(argv[1]);
  KvUXMLCore::Initialise();

  Record written;
  written.revision = 42;
  written.name.SetString(L"Fl\u00fcgelmutter");
  KvUXMLDOMWriteStream out;
  if (!out.Open(path.c_str(), KvUQDFileVersion::Version75, nullptr)) return Fail("open to write");
  if (!Serialize(&out, &written)) return Fail("write");
  out.Close();
  if (out.HasWriteFailed()) return Fail("close");

  KvUXMLSchemaValidatorQD validator;
  if (validator.ValidateURL(path.c_str()) != KvUXMLSchemaValidator::ResultValid)
    return Fail("validate");
  if (validator.GetFileVersion() != KvUQDFileVersion::Version75) return Fail("file version");

  Record read;
  KvUXMLDOMReadStream in;
  if (!in.Open(path.c_str(), true) || !Serialize(&in, &read)) return Fail("read");
  in.Close();
  if (read.revision != written.revision || read.name.Str() != written.name.Str())
    return Fail("compare");

  KvUXMLCore::Terminate();
  std::printf("consumer: wrote, validated and read back %s\n", argv[1]);
  std::printf("consumer: data directory %s\n", KvUResource::GetDataDirectory().c_str());
  return 0;
}

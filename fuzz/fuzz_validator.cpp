// File: fuzz_validator.cpp
// Bytes as an instance document, validated against the shipped schema it names, first by the
// versioned validator itself and then by a read stream with validation on. What must hold for
// any input: the result is one the validator can give, the error fields describe an error
// exactly when the file is not valid, the file version is the schema location's, the read
// stream maps the result to its code, no message holds the secret file's text, and the locale
// comes back.
#include <kvcom/KvComSupport.h>
#include <kvutil/KvUServices.h>
#include <kvuxml/KvUXMLDOMReadStream.h>
#include <kvuxml/KvUXMLSchemaValidatorQD.h>

#include <string>

#include "KvFuzzSupport.h"

namespace {

void Run(const std::uint8_t* data, std::size_t size) {
  const std::wstring path = kvfuzz::WriteScratchFile("input.xml", data, size);
  KvUXMLSchemaValidatorQD validator;
  const auto result = validator.ValidateURL(path.c_str());
  KVFUZZ_CHECK(result == KvUXMLSchemaValidator::ResultValid ||
                   result == KvUXMLSchemaValidator::ResultWarnings ||
                   result == KvUXMLSchemaValidator::ResultSchemaNotFound ||
                   result == KvUXMLSchemaValidator::ResultNotValid,
               "result %d", static_cast<int>(result));
  const std::wstring message = validator.GetErrorMessage() ? validator.GetErrorMessage() : L"";
  if (result == KvUXMLSchemaValidator::ResultNotValid) {
    KVFUZZ_CHECK(validator.GetErrorCode() < 0, "not valid with code %ld", validator.GetErrorCode());
    KVFUZZ_CHECK(!message.empty(), "not valid without a message");
    KVFUZZ_CHECK(validator.GetErrorLine() >= 0 && validator.GetErrorColumn() >= 0, "position %d:%d",
                 validator.GetErrorLine(), validator.GetErrorColumn());
  } else {
    KVFUZZ_CHECK(validator.GetErrorCode() == 0 && message.empty() &&
                     validator.GetErrorLine() == 0 && validator.GetErrorColumn() == 0,
                 "error fields set for result %d: %ls", static_cast<int>(result), message.c_str());
  }
  kvfuzz::CheckNoSecret(message, "the validator's message");
  const wchar_t* uri = validator.GetSchemaURI();
  KVFUZZ_CHECK(validator.GetFileVersion() == KvUXMLStream::GetSchemaVersion(uri ? uri : L""),
               "file version of %ls", uri ? uri : L"(null)");
  kvfuzz::CheckLocale("ValidateURL");

  // The read stream validates the same file again and must come to the same verdict.
  KvUOption::SetBoolean("general.xml.validate", true);
  KvUXMLDOMReadStream stream;
  const bool opened = stream.Open(path.c_str(), false);
  const auto code = stream.GetErrorCode();
  switch (result) {
    case KvUXMLSchemaValidator::ResultSchemaNotFound:
      KVFUZZ_CHECK(!opened && code == KvUXMLDOMStream::SchemaNotFound, "code %d", code);
      break;
    case KvUXMLSchemaValidator::ResultNotValid:
      KVFUZZ_CHECK(!opened && code == KvUXMLDOMStream::NotValid, "code %d", code);
      break;
    default:
      KVFUZZ_CHECK(opened || code == KvUXMLDOMStream::ParsingFailed ||
                       code == KvUXMLDOMStream::UnknownFileVersion,
                   "a valid file failed with code %d", code);
      break;
  }
  KvUWideStringBuffer stream_message;
  stream.GetErrorString(&stream_message);
  if (code == KvUXMLDOMStream::NotValid) {
    KVFUZZ_CHECK(stream_message.Str().rfind(L"The XML file is invalid.\n\nLine ", 0) == 0,
                 "message %ls", stream_message.GetString());
  }
  kvfuzz::CheckNoSecret(stream_message.Str(), "the read stream's message");
  stream.Close();
  kvfuzz::CheckLocale("the read stream");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return kvfuzz::RunInput(data, size, Run, "validation");
}

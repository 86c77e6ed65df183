// File: kvutil/KvUXMLDOMStream.h
// The element stream both XML streams implement: one serialisation routine of element,
// attribute and character-data calls reads a file or writes one. Also the counted XML stream
// services.
#pragma once

#include <kvutil/KvUStrings.h>
#include <kvutil/KvUXMLStream.h>

#include <cstdint>

#pragma GCC visibility push(default)

class KvOpState;
class KvUNameDict;

class KvUXMLDOMStream {
 public:
  enum ErrorCode : std::int32_t {
    NoError = 0,
    ComError = 1,
    ComCallFailed = 2,
    RequiredAttributeNotFound = 3,
    RequiredCharacterDataNotFound = 4,
    AttributeConversionFailed = 5,
    CharacterDataConversionFailed = 6,
    UnknownFormat = 7,
    SchemaNotFound = 8,
    NotValid = 9,
    ParsingFailed = 10,
    UnknownFileVersion = 11,
    RequiredElementNotFound = 12,
    NoDocumentElement = 13,
    WrongRootElement = 14,
  };

  enum StreamMode : std::int32_t { ModeRead = 0, ModeWrite = 1 };

  KvUXMLDOMStream() = default;
  KvUXMLDOMStream(const KvUXMLDOMStream&) = delete;
  KvUXMLDOMStream& operator=(const KvUXMLDOMStream&) = delete;

  // Virtual interface, in slot order. The destructor detaches the stream from its name
  // dictionary.
  virtual ~KvUXMLDOMStream();
  virtual StreamMode GetMode() const = 0;
  virtual const wchar_t* GetFilename() const = 0;
  virtual bool GetElementPath(KvUWideStringBuffer* path) = 0;
  virtual bool BeginDocument(const wchar_t* root, bool schema_location) = 0;
  virtual bool EndDocument(const wchar_t* root) = 0;
  virtual bool BeginElement(const wchar_t* name, bool optional) = 0;
  virtual bool BeginUnknownElement(KvUWideStringBuffer* name) = 0;
  // Both end the element as EndElement(const wchar_t*) does with the string's characters.
  virtual bool EndElement(const KvUWideStringBuffer& name);
  virtual bool EndElement(const KvUWideString& name);
  virtual bool EndElement(const wchar_t* name) = 0;

  virtual bool AttributeReq(const wchar_t* name, KvUWideStringBuffer* value) = 0;
  virtual bool AttributeReq(const wchar_t* name, KvUWideString* value) = 0;
  virtual bool AttributeReq(const wchar_t* name, KvUStringBuffer* value) = 0;
  virtual bool AttributeReq(const wchar_t* name, KvUString* value) = 0;
  virtual bool AttributeReq(const wchar_t* name, std::uint64_t* value) = 0;
  virtual bool AttributeReq(const wchar_t* name, std::int32_t* value) = 0;
  virtual bool AttributeReq(const wchar_t* name, double* value) = 0;
  virtual bool AttributeReq(const wchar_t* name, bool* value) = 0;

  virtual bool AttributeOpt(const wchar_t* name, KvUWideStringBuffer* value,
                            const wchar_t* def) = 0;
  virtual bool AttributeOpt(const wchar_t* name, KvUWideString* value, const wchar_t* def) = 0;
  virtual bool AttributeOpt(const wchar_t* name, KvUStringBuffer* value, const char* def) = 0;
  virtual bool AttributeOpt(const wchar_t* name, KvUString* value, const char* def) = 0;
  virtual bool AttributeOpt(const wchar_t* name, std::uint64_t* value, std::uint64_t def) = 0;
  virtual bool AttributeOpt(const wchar_t* name, std::int32_t* value, std::int32_t def) = 0;
  virtual bool AttributeOpt(const wchar_t* name, double* value, double def) = 0;
  virtual bool AttributeOpt(const wchar_t* name, bool* value, bool def) = 0;

  virtual bool CharacterDataReq(KvUWideStringBuffer* value) = 0;
  virtual bool CharacterDataReq(KvUWideString* value) = 0;
  virtual bool CharacterDataReq(std::int32_t* value) = 0;
  virtual bool CharacterDataReq(double* value) = 0;

  virtual bool CharacterDataOpt(KvUWideStringBuffer* value, const wchar_t* def) = 0;
  virtual bool CharacterDataOpt(KvUWideString* value, const wchar_t* def) = 0;
  virtual bool CharacterDataOpt(std::int32_t* value, std::int32_t def) = 0;
  virtual bool CharacterDataOpt(double* value, double def) = 0;

  // Records the first failure: a call on a stream that already holds an error keeps the first
  // code and message.
  void SetErrorCode(ErrorCode code, const KvUWideStringBuffer& message);
  void SetErrorCode(ErrorCode code, const KvUStringBuffer& message);  // narrow ASCII text
  // The recorded message as wide text, empty when none.
  void GetErrorString(KvUWideStringBuffer* message) const;
  ErrorCode GetErrorCode() const { return m_error_code; }
  KvUQDFileVersion::FileVersion GetVersion() const { return m_version; }
  KvOpState* GetState() const { return m_state; }

  // Counted start and stop of the module's DOM stream services.
  static void Initialise();
  static void Terminate();
  static bool IsInitialised();

 protected:
  KvUQDFileVersion::FileVersion m_version = KvUQDFileVersion::NoVersion;
  ErrorCode m_error_code = NoError;
  KvOpState* m_state = nullptr;

 private:
  friend class KvUNameDict;

  KvUWideStringBuffer m_error_message;
  KvUNameDict* m_name_dict = nullptr;  // the dictionary the stream is attached to, if any
};

// The module's SAX stream services: counted start and stop only.
class KvUXMLSAXStream {
 public:
  static void Initialise();
  static void Terminate();
  static bool IsInitialised();
};

#pragma GCC visibility pop

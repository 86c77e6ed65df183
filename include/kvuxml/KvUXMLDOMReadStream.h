// File: kvuxml/KvUXMLDOMReadStream.h
// The read stream: a file validated (when the option "general.xml.validate" is on), loaded into
// a parser document and walked by element name; text is turned into typed values. The first
// failure is kept as a code and a message, and every later call answers false.
#pragma once

#include <kvcom/KvExport.h>
#include <kvutil/KvUXMLDOMStream.h>

#include <cstdint>
#include <memory>

class KvOpState;

class KV_EXPORT KvUXMLDOMReadStream : public KvUXMLDOMStream {
 public:
  // Reads "general.xml.validate" once, here. With a host state the stream attaches itself to the
  // state's name dictionary.
  explicit KvUXMLDOMReadStream(KvOpState* state = nullptr);
  ~KvUXMLDOMReadStream() override;

  // Validates (unless `skip_validation` or the option is off), loads and finds the file
  // version. False with the error code and message set otherwise.
  [[nodiscard]] bool Open(const wchar_t* filename, bool skip_validation);
  [[nodiscard]] bool Open(const KvUWideString& filename, bool skip_validation);
  [[nodiscard]] bool Open(const KvUWideStringBuffer& filename, bool skip_validation);
  // The validation looks schema files up in `directory` from the next Open on ("schemas", in
  // the data directories, at first). Nothing to do when the option was off at construction.
  void SetSchemaDirectory(const wchar_t* directory);
  // Releases the document and restores the locale Open replaced. Keeps the error state.
  void Close();

  StreamMode GetMode() const override { return ModeRead; }
  // Null before the first Open, empty after Close.
  const wchar_t* GetFilename() const override { return m_filename.GetString(); }
  // Works also while the stream is in error.
  bool GetElementPath(KvUWideStringBuffer* path) override;
  bool BeginDocument(const wchar_t* root, bool schema_location) override;
  bool EndDocument(const wchar_t* root) override;
  bool BeginElement(const wchar_t* name, bool optional) override;
  bool BeginUnknownElement(KvUWideStringBuffer* name) override;
  using KvUXMLDOMStream::EndElement;
  bool EndElement(const wchar_t* name) override;

  bool AttributeReq(const wchar_t* name, KvUWideStringBuffer* value) override;
  bool AttributeReq(const wchar_t* name, KvUWideString* value) override;
  bool AttributeReq(const wchar_t* name, KvUStringBuffer* value) override;
  bool AttributeReq(const wchar_t* name, KvUString* value) override;
  bool AttributeReq(const wchar_t* name, std::uint64_t* value) override;
  bool AttributeReq(const wchar_t* name, std::int32_t* value) override;
  bool AttributeReq(const wchar_t* name, double* value) override;
  // A bool reads from an integer (true when not zero) or from the words "true" and "false".
  bool AttributeReq(const wchar_t* name, bool* value) override;

  bool AttributeOpt(const wchar_t* name, KvUWideStringBuffer* value, const wchar_t* def) override;
  bool AttributeOpt(const wchar_t* name, KvUWideString* value, const wchar_t* def) override;
  bool AttributeOpt(const wchar_t* name, KvUStringBuffer* value, const char* def) override;
  bool AttributeOpt(const wchar_t* name, KvUString* value, const char* def) override;
  bool AttributeOpt(const wchar_t* name, std::uint64_t* value, std::uint64_t def) override;
  bool AttributeOpt(const wchar_t* name, std::int32_t* value, std::int32_t def) override;
  bool AttributeOpt(const wchar_t* name, double* value, double def) override;
  bool AttributeOpt(const wchar_t* name, bool* value, bool def) override;

  bool CharacterDataReq(KvUWideStringBuffer* value) override;
  bool CharacterDataReq(KvUWideString* value) override;
  bool CharacterDataReq(std::int32_t* value) override;
  bool CharacterDataReq(double* value) override;

  bool CharacterDataOpt(KvUWideStringBuffer* value, const wchar_t* def) override;
  bool CharacterDataOpt(KvUWideString* value, const wchar_t* def) override;
  bool CharacterDataOpt(std::int32_t* value, std::int32_t def) override;
  bool CharacterDataOpt(double* value, double def) override;

 protected:
  virtual KvUQDFileVersion::FileVersion GetSchemaVersion(const wchar_t* location) const;
  virtual bool GetVersionSchema(KvUQDFileVersion::FileVersion version,
                                KvUWideStringBuffer* schema) const;

 private:
  struct Impl;

  bool FileVersion(KvUQDFileVersion::FileVersion* version);
  void FormatErrorMessage(ErrorCode code, KvUWideStringBuffer* message) const;
  void FormatValidationErrorMessage(KvUWideStringBuffer* message) const;
  void FormatUnknownFormatErrorMessage(KvUWideStringBuffer* message) const;
  void FormatSchemaNotFoundMessage(KvUWideStringBuffer* message) const;

  // One text as the parser answered it (KvUXMLDOMReadStream_impl.h).
  struct TextRead;
  // The bodies of the wide string buffer readers: false when a parser call failed.
  bool ReadAttributeText(const wchar_t* name, TextRead* text);
  bool ReadCharacterDataText(TextRead* text);
  // The text the other readers read, through the buffer readers when a derived stream
  // overrides them; true when a text was read.
  bool AttributeText(const wchar_t* name, TextRead* text);
  bool CharacterDataText(TextRead* text);

  // The typed readers' shared bodies: read the text through the wide string buffer readers (by
  // the virtual table) and convert it; `type_name` is the type as the messages name it.
  template <class T, class D>
  bool ReadAttributeOpt(const wchar_t* name, T* value, D def);
  template <class T>
  bool ReadAttributeReq(const wchar_t* name, T* value, const wchar_t* type_name);
  template <class T>
  bool ReadCharacterDataOpt(T* value, T def);
  template <class T>
  bool ReadCharacterDataReq(T* value, const wchar_t* type_name);

  KvUWideString m_filename;
  std::unique_ptr<Impl> m_pimpl;
  void* m_locale_hold = nullptr;  // the calling thread's hold of the "C" locale while open
  std::uint32_t m_skip_depth = 0;
};

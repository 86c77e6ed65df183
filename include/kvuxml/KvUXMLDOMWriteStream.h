// File: kvuxml/KvUXMLDOMWriteStream.h
// The write stream: each element, attribute and character-data call goes to an indented UTF-8
// file at once. No document is built in memory. The text goes to a temporary file beside the
// target, which Close renames over the target only when the document is whole and every write
// succeeded, so a failed, refused or interrupted save leaves the previous file as it was.
#pragma once

#include <kvcom/KvExport.h>
#include <kvutil/KvUXMLDOMStream.h>

#include <cstdint>
#include <memory>

class KvOpState;

class KV_EXPORT KvUXMLDOMWriteStream : public KvUXMLDOMStream {
 public:
  // With a host state the stream attaches itself to the state's name dictionary. Without
  // `keep_locale` the thread that calls Open works in the "C" locale until Close (or the
  // destruction); the process locale and other threads are not touched. With `keep_locale`
  // the stream never touches a locale.
  explicit KvUXMLDOMWriteStream(KvOpState* state = nullptr, bool keep_locale = false);
  ~KvUXMLDOMWriteStream() override;

  // Creates (or empties) the file and writes the declaration and, for a non-null style sheet,
  // the style-sheet instruction. False for a version below the earliest or a file that cannot
  // be created; the locale is then as before.
  [[nodiscard]] bool Open(const wchar_t* filename, KvUQDFileVersion::FileVersion version,
                          const wchar_t* stylesheet);
  [[nodiscard]] bool Open(const KvUWideString& filename, KvUQDFileVersion::FileVersion version,
                          const wchar_t* stylesheet);
  [[nodiscard]] bool Open(const KvUWideStringBuffer& filename,
                          KvUQDFileVersion::FileVersion version, const wchar_t* stylesheet);
  // Finishes a pending start tag, closes the file and restores the locale. The file replaces
  // the target only when the document element was written and ended, no call was refused, the
  // stream is not in error and every write succeeded; otherwise the previous file stays (none
  // is created where there was none), a line in the log says why, and HasWriteFailed answers
  // true. Elements still open are also warned of, and their end tags are not written.
  void Close();
  void SetFloatPrecision(std::int32_t precision) { m_float_precision = precision; }
  // A refused call (a wrong calling order, a name that is no XML name, an undeclared prefix, a
  // declaration of a reserved namespace, a repeated attribute, an attribute after the
  // element's content, an element deeper than KVXML::kMaxElementDepth below the document
  // element, a null value pointer) answers false, writes nothing and records its reason: the first
  // refusal is kept as the stream's error code and message. The calls after a refusal are written
  // as usual (Close then keeps the previous file); only an error set from outside (SetErrorCode)
  // stops every writer.
  // True once a write to the file has failed (disk full, I/O error): Close then keeps the
  // previous file and removes the temporary one. Also true after a Close that kept the previous
  // file because the document was incomplete or a call was refused (the reason is then the
  // stream's error message).
  bool HasWriteFailed() const;

  StreamMode GetMode() const override { return ModeWrite; }
  // Null before Open and after Close.
  const wchar_t* GetFilename() const override { return m_filename.GetString(); }
  bool GetElementPath(KvUWideStringBuffer* path) override;
  bool BeginDocument(const wchar_t* root, bool schema_location) override;
  bool EndDocument(const wchar_t* root) override;
  // Refused past the depth limit (KVXML::kMaxElementDepth levels below the document element).
  bool BeginElement(const wchar_t* name, bool optional) override;
  // Always false: a write stream has no unknown elements (logged).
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
  bool AttributeReq(const wchar_t* name, bool* value) override;

  // The default is never looked at: the value is written whatever it is. Typed values skip the
  // wide writers unless a derived class replaces the one they feed (AttributeOpt and
  // CharacterDataOpt for KvUWideStringBuffer), which then sees every one of them.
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
  // Fills `location` with the schema location of the stream's version; unchanged when the
  // version has no schema.
  virtual void MakeSchemaLocation(KvUWideStringBuffer* location);

 private:
  friend struct KvUXMLDOMWriteStreamSeam;  // tests look at the choice of paths
  // The output buffer, the open elements and what the checks of names and namespaces keep:
  // defined with the stream's code, so that they may change without changing this class.
  struct Impl;

  KvUWideString m_filename;  // the name given to Open; null before Open and after Close
  bool m_keep_locale = false;
  std::int32_t m_float_precision = 10;
  std::unique_ptr<Impl> m_pimpl;
};

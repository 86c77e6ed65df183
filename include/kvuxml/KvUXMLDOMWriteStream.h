// File: kvuxml/KvUXMLDOMWriteStream.h
// The write stream: each element, attribute and character-data call goes to an indented UTF-8
// file at once. No document is built in memory. The text goes to a temporary file beside the
// target, which Close renames over the target only when the document is whole and every write
// succeeded, so a failed, refused or interrupted save leaves the previous file as it was.
#pragma once

#include <kvcom/KvExport.h>
#include <kvutil/KvUArray.h>
#include <kvutil/KvUFileReplace.h>
#include <kvutil/KvUXMLDOMStream.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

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
  // element's content) answers false, writes nothing and records its reason: the first refusal
  // is kept as the stream's error code and message. The calls after a refusal are written as
  // usual (Close then keeps the previous file); only an error set from outside (SetErrorCode)
  // stops every writer.
  // True once a write to the file has failed (disk full, I/O error): Close then keeps the
  // previous file and removes the temporary one. Also true after a Close that kept the previous
  // file because the document was incomplete or a call was refused (the reason is then the
  // stream's error message).
  bool HasWriteFailed() const { return m_write_failed || m_save_discarded; }

  StreamMode GetMode() const override { return ModeWrite; }
  // Null before Open and after Close.
  const wchar_t* GetFilename() const override { return m_filename.GetString(); }
  bool GetElementPath(KvUWideStringBuffer* path) override;
  bool BeginDocument(const wchar_t* root, bool schema_location) override;
  bool EndDocument(const wchar_t* root) override;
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

  // The default is never looked at: the value is written whatever it is.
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

  // An element's tags at the depth of a slot, as UTF-8: the start tag's opening ("\n", the
  // indent, "<", the name), the end tag ("\n", the indent, "</", the name, ">"), then kTagCopy
  // bytes of padding, so that a tag is copied in one fixed-size move. Deeper than kMaxTagIndent
  // blanks the tags hold no line and indent.
  struct ElementTags {
    std::string bytes;
    std::uint32_t start_length = 0;
    std::uint32_t end_length = 0;
    std::uint32_t line_length = 0;  // "\n" and the indent at the end tag's start; 0 when deep
  };
  struct OpenElement {
    bool empty = true;
    // The slot keeps two names and their tags, the one in use and the one it held before:
    // elements of two names often take turns at one depth. Taking turns flips `current`.
    std::uint8_t current = 0;
    KvUWideString names[2];
    ElementTags tags[2];
    bool prefixed[2] = {false, false};  // the name has a colon
    KvUWideString& Name() { return names[current]; }
    const KvUWideString& Name() const { return names[current]; }
    ElementTags& Tags() { return tags[current]; }
    const ElementTags& Tags() const { return tags[current]; }
  };

  OpenElement& Top() { return m_element_stack[static_cast<std::size_t>(m_depth) - 1]; }
  // Sets `tags` to those of `name` in the slot at `depth`.
  void MakeTags(const KvUWideString& name, std::int32_t depth, ElementTags* tags) const;
  // Writes `length` bytes of a tag; `tag` can be read kTagCopy bytes far.
  void PutTag(const char* tag, std::size_t length) {
    if (length <= kTagCopy && kBufferSize - m_buffer_used >= kTagCopy) {
      std::memcpy(m_buffer.get() + m_buffer_used, tag, kTagCopy);
      m_buffer_used += length;
      return;
    }
    Put(tag, length);
  }
  bool BeginElementInner(const wchar_t* name, bool optional);
  // Ends a pending start tag, with "/>" while the element is empty and ">" otherwise.
  void FlushElement() {
    if (!m_start_tag_closed) CloseStartTag();
  }
  void CloseStartTag();
  void NewlineAndIndent();
  bool StringAttribute(const wchar_t* name, const wchar_t* value);
  bool StringAttribute(const wchar_t* name, const wchar_t* value, std::size_t length);
  bool StringAttribute(const wchar_t* name, const char* value);
  // A typed value's ASCII text (nothing in it needs escaping) as an attribute or as character
  // data: `format(out)` writes the text at `out`, at most kTypedTextSize bytes, and answers its
  // end. The usual case formats it straight into the buffer.
  template <class Format>
  bool TypedAttribute(const wchar_t* name, Format format);
  template <class Format>
  bool TypedCharacterData(Format format);
  bool StringCharacterData(const wchar_t* text);
  bool StringCharacterData(const wchar_t* text, std::size_t length);
  // " name" of an attribute, or false (nothing written) when the name is no XML name.
  bool PutAttributeName(const wchar_t* name);
  // Copies `name` to `out` (room for kNameReserve bytes) when it is an ASCII XML name without
  // a colon that fits, and answers the end of the copy; null otherwise, when the name needs the
  // long way.
  static char* CopyShortAsciiName(char* out, const wchar_t* name);
  // The fast path of an attribute: ` name="` in the buffer, with `room` bytes free after it,
  // for a short ASCII name that the start tag does not have yet (recorded for the repeat
  // check); answers where the value goes. Null when the name takes the long way
  // (AcceptAttribute), with `*repeated` set when the start tag already has it.
  inline char* BeginShortAttribute(const wchar_t* name, std::size_t room, bool* repeated);

  // Output through m_buffer; a failed write sets m_write_failed and drops what follows.
  void Put(const char* text, std::size_t length) {
    if (length > kBufferSize - m_buffer_used) return PutLong(text, length);
    std::memcpy(m_buffer.get() + m_buffer_used, text, length);
    m_buffer_used += length;
  }
  void PutLong(const char* text, std::size_t length);
  // Escaped UTF-8 of a value: wide text is escaped by KvUXMLStream::SanitiseTo straight into
  // the buffer, in pieces for a long one; narrow text that needs no escaping is copied as it
  // is, the rest goes through KvUXMLStream::Sanitise.
  void PutText(const wchar_t* text, std::size_t length);
  void PutText(const char* text);
  void Put(const KvUStringBuffer& text) { Put(text.GetString(), text.GetLength()); }
  void Put(char c) {
    if (m_buffer_used == kBufferSize) FlushBuffer();
    m_buffer[m_buffer_used++] = c;
  }
  void PutBlanks(std::int32_t count);
  // Writes `name` as UTF-8 when it is an XML name; false, and nothing written, otherwise.
  bool PutCheckedName(const wchar_t* name);
  void PutName(const wchar_t* name, std::size_t length);  // UTF-8, a name already checked
  void FlushBuffer();
  void StartWriteback();
  void NoteWriteFailure(int error);
  // Closes the file and moves the temporary over the target when `commit` and every write
  // succeeded; removes the temporary otherwise.
  void FinishFile(bool commit);
  // Why Close must keep the previous file: a refusal or error, elements still open, no document
  // element; recorded as the stream's error when none is. Empty when the document is complete.
  std::string UnsavedReason();
  void RestoreLocale();

  // True when an error set from outside the stream stops every writer; a refusal of the
  // stream's own does not.
  bool Stopped() const { return m_error_code != NoError && !m_refusal_recorded; }
  // Records the refusal of a call (only the first, as the base keeps the first error): `code`
  // and the text of resource `id`, default `format`, with up to three wide texts for its "%s".
  // Answers false.
  [[gnu::cold]] bool Refuse(ErrorCode code, const char* id, const wchar_t* format,
                            const wchar_t* a = L"", const wchar_t* b = L"", const wchar_t* c = L"");
  // The refusals of BeginElement before its name's prefix is looked at, and of character data.
  [[gnu::cold]] bool RefuseElement(const wchar_t* name);
  [[gnu::cold]] bool RefuseText();
  [[gnu::cold]] bool RefuseDepth(const wchar_t* name);  // past KVXML::kMaxElementDepth
  // A null value pointer, of an attribute `name` or (null name) of character data.
  [[gnu::cold]] bool RefuseNoValue(const wchar_t* name);
  [[gnu::cold]] bool RefuseRepeated(const wchar_t* name);  // an attribute the start tag already has
  // The name of the innermost open element, for messages.
  const wchar_t* TopName() const;
  // Checks the prefix of an element name with a colon against the namespaces in scope; false,
  // with the refusal recorded, when it is no qualified name, or its prefix is not declared or
  // reserved.
  bool CheckElementPrefix(const wchar_t* name);
  // Checks an attribute for the pending start tag: its name (an XML name with at most one
  // colon, a declared prefix, not yet on the start tag, also as namespace and local name) and,
  // for a namespace declaration, the namespace it binds. Records the name and the declaration
  // when it passes; false, with the refusal recorded, otherwise. One value is given: wide
  // (with its length) or narrow.
  bool AcceptAttribute(const wchar_t* name, const wchar_t* wide_value, std::size_t value_length,
                       const char* narrow_value);
  bool AcceptDeclaration(const wchar_t* name, std::size_t length, std::size_t colon,
                         const wchar_t* uri, std::size_t uri_length);
  // The namespace bound to `prefix`, with its length; null when none is.
  const wchar_t* FindNamespace(const wchar_t* prefix, std::size_t length,
                               std::size_t* uri_length) const;
  // Position of `name` among the start tag's attribute names, or -1.
  std::ptrdiff_t FindAttributeName(const wchar_t* name, std::size_t length) const;
  void IndexAttributeName(std::size_t index);
  void ClearStartTagNames() {
    m_short_count = 0;
    m_short_mask = 0;
    m_names_long_way = false;
    if (!m_attribute_names.empty()) ClearLongWayNames();
  }
  void ClearLongWayNames();
  // The usual attribute names (short ASCII, no colon, not "xmlns") are checked for repeats
  // where they stand in the output buffer, without a copy: `position` is where the name was
  // just written. LongWay when the names of the start tag have moved to the long way's list
  // (too many of them, or the buffer was written out), and for "xmlns".
  enum class ShortName { Recorded, Repeated, LongWay };
  ShortName RecordShortName(std::size_t position, std::size_t length) {
    const char* const buffer = m_buffer.get();
    const char* const name = buffer + position;
    // A default namespace declaration is checked the long way.
    if (length == 5 && std::memcmp(name, "xmlns", 5) == 0) return ShortName::LongWay;
    if (m_short_count == kLinearNames) {
      MoveShortNamesToLongWay();
      return ShortName::LongWay;
    }
    const unsigned bit =
        (static_cast<unsigned char>(name[0]) * 7u + static_cast<unsigned char>(name[length - 1]) +
         static_cast<unsigned>(length)) &
        63u;
    if ((m_short_mask >> bit) & 1u) {
      for (std::uint32_t i = 0; i < m_short_count; ++i) {
        const ShortNameAt& held = m_short_names[i];
        if (held.length == length && std::memcmp(buffer + held.position, name, length) == 0)
          return ShortName::Repeated;
      }
    }
    m_short_mask |= 1ull << bit;
    m_short_names[m_short_count++] = {static_cast<std::uint32_t>(position),
                                      static_cast<std::uint32_t>(length)};
    return ShortName::Recorded;
  }
  // Moves the short names recorded in the buffer into the long way's list; from then on every
  // name of the start tag takes the long way.
  void MoveShortNamesToLongWay();

  static constexpr std::size_t kBufferSize = 1 << 16;
  static constexpr std::size_t kNameReserve = 256;  // room a short ASCII name is written into
  static constexpr std::size_t kPiece = 1024;       // characters of a text escaped in one piece
  static constexpr std::size_t kTagCopy = 64;
  static constexpr std::size_t kTypedTextSize = 64;  // a float's text, the longest
  static constexpr std::int32_t kMaxTagIndent = 40;

  std::FILE* m_file = nullptr;
  KvUWideString m_filename;
  // The open elements are its first m_depth slots; the slots above keep the names of elements
  // closed before, so that a new element reuses their storage.
  KvUArray<OpenElement> m_element_stack;
  bool m_start_tag_closed = false;
  std::int32_t m_depth = 0;
  std::int32_t m_indent_width = 2;
  bool m_after_character_data = false;
  // The calling thread's hold of the "C" locale from Open to Close; null when none.
  void* m_locale_hold = nullptr;
  bool m_keep_locale = false;
  std::int32_t m_float_precision = 10;

  // Scratch texts reused by every call, so that writing allocates nothing once warm.
  KvUWideStringBuffer m_value_text;
  KvUStringBuffer m_utf8;

  std::unique_ptr<char[]> m_buffer;
  std::size_t m_buffer_used = 0;
  // The path Close renames the temporary over (symbolic links resolved), and the temporary.
  // An empty temporary path means the stream writes the target itself (a device or pipe).
  KvUFileReplace m_replace;  // the target and the temporary file that takes its place
  bool m_write_failed = false;
  bool m_save_discarded = false;  // Close kept the previous file: the document was incomplete
  int m_write_error = 0;          // errno of the first failed write
  // Bytes written to the temporary, and how many of them the disk was asked to take early, so
  // that the fsync of Close finds little left to do.
  std::uint64_t m_written = 0;
  std::uint64_t m_writeback_started = 0;
  bool m_root_done = false;         // the document element has been ended
  bool m_refusal_recorded = false;  // the error code is a refusal of the stream's own
  std::string m_document_refusal;   // the first refusal since Open (UTF-8), empty without one
  // The wide writers that typed attributes and typed text feed are the class's own: typed
  // values may skip them.
  bool m_direct_attributes = false;
  bool m_direct_text = false;

  // The attribute names of the pending start tag, their characters one after the other. Up to
  // kLinearNames they are compared one by one; past that an open-addressing table of their
  // positions (plus one) finds them. The storage stays from one start tag to the next.
  struct AttributeName {
    std::uint32_t offset;
    std::uint32_t length;
    std::uint32_t colon;  // position of the colon, 0 when there is none
  };
  static constexpr std::size_t kLinearNames = 32;
  struct ShortNameAt {
    std::uint32_t position;  // in m_buffer
    std::uint32_t length;
  };
  ShortNameAt m_short_names[kLinearNames] = {};
  std::uint32_t m_short_count = 0;
  std::uint64_t m_short_mask = 0;  // bit h of the short names' hashes h (0 to 63)
  bool m_names_long_way = false;
  std::wstring m_attribute_chars;
  std::vector<AttributeName> m_attribute_names;
  std::vector<std::uint32_t> m_attribute_table;
  // Namespace declarations in scope, outermost first: those of the open elements and of the
  // pending start tag. `depth` is the index of the element that declares it.
  struct Binding {
    std::uint32_t prefix_offset;
    std::uint32_t prefix_length;
    std::uint32_t uri_offset;
    std::uint32_t uri_length;
    std::int32_t depth;
  };
  std::wstring m_binding_chars;
  std::vector<Binding> m_bindings;
  int m_uncaught_at_open = 0;
};

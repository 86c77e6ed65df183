// File: KvRecordingStream.h
// An element stream for tests of code that drives any KvUXMLDOMStream: it keeps the attributes
// of the document element in memory (read mode) or records what is written (write mode), with
// a settable file version. Every document and attribute call is logged in order; operations it
// has no model for fail the test.
#pragma once

#include <gtest/gtest.h>
#include <kvutil/KvUXMLDOMStream.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kvtest {

class RecordingStream : public KvUXMLDOMStream {
 public:
  explicit RecordingStream(StreamMode mode,
                           KvUQDFileVersion::FileVersion version = KvUQDFileVersion::NoVersion)
      : m_mode(mode) {
    m_version = version;
  }

  std::map<std::wstring, std::wstring> attributes;             // read mode: what the element has
  std::vector<std::pair<std::wstring, std::wstring>> written;  // write mode: in call order
  std::vector<std::wstring> calls;  // "BeginDocument(exchange, 1)", "AttributeOpt(filename)", ...
  bool answer = true;               // what writes and the document calls answer
  bool broken = false;              // read mode: every attribute read fails

  StreamMode GetMode() const override { return m_mode; }
  const wchar_t* GetFilename() const override { return L""; }
  bool GetElementPath(KvUWideStringBuffer*) override { return Unexpected(); }
  bool BeginDocument(const wchar_t* root, bool schema_location) override {
    calls.push_back(std::wstring(L"BeginDocument(") + root + (schema_location ? L", 1)" : L", 0)"));
    return answer;
  }
  bool EndDocument(const wchar_t* root) override {
    calls.push_back(std::wstring(L"EndDocument(") + root + L")");
    return answer;
  }
  bool BeginElement(const wchar_t*, bool) override { return Unexpected(); }
  bool BeginUnknownElement(KvUWideStringBuffer*) override { return Unexpected(); }
  using KvUXMLDOMStream::EndElement;
  bool EndElement(const wchar_t*) override { return Unexpected(); }

  bool AttributeReq(const wchar_t* name, KvUWideStringBuffer* value) override {
    calls.push_back(std::wstring(L"AttributeReq(") + name + L")");
    if (m_mode == ModeRead) return Unexpected();
    written.emplace_back(name, value->GetString());
    return answer;
  }
  bool AttributeReq(const wchar_t*, KvUWideString*) override { return Unexpected(); }
  bool AttributeReq(const wchar_t*, KvUStringBuffer*) override { return Unexpected(); }
  bool AttributeReq(const wchar_t*, KvUString*) override { return Unexpected(); }
  bool AttributeReq(const wchar_t*, std::uint64_t*) override { return Unexpected(); }
  bool AttributeReq(const wchar_t*, std::int32_t*) override { return Unexpected(); }
  bool AttributeReq(const wchar_t*, double*) override { return Unexpected(); }
  bool AttributeReq(const wchar_t*, bool*) override { return Unexpected(); }

  // Write mode: records the value and ignores the default, as the write stream does.
  bool AttributeOpt(const wchar_t* name, KvUWideStringBuffer* value, const wchar_t* def) override {
    calls.push_back(std::wstring(L"AttributeOpt(") + name + L")");
    if (m_mode == ModeWrite) {
      written.emplace_back(name, value->GetString());
      return answer;
    }
    auto it = attributes.find(name);
    if (broken || it == attributes.end()) {
      value->SetString(def);
      return false;
    }
    value->SetString(it->second.c_str());
    return true;
  }
  bool AttributeOpt(const wchar_t*, KvUWideString*, const wchar_t*) override {
    return Unexpected();
  }
  bool AttributeOpt(const wchar_t*, KvUStringBuffer*, const char*) override { return Unexpected(); }
  bool AttributeOpt(const wchar_t*, KvUString*, const char*) override { return Unexpected(); }
  bool AttributeOpt(const wchar_t*, std::uint64_t*, std::uint64_t) override { return Unexpected(); }
  bool AttributeOpt(const wchar_t*, std::int32_t*, std::int32_t) override { return Unexpected(); }
  bool AttributeOpt(const wchar_t*, double*, double) override { return Unexpected(); }
  bool AttributeOpt(const wchar_t*, bool*, bool) override { return Unexpected(); }

  bool CharacterDataReq(KvUWideStringBuffer*) override { return Unexpected(); }
  bool CharacterDataReq(KvUWideString*) override { return Unexpected(); }
  bool CharacterDataReq(std::int32_t*) override { return Unexpected(); }
  bool CharacterDataReq(double*) override { return Unexpected(); }
  bool CharacterDataOpt(KvUWideStringBuffer*, const wchar_t*) override { return Unexpected(); }
  bool CharacterDataOpt(KvUWideString*, const wchar_t*) override { return Unexpected(); }
  bool CharacterDataOpt(std::int32_t*, std::int32_t) override { return Unexpected(); }
  bool CharacterDataOpt(double*, double) override { return Unexpected(); }

 private:
  bool Unexpected() {
    ADD_FAILURE() << "a stream operation without a use here was called";
    return false;
  }
  StreamMode m_mode;
};

}  // namespace kvtest

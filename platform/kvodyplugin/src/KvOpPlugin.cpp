// File: kvodyplugin/KvOpPlugin.cpp
// The plugin framework's base classes and value types.
#include <kvodyplugin/KvOpPlugin.h>

#include <cstring>

namespace {

// `text` without leading and trailing blanks (spaces, tabs, carriage returns).
std::string Trim(const char* begin, const char* end) {
  while (begin < end && (*begin == ' ' || *begin == '\t' || *begin == '\r')) ++begin;
  while (end > begin && (end[-1] == ' ' || end[-1] == '\t' || end[-1] == '\r')) --end;
  return std::string(begin, end);
}

}  // namespace

// An absent key, a null key and a key stored as false all answer false, so a caller cannot tell
// them apart.
bool KvUOptionSet::GetBoolean(const char* key) const {
  if (!key) return false;
  for (const auto& entry : m_values) {
    if (entry.first == key) return entry.second;
  }
  return false;
}

void KvUOptionSet::SetBoolean(const char* key, bool value) {
  if (!key) return;
  // Overwriting the existing entry keeps one entry per key, which GetBoolean relies on because it
  // stops at the first match.
  for (auto& entry : m_values) {
    if (entry.first == key) {
      entry.second = value;
      return;
    }
  }
  m_values.emplace_back(key, value);
}

void KvUData::SetBool(bool value) {
  Clear();
  m_type = TypeBool;
  m_int = value ? 1 : 0;
}

void KvUData::SetInt(std::int32_t value) {
  Clear();
  m_type = TypeInt;
  m_int = value;
}

void KvUData::SetDouble(double value) {
  Clear();
  m_type = TypeDouble;
  m_double = value;
}

void KvUData::SetText(const wchar_t* text) {
  Clear();
  m_type = TypeText;
  // Null text is stored as empty text, and the type is still TypeText.
  m_text.assign(text ? text : L"");
}

void KvOaPropertyVector::Set(const wchar_t* name, const KvUData& value) {
  // A null name is treated as the empty name here and in Find, so both reach the same property.
  const wchar_t* key = name ? name : L"";
  for (auto& property : m_properties) {
    if (property.first == key) {
      property.second = value;
      return;
    }
  }
  m_properties.emplace_back(key, value);
}

const KvUData* KvOaPropertyVector::Find(const wchar_t* name) const {
  const wchar_t* key = name ? name : L"";
  for (const auto& property : m_properties) {
    if (property.first == key) return &property.second;
  }
  return nullptr;
}

// Entries are merged into those already held: a repeated key, within one text or across calls,
// takes the last value.
void KvOpConfigParser::Parse(const char* text) {
  if (!text) return;
  const char* line = text;
  while (*line) {
    const char* end = std::strchr(line, '\n');
    if (!end) end = line + std::strlen(line);
    // The search is bounded by the line's end, so an equals sign on a later line is not picked up.
    // Only the first one splits: "a = b=c" gives key "a" and value "b=c".
    const char* equals = static_cast<const char*>(std::memchr(line, '=', end - line));
    std::string key = Trim(line, equals ? equals : end);
    // The key is already trimmed, so an indented "#" line is skipped too. The empty test must come
    // before key[0] is examined.
    if (equals && !key.empty() && key[0] != '#') {
      std::string value = Trim(equals + 1, end);
      bool replaced = false;
      for (auto& entry : m_values) {
        if (entry.first == key) {
          entry.second = value;
          replaced = true;
          break;
        }
      }
      if (!replaced) m_values.emplace_back(std::move(key), std::move(value));
    }
    // A last line without a line feed leaves end on the terminating zero; stepping past it would
    // read beyond the text.
    line = *end ? end + 1 : end;
  }
}

const char* KvOpConfigParser::GetValue(const char* key) const {
  if (!key) return nullptr;
  for (const auto& entry : m_values) {
    if (entry.first == key) return entry.second.c_str();
  }
  return nullptr;
}

KvOpProgress::~KvOpProgress() = default;

bool KvOpProgress::ReportMessage(int /*level*/, const wchar_t* /*message*/, bool /*show*/) {
  return true;
}

KvOpPlugin::KvOpPlugin(unsigned int type, const char* name, int version)
    : m_type(type), m_name(name ? name : ""), m_version(version) {}

KvOpPlugin::~KvOpPlugin() = default;

void KvOpPlugin::IGetDisplayName(KvUWideStringBuffer* name) {
  if (!name) return;
  name->SetString(KvUUtf8::ToWide(m_name.c_str()).c_str());
}

KvOpExportPlugin::~KvOpExportPlugin() = default;

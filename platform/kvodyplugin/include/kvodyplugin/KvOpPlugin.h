// File: kvodyplugin/KvOpPlugin.h
// The plugin framework's base classes (KvOpPlugin, KvOpExportPlugin), the host's progress
// reporter, and the small value types their hooks take. Every hook has a plain default, so a
// plugin overrides only what it uses.
#pragma once

#include <kvutil/KvUStrings.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#pragma GCC visibility push(default)

class KvOpState;

// ---------------------------------------------------------------------------------------------
// An intrusive reference-counted pointer: T provides AddRef() and Release(), and Release()
// deletes the object when its count reaches zero. Null is a valid value.
template <class T>
class KvUAutoRefPtr {
 public:
  KvUAutoRefPtr() = default;
  // Takes a new reference to `object` (may be null).
  explicit KvUAutoRefPtr(T* object) : m_object(object) {
    if (m_object) m_object->AddRef();
  }
  KvUAutoRefPtr(const KvUAutoRefPtr& other) : KvUAutoRefPtr(other.m_object) {}
  KvUAutoRefPtr(KvUAutoRefPtr&& other) noexcept : m_object(other.m_object) {
    other.m_object = nullptr;
  }
  KvUAutoRefPtr& operator=(KvUAutoRefPtr other) noexcept {
    std::swap(m_object, other.m_object);
    return *this;
  }
  ~KvUAutoRefPtr() { Reset(); }

  void Reset() {
    T* object = m_object;
    m_object = nullptr;
    if (object) object->Release();
  }
  T* Get() const { return m_object; }
  T* operator->() const { return m_object; }
  T& operator*() const { return *m_object; }
  explicit operator bool() const { return m_object != nullptr; }

 private:
  T* m_object = nullptr;
};

// ---------------------------------------------------------------------------------------------
// A plugin's options: boolean settings by key, reference counted (KvUAutoRefPtr). Unset keys
// are false.
class KvUOptionSet {
 public:
  KvUOptionSet() = default;
  KvUOptionSet(const KvUOptionSet&) = delete;
  KvUOptionSet& operator=(const KvUOptionSet&) = delete;

  void AddRef() { m_refs.fetch_add(1, std::memory_order_relaxed); }
  // Deletes the set when the last reference goes.
  void Release() {
    if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  int GetRefCount() const { return m_refs.load(); }

  bool GetBoolean(const char* key) const;
  void SetBoolean(const char* key, bool value);

 private:
  ~KvUOptionSet() = default;

  std::atomic<int> m_refs{0};
  std::vector<std::pair<std::string, bool>> m_values;
};

// ---------------------------------------------------------------------------------------------
// A parameter value: empty, a bool, an int32, a double or a wide text. Reading a value as
// another type answers the type's zero (or the empty text).
class KvUData {
 public:
  enum Type : std::int32_t {
    TypeEmpty = 0,
    TypeBool = 1,
    TypeInt = 2,
    TypeDouble = 3,
    TypeText = 4
  };

  KvUData() = default;
  Type GetType() const { return m_type; }
  void Clear() { *this = KvUData(); }
  void SetBool(bool value);
  void SetInt(std::int32_t value);
  void SetDouble(double value);
  void SetText(const wchar_t* text);  // null gives the empty text
  bool GetBool() const { return m_type == TypeBool && m_int != 0; }
  std::int32_t GetInt() const { return m_type == TypeInt ? m_int : 0; }
  double GetDouble() const { return m_type == TypeDouble ? m_double : 0.0; }
  const wchar_t* GetText() const { return m_type == TypeText ? m_text.c_str() : L""; }

 private:
  Type m_type = TypeEmpty;
  std::int32_t m_int = 0;
  double m_double = 0.0;
  std::wstring m_text;
};

// ---------------------------------------------------------------------------------------------
// Named values exchanged with the host's automation interface.
class KvOaPropertyVector {
 public:
  std::size_t GetCount() const { return m_properties.size(); }
  // Replaces the value of `name`, or appends it.
  void Set(const wchar_t* name, const KvUData& value);
  // The value of `name`, or null.
  const KvUData* Find(const wchar_t* name) const;
  const wchar_t* GetName(std::size_t i) const { return m_properties[i].first.c_str(); }
  const KvUData& GetValue(std::size_t i) const { return m_properties[i].second; }

 private:
  std::vector<std::pair<std::wstring, KvUData>> m_properties;
};

// ---------------------------------------------------------------------------------------------
// The host's configuration as "key=value" lines, as plugins receive it for their defaults.
class KvOpConfigParser {
 public:
  // Reads "key=value" lines; blanks around key and value are dropped, lines without "=" and
  // lines starting with "#" are ignored. A later key replaces an earlier one.
  void Parse(const char* text);
  // The value of `key`, or null.
  const char* GetValue(const char* key) const;

 private:
  std::vector<std::pair<std::string, std::string>> m_values;
};

// ---------------------------------------------------------------------------------------------
// The host's progress reporter: plugins hand it messages for the user.
class KvOpProgress {
 public:
  virtual ~KvOpProgress();
  // `level` 0 is an error, 1 a warning, 2 information; `show` asks the host to show the message
  // at once. Answers false when the user asked to stop. The default only answers true.
  virtual bool ReportMessage(int level, const wchar_t* message, bool show);
};

// ---------------------------------------------------------------------------------------------
// The base of every plugin. The hooks with the prefix I are called by the host.
class KvOpPlugin {
 public:
  // The result of an export (or, for import plugins, of loading a file).
  enum ExportStatus : std::int32_t {
    ExportOK = 0,        // done
    ExportFailed = 1,    // the file could not be read or written
    ExportRejected = 3,  // the file was read but is not acceptable (format, schema, validity)
  };

  KvOpPlugin() = default;
  // `type` is a set of host flags, `name` the plugin's internal name (copied; null gives the
  // empty text), `version` the plugin's interface version.
  KvOpPlugin(unsigned int type, const char* name, int version);
  KvOpPlugin(const KvOpPlugin&) = default;
  KvOpPlugin(KvOpPlugin&&) = default;
  KvOpPlugin& operator=(const KvOpPlugin&) = default;
  KvOpPlugin& operator=(KvOpPlugin&&) = default;

  // Virtual interface, in the host's slot order.
  virtual bool IsFilePlugin() const { return false; }
  virtual bool IsScenePropsPlugin() const { return false; }
  virtual ~KvOpPlugin();
  virtual void SetDefaultConfig(const KvOpConfigParser* /*config*/) {}
  // Null by default: the plugin has no options.
  virtual KvUAutoRefPtr<KvUOptionSet> GetOptionSet() { return KvUAutoRefPtr<KvUOptionSet>(); }
  virtual void PostLoadPlugin() {}
  virtual bool Activate() { return true; }
  virtual bool Deactivate() { return true; }
  virtual bool ShouldLogUsage() const { return false; }
  virtual void IAppInitialising() {}
  virtual void IAppTerminating() {}
  virtual void IStateCreated(KvOpState* /*state*/) {}
  virtual void IStateDestroyed(KvOpState* /*state*/) {}
  virtual void IDoCustomOption() {}
  virtual bool IHelpParameters() { return false; }
  // The name shown to the user; by default the internal name.
  virtual void IGetDisplayName(KvUWideStringBuffer* name);
  virtual int IGetNumParameters() const { return 0; }
  // The parameter's name, or null for an index without a parameter (all, by default).
  virtual const wchar_t* IGetParameter(int /*index*/, KvUData* /*value*/) { return nullptr; }
  virtual void IGetParameterId(int /*index*/, KvUStringBuffer* id) {
    if (id) id->SetEmptyString();
  }
  virtual bool IGetParameterEnabled(int /*index*/, KvUData* /*value*/) { return false; }
  virtual bool ISetParameter(int /*index*/, const KvUData& /*value*/) { return false; }

  unsigned int GetType() const { return m_type; }
  const char* GetName() const { return m_name.c_str(); }
  int GetInterfaceVersion() const { return m_version; }

 private:
  unsigned int m_type = 0;
  std::string m_name;
  int m_version = 0;
};

// ---------------------------------------------------------------------------------------------
// The base of plugins that write (export) or read (import) files.
class KvOpExportPlugin : public KvOpPlugin {
 public:
  KvOpExportPlugin() = default;
  KvOpExportPlugin(unsigned int type, const char* name, int version)
      : KvOpPlugin(type, name, version) {}
  KvOpExportPlugin(const KvOpExportPlugin&) = default;
  KvOpExportPlugin(KvOpExportPlugin&&) = default;
  KvOpExportPlugin& operator=(const KvOpExportPlugin&) = default;
  KvOpExportPlugin& operator=(KvOpExportPlugin&&) = default;
  ~KvOpExportPlugin() override;

  bool ShouldLogUsage() const override { return true; }
  virtual void GetCOMOptionsQD5(KvOaPropertyVector* /*options*/) {}
  virtual void SetCOMOptionsQD5(const KvOaPropertyVector* /*options*/) {}
  virtual void IGetUserString(KvUWideStringBuffer* text) {
    if (text) text->SetEmptyString();
  }
  virtual void IGetFormatName(KvUWideStringBuffer* name) {
    if (name) name->SetEmptyString();
  }
  virtual void IGetFormatSuffix(KvUWideStringBuffer* suffix) {
    if (suffix) suffix->SetEmptyString();
  }
  virtual bool ICanExport(unsigned int /*flags*/, KvOpState* /*state*/) { return false; }
  // ExportFailed by default: nothing was written.
  virtual ExportStatus IExport(unsigned int /*flags*/, KvOpState* /*state*/,
                               KvOpProgress* /*progress*/, const KvUWideString* /*filename*/) {
    return ExportFailed;
  }
  virtual bool IDialog(unsigned int /*flags*/, KvOpState* /*state*/) { return false; }
  virtual void IBeginContext(KvOpState* /*state*/) {}
  virtual unsigned int IGetContextState(KvOpState* /*state*/) { return 0; }
  virtual void IEndContext(KvOpState* /*state*/) {}
  virtual bool IHelpExport() { return false; }
};

#pragma GCC visibility pop

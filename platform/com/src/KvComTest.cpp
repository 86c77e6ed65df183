// File: KvComTest.cpp
// Fault injection for object creation and interface methods, and the platform trace.
#include <kvcom/KvComTest.h>

#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace {

struct Fault {
  HRESULT hr = S_OK;
  int from_call = 1;
  int count = 1;  // -1: for ever
  int calls = 0;  // attempts seen since the fault was armed
};

struct FaultTable {
  std::mutex mutex;
  std::vector<std::pair<CLSID, Fault>> creations;
  std::map<std::string, Fault> methods;
};

FaultTable& Faults() {
  static FaultTable* table = new FaultTable;  // lives until exit
  return *table;
}

// Number of armed faults; the check points read it with one relaxed load.
std::atomic<int> g_armed{0};

Fault MakeFault(HRESULT hr, int from_call, int count) {
  Fault fault;
  fault.hr = hr;
  fault.from_call = from_call < 1 ? 1 : from_call;
  fault.count = count < 0 ? -1 : count;
  return fault;
}

// Counts one attempt; answers the injected code for it, or S_OK. `spent` is set once the
// fault can fire no more.
HRESULT Attempt(Fault& fault, bool* spent) {
  ++fault.calls;
  const bool fires = fault.calls >= fault.from_call &&
                     (fault.count < 0 || fault.calls < fault.from_call + fault.count);
  *spent = fault.count >= 0 && fault.calls >= fault.from_call + fault.count - 1;
  return fires ? fault.hr : S_OK;
}

}  // namespace

namespace KvComFault {

void FailCreate(const CLSID& clsid, HRESULT hr, int from_call, int count) {
  FaultTable& table = Faults();
  std::lock_guard<std::mutex> lock(table.mutex);
  const Fault fault = MakeFault(hr, from_call, count);
  for (auto& entry : table.creations) {
    if (entry.first == clsid) {
      entry.second = fault;
      return;
    }
  }
  if (fault.count == 0) return;
  table.creations.emplace_back(clsid, fault);
  g_armed.fetch_add(1, std::memory_order_relaxed);
}

void FailMethod(const char* name, HRESULT hr, int from_call, int count) {
  if (!name) return;
  FaultTable& table = Faults();
  std::lock_guard<std::mutex> lock(table.mutex);
  const Fault fault = MakeFault(hr, from_call, count);
  auto it = table.methods.find(name);
  if (it != table.methods.end()) {
    it->second = fault;
    return;
  }
  if (fault.count == 0) return;
  table.methods.emplace(name, fault);
  g_armed.fetch_add(1, std::memory_order_relaxed);
}

void Reset() {
  FaultTable& table = Faults();
  std::lock_guard<std::mutex> lock(table.mutex);
  table.creations.clear();
  table.methods.clear();
  g_armed.store(0, std::memory_order_relaxed);
}

bool Armed() {
  return g_armed.load(std::memory_order_relaxed) > 0;
}

HRESULT CheckCreate(const CLSID& clsid) {
  FaultTable& table = Faults();
  std::lock_guard<std::mutex> lock(table.mutex);
  for (auto it = table.creations.begin(); it != table.creations.end(); ++it) {
    if (!(it->first == clsid)) continue;
    bool spent = false;
    const HRESULT hr = Attempt(it->second, &spent);
    if (spent) {
      table.creations.erase(it);
      g_armed.fetch_sub(1, std::memory_order_relaxed);
    }
    return hr;
  }
  return S_OK;
}

HRESULT CheckMethod(const char* name) {
  if (!name) return S_OK;
  FaultTable& table = Faults();
  std::lock_guard<std::mutex> lock(table.mutex);
  auto it = table.methods.find(name);
  if (it == table.methods.end()) return S_OK;
  bool spent = false;
  const HRESULT hr = Attempt(it->second, &spent);
  if (spent) {
    table.methods.erase(it);
    g_armed.fetch_sub(1, std::memory_order_relaxed);
  }
  return hr;
}

}  // namespace KvComFault

namespace KvPlatformTrace {

namespace {

struct TraceState {
  // Recursive, so that a sink may itself cause events.
  std::recursive_mutex mutex;
  Sink sink;
};

TraceState& Trace() {
  static TraceState* state = new TraceState;  // lives until exit
  return *state;
}

std::atomic<bool> g_has_sink{false};

}  // namespace

void SetSink(Sink sink) {
  TraceState& state = Trace();
  std::lock_guard<std::recursive_mutex> lock(state.mutex);
  state.sink = std::move(sink);
  g_has_sink.store(static_cast<bool>(state.sink), std::memory_order_release);
}

void Note(const char* event) {
  if (!g_has_sink.load(std::memory_order_acquire)) return;
  TraceState& state = Trace();
  std::lock_guard<std::recursive_mutex> lock(state.mutex);
  if (state.sink) state.sink(event ? event : "");
}

}  // namespace KvPlatformTrace

// A stand-in for the SimConnect client library, written from the library's
// calls and message layouts as the simulator's SDK describes them. It keeps one simulator
// for the whole process: sessions open and close against it, every call is
// logged, and the test decides what the dispatch delivers (queued raw
// messages, or a sample on every dispatch) and which calls fail.
//
// The eight SimConnect procedures use C linkage and the platform's own
// calling convention; the controls are the FakeSimConnect_* functions.
#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#define TAVIK_EXPORT extern "C" __attribute__((visibility("default")))

using HRESULT = int32_t;
using HANDLE = void*;
using DispatchProc = void (*)(void* message, uint32_t size, void* context);

namespace {

constexpr HRESULT kOK = 0;
constexpr HRESULT kFail = static_cast<HRESULT>(0x80004005);  // E_FAIL

struct Simulator {
  std::mutex mu;
  std::set<uintptr_t> sessions;  // open handles
  uintptr_t nextHandle = 0x1000;
  std::set<uintptr_t> requesting;  // sessions with the periodic data request
  std::vector<std::string> log;
  std::map<std::string, HRESULT> failures;  // by procedure, or "AddToDataDefinition:<variable>"
  bool openGivesNoHandle = false;
  std::deque<std::string> queue;
  int perDispatch = 1;  // 0: every queued message
  std::vector<double> autoSample;
  int dispatches = 0;
};

Simulator& sim() {
  static Simulator* s = new Simulator();  // lives as long as the library
  return *s;
}

void putU32(std::string& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>(v >> (8 * i));
}

std::string sampleMessage(const std::vector<double>& values) {
  std::string m(40 + 8 * values.size(), '\0');
  putU32(m, 0, static_cast<uint32_t>(m.size()));
  putU32(m, 4, 6);  // version
  putU32(m, 8, 8);  // sim object data
  putU32(m, 12, 1);  // request id
  putU32(m, 16, 0);  // object id
  putU32(m, 20, 1);  // definition id
  putU32(m, 28, 1);  // entry
  putU32(m, 32, 1);  // out of
  putU32(m, 36, static_cast<uint32_t>(values.size()));
  for (size_t i = 0; i < values.size(); ++i) {
    uint64_t bits;
    std::memcpy(&bits, &values[i], 8);
    for (int b = 0; b < 8; ++b) m[40 + 8 * i + b] = static_cast<char>(bits >> (8 * b));
  }
  return m;
}

// Logs the call; returns the failure the test asked for, else OK. Call with
// the lock held.
HRESULT record(Simulator& s, const std::string& procedure, const std::string& line, const std::string& failKey = "") {
  s.log.push_back(line);
  if (auto it = s.failures.find(procedure); it != s.failures.end()) return it->second;
  if (!failKey.empty()) {
    if (auto it = s.failures.find(failKey); it != s.failures.end()) return it->second;
  }
  return kOK;
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(buffer, sizeof buffer, fmt, args);
  va_end(args);
  return buffer;
}

bool open(Simulator& s, HANDLE h) { return s.sessions.count(reinterpret_cast<uintptr_t>(h)) != 0; }

}  // namespace

TAVIK_EXPORT HRESULT SimConnect_Open(HANDLE* handle, const char* name, void* window, uint32_t userEvent, HANDLE event,
                                     uint32_t config) {
  Simulator& s = sim();
  std::lock_guard lock(s.mu);
  HRESULT hr = record(s, "SimConnect_Open",
                      format("Open(%s, %p, %u, %p, %u)", name ? name : "(null)", window, userEvent, event, config));
  if (hr < 0) return hr;
  if (s.openGivesNoHandle) {
    *handle = nullptr;
    return kOK;
  }
  const uintptr_t h = s.nextHandle++;
  s.sessions.insert(h);
  *handle = reinterpret_cast<HANDLE>(h);
  return kOK;
}

TAVIK_EXPORT HRESULT SimConnect_Close(HANDLE handle) {
  Simulator& s = sim();
  std::lock_guard lock(s.mu);
  HRESULT hr = record(s, "SimConnect_Close", "Close()");
  if (!open(s, handle)) return kFail;
  // The session ends even when the test makes the call report a failure.
  s.sessions.erase(reinterpret_cast<uintptr_t>(handle));
  s.requesting.erase(reinterpret_cast<uintptr_t>(handle));
  return hr;
}

TAVIK_EXPORT HRESULT SimConnect_AddToDataDefinition(HANDLE handle, uint32_t definition, const char* variable,
                                                    const char* unit, uint32_t type, float epsilon, uint32_t datum) {
  Simulator& s = sim();
  std::lock_guard lock(s.mu);
  HRESULT hr = record(s, "SimConnect_AddToDataDefinition",
                      format("AddToDataDefinition(%u, %s, %s, %u, %g, %u)", definition, variable, unit, type,
                             static_cast<double>(epsilon), datum),
                      std::string("AddToDataDefinition:") + variable);
  if (!open(s, handle)) return kFail;
  return hr;
}

TAVIK_EXPORT HRESULT SimConnect_RequestDataOnSimObject(HANDLE handle, uint32_t request, uint32_t definition,
                                                       uint32_t object, uint32_t period, uint32_t flags,
                                                       uint32_t origin, uint32_t interval, uint32_t limit) {
  Simulator& s = sim();
  std::lock_guard lock(s.mu);
  HRESULT hr = record(s, "SimConnect_RequestDataOnSimObject",
                      format("RequestDataOnSimObject(%u, %u, %u, %u, %u, %u, %u, %u)", request, definition, object,
                             period, flags, origin, interval, limit));
  if (!open(s, handle)) return kFail;
  if (hr >= 0) s.requesting.insert(reinterpret_cast<uintptr_t>(handle));
  return hr;
}

TAVIK_EXPORT HRESULT SimConnect_SubscribeToSystemEvent(HANDLE handle, uint32_t event, const char* name) {
  Simulator& s = sim();
  std::lock_guard lock(s.mu);
  HRESULT hr = record(s, "SimConnect_SubscribeToSystemEvent", format("SubscribeToSystemEvent(%u, %s)", event, name));
  if (!open(s, handle)) return kFail;
  return hr;
}

TAVIK_EXPORT HRESULT SimConnect_MapClientEventToSimEvent(HANDLE handle, uint32_t event, const char* name) {
  Simulator& s = sim();
  std::lock_guard lock(s.mu);
  HRESULT hr =
      record(s, "SimConnect_MapClientEventToSimEvent", format("MapClientEventToSimEvent(%u, %s)", event, name));
  if (!open(s, handle)) return kFail;
  return hr;
}

#ifndef FAKE_SIMCONNECT_WITHOUT_TRANSMIT
TAVIK_EXPORT HRESULT SimConnect_TransmitClientEvent(HANDLE handle, uint32_t object, uint32_t event, uint32_t data,
                                                    uint32_t group, uint32_t flags) {
  Simulator& s = sim();
  std::lock_guard lock(s.mu);
  HRESULT hr = record(s, "SimConnect_TransmitClientEvent",
                      format("TransmitClientEvent(%u, %u, %u, %u, %u)", object, event, data, group, flags));
  if (!open(s, handle)) return kFail;
  return hr;
}
#endif

TAVIK_EXPORT HRESULT SimConnect_CallDispatch(HANDLE handle, DispatchProc procedure, void* context) {
  Simulator& s = sim();
  std::vector<std::string> deliver;
  {
    std::lock_guard lock(s.mu);
    s.dispatches++;
    // Not logged: a reading source dispatches every few milliseconds.
    if (auto it = s.failures.find("SimConnect_CallDispatch"); it != s.failures.end()) return it->second;
    if (!open(s, handle)) return kFail;
    while (!s.queue.empty() && (s.perDispatch == 0 || static_cast<int>(deliver.size()) < s.perDispatch)) {
      deliver.push_back(std::move(s.queue.front()));
      s.queue.pop_front();
    }
    if (deliver.empty() && !s.autoSample.empty() && s.requesting.count(reinterpret_cast<uintptr_t>(handle))) {
      deliver.push_back(sampleMessage(s.autoSample));
    }
  }
  // The procedure runs outside the lock, as the library calls it on the
  // dispatching thread with no lock of ours held.
  for (std::string& m : deliver) procedure(m.data(), static_cast<uint32_t>(m.size()), context);
  return kOK;
}

// ---- Test controls.

TAVIK_EXPORT void FakeSimConnect_Reset() {
  Simulator& s = sim();
  std::lock_guard lock(s.mu);
  s.sessions.clear();
  s.requesting.clear();
  s.log.clear();
  s.failures.clear();
  s.openGivesNoHandle = false;
  s.queue.clear();
  s.perDispatch = 1;
  s.autoSample.clear();
  s.dispatches = 0;
}

// procedure: an export name ("SimConnect_Open"), or
// "AddToDataDefinition:<variable>" to fail the definition of one variable.
TAVIK_EXPORT void FakeSimConnect_FailCall(const char* procedure, HRESULT hr) {
  Simulator& s = sim();
  std::lock_guard lock(s.mu);
  s.failures[procedure] = hr;
}

TAVIK_EXPORT void FakeSimConnect_SetOpenGivesNoHandle(int yes) {
  Simulator& s = sim();
  std::lock_guard lock(s.mu);
  s.openGivesNoHandle = yes != 0;
}

TAVIK_EXPORT void FakeSimConnect_QueueMessage(const void* bytes, uint32_t size) {
  Simulator& s = sim();
  std::lock_guard lock(s.mu);
  s.queue.emplace_back(static_cast<const char*>(bytes), size);
}

// How many queued messages one dispatch delivers; 0 for all of them.
TAVIK_EXPORT void FakeSimConnect_SetMessagesPerDispatch(int n) {
  Simulator& s = sim();
  std::lock_guard lock(s.mu);
  s.perDispatch = n < 0 ? 1 : n;
}

// With count > 0, a dispatch that has nothing queued delivers a sample with
// these values to a session that requested data; count 0 stops it.
TAVIK_EXPORT void FakeSimConnect_SetAutoSample(const double* values, int count) {
  Simulator& s = sim();
  std::lock_guard lock(s.mu);
  s.autoSample.assign(values, values + (count > 0 ? count : 0));
}

TAVIK_EXPORT int FakeSimConnect_OpenSessions() {
  Simulator& s = sim();
  std::lock_guard lock(s.mu);
  return static_cast<int>(s.sessions.size());
}

TAVIK_EXPORT int FakeSimConnect_QueuedMessages() {
  Simulator& s = sim();
  std::lock_guard lock(s.mu);
  return static_cast<int>(s.queue.size());
}

TAVIK_EXPORT int FakeSimConnect_Dispatches() {
  Simulator& s = sim();
  std::lock_guard lock(s.mu);
  return s.dispatches;
}

// The call log, one line per call, joined by "\n", into buffer (cut at
// size - 1, always terminated); returns the whole length.
TAVIK_EXPORT int FakeSimConnect_CallLog(char* buffer, int size) {
  Simulator& s = sim();
  std::lock_guard lock(s.mu);
  std::string all;
  for (const std::string& line : s.log) {
    if (!all.empty()) all += '\n';
    all += line;
  }
  if (buffer != nullptr && size > 0) {
    const size_t n = std::min(all.size(), static_cast<size_t>(size - 1));
    std::memcpy(buffer, all.data(), n);
    buffer[n] = '\0';
  }
  return static_cast<int>(all.size());
}

// A stand-in for the Discord Social SDK's C library, built as a shared
// library in the test tree. It keeps what it was asked to do and answers
// presence updates through the result callback when the callbacks are run,
// the way the real library does. The FakeDiscord_* functions let a test look
// inside and steer the next result.
//
// Built twice: once complete, once (FAKE_DISCORD_OMIT_ADD_BUTTON) without
// Discord_Activity_AddButton.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct Handle {
  void* opaque;
};
struct String {
  uint8_t* ptr;
  size_t size;
};
using FreeFn = void (*)(void*);
using ResultCallback = void (*)(Handle* result, void* userData);

struct Button {
  std::string label, url;
};
struct ActivityData {
  bool hasDetails = false, hasState = false;
  std::string details, state;
  uint64_t start = 0;
  std::vector<Button> buttons;
};
struct TimestampsData {
  uint64_t start = 0;
};
struct ResultData {
  bool ok;
  std::string error;
};
struct ClientData {
  uint64_t applicationId = 0;
};
struct PendingCall {
  ResultCallback callback;
  FreeFn freeUserData;
  void* userData;
  ResultData result;
};

std::mutex mu;  // guards everything below
std::map<std::string, int> counters;
int liveObjects = 0;  // made by the library and not yet released
uint64_t applicationId = 0;
std::string lastActivity;
bool nextOk = true;
std::string nextError;
bool withholdResults = false;
std::deque<PendingCall> pending;
long callbackThread = 0;  // the thread id (gettid) of the last Discord_RunCallbacks

void count(const char* name) {
  std::lock_guard lock(mu);
  ++counters[name];
}

template <typename T>
T* data(Handle* h) {
  return static_cast<T*>(h->opaque);
}

// Gives the handle a new object of its kind and counts it as live.
template <typename T>
void make(Handle* h) {
  h->opaque = new T();
  std::lock_guard lock(mu);
  ++liveObjects;
}

// Releases the handle's object and counts it as gone.
template <typename T>
void release(Handle* h) {
  delete data<T>(h);
  h->opaque = nullptr;
  std::lock_guard lock(mu);
  --liveObjects;
}

std::string text(const String* s) { return s == nullptr ? "" : std::string(reinterpret_cast<char*>(s->ptr), s->size); }

}  // namespace

// --- the SDK's functions ---

FAKE_EXPORT void Discord_RunCallbacks() {
  std::deque<PendingCall> ready;
  {
    std::lock_guard lock(mu);
    ++counters["run_callbacks"];
    callbackThread = static_cast<long>(::gettid());
    if (!withholdResults) ready.swap(pending);
  }
  for (auto& call : ready) {
    Handle* result = new Handle{new ResultData(call.result)};
    {
      std::lock_guard lock(mu);
      ++liveObjects;
    }
    call.callback(result, call.userData);
    if (call.freeUserData != nullptr) call.freeUserData(call.userData);
  }
}

FAKE_EXPORT void Discord_Client_Init(Handle* client) {
  make<ClientData>(client);
  count("client_init");
}

FAKE_EXPORT void Discord_Client_Drop(Handle* client) {
  release<ClientData>(client);
  count("client_drop");
}

FAKE_EXPORT void Discord_Client_SetApplicationId(Handle* client, uint64_t id) {
  data<ClientData>(client)->applicationId = id;
  std::lock_guard lock(mu);
  applicationId = id;
}

FAKE_EXPORT void Discord_Client_Connect(Handle*) { count("connect"); }
FAKE_EXPORT void Discord_Client_Disconnect(Handle*) { count("disconnect"); }
FAKE_EXPORT int Discord_Client_GetStatus(Handle*) { return 0; }
FAKE_EXPORT void Discord_Client_ClearRichPresence(Handle*) { count("clear"); }

FAKE_EXPORT void Discord_Client_UpdateRichPresence(Handle* client, Handle* activity, ResultCallback callback,
                                                   FreeFn freeUserData, void* userData) {
  (void)client;
  const ActivityData& a = *data<ActivityData>(activity);
  std::string described = "details=" + (a.hasDetails ? a.details : "<none>") +
                          ";state=" + (a.hasState ? a.state : "<none>") +
                          ";start=" + std::to_string(a.start) + ";buttons=";
  for (size_t i = 0; i < a.buttons.size(); ++i) {
    if (i > 0) described += ",";
    described += a.buttons[i].label + "|" + a.buttons[i].url;
  }
  std::lock_guard lock(mu);
  ++counters["update"];
  lastActivity = described;
  pending.push_back(PendingCall{callback, freeUserData, userData, ResultData{nextOk, nextError}});
}

FAKE_EXPORT bool Discord_ClientResult_Successful(Handle* result) { return data<ResultData>(result)->ok; }

FAKE_EXPORT void Discord_ClientResult_Error(Handle* result, String* out) {
  const std::string& e = data<ResultData>(result)->error;
  out->ptr = static_cast<uint8_t*>(std::malloc(e.size() + 1));
  std::memcpy(out->ptr, e.data(), e.size());
  out->size = e.size();
  std::lock_guard lock(mu);
  ++liveObjects;
}

FAKE_EXPORT void Discord_ClientResult_Drop(Handle* result) {
  delete data<ResultData>(result);
  delete result;
  std::lock_guard lock(mu);
  --liveObjects;
}

FAKE_EXPORT void Discord_Free(void* p) {
  std::free(p);
  std::lock_guard lock(mu);
  --liveObjects;
}

FAKE_EXPORT void Discord_Activity_Init(Handle* a) { make<ActivityData>(a); }
FAKE_EXPORT void Discord_Activity_Drop(Handle* a) { release<ActivityData>(a); }
FAKE_EXPORT void Discord_Activity_SetDetails(Handle* a, String* v) {
  data<ActivityData>(a)->hasDetails = v != nullptr;
  data<ActivityData>(a)->details = text(v);
}
FAKE_EXPORT void Discord_Activity_SetState(Handle* a, String* v) {
  data<ActivityData>(a)->hasState = v != nullptr;
  data<ActivityData>(a)->state = text(v);
}
FAKE_EXPORT void Discord_Activity_SetTimestamps(Handle* a, Handle* ts) {
  data<ActivityData>(a)->start = ts == nullptr ? 0 : data<TimestampsData>(ts)->start;
}
FAKE_EXPORT void Discord_ActivityTimestamps_Init(Handle* ts) { make<TimestampsData>(ts); }
FAKE_EXPORT void Discord_ActivityTimestamps_Drop(Handle* ts) { release<TimestampsData>(ts); }
FAKE_EXPORT void Discord_ActivityTimestamps_SetStart(Handle* ts, uint64_t start) {
  data<TimestampsData>(ts)->start = start;
}
FAKE_EXPORT void Discord_ActivityButton_Init(Handle* b) { make<Button>(b); }
FAKE_EXPORT void Discord_ActivityButton_Drop(Handle* b) { release<Button>(b); }
FAKE_EXPORT void Discord_ActivityButton_SetLabel(Handle* b, String v) { data<Button>(b)->label = text(&v); }
FAKE_EXPORT void Discord_ActivityButton_SetUrl(Handle* b, String v) { data<Button>(b)->url = text(&v); }
#ifndef FAKE_DISCORD_OMIT_ADD_BUTTON
FAKE_EXPORT void Discord_Activity_AddButton(Handle* a, Handle* b) {
  data<ActivityData>(a)->buttons.push_back(*data<Button>(b));
}
#endif

// --- what the tests look at and steer ---

FAKE_EXPORT int FakeDiscord_Counter(const char* name) {
  std::lock_guard lock(mu);
  auto it = counters.find(name);
  return it == counters.end() ? 0 : it->second;
}

// The thread id of the thread that ran the callbacks last; 0 before.
FAKE_EXPORT long FakeDiscord_CallbackThread() {
  std::lock_guard lock(mu);
  return callbackThread;
}

FAKE_EXPORT int FakeDiscord_LiveObjects() {
  std::lock_guard lock(mu);
  return liveObjects;
}

FAKE_EXPORT uint64_t FakeDiscord_ApplicationId() {
  std::lock_guard lock(mu);
  return applicationId;
}

// Copies the description of the last activity into out (NUL-terminated).
FAKE_EXPORT void FakeDiscord_LastActivity(char* out, size_t size) {
  std::lock_guard lock(mu);
  std::snprintf(out, size, "%s", lastActivity.c_str());
}

FAKE_EXPORT void FakeDiscord_SetNextResult(int ok, const char* error) {
  std::lock_guard lock(mu);
  nextOk = ok != 0;
  nextError = error == nullptr ? "" : error;
}

// While withheld, results stay queued: the caller's wait runs out.
FAKE_EXPORT void FakeDiscord_WithholdResults(int withhold) {
  std::lock_guard lock(mu);
  withholdResults = withhold != 0;
}

// The Discord Social SDK transport: the library is loaded by full path, every
// function it must offer is bound by name, and its callbacks are pumped on a
// task of our own. Results of presence updates come back through one
// process-wide callback that finds the waiting operation by a number.
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/text.h"
#include "base/threads.h"
#include "discordrpc/transport.h"

namespace discordrpc::detail {
namespace {

// The SDK's C handles: each is one pointer-sized slot the caller owns.
struct DiscordClient { void* opaque; };
struct DiscordActivity { void* opaque; };
struct DiscordActivityTimestamps { void* opaque; };
struct DiscordActivityButton { void* opaque; };
struct DiscordClientResult { void* opaque; };
struct DiscordString {
  uint8_t* ptr;
  size_t size;
};

using FreeFn = void (*)(void*);
using ResultCallback = void (*)(DiscordClientResult* result, void* userData);

struct SDKFunctions {
  void (*RunCallbacks)();
  void (*ClientDrop)(DiscordClient*);
  void (*ClientConnect)(DiscordClient*);
  void (*ClientDisconnect)(DiscordClient*);
  int (*ClientGetStatus)(DiscordClient*);
  void (*ClientClearRichPresence)(DiscordClient*);
  void (*ClientUpdateRichPresence)(DiscordClient*, DiscordActivity*, ResultCallback, FreeFn, void*);
  bool (*ResultSuccessful)(DiscordClientResult*);
  void (*ResultError)(DiscordClientResult*, DiscordString*);
  void (*ResultDrop)(DiscordClientResult*);
  void (*Free)(void*);
  void (*ActivityInit)(DiscordActivity*);
  void (*ActivityDrop)(DiscordActivity*);
  void (*ActivitySetDetails)(DiscordActivity*, DiscordString*);
  void (*ActivitySetState)(DiscordActivity*, DiscordString*);
  void (*ActivitySetTimestamps)(DiscordActivity*, DiscordActivityTimestamps*);
  void (*TimestampsInit)(DiscordActivityTimestamps*);
  void (*TimestampsDrop)(DiscordActivityTimestamps*);
  void (*TimestampsSetStart)(DiscordActivityTimestamps*, uint64_t);
  void (*ButtonInit)(DiscordActivityButton*);
  void (*ButtonDrop)(DiscordActivityButton*);
  void (*ButtonSetLabel)(DiscordActivityButton*, DiscordString);
  void (*ButtonSetUrl)(DiscordActivityButton*, DiscordString);
  void (*ActivityAddButton)(DiscordActivity*, DiscordActivityButton*);
  void (*ClientInit)(DiscordClient*);
  void (*ClientSetApplicationId)(DiscordClient*, uint64_t);
};

// Binds every export in order; the first missing one fails.
base::Status bindAll(Library& lib, SDKFunctions& f) {
  auto bind = [&lib](const char* name, auto& slot) -> base::Status {
    auto sym = lib.symbol(name);
    if (!sym) return base::Fail(base::Error::Wrap(std::string(name) + " missing", sym.error()));
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(*sym);
    return base::Ok();
  };
  TAVIK_RETURN_IF_ERROR(bind("Discord_RunCallbacks", f.RunCallbacks));
  TAVIK_RETURN_IF_ERROR(bind("Discord_Client_Drop", f.ClientDrop));
  TAVIK_RETURN_IF_ERROR(bind("Discord_Client_Connect", f.ClientConnect));
  TAVIK_RETURN_IF_ERROR(bind("Discord_Client_Disconnect", f.ClientDisconnect));
  TAVIK_RETURN_IF_ERROR(bind("Discord_Client_GetStatus", f.ClientGetStatus));
  TAVIK_RETURN_IF_ERROR(bind("Discord_Client_ClearRichPresence", f.ClientClearRichPresence));
  TAVIK_RETURN_IF_ERROR(bind("Discord_Client_UpdateRichPresence", f.ClientUpdateRichPresence));
  TAVIK_RETURN_IF_ERROR(bind("Discord_ClientResult_Successful", f.ResultSuccessful));
  TAVIK_RETURN_IF_ERROR(bind("Discord_ClientResult_Error", f.ResultError));
  TAVIK_RETURN_IF_ERROR(bind("Discord_ClientResult_Drop", f.ResultDrop));
  TAVIK_RETURN_IF_ERROR(bind("Discord_Free", f.Free));
  TAVIK_RETURN_IF_ERROR(bind("Discord_Activity_Init", f.ActivityInit));
  TAVIK_RETURN_IF_ERROR(bind("Discord_Activity_Drop", f.ActivityDrop));
  TAVIK_RETURN_IF_ERROR(bind("Discord_Activity_SetDetails", f.ActivitySetDetails));
  TAVIK_RETURN_IF_ERROR(bind("Discord_Activity_SetState", f.ActivitySetState));
  TAVIK_RETURN_IF_ERROR(bind("Discord_Activity_SetTimestamps", f.ActivitySetTimestamps));
  TAVIK_RETURN_IF_ERROR(bind("Discord_ActivityTimestamps_Init", f.TimestampsInit));
  TAVIK_RETURN_IF_ERROR(bind("Discord_ActivityTimestamps_Drop", f.TimestampsDrop));
  TAVIK_RETURN_IF_ERROR(bind("Discord_ActivityTimestamps_SetStart", f.TimestampsSetStart));
  TAVIK_RETURN_IF_ERROR(bind("Discord_ActivityButton_Init", f.ButtonInit));
  TAVIK_RETURN_IF_ERROR(bind("Discord_ActivityButton_Drop", f.ButtonDrop));
  TAVIK_RETURN_IF_ERROR(bind("Discord_ActivityButton_SetLabel", f.ButtonSetLabel));
  TAVIK_RETURN_IF_ERROR(bind("Discord_ActivityButton_SetUrl", f.ButtonSetUrl));
  TAVIK_RETURN_IF_ERROR(bind("Discord_Activity_AddButton", f.ActivityAddButton));
  TAVIK_RETURN_IF_ERROR(bind("Discord_Client_Init", f.ClientInit));
  TAVIK_RETURN_IF_ERROR(bind("Discord_Client_SetApplicationId", f.ClientSetApplicationId));
  return base::Ok();
}

base::Result<uint64_t> parseApplicationID(std::string_view raw) {
  std::string_view id = base::TrimSpace(raw);
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), value, 10);
  if (id.empty() || id[0] == '+' || id[0] == '-' || ec == std::errc::invalid_argument ||
      end != id.data() + id.size()) {
    return base::Failf("invalid Discord application id {}: not a decimal number", base::Quote(id));
  }
  if (ec == std::errc::result_out_of_range) {
    return base::Failf("invalid Discord application id {}: value out of range", base::Quote(id));
  }
  return value;
}

DiscordString sdkString(const std::string& s) {
  return DiscordString{reinterpret_cast<uint8_t*>(const_cast<char*>(s.data())), s.size()};
}

struct PresenceResult {
  bool ok = false;
  std::string err;
};

class PartnerTransport;

// What an operation waiting for a result registers: a one-slot queue.
struct CallbackState {
  PartnerTransport* p = nullptr;
  const SDKFunctions* functions = nullptr;
  std::mutex mu;  // guards result and closed
  std::condition_variable cv;
  std::optional<PresenceResult> result;
  bool closed = false;  // the transport closed while the operation waited
};

// The process-wide map from user-data numbers to waiting operations.
struct CallbackRegistry {
  std::mutex mu;  // guards states
  std::unordered_map<uintptr_t, std::shared_ptr<CallbackState>> states;
  std::atomic<uintptr_t> next{1};
  // The library's result release, for a result whose operation is already
  // forgotten: the library calls back only while it is loaded, and every
  // transport loads the same one.
  std::atomic<void (*)(DiscordClientResult*)> drop{nullptr};

  uintptr_t add(std::shared_ptr<CallbackState> state) {
    if (state->functions != nullptr) drop.store(state->functions->ResultDrop);
    uintptr_t id = next.fetch_add(1);
    std::lock_guard lock(mu);
    states.emplace(id, std::move(state));
    return id;
  }
  void remove(uintptr_t id) {
    std::lock_guard lock(mu);
    states.erase(id);
  }
  // Takes the entry out: each result is delivered once.
  std::shared_ptr<CallbackState> take(uintptr_t id) {
    std::lock_guard lock(mu);
    auto it = states.find(id);
    if (it == states.end()) return nullptr;
    auto state = std::move(it->second);
    states.erase(it);
    return state;
  }
  // Forgets every operation of a transport that is going away and wakes
  // those still waiting.
  void removeFor(const PartnerTransport* p) {
    std::vector<std::shared_ptr<CallbackState>> removed;
    {
      std::lock_guard lock(mu);
      for (auto it = states.begin(); it != states.end();) {
        if (it->second->p == p) {
          removed.push_back(std::move(it->second));
          it = states.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (const auto& state : removed) {
      std::lock_guard lock(state->mu);
      state->closed = true;
      state->cv.notify_all();
    }
  }
};

CallbackRegistry& registry() {
  static CallbackRegistry r;
  return r;
}

// Called by the library on the pump's thread. It must not block: the result
// is offered to the waiting operation and dropped when nobody waits any more.
// The entry stays registered until its result comes, also after the caller
// stopped waiting, so that a late result is still released.
void resultCallback(DiscordClientResult* result, void* userData) {
  auto state = registry().take(reinterpret_cast<uintptr_t>(userData));
  if (state == nullptr || state->p == nullptr) {
    // Nobody waits for it any more; it is still the caller's to release.
    if (auto release = registry().drop.load(); release != nullptr && result != nullptr) release(result);
    return;
  }
  const SDKFunctions& f = *state->functions;
  PresenceResult r;
  r.ok = f.ResultSuccessful(result);
  if (!r.ok) {
    DiscordString text{nullptr, 0};
    f.ResultError(result, &text);
    if (text.ptr != nullptr && text.size > 0) {
      r.err.assign(reinterpret_cast<const char*>(text.ptr), text.size);
    }
    if (text.ptr != nullptr) f.Free(text.ptr);
  }
  f.ResultDrop(result);
  std::lock_guard lock(state->mu);
  if (!state->result) {
    state->result = std::move(r);
    state->cv.notify_all();
  }
}

class PartnerTransport final : public Transport {
 public:
  PartnerTransport(std::unique_ptr<Library> lib, const SDKFunctions& f, std::string applicationID,
                   const ClientOptions& options)
      : dll_(std::move(lib)), f_(f), applicationID_(std::move(applicationID)), options_(options) {}

  ~PartnerTransport() override { (void)close(); }

  // Steps 4 to 8 of the set-up; on failure the caller destroys the transport
  // (the handle is released here, the library by its owner).
  base::Status start() {
    f_.ClientInit(&client_);
    clientMade_ = true;
    auto id = parseApplicationID(applicationID_);
    if (!id) {
      f_.ClientDrop(&client_);
      clientMade_ = false;
      return base::Fail(id.error());
    }
    f_.ClientSetApplicationId(&client_, *id);
    {
      std::lock_guard lock(mu_);
      last_ = {.ApplicationID = applicationID_,
               .SDKLoaded = true,
               .SDKStatus = "Desktop presence mode",
               .Published = false,
               .LastUpdate = {},
               .LastError = ""};
    }
    auto interval = options_.timings.pumpInterval;
    pump_.Start([this, interval](std::stop_token) { callbackLoop(interval); });
    return base::Ok();
  }

  base::Status setActivity(const Activity& activity) override {
    auto state = std::make_shared<CallbackState>();
    state->p = this;
    state->functions = &f_;
    uintptr_t key = 0;
    {
      std::lock_guard lock(mu_);
      if (!clientMade_) return base::Fail("Discord Social SDK client is closed");

      DiscordActivity act{nullptr};
      f_.ActivityInit(&act);
      if (!activity.Details.empty()) {
        DiscordString s = sdkString(activity.Details);
        f_.ActivitySetDetails(&act, &s);
      }
      if (!activity.State.empty()) {
        DiscordString s = sdkString(activity.State);
        f_.ActivitySetState(&act, &s);
      }
      if (activity.Timestamps && activity.Timestamps->Start > 0) {
        DiscordActivityTimestamps ts{nullptr};
        f_.TimestampsInit(&ts);
        f_.TimestampsSetStart(&ts, static_cast<uint64_t>(activity.Timestamps->Start));
        f_.ActivitySetTimestamps(&act, &ts);
        f_.TimestampsDrop(&ts);
      }
      for (const ActivityButton& b : activity.Buttons) {
        DiscordActivityButton button{nullptr};
        f_.ButtonInit(&button);
        f_.ButtonSetLabel(&button, sdkString(b.Label));
        f_.ButtonSetUrl(&button, sdkString(b.URL));
        f_.ActivityAddButton(&act, &button);
        f_.ButtonDrop(&button);
      }

      key = registry().add(state);
      f_.ClientUpdateRichPresence(&client_, &act, &resultCallback, nullptr, reinterpret_cast<void*>(key));
      f_.ActivityDrop(&act);
    }

    // The wait holds no lock, so that diagnostics and close go on meanwhile;
    // close wakes it.
    std::optional<PresenceResult> result;
    bool closed = false;
    {
      std::unique_lock wait(state->mu);
      state->cv.wait_for(wait, options_.timings.resultTimeout,
                         [&] { return state->result.has_value() || state->closed; });
      result = state->result;
      closed = state->closed;
    }
    // Without a result the entry stays for the late one (close() forgets it).
    if (result) registry().remove(key);

    std::lock_guard lock(mu_);
    if (closed || !clientMade_) return base::Fail("Discord Social SDK client is closed");
    if (!result) {
      last_.LastError = fmt::format("Discord Social SDK gave no result for the presence update within {} ms",
                                    options_.timings.resultTimeout.count());
      return base::Fail(last_.LastError);
    }
    if (!result->ok) {
      last_.LastError = "Discord Social SDK refused the presence update";
      if (!result->err.empty()) last_.LastError += ": " + result->err;
      return base::Fail(last_.LastError);
    }
    last_.Published = true;
    last_.LastUpdate = options_.clock->Now();
    last_.LastError.clear();
    return base::Ok();
  }

  base::Status clearActivity() override {
    std::lock_guard lock(mu_);
    if (!clientMade_) return base::Fail("Discord Social SDK client is closed");
    f_.ClientClearRichPresence(&client_);
    last_.Published = false;
    last_.LastError.clear();
    return base::Ok();
  }

  base::Status close() override {
    // The pump is stopped first, so that no callback runs while the handle
    // and the library go away.
    stop_.Close();
    pump_.StopAndJoin();
    registry().removeFor(this);
    std::lock_guard lock(mu_);
    if (clientMade_) {
      f_.ClientDrop(&client_);
      clientMade_ = false;
    }
    dll_.reset();
    last_.SDKLoaded = false;
    last_.Published = false;
    return base::Ok();
  }

  ::discordrpc::Diagnostics diagnostics() override {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  void callbackLoop(std::chrono::milliseconds interval) {
    while (!stop_.WaitFor(interval)) f_.RunCallbacks();
  }

  std::unique_ptr<Library> dll_;  // guarded by mu_ (reset in close)
  const SDKFunctions f_;
  DiscordClient client_{nullptr};
  const std::string applicationID_;
  const ClientOptions options_;

  std::mutex mu_;  // guards last_, clientMade_ and the SDK calls other than the pump's
  bool clientMade_ = false;  // guarded by mu_
  ::discordrpc::Diagnostics last_;  // guarded by mu_
  base::StopSignal stop_;  // closes the pump
  base::TaskGroup pump_;
};

}  // namespace

base::Result<std::unique_ptr<Transport>> makePartnerTransport(const std::string& applicationID,
                                                              const ClientOptions& options) {
  TAVIK_ASSIGN_OR_RETURN(std::filesystem::path path, findPartnerSDK(searchFromOptions(options)));
  TAVIK_RETURN_IF_ERROR(validatePartnerSDKArchitecture(path));
  TAVIK_ASSIGN_OR_RETURN(std::unique_ptr<Library> lib, openLibrary(path));
  SDKFunctions functions{};
  // Returning drops lib, which unloads the library.
  TAVIK_RETURN_IF_ERROR(bindAll(*lib, functions));
  auto transport = std::make_unique<PartnerTransport>(std::move(lib), functions, applicationID, options);
  // A failed start has released the handle; destroying the transport unloads
  // the library.
  TAVIK_RETURN_IF_ERROR(transport->start());
  return std::unique_ptr<Transport>(std::move(transport));
}

}  // namespace discordrpc::detail

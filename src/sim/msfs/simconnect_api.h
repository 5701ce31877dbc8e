// The eight procedures of the SimConnect client library that the source
// uses, as the library exports them (C linkage, 32-bit results), and the
// layout of the messages its dispatch hands back.
//
// Thread safety: plain data.
#pragma once

#include <cstdint>

namespace msfs::detail {

using HResult = int32_t;  // negative means failure
using SessionHandle = void*;
// Called inside CallDispatch for each message: the message, its size in
// bytes and the context given to CallDispatch.
using DispatchProcedure = void (*)(void* message, uint32_t size, void* context);

struct SimConnectAPI {
  HResult (*Open)(SessionHandle* handle, const char* name, void* window, uint32_t userEvent, void* eventHandle,
                  uint32_t configIndex) = nullptr;
  HResult (*Close)(SessionHandle handle) = nullptr;
  HResult (*AddToDataDefinition)(SessionHandle handle, uint32_t definition, const char* variable, const char* unit,
                                 uint32_t dataType, float epsilon, uint32_t datumID) = nullptr;
  HResult (*RequestDataOnSimObject)(SessionHandle handle, uint32_t request, uint32_t definition, uint32_t object,
                                    uint32_t period, uint32_t flags, uint32_t origin, uint32_t interval,
                                    uint32_t limit) = nullptr;
  HResult (*SubscribeToSystemEvent)(SessionHandle handle, uint32_t event, const char* name) = nullptr;
  HResult (*CallDispatch)(SessionHandle handle, DispatchProcedure procedure, void* context) = nullptr;
  HResult (*MapClientEventToSimEvent)(SessionHandle handle, uint32_t event, const char* name) = nullptr;
  HResult (*TransmitClientEvent)(SessionHandle handle, uint32_t object, uint32_t event, uint32_t data,
                                 uint32_t group, uint32_t flags) = nullptr;
};

// The procedures' export names, in the order of SimConnectAPI.
inline constexpr const char* kProcedureNames[] = {
    "SimConnect_Open",
    "SimConnect_Close",
    "SimConnect_AddToDataDefinition",
    "SimConnect_RequestDataOnSimObject",
    "SimConnect_SubscribeToSystemEvent",
    "SimConnect_CallDispatch",
    "SimConnect_MapClientEventToSimEvent",
    "SimConnect_TransmitClientEvent",
};

inline bool hResultOK(HResult hr) { return hr >= 0; }

// Identifiers of the session.
inline constexpr uint32_t kDefinitionID = 1;
inline constexpr uint32_t kRequestID = 1;
inline constexpr uint32_t kPauseEventID = 100;     // the system event "Pause"
inline constexpr uint32_t kPauseSetEventID = 101;  // mapped to "PAUSE_SET"
inline constexpr uint32_t kUserAircraft = 0;
inline constexpr uint32_t kDataTypeFloat64 = 4;
inline constexpr uint32_t kUnusedDatumID = 0xFFFFFFFF;
inline constexpr uint32_t kPeriodSecond = 4;
inline constexpr uint32_t kGroupHighestPriority = 1;
inline constexpr uint32_t kGroupIDIsPriority = 16;

// Messages: 32-bit size, version and id, little-endian, then the body.
inline constexpr uint32_t kHeaderBytes = 12;
inline constexpr uint32_t kMessageQuit = 3;
inline constexpr uint32_t kMessageEvent = 4;
inline constexpr uint32_t kMessageSimObjectData = 8;
inline constexpr uint32_t kEventIDOffset = 16;
inline constexpr uint32_t kEventDataOffset = 20;
inline constexpr uint32_t kEventMinBytes = 24;
inline constexpr uint32_t kDataOffset = 40;
inline constexpr uint32_t kDataMinBytes = 304;  // 40 + 33 values of 8 bytes

}  // namespace msfs::detail

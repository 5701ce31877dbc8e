// The test side of the fake SimConnect library: loads the same file the
// source under test loads (so both see one simulator) and drives it, and
// builds the messages a simulator sends.
//
// Thread safety: the fake guards its own state; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fakes {

class FakeSimConnect {
 public:
  // The full paths of the fake library and of its build that lacks
  // SimConnect_TransmitClientEvent (both named "SimConnect.dll").
  static std::string LibraryPath();
  static std::string IncompleteLibraryPath();
  // The folder the library lies in.
  static std::string LibraryFolder();

  // The loaded fake, reset to a fresh simulator.
  static FakeSimConnect& Fresh();

  void Reset();
  // Makes every later call of the procedure ("SimConnect_Open" and the like)
  // return hr; "AddToDataDefinition:<variable>" fails that variable only.
  void FailCall(std::string_view procedure, int32_t hr);
  void OpenGivesNoHandle(bool yes);
  void Queue(const std::string& message);
  // How many queued messages one dispatch delivers; 0: all.
  void SetMessagesPerDispatch(int n);
  // Every dispatch with nothing queued delivers a sample of these values
  // (once the session asked for data); an empty list stops that.
  void SetAutoSample(std::span<const double> values);
  int OpenSessions();
  int QueuedMessages();
  int Dispatches();
  std::vector<std::string> CallLog();

  // Messages as the simulator sends them: a sample of the data definition
  // (size defaults to the whole message), an event, the quit message.
  static std::string SampleMessage(std::span<const double> values, size_t size = 0);
  static std::string EventMessage(uint32_t event, uint32_t data, size_t size = 24);
  static std::string QuitMessage();

 private:
  FakeSimConnect();
  void* library_ = nullptr;
};

}  // namespace fakes

#include "fakes/simconnect/control.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/text.h"

namespace fakes {
namespace {

template <typename F>
F bind(void* library, const char* name) {
  void* p = ::dlsym(library, name);
  if (p == nullptr) {
    std::fprintf(stderr, "fake SimConnect lacks %s\n", name);
    std::abort();
  }
  return reinterpret_cast<F>(p);
}

void putU32(std::string& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4 && at + i < out.size(); ++i) out[at + i] = static_cast<char>(v >> (8 * i));
}

}  // namespace

std::string FakeSimConnect::LibraryPath() { return TAVIK_FAKE_SIMCONNECT; }
std::string FakeSimConnect::IncompleteLibraryPath() { return TAVIK_FAKE_SIMCONNECT_INCOMPLETE; }
std::string FakeSimConnect::LibraryFolder() {
  std::string p = LibraryPath();
  return p.substr(0, p.find_last_of('/'));
}

FakeSimConnect::FakeSimConnect() {
  library_ = ::dlopen(LibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library_ == nullptr) {
    std::fprintf(stderr, "cannot load the fake SimConnect: %s\n", ::dlerror());
    std::abort();
  }
}

FakeSimConnect& FakeSimConnect::Fresh() {
  static FakeSimConnect* fake = new FakeSimConnect();  // never unloaded, as the source does
  fake->Reset();
  return *fake;
}

void FakeSimConnect::Reset() { bind<void (*)()>(library_, "FakeSimConnect_Reset")(); }

void FakeSimConnect::FailCall(std::string_view procedure, int32_t hr) {
  bind<void (*)(const char*, int32_t)>(library_, "FakeSimConnect_FailCall")(std::string(procedure).c_str(), hr);
}

void FakeSimConnect::OpenGivesNoHandle(bool yes) {
  bind<void (*)(int)>(library_, "FakeSimConnect_SetOpenGivesNoHandle")(yes ? 1 : 0);
}

void FakeSimConnect::Queue(const std::string& message) {
  bind<void (*)(const void*, uint32_t)>(library_, "FakeSimConnect_QueueMessage")(
      message.data(), static_cast<uint32_t>(message.size()));
}

void FakeSimConnect::SetMessagesPerDispatch(int n) {
  bind<void (*)(int)>(library_, "FakeSimConnect_SetMessagesPerDispatch")(n);
}

void FakeSimConnect::SetAutoSample(std::span<const double> values) {
  bind<void (*)(const double*, int)>(library_, "FakeSimConnect_SetAutoSample")(values.data(),
                                                                               static_cast<int>(values.size()));
}

int FakeSimConnect::OpenSessions() { return bind<int (*)()>(library_, "FakeSimConnect_OpenSessions")(); }
int FakeSimConnect::QueuedMessages() { return bind<int (*)()>(library_, "FakeSimConnect_QueuedMessages")(); }
int FakeSimConnect::Dispatches() { return bind<int (*)()>(library_, "FakeSimConnect_Dispatches")(); }

std::vector<std::string> FakeSimConnect::CallLog() {
  auto get = bind<int (*)(char*, int)>(library_, "FakeSimConnect_CallLog");
  std::string text(static_cast<size_t>(get(nullptr, 0)) + 1, '\0');
  get(text.data(), static_cast<int>(text.size()));
  text.pop_back();
  if (text.empty()) return {};
  return base::Split(text, "\n");
}

std::string FakeSimConnect::SampleMessage(std::span<const double> values, size_t size) {
  std::string m(40 + 8 * values.size(), '\0');
  putU32(m, 4, 6);
  putU32(m, 8, 8);   // sim object data
  putU32(m, 12, 1);  // request
  putU32(m, 20, 1);  // definition
  putU32(m, 28, 1);
  putU32(m, 32, 1);
  putU32(m, 36, static_cast<uint32_t>(values.size()));
  for (size_t i = 0; i < values.size(); ++i) {
    uint64_t bits;
    std::memcpy(&bits, &values[i], 8);
    for (int b = 0; b < 8; ++b) m[40 + 8 * i + b] = static_cast<char>(bits >> (8 * b));
  }
  if (size != 0) m.resize(size, '\0');
  putU32(m, 0, static_cast<uint32_t>(m.size()));
  return m;
}

std::string FakeSimConnect::EventMessage(uint32_t event, uint32_t data, size_t size) {
  std::string m(std::max<size_t>(size, 24), '\0');
  putU32(m, 4, 6);
  putU32(m, 8, 4);  // event
  putU32(m, 12, 0xFFFFFFFF);  // group: none
  putU32(m, 16, event);
  putU32(m, 20, data);
  m.resize(size);
  putU32(m, 0, static_cast<uint32_t>(m.size()));
  return m;
}

std::string FakeSimConnect::QuitMessage() {
  std::string m(12, '\0');
  putU32(m, 0, 12);
  putU32(m, 4, 6);
  putU32(m, 8, 3);
  return m;
}

}  // namespace fakes

// The SDK library on Linux: an ELF shared object of this process's
// architecture, loaded with dlopen by its full path.
#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <fstream>

#include "base/os_error.h"
#include "discordrpc/transport.h"

namespace discordrpc::detail {
namespace {

constexpr unsigned char kELFClass64 = 2;
constexpr unsigned char kELFDataLittle = 1;
constexpr unsigned char kELFDataBig = 2;

#if defined(__x86_64__)
constexpr uint16_t kWantMachine = 62;  // EM_X86_64
constexpr const char* kArchitecture = "amd64";
#elif defined(__aarch64__)
constexpr uint16_t kWantMachine = 183;  // EM_AARCH64
constexpr const char* kArchitecture = "arm64";
#else
#error "no ELF machine known for this architecture"
#endif

class DynamicLibrary final : public Library {
 public:
  explicit DynamicLibrary(void* handle) : handle_(handle) {}
  ~DynamicLibrary() override { dlclose(handle_); }

  base::Result<void*> symbol(const char* name) override {
    dlerror();
    void* sym = dlsym(handle_, name);
    if (sym == nullptr) {
      const char* why = dlerror();
      return base::Fail(why != nullptr ? why : "symbol not found");
    }
    return sym;
  }

 private:
  void* handle_;
};

}  // namespace

base::Status validatePartnerSDKArchitecture(const std::filesystem::path& path) {
  const std::string prefix = "cannot inspect Discord Social SDK architecture";
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::FailWrap(prefix, base::OSError("open", path.string(), errno));
  unsigned char header[20] = {};
  in.read(reinterpret_cast<char*>(header), sizeof header);
  if (in.gcount() != static_cast<std::streamsize>(sizeof header) ||
      std::memcmp(header, "\x7f" "ELF", 4) != 0) {
    return base::Fail(base::Error::Wrap(prefix, base::Error::New(path.string() + " is not an ELF file")));
  }
  const unsigned char elfClass = header[4];
  const unsigned char data = header[5];
  uint16_t machine;
  if (data == kELFDataLittle) {
    machine = static_cast<uint16_t>(header[18] | (header[19] << 8));
  } else if (data == kELFDataBig) {
    machine = static_cast<uint16_t>((header[18] << 8) | header[19]);
  } else {
    return base::Fail(base::Error::Wrap(prefix, base::Error::New(path.string() + " has an unknown byte order")));
  }
  // The loader takes only libraries of the process's own class, byte order
  // and machine; the process is 64-bit and little-endian.
  std::string_view note = elfClass != kELFClass64 ? " (32-bit)" : data != kELFDataLittle ? " (big-endian)" : "";
  if (!note.empty() || machine != kWantMachine) {
    return base::Failf("Discord Social SDK architecture mismatch: library machine=0x{:04x}{}, Norvane ACARS={}",
                       machine, note, kArchitecture);
  }
  return base::Ok();
}

base::Result<std::unique_ptr<Library>> openLibrary(const std::filesystem::path& path) {
  // The path is absolute, so the loader takes exactly this file and searches
  // nothing else for it.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return base::Fail(base::Error::Wrap("dlopen failed for " + path.string(),
                                        base::Error::New(why != nullptr ? why : "unknown error")));
  }
  return std::unique_ptr<Library>(std::make_unique<DynamicLibrary>(handle));
}

}  // namespace discordrpc::detail

#include "support/raw_zip.h"

namespace support {
namespace {

void put16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}

void put32(std::string& out, uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

uint32_t get16(const std::string& in, size_t at) {
  return static_cast<unsigned char>(in[at]) | (static_cast<uint32_t>(static_cast<unsigned char>(in[at + 1])) << 8);
}

uint32_t get32(const std::string& in, size_t at) { return get16(in, at) | (get16(in, at + 2) << 16); }

void set32(std::string& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

}  // namespace

bool SetDeclaredSize(std::string& zip, const std::string& name, uint32_t size) {
  constexpr size_t kEndSize = 22;  // no archive comment
  if (zip.size() < kEndSize) return false;
  const size_t end = zip.size() - kEndSize;
  if (get32(zip, end) != 0x06054b50) return false;
  const uint32_t count = get16(zip, end + 10);
  size_t at = get32(zip, end + 16);
  for (uint32_t i = 0; i < count && at + 46 <= zip.size(); ++i) {
    const uint32_t nameLength = get16(zip, at + 28);
    const size_t next = at + 46 + nameLength + get16(zip, at + 30) + get16(zip, at + 32);
    if (zip.compare(at + 46, nameLength, name) == 0 && nameLength == name.size()) {
      const size_t local = get32(zip, at + 42);
      if (local + 30 > zip.size() || get32(zip, local) != 0x04034b50) return false;
      set32(zip, at + 24, size);
      set32(zip, local + 22, size);
      return true;
    }
    at = next;
  }
  return false;
}

uint32_t Crc32(const std::string& data) {
  uint32_t crc = 0xffffffffu;
  for (unsigned char c : data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

std::string BuildRawZip(const std::vector<RawZipEntry>& entries) {
  std::string out;
  std::string central;
  for (const RawZipEntry& e : entries) {
    uint32_t offset = static_cast<uint32_t>(out.size());
    uint32_t crc = e.crc.value_or(Crc32(e.data));
    uint32_t size = e.declaredSize.value_or(static_cast<uint32_t>(e.data.size()));

    put32(out, 0x04034b50);
    put16(out, 10);  // version needed
    put16(out, 0);   // flags
    put16(out, 0);   // stored
    put16(out, 0);   // time
    put16(out, 0);   // date
    put32(out, crc);
    put32(out, size);
    put32(out, size);
    put16(out, static_cast<uint32_t>(e.name.size()));
    put16(out, 0);
    out += e.name;
    out += e.data;

    put32(central, 0x02014b50);
    put16(central, e.unixMode ? (3u << 8) | 20u : 20u);  // made by
    put16(central, 10);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, crc);
    put32(central, size);
    put32(central, size);
    put16(central, static_cast<uint32_t>(e.name.size()));
    put16(central, 0);  // extra
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, e.unixMode ? *e.unixMode << 16 : 0);
    put32(central, offset);
    central += e.name;
  }
  uint32_t centralOffset = static_cast<uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<uint32_t>(entries.size()));
  put16(out, static_cast<uint32_t>(entries.size()));
  put32(out, static_cast<uint32_t>(central.size()));
  put32(out, centralOffset);
  put16(out, 0);
  return out;
}

}  // namespace support

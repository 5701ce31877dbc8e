#include "support/raw_zip.h"

namespace support {
namespace {

void Put16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}

void Put32(std::string& out, uint32_t v) {
  Put16(out, v & 0xffff);
  Put16(out, v >> 16);
}

uint32_t Get16(const std::string& in, size_t at) {
  return static_cast<unsigned char>(in[at]) | (static_cast<uint32_t>(static_cast<unsigned char>(in[at + 1])) << 8);
}

uint32_t Get32(const std::string& in, size_t at) { return Get16(in, at) | (Get16(in, at + 2) << 16); }

void Set32(std::string& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

}  // namespace

bool SetDeclaredSize(std::string& zip, const std::string& name, uint32_t size) {
  constexpr size_t kEndSize = 22;  // no archive comment
  if (zip.size() < kEndSize) return false;
  const size_t end = zip.size() - kEndSize;
  if (Get32(zip, end) != 0x06054b50) return false;
  const uint32_t count = Get16(zip, end + 10);
  size_t at = Get32(zip, end + 16);
  for (uint32_t i = 0; i < count && at + 46 <= zip.size(); ++i) {
    const uint32_t nameLength = Get16(zip, at + 28);
    const size_t next = at + 46 + nameLength + Get16(zip, at + 30) + Get16(zip, at + 32);
    if (zip.compare(at + 46, nameLength, name) == 0 && nameLength == name.size()) {
      const size_t local = Get32(zip, at + 42);
      if (local + 30 > zip.size() || Get32(zip, local) != 0x04034b50) return false;
      Set32(zip, at + 24, size);
      Set32(zip, local + 22, size);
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

    Put32(out, 0x04034b50);
    Put16(out, 10);  // version needed
    Put16(out, 0);   // flags
    Put16(out, 0);   // stored
    Put16(out, 0);   // time
    Put16(out, 0);   // date
    Put32(out, crc);
    Put32(out, size);
    Put32(out, size);
    Put16(out, static_cast<uint32_t>(e.name.size()));
    Put16(out, 0);
    out += e.name;
    out += e.data;

    Put32(central, 0x02014b50);
    Put16(central, e.unixMode ? (3u << 8) | 20u : 20u);  // made by
    Put16(central, 10);
    Put16(central, 0);
    Put16(central, 0);
    Put16(central, 0);
    Put16(central, 0);
    Put32(central, crc);
    Put32(central, size);
    Put32(central, size);
    Put16(central, static_cast<uint32_t>(e.name.size()));
    Put16(central, 0);  // extra
    Put16(central, 0);  // comment
    Put16(central, 0);  // disk
    Put16(central, 0);  // internal attributes
    Put32(central, e.unixMode ? *e.unixMode << 16 : 0);
    Put32(central, offset);
    central += e.name;
  }
  uint32_t centralOffset = static_cast<uint32_t>(out.size());
  out += central;
  Put32(out, 0x06054b50);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, static_cast<uint32_t>(entries.size()));
  Put16(out, static_cast<uint32_t>(entries.size()));
  Put32(out, static_cast<uint32_t>(central.size()));
  Put32(out, centralOffset);
  Put16(out, 0);
  return out;
}

}  // namespace support

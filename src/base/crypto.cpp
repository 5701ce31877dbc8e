#include "base/crypto.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "base/os_error.h"
#include "base/text.h"

namespace base {
namespace {

std::string lastOpenSSLError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

}  // namespace

struct SHA256Hasher::Impl {
  Impl() : ctx(EVP_MD_CTX_new()) { reset(); }
  ~Impl() { EVP_MD_CTX_free(ctx); }
  void reset() { ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1; }

  EVP_MD_CTX* ctx;
  bool ok = false;  // false once the library failed; the digest is then ""
};

SHA256Hasher::SHA256Hasher() : impl_(std::make_unique<Impl>()) {}
SHA256Hasher::~SHA256Hasher() = default;
SHA256Hasher::SHA256Hasher(SHA256Hasher&&) noexcept = default;
SHA256Hasher& SHA256Hasher::operator=(SHA256Hasher&&) noexcept = default;

void SHA256Hasher::Update(std::string_view data) {
  if (!impl_ || !impl_->ok) return;
  if (EVP_DigestUpdate(impl_->ctx, data.data(), data.size()) != 1) impl_->ok = false;
}

std::string SHA256Hasher::FinishHex() {
  if (!impl_) return "";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  bool ok = impl_->ok && EVP_DigestFinal_ex(impl_->ctx, digest, &length) == 1 && length == 32;
  ERR_clear_error();
  impl_->reset();
  if (!ok) return "";
  return HexLower(std::string_view(reinterpret_cast<const char*>(digest), length));
}

std::string SHA256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length != 32) {
    ERR_clear_error();
    return "";
  }
  return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string SHA256Hex(std::string_view data) { return HexLower(SHA256(data)); }

Result<std::string> SHA256FileHex(const std::filesystem::path& path) {
  const std::string name = path.string();
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(OSError("open", name, errno));
  SHA256Hasher hasher;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(OSError("read", name, err));
    }
    if (n == 0) break;
    hasher.Update(std::string_view(buffer, static_cast<size_t>(n)));
  }
  ::close(fd);
  std::string hex = hasher.FinishHex();
  if (hex.empty()) return Failf("hash {}: SHA-256 failed in the crypto library", name);
  return hex;
}

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t done = 0;
  while (done < n) {
    int chunk = static_cast<int>(std::min<size_t>(n - done, INT_MAX));
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), chunk) != 1) {
      return Failf("read random bytes: {}", lastOpenSSLError());
    }
    done += static_cast<size_t>(chunk);
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace base

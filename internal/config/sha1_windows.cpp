/*
 * Computes SHA-1 through CryptoAPI, with two owning wrappers for the handles. A failure in either
 * constructor leaves a zero handle, which sha1 turns into nullopt, as it does a failed hashing
 * call.
 */
#include <windows.h>
// After windows.h, which it needs.
#include <wincrypt.h>

#include <algorithm>

#include "internal/config/sha1.h"

namespace vintrel::config {

namespace {

// The provider context and the hash, released on every way out.
class Provider {
 public:
  Provider() {
    // CRYPT_VERIFYCONTEXT asks for no stored key container, which hashing doesn't need.
    if (!::CryptAcquireContextW(&h_, nullptr, nullptr, PROV_RSA_FULL,
                                CRYPT_VERIFYCONTEXT | CRYPT_SILENT)) {
      h_ = 0;
    }
  }
  ~Provider() {
    if (h_) ::CryptReleaseContext(h_, 0);
  }
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;
  HCRYPTPROV get() const { return h_; }

 private:
  HCRYPTPROV h_ = 0;
};

class Hash {
 public:
  explicit Hash(HCRYPTPROV p) {
    if (!p || !::CryptCreateHash(p, CALG_SHA1, 0, 0, &h_)) h_ = 0;
  }
  ~Hash() {
    if (h_) ::CryptDestroyHash(h_);
  }
  Hash(const Hash&) = delete;
  Hash& operator=(const Hash&) = delete;
  HCRYPTHASH get() const { return h_; }

 private:
  HCRYPTHASH h_ = 0;
};

}  // namespace

std::optional<SHA1Digest> sha1(std::string_view bytes) {
  // Declared before the hash, so destroyed after it: the hash must go while its provider is still
  // open.
  Provider provider;
  Hash hash(provider.get());
  if (!hash.get()) return std::nullopt;
  // CryptHashData takes a DWORD length: feed longer input in parts.
  while (!bytes.empty()) {
    // Parts of at most 1 GiB fit a DWORD; 2.5 GiB goes in as 1, 1 and 0.5.
    DWORD n = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    if (!::CryptHashData(hash.get(), reinterpret_cast<const BYTE*>(bytes.data()), n, 0)) {
      return std::nullopt;
    }
    bytes.remove_prefix(n);
  }
  SHA1Digest d{};
  DWORD size = static_cast<DWORD>(d.size());
  // size goes in as the buffer's capacity and comes back as the bytes written.
  if (!::CryptGetHashParam(hash.get(), HP_HASHVAL, d.data(), &size, 0) || size != d.size()) {
    return std::nullopt;
  }
  return d;
}

}  // namespace vintrel::config

#include "quorvex/platform/sha256.hpp"

#include <openssl/evp.h>

#include "quorvex/platform/fault.hpp"

namespace quorvex {
namespace {

// The algorithm is fetched once and a context kept per thread: the one-shot
// call pays for both on every digest.
const EVP_MD* algorithm() {
  static const EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

struct ThreadContext {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~ThreadContext() { EVP_MD_CTX_free(ctx); }
};

}  // namespace

Sha256Digest sha256(std::initializer_list<std::string_view> parts) {
  thread_local ThreadContext local;
  Sha256Digest digest{};
  unsigned int length = 0;
  bool ok = algorithm() != nullptr && local.ctx != nullptr && EVP_DigestInit_ex(local.ctx, algorithm(), nullptr) == 1;
  for (const auto part : parts) ok = ok && EVP_DigestUpdate(local.ctx, part.data(), part.size()) == 1;
  ok = ok && EVP_DigestFinal_ex(local.ctx, digest.data(), &length) == 1 && length == digest.size();
  if (!ok) internal_fault("SHA-256 is not available from libcrypto");
  return digest;
}

}  // namespace quorvex

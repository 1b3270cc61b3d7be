// The direct SHA-256 calls are deprecated in OpenSSL 3 in favour of EVP, but
// they skip the provider dispatch that EVP pays on every digest (measured
// here: ~60 ns against ~110 ns for a one-block digest on a reused context),
// and identifiers are hashed by the million. Where a build leaves them out,
// the EVP road below stands in.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "quorvex/platform/sha256.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "quorvex/platform/fault.hpp"

namespace quorvex {

#if defined(OPENSSL_NO_DEPRECATED_3_0)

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

#else

Sha256Digest sha256(std::initializer_list<std::string_view> parts) {
  static_assert(SHA256_DIGEST_LENGTH == sizeof(Sha256Digest));
  SHA256_CTX context;
  Sha256Digest digest{};
  bool ok = SHA256_Init(&context) == 1;
  for (const auto part : parts) ok = ok && SHA256_Update(&context, part.data(), part.size()) == 1;
  ok = ok && SHA256_Final(digest.data(), &context) == 1;
  if (!ok) internal_fault("SHA-256 is not available from libcrypto");
  return digest;
}

#endif

}  // namespace quorvex

/*
 * Computes SHA-3 digests and SHAKE output through OpenSSL, hashing a list of parts as if they were
 * one string. Each computation resets the calling thread's context, absorbs the parts and
 * finalises before returning, so computations never interleave on it. A failing OpenSSL call
 * aborts the process, which is why no function here reports an error.
 */
#include "proto/sha3.hpp"

#include <cstdlib>
#include <memory>

#include <openssl/evp.h>

namespace zq::proto {
namespace {

// Algorithms are fetched once: an implicit fetch on every use costs more than the hash itself.
const EVP_MD* fetched(const char* name) {
  const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) std::abort();  // the default provider always has the SHA-3 family
  return md;
}
const EVP_MD* sha3_256_md() {
  // Initialised once even when threads race, and kept for the life of the process.
  static const EVP_MD* md = fetched("SHA3-256");
  return md;
}
const EVP_MD* sha3_512_md() {
  static const EVP_MD* md = fetched("SHA3-512");
  return md;
}
const EVP_MD* shake128_md() {
  static const EVP_MD* md = fetched("SHAKE128");
  return md;
}
const EVP_MD* shake256_md() {
  static const EVP_MD* md = fetched("SHAKE256");
  return md;
}

struct CtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// One reusable context per thread; EVP_DigestInit_ex2 resets it for every use.
EVP_MD_CTX* context() {
  thread_local std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) std::abort();
  return ctx.get();
}

void absorb(EVP_MD_CTX* ctx, const EVP_MD* md, std::initializer_list<ByteView> parts) {
  if (EVP_DigestInit_ex2(ctx, md, nullptr) != 1) std::abort();
  for (ByteView part : parts) {
    // An empty part may have a null data pointer and adds nothing to the digest.
    if (!part.empty() && EVP_DigestUpdate(ctx, part.data(), part.size()) != 1) std::abort();
  }
}

template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, std::initializer_list<ByteView> parts) {
  EVP_MD_CTX* ctx = context();
  absorb(ctx, md, parts);
  std::array<std::uint8_t, N> out;
  unsigned int length = 0;
  // N must be the digest size of md: the call writes that many bytes whatever N is.
  if (EVP_DigestFinal_ex(ctx, out.data(), &length) != 1 || length != N) std::abort();
  return out;
}

void xof(const EVP_MD* md, std::initializer_list<ByteView> parts, MutableByteView out) {
  EVP_MD_CTX* ctx = context();
  absorb(ctx, md, parts);
  if (EVP_DigestFinalXOF(ctx, out.data(), out.size()) != 1) std::abort();
}

}  // namespace

std::array<std::uint8_t, 32> sha3_256(std::initializer_list<ByteView> parts) {
  return digest<32>(sha3_256_md(), parts);
}

std::array<std::uint8_t, 64> sha3_512(std::initializer_list<ByteView> parts) {
  return digest<64>(sha3_512_md(), parts);
}

void shake256(std::initializer_list<ByteView> parts, MutableByteView out) {
  xof(shake256_md(), parts, out);
}

Shake128Stream::Shake128Stream(std::initializer_list<ByteView> parts) {
  // The parts are copied because prefix() may absorb them again after the caller's buffers are
  // gone.
  for (ByteView part : parts) input_.insert(input_.end(), part.begin(), part.end());
}

ByteView Shake128Stream::prefix(std::size_t length) {
  // After prefix(100), prefix(200) recomputes all 200 bytes, while prefix(50) reuses the stored
  // ones. Growing may reallocate output_, so views returned earlier must not be used afterwards.
  if (output_.size() < length) {
    output_.resize(length);
    xof(shake128_md(), {input_}, output_);
  }
  return ByteView(output_).first(length);
}

}  // namespace zq::proto

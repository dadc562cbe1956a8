/*
 * Computes SHA-256 and SHA-384 through OpenSSL's EVP interface and writes digests as lowercase
 * hex. The one-shot functions share a template, and the text helpers build on them. Sha256Hasher
 * keeps a context between calls for input that comes in pieces. OpenSSL failures are thrown as
 * exceptions.
 */
#include "support/text/digest.h"

#include <stdexcept>

#include <openssl/evp.h>

namespace vostrek::text {

namespace {

// OpenSSL only fails here when memory runs out or the library is broken.
void check(int ok, const char* what) {
  if (ok != 1) throw std::runtime_error(what);
}

// Size must be the output length of the algorithm, since EVP_Digest writes into an array of that
// size: 32 goes with SHA-256 and 48 with SHA-384.
template <std::size_t Size>
std::array<std::uint8_t, Size> digest(std::string_view bytes, const EVP_MD* algorithm) {
  std::array<std::uint8_t, Size> out{};
  unsigned int length = 0;
  check(EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, algorithm, nullptr), "EVP_Digest failed");
  if (length != Size) throw std::logic_error("unexpected digest length");
  return out;
}

}  // namespace

Sha256Bytes sha256(std::string_view bytes) { return digest<32>(bytes, EVP_sha256()); }

Sha384Bytes sha384(std::string_view bytes) { return digest<48>(bytes, EVP_sha384()); }

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  constexpr char digits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The high half comes first, so 0xAF is written as "af".
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0x0F];
  }
  return out;
}

std::string hex_lower(std::string_view bytes) {
  return hex_lower(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string sha256_hex(std::string_view bytes) { return hex_lower(sha256(bytes)); }

std::string sha256_digest(std::string_view prefix, std::string_view bytes) {
  std::string out;
  out.reserve(prefix.size() + 64);
  out += prefix;
  out += sha256_hex(bytes);
  return out;
}

bool is_digest_text(std::string_view text, std::string_view prefix) noexcept {
  // With the total length settled first, the loop sees exactly 64 characters; uppercase digits are
  // refused.
  if (text.size() != prefix.size() + 64 || !text.starts_with(prefix)) return false;
  for (char c : text.substr(prefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Defined here because the header only forward-declares the context type and does not include
// OpenSSL.
void Sha256Hasher::ContextDeleter::operator()(evp_md_ctx_st* context) const noexcept { EVP_MD_CTX_free(context); }

Sha256Hasher::Sha256Hasher() : context_(EVP_MD_CTX_new()) {
  // A null context must be caught before initialisation uses it.
  if (!context_) throw std::bad_alloc();
  check(EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr), "EVP_DigestInit_ex failed");
}

Sha256Hasher::~Sha256Hasher() = default;

void Sha256Hasher::update(std::string_view bytes) {
  check(EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()), "EVP_DigestUpdate failed");
}

Sha256Bytes Sha256Hasher::finish() {
  Sha256Bytes out{};
  unsigned int length = 0;
  check(EVP_DigestFinal_ex(context_.get(), out.data(), &length), "EVP_DigestFinal_ex failed");
  // Finalising uses up the context, so it is initialised again to let the next update start a new
  // hash.
  check(EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr), "EVP_DigestInit_ex failed");
  return out;
}

}  // namespace vostrek::text

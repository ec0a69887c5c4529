// Digests, MACs, base64 and RSA signatures on OpenSSL 3, shared by request
// signing (S3), service-account tokens (RS256 JWTs) and key-pair tokens.
//
//   VESK_TRY(auto key, crypto::read_private_key_pem(pem_text), to_my_error);
//   VESK_TRY(auto sig, crypto::rs256_sign(key, header_and_claims), to_my_error);
//   std::string jwt = header_and_claims + "." + crypto::base64url_encode(sig);
//
// Bytes travel as std::string (raw, not text). Every error text is fixed or
// names an OpenSSL reason; none ever holds key material, a passphrase, a
// signature or the bytes that failed to decode.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "support/result.hpp"

// OpenSSL's key type, named without including its headers here.
struct evp_pkey_st;

namespace vesk::crypto {

struct CryptoError {
  enum class Kind {
    InvalidBase64,  // the text is not base64 of the expected alphabet
    NotAKey,        // the text holds no readable private (or public) key
    EncryptedKey,   // the private key is protected by a passphrase
    UnsupportedKey, // a key of a type the operation cannot use
    Failed,         // OpenSSL refused an operation on valid input
  };
  Kind kind;
  std::string detail;  // a fixed text or an OpenSSL reason, never input bytes
  // "invalid base64: invalid character at offset 4",
  // "failed to read the private key: the text holds no PEM private key",
  // "the private key is encrypted; only an unencrypted private key can be used", ...
  std::string display() const;
};

template <class T>
using CryptoResult = Result<T, CryptoError>;

// ---- digests -------------------------------------------------------------

// SHA-256 of `data`: 32 raw bytes.
std::string sha256(std::string_view data);
// SHA-256 of `data` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view data);
// HMAC-SHA256 of `data` under `key`: 32 raw bytes.
std::string hmac_sha256(std::string_view key, std::string_view data);
// Lower-case hexadecimal digits of `bytes`.
std::string hex_encode(std::string_view bytes);

// ---- base64 (RFC 4648) -----------------------------------------------------

// Standard alphabet, padded with "=".
std::string base64_encode(std::string_view bytes);
// URL-safe alphabet ("-" and "_"), without padding.
std::string base64url_encode(std::string_view bytes);
// Standard alphabet; the padding is required. Whitespace, another alphabet's
// characters, misplaced padding and non-zero unused bits are errors.
CryptoResult<std::string> base64_decode(std::string_view text);
// URL-safe alphabet; the padding may be left out, but when present it must be
// right. The same errors otherwise.
CryptoResult<std::string> base64url_decode(std::string_view text);

// ---- keys ------------------------------------------------------------------

namespace detail {
struct PkeyFree {
  void operator()(evp_pkey_st* key) const noexcept;
};
using PkeyPtr = std::unique_ptr<evp_pkey_st, PkeyFree>;
// Another owner of the same key (the key is immutable once read).
PkeyPtr share(const PkeyPtr& key);
}  // namespace detail

// A private key read from PEM text. Copies share the one immutable key, so a
// copy may be handed to another thread and used there at the same time.
class PrivateKey {
 public:
  explicit PrivateKey(detail::PkeyPtr key) : key_(std::move(key)) {}
  PrivateKey(const PrivateKey& other) : key_(detail::share(other.key_)) {}
  PrivateKey& operator=(const PrivateKey& other) {
    if (this != &other) key_ = detail::share(other.key_);
    return *this;
  }
  PrivateKey(PrivateKey&&) noexcept = default;
  PrivateKey& operator=(PrivateKey&&) noexcept = default;

  evp_pkey_st* get() const { return key_.get(); }
  bool is_rsa() const;

 private:
  detail::PkeyPtr key_;
};

// A public key, to check signatures with.
class PublicKey {
 public:
  explicit PublicKey(detail::PkeyPtr key) : key_(std::move(key)) {}
  PublicKey(const PublicKey& other) : key_(detail::share(other.key_)) {}
  PublicKey& operator=(const PublicKey& other) {
    if (this != &other) key_ = detail::share(other.key_);
    return *this;
  }
  PublicKey(PublicKey&&) noexcept = default;
  PublicKey& operator=(PublicKey&&) noexcept = default;

  evp_pkey_st* get() const { return key_.get(); }

 private:
  detail::PkeyPtr key_;
};

// The first private key in PEM text: PKCS#8 ("PRIVATE KEY") or the
// traditional RSA form ("RSA PRIVATE KEY"); other PEM blocks before it are
// skipped. OpenSSL is never let ask for a passphrase: an encrypted key is
// an EncryptedKey error, text without a readable key a NotAKey error.
CryptoResult<PrivateKey> read_private_key_pem(std::string_view pem);

// The first public key ("PUBLIC KEY", a SubjectPublicKeyInfo) in PEM text.
CryptoResult<PublicKey> read_public_key_pem(std::string_view pem);
// A public key from its DER SubjectPublicKeyInfo.
CryptoResult<PublicKey> read_public_key_der(std::string_view der);

// The public half of a private key.
CryptoResult<PublicKey> public_key_of(const PrivateKey& key);

// The DER SubjectPublicKeyInfo of the key's public half.
CryptoResult<std::string> spki_der(const PrivateKey& key);
// Base64 (standard, padded) of the SHA-256 of spki_der(key): the public key
// fingerprint that follows "SHA256:".
CryptoResult<std::string> spki_sha256_base64(const PrivateKey& key);

// ---- RS256 -----------------------------------------------------------------

// RSASSA-PKCS1-v1_5 with SHA-256 over `data`: the raw signature, as long as
// the key's modulus. A key that is not RSA is an UnsupportedKey error.
CryptoResult<std::string> rs256_sign(const PrivateKey& key, std::string_view data);
// Whether `signature` is a valid RS256 signature of `data` under `key`.
bool rs256_verify(const PublicKey& key, std::string_view data, std::string_view signature);

}  // namespace vesk::crypto

#include "support/crypto.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <climits>
#include <cstring>
#include <new>

namespace vesk::crypto {

namespace {

struct BioFree {
  void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

struct OpenSslFree {
  void operator()(unsigned char* p) const noexcept { OPENSSL_free(p); }
};

// A pointer OpenSSL may read `size` bytes from: never null, also for an empty view.
const unsigned char* bytes_of(std::string_view data) {
  static const unsigned char kEmpty = 0;
  return data.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(data.data());
}

// The reason of the most recent OpenSSL error on this thread (a fixed text of
// the library's), and the thread's error queue emptied, so a later, unrelated
// call (a TLS handshake on this thread) never reads a stale entry.
std::string take_openssl_reason() {
  const unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason != nullptr ? std::string(reason) : std::string("unknown OpenSSL error");
}

CryptoError failed(std::string_view operation) {
  return CryptoError{CryptoError::Kind::Failed, std::string(operation) + ": " + take_openssl_reason()};
}

CryptoError invalid_base64(std::string detail) {
  return CryptoError{CryptoError::Kind::InvalidBase64, std::move(detail)};
}

// A memory BIO reading `text` in place.
CryptoResult<BioPtr> read_bio(std::string_view text, std::string_view what) {
  if (text.size() > static_cast<std::size_t>(INT_MAX))
    return std::unexpected(CryptoError{CryptoError::Kind::NotAKey, std::string(what) + " is too large"});
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return std::unexpected(failed("creating a memory buffer"));
  return bio;
}

// The passphrase callback: records that a passphrase was asked for and
// refuses to give one, so OpenSSL neither prompts nor reads the terminal.
int refuse_passphrase(char* /*buf*/, int /*size*/, int /*rwflag*/, void* asked) {
  *static_cast<bool*>(asked) = true;
  return -1;
}

constexpr std::string_view kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool in_alphabet(char c, bool url) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return url ? (c == '-' || c == '_') : (c == '+' || c == '/');
}

// Checks the shape of base64 text, then decodes it with OpenSSL. `url`: the
// URL-safe alphabet, padding optional.
CryptoResult<std::string> decode_base64(std::string_view text, bool url) {
  // Where the padding starts; everything before must be alphabet characters.
  std::size_t data_len = text.size();
  while (data_len > 0 && text[data_len - 1] == '=') --data_len;
  const std::size_t pad = text.size() - data_len;
  for (std::size_t i = 0; i < data_len; ++i) {
    if (text[i] == '=') return std::unexpected(invalid_base64("invalid padding at offset " + std::to_string(i)));
    if (!in_alphabet(text[i], url))
      return std::unexpected(invalid_base64("invalid character at offset " + std::to_string(i)));
  }
  if (data_len % 4 == 1) return std::unexpected(invalid_base64("invalid length " + std::to_string(text.size())));
  const std::size_t needed_pad = (4 - data_len % 4) % 4;
  const bool pad_ok = pad == needed_pad || (url && pad == 0);
  if (!pad_ok) return std::unexpected(invalid_base64("invalid padding at offset " + std::to_string(data_len)));
  if (data_len == 0) return std::string();

  // OpenSSL decodes the standard alphabet, padded.
  std::string standard(text.substr(0, data_len));
  if (url)
    for (char& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
  standard.append(needed_pad, '=');
  if (standard.size() > static_cast<std::size_t>(INT_MAX))
    return std::unexpected(invalid_base64("invalid length " + std::to_string(text.size())));
  std::string out(standard.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes_of(standard),
                                static_cast<int>(standard.size()));
  if (n < 0) {
    ERR_clear_error();
    return std::unexpected(invalid_base64("undecodable text"));
  }
  out.resize(static_cast<std::size_t>(n) - needed_pad);

  // Only one text encodes these bytes: unused bits of the last character set
  // to one would make a second spelling of the same bytes.
  const char last = standard[data_len - 1];
  const std::size_t value = kStdAlphabet.find(last);
  const unsigned unused_mask = needed_pad == 2 ? 0x0f : needed_pad == 1 ? 0x03 : 0x00;
  if ((value & unused_mask) != 0)
    return std::unexpected(invalid_base64("non-zero unused bits at offset " + std::to_string(data_len - 1)));
  return out;
}

}  // namespace

std::string CryptoError::display() const {
  switch (kind) {
    case Kind::InvalidBase64:
      return "invalid base64: " + detail;
    case Kind::NotAKey:
      return "failed to read the key: " + detail;
    case Kind::EncryptedKey:
      return "the private key is encrypted; only an unencrypted private key can be used";
    case Kind::UnsupportedKey:
      return "unsupported key: " + detail;
    case Kind::Failed:
      return "cryptographic operation failed: " + detail;
  }
  return detail;
}

// ---- digests -------------------------------------------------------------

// The digests below can only fail when OpenSSL cannot allocate; that is the
// out-of-memory condition every other allocation reports the same way.
std::string sha256(std::string_view data) {
  std::string out(32, '\0');
  unsigned int len = 0;
  if (EVP_Digest(bytes_of(data), data.size(), reinterpret_cast<unsigned char*>(out.data()), &len, EVP_sha256(),
                 nullptr) != 1 ||
      len != out.size()) {
    ERR_clear_error();
    throw std::bad_alloc();
  }
  return out;
}

std::string sha256_hex(std::string_view data) { return hex_encode(sha256(data)); }

std::string hmac_sha256(std::string_view key, std::string_view data) {
  // A key longer than the block is replaced by its digest (as HMAC defines),
  // which also keeps its length within OpenSSL's int.
  constexpr std::size_t kBlockSize = 64;
  std::string hashed;
  if (key.size() > kBlockSize) {
    hashed = sha256(key);
    key = hashed;
  }
  std::string out(32, '\0');
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), bytes_of(key), static_cast<int>(key.size()), bytes_of(data), data.size(),
           reinterpret_cast<unsigned char*>(out.data()), &len) == nullptr ||
      len != out.size()) {
    ERR_clear_error();
    throw std::bad_alloc();
  }
  return out;
}

std::string hex_encode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

// ---- base64 --------------------------------------------------------------

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // EVP_EncodeBlock takes an int length: encode in whole groups of 3 bytes.
  constexpr std::size_t kChunk = 3 * (1u << 20);
  for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
    const std::string_view part = bytes.substr(at, kChunk);
    const std::size_t start = out.size();
    out.resize(start + (part.size() + 2) / 3 * 4 + 1);  // + the NUL OpenSSL writes
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + start), bytes_of(part),
                                  static_cast<int>(part.size()));
    out.resize(start + static_cast<std::size_t>(n));
  }
  return out;
}

std::string base64url_encode(std::string_view bytes) {
  std::string out = base64_encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

CryptoResult<std::string> base64_decode(std::string_view text) { return decode_base64(text, false); }

CryptoResult<std::string> base64url_decode(std::string_view text) { return decode_base64(text, true); }

// ---- keys ------------------------------------------------------------------

void detail::PkeyFree::operator()(evp_pkey_st* key) const noexcept { EVP_PKEY_free(key); }

detail::PkeyPtr detail::share(const PkeyPtr& key) {
  if (!key) return nullptr;
  // Taking another reference only increments a counter; it cannot fail.
  EVP_PKEY_up_ref(key.get());
  return PkeyPtr(key.get());
}

bool PrivateKey::is_rsa() const { return key_ && EVP_PKEY_is_a(key_.get(), "RSA") == 1; }

namespace {

// An RSA key whose numbers do not belong together still parses (a damaged
// file), and would sign what the other side rejects without a reason. One
// signature checked against the key's own public half refuses it here; that
// costs a millisecond, where OpenSSL's full key check tests the primes for
// tens of milliseconds.
CryptoResult<PrivateKey> checked_key(PrivateKey key) {
  if (!key.is_rsa()) return key;
  constexpr std::string_view kProbe = "key self-check";
  auto sig = rs256_sign(key, kProbe);
  auto pub = public_key_of(key);
  if (!sig || !pub || !rs256_verify(*pub, kProbe, *sig)) {
    ERR_clear_error();
    return std::unexpected(CryptoError{CryptoError::Kind::NotAKey,
                                       "the PEM private key is malformed (its parts do not form one key)"});
  }
  return key;
}

}  // namespace

CryptoResult<PrivateKey> read_private_key_pem(std::string_view pem) {
  VESK_TRY(auto bio, read_bio(pem, "the private key text"));
  bool passphrase_asked = false;
  detail::PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, refuse_passphrase, &passphrase_asked));
  if (key) {
    ERR_clear_error();  // blocks skipped on the way leave entries behind
    return checked_key(PrivateKey(std::move(key)));
  }
  const std::string reason = take_openssl_reason();
  if (passphrase_asked) return std::unexpected(CryptoError{CryptoError::Kind::EncryptedKey, {}});
  if (pem.find("PRIVATE KEY-----") == std::string_view::npos)
    return std::unexpected(CryptoError{CryptoError::Kind::NotAKey, "the text holds no PEM private key"});
  return std::unexpected(
      CryptoError{CryptoError::Kind::NotAKey, "the PEM private key is malformed (" + reason + ")"});
}

CryptoResult<PublicKey> read_public_key_pem(std::string_view pem) {
  VESK_TRY(auto bio, read_bio(pem, "the public key text"));
  bool passphrase_asked = false;
  detail::PkeyPtr key(PEM_read_bio_PUBKEY(bio.get(), nullptr, refuse_passphrase, &passphrase_asked));
  if (key) {
    ERR_clear_error();
    return PublicKey(std::move(key));
  }
  const std::string reason = take_openssl_reason();
  if (pem.find("PUBLIC KEY-----") == std::string_view::npos)
    return std::unexpected(CryptoError{CryptoError::Kind::NotAKey, "the text holds no PEM public key"});
  return std::unexpected(
      CryptoError{CryptoError::Kind::NotAKey, "the PEM public key is malformed (" + reason + ")"});
}

CryptoResult<PublicKey> read_public_key_der(std::string_view der) {
  if (der.size() > static_cast<std::size_t>(LONG_MAX))
    return std::unexpected(CryptoError{CryptoError::Kind::NotAKey, "the public key is too large"});
  const unsigned char* p = bytes_of(der);
  const unsigned char* const end = p + der.size();
  detail::PkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!key) {
    const std::string reason = take_openssl_reason();
    return std::unexpected(
        CryptoError{CryptoError::Kind::NotAKey, "the DER public key is malformed (" + reason + ")"});
  }
  if (p != end)
    return std::unexpected(
        CryptoError{CryptoError::Kind::NotAKey, "the DER public key is followed by other bytes"});
  return PublicKey(std::move(key));
}

CryptoResult<std::string> spki_der(const PrivateKey& key) {
  const int len = i2d_PUBKEY(key.get(), nullptr);
  if (len <= 0) return std::unexpected(failed("encoding the public key"));
  std::string der(static_cast<std::size_t>(len), '\0');
  unsigned char* p = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_PUBKEY(key.get(), &p) != len) return std::unexpected(failed("encoding the public key"));
  return der;
}

CryptoResult<std::string> spki_sha256_base64(const PrivateKey& key) {
  VESK_TRY(auto der, spki_der(key));
  return base64_encode(sha256(der));
}

CryptoResult<PublicKey> public_key_of(const PrivateKey& key) {
  VESK_TRY(auto der, spki_der(key));
  return read_public_key_der(der);
}

// ---- RS256 -----------------------------------------------------------------

CryptoResult<std::string> rs256_sign(const PrivateKey& key, std::string_view data) {
  if (!key.is_rsa())
    return std::unexpected(CryptoError{CryptoError::Kind::UnsupportedKey, "RS256 needs an RSA private key"});
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) return std::unexpected(failed("RS256 signing"));
  EVP_PKEY_CTX* pctx = nullptr;  // owned by ctx
  if (EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1)
    return std::unexpected(failed("RS256 signing"));
  const int size = EVP_PKEY_get_size(key.get());
  if (size <= 0) return std::unexpected(failed("RS256 signing"));
  std::string sig(static_cast<std::size_t>(size), '\0');
  std::size_t len = sig.size();
  auto* out = reinterpret_cast<unsigned char*>(sig.data());
  if (EVP_DigestSign(ctx.get(), out, &len, bytes_of(data), data.size()) != 1)
    return std::unexpected(failed("RS256 signing"));
  sig.resize(len);
  return sig;
}

bool rs256_verify(const PublicKey& key, std::string_view data, std::string_view signature) {
  if (!key.get() || EVP_PKEY_is_a(key.get(), "RSA") != 1) return false;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;  // owned by ctx
  const bool valid = ctx && EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key.get()) == 1 &&
                     EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
                     EVP_DigestVerify(ctx.get(), bytes_of(signature), signature.size(), bytes_of(data),
                                      data.size()) == 1;
  ERR_clear_error();
  return valid;
}

}  // namespace vesk::crypto

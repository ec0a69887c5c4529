#include "runtime/kind/connection/snowflake_auth.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cctype>
#include <chrono>
#include <climits>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "support/fs.hpp"
#include "support/record.hpp"
#include "support/result.hpp"

namespace vesk::runtime::kind::connection {
namespace {

// ---- keys ----------------------------------------------------------------------

struct BioFree {
  void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
struct P8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* p8) const noexcept { PKCS8_PRIV_KEY_INFO_free(p8); }
};

// OpenSSL never asks for a passphrase: there is none to give.
int no_passphrase(char*, int, int, void*) { return -1; }

// The reason of the newest OpenSSL error on this thread, the queue emptied.
std::string openssl_reason() {
  const unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason != nullptr ? std::string(reason) : std::string("unknown OpenSSL error");
}

ConnectionError key_parse_error(std::string_view why) {
  return ConnectionError::auth(fmt::format("cannot parse PKCS#8 private key: {}", why));
}

// Reading a PEM key and taking its fingerprint cost about as much as the
// signature itself, so the last few keys read are kept by the SHA-256 of their
// file's exact bytes. The file is still read for every statement, so a changed
// key takes effect at the next one; only the parsing is saved.
struct ReadKey {
  std::string pem_sha256;
  crypto::PrivateKey key;
  std::string fingerprint;
};

class ReadKeys {
 public:
  static ReadKeys& shared() {
    static ReadKeys* keys = new ReadKeys();  // never destroyed: statements may run during exit
    return *keys;
  }

  ConnResult<ReadKey> get(std::string_view pem) {
    const std::string digest = crypto::sha256(pem);
    {
      std::lock_guard lock(mutex_);
      for (const ReadKey& k : entries_)
        if (k.pem_sha256 == digest) return k;
    }
    VESK_TRY(crypto::PrivateKey key, read_snowflake_private_key(pem));
    VESK_TRY(std::string fingerprint, crypto::spki_sha256_base64(key), [](const crypto::CryptoError& e) {
      return ConnectionError::auth(fmt::format("cannot encode public key: {}", e.display()));
    });
    ReadKey read{digest, std::move(key), std::move(fingerprint)};
    std::lock_guard lock(mutex_);
    if (entries_.size() == kKept) entries_.erase(entries_.begin());
    entries_.push_back(read);
    return read;
  }

 private:
  static constexpr std::size_t kKept = 8;
  std::mutex mutex_;
  std::vector<ReadKey> entries_;
};

}  // namespace

std::string snowflake_token_account(std::string_view account) {
  std::string out(account);
  for (char& c : out) c = c == '.' ? '-' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

ConnResult<SnowflakeJwtClaims> snowflake_jwt_claims(std::string_view account, std::string_view user,
                                                    std::string_view fingerprint, SystemTime now) {
  const auto since_epoch = now.time_since_epoch();
  if (since_epoch < std::chrono::nanoseconds::zero())
    return std::unexpected(ConnectionError::auth("system clock reads earlier than the Unix epoch"));
  const std::int64_t iat = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  std::string user_part(user);
  for (char& c : user_part) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string account_part = snowflake_token_account(account);
  return SnowflakeJwtClaims{.iss = fmt::format("{}.{}.SHA256:{}", account_part, user_part, fingerprint),
                            .sub = fmt::format("{}.{}", account_part, user_part),
                            .iat = iat,
                            .exp = iat + kSnowflakeJwtSeconds};
}

ConnResult<crypto::PrivateKey> read_snowflake_private_key(std::string_view pem) {
  if (pem.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected(key_parse_error("the file is too large"));
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return std::unexpected(key_parse_error(openssl_reason()));
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> info(
      PEM_read_bio_PKCS8_PRIV_KEY_INFO(bio.get(), nullptr, no_passphrase, nullptr));
  if (!info) return std::unexpected(key_parse_error(openssl_reason()));
  crypto::detail::PkeyPtr key(EVP_PKCS82PKEY(info.get()));
  if (!key) return std::unexpected(key_parse_error(openssl_reason()));
  ERR_clear_error();
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return std::unexpected(key_parse_error("not an RSA key"));
  return crypto::PrivateKey(std::move(key));
}

ConnResult<std::string> snowflake_jwt(const SnowflakeConfig& config, SystemTime now) {
  VESK_CHECK(fs::refuse_nul(config.private_key_path, "private key path"),
             [](const IoError& e) { return ConnectionError::auth(fmt::format("cannot read private key file: {}", e.display())); });
  VESK_TRY(std::string pem, fs::read_credential_file(config.private_key_path), [](const IoError& e) {
    return ConnectionError::auth(fmt::format("cannot read private key file: {}", e.display()));
  });
  VESK_TRY(ReadKey read, ReadKeys::shared().get(pem));
  const crypto::PrivateKey& key = read.key;
  VESK_TRY(SnowflakeJwtClaims claims, snowflake_jwt_claims(config.account, config.user, read.fingerprint, now));
  const std::string signing_input = crypto::base64url_encode(R"({"alg":"RS256","typ":"JWT"})") + "." +
                                    crypto::base64url_encode(to_json_text(claims, JsonLayout::Compact));
  VESK_TRY(std::string signature, crypto::rs256_sign(key, signing_input), [](const crypto::CryptoError& e) {
    if (e.kind == crypto::CryptoError::Kind::UnsupportedKey)
      return ConnectionError::auth(fmt::format("invalid RSA key for JWT: {}", e.display()));
    return ConnectionError::auth(fmt::format("JWT encoding failed: {}", e.display()));
  });
  return signing_input + "." + crypto::base64url_encode(signature);
}

}  // namespace vesk::runtime::kind::connection

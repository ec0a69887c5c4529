// The key-pair token of a Snowflake request: the private key read from its
// PKCS#8 file, the public key's fingerprint, and a JWT signed for one request
// alone. Nothing is kept from one request to the next but the parsing of the
// last few keys read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/kind/connection/error.hpp"
#include "runtime/kind/connection/snowflake_request.hpp"
#include "support/crypto.hpp"
#include "support/record_table.hpp"
#include "support/time.hpp"

namespace vesk::runtime::kind::connection {

// The token's claims, written in this key order.
struct SnowflakeJwtClaims {
  std::string iss;
  std::string sub;
  std::int64_t iat = 0;
  std::int64_t exp = 0;  // iat + 60
  friend bool operator==(const SnowflakeJwtClaims&, const SnowflakeJwtClaims&) = default;
};

inline constexpr std::int64_t kSnowflakeJwtSeconds = 60;

// The account as the token names it: upper-cased, every "." replaced by "-".
std::string snowflake_token_account(std::string_view account);

// iss "{ACCOUNT}.{USER}.SHA256:{fingerprint}", sub "{ACCOUNT}.{USER}", issued
// at `now` in whole seconds. A clock before the Unix epoch is `Auth`.
ConnResult<SnowflakeJwtClaims> snowflake_jwt_claims(std::string_view account, std::string_view user,
                                                    std::string_view fingerprint, SystemTime now);

// An unencrypted PKCS#8 PEM RSA private key ("-----BEGIN PRIVATE KEY-----").
// A PKCS#1 ("RSA PRIVATE KEY") or encrypted key is refused with OpenSSL's
// reason ("cannot parse PKCS#8 private key: no start line"); no passphrase is
// ever asked for.
ConnResult<crypto::PrivateKey> read_snowflake_private_key(std::string_view pem);

// The signed token for `config` at `now`: the key file read and parsed, the
// claims made and signed (RS256). Errors are `Auth` and never hold key bytes.
ConnResult<std::string> snowflake_jwt(const SnowflakeConfig& config, SystemTime now);

}  // namespace vesk::runtime::kind::connection

template <>
constexpr auto vesk::record_fields<vesk::runtime::kind::connection::SnowflakeJwtClaims>() {
  using T = vesk::runtime::kind::connection::SnowflakeJwtClaims;
  return fields("struct SnowflakeJwtClaims", required("iss", &T::iss), required("sub", &T::sub),
                required("iat", &T::iat), required("exp", &T::exp));
}

// RSA keys for the Snowflake tests, made once per process by OpenSSL's
// command-line tool (an implementation independent of the code under test).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/test_dir.hpp"

namespace vesk::runtime::kind::connection::test {

// Runs the openssl tool and returns its standard output. Standard error is piped so that a nonzero
// exit can show openssl's own message. If the process cannot start, this records a failure and
// returns an empty string, so callers carry on with empty key text.
inline std::string openssl_tool(std::vector<std::string> args) {
  process::Command cmd{.program = "openssl", .args = std::move(args), .stderr_mode = process::Stdio::Pipe};
  auto out = process::run_blocking(cmd);
  if (!out) {
    ADD_FAILURE() << "openssl: " << out.error().display();
    return {};
  }
  // cmd.args.front() names the subcommand in the failure message; every caller here passes a
  // nonempty list.
  EXPECT_TRUE(out->status.success()) << "openssl " << cmd.args.front() << ": " << out->err;
  return out->out;
}

// The paths point into dir, so the files last as long as this object.
struct SnowflakeKeys {
  std::unique_ptr<vesk::testing::TestDir> dir;
  std::string pkcs8_path;         // "PRIVATE KEY"
  std::string pkcs8;
  std::string public_path;        // "PUBLIC KEY"
  std::string public_pem;
  // Raw DER bytes from "-outform DER", not PEM text.
  std::string spki_der;
  std::string other_pkcs8_path;   // another key the stand-in does not know
  std::string traditional_path;   // "RSA PRIVATE KEY"
  std::string encrypted_path;     // "ENCRYPTED PRIVATE KEY"
  std::string ec_path;            // a P-256 key in PKCS#8
};

inline const SnowflakeKeys& snowflake_keys() {
  // The keys are built on the first call and never freed, so the files stay on disk for the whole
  // process. Later calls return the same object, and a function-local static is initialised only
  // once even across threads.
  static const SnowflakeKeys* keys = [] {
    auto* k = new SnowflakeKeys;
    k->dir = std::make_unique<vesk::testing::TestDir>("snowflake-keys");
    const auto& d = *k->dir;
    k->pkcs8 = openssl_tool({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"});
    k->pkcs8_path = vesk::testing::write_bytes(d / "rsa_key.p8", k->pkcs8).string();
    // Each derived form reads pkcs8_path, so that file must be written first.
    k->public_pem = openssl_tool({"pkey", "-in", k->pkcs8_path, "-pubout"});
    k->public_path = vesk::testing::write_bytes(d / "rsa_key.pub", k->public_pem).string();
    k->spki_der = openssl_tool({"pkey", "-in", k->pkcs8_path, "-pubout", "-outform", "DER"});
    // A second key generated separately, unrelated to pkcs8.
    k->other_pkcs8_path = vesk::testing::write_bytes(
        d / "other.p8", openssl_tool({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"})).string();
    k->traditional_path =
        vesk::testing::write_bytes(d / "rsa_key.pem", openssl_tool({"rsa", "-in", k->pkcs8_path, "-traditional"}))
            .string();
    // The same key in encrypted PKCS#8, with the passphrase "x" from "-passout pass:x".
    k->encrypted_path = vesk::testing::write_bytes(
        d / "encrypted.p8", openssl_tool({"pkey", "-in", k->pkcs8_path, "-aes256", "-passout", "pass:x"})).string();
    k->ec_path = vesk::testing::write_bytes(
        d / "ec.p8", openssl_tool({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"})).string();
    return k;
  }();
  return *keys;
}

}  // namespace vesk::runtime::kind::connection::test

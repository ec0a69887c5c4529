#include "support/crypto.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/err.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/process.hpp"
#include "support/test_dir.hpp"

namespace vesk::crypto {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using vesk::testing::ok;

std::string bytes_from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// ---- digests -------------------------------------------------------------

struct DigestCase {
  std::string input;
  std::string_view hex;
};
class Sha256Known : public ::testing::TestWithParam<DigestCase> {};

TEST_P(Sha256Known, MatchesTheStandardVectors) {
  const auto& c = GetParam();
  EXPECT_EQ(sha256_hex(c.input), c.hex);
  const std::string raw = sha256(c.input);
  EXPECT_EQ(raw.size(), 32u);
  EXPECT_EQ(raw, bytes_from_hex(c.hex));
}

INSTANTIATE_TEST_SUITE_P(
    Fips180, Sha256Known,
    ::testing::Values(
        DigestCase{"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        DigestCase{"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        DigestCase{"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                   "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        DigestCase{std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"}));

TEST(Sha256, HashesEmbeddedNulBytes) {
  // A NUL is data, not an end: "a\0b" differs from "a".
  EXPECT_NE(sha256(std::string_view("a\0b", 3)), sha256("a"));
  EXPECT_EQ(sha256_hex(std::string_view("\0", 1)), "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d");
}

struct HmacCase {
  std::string key;
  std::string data;
  std::string_view hex;
};
class HmacKnown : public ::testing::TestWithParam<HmacCase> {};

TEST_P(HmacKnown, MatchesTheReferenceMac) {
  const auto& c = GetParam();
  const std::string mac = hmac_sha256(c.key, c.data);
  EXPECT_EQ(mac.size(), 32u);
  EXPECT_EQ(hex_encode(mac), c.hex);
}

std::string counting_key() {
  std::string key;
  for (int i = 1; i <= 25; ++i) key.push_back(static_cast<char>(i));
  return key;
}

INSTANTIATE_TEST_SUITE_P(
    Rfc4231, HmacKnown,
    ::testing::Values(
        // Test cases 1-4 and 6 (a key larger than the block, hashed first).
        HmacCase{std::string(20, '\x0b'), "Hi There",
                 "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        HmacCase{"Jefe", "what do ya want for nothing?",
                 "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        HmacCase{std::string(20, '\xaa'), std::string(50, '\xdd'),
                 "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        HmacCase{counting_key(), std::string(50, '\xcd'),
                 "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        HmacCase{std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
                 "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        // The edges around the block size, and nothing at all.
        HmacCase{std::string(64, 'k'), "x", "f91c4c403625fb06910ef93999265bbd2d62baeaec6ff36455498cc124fe3e66"},
        HmacCase{std::string(65, 'k'), "x", "75092ca3ee2b307470c227697b42b3e65376aa3bae98fb5a1f7b7536daa9588a"},
        HmacCase{"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"}));

TEST(Hex, EncodesEveryByteLowerCase) {
  EXPECT_EQ(hex_encode(std::string_view("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  EXPECT_EQ(hex_encode(""), "");
}

// ---- base64 --------------------------------------------------------------

struct Base64Case {
  std::string bytes;
  std::string_view standard;
  std::string_view url;
};
class Base64Known : public ::testing::TestWithParam<Base64Case> {};

TEST_P(Base64Known, EncodesAndDecodesBothAlphabets) {
  const auto& c = GetParam();
  EXPECT_EQ(base64_encode(c.bytes), c.standard);
  EXPECT_EQ(base64url_encode(c.bytes), c.url);
  EXPECT_EQ(ok(base64_decode(c.standard)), c.bytes);
  EXPECT_EQ(ok(base64url_decode(c.url)), c.bytes);
  // The URL decoder also takes its text padded.
  std::string padded(c.url);
  padded.append((4 - padded.size() % 4) % 4, '=');
  EXPECT_EQ(ok(base64url_decode(padded)), c.bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Rfc4648, Base64Known,
    ::testing::Values(Base64Case{"", "", ""}, Base64Case{"f", "Zg==", "Zg"}, Base64Case{"fo", "Zm8=", "Zm8"},
                      Base64Case{"foo", "Zm9v", "Zm9v"}, Base64Case{"foob", "Zm9vYg==", "Zm9vYg"},
                      Base64Case{"fooba", "Zm9vYmE=", "Zm9vYmE"}, Base64Case{"foobar", "Zm9vYmFy", "Zm9vYmFy"},
                      // The two characters where the alphabets differ.
                      Base64Case{"\xfb\xff\xbf", "+/+/", "-_-_"}, Base64Case{"\xfb\xff", "+/8=", "-_8"},
                      Base64Case{std::string("\0\0\0\0", 4), "AAAAAA==", "AAAAAA"}));

TEST(Base64, RoundTripsEveryByteAtEveryLength) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  for (std::size_t len = 0; len <= all.size(); len += 7) {
    const std::string bytes = all.substr(all.size() - len);
    EXPECT_EQ(ok(base64_decode(base64_encode(bytes))), bytes) << len;
    EXPECT_EQ(ok(base64url_decode(base64url_encode(bytes))), bytes) << len;
    EXPECT_EQ(base64_encode(bytes).find_first_of("\n\r"), std::string::npos);
  }
}

struct InvalidCase {
  std::string text;
  std::string_view why;  // the expected detail
};
class Base64Refused : public ::testing::TestWithParam<InvalidCase> {};
class Base64UrlRefused : public ::testing::TestWithParam<InvalidCase> {};

TEST_P(Base64Refused, IsAnErrorNamingTheFault) {
  const auto r = base64_decode(GetParam().text);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, CryptoError::Kind::InvalidBase64);
  EXPECT_EQ(r.error().display(), "invalid base64: " + std::string(GetParam().why));
}

TEST_P(Base64UrlRefused, IsAnErrorNamingTheFault) {
  const auto r = base64url_decode(GetParam().text);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, CryptoError::Kind::InvalidBase64);
  EXPECT_EQ(r.error().display(), "invalid base64: " + std::string(GetParam().why));
}

INSTANTIATE_TEST_SUITE_P(
    Table, Base64Refused,
    ::testing::Values(InvalidCase{"Zg", "invalid padding at offset 2"},  // padding left out
                      InvalidCase{"Zg=", "invalid padding at offset 2"},
                      InvalidCase{"Zg===", "invalid padding at offset 2"},
                      InvalidCase{"Zm9v=", "invalid padding at offset 4"},
                      InvalidCase{"=", "invalid padding at offset 0"},
                      InvalidCase{"Z", "invalid length 1"}, InvalidCase{"Zm9vY", "invalid length 5"},
                      InvalidCase{"Zm=v", "invalid padding at offset 2"},
                      InvalidCase{"Zm9v YmFy", "invalid character at offset 4"},
                      InvalidCase{"Zm9vYmFy\n", "invalid character at offset 8"},
                      InvalidCase{"-_8=", "invalid character at offset 0"},
                      InvalidCase{std::string("Zm\0v", 4), "invalid character at offset 2"},
                      InvalidCase{"Zm9\xc3\xa9", "invalid character at offset 3"},
                      // Unused low bits set: a second spelling of "f" and of "fo".
                      InvalidCase{"Zh==", "non-zero unused bits at offset 1"},
                      InvalidCase{"Zm9=", "non-zero unused bits at offset 2"}));

INSTANTIATE_TEST_SUITE_P(
    Table, Base64UrlRefused,
    ::testing::Values(InvalidCase{"+/8", "invalid character at offset 0"},
                      InvalidCase{"Zm9v/w", "invalid character at offset 4"},
                      InvalidCase{"Z", "invalid length 1"},
                      InvalidCase{"Zg=", "invalid padding at offset 2"},
                      InvalidCase{"Zm9v=", "invalid padding at offset 4"},
                      InvalidCase{"Zm=9", "invalid padding at offset 2"},
                      InvalidCase{"Zh", "non-zero unused bits at offset 1"}));

// ---- keys ------------------------------------------------------------------

// OpenSSL's command-line tool, run through the project's process spawner;
// its standard output, or a test failure.
std::string openssl(std::vector<std::string> args, std::optional<std::string> stdin_bytes = std::nullopt) {
  process::Command cmd{.program = "openssl", .args = std::move(args)};
  if (stdin_bytes) {
    cmd.stdin_mode = process::Stdio::Pipe;
    cmd.stdin_bytes = std::move(*stdin_bytes);
  }
  auto out = process::run_blocking(cmd);
  if (!out) {
    ADD_FAILURE() << "openssl: " << out.error().display();
    return {};
  }
  EXPECT_TRUE(out->status.success()) << "openssl " << cmd.args.front() << ": " << out->err;
  return out->out;
}

// The keys every key test uses, made once by the command-line tool (so the
// code under test is checked against an independent implementation).
struct KeySet {
  std::unique_ptr<vesk::testing::TestDir> dir;
  std::string pkcs8_path;
  std::string pkcs8;              // "PRIVATE KEY"
  std::string traditional;        // "RSA PRIVATE KEY"
  std::string encrypted_pkcs8;    // "ENCRYPTED PRIVATE KEY"
  std::string encrypted_traditional;  // "RSA PRIVATE KEY" with a DEK-Info header
  std::string public_pem;         // "PUBLIC KEY"
  std::string spki_der;           // the public half as DER SubjectPublicKeyInfo
  std::string ec_pkcs8;           // a P-256 key
  std::string ec_spki_der;
};

class CryptoKeys : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new KeySet;
    KeySet& k = *keys_;
    k.dir = std::make_unique<vesk::testing::TestDir>("crypto-keys");
    k.pkcs8 = openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"});
    k.pkcs8_path = vesk::testing::write_bytes(*k.dir / "key.pem", k.pkcs8).string();
    k.traditional = openssl({"rsa", "-in", k.pkcs8_path, "-traditional"});
    k.encrypted_pkcs8 = openssl({"pkey", "-in", k.pkcs8_path, "-aes256", "-passout", "pass:x"});
    k.encrypted_traditional =
        openssl({"rsa", "-in", k.pkcs8_path, "-traditional", "-aes256", "-passout", "pass:x"});
    k.public_pem = openssl({"pkey", "-in", k.pkcs8_path, "-pubout"});
    k.spki_der = openssl({"pkey", "-in", k.pkcs8_path, "-pubout", "-outform", "DER"});
    k.ec_pkcs8 = openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"});
    const auto ec_path = vesk::testing::write_bytes(*k.dir / "ec.pem", k.ec_pkcs8).string();
    k.ec_spki_der = openssl({"pkey", "-in", ec_path, "-pubout", "-outform", "DER"});
  }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }
  void SetUp() override {
    ASSERT_THAT(keys().pkcs8, HasSubstr("-----BEGIN PRIVATE KEY-----"));
    ASSERT_THAT(keys().traditional, HasSubstr("-----BEGIN RSA PRIVATE KEY-----"));
    ASSERT_THAT(keys().encrypted_pkcs8, HasSubstr("-----BEGIN ENCRYPTED PRIVATE KEY-----"));
    ASSERT_THAT(keys().encrypted_traditional, HasSubstr("Proc-Type: 4,ENCRYPTED"));
    ASSERT_FALSE(keys().spki_der.empty());
  }
  static const KeySet& keys() { return *keys_; }

 private:
  static KeySet* keys_;
};
KeySet* CryptoKeys::keys_ = nullptr;

// The key of a read that must have succeeded; a failure ends the test (gtest
// reports the exception with the error's text).
template <class Key>
Key key_ok(const CryptoResult<Key>& r) {
  if (!r) throw std::runtime_error(r.error().display());
  return *r;
}

// Whether `text` holds any run of `n` characters of `secret`'s base64 body
// (its lines that are not "-----" or "Name: value" headers).
bool holds_key_material(std::string_view text, std::string_view secret, std::size_t n = 8) {
  std::string body;
  std::size_t at = 0;
  while (at < secret.size()) {
    std::size_t end = secret.find('\n', at);
    if (end == std::string_view::npos) end = secret.size();
    const std::string_view line = secret.substr(at, end - at);
    if (!line.starts_with("-----") && line.find(':') == std::string_view::npos) body.append(line);
    at = end + 1;
  }
  for (std::size_t i = 0; i + n <= text.size(); ++i)
    if (body.find(text.substr(i, n)) != std::string::npos) return true;
  return false;
}

TEST_F(CryptoKeys, ReadsEveryUnencryptedFormToTheSamePublicKey) {
  std::string crlf;
  for (char c : keys().pkcs8) {
    if (c == '\n') crlf.push_back('\r');
    crlf.push_back(c);
  }
  const std::vector<std::pair<std::string_view, std::string>> forms = {
      {"PKCS#8", keys().pkcs8},
      {"traditional", keys().traditional},
      {"CRLF line ends", crlf},
      {"text before the block", "a comment line\n" + keys().pkcs8},
      {"a public key block first", keys().public_pem + keys().traditional},
  };
  for (const auto& [name, pem] : forms) {
    SCOPED_TRACE(name);
    auto key = read_private_key_pem(pem);
    ASSERT_TRUE(key.has_value()) << key.error().display();
    EXPECT_TRUE(key->is_rsa());
    const std::string der = ok(spki_der(*key));
    EXPECT_EQ(der.size(), keys().spki_der.size());
    EXPECT_TRUE(der == keys().spki_der) << "the DER SubjectPublicKeyInfo differs from openssl pkey -pubout";
    EXPECT_EQ(ERR_peek_error(), 0u) << "a success leaves OpenSSL's error queue empty";
  }
}

TEST_F(CryptoKeys, FingerprintIsBase64OfTheDigestOfTheDer) {
  const auto key = key_ok(read_private_key_pem(keys().pkcs8));
  // Computed by the command-line tool alone.
  const std::string digest = openssl({"dgst", "-sha256", "-binary"}, keys().spki_der);
  std::string expected = openssl({"base64", "-A"}, digest);
  EXPECT_EQ(ok(spki_sha256_base64(key)), expected);
  EXPECT_EQ(ok(spki_sha256_base64(key)).size(), 44u);
}

TEST_F(CryptoKeys, EcKeyReadsButCannotSignRs256) {
  const auto key = key_ok(read_private_key_pem(keys().ec_pkcs8));
  EXPECT_FALSE(key.is_rsa());
  EXPECT_TRUE(ok(spki_der(key)) == keys().ec_spki_der);
  const auto sig = rs256_sign(key, "data");
  ASSERT_FALSE(sig.has_value());
  EXPECT_EQ(sig.error().kind, CryptoError::Kind::UnsupportedKey);
  EXPECT_EQ(sig.error().display(), "unsupported key: RS256 needs an RSA private key");
}

TEST_F(CryptoKeys, SignsExactlyAsTheCommandLineToolDoes) {
  const std::string data = std::string("header.claims with a NUL \0 inside", 33);
  const auto data_path = vesk::testing::write_bytes(*keys().dir / "data.bin", data).string();
  const std::string expected = openssl({"dgst", "-sha256", "-sign", keys().pkcs8_path, data_path});
  ASSERT_EQ(expected.size(), 256u);
  for (const auto* pem : {&keys().pkcs8, &keys().traditional}) {
    const auto key = key_ok(read_private_key_pem(*pem));
    const std::string sig = ok(rs256_sign(key, data));
    // PKCS#1 v1.5 is deterministic: the same key and data give the same bytes.
    EXPECT_TRUE(sig == expected) << "the signature differs from openssl dgst -sha256 -sign";
  }
}

TEST_F(CryptoKeys, SignatureVerifiesWithThePublicHalfOnly) {
  const auto key = key_ok(read_private_key_pem(keys().traditional));
  const std::string data = "eyJhbGciOiJSUzI1NiJ9.eyJpc3MiOiJ4In0";
  const std::string sig = ok(rs256_sign(key, data));

  // The command-line tool accepts it with the public key alone.
  const auto pub_path = vesk::testing::write_bytes(*keys().dir / "pub.pem", keys().public_pem).string();
  const auto sig_path = vesk::testing::write_bytes(*keys().dir / "sig.bin", sig).string();
  const auto data_path = vesk::testing::write_bytes(*keys().dir / "jwt.txt", data).string();
  EXPECT_THAT(openssl({"dgst", "-sha256", "-verify", pub_path, "-signature", sig_path, data_path}),
              HasSubstr("Verified OK"));

  const auto from_private = key_ok(public_key_of(key));
  const auto from_pem = key_ok(read_public_key_pem(keys().public_pem));
  const auto from_der = key_ok(read_public_key_der(keys().spki_der));
  for (const auto* pub : {&from_private, &from_pem, &from_der}) {
    EXPECT_TRUE(rs256_verify(*pub, data, sig));
    std::string flipped = sig;
    flipped[flipped.size() / 2] ^= 0x01;
    EXPECT_FALSE(rs256_verify(*pub, data, flipped));
    EXPECT_FALSE(rs256_verify(*pub, data + ".", sig));
    EXPECT_FALSE(rs256_verify(*pub, data, sig.substr(1)));
    EXPECT_FALSE(rs256_verify(*pub, data, ""));
  }
  // A key of another type never verifies it.
  EXPECT_FALSE(rs256_verify(key_ok(read_public_key_der(keys().ec_spki_der)), data, sig));
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(CryptoKeys, CopiesShareOneKeyAcrossThreads) {
  std::optional<PrivateKey> original(key_ok(read_private_key_pem(keys().pkcs8)));
  const std::string expected = ok(rs256_sign(*original, "payload"));
  std::vector<PrivateKey> copies(4, *original);
  original.reset();  // the copies keep the key alive
  std::vector<std::string> sigs(copies.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < copies.size(); ++i)
    threads.emplace_back([&, i] {
      for (int round = 0; round < 5; ++round) sigs[i] = rs256_sign(copies[i], "payload").value_or("failed");
    });
  for (auto& t : threads) t.join();
  for (const auto& sig : sigs) EXPECT_TRUE(sig == expected);
  PrivateKey moved = std::move(copies.front());
  EXPECT_TRUE(ok(rs256_sign(moved, "payload")) == expected);
}

// Standard input is the null device while it lives, and is given back after.
class StdinFromNull {
 public:
  StdinFromNull() : saved_(::dup(STDIN_FILENO)) {
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd >= 0) {
      ::dup2(null_fd, STDIN_FILENO);
      ::close(null_fd);
    }
  }
  ~StdinFromNull() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDIN_FILENO);
      ::close(saved_);
    }
  }
  StdinFromNull(const StdinFromNull&) = delete;
  StdinFromNull& operator=(const StdinFromNull&) = delete;

 private:
  int saved_;
};

TEST_F(CryptoKeys, EncryptedKeyIsRefusedWithoutAPrompt) {
  for (const auto* pem : {&keys().encrypted_pkcs8, &keys().encrypted_traditional}) {
    SCOPED_TRACE(pem->substr(0, 40));
    StdinFromNull null_stdin;
    ::testing::internal::CaptureStderr();
    const auto key = read_private_key_pem(*pem);
    const std::string printed = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(key.has_value());
    // The kind comes only from the passphrase callback: OpenSSL asked it, not the terminal.
    EXPECT_EQ(key.error().kind, CryptoError::Kind::EncryptedKey);
    EXPECT_EQ(key.error().display(), "the private key is encrypted; only an unencrypted private key can be used");
    EXPECT_THAT(printed, Not(HasSubstr("pass phrase")));
    EXPECT_FALSE(holds_key_material(key.error().display(), *pem));
    EXPECT_FALSE(holds_key_material(key.error().display(), keys().pkcs8));
    EXPECT_EQ(ERR_peek_error(), 0u) << "a failure leaves OpenSSL's error queue empty";
  }
}

TEST_F(CryptoKeys, TextWithoutAKeyIsRefused) {
  const std::string& pem = keys().pkcs8;
  // One character changed inside the modulus: the text still parses, but the
  // key's parts no longer form one key.
  std::string corrupted = pem;
  const std::size_t in_modulus = pem.find('\n') + 1 + 2 * 65 + 20;
  ASSERT_NE(corrupted[in_modulus], '\n');
  corrupted[in_modulus] = corrupted[in_modulus] == 'A' ? 'B' : 'A';
  std::string mangled = pem;
  mangled.replace(pem.find('\n') + 1, 8, "!!!!!!!!");
  const std::vector<std::pair<std::string, std::string_view>> cases = {
      {"", "failed to read the key: the text holds no PEM private key"},
      {"not a key", "failed to read the key: the text holds no PEM private key"},
      {keys().public_pem, "failed to read the key: the text holds no PEM private key"},
      {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
       "failed to read the key: the text holds no PEM private key"},
      {pem.substr(0, pem.size() / 2), "failed to read the key: the PEM private key is malformed"},
      {corrupted, "failed to read the key: the PEM private key is malformed (its parts do not form one key)"},
      {mangled, "failed to read the key: the PEM private key is malformed"},
      {"-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
       "failed to read the key: the PEM private key is malformed"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text.substr(0, 60));
    StdinFromNull null_stdin;
    const auto key = read_private_key_pem(text);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().kind, CryptoError::Kind::NotAKey);
    EXPECT_THAT(key.error().display(), ::testing::StartsWith(std::string(message)));
    EXPECT_FALSE(holds_key_material(key.error().display(), pem));
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

TEST_F(CryptoKeys, PublicKeyReadersRefuseOtherText) {
  const auto no_pem = read_public_key_pem(keys().pkcs8);
  ASSERT_FALSE(no_pem.has_value());
  EXPECT_EQ(no_pem.error().display(), "failed to read the key: the text holds no PEM public key");
  const auto short_der = read_public_key_der(keys().spki_der.substr(0, 40));
  ASSERT_FALSE(short_der.has_value());
  EXPECT_EQ(short_der.error().kind, CryptoError::Kind::NotAKey);
  const auto trailing = read_public_key_der(keys().spki_der + "x");
  ASSERT_FALSE(trailing.has_value());
  EXPECT_EQ(trailing.error().display(), "failed to read the key: the DER public key is followed by other bytes");
  EXPECT_EQ(ERR_peek_error(), 0u);
}

}  // namespace
}  // namespace vesk::crypto

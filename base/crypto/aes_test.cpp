/*
 * Checks sealing and opening against published vectors, by round trips, with altered or cut input,
 * and in exchange with python3-cryptography. The vector test fixes the nonce through
 * detail::Aes256SealWithNonce, while the others let the code draw one and so compare lengths,
 * reopened text or errors instead of sealed bytes. Error texts are compared literally, so
 * rewording one in the code breaks a test here. The exchange test runs scripts through the shell
 * and is skipped where the Python module cannot be imported.
 */
#include "base/crypto/aes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "tests/support/temp_dir.h"

namespace traskel::base::crypto {
namespace {

// The loop variable is unsigned so that a byte such as 0xff prints as "ff" and not as a negative
// number.
std::string Hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// Takes two digits at a time, so "cafe" gives two bytes; an odd last digit is dropped, and stoi
// throws on a pair that does not start with a hex digit.
std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// 32 bytes, so AES-256 is used. The wrong-key check below uses 'K', which differs from 'k' in a
// single bit of each byte.
const std::string kKey(32, 'k');

// The published AES-256-GCM test vectors with a 96-bit IV (test cases 13 to 15).
TEST(Aes, PublishedVectors) {
  struct Case {
    std::string key, iv, plain, cipher, tag;
  };
  const std::string k15 = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
  // With no plaintext the sealed form is just nonce and tag, which covers the path where the
  // update call is skipped.
  const std::vector<Case> cases = {
      {std::string(64, '0'), std::string(24, '0'), "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {std::string(64, '0'), std::string(24, '0'), std::string(32, '0'),
       "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
      {k15, "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
       "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
       "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
       "b094dac5d93471bdec1a502270e3cc6c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cipher);
    auto sealed = detail::Aes256SealWithNonce(Unhex(c.plain), Unhex(c.key), Unhex(c.iv));
    ASSERT_TRUE(sealed.ok()) << sealed.error().Message();
    // The nonce leads the sealed bytes, so the expected hex is iv, ciphertext and tag joined.
    EXPECT_EQ(Hex(*sealed), c.iv + c.cipher + c.tag);
    auto opened = DecryptBytes(*sealed, Unhex(c.key), Cipher::AES256);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(Hex(*opened), c.plain);
  }
}

TEST(Aes, RoundTripsAndFreshNonces) {
  // The lengths are 0, 15 (one short of an AES block) and 5000 (312 blocks and 8 bytes over).
  for (std::string plain : {std::string(), std::string("secret password"), std::string(5000, 'z')}) {
    SCOPED_TRACE(plain.size());
    auto blob = Encrypt(plain, kKey, Cipher::AES256);
    ASSERT_TRUE(blob.ok());
    // 28 is the 12-byte nonce plus the 16-byte tag, so 5000 bytes become 5028.
    EXPECT_EQ(core::Base64Decode(blob->CipherText)->size(), plain.size() + 28);
    EXPECT_EQ(*Decrypt(*blob, kKey, Cipher::AES256), plain);
    // Same text and key again: equal output would mean that the nonce was repeated.
    EXPECT_NE(Encrypt(plain, kKey, Cipher::AES256)->CipherText, blob->CipherText);
  }
  // AES-128 and AES-192 keys are taken too; other lengths are not.
  EXPECT_TRUE(Encrypt("x", std::string(16, 'a'), Cipher::AES256).ok());
  EXPECT_TRUE(Encrypt("x", std::string(24, 'a'), Cipher::AES256).ok());
  EXPECT_EQ(Encrypt("x", "short", Cipher::AES256).error().Message(), "crypto/aes: invalid key size 5");
  // The key length is checked before the sealed bytes are looked at, so the key error comes back.
  EXPECT_EQ(DecryptBytes(std::string(40, 'a'), "short", Cipher::AES256).error().Message(),
            "crypto/aes: invalid key size 5");
}

TEST(Aes, TamperingAndBadInput) {
  auto sealed = EncryptBytes("attack at dawn", kKey, Cipher::AES256);
  ASSERT_TRUE(sealed.ok());
  // 14 bytes of text seal to 42: nonce at 0 to 11, ciphertext at 12 to 25, tag at 26 to 41.
  // Flipping one bit in any of them must fail in the same way.
  for (size_t byte = 0; byte < sealed->size(); ++byte) {
    std::string forged = *sealed;
    forged[byte] ^= 0x01;
    auto opened = DecryptBytes(forged, kKey, Cipher::AES256);
    ASSERT_FALSE(opened.ok()) << "byte " << byte;
    EXPECT_TRUE(opened.error().Is(ErrMessageAuthentication));
  }
  EXPECT_EQ(DecryptBytes(*sealed, std::string(32, 'K'), Cipher::AES256).error().Message(),
            "cipher: message authentication failed");
  EXPECT_EQ(DecryptBytes(sealed->substr(0, 11), kKey, Cipher::AES256).error().Message(),
            "ciphertext too short");
  // Lengths 12 and 27 stop at the length check. 28 gets as far as the tag comparison, with an
  // empty body and ciphertext bytes standing where the tag should be.
  for (size_t n : {12u, 27u, 28u}) {
    EXPECT_TRUE(DecryptBytes(sealed->substr(0, n), kKey, Cipher::AES256).error().Is(ErrMessageAuthentication));
  }
  // Cipher has a fixed underlying type, so values without an enumerator are well defined and can
  // be tested.
  EXPECT_EQ(EncryptBytes("x", kKey, Cipher(0)).error().Message(), "Only AES256 is supported");
  EXPECT_EQ(DecryptBytes(*sealed, kKey, Cipher(0)).error().Message(), "Unknown Cipher: UNKNOWN");
  EXPECT_EQ(String(Cipher::AES256), "AES256");
  EXPECT_EQ(String(Cipher(7)), "UNKNOWN");
  EXPECT_EQ(Decrypt(EncryptedBlob{"not base64!"}, kKey, Cipher::AES256).error().Message(),
            "illegal base64 data at input byte 8");
}

TEST(Aes, KeysAndBlobForms) {
  auto a = GenerateEncryptionKey(), b = GenerateEncryptionKey();
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->size(), 32u);
  // Two draws of 32 random bytes are equal with a chance of 1 in 2^256.
  EXPECT_NE(*a, *b);

  EncryptedBlob blob{"AAAA"};
  EXPECT_EQ(*core::Marshal(EncryptedBlobToJson(blob)), "{\"cipherText\":\"AAAA\"}");
  EXPECT_EQ(EncryptedBlobFromJson(core::Json::parse("{\"cipherText\":\"QQ==\",\"x\":1}"))->CipherText, "QQ==");
  EXPECT_EQ(*encoding::hcl::Marshal(blob), "cipherText = \"AAAA\"\n");
}

// Runs a python3-cryptography script with the key and input in hex; returns
// its standard output.
std::string Python(const std::string& script, const std::string& key, const std::string& input) {
  tests::support::TempDir tmp;
  std::string path = tmp / "aes.py";
  FILE* f = std::fopen(path.c_str(), "w");
  std::fputs(script.c_str(), f);
  // Closing flushes the script to disk before the interpreter opens it.
  std::fclose(f);
  // The arguments go to the shell unquoted, so input must be non-empty hex or base64, whose
  // characters the shell leaves alone.
  std::string command = fmt::format("/usr/bin/python3 {} {} {}", path, Hex(key), input);
  FILE* p = ::popen(command.c_str(), "r");
  std::string out;
  std::array<char, 4096> buf;
  while (size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  // pclose waits for the script and returns its status; a Python exception makes it non-zero.
  EXPECT_EQ(::pclose(p), 0) << out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

bool HavePythonCryptography() {
  return std::system("/usr/bin/python3 -c 'import cryptography.hazmat.primitives.ciphers.aead' 2>/dev/null") == 0;
}

// Blobs go both ways between this code and python3-cryptography's AESGCM.
TEST(Aes, ExchangeWithPythonCryptography) {
  if (!HavePythonCryptography()) GTEST_SKIP() << "python3-cryptography is not installed";
  const std::string key = *GenerateEncryptionKey();
  // AESGCM expects the tag at the end of the ciphertext, so everything after the 12-byte nonce is
  // passed as it stands. None means no associated data.
  const std::string open_script =
      "import base64, sys\n"
      "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
      "raw = base64.b64decode(sys.argv[2])\n"
      "print(AESGCM(bytes.fromhex(sys.argv[1])).decrypt(raw[:12], raw[12:], None).hex())\n";
  // Prints the nonce and sealed bytes in the base64 form that CipherText holds.
  const std::string seal_script =
      "import base64, os, sys\n"
      "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
      "nonce = os.urandom(12)\n"
      "sealed = AESGCM(bytes.fromhex(sys.argv[1])).encrypt(nonce, bytes.fromhex(sys.argv[2]), None)\n"
      "print(base64.b64encode(nonce + sealed).decode())\n";
  // Non-ASCII bytes, quotes and a newline would not survive the command line, so the plaintext
  // travels as hex both ways.
  const std::string plain = "p\xc3\xa4ssword with \"quotes\" and \n line";
  auto blob = Encrypt(plain, key, Cipher::AES256);
  ASSERT_TRUE(blob.ok());
  EXPECT_EQ(Python(open_script, key, blob->CipherText), Hex(plain));

  EncryptedBlob from_python{Python(seal_script, key, Hex(plain))};
  auto opened = Decrypt(from_python, key, Cipher::AES256);
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  EXPECT_EQ(*opened, plain);
}

}  // namespace
}  // namespace traskel::base::crypto

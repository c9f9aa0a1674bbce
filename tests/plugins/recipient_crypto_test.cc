// The primitives of the recipient ciphers against published known answers:
// X25519 (RFC 7748, section 5.2 and the exchange of section 6.1) and
// HKDF-SHA-256 (RFC 5869, test cases 1 to 3), through the plug-in's own
// functions; and the refusal of a peer of small order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <openssl/evp.h>

#include "plugins/recipient_crypto.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes Hex(const std::string& hex) {
  Bytes b;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) b.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return b;
}

Bytes Range(unsigned first, size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(first + i);
  return b;
}

TEST(recipientCrypto, X25519MatchesTheKnownAnswers) {
  const struct {
    const char* name;
    const char* scalar;
    const char* u;
    const char* out;
  } cases[] = {
      {"5.2, first", "a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      // Its u has the top bit set, which X25519 ignores.
      {"5.2, second", "4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
      // 6.1: Alice's private key with Bob's public key, and the reverse.
      {"6.1, Alice", "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
      {"6.1, Bob", "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unsigned char out[32];
    ASSERT_TRUE(qcpack::X25519(Hex(c.scalar).data(), Hex(c.u).data(), out));
    EXPECT_EQ(Bytes(out, out + 32), Hex(c.out));
  }
  // 6.1: the public keys made of the private ones.
  const struct {
    const char* privateKey;
    const char* publicKey;
  } keys[] = {
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
      {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"},
  };
  for (const auto& k : keys) {
    auto key = qcpack::X25519Key::FromPrivate(Hex(k.privateKey).data());
    ASSERT_NE(key, nullptr);
    unsigned char pub[32], back[32];
    ASSERT_TRUE(key->PublicKey(pub));
    EXPECT_EQ(Bytes(pub, pub + 32), Hex(k.publicKey));
    ASSERT_TRUE(key->PrivateKey(back));
    EXPECT_EQ(Bytes(back, back + 32), Hex(k.privateKey));
  }
}

TEST(recipientCrypto, APeerOfSmallOrderAgreesOnNothing) {
  auto key = qcpack::X25519Key::Generate();
  ASSERT_NE(key, nullptr);
  // u = 0 and u = 1 are points of small order: every key agrees on zero
  // with them, so the agreement is refused and its output wiped.
  for (unsigned char first : {0, 1}) {
    Bytes u(32, 0);
    u[0] = first;
    unsigned char out[32];
    std::fill(out, out + 32, 0xAA);
    const uint64_t before = qcpack::KeyAgreementCount();
    EXPECT_FALSE(key->Agree(u.data(), out)) << int(first);
    EXPECT_EQ(Bytes(out, out + 32), Bytes(32, 0));
    EXPECT_EQ(qcpack::KeyAgreementCount(), before + 1);
  }
  // Two generated keys agree with each other.
  auto other = qcpack::X25519Key::Generate();
  unsigned char a[32], b[32], pa[32], pb[32];
  ASSERT_TRUE(key->PublicKey(pa) && other->PublicKey(pb));
  ASSERT_TRUE(key->Agree(pb, a) && other->Agree(pa, b));
  EXPECT_EQ(Bytes(a, a + 32), Bytes(b, b + 32));
}

TEST(recipientCrypto, HkdfMatchesTheKnownAnswers) {
  const struct {
    const char* name;
    Bytes ikm, salt, info;
    const char* okm;
  } cases[] = {
      {"case 1", Bytes(22, 0x0b), Range(0x00, 13), Range(0xf0, 10),
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"case 2", Range(0x00, 80), Range(0x60, 80), Range(0xb0, 80),
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"
       "59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71"
       "cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      // No salt and no info.
      {"case 3", Bytes(22, 0x0b), Bytes(), Bytes(),
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes want = Hex(c.okm);
    Bytes out(want.size());
    ASSERT_TRUE(qcpack::HkdfSha256(c.ikm.data(), c.ikm.size(), c.salt.data(), c.salt.size(),
                                   c.info.data(), c.info.size(), out.data(), out.size()));
    EXPECT_EQ(out, want);
  }
}

TEST(recipientCrypto, OneMessageOpensOnlyAsSealed) {
  const Bytes key = Range(1, 32), aad = Range(100, 5), plain = Range(7, 32);
  for (const EVP_CIPHER* (*aead)() : {&EVP_aes_256_gcm, &EVP_chacha20_poly1305}) {
    Bytes sealed(plain.size() + 16), back(plain.size());
    ASSERT_TRUE(qcpack::SealOnce(aead(), key.data(), aad.data(), aad.size(), plain.data(), plain.size(),
                                 sealed.data()));
    ASSERT_TRUE(qcpack::OpenOnce(aead(), key.data(), aad.data(), aad.size(), sealed.data(), plain.size(),
                                 back.data()));
    EXPECT_EQ(back, plain);
    for (size_t at = 0; at < sealed.size(); ++at) {
      Bytes changed = sealed;
      changed[at] ^= 0x10;
      EXPECT_FALSE(qcpack::OpenOnce(aead(), key.data(), aad.data(), aad.size(), changed.data(),
                                    plain.size(), back.data()))
          << at;
      EXPECT_EQ(back, Bytes(plain.size(), 0)) << "a failed open leaves its output wiped";
    }
    Bytes otherAad = aad;
    otherAad[0] ^= 1;
    EXPECT_FALSE(qcpack::OpenOnce(aead(), key.data(), otherAad.data(), otherAad.size(), sealed.data(),
                                  plain.size(), back.data()));
  }
}

}  // namespace

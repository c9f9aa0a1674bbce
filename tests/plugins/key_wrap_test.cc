// A host's key wrapped to recipients (QCWrapKey, QCUnwrapKey): each
// recipient's identity alone opens it, nothing else does (another
// identity, purpose or cipher, any changed byte, a piece's key block), the
// texts are refused with the statuses of the lines, and a hostile block
// costs one key agreement per identity.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "plugins/key_block.h"
#include "plugins/recipient_crypto.h"
#include "plugins/recipient_keys.h"
#include "qcpack/recipients.h"

namespace {

constexpr char kPurpose[] = "test archive key";

std::string Text(const QString& s) { return std::string(s.Text(), s.Length()); }
QString Q(const std::string& s) { return QString(s.data(), s.size()); }

struct Keys {
  std::string identity, recipient;
};
Keys NewKeys() {
  QString identity, recipient;
  EXPECT_EQ(QCGenerateIdentity(&identity), QC_KEY_TEXT_OK);
  EXPECT_EQ(QCRecipientOfIdentity(identity, &recipient), QC_KEY_TEXT_OK);
  return {Text(identity), Text(recipient)};
}

std::vector<unsigned char> Wrap(const std::string& recipients, uint16_t cipher, const unsigned char key[32],
                                const char* purpose = kPurpose) {
  std::vector<unsigned char> block(QC_MAX_KEY_BLOCK_SIZE);
  size_t length = 0;
  EXPECT_EQ(QCWrapKey(Q(recipients), cipher, purpose, key, block.data(), &length), QC_KEY_TEXT_OK);
  block.resize(length);
  return block;
}

int Unwrap(const std::string& identities, uint16_t cipher, const std::vector<unsigned char>& block,
           unsigned char key[32], const char* purpose = kPurpose) {
  return QCUnwrapKey(Q(identities), cipher, purpose, block.data(), block.size(), key);
}

const unsigned char kKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

TEST(keyWrap, EachRecipientAloneOpensTheKey) {
  const Keys a = NewKeys(), b = NewKeys(), other = NewKeys();
  for (uint16_t cipher : {QC_CIPHER_RECIPIENTS_AES256_GCM, QC_CIPHER_RECIPIENTS_CHACHA20_POLY1305}) {
    SCOPED_TRACE(cipher);
    const std::vector<unsigned char> block = Wrap(a.recipient + "\n# the second\n" + b.recipient, cipher, kKey);
    ASSERT_EQ(block.size(), 33u + 2 * 48u);
    EXPECT_EQ(QCKeyBlockLength(block.data(), block.size()), block.size());
    for (const std::string& identity : {a.identity, b.identity, other.identity + "\n" + b.identity}) {
      unsigned char key[32] = {};
      EXPECT_EQ(Unwrap(identity, cipher, block, key), QC_KEY_TEXT_OK);
      EXPECT_EQ(std::memcmp(key, kKey, 32), 0);
    }
    // A fresh ephemeral key each time: the same key never wraps the same.
    EXPECT_NE(Wrap(a.recipient, cipher, kKey), Wrap(a.recipient, cipher, kKey));
  }
}

TEST(keyWrap, NothingButTheRecipientsIdentityForThatPurposeAndCipherOpensIt) {
  const Keys a = NewKeys(), other = NewKeys();
  const uint16_t aes = QC_CIPHER_RECIPIENTS_AES256_GCM, chacha = QC_CIPHER_RECIPIENTS_CHACHA20_POLY1305;
  const std::vector<unsigned char> block = Wrap(a.recipient, aes, kKey);
  unsigned char key[32] = {};
  EXPECT_EQ(Unwrap(other.identity, aes, block, key), QC_KEY_TEXT_NOT_OPENED);
  EXPECT_EQ(Unwrap(a.identity, chacha, block, key), QC_KEY_TEXT_NOT_OPENED);
  EXPECT_EQ(Unwrap(a.identity, aes, block, key, "test archive kez"), QC_KEY_TEXT_NOT_OPENED);
  // Every byte changed: the count makes it no block, any other opens nothing.
  for (size_t i = 0; i < block.size(); ++i) {
    std::vector<unsigned char> changed = block;
    changed[i] ^= 0x01;
    EXPECT_EQ(Unwrap(a.identity, aes, changed, key), i == 0 ? QC_KEY_TEXT_BAD_BLOCK : QC_KEY_TEXT_NOT_OPENED)
        << "byte " << i;
  }
  for (unsigned char b : key) EXPECT_EQ(b, 0) << "the key is written only when it opens";
}

TEST(keyWrap, APiecesKeyBlockAndAHostsNeverStandInForEachOther) {
  const Keys a = NewKeys();
  std::vector<std::shared_ptr<const qcpack::RecipientIdentity>> identities;
  ASSERT_EQ(qcpack::ParseIdentities(Q(a.identity), &identities), QC_KEY_TEXT_OK);
  std::vector<qcpack::PublicKey> recipients;
  ASSERT_EQ(qcpack::ParseRecipients(Q(a.recipient), &recipients, nullptr), QC_KEY_TEXT_OK);
  // The pieces' version is 1, as the host's: the label keeps them apart.
  const qcpack::KeyBlockUse piece{1, QC_CIPHER_RECIPIENTS_AES256_GCM, EVP_aes_256_gcm()};
  std::vector<unsigned char> pieceBlock;
  ASSERT_TRUE(qcpack::WrapFileKey(piece, kKey, recipients, &pieceBlock));
  unsigned char key[32];
  EXPECT_EQ(Unwrap(a.identity, QC_CIPHER_RECIPIENTS_AES256_GCM, pieceBlock, key), QC_KEY_TEXT_NOT_OPENED);
  const std::vector<unsigned char> hostBlock = Wrap(a.recipient, QC_CIPHER_RECIPIENTS_AES256_GCM, kKey);
  EXPECT_FALSE(qcpack::UnwrapFileKey(piece, hostBlock.data(), uint32_t(hostBlock.size()), *identities[0], key));
}

TEST(keyWrap, TextsAndArgumentsAreRefusedWithTheirStatus) {
  const Keys a = NewKeys();
  const uint16_t aes = QC_CIPHER_RECIPIENTS_AES256_GCM;
  unsigned char block[QC_MAX_KEY_BLOCK_SIZE];
  size_t length = 0;
  std::string typo = a.recipient;
  typo[typo.size() - 3] = typo[typo.size() - 3] == 'A' ? 'B' : 'A';
  const std::string longest(64, 'p'), tooLong(65, 'p');
  struct Case {
    std::string recipients;
    uint16_t cipher;
    const char* purpose;
    int status;
  } cases[] = {
      {typo, aes, kPurpose, QC_KEY_TEXT_MISTYPED},
      {a.identity, aes, kPurpose, QC_KEY_TEXT_PRIVATE},
      {"# nothing\n\n", aes, kPurpose, QC_KEY_TEXT_EMPTY},
      {a.recipient, QC_CIPHER_AES256_GCM, kPurpose, QC_KEY_TEXT_FAILED},
      {a.recipient, aes, "", QC_KEY_TEXT_FAILED},
      {a.recipient, aes, nullptr, QC_KEY_TEXT_FAILED},
      {a.recipient, aes, tooLong.c_str(), QC_KEY_TEXT_FAILED},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QCWrapKey(Q(c.recipients), c.cipher, c.purpose, kKey, block, &length), c.status) << c.recipients;
  }
  EXPECT_EQ(QCWrapKey(Q(a.recipient), aes, longest.c_str(), kKey, block, &length), QC_KEY_TEXT_OK);

  const std::vector<unsigned char> good = Wrap(a.recipient, aes, kKey);
  unsigned char key[32];
  QString locked;
  ASSERT_EQ(QCProtectIdentity(Q(a.identity), "passphrase", &locked), QC_KEY_TEXT_OK);
  EXPECT_EQ(Unwrap(Text(locked), aes, good, key), QC_KEY_TEXT_LOCKED);
  EXPECT_EQ(Unwrap(a.recipient, aes, good, key), QC_KEY_TEXT_UNKNOWN);
  std::vector<unsigned char> cut(good.begin(), good.end() - 1), longer = good;
  longer.push_back(0);
  EXPECT_EQ(Unwrap(a.identity, aes, cut, key), QC_KEY_TEXT_BAD_BLOCK);
  EXPECT_EQ(Unwrap(a.identity, aes, longer, key), QC_KEY_TEXT_BAD_BLOCK);
  EXPECT_EQ(Unwrap(a.identity, aes, {}, key), QC_KEY_TEXT_BAD_BLOCK);
  EXPECT_STRNE(QCKeyTextStatusText(QC_KEY_TEXT_NOT_OPENED), QCKeyTextStatusText(QC_KEY_TEXT_BAD_BLOCK));
}

TEST(keyWrap, TheLengthOfABlockComesFromItsCountAlone) {
  std::vector<unsigned char> bytes(QC_MAX_KEY_BLOCK_SIZE + 10, 0);
  struct Case {
    unsigned char count;
    size_t available;
    size_t length;
  } cases[] = {
      {0, bytes.size(), 0},   {1, bytes.size(), 81},   {64, bytes.size(), QC_MAX_KEY_BLOCK_SIZE},
      {65, bytes.size(), 0},  {2, 128, 0},             {2, 129, 129},
      {1, 32, 0},             {255, bytes.size(), 0},
  };
  for (const Case& c : cases) {
    bytes[0] = c.count;
    EXPECT_EQ(QCKeyBlockLength(bytes.data(), c.available), c.length) << int(c.count) << " " << c.available;
  }
  EXPECT_EQ(QCKeyBlockLength(nullptr, 100), 0u);
}

TEST(keyWrap, AHostileBlockCostsOneAgreementPerIdentity) {
  // 64 wrappings, none for these identities: one agreement each, then 64
  // tries of a tag.
  std::string recipients;
  for (int i = 0; i < 64; ++i) recipients += NewKeys().recipient + "\n";
  const std::vector<unsigned char> block = Wrap(recipients, QC_CIPHER_RECIPIENTS_CHACHA20_POLY1305, kKey);
  ASSERT_EQ(block.size(), size_t(QC_MAX_KEY_BLOCK_SIZE));
  const std::string identities = NewKeys().identity + "\n" + NewKeys().identity;
  unsigned char key[32];
  const uint64_t before = qcpack::KeyAgreementCount();
  EXPECT_EQ(Unwrap(identities, QC_CIPHER_RECIPIENTS_CHACHA20_POLY1305, block, key), QC_KEY_TEXT_NOT_OPENED);
  EXPECT_EQ(qcpack::KeyAgreementCount() - before, 2u);
  unsigned char out[QC_MAX_KEY_BLOCK_SIZE];
  size_t length = 0;
  EXPECT_EQ(QCWrapKey(Q(recipients + NewKeys().recipient), QC_CIPHER_RECIPIENTS_AES256_GCM, kPurpose, kKey, out,
                      &length),
            QC_KEY_TEXT_TOO_MANY);
}

}  // namespace

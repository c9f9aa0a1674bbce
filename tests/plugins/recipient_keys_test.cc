// Recipient and identity lines: made and read back, refused with the right
// status for every kind of typing error, texts of several lines, identities
// under a passphrase (its cost, a wrong passphrase, a cost unpacking
// refuses), and the key ring taking identities all or none.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "plugins/key_store.h"
#include "plugins/recipient_keys.h"
#include "qcpack/recipients.h"
#include "qcpack/settings.h"

namespace {

std::string Text(const QString& s) { return std::string(s.Text(), s.Length()); }
QString Q(const std::string& s) { return QString(s.data(), s.size()); }

std::string NewIdentity() {
  QString identity;
  EXPECT_EQ(QCGenerateIdentity(&identity), QC_KEY_TEXT_OK);
  return Text(identity);
}

std::string RecipientOf(const std::string& identity) {
  QString recipient;
  EXPECT_EQ(QCRecipientOfIdentity(Q(identity), &recipient), QC_KEY_TEXT_OK);
  return Text(recipient);
}

int CheckRecipients(const std::string& text, unsigned* count = nullptr, unsigned* line = nullptr) {
  return QCCheckRecipients(Q(text), count, line);
}

// The identities a ring holds.
size_t IdentitiesIn(const QCUnpackKeyRing& ring) {
  return qcpack::IdentitiesOf(*qcpack::FindKeyRing(ring.Handle()))->identities.size();
}

// A line of the given prefix over bytes, with its checksum made as the
// format says, for lines the library would never write.
std::string LineOf(const std::string& prefix, std::vector<unsigned char> bytes) {
  unsigned char digest[32];
  unsigned int n = 0;
  std::string input = prefix + std::string(bytes.begin(), bytes.end());
  EVP_Digest(input.data(), input.size(), digest, &n, EVP_sha256(), nullptr);
  bytes.insert(bytes.end(), digest, digest + 4);
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out = prefix;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    acc = acc << 8 | b;
    bits += 8;
    while (bits >= 6) out += alphabet[(acc >> (bits -= 6)) & 63];
  }
  if (bits > 0) out += alphabet[(acc << (6 - bits)) & 63];
  return out;
}

TEST(recipientKeys, AnIdentityGivesItsRecipientAsText) {
  const std::string identity = NewIdentity(), other = NewIdentity();
  EXPECT_NE(identity, other);
  EXPECT_EQ(identity.rfind("QCPACK-IDENTITY-1:", 0), 0u);
  EXPECT_EQ(identity.size(), 18u + 48u);
  const std::string recipient = RecipientOf(identity);
  EXPECT_EQ(recipient.rfind("qcpack-recipient-1:", 0), 0u);
  EXPECT_EQ(recipient.size(), 19u + 48u);
  EXPECT_EQ(RecipientOf(identity), recipient);
  EXPECT_NE(RecipientOf(other), recipient);
  unsigned count = 0;
  EXPECT_EQ(CheckRecipients(recipient, &count), QC_KEY_TEXT_OK);
  EXPECT_EQ(count, 1u);
  // The recipients of two identities, one a line.
  EXPECT_EQ(RecipientOf(identity + "\n" + other), recipient + "\n" + RecipientOf(other));
}

TEST(recipientKeys, EveryTypingErrorIsRefusedAsSuch) {
  const std::string identity = NewIdentity();
  const std::string recipient = RecipientOf(identity);
  const struct {
    const char* name;
    std::string line;
    size_t prefix;
    int (*check)(const std::string&);
  } kinds[] = {
      {"recipient", recipient, 19, [](const std::string& t) { return CheckRecipients(t); }},
      {"identity", identity, 18,
       [](const std::string& t) {
         QCUnpackKeyRing ring;
         return ring.AddIdentity(Q(t));
       }},
  };
  const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    ASSERT_EQ(k.check(k.line), QC_KEY_TEXT_OK);
    for (size_t at = k.prefix; at < k.line.size(); ++at) {
      // Three other characters of the alphabet, one outside it.
      for (char c : {kAlphabet[(std::strchr(kAlphabet, k.line[at]) - kAlphabet + 1) % 64],
                     kAlphabet[(std::strchr(kAlphabet, k.line[at]) - kAlphabet + 17) % 64],
                     kAlphabet[(std::strchr(kAlphabet, k.line[at]) - kAlphabet + 40) % 64], '=' }) {
        std::string typo = k.line;
        typo[at] = c;
        EXPECT_EQ(k.check(typo), QC_KEY_TEXT_MISTYPED) << at << " " << c;
      }
      std::string dropped = k.line, doubled = k.line;
      dropped.erase(at, 1);
      doubled.insert(at, 1, k.line[at]);
      EXPECT_EQ(k.check(dropped), QC_KEY_TEXT_MISTYPED) << "dropped " << at;
      EXPECT_EQ(k.check(doubled), QC_KEY_TEXT_MISTYPED) << "doubled " << at;
      if (at + 1 < k.line.size() && k.line[at] != k.line[at + 1]) {
        std::string swapped = k.line;
        std::swap(swapped[at], swapped[at + 1]);
        EXPECT_EQ(k.check(swapped), QC_KEY_TEXT_MISTYPED) << "swapped " << at;
      }
    }
    // A changed prefix is no line of the kind.
    std::string prefix = k.line;
    prefix[0] = prefix[0] == 'q' ? 'Q' : 'q';
    EXPECT_EQ(k.check(prefix), QC_KEY_TEXT_UNKNOWN);
    EXPECT_EQ(k.check(k.line.substr(0, k.prefix)), QC_KEY_TEXT_MISTYPED);
  }
  // Each where the other belongs.
  unsigned bad = 0;
  EXPECT_EQ(CheckRecipients(recipient + "\n" + identity, nullptr, &bad), QC_KEY_TEXT_PRIVATE);
  EXPECT_EQ(bad, 2u);
  QCUnpackKeyRing ring;
  EXPECT_EQ(ring.AddIdentity(Q(recipient)), QC_KEY_TEXT_UNKNOWN);
  EXPECT_EQ(IdentitiesIn(ring), 0u);
}

TEST(recipientKeys, TextsOfSeveralLines) {
  std::vector<std::string> recipients;
  for (int i = 0; i < 65; ++i) recipients.push_back(RecipientOf(NewIdentity()));
  unsigned count = 0, bad = 0;
  // Comments, blank lines, spaces, tabs and carriage returns around lines;
  // a recipient given twice counts once.
  const std::string text = "# the backup keys\n\n  " + recipients[0] + " \r\n\t" + recipients[1] +
                           "\n#" + recipients[2] + "\n" + recipients[0] + "\r\n";
  EXPECT_EQ(CheckRecipients(text, &count, &bad), QC_KEY_TEXT_OK);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(bad, 0u);
  // A typo on the fifth line is reported on it.
  std::string typo = recipients[3];
  typo[30] = typo[30] == 'A' ? 'B' : 'A';
  EXPECT_EQ(CheckRecipients(text + typo + "\n", &count, &bad), QC_KEY_TEXT_MISTYPED);
  EXPECT_EQ(bad, 7u);
  EXPECT_EQ(CheckRecipients(text + "something else\n", nullptr, &bad), QC_KEY_TEXT_UNKNOWN);
  EXPECT_EQ(bad, 7u);
  EXPECT_EQ(CheckRecipients("# nothing but a comment\n\n"), QC_KEY_TEXT_EMPTY);
  EXPECT_EQ(CheckRecipients(""), QC_KEY_TEXT_EMPTY);
  // Two recipients on one line are no recipient line.
  EXPECT_EQ(CheckRecipients(recipients[0] + " " + recipients[1]), QC_KEY_TEXT_MISTYPED);
  std::string many;
  for (int i = 0; i < 64; ++i) many += recipients[i] + "\n";
  EXPECT_EQ(CheckRecipients(many, &count), QC_KEY_TEXT_OK);
  EXPECT_EQ(count, 64u);
  EXPECT_EQ(CheckRecipients(many + recipients[64], &count, &bad), QC_KEY_TEXT_TOO_MANY);
  EXPECT_EQ(bad, 65u);
  EXPECT_STRNE(QCKeyTextStatusText(QC_KEY_TEXT_MISTYPED), QCKeyTextStatusText(QC_KEY_TEXT_UNKNOWN));
}

TEST(recipientKeys, AProtectedIdentityOpensWithItsPassphraseAlone) {
  const std::string identity = NewIdentity();
  const QString passphrase("correct horse battery staple");
  QString sealed, again;
  ASSERT_EQ(qcpack::ProtectIdentity(Q(identity), passphrase, {10, 8, 1}, &sealed), QC_KEY_TEXT_OK);
  ASSERT_EQ(qcpack::ProtectIdentity(Q(identity), passphrase, {10, 8, 1}, &again), QC_KEY_TEXT_OK);
  const std::string line = Text(sealed);
  EXPECT_EQ(line.rfind("QCPACK-PROTECTED-IDENTITY-1:", 0), 0u);
  EXPECT_EQ(line.size(), 28u + 95u);
  EXPECT_EQ(line.find(identity.substr(18)), std::string::npos);
  EXPECT_NE(Text(again), line) << "a fresh salt each time";

  QString opened;
  ASSERT_EQ(QCUnlockIdentity(sealed, passphrase, &opened), QC_KEY_TEXT_OK);
  EXPECT_EQ(Text(opened), identity);
  EXPECT_EQ(QCUnlockIdentity(Q("# my key\n" + line + "\n"), passphrase, &opened), QC_KEY_TEXT_OK);
  QString untouched("untouched");
  EXPECT_EQ(QCUnlockIdentity(sealed, QString("correct horse battery stapler"), &untouched),
            QC_KEY_TEXT_WRONG_PASSPHRASE);
  EXPECT_EQ(QCUnlockIdentity(sealed, QString(), &untouched), QC_KEY_TEXT_EMPTY);
  EXPECT_EQ(Text(untouched), "untouched");
  std::string typo = line;
  typo[60] = typo[60] == 'x' ? 'y' : 'x';
  EXPECT_EQ(QCUnlockIdentity(Q(typo), passphrase, &opened), QC_KEY_TEXT_MISTYPED);
  EXPECT_EQ(QCUnlockIdentity(Q(identity), passphrase, &opened), QC_KEY_TEXT_UNKNOWN);
  EXPECT_EQ(QCUnlockIdentity(Q(line + "\n" + Text(again)), passphrase, &opened), QC_KEY_TEXT_TOO_MANY);

  // A protected identity does not go into a ring as it stands, nor packs.
  QCUnpackKeyRing ring;
  EXPECT_EQ(ring.AddIdentity(sealed), QC_KEY_TEXT_LOCKED);
  EXPECT_EQ(ring.AddIdentity(Q(identity + "\n" + line)), QC_KEY_TEXT_LOCKED);
  EXPECT_EQ(IdentitiesIn(ring), 0u);
  EXPECT_EQ(CheckRecipients(line), QC_KEY_TEXT_PRIVATE);
  EXPECT_EQ(qcpack::ProtectIdentity(sealed, passphrase, {10, 8, 1}, &again), QC_KEY_TEXT_LOCKED);
  EXPECT_EQ(qcpack::ProtectIdentity(Q(identity), QString(), {10, 8, 1}, &again), QC_KEY_TEXT_EMPTY);
}

std::atomic<int> gHookCalls{0};
qcpack::ScryptCost gHookCost{0, 0, 0};
bool CheapScrypt(const unsigned char* password, size_t, const unsigned char* salt, qcpack::ScryptCost cost,
                 unsigned char* out) {
  ++gHookCalls;
  gHookCost = cost;
  for (int i = 0; i < 32; ++i) out[i] = static_cast<unsigned char>(password[i] ^ salt[i % 16]);
  return true;
}

TEST(recipientKeys, PassphrasesCostWhatTypedKeysCost) {
  // The stored cost is that of a typed key; unlocking accepts what
  // unpacking accepts and refuses the rest before deriving anything.
  qcpack::SetScryptHookForTesting(&CheapScrypt);
  const std::string identity = NewIdentity();
  QString sealed, opened;
  gHookCalls = 0;
  ASSERT_EQ(QCProtectIdentity(Q(identity), QString("pass"), &sealed), QC_KEY_TEXT_OK);
  EXPECT_EQ(gHookCalls.load(), 1);
  EXPECT_TRUE(gHookCost == (qcpack::ScryptCost{17, 8, 1}));
  ASSERT_EQ(QCUnlockIdentity(sealed, QString("pass"), &opened), QC_KEY_TEXT_OK);
  EXPECT_EQ(Text(opened), identity);
  EXPECT_EQ(gHookCalls.load(), 2);

  // The same line with other costs and a checksum that matches them.
  std::vector<unsigned char> payload(67, 0x5A);
  const struct {
    unsigned char log2N, r, p;
    int status;
  } costs[] = {
      {18, 8, 1, QC_KEY_TEXT_WRONG_PASSPHRASE},  // accepted: derived, then the seal fails
      {19, 8, 1, QC_KEY_TEXT_FAILED}, {30, 8, 1, QC_KEY_TEXT_FAILED}, {17, 9, 1, QC_KEY_TEXT_FAILED},
      {17, 8, 2, QC_KEY_TEXT_FAILED}, {0, 8, 1, QC_KEY_TEXT_FAILED},
  };
  for (const auto& c : costs) {
    payload[0] = c.log2N;
    payload[1] = c.r;
    payload[2] = c.p;
    const int before = gHookCalls.load();
    EXPECT_EQ(QCUnlockIdentity(Q(LineOf("QCPACK-PROTECTED-IDENTITY-1:", payload)), QString("pass"), &opened),
              c.status)
        << int(c.log2N) << " " << int(c.r) << " " << int(c.p);
    EXPECT_EQ(gHookCalls.load() - before, c.status == QC_KEY_TEXT_FAILED ? 0 : 1);
  }
  qcpack::SetScryptHookForTesting(nullptr);
}

TEST(recipientKeys, ARingTakesIdentitiesAllOrNone) {
  const std::string a = NewIdentity(), b = NewIdentity();
  QCUnpackKeyRing ring;
  EXPECT_EQ(ring.AddIdentity(Q(a + "\n" + RecipientOf(b))), QC_KEY_TEXT_UNKNOWN);
  std::string typo = b;
  typo[40] = typo[40] == 'k' ? 'm' : 'k';
  EXPECT_EQ(ring.AddIdentity(Q(a + "\n" + typo)), QC_KEY_TEXT_MISTYPED);
  EXPECT_EQ(ring.AddIdentity(QString("\n# none\n")), QC_KEY_TEXT_EMPTY);
  EXPECT_EQ(IdentitiesIn(ring), 0u);
  const uint64_t generation = qcpack::KeyRingGeneration(*qcpack::FindKeyRing(ring.Handle()));
  EXPECT_EQ(ring.AddIdentity(Q("# two\n" + a + "\n" + b + "\n")), QC_KEY_TEXT_OK);
  EXPECT_EQ(IdentitiesIn(ring), 2u);
  EXPECT_NE(qcpack::KeyRingGeneration(*qcpack::FindKeyRing(ring.Handle())), generation);
  // One held already is not held twice.
  EXPECT_EQ(ring.AddIdentity(Q(b)), QC_KEY_TEXT_OK);
  EXPECT_EQ(IdentitiesIn(ring), 2u);
  ring.Clear();
  EXPECT_EQ(IdentitiesIn(ring), 0u);
  // The process ring, and QCClearUnpackKeys.
  EXPECT_EQ(QCAddUnpackIdentity(Q(a)), QC_KEY_TEXT_OK);
  EXPECT_EQ(qcpack::IdentitiesOf(*qcpack::ProcessKeyRing())->identities.size(), 1u);
  QCClearUnpackKeys();
  EXPECT_EQ(qcpack::IdentitiesOf(*qcpack::ProcessKeyRing())->identities.size(), 0u);
}

}  // namespace

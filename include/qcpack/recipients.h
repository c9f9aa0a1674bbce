// Packing to public keys: the recipient ciphers, and the recipient and
// identity lines they take.
//
// A packer given encryption 3 or 4 (QC_CIPHER_RECIPIENTS_AES256_GCM,
// QC_CIPHER_RECIPIENTS_CHACHA20_POLY1305 in qcpack/stream.h) takes
// as its key text one or more recipient lines, one a line: public keys.
// It holds no secret that opens what it packs, so a machine that only
// writes backups cannot read them. Unpacking finds the identity (the
// private key) of one of the recipients in the key ring, as the other
// ciphers find their keys there:
//
//   QString identity, recipient;
//   QCGenerateIdentity(&identity);               // keep it offline
//   QCRecipientOfIdentity(identity, &recipient); // give this to the packer
//   packer.InitQCStreamPacker(0, QC_CIPHER_RECIPIENTS_AES256_GCM, recipient, nullptr);
//   ...
//   QCUnpackKeyRing ring;
//   ring.AddIdentity(identity);
//   unpacker.UseKeyRing(&ring);
//
// The lines are plain text a user can copy:
//   qcpack-recipient-1:<48 characters>           a recipient (public)
//   QCPACK-IDENTITY-1:<48 characters>            an identity (private)
//   QCPACK-PROTECTED-IDENTITY-1:<95 characters>  an identity under a passphrase
// Each ends in a checksum, so a line with a typing error is refused as
// such and never taken for another key. Where these functions take a text,
// it may hold several lines: blank lines and lines that begin with '#' are
// skipped, and spaces, tabs and carriage returns around a line are not
// part of it.
//
// Each packer instance draws one file key and makes one key agreement per
// recipient when it opens, none per stream. Unpacking makes one per
// identity and packer instance, and keeps the file key in the ring, which
// any thread and any number of unpackers may share. However long or
// hostile the input, a cipher instance makes at most 256 key agreements in
// its life and refuses a stream that names more than 64 wrappings before
// making any, and a ring keeps at most 256 file keys.
//
// Every identity and every key made from one is wiped when released and
// written into no message; results come back in QStrings, which wipe
// themselves.
#ifndef QCPACK_RECIPIENTS_H_
#define QCPACK_RECIPIENTS_H_

#include <cstddef>
#include <cstdint>

#include "qcpack/export.h"
#include "qcpack/qstring.h"
#include "qcpack/stream.h"

// A packer takes at most this many distinct recipients.
enum : unsigned { QC_MAX_RECIPIENTS = 64 };

// What the functions below return.
enum QCKeyTextStatus : int {
  QC_KEY_TEXT_OK = 0,
  QC_KEY_TEXT_UNKNOWN = 1,           // a line that is not of the kind asked for
  QC_KEY_TEXT_MISTYPED = 2,          // of the kind, but its checksum or length fails: a typing error
  QC_KEY_TEXT_PRIVATE = 3,           // an identity where a recipient belongs
  QC_KEY_TEXT_LOCKED = 4,            // a protected identity: unlock it with its passphrase first
  QC_KEY_TEXT_WRONG_PASSPHRASE = 5,  // the passphrase does not open the protected identity
  QC_KEY_TEXT_EMPTY = 6,             // no key line at all, or an empty passphrase
  QC_KEY_TEXT_TOO_MANY = 7,          // more than QC_MAX_RECIPIENTS recipients
  QC_KEY_TEXT_FAILED = 8,            // no memory or randomness, or a cost unpacking refuses
  QC_KEY_TEXT_NOT_OPENED = 9,        // no identity given opens the key block (QCUnwrapKey)
  QC_KEY_TEXT_BAD_BLOCK = 10,        // not a key block: its count or its length is wrong
};

// A short description of a status, for messages ("a typing error: its
// checksum does not match"). Never null.
QCPACK_EXPORT const char* QCKeyTextStatusText(int status);

// A new identity line, from the system's randomness.
QCPACK_EXPORT int QCGenerateIdentity(QString* identity);
// The recipient lines of the identities in the text, one a line, in order.
QCPACK_EXPORT int QCRecipientOfIdentity(const QString& identities, QString* recipients);
// Whether every line of the text is a recipient line that checks: 0, or
// the status of the first line that is not (its number, from 1, in
// *badLine when given). *count, when given, receives the number of
// distinct recipients.
QCPACK_EXPORT int QCCheckRecipients(const QString& recipients, unsigned* count, unsigned* badLine);

// The identity (a text of exactly one identity line) under a passphrase:
// scrypt (N = 2^17, r = 8, p = 1, 128 MiB, well under a second) of the
// passphrase over a fresh salt, then an AEAD seal. Unlock opens it again;
// it accepts the costs unpacking accepts (N up to 2^18, r up to 8, p = 1)
// and refuses others before deriving anything.
QCPACK_EXPORT int QCProtectIdentity(const QString& identity, const QString& passphrase,
                                    QString* protectedIdentity);
QCPACK_EXPORT int QCUnlockIdentity(const QString& protectedIdentity, const QString& passphrase,
                                   QString* identity);

// Adds the identities of the text (one or more identity lines) to the
// process-wide key ring; all of them or, on a status other than 0, none.
// A protected identity is QC_KEY_TEXT_LOCKED; a recipient line is
// QC_KEY_TEXT_UNKNOWN: it opens nothing. QCClearUnpackKeys wipes them.
// A ring of an unpacker's own takes them with QCUnpackKeyRing::AddIdentity.
QCPACK_EXPORT int QCAddUnpackIdentity(const QString& identities);

// A key of the host's own, wrapped to recipients as the ciphers wrap their
// file keys. A host that packs to recipients and keeps a key of its own
// beside what it packs (the key that authenticates an archive, say)
// stores the key block with it; the identity of any one recipient opens
// it, and the packing machine again holds no secret that does:
//
//   unsigned char key[QC_WRAPPED_KEY_SIZE];      // drawn by the host
//   unsigned char block[QC_MAX_KEY_BLOCK_SIZE];
//   size_t length;
//   QCWrapKey(recipients, QC_CIPHER_RECIPIENTS_AES256_GCM, "my archive key", key, block, &length);
//   ...
//   QCUnwrapKey(identity, QC_CIPHER_RECIPIENTS_AES256_GCM, "my archive key", block, length, key);
//
// The block is that of the pieces' first piece: a count n (1), an
// ephemeral X25519 public key (32), and the key sealed for each recipient
// (48 each), 33 + 48 n bytes. `cipher` (3 or 4) picks the AEAD that seals
// it. `purpose`, a text of the host's (1 to 64 bytes), goes into every
// wrapping key, under a label no piece uses: a block made for one purpose
// opens for no other, and never as a piece's key block, nor a piece's as
// one of these. Wrapping draws a fresh ephemeral key and makes one key
// agreement per recipient; unwrapping one per identity, then each wrapping
// tried in turn, whatever the block holds: at most 64 tries.
enum : unsigned {
  QC_WRAPPED_KEY_SIZE = 32,
  QC_MAX_KEY_BLOCK_SIZE = 33 + 48 * QC_MAX_RECIPIENTS,  // 3,105
};

// The key block of the key for the recipients of the text (its lines as
// for the packer), into block (up to QC_MAX_KEY_BLOCK_SIZE bytes), its
// length into *length. A status of QCCheckRecipients for a bad text, or
// QC_KEY_TEXT_FAILED (a recipient of small order, a cipher or purpose out
// of range, no randomness).
QCPACK_EXPORT int QCWrapKey(const QString& recipients, uint16_t cipher, const char* purpose,
                            const unsigned char key[QC_WRAPPED_KEY_SIZE], unsigned char* block,
                            size_t* length);
// The length of the key block that starts at block, of which `available`
// bytes are there: 33 + 48 n by its count n, or 0 when its count is 0 or
// above QC_MAX_RECIPIENTS, or the block is cut. Reads no byte past
// `available`.
QCPACK_EXPORT size_t QCKeyBlockLength(const unsigned char* block, size_t available);
// Opens the key block (exactly its length) with the identities of the
// text (identity lines; a protected one is QC_KEY_TEXT_LOCKED), into key:
// QC_KEY_TEXT_OK; QC_KEY_TEXT_NOT_OPENED when none of them does (the block
// is for other recipients, was made for another purpose or cipher, or was
// changed); QC_KEY_TEXT_BAD_BLOCK when the bytes are not a key block. key
// is written only on QC_KEY_TEXT_OK.
QCPACK_EXPORT int QCUnwrapKey(const QString& identities, uint16_t cipher, const char* purpose,
                              const unsigned char* block, size_t length,
                              unsigned char key[QC_WRAPPED_KEY_SIZE]);

#endif  // QCPACK_RECIPIENTS_H_

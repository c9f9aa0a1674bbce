// The plug-ins that ship with the library.
#include "components/registry.h"
#include "plugins/aead_cipher.h"
#include "plugins/framed_codec.h"
#include "plugins/recipient_cipher.h"
#include "qcpack/stream.h"

namespace {

const std::pair<uint16_t, QCCoDecFactory> kCoDecs[] = {
    {FRAMED_STREAM_ALGORITHM, &qcpack::NewFramedCodec},
};

const std::pair<uint16_t, QCEnDecFactory> kEnDecs[] = {
    {qcpack::kAes256GcmCipher, &qcpack::NewAes256GcmCipher},
    {qcpack::kChaCha20Poly1305Cipher, &qcpack::NewChaCha20Poly1305Cipher},
    {qcpack::kRecipientsAesCipher, &qcpack::NewRecipientsAesCipher},
    {qcpack::kRecipientsChaChaCipher, &qcpack::NewRecipientsChaChaCipher},
};

}  // namespace

qcpack::BuiltinPlugIns qcpack::GetBuiltinPlugIns() {
  return {kCoDecs, sizeof kCoDecs / sizeof kCoDecs[0], kEnDecs, sizeof kEnDecs / sizeof kEnDecs[0]};
}

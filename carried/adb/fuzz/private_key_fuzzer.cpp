// Key files: PEM text, and the DER inside it.
#include <string_view>

#include "carried/adb/core/rsa_key.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    adb::RsaKey key;
    std::string error;
    // The same bytes are tried as raw DER and then as PEM text; only a key that decodes from PEM
    // is re-encoded as a public key.
    adb::DecodePrivateKeyDer(base::ByteBuffer(data, data + size), &key, &error);
    if (adb::DecodePrivateKeyPem(std::string_view(reinterpret_cast<const char*>(data), size), &key,
                                 &error)) {
        base::ByteBuffer pub;
        adb::EncodeAndroidPublicKey(key, &pub, &error);
    }
    return 0;
}

#pragma once
// RSA private keys as the key files hold them: PEM text around DER, PKCS#8 (what adb writes,
// "BEGIN PRIVATE KEY") or PKCS#1 ("BEGIN RSA PRIVATE KEY"); and Android's public-key struct
// (what a phone stores in its list of allowed computers).

#include <cstdint>
#include <string>
#include <string_view>

#include "base/byte_buffer.h"

namespace adb {

// Every number big-endian, without leading zero bytes.
struct RsaKey {
    base::ByteBuffer n, e, d, p, q, dp, dq, qinv;
};

std::string EncodeBase64(const std::uint8_t* data, std::size_t size);
inline std::string EncodeBase64(const base::ByteBuffer& bytes) {
    return EncodeBase64(bytes.data(), bytes.size());
}
// Skips whitespace; false on any other character outside the alphabet or bad padding.
bool DecodeBase64(std::string_view text, base::ByteBuffer* out);

// DER of PKCS#1 RSAPrivateKey, and of PKCS#8 PrivateKeyInfo wrapping it.
base::ByteBuffer EncodePkcs1(const RsaKey& key);
base::ByteBuffer EncodePkcs8(const RsaKey& key);
bool DecodePkcs1(const base::ByteBuffer& der, RsaKey* key, std::string* error);
// PKCS#8 with rsaEncryption, or a bare PKCS#1 key.
bool DecodePrivateKeyDer(const base::ByteBuffer& der, RsaKey* key, std::string* error);

// "-----BEGIN PRIVATE KEY-----", 64-character lines, LF, final newline.
std::string EncodePrivateKeyPem(const RsaKey& key);
bool DecodePrivateKeyPem(std::string_view pem, RsaKey* key, std::string* error);

// The 524-byte struct: word count 64, n0inv, n and R^2 mod n (R = 2^2048) little-endian,
// exponent. False for keys that are not 2048 bits.
bool EncodeAndroidPublicKey(const RsaKey& key, base::ByteBuffer* out, std::string* error);
// "<base64 of the struct> <comment>", as in adbkey.pub and the public-key AUTH.
bool AndroidPublicKeyText(const RsaKey& key, std::string_view comment, std::string* text,
                          std::string* error);

}  // namespace adb

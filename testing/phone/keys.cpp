/*
 * Turns a key in adb's base64 text form into a checked RSA public key, verifies token signatures
 * with it, and keeps accepted keys in a mutex-guarded ring. ParsePublicKey decodes the 524-byte
 * struct (word count at 0, n0inv at 4, modulus at 8, rr at 264, exponent at 520, all
 * little-endian), checks these fields against each other, then builds an OpenSSL key. KeyRing::Add
 * stores it unless the same blob is there, and Accepts tries each stored key. RandomBytes aborts
 * the process when OpenSSL cannot give bytes.
 */
#include "keys.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace phone {

namespace {

// Deleter so Bn frees its BIGNUM on every early return of ParsePublicKey.
struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

uint32_t GetU32(const unsigned char* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// EVP_DecodeBlock counts each '=' pad as a zero byte, so the length is trimmed afterwards: "TWE="
// yields 3, then 2.
bool DecodeBase64(std::string_view text, std::string* out) {
    if (text.empty() || text.size() % 4 != 0) return false;
    std::string buf(text.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(buf.data()),
                            reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0) return false;
    size_t len = static_cast<size_t>(n);
    if (text.back() == '=') --len;
    if (text.size() >= 2 && text[text.size() - 2] == '=') --len;
    buf.resize(len);
    *out = std::move(buf);
    return true;
}

// A public-only key built from n and e; any failure gives null, and the shared_ptr frees the
// EVP_PKEY when its last holder goes.
std::shared_ptr<EVP_PKEY> MakeRsaKey(const BIGNUM* n, const BIGNUM* e) {
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    if (!bld) return nullptr;
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    OSSL_PARAM_BLD_free(bld);
    if (!params) return nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* pkey = nullptr;
    if (ctx && EVP_PKEY_fromdata_init(ctx) == 1) {
        EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params);
    }
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    if (!pkey) return nullptr;
    return std::shared_ptr<EVP_PKEY>(pkey, EVP_PKEY_free);
}

}  // namespace

std::unique_ptr<PublicKey> ParsePublicKey(std::string_view text, std::string* why) {
    // The base64 ends at the first space, tab, line end or NUL (the length 5 keeps the NUL in the
    // set), so a trailing name is ignored; with none, the whole text is used.
    size_t end = text.find_first_of(std::string_view(" \t\r\n\0", 5));
    std::string_view b64 = text.substr(0, end);
    std::string blob;
    if (!DecodeBase64(b64, &blob)) {
        *why = "the key is not base64";
        return nullptr;
    }
    if (blob.size() != kPublicKeyStructSize) {
        *why = "the key struct has " + std::to_string(blob.size()) + " bytes, not 524";
        return nullptr;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(blob.data());
    if (GetU32(p) != 64) {
        *why = "the modulus size is " + std::to_string(GetU32(p)) + " words, not 64";
        return nullptr;
    }
    // The 256-byte fields are little-endian, hence lebin.
    Bn n(BN_lebin2bn(p + 8, 256, nullptr));
    Bn rr(BN_lebin2bn(p + 264, 256, nullptr));
    Bn e(BN_new());
    uint32_t exponent = GetU32(p + 520);
    if (!n || !rr || !e || !BN_set_word(e.get(), exponent)) {
        *why = "out of memory";
        return nullptr;
    }
    if (BN_num_bits(n.get()) != 2048 || !BN_is_odd(n.get())) {
        *why = "the modulus is not an odd 2048-bit number";
        return nullptr;
    }
    if (exponent != 3 && exponent != 65537) {
        *why = "the exponent is " + std::to_string(exponent);
        return nullptr;
    }
    // n0inv = -1/n mod 2^32: Newton's iteration doubles the correct low bits.
    uint32_t n0 = GetU32(p + 8);
    uint32_t inv = n0;
    // For an odd n0, inv = n0 is already right in its low 3 bits; five doublings give 96 ≥ 32
    // bits. An even modulus was refused above.
    for (int i = 0; i < 5; ++i) inv *= 2 - n0 * inv;
    uint32_t n0inv = 0u - inv;
    if (GetU32(p + 4) != n0inv) {
        *why = "n0inv does not match the modulus";
        return nullptr;
    }
    Bn expect(BN_new());
    BN_CTX* ctx = BN_CTX_new();
    // 2^4096 mod n is (2^2048)^2 mod n, the value the struct must hold in rr.
    bool ok = expect && ctx && BN_set_bit(expect.get(), 4096) &&
              BN_mod(expect.get(), expect.get(), n.get(), ctx);
    BN_CTX_free(ctx);
    if (!ok) {
        *why = "out of memory";
        return nullptr;
    }
    if (BN_cmp(expect.get(), rr.get()) != 0) {
        *why = "rr is not (2^2048)^2 mod n";
        return nullptr;
    }
    auto key = std::make_unique<PublicKey>();
    key->blob = std::move(blob);
    key->key = MakeRsaKey(n.get(), e.get());
    if (!key->key) {
        *why = "openssl refused the key";
        return nullptr;
    }
    return key;
}

bool VerifyTokenSignature(const PublicKey& key, std::string_view token,
                          std::string_view signature) {
    // EVP_PKEY_verify takes the token as the already-hashed value; SHA-1 only sets which
    // DigestInfo the PKCS#1 padding must carry. Any failed step gives false.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.key.get(), nullptr);
    bool ok = ctx && EVP_PKEY_verify_init(ctx) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha1()) == 1 &&
              EVP_PKEY_verify(
                  ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                  reinterpret_cast<const unsigned char*>(token.data()), token.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

// A duplicate blob is dropped and the first copy kept, so the ring never holds the same key twice.
void KeyRing::Add(std::unique_ptr<PublicKey> key) {
    std::lock_guard lock(mutex_);
    for (const auto& k : keys_) {
        if (k->blob == key->blob) return;
    }
    keys_.push_back(std::shared_ptr<PublicKey>(std::move(key)));
}

bool KeyRing::Contains(const std::string& blob) const {
    std::lock_guard lock(mutex_);
    for (const auto& k : keys_) {
        if (k->blob == blob) return true;
    }
    return false;
}

// The pointers are copied under the lock and verified outside it, so slow RSA checks do not block
// Add or Contains; shared ownership keeps each key alive meanwhile.
bool KeyRing::Accepts(std::string_view token, std::string_view signature) const {
    std::vector<std::shared_ptr<PublicKey>> keys;
    {
        std::lock_guard lock(mutex_);
        keys = keys_;
    }
    for (const auto& k : keys) {
        if (VerifyTokenSignature(*k, token, signature)) return true;
    }
    return false;
}

std::string RandomBytes(size_t count) {
    std::string out(count, '\0');
    // RAND_bytes takes an int, so count must fit in one.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
        std::fprintf(stderr, "phone_sim: no random bytes\n");
        std::abort();
    }
    return out;
}

}  // namespace phone

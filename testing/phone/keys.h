#pragma once
// The phone's list of host keys it allows, in Android's public-key form, and
// the check of a host's signature of an AUTH token.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;

namespace phone {

constexpr size_t kPublicKeyStructSize = 524;

struct PublicKey {
    std::string blob;  // the 524-byte struct
    std::shared_ptr<EVP_PKEY> key;
};

// Reads "<base64 of the 524-byte struct>[ comment][\0]" as an adb host sends it
// or writes it to adbkey.pub. Checks the word count, that n is a 2048-bit odd
// number, that n0inv = -1/n mod 2^32, that rr = (2^2048)^2 mod n, and that e is
// 3 or 65537. On failure returns nullptr and says why in `why`.
std::unique_ptr<PublicKey> ParsePublicKey(std::string_view text, std::string* why);

// RSA PKCS#1 v1.5 with the token taken as a SHA-1 digest, as adbd checks it.
bool VerifyTokenSignature(const PublicKey& key, std::string_view token, std::string_view signature);

// The keys this phone allows; shared by every connection.
class KeyRing {
  public:
    void Add(std::unique_ptr<PublicKey> key);
    bool Contains(const std::string& blob) const;
    // True when some allowed key made `signature` over `token`.
    bool Accepts(std::string_view token, std::string_view signature) const;

  private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<PublicKey>> keys_;
};

std::string RandomBytes(size_t count);

}  // namespace phone

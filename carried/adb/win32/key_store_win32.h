#pragma once
// The user's adb keys: %USERPROFILE%\.android\adbkey (PEM PKCS#8) and adbkey.pub, shared with
// Google's adb, plus the keys named by ADB_VENDOR_KEYS. A missing adbkey is created (RSA 2048
// through CNG) and written atomically; an existing key file is never overwritten. Tokens are
// signed with CNG: PKCS#1 v1.5 with the SHA-1 identifier, the token standing in for the digest.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "carried/adb/core/connection.h"
#include "carried/adb/core/rsa_key.h"

namespace adb::win32 {

class KeyStore : public Authenticator {
  public:
    // androidDir holds adbkey; vendorKeys is ADB_VENDOR_KEYS (';' between files or folders);
    // comment is "user@host"; warn receives problems worth telling the user.
    KeyStore(std::wstring androidDir, std::string vendorKeys, std::string comment,
             std::function<void(std::string_view)> warn);
    ~KeyStore() override;

    std::size_t KeyCount() override;
    bool SignToken(std::size_t index, const base::ByteBuffer& token, base::ByteBuffer* signature,
                   std::string* error) override;
    std::string PublicKeyText() override;
    std::string KeyProblem() override;

  private:
    void Load();
    bool LoadOrCreateUserKey();
    bool UseExistingUserKey(const std::wstring& keyPath);
    void LoadVendorKeys();
    bool AddKeyFile(const std::wstring& path, bool warnIfBad);
    // Reads a private key file; *why says what is wrong with one that cannot be used.
    bool ReadKeyFile(const std::wstring& path, RsaKey* key, std::string* why);

    std::wstring androidDir_;
    std::string vendorKeys_;
    std::string comment_;
    std::function<void(std::string_view)> warn_;
    bool loaded_ = false;
    std::vector<RsaKey> keys_;
    std::string publicKeyText_;
    std::string keyProblem_;
};

// %USERPROFILE%\.android (empty when USERPROFILE is not set).
std::wstring DefaultAndroidDir();
// "%USERNAME%@%COMPUTERNAME%", with "unknown" for a missing part.
std::string DefaultKeyComment();

// Signs with CNG. Exposed for tests.
bool SignWithKey(const RsaKey& key, const base::ByteBuffer& digest, base::ByteBuffer* signature,
                 std::string* error);
// A fresh RSA 2048 key, e = 65537, through CNG.
bool GenerateKey(RsaKey* key, std::string* error);
// adb keygen: a fresh key in path (PEM, PKCS#8) and path.pub (Android's form, then comment);
// existing files are replaced whole.
bool WriteKeyPair(const std::wstring& path, const std::string& comment, std::string* error);

}  // namespace adb::win32

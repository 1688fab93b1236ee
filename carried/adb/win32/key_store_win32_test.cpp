// The key files and CNG signing, run under Wine (or Windows) in a private temporary folder.
// testdata/: adbkey (PKCS#8), token.bin and token.sig (openssl's signature of the token with
// that key, the token taken as a SHA-1 digest).

#include "carried/adb/win32/key_store_win32.h"

#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "base/win32/unique_handle_win32.h"
#include "base/win32/wide_win32.h"

namespace adb::win32 {
namespace {

std::string ReadFileBytes(const std::wstring& path) {
    base::UniqueFile file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, 0, nullptr));
    if (!file.valid()) return "<missing>";
    std::string data;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr) && got > 0) {
        data.append(buffer, got);
    }
    return data;
}

void WriteFileBytes(const std::wstring& path, const std::string& data) {
    base::UniqueFile file(
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    ASSERT_TRUE(file.valid());
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(file.get(), data.data(), DWORD(data.size()), &written, nullptr));
}

// The test data folder is a Linux path; under Wine it is reached through drive Z:.
std::wstring TestData(const char* name) {
    std::string path = std::string(ADB_TEST_DATA) + "/" + name;
    if (path[0] == '/') path = "Z:" + path;
    std::wstring wide = base::Widen(path);
    for (wchar_t& c : wide) {
        if (c == L'/') c = L'\\';
    }
    return wide;
}

base::ByteBuffer Bytes(const std::string& s) {
    return base::ByteBuffer(s.begin(), s.end());
}

RsaKey TestKey() {
    RsaKey key;
    std::string error;
    EXPECT_TRUE(DecodePrivateKeyPem(ReadFileBytes(TestData("adbkey")), &key, &error)) << error;
    return key;
}

// Checks a signature with CNG's verifier and the public half of the key.
bool Verifies(const RsaKey& key, const base::ByteBuffer& digest, const base::ByteBuffer& sig) {
    BCRYPT_ALG_HANDLE alg = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&alg, BCRYPT_RSA_ALGORITHM, nullptr, 0))) {
        return false;
    }
    BCRYPT_RSAKEY_BLOB header{};
    header.Magic = BCRYPT_RSAPUBLIC_MAGIC;
    header.BitLength = ULONG(key.n.size() * 8);
    header.cbPublicExp = ULONG(key.e.size());
    header.cbModulus = ULONG(key.n.size());
    base::ByteBuffer blob(reinterpret_cast<const std::uint8_t*>(&header),
                          reinterpret_cast<const std::uint8_t*>(&header) + sizeof header);
    blob.insert(blob.end(), key.e.begin(), key.e.end());
    blob.insert(blob.end(), key.n.begin(), key.n.end());
    BCRYPT_KEY_HANDLE handle = nullptr;
    bool ok = BCRYPT_SUCCESS(BCryptImportKeyPair(alg, nullptr, BCRYPT_RSAPUBLIC_BLOB, &handle,
                                                 blob.data(), ULONG(blob.size()), 0));
    if (ok) {
        BCRYPT_PKCS1_PADDING_INFO padding{BCRYPT_SHA1_ALGORITHM};
        ok = BCRYPT_SUCCESS(BCryptVerifySignature(
            handle, &padding, const_cast<PUCHAR>(digest.data()), ULONG(digest.size()),
            const_cast<PUCHAR>(sig.data()), ULONG(sig.size()), BCRYPT_PAD_PKCS1));
        BCryptDestroyKey(handle);
    }
    BCryptCloseAlgorithmProvider(alg, 0);
    return ok;
}

// A fresh folder under %TEMP%, removed with everything in it at the end.
class TempFolder {
  public:
    TempFolder() {
        wchar_t temp[MAX_PATH + 1];
        GetTempPathW(MAX_PATH + 1, temp);
        static int counter = 0;
        path_ = std::wstring(temp) + L"adbkeys-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                std::to_wstring(++counter);
        CreateDirectoryW(path_.c_str(), nullptr);
    }
    ~TempFolder() { Remove(path_); }
    const std::wstring& path() const { return path_; }

    std::vector<std::wstring> Names(const std::wstring& sub = L"") const {
        std::vector<std::wstring> names;
        WIN32_FIND_DATAW found;
        base::UniqueFind find(FindFirstFileW((path_ + sub + L"\\*").c_str(), &found));
        if (!find.valid()) return names;
        do {
            std::wstring name = found.cFileName;
            if (name != L"." && name != L"..") names.push_back(name);
        } while (FindNextFileW(find.get(), &found));
        std::sort(names.begin(), names.end());
        return names;
    }

  private:
    static void Remove(const std::wstring& dir) {
        WIN32_FIND_DATAW found;
        base::UniqueFind find(FindFirstFileW((dir + L"\\*").c_str(), &found));
        if (find.valid()) {
            do {
                std::wstring name = found.cFileName;
                if (name == L"." || name == L"..") continue;
                std::wstring full = dir + L"\\" + name;
                if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                    Remove(full);
                } else {
                    DeleteFileW(full.c_str());
                }
            } while (FindNextFileW(find.get(), &found));
        }
        find.reset();
        RemoveDirectoryW(dir.c_str());
    }

    std::wstring path_;
};

struct Store {
    explicit Store(const std::wstring& dir, const std::string& vendorKeys = "")
        : keys(dir, vendorKeys, "tester@box", [this](std::string_view t) { warnings += t; }) {}
    std::string warnings;
    KeyStore keys;
};

TEST(KeyStoreWin32Test, SignsTokensExactlyAsOpensslDoes) {
    RsaKey key = TestKey();
    base::ByteBuffer sig;
    std::string error;
    ASSERT_TRUE(SignWithKey(key, Bytes(ReadFileBytes(TestData("token.bin"))), &sig, &error))
        << error;
    EXPECT_EQ(Bytes(ReadFileBytes(TestData("token.sig"))), sig);
}

TEST(KeyStoreWin32Test, GeneratedKeysAreCompleteAndSign) {
    RsaKey key;
    std::string error;
    ASSERT_TRUE(GenerateKey(&key, &error)) << error;
    EXPECT_EQ(256u, key.n.size());
    EXPECT_EQ((base::ByteBuffer{0x01, 0x00, 0x01}), key.e);
    // The key survives the file format, and what it signs verifies with its public half.
    RsaKey reread;
    ASSERT_TRUE(DecodePrivateKeyPem(EncodePrivateKeyPem(key), &reread, &error)) << error;
    EXPECT_EQ(key.n, reread.n);
    EXPECT_EQ(key.d, reread.d);
    EXPECT_EQ(key.qinv, reread.qinv);
    base::ByteBuffer token = Bytes("01234567890123456789"), sig;
    ASSERT_TRUE(SignWithKey(reread, token, &sig, &error)) << error;
    EXPECT_TRUE(Verifies(key, token, sig));
    token[0] ^= 1;
    EXPECT_FALSE(Verifies(key, token, sig));
}

TEST(KeyStoreWin32Test, CreatesTheKeyFilesOnceAndReusesThem) {
    TempFolder temp;
    std::wstring dir = temp.path() + L"\\.android";  // not there yet
    std::string firstPublic;
    {
        Store s(dir);
        ASSERT_EQ(1u, s.keys.KeyCount()) << s.warnings;
        firstPublic = s.keys.PublicKeyText();
        EXPECT_EQ("", s.warnings);
    }
    EXPECT_EQ((std::vector<std::wstring>{L"adbkey", L"adbkey.pub"}), temp.Names(L"\\.android"));
    std::string pem = ReadFileBytes(dir + L"\\adbkey");
    EXPECT_EQ(0u, pem.find("-----BEGIN PRIVATE KEY-----\n"));
    std::istringstream lines(pem);
    std::string line;
    std::getline(lines, line);
    std::getline(lines, line);
    EXPECT_EQ(64u, line.size());
    EXPECT_EQ(firstPublic, ReadFileBytes(dir + L"\\adbkey.pub"));
    EXPECT_EQ(" tester@box", firstPublic.substr(firstPublic.size() - 11));

    Store again(dir);
    EXPECT_EQ(firstPublic, again.keys.PublicKeyText());
    EXPECT_EQ(pem, ReadFileBytes(dir + L"\\adbkey"));
}

TEST(KeyStoreWin32Test, UsesAnExistingKeyAndNeverRewritesIt) {
    TempFolder temp;
    std::string pem = ReadFileBytes(TestData("adbkey"));
    WriteFileBytes(temp.path() + L"\\adbkey", pem);
    Store s(temp.path());
    ASSERT_EQ(1u, s.keys.KeyCount()) << s.warnings;
    // adbkey.pub was missing: it is made from the key, in the same form as the test data's.
    std::string expected = ReadFileBytes(TestData("adbkey.pub"));
    while (!expected.empty() && (expected.back() == '\n' || expected.back() == '\r')) {
        expected.pop_back();
    }
    EXPECT_EQ(expected, s.keys.PublicKeyText());
    EXPECT_EQ(expected, ReadFileBytes(temp.path() + L"\\adbkey.pub"));
    EXPECT_EQ(pem, ReadFileBytes(temp.path() + L"\\adbkey"));

    base::ByteBuffer sig;
    std::string error;
    ASSERT_TRUE(s.keys.SignToken(0, Bytes(ReadFileBytes(TestData("token.bin"))), &sig, &error));
    EXPECT_EQ(Bytes(ReadFileBytes(TestData("token.sig"))), sig);
}

// A key file that cannot be used is left as it is, and the key store says what is wrong with it
// and what to do, instead of letting the user wait for a prompt on the phone that cannot come.
TEST(KeyStoreWin32Test, AnUnusableKeyFileIsLeftAloneAndExplained) {
    struct Case {
        const char* name;
        std::string content;  // "<folder>" for a folder of that name
        const char* reason;
    };
    std::string noise;
    for (int i = 0; i < 3000; ++i) noise += char((i * 7919) % 251);
    const Case cases[] = {
        {"damaged PEM", "-----BEGIN PRIVATE KEY-----\nnot a key\n", "no private key"},
        {"random bytes", noise, "no private key"},
        {"empty", "", "empty"},
        {"folder", "<folder>", "folder"},
        {"too large", std::string(100000, 'k'), "larger"},
    };
    for (const Case& c : cases) {
        TempFolder temp;
        std::wstring key = temp.path() + L"\\adbkey";
        if (c.content == "<folder>") {
            ASSERT_TRUE(CreateDirectoryW(key.c_str(), nullptr));
        } else {
            WriteFileBytes(key, c.content);
        }
        Store s(temp.path());
        EXPECT_EQ(0u, s.keys.KeyCount()) << c.name;
        EXPECT_EQ("", s.keys.PublicKeyText()) << c.name;
        std::string problem = s.keys.KeyProblem();
        EXPECT_NE(std::string::npos, problem.find(base::Narrow(key))) << c.name << ": " << problem;
        EXPECT_NE(std::string::npos, problem.find(c.reason)) << c.name << ": " << problem;
        EXPECT_NE(std::string::npos, problem.find("Move it elsewhere")) << c.name;
        if (c.content != "<folder>") {
            EXPECT_EQ(c.content, ReadFileBytes(key)) << c.name;
        }
        EXPECT_EQ((std::vector<std::wstring>{L"adbkey"}), temp.Names()) << c.name;
        RemoveDirectoryW(key.c_str());
    }
}

TEST(KeyStoreWin32Test, VendorKeysComeFromFilesAndFoldersSeparatedBySemicolons) {
    TempFolder temp;
    std::string pem = ReadFileBytes(TestData("adbkey"));
    std::wstring vendorDir = temp.path() + L"\\vendor";
    CreateDirectoryW(vendorDir.c_str(), nullptr);
    WriteFileBytes(vendorDir + L"\\one.adb_key", pem);
    WriteFileBytes(vendorDir + L"\\ignored.txt", "not a key");
    WriteFileBytes(temp.path() + L"\\two.pem", pem);
    std::string list = base::Narrow(vendorDir) + ";" + base::Narrow(temp.path()) + "\\two.pem;;" +
                       base::Narrow(temp.path()) + "\\missing.pem";
    Store s(temp.path() + L"\\.android", list);
    EXPECT_EQ(3u, s.keys.KeyCount()) << s.warnings;
    EXPECT_NE(std::string::npos, s.warnings.find("missing.pem")) << s.warnings;
    EXPECT_EQ(std::string::npos, s.warnings.find("ignored")) << s.warnings;
    base::ByteBuffer sig;
    std::string error;
    ASSERT_TRUE(s.keys.SignToken(2, Bytes(ReadFileBytes(TestData("token.bin"))), &sig, &error));
    EXPECT_EQ(Bytes(ReadFileBytes(TestData("token.sig"))), sig);
    EXPECT_FALSE(s.keys.SignToken(3, Bytes("x"), &sig, &error));
}

}  // namespace
}  // namespace adb::win32

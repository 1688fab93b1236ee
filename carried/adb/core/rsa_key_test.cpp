#include "carried/adb/core/rsa_key.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace adb {
namespace {

// testdata/: adbkey (PKCS#8 from openssl genpkey), the same key as PKCS#1, and adbkey.pub
// computed for it by an independent script (n0inv and rr with Python's big integers).
std::string ReadFixture(const char* name) {
    std::ifstream f(std::string(ADB_TEST_DATA) + "/" + name, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

TEST(RsaKeyTest, ReadsPkcs8AndPkcs1ToTheSameKey) {
    RsaKey a, b;
    std::string error;
    ASSERT_TRUE(DecodePrivateKeyPem(ReadFixture("adbkey"), &a, &error)) << error;
    ASSERT_TRUE(DecodePrivateKeyPem(ReadFixture("adbkey_pkcs1.pem"), &b, &error)) << error;
    EXPECT_EQ(a.n.size(), 256u);
    EXPECT_EQ(a.e, (base::ByteBuffer{0x01, 0x00, 0x01}));
    EXPECT_EQ(EncodePkcs1(a), EncodePkcs1(b));
}

TEST(RsaKeyTest, WritesPemLikeOpensslAndReadsItBack) {
    RsaKey key;
    std::string error;
    std::string original = ReadFixture("adbkey");
    ASSERT_TRUE(DecodePrivateKeyPem(original, &key, &error)) << error;
    std::string written = EncodePrivateKeyPem(key);
    EXPECT_EQ(written, original);
    RsaKey again;
    ASSERT_TRUE(DecodePrivateKeyPem(written, &again, &error));
    EXPECT_EQ(EncodePkcs8(again), EncodePkcs8(key));
}

TEST(RsaKeyTest, AndroidPublicKeyMatchesIndependentComputation) {
    RsaKey key;
    std::string error;
    ASSERT_TRUE(DecodePrivateKeyPem(ReadFixture("adbkey"), &key, &error)) << error;
    std::string text;
    ASSERT_TRUE(AndroidPublicKeyText(key, "tester@box", &text, &error)) << error;
    EXPECT_EQ(text, ReadFixture("adbkey.pub"));
    EXPECT_EQ(text.find(' '), 700u);
}

TEST(RsaKeyTest, RejectsKeysThatAreNot2048Bits) {
    RsaKey key;
    key.n = base::ByteBuffer(128, 0xC1);
    key.e = {1, 0, 1};
    base::ByteBuffer out;
    std::string error;
    EXPECT_FALSE(EncodeAndroidPublicKey(key, &out, &error));
    key.n = base::ByteBuffer(256, 0xC0);  // even
    EXPECT_FALSE(EncodeAndroidPublicKey(key, &out, &error));
}

TEST(RsaKeyTest, MalformedKeysAreRefusedNotMisread) {
    std::string good = ReadFixture("adbkey");
    RsaKey key;
    std::string error;
    ASSERT_TRUE(DecodePrivateKeyPem(good, &key, &error));
    base::ByteBuffer der = EncodePkcs8(key);
    // Every truncation of the DER is refused.
    for (std::size_t n = 0; n < der.size(); n += 7) {
        RsaKey k;
        EXPECT_FALSE(
            DecodePrivateKeyDer(base::ByteBuffer(der.begin(), der.begin() + n), &k, &error))
            << n;
    }
    const char* texts[] = {
        "",
        "-----BEGIN PRIVATE KEY-----\nAAAA\n",
        "-----BEGIN PRIVATE KEY-----\n*\n-----END PRIVATE KEY-----\n",
        "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
    };
    for (const char* t : texts) EXPECT_FALSE(DecodePrivateKeyPem(t, &key, &error)) << t;
}

TEST(RsaKeyTest, Base64RoundTripsAndRejectsJunk) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
    };
    for (const auto& [plain, coded] : cases) {
        EXPECT_EQ(EncodeBase64(base::BytesOf(plain)), coded);
        base::ByteBuffer back;
        ASSERT_TRUE(DecodeBase64(coded, &back)) << coded;
        EXPECT_EQ(base::AsText(back), plain);
    }
    base::ByteBuffer out;
    for (const char* bad : {"Zg=a", "Z===", "Zm9v!", "Z"})
        EXPECT_FALSE(DecodeBase64(bad, &out)) << bad;
    EXPECT_TRUE(DecodeBase64("Zm\r\n9v", &out));
}

}  // namespace
}  // namespace adb

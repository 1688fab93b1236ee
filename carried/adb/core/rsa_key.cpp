#include "carried/adb/core/rsa_key.h"

#include <algorithm>
#include <vector>

namespace adb {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kRsaOid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
constexpr std::string_view kPemBegin = "-----BEGIN PRIVATE KEY-----";
constexpr std::string_view kPemEnd = "-----END PRIVATE KEY-----";
constexpr std::string_view kPemBeginRsa = "-----BEGIN RSA PRIVATE KEY-----";
constexpr std::string_view kPemEndRsa = "-----END RSA PRIVATE KEY-----";
constexpr std::size_t kModulusBytes = 256;
constexpr std::size_t kModulusWords = kModulusBytes / 4;

base::ByteBuffer Strip(base::ByteBuffer v) {
    auto first = std::find_if(v.begin(), v.end(), [](std::uint8_t b) { return b != 0; });
    v.erase(v.begin(), first);
    return v;
}

void PutLength(base::ByteBuffer& out, std::size_t length) {
    if (length < 0x80) {
        out.push_back(std::uint8_t(length));
        return;
    }
    base::ByteBuffer bytes;
    for (std::size_t l = length; l != 0; l >>= 8) bytes.insert(bytes.begin(), std::uint8_t(l));
    out.push_back(std::uint8_t(0x80 | bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
}

void PutTlv(base::ByteBuffer& out, std::uint8_t tag, const base::ByteBuffer& body) {
    out.push_back(tag);
    PutLength(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
}

void PutInteger(base::ByteBuffer& out, const base::ByteBuffer& value) {
    base::ByteBuffer body = Strip(value);
    // DER integers are signed: a set top bit needs a zero in front; zero is one zero byte.
    if (body.empty() || (body[0] & 0x80)) body.insert(body.begin(), 0);
    PutTlv(out, 0x02, body);
}

// A forward-only DER reader over one level of content.
class DerReader {
  public:
    DerReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool AtEnd() const { return pos_ == size_; }

    bool Next(std::uint8_t tag, const std::uint8_t** body, std::size_t* length) {
        if (size_ - pos_ < 2 || data_[pos_] != tag) return false;
        std::size_t p = pos_ + 1;
        std::size_t len = data_[p++];
        if (len & 0x80) {
            std::size_t count = len & 0x7F;
            if (count == 0 || count > 4 || size_ - p < count) return false;
            len = 0;
            for (std::size_t i = 0; i < count; ++i) len = len << 8 | data_[p++];
        }
        if (size_ - p < len) return false;
        *body = data_ + p;
        *length = len;
        pos_ = p + len;
        return true;
    }

    bool Integer(base::ByteBuffer* value) {
        const std::uint8_t* body;
        std::size_t length;
        if (!Next(0x02, &body, &length) || length == 0) return false;
        if (body[0] & 0x80) return false;  // negative: never part of an RSA key
        *value = Strip(base::ByteBuffer(body, body + length));
        return true;
    }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// Little-endian 32-bit words of a big-endian number, padded to `words`.
std::vector<std::uint32_t> ToWords(const base::ByteBuffer& be, std::size_t words) {
    std::vector<std::uint32_t> w(words, 0);
    for (std::size_t i = 0; i < be.size() && i / 4 < words; ++i) {
        std::uint8_t byte = be[be.size() - 1 - i];
        w[i / 4] |= std::uint32_t(byte) << (8 * (i % 4));
    }
    return w;
}

bool GreaterOrEqual(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
    for (std::size_t i = a.size(); i-- > 0;) {
        if (a[i] != b[i]) return a[i] > b[i];
    }
    return true;
}

void Subtract(std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
    std::uint64_t borrow = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        std::uint64_t d = std::uint64_t(a[i]) - b[i] - borrow;
        a[i] = std::uint32_t(d);
        borrow = (d >> 63) & 1;
    }
}

void PutLe32(base::ByteBuffer& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(v >> (8 * i)));
}

}  // namespace

std::string EncodeBase64(const std::uint8_t* data, std::size_t size) {
    std::string out;
    out.reserve((size + 2) / 3 * 4);
    for (std::size_t i = 0; i < size; i += 3) {
        std::uint32_t chunk = std::uint32_t(data[i]) << 16;
        if (i + 1 < size) chunk |= std::uint32_t(data[i + 1]) << 8;
        if (i + 2 < size) chunk |= data[i + 2];
        out += kAlphabet[(chunk >> 18) & 63];
        out += kAlphabet[(chunk >> 12) & 63];
        out += i + 1 < size ? kAlphabet[(chunk >> 6) & 63] : '=';
        out += i + 2 < size ? kAlphabet[chunk & 63] : '=';
    }
    return out;
}

bool DecodeBase64(std::string_view text, base::ByteBuffer* out) {
    base::ByteBuffer bytes;
    std::uint32_t acc = 0;
    int bits = 0;
    int padding = 0;
    for (char c : text) {
        if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
        if (c == '=') {
            ++padding;
            continue;
        }
        if (padding) return false;  // data after padding
        const char* at = std::find(kAlphabet, kAlphabet + 64, c);
        if (at == kAlphabet + 64) return false;
        acc = acc << 6 | std::uint32_t(at - kAlphabet);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(std::uint8_t(acc >> bits));
        }
    }
    if (padding > 2 || (bits == 6) || (padding && (bits / 2) != padding)) return false;
    *out = std::move(bytes);
    return true;
}

base::ByteBuffer EncodePkcs1(const RsaKey& key) {
    base::ByteBuffer body;
    PutInteger(body, {});  // version 0
    for (const base::ByteBuffer* v :
         {&key.n, &key.e, &key.d, &key.p, &key.q, &key.dp, &key.dq, &key.qinv}) {
        PutInteger(body, *v);
    }
    base::ByteBuffer out;
    PutTlv(out, 0x30, body);
    return out;
}

base::ByteBuffer EncodePkcs8(const RsaKey& key) {
    base::ByteBuffer algorithm;
    PutTlv(algorithm, 0x06, base::ByteBuffer(std::begin(kRsaOid), std::end(kRsaOid)));
    PutTlv(algorithm, 0x05, {});
    base::ByteBuffer body;
    PutInteger(body, {});
    PutTlv(body, 0x30, algorithm);
    PutTlv(body, 0x04, EncodePkcs1(key));
    base::ByteBuffer out;
    PutTlv(out, 0x30, body);
    return out;
}

bool DecodePkcs1(const base::ByteBuffer& der, RsaKey* key, std::string* error) {
    DerReader outer(der.data(), der.size());
    const std::uint8_t* body;
    std::size_t length;
    if (!outer.Next(0x30, &body, &length)) {
        *error = "the key is not a DER sequence";
        return false;
    }
    DerReader in(body, length);
    RsaKey k;
    base::ByteBuffer version;
    if (!in.Integer(&version) || !version.empty()) {
        *error = "unsupported RSA key version";
        return false;
    }
    for (base::ByteBuffer* v : {&k.n, &k.e, &k.d, &k.p, &k.q, &k.dp, &k.dq, &k.qinv}) {
        if (!in.Integer(v)) {
            *error = "the RSA key is cut short or malformed";
            return false;
        }
    }
    if (k.n.empty() || k.e.empty()) {
        *error = "the RSA key has no modulus";
        return false;
    }
    *key = std::move(k);
    return true;
}

bool DecodePrivateKeyDer(const base::ByteBuffer& der, RsaKey* key, std::string* error) {
    DerReader outer(der.data(), der.size());
    const std::uint8_t* body;
    std::size_t length;
    if (!outer.Next(0x30, &body, &length)) {
        *error = "the key is not a DER sequence";
        return false;
    }
    DerReader in(body, length);
    base::ByteBuffer version;
    if (!in.Integer(&version) || !version.empty()) {
        *error = "unsupported private key version";
        return false;
    }
    const std::uint8_t* alg;
    std::size_t algLength;
    if (!in.Next(0x30, &alg, &algLength)) {
        // Not PKCS#8: a PKCS#1 key starts with its version and then the modulus.
        return DecodePkcs1(der, key, error);
    }
    DerReader algorithm(alg, algLength);
    const std::uint8_t* oid;
    std::size_t oidLength;
    if (!algorithm.Next(0x06, &oid, &oidLength) ||
        !std::equal(oid, oid + oidLength, std::begin(kRsaOid), std::end(kRsaOid))) {
        *error = "the private key is not an RSA key";
        return false;
    }
    const std::uint8_t* inner;
    std::size_t innerLength;
    if (!in.Next(0x04, &inner, &innerLength)) {
        *error = "the private key has no key data";
        return false;
    }
    return DecodePkcs1(base::ByteBuffer(inner, inner + innerLength), key, error);
}

std::string EncodePrivateKeyPem(const RsaKey& key) {
    std::string body = EncodeBase64(EncodePkcs8(key));
    std::string pem(kPemBegin);
    pem += '\n';
    for (std::size_t i = 0; i < body.size(); i += 64) {
        pem += body.substr(i, 64);
        pem += '\n';
    }
    pem += kPemEnd;
    pem += '\n';
    return pem;
}

bool DecodePrivateKeyPem(std::string_view pem, RsaKey* key, std::string* error) {
    std::string_view begin = kPemBegin, end = kPemEnd;
    std::size_t start = pem.find(begin);
    if (start == pem.npos) {
        begin = kPemBeginRsa;
        end = kPemEndRsa;
        start = pem.find(begin);
    }
    if (start == pem.npos) {
        *error = "no private key found in the key file";
        return false;
    }
    start += begin.size();
    std::size_t stop = pem.find(end, start);
    if (stop == pem.npos) {
        *error = "the key file's PEM block is not closed";
        return false;
    }
    base::ByteBuffer der;
    if (!DecodeBase64(pem.substr(start, stop - start), &der)) {
        *error = "the key file's PEM body is not base64";
        return false;
    }
    return DecodePrivateKeyDer(der, key, error);
}

bool EncodeAndroidPublicKey(const RsaKey& key, base::ByteBuffer* out, std::string* error) {
    base::ByteBuffer n = Strip(key.n);
    if (n.size() != kModulusBytes || !(n[0] & 0x80)) {
        *error = "the key is not a 2048-bit RSA key";
        return false;
    }
    std::vector<std::uint32_t> modulus = ToWords(n, kModulusWords);
    if ((modulus[0] & 1) == 0) {
        *error = "the key's modulus is even";
        return false;
    }
    // n0inv = -1/n mod 2^32, by Newton's iteration (each step doubles the correct bits).
    std::uint32_t n0 = modulus[0];
    std::uint32_t inverse = n0;  // right to 3 bits for odd n0
    for (int i = 0; i < 5; ++i) inverse *= 2 - n0 * inverse;
    std::uint32_t n0inv = 0u - inverse;

    // rr = 2^4096 mod n, by doubling 1 and reducing each time (one extra word for the carry).
    std::vector<std::uint32_t> m(modulus);
    m.push_back(0);
    std::vector<std::uint32_t> r(kModulusWords + 1, 0);
    r[0] = 1;
    for (int i = 0; i < 4096; ++i) {
        std::uint32_t carry = 0;
        for (auto& w : r) {
            std::uint32_t next = w >> 31;
            w = w << 1 | carry;
            carry = next;
        }
        if (GreaterOrEqual(r, m)) Subtract(r, m);
    }

    std::uint32_t exponent = 0;
    base::ByteBuffer e = Strip(key.e);
    if (e.empty() || e.size() > 4) {
        *error = "the key's exponent does not fit";
        return false;
    }
    for (std::uint8_t b : e) exponent = exponent << 8 | b;

    base::ByteBuffer s;
    PutLe32(s, std::uint32_t(kModulusWords));
    PutLe32(s, n0inv);
    for (std::size_t i = 0; i < kModulusWords; ++i) PutLe32(s, modulus[i]);
    for (std::size_t i = 0; i < kModulusWords; ++i) PutLe32(s, r[i]);
    PutLe32(s, exponent);
    *out = std::move(s);
    return true;
}

bool AndroidPublicKeyText(const RsaKey& key, std::string_view comment, std::string* text,
                          std::string* error) {
    base::ByteBuffer binary;
    if (!EncodeAndroidPublicKey(key, &binary, error)) return false;
    *text = EncodeBase64(binary);
    *text += ' ';
    *text += comment;
    return true;
}

}  // namespace adb

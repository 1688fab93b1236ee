/*
 * Keeps adb's RSA keys and signs with them. It loads the user key from the .android folder, or
 * creates it, and adds the vendor keys listed in ADB_VENDOR_KEYS. Signing and key generation go
 * through CNG functions that are resolved from System32 at run time. KeyStore loads lazily:
 * KeyCount, SignToken, PublicKeyText and KeyProblem each call Load, and Load does its work only
 * once. A problem with the user key is kept as text in keyProblem_; a problem with a vendor key
 * goes to the warn callback. Key files are written to a temporary file that is then renamed, so a
 * key file appears complete or not at all.
 */
#include "carried/adb/win32/key_store_win32.h"

#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <algorithm>
#include <cstring>

#include "base/win32/environment_win32.h"
#include "base/win32/system_dll.h"
#include "base/win32/unique_handle_win32.h"
#include "base/win32/wide_win32.h"

namespace adb::win32 {
namespace {

// ReadSmallFile refuses any key file larger than 64 KiB before it reads anything.
constexpr std::size_t kMaxKeyFileSize = 64 * 1024;

// CNG, taken from System32 at run time: bcrypt.dll is not one of the KnownDLLs, so a static
// import would take a bcrypt.dll planted beside adb.exe first, into an elevated process.
struct CngFunctions {
    decltype(&::BCryptOpenAlgorithmProvider) openAlgorithmProvider = nullptr;
    decltype(&::BCryptCloseAlgorithmProvider) closeAlgorithmProvider = nullptr;
    decltype(&::BCryptDestroyKey) destroyKey = nullptr;
    decltype(&::BCryptExportKey) exportKey = nullptr;
    decltype(&::BCryptFinalizeKeyPair) finalizeKeyPair = nullptr;
    decltype(&::BCryptGenerateKeyPair) generateKeyPair = nullptr;
    decltype(&::BCryptImportKeyPair) importKeyPair = nullptr;
    decltype(&::BCryptSignHash) signHash = nullptr;
    // loaded is true only when the DLL loaded and all eight functions resolved; OpenRsa checks it
    // before any pointer is called.
    bool loaded = false;
};

// Resolved once, on first use, through a function-local static. The && chain stops at the first
// missing function, so the pointers after it stay null and loaded is false.
const CngFunctions& Cng() {
    static const CngFunctions functions = [] {
        CngFunctions f;
        HMODULE module = base::LoadSystemLibrary(L"bcrypt.dll");  // kept for the process's life
        f.loaded = module != nullptr &&
                   base::ResolveFunction(module, "BCryptOpenAlgorithmProvider",
                                         &f.openAlgorithmProvider) &&
                   base::ResolveFunction(module, "BCryptCloseAlgorithmProvider",
                                         &f.closeAlgorithmProvider) &&
                   base::ResolveFunction(module, "BCryptDestroyKey", &f.destroyKey) &&
                   base::ResolveFunction(module, "BCryptExportKey", &f.exportKey) &&
                   base::ResolveFunction(module, "BCryptFinalizeKeyPair", &f.finalizeKeyPair) &&
                   base::ResolveFunction(module, "BCryptGenerateKeyPair", &f.generateKeyPair) &&
                   base::ResolveFunction(module, "BCryptImportKeyPair", &f.importKeyPair) &&
                   base::ResolveFunction(module, "BCryptSignHash", &f.signHash);
        return f;
    }();
    return functions;
}

// Traits for base::UniqueResource, so that algorithm and key handles are released through the
// resolved CNG pointers when they go out of scope.
struct AlgorithmTraits {
    using Value = BCRYPT_ALG_HANDLE;
    static Value Empty() { return nullptr; }
    static void Close(Value h) { Cng().closeAlgorithmProvider(h, 0); }
};
struct KeyTraits {
    using Value = BCRYPT_KEY_HANDLE;
    static Value Empty() { return nullptr; }
    static void Close(Value h) { Cng().destroyKey(h); }
};
using UniqueAlgorithm = base::UniqueResource<AlgorithmTraits>;
using UniqueKey = base::UniqueResource<KeyTraits>;

// Example: status 0xC000000D gives "what failed (0xC000000D)". The shifts 28, 24, … 0 take the
// nibbles from high to low. The buffer holds "0x", eight digits and the terminator.
std::string StatusText(const char* what, NTSTATUS status) {
    // Formatted by hand: wsprintfA would make every adb.exe run load user32.dll.
    char hex[11] = "0x";
    for (int i = 0; i < 8; ++i) {
        hex[2 + i] = "0123456789ABCDEF"[(static_cast<unsigned long>(status) >> (28 - 4 * i)) & 0xF];
    }
    hex[10] = '\0';
    return std::string(what) + " failed (" + hex + ")";
}

// Left-pads with zero bytes up to size, which keeps a big-endian value unchanged. Example: a
// 127-byte prime with size 128 gets one leading zero. A value already that long or longer is
// returned as it is.
base::ByteBuffer Padded(const base::ByteBuffer& value, std::size_t size) {
    base::ByteBuffer out(size > value.size() ? size - value.size() : 0, 0);
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

// Copies size bytes from at, moves at past them, and strips leading zero bytes, so CNG's
// fixed-width fields become minimal big-endian numbers. A field that is all zeros becomes empty.
base::ByteBuffer Take(const std::uint8_t*& at, std::size_t size) {
    base::ByteBuffer v(at, at + size);
    at += size;
    auto first = std::find_if(v.begin(), v.end(), [](std::uint8_t b) { return b != 0; });
    v.erase(v.begin(), first);
    return v;
}

// On failure, error tells whether bcrypt.dll was missing or the provider did not open.
bool OpenRsa(UniqueAlgorithm* alg, std::string* error) {
    if (!Cng().loaded) {
        *error = "bcrypt.dll cannot be loaded from the system folder";
        return false;
    }
    NTSTATUS st = Cng().openAlgorithmProvider(alg->put(), BCRYPT_RSA_ALGORITHM, nullptr, 0);
    if (!BCRYPT_SUCCESS(st)) {
        *error = StatusText("BCryptOpenAlgorithmProvider", st);
        return false;
    }
    return true;
}

// Reads the whole file with a single ReadFile. A zero-byte file yields empty content and true. A
// short read counts as a failure. ERROR_FILE_TOO_LARGE stands both for an oversized file and for a
// failed size query.
bool ReadSmallFile(const std::wstring& path, std::string* content, DWORD* lastError) {
    base::UniqueFile file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        *lastError = GetLastError();
        return false;
    }
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file.get(), &size) || size.QuadPart > LONGLONG(kMaxKeyFileSize)) {
        *lastError = ERROR_FILE_TOO_LARGE;
        return false;
    }
    std::string data(std::size_t(size.QuadPart), '\0');
    DWORD got = 0;
    if (!data.empty() && (!ReadFile(file.get(), data.data(), DWORD(data.size()), &got, nullptr) ||
                          got != data.size())) {
        *lastError = GetLastError();
        return false;
    }
    *content = std::move(data);
    return true;
}

// Writes a new file that appears complete or not at all, and never replaces one that exists.
// false with ERROR_ALREADY_EXISTS when the name is taken (perhaps by another adb just now).
bool WriteNewFileAtomically(const std::wstring& path, std::string_view content, DWORD* lastError) {
    // The process id in the temp name keeps two adb processes from writing the same temporary
    // file.
    std::wstring temp = path + L".tmp" + std::to_wstring(GetCurrentProcessId());
    {
        base::UniqueFile file(CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                          FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file.valid()) {
            *lastError = GetLastError();
            return false;
        }
        DWORD written = 0;
        // The data is flushed before the rename, so the name never points at a file whose contents
        // are not yet on disk.
        bool ok = WriteFile(file.get(), content.data(), DWORD(content.size()), &written, nullptr) &&
                  written == content.size() && FlushFileBuffers(file.get());
        if (!ok) {
            *lastError = GetLastError();
            // The handle, opened with no sharing, is closed first so the delete is not refused.
            file.reset();
            DeleteFileW(temp.c_str());
            return false;
        }
    }
    // Without MOVEFILE_REPLACE_EXISTING the rename fails when path already exists, which is what
    // keeps an existing file from being replaced.
    if (!MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH)) {
        *lastError = GetLastError();
        DeleteFileW(temp.c_str());
        // Both "exists" codes are turned into ERROR_ALREADY_EXISTS, so callers need to test only
        // one.
        if (*lastError == ERROR_FILE_EXISTS) *lastError = ERROR_ALREADY_EXISTS;
        return false;
    }
    return true;
}

// Writes a file that appears complete or not at all, replacing one that exists.
bool ReplaceFileAtomically(const std::wstring& path, std::string_view content, std::string* error) {
    std::wstring temp = path + L".tmp" + std::to_wstring(GetCurrentProcessId());
    // A stale temp is removed first, because WriteNewFileAtomically will not write over an
    // existing file. The temp is itself written through its own temp file and then moved over path
    // with replacement allowed.
    DeleteFileW(temp.c_str());
    DWORD lastError = 0;
    if (WriteNewFileAtomically(temp, content, &lastError) &&
        MoveFileExW(temp.c_str(), path.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return true;
    }
    // lastError is still 0 when WriteNewFileAtomically succeeded, so the failure came from the
    // final MoveFileExW and GetLastError holds its code.
    if (lastError == 0) lastError = GetLastError();
    DeleteFileW(temp.c_str());
    *error = "cannot write " + base::Narrow(path) + " (error " + std::to_string(lastError) + ")";
    return false;
}

}  // namespace

bool SignWithKey(const RsaKey& key, const base::ByteBuffer& digest, base::ByteBuffer* signature,
                 std::string* error) {
    UniqueAlgorithm alg;
    if (!OpenRsa(&alg, error)) return false;
    // BCRYPT_RSAPRIVATE_BLOB: header, then e, n, p, q, big-endian.
    BCRYPT_RSAKEY_BLOB header{};
    header.Magic = BCRYPT_RSAPRIVATE_MAGIC;
    // BitLength and cbModulus are both taken from n's byte length.
    header.BitLength = ULONG(key.n.size() * 8);
    header.cbPublicExp = ULONG(key.e.size());
    header.cbModulus = ULONG(key.n.size());
    // Example: a 2048-bit key has a 256-byte n, so half is 128. A prime stored with more bytes
    // raises half, and both primes are padded to that single width because the header declares it
    // for both.
    std::size_t half = (key.n.size() + 1) / 2;
    half = std::max({half, key.p.size(), key.q.size()});
    header.cbPrime1 = ULONG(half);
    header.cbPrime2 = ULONG(half);
    base::ByteBuffer blob(reinterpret_cast<const std::uint8_t*>(&header),
                          reinterpret_cast<const std::uint8_t*>(&header) + sizeof header);
    for (const base::ByteBuffer& part : {key.e, key.n, Padded(key.p, half), Padded(key.q, half)}) {
        blob.insert(blob.end(), part.begin(), part.end());
    }
    UniqueKey handle;
    NTSTATUS st = Cng().importKeyPair(alg.get(), nullptr, BCRYPT_RSAPRIVATE_BLOB, handle.put(),
                                      blob.data(), ULONG(blob.size()), 0);
    // The blob holds the private primes and is zeroed right after the import, whether the import
    // succeeded or not.
    SecureZeroMemory(blob.data(), blob.size());
    if (!BCRYPT_SUCCESS(st)) {
        *error = StatusText("BCryptImportKeyPair", st);
        return false;
    }
    // PKCS#1 v1.5 padding with the SHA-1 identifier; digest is signed exactly as given, with no
    // hashing here.
    BCRYPT_PKCS1_PADDING_INFO padding{BCRYPT_SHA1_ALGORITHM};
    // The buffer is sized to the modulus and then trimmed to the length CNG reports.
    base::ByteBuffer sig(key.n.size());
    ULONG got = 0;
    st =
        Cng().signHash(handle.get(), &padding, const_cast<PUCHAR>(digest.data()),
                       ULONG(digest.size()), sig.data(), ULONG(sig.size()), &got, BCRYPT_PAD_PKCS1);
    if (!BCRYPT_SUCCESS(st)) {
        *error = StatusText("BCryptSignHash", st);
        return false;
    }
    sig.resize(got);
    *signature = std::move(sig);
    return true;
}

bool GenerateKey(RsaKey* key, std::string* error) {
    UniqueAlgorithm alg;
    if (!OpenRsa(&alg, error)) return false;
    UniqueKey handle;
    // The key is 2048 bits; it must be finalized before it can be exported.
    NTSTATUS st = Cng().generateKeyPair(alg.get(), handle.put(), 2048, 0);
    if (BCRYPT_SUCCESS(st)) st = Cng().finalizeKeyPair(handle.get(), 0);
    if (!BCRYPT_SUCCESS(st)) {
        *error = StatusText("BCryptGenerateKeyPair", st);
        return false;
    }
    ULONG size = 0;
    // The first call only asks for the size; the second fills the buffer.
    st = Cng().exportKey(handle.get(), nullptr, BCRYPT_RSAFULLPRIVATE_BLOB, nullptr, 0, &size, 0);
    base::ByteBuffer blob(size);
    if (BCRYPT_SUCCESS(st)) {
        st = Cng().exportKey(handle.get(), nullptr, BCRYPT_RSAFULLPRIVATE_BLOB, blob.data(), size,
                             &size, 0);
    }
    if (!BCRYPT_SUCCESS(st) || size < sizeof(BCRYPT_RSAKEY_BLOB)) {
        *error = StatusText("BCryptExportKey", st);
        return false;
    }
    BCRYPT_RSAKEY_BLOB header;
    std::memcpy(&header, blob.data(), sizeof header);
    // The FULLPRIVATE layout holds the modulus length twice (n, d), prime1 three times (p, dp,
    // qinv) and prime2 twice (q, dq). This is checked before the Take calls walk the blob.
    std::size_t need = sizeof header + header.cbPublicExp + header.cbModulus * 2 +
                       header.cbPrime1 * 3 + header.cbPrime2 * 2;
    if (size < need) {
        *error = "BCryptExportKey returned a short key";
        return false;
    }
    // FULLPRIVATE: e, n, p, q, dp, dq, qinv, d.
    const std::uint8_t* at = blob.data() + sizeof header;
    RsaKey k;
    k.e = Take(at, header.cbPublicExp);
    k.n = Take(at, header.cbModulus);
    k.p = Take(at, header.cbPrime1);
    k.q = Take(at, header.cbPrime2);
    k.dp = Take(at, header.cbPrime1);
    k.dq = Take(at, header.cbPrime2);
    k.qinv = Take(at, header.cbPrime1);
    k.d = Take(at, header.cbModulus);
    // The exported private material is wiped once it has been copied into k.
    SecureZeroMemory(blob.data(), blob.size());
    *key = std::move(k);
    return true;
}

KeyStore::KeyStore(std::wstring androidDir, std::string vendorKeys, std::string comment,
                   std::function<void(std::string_view)> warn)
    : androidDir_(std::move(androidDir)),
      vendorKeys_(std::move(vendorKeys)),
      comment_(std::move(comment)),
      warn_(std::move(warn)) {}

// d, p and q of each loaded key are zeroed before their buffers are freed.
KeyStore::~KeyStore() {
    for (RsaKey& k : keys_) {
        SecureZeroMemory(k.d.data(), k.d.size());
        SecureZeroMemory(k.p.data(), k.p.size());
        SecureZeroMemory(k.q.data(), k.q.size());
    }
}

void KeyStore::Load() {
    // loaded_ is set before the work, so a failed load is not retried on the next call.
    if (loaded_) return;
    loaded_ = true;
    // keys_[0] is the user key only when this succeeds; publicKeyText_ is filled only then. Vendor
    // keys load either way.
    if (LoadOrCreateUserKey()) {
        std::string error;
        if (!AndroidPublicKeyText(keys_[0], comment_, &publicKeyText_, &error)) {
            warn_("adb: cannot offer the key " + base::Narrow(androidDir_) + "\\adbkey: " + error +
                  "\n");
        }
    }
    LoadVendorKeys();
}

bool KeyStore::ReadKeyFile(const std::wstring& path, RsaKey* key, std::string* why) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    // A folder is reported in plain words; a missing file is reported through the error code from
    // ReadSmallFile.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        *why = "it is a folder";
        return false;
    }
    std::string pem;
    DWORD lastError = 0;
    if (!ReadSmallFile(path, &pem, &lastError)) {
        *why = lastError == ERROR_FILE_TOO_LARGE
                   ? "it is larger than a key file can be"
                   : "it cannot be read (error " + std::to_string(lastError) + ")";
        return false;
    }
    if (pem.empty()) {
        *why = "it is empty";
        return false;
    }
    std::string error;
    if (!DecodePrivateKeyPem(pem, key, &error)) {
        *why = "it holds no private key that adb can use (" + error + ")";
        return false;
    }
    return true;
}

// A bad file is skipped, and warned about when warnIfBad is set; keys_ grows only on success.
bool KeyStore::AddKeyFile(const std::wstring& path, bool warnIfBad) {
    RsaKey key;
    std::string why;
    if (!ReadKeyFile(path, &key, &why)) {
        if (warnIfBad) warn_("adb: cannot use key " + base::Narrow(path) + ": " + why + "\n");
        return false;
    }
    keys_.push_back(std::move(key));
    return true;
}

// A damaged key is left as it is: it may be the only copy of a key some phone trusts. What is
// wrong with it, and what to do, is told when a phone asks for a key.
bool KeyStore::UseExistingUserKey(const std::wstring& keyPath) {
    RsaKey key;
    std::string why;
    // keyProblem_ holds the reason, and the file itself is not touched.
    if (!ReadKeyFile(keyPath, &key, &why)) {
        keyProblem_ = "the key file " + base::Narrow(keyPath) + " cannot be used: " + why +
                      ". Move it elsewhere (or delete it) and try again: adb then makes a new "
                      "key, and the phone asks once more whether to allow this computer";
        return false;
    }
    keys_.push_back(std::move(key));
    return true;
}

bool KeyStore::LoadOrCreateUserKey() {
    // DefaultAndroidDir returns empty when USERPROFILE is unset.
    if (androidDir_.empty()) {
        keyProblem_ =
            "USERPROFILE is not set, so adb has no folder for its key; set it to your user "
            "folder and try again";
        return false;
    }
    std::wstring keyPath = androidDir_ + L"\\adbkey";
    std::wstring pubPath = keyPath + L".pub";
    // Anything at the key path, even something unreadable, stops a new key from being made.
    if (GetFileAttributesW(keyPath.c_str()) != INVALID_FILE_ATTRIBUTES) {
        if (!UseExistingUserKey(keyPath)) return false;
    } else {
        RsaKey key;
        std::string error;
        if (!GenerateKey(&key, &error)) {
            keyProblem_ = "adb cannot make a key: " + error;
            return false;
        }
        // The result is ignored: the folder may already exist, and a real failure shows up at the
        // write below.
        CreateDirectoryW(androidDir_.c_str(), nullptr);
        DWORD lastError = 0;
        if (WriteNewFileAtomically(keyPath, EncodePrivateKeyPem(key), &lastError)) {
            keys_.push_back(std::move(key));
        } else if (lastError == ERROR_ALREADY_EXISTS) {
            // Another adb made one in the meantime: use theirs.
            if (!UseExistingUserKey(keyPath)) return false;
        } else {
            // Still usable for this run, but the phone will ask again next time.
            warn_("adb: cannot save the key in " + base::Narrow(keyPath) + " (error " +
                  std::to_string(lastError) + ")\n");
            keys_.push_back(std::move(key));
        }
    }
    if (GetFileAttributesW(pubPath.c_str()) == INVALID_FILE_ATTRIBUTES) {
        std::string text, error;
        DWORD lastError = 0;
        if (AndroidPublicKeyText(keys_[0], comment_, &text, &error)) {
            // A .pub that already exists is left as it is. Errors from making or writing the
            // public key are not reported.
            WriteNewFileAtomically(pubPath, text, &lastError);
        }
    }
    return true;
}

void KeyStore::LoadVendorKeys() {
    std::wstring list = base::Widen(vendorKeys_);
    std::size_t start = 0;
    // The list is split on ';'. Example: "a;;b" gives a, then an empty entry that is skipped, then
    // b. The <= test lets the last entry, or an empty list, go through once. start then passes
    // size, which ends the loop.
    while (start <= list.size()) {
        std::size_t end = list.find(L';', start);
        if (end == list.npos) end = list.size();
        std::wstring entry = list.substr(start, end - start);
        start = end + 1;
        if (entry.empty()) continue;
        DWORD attributes = GetFileAttributesW(entry.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            warn_("adb: ADB_VENDOR_KEYS names a missing file: " + base::Narrow(entry) + "\n");
        } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
            WIN32_FIND_DATAW found;
            // Only *.adb_key files directly in the folder are used, not subfolders. A folder with
            // no matches is skipped without a warning.
            base::UniqueFind find(FindFirstFileW((entry + L"\\*.adb_key").c_str(), &found));
            if (!find.valid()) continue;
            do {
                if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
                    AddKeyFile(entry + L"\\" + found.cFileName, true);
                }
            } while (FindNextFileW(find.get(), &found));
        } else {
            AddKeyFile(entry, true);
        }
    }
}

std::size_t KeyStore::KeyCount() {
    Load();
    return keys_.size();
}

bool KeyStore::SignToken(std::size_t index, const base::ByteBuffer& token,
                         base::ByteBuffer* signature, std::string* error) {
    Load();
    // index counts keys in load order: the user key first when it loaded, then vendor keys in list
    // order.
    if (index >= keys_.size()) {
        *error = "no such key";
        return false;
    }
    return SignWithKey(keys_[index], token, signature, error);
}

std::string KeyStore::PublicKeyText() {
    Load();
    return publicKeyText_;
}

std::string KeyStore::KeyProblem() {
    Load();
    return keyProblem_;
}

// An empty result tells LoadOrCreateUserKey that there is no folder for the key.
std::wstring DefaultAndroidDir() {
    std::wstring profile = base::EnvironmentWide(L"USERPROFILE");
    return profile.empty() ? L"" : profile + L"\\.android";
}

std::string DefaultKeyComment() {
    std::string user = base::EnvironmentUtf8(L"USERNAME");
    std::string host = base::EnvironmentUtf8(L"COMPUTERNAME");
    // Gives "user@host", with "unknown" in place of an unset variable.
    return (user.empty() ? "unknown" : user) + "@" + (host.empty() ? "unknown" : host);
}

bool WriteKeyPair(const std::wstring& path, const std::string& comment, std::string* error) {
    RsaKey key;
    std::string text;
    if (!GenerateKey(&key, error) || !AndroidPublicKeyText(key, comment, &text, error)) {
        return false;
    }
    // The private key is written before the public one; if the .pub write fails, the private file
    // has already been replaced, and error describes the step that failed.
    return ReplaceFileAtomically(path, EncodePrivateKeyPem(key), error) &&
           ReplaceFileAtomically(path + L".pub", text, error);
}

}  // namespace adb::win32

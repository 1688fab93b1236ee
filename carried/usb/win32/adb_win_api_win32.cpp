// AdbWinApi.dll: finds ADB and fastboot USB interfaces and moves bytes on their bulk pipes.
// Opening an interface goes through AdbWinUsbApi.dll, loaded by name from this DLL's own folder
// on first use. Every handle given out is a key into a table, so a stale or foreign handle is
// refused with ERROR_INVALID_HANDLE instead of being dereferenced.

#include <objbase.h>
#include <setupapi.h>
#include <windows.h>

#include <cstring>
#include <cwchar>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/win32/code_page_win32.h"
#include "carried/usb/adb_win_api.h"
#include "carried/usb/win32/usb_interface_win32.h"

namespace usb {
namespace {

// The memcpy in ToGuid and the memcmp in SameGuid rely on AdbGuid having exactly the size of the
// Windows GUID. Its fields add up to 4+2+2+8 = 16 bytes, so equal sizes also mean there is no
// padding for memcmp to trip over.
static_assert(sizeof(AdbGuid) == sizeof(GUID));

// Converts by copying raw bytes, so AdbGuid must match GUID in field order and layout, not just in
// size.
GUID ToGuid(const AdbGuid& g) {
    GUID out;
    memcpy(&out, &g, sizeof(out));
    return out;
}

bool SameGuid(const AdbGuid& a, const AdbGuid& b) {
    return memcmp(&a, &b, sizeof(a)) == 0;
}

// Sets the thread's last error and returns false, so any bool export can write `return
// Fail(code);` and keep the header's rule of false plus a reason in GetLastError().
bool Fail(DWORD error) {
    ::SetLastError(error);
    return false;
}

// ---- AdbWinUsbApi.dll, loaded once from our own folder ----

InstantiateWinUsbInterfaceFn LoadWinUsbApi() {
    // fn stays nullptr if any step of the lookup fails. Because of call_once the failure is never
    // retried in this process, and every later OpenByName reports ERROR_MOD_NOT_FOUND.
    static InstantiateWinUsbInterfaceFn fn = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
        HMODULE self = nullptr;
        // Looks up the module that contains this function, which is this DLL and not the host
        // program, so the path built below points beside AdbWinApi.dll. UNCHANGED_REFCOUNT takes
        // no reference, so there is nothing to free.
        if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                      GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                  reinterpret_cast<LPCWSTR>(&LoadWinUsbApi), &self)) {
            return;
        }
        // GetModuleFileNameW truncates without failing, so a result equal to the buffer size may
        // be cut off and the buffer is doubled. Example: a 300-character path first returns 260,
        // the buffer grows to 520, and the second call returns 300, which is kept.
        std::wstring path(MAX_PATH, L'\0');
        for (;;) {
            DWORD n = ::GetModuleFileNameW(self, path.data(), static_cast<DWORD>(path.size()));
            if (n == 0) return;
            if (n < path.size()) {
                path.resize(n);
                break;
            }
            path.resize(path.size() * 2);
        }
        // Keeps everything up to and including the last separator. With no separator the bare DLL
        // name is passed to LoadLibraryW.
        size_t slash = path.find_last_of(L"\\/");
        path = (slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1)) +
               L"AdbWinUsbApi.dll";
        // Kept loaded for the life of the process.
        HMODULE module = ::LoadLibraryW(path.c_str());
        if (!module) return;
        // The cast goes through void* to turn the FARPROC into the factory's pointer type. A
        // missing export leaves fn null.
        fn = reinterpret_cast<InstantiateWinUsbInterfaceFn>(
            reinterpret_cast<void*>(::GetProcAddress(module, "InstantiateWinUsbInterface")));
    });
    return fn;
}

// ---- handle table ----

struct Object {
    // The virtual destructor lets the table hold every kind of handle as shared_ptr<Object> and
    // recover the real kind with dynamic_pointer_cast.
    virtual ~Object() = default;
};

// One enumeration result, already in Windows GUID form, with the SPINT_* flags that
// AdbNextInterface copies out.
struct EnumEntry {
    GUID classId;
    DWORD flags;
    std::wstring path;
};

// The request flags are kept so AdbResetInterfaceEnum can enumerate again with the same filters.
// The mutex guards entries and next, because several threads may call AdbNextInterface on one
// handle.
struct EnumObject : Object {
    AdbGuid classId{};
    bool excludeNotPresent = true;
    bool excludeRemoved = true;
    bool activeOnly = true;
    std::mutex mutex;
    std::vector<EnumEntry> entries;
    // Index of the entry the next AdbNextInterface returns. It advances only after a successful
    // copy, so a call whose buffer was too small can simply be retried.
    size_t next = 0;
};

// Holds one reference to the UsbInterface and releases it when the last shared_ptr goes. That can
// be after the handle was closed, while an endpoint transfer is still returning.
struct InterfaceObject : Object {
    explicit InterfaceObject(UsbInterface* usb, std::wstring path)
        : usb(usb), path(std::move(path)) {}
    ~InterfaceObject() override { usb->Release(); }
    UsbInterface* usb;
    // The name the interface was opened with, returned as is by AdbGetInterfaceName.
    std::wstring path;
};

// An endpoint keeps its interface alive through owner. Close compares owner to find the endpoints
// to drop when their interface is closed.
struct EndpointObject : Object {
    EndpointObject(std::shared_ptr<InterfaceObject> owner, Pipe pipe)
        : owner(std::move(owner)), pipe(pipe) {}
    std::shared_ptr<InterfaceObject> owner;
    Pipe pipe;
};

class HandleTable {
  public:
    // Keys only grow, so a closed handle's value is not handed out again and a stale handle keeps
    // failing instead of naming a newer object. Example: the first three handles are 0x5A0000,
    // 0x5A0004 and 0x5A0008.
    ADBAPIHANDLE Add(std::shared_ptr<Object> object) {
        std::lock_guard lock(mutex_);
        // Handle values are not addresses; they start high and step by 4 like kernel handles.
        uintptr_t key = next_;
        next_ += 4;
        objects_.emplace(key, std::move(object));
        return reinterpret_cast<ADBAPIHANDLE>(key);
    }

    template <typename T>
    std::shared_ptr<T> Find(ADBAPIHANDLE handle) {
        std::lock_guard lock(mutex_);
        // An unknown key and a key of the wrong kind both give null, for example an endpoint
        // handle passed where an interface is expected. Callers report both as
        // ERROR_INVALID_HANDLE.
        auto it = objects_.find(reinterpret_cast<uintptr_t>(handle));
        if (it == objects_.end()) return nullptr;
        return std::dynamic_pointer_cast<T>(it->second);
    }

    // Removes the handle; an interface takes its endpoints with it. Pending transfers on the
    // closed pipes are cancelled; the objects die when the last call using them returns.
    bool Close(ADBAPIHANDLE handle) {
        // Removed objects wait here until the lock is released, so InterfaceObject's destructor,
        // which calls Release, never runs while the table mutex is held.
        std::vector<std::shared_ptr<Object>> dropped;
        {
            std::lock_guard lock(mutex_);
            auto it = objects_.find(reinterpret_cast<uintptr_t>(handle));
            if (it == objects_.end()) return false;
            dropped.push_back(it->second);
            objects_.erase(it);
            // Closing an interface removes every endpoint whose owner it is, so those handles fail
            // at once. It also aborts both bulk pipes, so a thread blocked in a transfer returns.
            if (auto ifc = std::dynamic_pointer_cast<InterfaceObject>(dropped.front())) {
                for (auto e = objects_.begin(); e != objects_.end();) {
                    auto ep = std::dynamic_pointer_cast<EndpointObject>(e->second);
                    if (ep && ep->owner == ifc) {
                        dropped.push_back(e->second);
                        e = objects_.erase(e);
                    } else {
                        ++e;
                    }
                }
                ifc->usb->Abort(Pipe::kBulkIn);
                ifc->usb->Abort(Pipe::kBulkOut);
            } else if (auto ep = std::dynamic_pointer_cast<EndpointObject>(dropped.front())) {
                // Closing a single endpoint aborts only its own pipe; the interface and its other
                // endpoints stay usable.
                ep->owner->usb->Abort(ep->pipe);
            }
        }
        return true;  // `dropped` releases outside the lock
    }

  private:
    std::mutex mutex_;
    std::map<uintptr_t, std::shared_ptr<Object>> objects_;
    uintptr_t next_ = 0x5A0000;
};

// Allocated on the heap and never freed, so no static destructor can run at unload while another
// thread is still inside an export.
HandleTable& Handles() {
    static HandleTable* table = new HandleTable;  // never destroyed: calls may race DLL unload
    return *table;
}

// ---- enumeration ----

bool SamePath(const std::wstring& a, const std::wstring& b) {
    // Ordinal, case-insensitive comparison of the whole strings, so two spellings that differ only
    // in letter case count as one path or instance.
    return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                  static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// Owns a SetupAPI device information set. It accepts INVALID_HANDLE_VALUE, so callers can wrap the
// result first and check it afterwards.
struct DevInfoSet {
    explicit DevInfoSet(HDEVINFO set) : set(set) {}
    ~DevInfoSet() {
        if (set != INVALID_HANDLE_VALUE) ::SetupDiDestroyDeviceInfoList(set);
    }
    DevInfoSet(const DevInfoSet&) = delete;
    DevInfoSet& operator=(const DevInfoSet&) = delete;
    HDEVINFO set;
};

// The generic WinUSB device interface class. Functions that Windows bound through the generic
// WinUSB section (a phone reporting the compatible ID MS_COMP_WINUSB) may be registered only
// under it, without the Android GUID.
constexpr GUID kGenericWinUsbClassId = {
    0xDEE824EFu, 0x729Bu, 0x4A0Eu, {0x9C, 0x14, 0xB7, 0x11, 0x7D, 0x33, 0xA8, 0x17}};

// The interface's path and the instance ID of the device node it belongs to.
bool InterfaceDetail(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* data, std::wstring* path,
                     SP_DEVINFO_DATA* dev) {
    // The first call has no buffer and only asks for the size. The check that follows rejects a
    // size too small to hold even the fixed part of the detail struct.
    DWORD needed = 0;
    ::SetupDiGetDeviceInterfaceDetailW(set, data, nullptr, 0, &needed, nullptr);
    if (needed < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) return false;
    std::vector<unsigned char> raw(needed);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(raw.data());
    // cbSize is the size of the fixed struct, not of the whole buffer, as SetupAPI requires.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    dev->cbSize = sizeof(*dev);
    if (!::SetupDiGetDeviceInterfaceDetailW(set, data, detail, needed, nullptr, dev)) return false;
    *path = detail->DevicePath;
    return !path->empty();
}

std::wstring InstanceId(HDEVINFO set, SP_DEVINFO_DATA* dev) {
    // A fixed buffer of 512 characters, one of them kept for the terminator. On failure the result
    // is empty, and ListClass then de-duplicates by path alone.
    wchar_t id[512] = {};
    if (!::SetupDiGetDeviceInstanceIdW(set, dev, id, 511, nullptr)) return {};
    return id;
}

// True when one of the node's hardware or compatible IDs names an ADB (FF/42/01) or fastboot
// (FF/42/03) interface, read from the registry without opening the device.
bool AndroidClassIds(HDEVINFO set, SP_DEVINFO_DATA* dev) {
    for (DWORD property : {SPDRP_COMPATIBLEIDS, SPDRP_HARDWAREID}) {
        wchar_t ids[2048] = {};
        // The length passed leaves the last two wide characters untouched. The zero-filled buffer
        // therefore always ends in the double NUL that the list walk below needs, even when the
        // property fills it.
        if (!::SetupDiGetDeviceRegistryPropertyW(set, dev, property, nullptr,
                                                 reinterpret_cast<PBYTE>(ids),
                                                 sizeof(ids) - 2 * sizeof(wchar_t), nullptr)) {
            continue;
        }
        // Walks the multi-string: each ID ends at its NUL, and an empty string ends the list.
        for (const wchar_t* id = ids; *id; id += wcslen(id) + 1) {
            std::wstring upper(id);
            // Upper-cased so that the substring search ignores letter case.
            for (wchar_t& c : upper) c = static_cast<wchar_t>(::towupper(c));
            // USB\Class_ff&SubClass_42&Prot_01, or a vendor's USB\VID_xxxx&SUBCLASS_42&PROT_01.
            if (upper.find(L"SUBCLASS_42&PROT_01") != std::wstring::npos ||
                upper.find(L"SUBCLASS_42&PROT_03") != std::wstring::npos) {
                return true;
            }
        }
    }
    return false;
}

// A found interface together with its device node's instance ID. The instance is used only for
// de-duplication, and Enumerate drops it.
struct Candidate {
    EnumEntry entry;
    std::wstring instance;
};

// Adds the interfaces of one interface class; for any class but the Android one, only those
// whose device node says it is an ADB or fastboot function. One entry per device node: a
// node registered under several interface classes is still one phone.
void ListClass(const GUID& classId, bool androidClass, const EnumObject& req,
               std::vector<Candidate>* out) {
    // With excludeNotPresent only devices present now are listed; otherwise interfaces of absent
    // devices come too.
    DevInfoSet devs(::SetupDiGetClassDevsW(
        &classId, nullptr, nullptr,
        DIGCF_DEVICEINTERFACE | (req.excludeNotPresent ? DIGCF_PRESENT : 0)));
    if (devs.set == INVALID_HANDLE_VALUE) return;
    for (DWORD i = 0;; ++i) {
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof(data);
        // Indexes until SetupDiEnumDeviceInterfaces fails. Any failure ends the list quietly, not
        // only ERROR_NO_MORE_ITEMS.
        if (!::SetupDiEnumDeviceInterfaces(devs.set, nullptr, &classId, i, &data)) break;
        if (req.excludeRemoved && (data.Flags & SPINT_REMOVED)) continue;
        if (req.activeOnly && !(data.Flags & SPINT_ACTIVE)) continue;
        std::wstring path;
        SP_DEVINFO_DATA dev{};
        if (!InterfaceDetail(devs.set, &data, &path, &dev)) continue;
        // Under another class a node must carry an ADB or fastboot ID; under the Android class
        // every interface is taken as it is.
        if (!androidClass && !AndroidClassIds(devs.set, &dev)) continue;
        std::wstring instance = InstanceId(devs.set, &dev);
        // Compares against every earlier candidate, including those added by earlier ListClass
        // calls, so the first class to list a node wins. Enumerate lists the Android class first,
        // so a phone found under several classes keeps the Android GUID.
        bool known = false;
        for (const Candidate& c : *out) {
            known = known || SamePath(c.entry.path, path) ||
                    (!instance.empty() && SamePath(c.instance, instance));
        }
        if (!known) out->push_back(Candidate{EnumEntry{classId, data.Flags, path}, instance});
    }
}

// The interface GUIDs that WinUSB-bound USB functions registered (the DeviceInterfaceGUID(s)
// value of the device key), other than the ADB class itself.
std::vector<GUID> WinUsbInterfaceClasses(const GUID& adbClass) {
    std::vector<GUID> classes;
    // Every present device under the USB enumerator, from any setup class.
    DevInfoSet devs(
        ::SetupDiGetClassDevsW(nullptr, L"USB", nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT));
    if (devs.set == INVALID_HANDLE_VALUE) return classes;
    for (DWORD i = 0;; ++i) {
        SP_DEVINFO_DATA dev{};
        dev.cbSize = sizeof(dev);
        if (!::SetupDiEnumDeviceInfo(devs.set, i, &dev)) break;
        wchar_t service[64] = {};
        // SPDRP_SERVICE names the bound driver, and only WinUSB-bound nodes are kept. A name
        // longer than the buffer fails the read, and that node is skipped.
        if (!::SetupDiGetDeviceRegistryPropertyW(devs.set, &dev, SPDRP_SERVICE, nullptr,
                                                 reinterpret_cast<PBYTE>(service),
                                                 sizeof(service) - sizeof(wchar_t), nullptr) ||
            ::CompareStringOrdinal(service, -1, L"WinUSB", -1, TRUE) != CSTR_EQUAL) {
            continue;
        }
        if (!AndroidClassIds(devs.set, &dev)) continue;
        // DIREG_DEV opens the device's hardware key, where the interface GUID values are read
        // from.
        HKEY key = ::SetupDiOpenDevRegKey(devs.set, &dev, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
        if (key == INVALID_HANDLE_VALUE) continue;
        // Both value names are tried. A REG_SZ in the zero-filled buffer ends like a one-item
        // multi-string, so the same walk handles both types.
        for (const wchar_t* name : {L"DeviceInterfaceGUIDs", L"DeviceInterfaceGUID"}) {
            wchar_t value[1024] = {};
            DWORD bytes = sizeof(value) - 2 * sizeof(wchar_t);
            DWORD type = 0;
            if (::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(value),
                                   &bytes) != ERROR_SUCCESS ||
                (type != REG_SZ && type != REG_MULTI_SZ)) {
                continue;
            }
            for (const wchar_t* s = value; *s; s += wcslen(s) + 1) {
                GUID g;
                // Entries that do not parse as GUID text are skipped.
                if (::IIDFromString(const_cast<LPOLESTR>(s), &g) != S_OK) continue;
                // The ADB and generic WinUSB classes are listed by Enumerate anyway, so they are
                // left out. A GUID shared by several devices is kept once.
                if (IsEqualGUID(g, adbClass) || IsEqualGUID(g, kGenericWinUsbClassId)) continue;
                bool known = false;
                for (const GUID& c : classes) known = known || IsEqualGUID(c, g);
                if (!known) classes.push_back(g);
            }
        }
        ::RegCloseKey(key);
    }
    return classes;
}

// Nothing is opened here: other programs' WinUSB devices are left alone, and a phone is
// checked for its interface class by whoever opens it.
std::vector<EnumEntry> Enumerate(const EnumObject& req) {
    std::vector<Candidate> found;
    GUID classId = ToGuid(req.classId);
    // Only a request for the Android GUID widens the search. Any other class is listed exactly as
    // asked, with no ID filter.
    bool android = SameGuid(req.classId, kAndroidUsbClassId);
    ListClass(classId, android, req, &found);
    if (android) {
        // The order sets which class a doubly registered node reports: first Android, then generic
        // WinUSB, then the GUIDs the phones registered themselves.
        ListClass(kGenericWinUsbClassId, false, req, &found);
        for (const GUID& other : WinUsbInterfaceClasses(classId)) {
            ListClass(other, false, req, &found);
        }
    }
    std::vector<EnumEntry> out;
    for (Candidate& c : found) out.push_back(std::move(c.entry));
    return out;
}

// Copies `text` to a caller buffer as UTF-16 or 8-bit text, NUL-terminated.
bool CopyText(const std::wstring& text, void* buffer, unsigned long* capacity, bool ansi) {
    if (!capacity) return Fail(ERROR_INVALID_PARAMETER);
    if (ansi) {
        std::string narrow = base::NarrowToCodePage(text, CP_ACP);
        if (narrow.empty() && !text.empty()) return false;
        // Counts include the terminator. In ansi mode they are bytes of the converted text, which
        // may differ from the UTF-16 length. Example: "abc" needs 4.
        unsigned long n = static_cast<unsigned long>(narrow.size() + 1);
        // A null buffer is a size query: *capacity receives the needed count, and the call fails
        // with ERROR_INSUFFICIENT_BUFFER.
        if (!buffer || *capacity < n) {
            *capacity = n;
            return Fail(ERROR_INSUFFICIENT_BUFFER);
        }
        memcpy(buffer, narrow.c_str(), n);
        return true;
    }
    unsigned long n = static_cast<unsigned long>(text.size() + 1);
    if (!buffer || *capacity < n) {
        *capacity = n;
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    memcpy(buffer, text.c_str(), n * sizeof(wchar_t));
    return true;
}

std::shared_ptr<InterfaceObject> FindInterface(ADBAPIHANDLE handle) {
    auto ifc = Handles().Find<InterfaceObject>(handle);
    if (!ifc) ::SetLastError(ERROR_INVALID_HANDLE);
    return ifc;
}

ADBAPIHANDLE OpenByName(const wchar_t* name) {
    // A null or empty name is refused before the helper DLL is even loaded.
    if (!name || !*name) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    InstantiateWinUsbInterfaceFn open = LoadWinUsbApi();
    if (!open) {
        ::SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    UsbInterface* usb = open(name);
    // No other error is set here, so the last error is whatever the factory left.
    if (!usb) return nullptr;
    return Handles().Add(std::make_shared<InterfaceObject>(usb, name));
}

// Every call adds a separate table entry, even for the same pipe. The access and sharing arguments
// play no part.
ADBAPIHANDLE OpenEndpoint(ADBAPIHANDLE interfaceHandle, Pipe pipe) {
    auto ifc = FindInterface(interfaceHandle);
    if (!ifc) return nullptr;
    return Handles().Add(std::make_shared<EndpointObject>(ifc, pipe));
}

bool TransferSync(ADBAPIHANDLE endpoint, Pipe direction, void* buffer, unsigned long size,
                  unsigned long* done, unsigned long timeout) {
    // *done is zeroed first, so it reads 0 on every failure below.
    if (done) *done = 0;
    auto ep = Handles().Find<EndpointObject>(endpoint);
    if (!ep) return Fail(ERROR_INVALID_HANDLE);
    // A read on a write endpoint, or the reverse, is refused with ERROR_ACCESS_DENIED before it
    // reaches the device.
    if (ep->pipe != direction) return Fail(ERROR_ACCESS_DENIED);
    // A null buffer is allowed only with size 0, which is the zero-length packet the header
    // describes.
    if (!buffer && size) return Fail(ERROR_INVALID_PARAMETER);
    // ep keeps the interface alive for the whole transfer even if another thread closes the handle
    // meanwhile; Close's Abort is what ends the wait.
    return ep->owner->usb->Transfer(ep->pipe, buffer, size, done, timeout);
}

}  // namespace
}  // namespace usb

// ---- exports: nothing may throw out of them ----

#define ADB_GUARD(failValue, body)               \
    try {                                        \
        body                                     \
    } catch (...) {                              \
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY); \
        return failValue;                        \
    }

using namespace usb;

extern "C" {

ADBAPIHANDLE ADB_API_CALL AdbEnumInterfaces(AdbGuid class_id, bool exclude_not_present,
                                            bool exclude_removed, bool active_only) {
    // ADB_GUARD turns any exception, such as bad_alloc, into the fail value with
    // ERROR_NOT_ENOUGH_MEMORY, since C callers cannot catch it. The device list is read once here,
    // and AdbResetInterfaceEnum reads it again.
    ADB_GUARD(nullptr, {
        auto e = std::make_shared<EnumObject>();
        e->classId = class_id;
        e->excludeNotPresent = exclude_not_present;
        e->excludeRemoved = exclude_removed;
        e->activeOnly = active_only;
        e->entries = Enumerate(*e);
        return Handles().Add(std::move(e));
    });
}

bool ADB_API_CALL AdbNextInterface(ADBAPIHANDLE enum_handle, AdbInterfaceInfo* info,
                                   unsigned long* size) {
    // needed is the offset of device_name plus the path and its NUL in wide characters. Example on
    // Windows: a 100-character path needs 20 + 202 = 222 bytes.
    ADB_GUARD(false, {
        auto e = Handles().Find<EnumObject>(enum_handle);
        if (!e) return Fail(ERROR_INVALID_HANDLE);
        if (!size) return Fail(ERROR_INVALID_PARAMETER);
        std::lock_guard lock(e->mutex);
        if (e->next >= e->entries.size()) return Fail(ERROR_NO_MORE_ITEMS);
        const EnumEntry& entry = e->entries[e->next];
        unsigned long needed = static_cast<unsigned long>(
            offsetof(AdbInterfaceInfo, device_name) + (entry.path.size() + 1) * sizeof(wchar_t));
        if (!info || *size < needed) {
            *size = needed;
            // next is not advanced here, so a retry with a larger buffer gets the same entry.
            return Fail(ERROR_INSUFFICIENT_BUFFER);
        }
        memcpy(&info->class_id, &entry.classId, sizeof(info->class_id));
        info->flags = entry.flags;
        memcpy(info->device_name, entry.path.c_str(), (entry.path.size() + 1) * sizeof(wchar_t));
        *size = needed;
        ++e->next;
        return true;
    });
}

bool ADB_API_CALL AdbResetInterfaceEnum(ADBAPIHANDLE enum_handle) {
    // Enumerate runs before the lock is taken, so a slow device scan does not hold up
    // AdbNextInterface on this handle. The new list and the rewind are then applied together under
    // the lock.
    ADB_GUARD(false, {
        auto e = Handles().Find<EnumObject>(enum_handle);
        if (!e) return Fail(ERROR_INVALID_HANDLE);
        auto fresh = Enumerate(*e);
        std::lock_guard lock(e->mutex);
        e->entries = std::move(fresh);
        e->next = 0;
        return true;
    });
}

ADBAPIHANDLE ADB_API_CALL AdbCreateInterfaceByName(const wchar_t* interface_name) {
    ADB_GUARD(nullptr, { return OpenByName(interface_name); });
}

ADBAPIHANDLE ADB_API_CALL AdbCreateInterface(AdbGuid class_id, unsigned short vendor_id,
                                             unsigned short product_id, uint8_t interface_id) {
    ADB_GUARD(nullptr, {
        EnumObject req;
        req.classId = class_id;
        wchar_t prefix[64];
        swprintf(prefix, 64, L"\\\\?\\usb#vid_%04x&pid_%04x", vendor_id, product_id);
        std::wstring want = prefix;
        if (interface_id != 0xFF) {
            // Skipped for 0xFF, so with any interface number the prefix matches paths both with
            // and without an &mi_ part.
            swprintf(prefix, 64, L"&mi_%02x", interface_id);
            want += prefix;
        }
        for (const EnumEntry& entry : Enumerate(req)) {
            if (entry.path.size() >= want.size() &&
                SamePath(entry.path.substr(0, want.size()), want)) {
                return OpenByName(entry.path.c_str());
            }
        }
        ::SetLastError(ERROR_FILE_NOT_FOUND);
        return static_cast<ADBAPIHANDLE>(nullptr);
    });
}

bool ADB_API_CALL AdbGetInterfaceName(ADBAPIHANDLE interface_handle, void* buffer,
                                      unsigned long* buffer_char_size, bool ansi) {
    ADB_GUARD(false, {
        auto ifc = FindInterface(interface_handle);
        if (!ifc) return false;
        return CopyText(ifc->path, buffer, buffer_char_size, ansi);
    });
}

bool ADB_API_CALL AdbGetSerialNumber(ADBAPIHANDLE interface_handle, void* buffer,
                                     unsigned long* buffer_char_size, bool ansi) {
    // Each call, a size query included, asks the UsbInterface again. The serial is read into 128
    // characters and copied by its reported length through CopyText, which applies the size-query
    // rules.
    ADB_GUARD(false, {
        auto ifc = FindInterface(interface_handle);
        if (!ifc) return false;
        wchar_t serial[128];
        unsigned long length = 0;
        if (!ifc->usb->GetSerialNumber(serial, 128, &length)) return false;
        return CopyText(std::wstring(serial, length), buffer, buffer_char_size, ansi);
    });
}

bool ADB_API_CALL AdbGetUsbDeviceDescriptor(ADBAPIHANDLE interface_handle,
                                            AdbUsbDeviceDescriptor* desc) {
    // An unknown handle gives false with ERROR_INVALID_HANDLE already set by FindInterface. desc
    // is passed on unchecked.
    ADB_GUARD(false, {
        auto ifc = FindInterface(interface_handle);
        return ifc && ifc->usb->GetDeviceDescriptor(desc);
    });
}

bool ADB_API_CALL AdbGetUsbConfigurationDescriptor(ADBAPIHANDLE interface_handle,
                                                   AdbUsbConfigurationDescriptor* desc) {
    ADB_GUARD(false, {
        auto ifc = FindInterface(interface_handle);
        return ifc && ifc->usb->GetConfigurationDescriptor(desc);
    });
}

bool ADB_API_CALL AdbGetUsbInterfaceDescriptor(ADBAPIHANDLE interface_handle,
                                               AdbUsbInterfaceDescriptor* desc) {
    ADB_GUARD(false, {
        auto ifc = FindInterface(interface_handle);
        return ifc && ifc->usb->GetInterfaceDescriptor(desc);
    });
}

bool ADB_API_CALL AdbGetEndpointInformation(ADBAPIHANDLE interface_handle, uint8_t endpoint_index,
                                            AdbEndpointInformation* info) {
    ADB_GUARD(false, {
        auto ifc = FindInterface(interface_handle);
        return ifc && ifc->usb->GetEndpointInformation(endpoint_index, info);
    });
}

ADBAPIHANDLE ADB_API_CALL AdbOpenDefaultBulkReadEndpoint(ADBAPIHANDLE interface_handle,
                                                         AdbOpenAccessType, AdbOpenSharingMode) {
    // The access type and sharing mode are ignored, as the header says.
    ADB_GUARD(nullptr, { return OpenEndpoint(interface_handle, Pipe::kBulkIn); });
}

ADBAPIHANDLE ADB_API_CALL AdbOpenDefaultBulkWriteEndpoint(ADBAPIHANDLE interface_handle,
                                                          AdbOpenAccessType, AdbOpenSharingMode) {
    ADB_GUARD(nullptr, { return OpenEndpoint(interface_handle, Pipe::kBulkOut); });
}

bool ADB_API_CALL AdbReadEndpointSync(ADBAPIHANDLE endpoint_handle, void* buffer,
                                      unsigned long bytes_to_read, unsigned long* bytes_read,
                                      unsigned long time_out) {
    ADB_GUARD(false, {
        return TransferSync(endpoint_handle, Pipe::kBulkIn, buffer, bytes_to_read, bytes_read,
                            time_out);
    });
}

bool ADB_API_CALL AdbWriteEndpointSync(ADBAPIHANDLE endpoint_handle, void* buffer,
                                       unsigned long bytes_to_write, unsigned long* bytes_written,
                                       unsigned long time_out) {
    ADB_GUARD(false, {
        return TransferSync(endpoint_handle, Pipe::kBulkOut, buffer, bytes_to_write, bytes_written,
                            time_out);
    });
}

bool ADB_API_CALL AdbCloseHandle(ADBAPIHANDLE handle) {
    // A handle that was already closed, including an endpoint that went with its interface, fails
    // here with ERROR_INVALID_HANDLE.
    ADB_GUARD(false, {
        if (!Handles().Close(handle)) return Fail(ERROR_INVALID_HANDLE);
        return true;
    });
}

}  // extern "C"

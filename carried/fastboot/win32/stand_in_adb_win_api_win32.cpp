// A stand-in AdbWinApi.dll for the end-to-end tests of fastboot.exe's USB transport. It lists
// made-up USB interfaces and carries each one's bulk transfers to a fastboot-over-TCP device
// (the simulated phone): one write is one frame, one read is one frame (or the rest of one).
//
// FAKE_USB_DEVICES lists the interfaces: KIND:SERIAL:PORT entries separated by ';', KIND being
// fastboot (class FF/42/03) or adb (FF/42/01); SERIAL may be empty. FAKE_USB_LOG names a file
// that gets "write N" for every bulk write.

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/win32/environment_win32.h"
#include "carried/usb/adb_win_api.h"

namespace {

// One made-up interface: its enumeration path, serial, and the local TCP port of the device behind
// it.
struct Device {
    std::wstring path;
    std::string serial;
    int port = 0;
    uint8_t protocol = kFastbootInterfaceProtocol;
};

// Parses FAKE_USB_DEVICES again on each call. With "fastboot:ABC:5554" the first and last colons
// give KIND "fastboot", SERIAL "ABC" and PORT 5554; "adb::5555" has an empty serial and gets
// "noserial" in its path; an entry with fewer than two colons is skipped and takes no index.
std::vector<Device> Devices() {
    std::vector<Device> devices;
    std::string list = base::EnvironmentUtf8(L"FAKE_USB_DEVICES");
    size_t start = 0;
    int index = 0;
    while (start < list.size()) {
        size_t end = list.find(';', start);
        if (end == std::string::npos) end = list.size();
        std::string entry = list.substr(start, end - start);
        start = end + 1;
        size_t a = entry.find(':');
        size_t b = entry.rfind(':');
        if (a == std::string::npos || a == b) continue;
        Device d;
        d.protocol =
            entry.substr(0, a) == "adb" ? kAdbInterfaceProtocol : kFastbootInterfaceProtocol;
        d.serial = entry.substr(a + 1, b - a - 1);
        d.port = std::atoi(entry.substr(b + 1).c_str());
        // The index makes each accepted entry's path distinct, even when two share a serial.
        std::string path = "\\\\?\\usb#vid_18d1&pid_4ee0&mi_0" + std::to_string(index++) + "#" +
                           (d.serial.empty() ? "noserial" : d.serial) +
                           "#{f72fe0d4-cbcb-407d-8814-9ed673d0dd6b}";
        d.path.assign(path.begin(), path.end());
        devices.push_back(d);
    }
    return devices;
}

struct Object {
    virtual ~Object() = default;
};

struct Enumeration : Object {
    std::vector<Device> devices;
    size_t next = 0;
};

// One interface and its TCP connection to the device behind it.
struct Interface : Object {
    Device device;
    SOCKET socket = INVALID_SOCKET;
    // A frame larger than the caller's buffer is handed out over several reads from here.
    std::string pending;  // the unread rest of the last frame
    ~Interface() override {
        if (socket != INVALID_SOCKET) ::closesocket(socket);
    }

    bool RecvAll(char* p, int n) {
        while (n > 0) {
            int got = ::recv(socket, p, n, 0);
            if (got <= 0) return false;
            p += got;
            n -= got;
        }
        return true;
    }

    bool Connect() {
        // Connects lazily, on the first read or write through either endpoint; later calls reuse
        // the socket.
        if (socket != INVALID_SOCKET) return true;
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
        socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<u_short>(device.port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        char hello[4];
        // Sends the 4-byte handshake and waits for the device's 4-byte reply; any failure closes
        // the socket so the next call tries again.
        if (::connect(socket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::send(socket, "FB01", 4, 0) != 4 || !RecvAll(hello, 4)) {
            ::closesocket(socket);
            socket = INVALID_SOCKET;
            return false;
        }
        return true;
    }
};

// Holds a shared reference to its interface, so closing the interface handle first leaves the
// socket open until its endpoints are closed too.
struct Endpoint : Object {
    std::shared_ptr<Interface> iface;
};

std::mutex mutex;
// Maps each handle given out to the object behind it; the object's own address is the handle, and
// the map's reference keeps it alive until AdbCloseHandle.
std::map<void*, std::shared_ptr<Object>> handles;

void* Add(std::shared_ptr<Object> object) {
    std::lock_guard lock(mutex);
    void* h = object.get();
    handles[h] = std::move(object);
    return h;
}

template <typename T>
std::shared_ptr<T> Find(void* h) {
    std::lock_guard lock(mutex);
    auto it = handles.find(h);
    // The cast yields null when a handle names an object of another kind, so each call rejects
    // handles of the wrong type.
    return it == handles.end() ? nullptr : std::dynamic_pointer_cast<T>(it->second);
}

bool Fail(DWORD code) {
    ::SetLastError(code);
    return false;
}

}  // namespace

extern "C" {

ADBAPIHANDLE ADB_API_CALL AdbEnumInterfaces(AdbGuid, bool, bool, bool) {
    auto e = std::make_shared<Enumeration>();
    e->devices = Devices();
    return Add(e);
}

bool ADB_API_CALL AdbNextInterface(ADBAPIHANDLE h, AdbInterfaceInfo* info, unsigned long* size) {
    auto e = Find<Enumeration>(h);
    if (!e || !size) return Fail(ERROR_INVALID_HANDLE);
    // The end of the list fails with ERROR_NO_MORE_ITEMS, which ends the caller's loop.
    if (e->next >= e->devices.size()) return Fail(ERROR_NO_MORE_ITEMS);
    const std::wstring& path = e->devices[e->next].path;
    unsigned long needed = static_cast<unsigned long>(offsetof(AdbInterfaceInfo, device_name) +
                                                      (path.size() + 1) * sizeof(wchar_t));
    // A null or small buffer only reports the size needed and does not advance, so the caller can
    // retry the same entry: a 60-character path needs the header plus 61 × 2 bytes.
    if (!info || *size < needed) {
        *size = needed;
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memset(&info->class_id, 0, sizeof info->class_id);
    info->flags = 1;
    std::memcpy(info->device_name, path.c_str(), (path.size() + 1) * sizeof(wchar_t));
    *size = needed;
    ++e->next;
    return true;
}

ADBAPIHANDLE ADB_API_CALL AdbCreateInterfaceByName(const wchar_t* name) {
    // Looks the name up in a fresh parse of FAKE_USB_DEVICES, so the interface carries the entries
    // as they are at open time.
    for (const Device& d : Devices()) {
        if (name && d.path == name) {
            auto i = std::make_shared<Interface>();
            i->device = d;
            return Add(i);
        }
    }
    ::SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
}

bool ADB_API_CALL AdbGetSerialNumber(ADBAPIHANDLE h, void* buffer, unsigned long* chars,
                                     bool ansi) {
    auto i = Find<Interface>(h);
    if (!i || !chars) return Fail(ERROR_INVALID_PARAMETER);
    if (i->device.serial.empty()) return Fail(ERROR_NOT_FOUND);
    // Counts the terminator: a serial "ABC" needs 4 characters.
    unsigned long needed = static_cast<unsigned long>(i->device.serial.size() + 1);
    if (*chars < needed) {
        *chars = needed;
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    if (ansi) {
        std::memcpy(buffer, i->device.serial.c_str(), needed);
    } else {
        auto* wide = static_cast<wchar_t*>(buffer);
        for (unsigned long k = 0; k < needed; ++k) {
            // Each byte is widened on its own, which matches UTF-16 only for ASCII serials.
            wide[k] = static_cast<unsigned char>(i->device.serial.c_str()[k]);
        }
    }
    return true;
}

bool ADB_API_CALL AdbGetEndpointInformation(ADBAPIHANDLE h, uint8_t, AdbEndpointInformation* info) {
    if (!Find<Interface>(h) || !info) return Fail(ERROR_INVALID_HANDLE);
    *info = AdbEndpointInformation{512, 0xFFFFFFFFul, AdbEndpointTypeBulk, 0x81, 0, 0};
    return true;
}

bool ADB_API_CALL AdbGetUsbInterfaceDescriptor(ADBAPIHANDLE h, AdbUsbInterfaceDescriptor* d) {
    auto i = Find<Interface>(h);
    if (!i || !d) return Fail(ERROR_INVALID_HANDLE);
    *d = AdbUsbInterfaceDescriptor{
        9, 4, 0, 0, 2, kAdbInterfaceClass, kAdbInterfaceSubclass, i->device.protocol, 0};
    return true;
}

// Read and write endpoints both point at the same Interface, so they share its socket and its
// unread rest of a frame.
static ADBAPIHANDLE OpenEndpoint(ADBAPIHANDLE h) {
    auto i = Find<Interface>(h);
    if (!i) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    auto e = std::make_shared<Endpoint>();
    e->iface = i;
    return Add(e);
}

ADBAPIHANDLE ADB_API_CALL AdbOpenDefaultBulkReadEndpoint(ADBAPIHANDLE h, AdbOpenAccessType,
                                                         AdbOpenSharingMode) {
    return OpenEndpoint(h);
}

ADBAPIHANDLE ADB_API_CALL AdbOpenDefaultBulkWriteEndpoint(ADBAPIHANDLE h, AdbOpenAccessType,
                                                          AdbOpenSharingMode) {
    return OpenEndpoint(h);
}

bool ADB_API_CALL AdbReadEndpointSync(ADBAPIHANDLE h, void* buffer, unsigned long size,
                                      unsigned long* read, unsigned long timeout) {
    auto e = Find<Endpoint>(h);
    if (!e || !read) return Fail(ERROR_INVALID_HANDLE);
    Interface& i = *e->iface;
    *read = 0;
    if (i.pending.empty()) {
        if (!i.Connect()) return Fail(ERROR_GEN_FAILURE);
        fd_set set;
        FD_ZERO(&set);
        FD_SET(i.socket, &set);
        // Splits milliseconds into seconds and microseconds: 1500 ms gives 1 s and 500000 µs; a
        // timeout of 0 passes no limit, so select waits until data arrives.
        timeval tv{static_cast<long>(timeout / 1000), static_cast<long>(timeout % 1000) * 1000};
        if (::select(0, &set, nullptr, nullptr, timeout ? &tv : nullptr) == 0) {
            return Fail(ERROR_SEM_TIMEOUT);
        }
        unsigned char header[8];
        if (!i.RecvAll(reinterpret_cast<char*>(header), 8)) return Fail(ERROR_GEN_FAILURE);
        uint64_t n = 0;
        // The 8-byte length is big-endian: bytes 00 00 00 00 00 00 01 2C give 300.
        for (unsigned char b : header) n = (n << 8) | b;
        // Frames above 64 MiB are refused before any memory is reserved for them.
        if (n > (64u << 20)) return Fail(ERROR_GEN_FAILURE);
        i.pending.assign(static_cast<size_t>(n), '\0');
        if (n && !i.RecvAll(i.pending.data(), static_cast<int>(n))) return Fail(ERROR_GEN_FAILURE);
        // A zero-length frame is answered as a successful read of 0 bytes, as a zero-length packet
        // would be.
        if (n == 0) return true;  // a zero-length packet
    }
    // Hands out at most size bytes and keeps the rest for the next read.
    size_t take = i.pending.size() < size ? i.pending.size() : size;
    std::memcpy(buffer, i.pending.data(), take);
    i.pending.erase(0, take);
    *read = static_cast<unsigned long>(take);
    return true;
}

bool ADB_API_CALL AdbWriteEndpointSync(ADBAPIHANDLE h, void* buffer, unsigned long size,
                                       unsigned long* written, unsigned long) {
    auto e = Find<Endpoint>(h);
    if (!e || !written) return Fail(ERROR_INVALID_HANDLE);
    Interface& i = *e->iface;
    if (!i.Connect()) return Fail(ERROR_GEN_FAILURE);
    std::string log = base::EnvironmentUtf8(L"FAKE_USB_LOG");
    // Appends one line per bulk write, before sending, so the log also shows writes that then
    // fail.
    if (!log.empty()) std::ofstream(log, std::ios::app) << "write " << size << "\n";
    std::string frame(8, '\0');
    uint64_t n = size;
    // Writes the length big-endian into the 8-byte header: 300 becomes 00 00 00 00 00 00 01 2C.
    for (int k = 7; k >= 0; --k, n >>= 8) frame[k] = static_cast<char>(n & 0xFF);
    frame.append(static_cast<const char*>(buffer), size);
    // send may take part of the frame, so the loop repeats until all of header and payload are
    // out.
    for (size_t done = 0; done < frame.size();) {
        int sent = ::send(i.socket, frame.data() + done, static_cast<int>(frame.size() - done), 0);
        if (sent <= 0) return Fail(ERROR_GEN_FAILURE);
        done += static_cast<size_t>(sent);
    }
    *written = size;
    return true;
}

bool ADB_API_CALL AdbCloseHandle(ADBAPIHANDLE h) {
    std::lock_guard lock(mutex);
    // Dropping the map's reference frees an Enumeration at once; an Interface outlives this while
    // any of its endpoints are still open.
    return handles.erase(h) ? true : Fail(ERROR_INVALID_HANDLE);
}

}  // extern "C"

// The stand-in winusb.dll of the USB tests. It has the system library's exports and
// decides nothing: every call goes over loopback TCP (port in US_USB_SIM_PORT) to the
// device model, usb_sim, which holds all of the USB behaviour. The interface's device
// path opens, under Wine, a file in the prefix's dosdevices folder whose content names
// the simulated device; WinUsb_Initialize reads it through the handle it is given.
//
// Each WinUSB handle is one connection (its life is the handle's); each pipe gets a
// connection of its own, so a read pending on IN does not hold up a write on OUT, and
// WinUsb_AbortPipe arrives on a fresh one.

#include <windows.h>
#include <winsock2.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string>

namespace {

// Sent by Call as the first word of every request.
enum Op : uint32_t {
    kOpOpen = 1,
    kOpDescriptor = 2,
    kOpInterface = 3,
    kOpPipe = 4,
    kOpSetPolicy = 5,
    kOpGetPolicy = 6,
    kOpRead = 7,
    kOpWrite = 8,
    kOpAbort = 9,
    kOpReset = 10,
    kOpFlush = 11,
    kOpAttach = 12,
    kOpClose = 13,
};

// PipeCall sends this pipe id over pipes[1] and every other id over pipes[0].
constexpr uint8_t kPipeIn = 0x82;

// One TCP connection plus a mutex that keeps each request and its answer together. The destructor
// closes the socket, so deleting an Interface ends all of its connections.
struct Conn {
    SOCKET s = INVALID_SOCKET;
    std::mutex mu;
    ~Conn() {
        if (s != INVALID_SOCKET) closesocket(s);
    }
};

// id is the number the model returns for kOpOpen, and it is sent with every later request. control
// carries the non-transfer calls; the pipe connections start out empty and are made by PipeCall.
struct Interface {
    uint32_t id = 0;
    Conn control;
    Conn pipes[2];  // OUT, IN
};

// Holds every handle that WinUsb_Initialize handed out and WinUsb_Free has not yet removed. Find
// checks membership here, so a stale or foreign handle fails with ERROR_INVALID_HANDLE instead of
// being dereferenced.
std::mutex liveMu;
std::set<Interface*> live;

// Sets the thread's last error and returns false, so call sites can write return Fail(code).
bool Fail(DWORD error) {
    SetLastError(error);
    return false;
}

// Winsock is started once per process. Returns INVALID_SOCKET when US_USB_SIM_PORT is unset, when
// socket creation fails, or when nothing accepts on that loopback port.
SOCKET Connect() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    });
    const char* port = std::getenv("US_USB_SIM_PORT");
    if (!port) return INVALID_SOCKET;
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return s;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<u_short>(std::atoi(port)));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    BOOL one = TRUE;
    // Turns off Nagle's algorithm, so each small request goes out at once instead of waiting to be
    // merged with later data.
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    return s;
}

// send may take fewer bytes than asked, so the loop resumes where it stopped. Each call is capped
// at 1 MiB so the count fits an int, and an error or a zero return gives false.
bool SendAll(SOCKET s, const char* p, size_t n) {
    while (n > 0) {
        int r = send(s, p, static_cast<int>(n > 1 << 20 ? 1 << 20 : n), 0);
        if (r <= 0) return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

// A zero return means the peer closed the connection, and it is treated like an error.
bool RecvAll(SOCKET s, char* p, size_t n) {
    while (n > 0) {
        int r = recv(s, p, static_cast<int>(n > 1 << 20 ? 1 << 20 : n), 0);
        if (r <= 0) return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

// Appends v in host byte order, which is little-endian on Windows targets.
void Put(std::string* out, uint32_t v) {
    out->append(reinterpret_cast<const char*>(&v), 4);
}

// One request and its answer; false with the model's error code (or 31 when the model
// is gone) in GetLastError.
bool Call(SOCKET s, uint32_t op, uint32_t handle, uint32_t a, uint32_t b, const void* data,
          uint32_t length, std::string* reply) {
    // The request is five 32-bit words (op, handle, a, b, length), followed by length bytes of
    // payload.
    std::string req;
    Put(&req, op);
    Put(&req, handle);
    Put(&req, a);
    Put(&req, b);
    Put(&req, length);
    if (!SendAll(s, req.data(), req.size()) ||
        (length && !SendAll(s, static_cast<const char*>(data), length))) {
        return Fail(ERROR_GEN_FAILURE);
    }
    // The answer is a status word and a body length, then the body. Status 0 means success; any
    // other value becomes the Win32 error.
    uint32_t head[2];
    if (!RecvAll(s, reinterpret_cast<char*>(head), sizeof head)) return Fail(ERROR_GEN_FAILURE);
    std::string body(head[1], '\0');
    if (head[1] && !RecvAll(s, body.data(), head[1])) return Fail(ERROR_GEN_FAILURE);
    // The body is handed back even when the status is nonzero, so a caller receives whatever the
    // model sent along with the error.
    if (reply) *reply = std::move(body);
    if (head[0] != 0) return Fail(head[0]);
    return true;
}

// Only tests membership under liveMu. The pointer is not dereferenced here, so any value may be
// passed.
Interface* Find(void* h) {
    std::lock_guard lock(liveMu);
    auto* i = static_cast<Interface*>(h);
    return live.count(i) ? i : nullptr;
}

// All non-transfer requests on one handle share the control connection and its mutex, so they run
// one at a time.
bool ControlCall(void* h, uint32_t op, uint32_t a, uint32_t b, const void* data, uint32_t length,
                 std::string* reply) {
    Interface* i = Find(h);
    if (!i) return Fail(ERROR_INVALID_HANDLE);
    std::lock_guard lock(i->control.mu);
    return Call(i->control.s, op, i->id, a, b, data, length, reply);
}

bool PipeCall(void* h, uint8_t pipe, uint32_t op, uint32_t b, const void* data, uint32_t length,
              std::string* reply) {
    Interface* i = Find(h);
    if (!i) return Fail(ERROR_INVALID_HANDLE);
    // Ids other than kPipeIn all share the OUT connection; for example, pipe ids 0x02 and 0x81
    // both land on pipes[0].
    Conn& c = i->pipes[pipe == kPipeIn ? 1 : 0];
    std::lock_guard lock(c.mu);
    // The pipe's connection is made on first use. It first sends kOpAttach with the interface id,
    // before any transfer request goes over it.
    if (c.s == INVALID_SOCKET) {
        c.s = Connect();
        if (c.s == INVALID_SOCKET || !Call(c.s, kOpAttach, i->id, 0, 0, nullptr, 0, nullptr)) {
            return Fail(ERROR_GEN_FAILURE);
        }
    }
    // Pipe requests put the pipe id in a and the caller's value, the read length, in b.
    return Call(c.s, op, i->id, pipe, b, data, length, reply);
}

// An overlapped transfer is done by the time the call returns; its result waits in the
// OVERLAPPED for WinUsb_GetOverlappedResult.
BOOL Finish(bool ok, ULONG moved, PULONG transferred, LPOVERLAPPED ov) {
    // The error is captured here, before SetEvent or other calls can overwrite the last-error
    // value.
    DWORD error = ok ? 0 : GetLastError();
    // With an OVERLAPPED, the error goes into Internal and the byte count into InternalHigh, and
    // the event is signalled. Even a success is then reported as ERROR_IO_PENDING, as callers of
    // an asynchronous transfer expect before they collect the result.
    if (ov) {
        ov->Internal = error;
        ov->InternalHigh = moved;
        if (ov->hEvent) SetEvent(ov->hEvent);
        if (transferred) *transferred = moved;
        return Fail(ok ? ERROR_IO_PENDING : error);
    }
    if (transferred) *transferred = moved;
    if (!ok) SetLastError(error);
    return ok;
}

#pragma pack(push, 1)
// Nine single-byte fields with no padding. WinUsb_QueryInterfaceSettings accepts only a reply of
// exactly this size.
struct InterfaceDescriptor {
    UCHAR bLength, bDescriptorType, bInterfaceNumber, bAlternateSetting, bNumEndpoints,
        bInterfaceClass, bInterfaceSubClass, bInterfaceProtocol, iInterface;
};
#pragma pack(pop)

// The layout WinUsb_QueryPipe writes into the caller's buffer. The model's four 32-bit words are
// narrowed into these fields.
struct PipeInformation {
    int PipeType;
    UCHAR PipeId;
    USHORT MaximumPacketSize;
    UCHAR Interval;
};

}  // namespace

#define EXPORT extern "C" __declspec(dllexport)

// Reads the device name from the opened device file, then opens that device in the model over a
// new control connection. The Interface is registered in live only after the model returns a
// 4-byte id.
EXPORT BOOL WINAPI WinUsb_Initialize(HANDLE device, PVOID* handle) {
    if (!handle || device == INVALID_HANDLE_VALUE || !device) return Fail(ERROR_INVALID_HANDLE);
    char name[256] = {};
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD got = 0;
    // At most 255 bytes are read, so the zeroed last byte stays as a terminator. ReadFile may
    // finish now or report ERROR_IO_PENDING, and both cases then wait in GetOverlappedResult.
    if (!ReadFile(device, name, sizeof name - 1, nullptr, &ov) &&
        GetLastError() != ERROR_IO_PENDING) {
        CloseHandle(ov.hEvent);
        return Fail(ERROR_INVALID_FUNCTION);
    }
    BOOL read = GetOverlappedResult(device, &ov, &got, TRUE);
    CloseHandle(ov.hEvent);
    // An empty file names no device, so it fails like a handle that cannot be read.
    if (!read || got == 0) return Fail(ERROR_INVALID_FUNCTION);
    auto* i = new (std::nothrow) Interface;
    if (!i) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    i->control.s = Connect();
    std::string reply;
    if (i->control.s == INVALID_SOCKET ||
        !Call(i->control.s, kOpOpen, 0, 0, 0, name, got, &reply) || reply.size() < 4) {
        // The error is read before delete runs the Conn destructors.
        DWORD error = i->control.s == INVALID_SOCKET ? ERROR_GEN_FAILURE : GetLastError();
        delete i;
        return Fail(error);
    }
    std::memcpy(&i->id, reply.data(), 4);
    {
        std::lock_guard lock(liveMu);
        live.insert(i);
    }
    *handle = i;
    return TRUE;
}

// Removing the handle from live first makes repeated or concurrent calls with it fail in Find. The
// close request's result is ignored, so Free returns TRUE for any handle that was live.
EXPORT BOOL WINAPI WinUsb_Free(PVOID handle) {
    Interface* i = Find(handle);
    if (!i) return Fail(ERROR_INVALID_HANDLE);
    {
        std::lock_guard lock(liveMu);
        live.erase(i);
    }
    {
        // The function is free again when WinUsb_Free returns, as with the real driver.
        std::lock_guard lock(i->control.mu);
        Call(i->control.s, kOpClose, i->id, 0, 0, nullptr, 0, nullptr);
    }
    // Deleting the Interface closes the control socket and any pipe sockets through Conn's
    // destructor.
    delete i;
    return TRUE;
}

// No associated interfaces exist, so every index reports ERROR_NO_MORE_ITEMS.
EXPORT BOOL WINAPI WinUsb_GetAssociatedInterface(PVOID, UCHAR, PVOID*) {
    return Fail(ERROR_NO_MORE_ITEMS);
}

EXPORT BOOL WINAPI WinUsb_GetDescriptor(PVOID handle, UCHAR type, UCHAR index, USHORT,
                                        PUCHAR buffer, ULONG length, PULONG transferred) {
    std::string reply;
    if (!ControlCall(handle, kOpDescriptor, type, index, nullptr, 0, &reply)) return FALSE;
    // The reply is cut to the caller's length. For example, an 18-byte descriptor asked into a
    // 9-byte buffer copies 9 bytes and reports 9.
    ULONG n = reply.size() < length ? ULONG(reply.size()) : length;
    if (buffer) std::memcpy(buffer, reply.data(), n);
    if (transferred) *transferred = n;
    return TRUE;
}

EXPORT BOOL WINAPI WinUsb_QueryInterfaceSettings(PVOID handle, UCHAR alternate, PVOID desc) {
    // Only alternate setting 0 exists.
    if (alternate != 0) return Fail(ERROR_NO_MORE_ITEMS);
    std::string reply;
    if (!ControlCall(handle, kOpInterface, 0, 0, nullptr, 0, &reply)) return FALSE;
    if (!desc || reply.size() != sizeof(InterfaceDescriptor)) return Fail(ERROR_INVALID_PARAMETER);
    std::memcpy(desc, reply.data(), reply.size());
    return TRUE;
}

EXPORT BOOL WINAPI WinUsb_QueryDeviceInformation(PVOID handle, ULONG type, PULONG length,
                                                 PVOID buffer) {
    if (!Find(handle)) return Fail(ERROR_INVALID_HANDLE);
    // Only information type 1 is answered, and always with a one-byte value.
    if (type != 1 /* DEVICE_SPEED */ || !length || *length < 1 || !buffer) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    *static_cast<UCHAR*>(buffer) = 3;  // HighSpeed
    *length = 1;
    return TRUE;
}

EXPORT BOOL WINAPI WinUsb_SetCurrentAlternateSetting(PVOID handle, UCHAR setting) {
    if (!Find(handle)) return Fail(ERROR_INVALID_HANDLE);
    // Setting 0 is accepted without contacting the model, and any other setting is rejected.
    return setting == 0 ? TRUE : Fail(ERROR_INVALID_PARAMETER);
}

EXPORT BOOL WINAPI WinUsb_GetCurrentAlternateSetting(PVOID handle, PUCHAR setting) {
    if (!Find(handle)) return Fail(ERROR_INVALID_HANDLE);
    if (setting) *setting = 0;
    return TRUE;
}

EXPORT BOOL WINAPI WinUsb_QueryPipe(PVOID handle, UCHAR alternate, UCHAR index, PVOID info) {
    if (alternate != 0) return Fail(ERROR_NO_MORE_ITEMS);
    std::string reply;
    if (!ControlCall(handle, kOpPipe, index, 0, nullptr, 0, &reply)) return FALSE;
    // The reply must be four 32-bit words: type, id, max packet size and interval. The narrowing
    // keeps only the low bits, so a packet-size word of 512 stays 512 but a word of 0x10000
    // becomes 0.
    if (!info || reply.size() != 16) return Fail(ERROR_INVALID_PARAMETER);
    uint32_t v[4];
    std::memcpy(v, reply.data(), 16);
    auto* p = static_cast<PipeInformation*>(info);
    p->PipeType = int(v[0]);
    p->PipeId = UCHAR(v[1]);
    p->MaximumPacketSize = USHORT(v[2]);
    p->Interval = UCHAR(v[3]);
    return TRUE;
}

EXPORT BOOL WINAPI WinUsb_SetPipePolicy(PVOID handle, UCHAR pipe, ULONG policy, ULONG length,
                                        PVOID value) {
    // Up to four bytes of the value are forwarded, zero-extended. A one-byte policy value of 1
    // goes out as the 32-bit word 1, and bytes past the fourth are dropped.
    if (!value || length == 0) return Fail(ERROR_INVALID_PARAMETER);
    uint32_t v = 0;
    std::memcpy(&v, value, length < 4 ? length : 4);
    return ControlCall(handle, kOpSetPolicy, pipe, policy, &v, 4, nullptr);
}

EXPORT BOOL WINAPI WinUsb_GetPipePolicy(PVOID handle, UCHAR pipe, ULONG policy, PULONG length,
                                        PVOID value) {
    std::string reply;
    if (!ControlCall(handle, kOpGetPolicy, pipe, policy, nullptr, 0, &reply)) return FALSE;
    // The caller's length must hold the whole reply. On success, length is set to the reply's
    // size.
    if (!length || !value || *length < reply.size()) return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(value, reply.data(), reply.size());
    *length = ULONG(reply.size());
    return TRUE;
}

// Any power policy is accepted and dropped for a live handle. Reading it back below is reported as
// not supported.
EXPORT BOOL WINAPI WinUsb_SetPowerPolicy(PVOID handle, ULONG, ULONG, PVOID) {
    return Find(handle) ? TRUE : Fail(ERROR_INVALID_HANDLE);
}

EXPORT BOOL WINAPI WinUsb_GetPowerPolicy(PVOID handle, ULONG, PULONG, PVOID) {
    return Find(handle) ? Fail(ERROR_NOT_SUPPORTED) : Fail(ERROR_INVALID_HANDLE);
}

// Sends the wanted length to the model as b and copies at most that many bytes of the reply. The
// answer has arrived before this returns, and Finish turns it into a synchronous or an overlapped
// result.
EXPORT BOOL WINAPI WinUsb_ReadPipe(PVOID handle, UCHAR pipe, PUCHAR buffer, ULONG length,
                                   PULONG transferred, LPOVERLAPPED ov) {
    if (!buffer && length) return Fail(ERROR_INVALID_PARAMETER);
    std::string reply;
    bool ok = PipeCall(handle, pipe, kOpRead, length, nullptr, 0, &reply);
    ULONG n = 0;
    if (ok) {
        n = reply.size() < length ? ULONG(reply.size()) : length;
        std::memcpy(buffer, reply.data(), n);
    }
    // n stays 0 on failure, so transferred and InternalHigh report nothing moved.
    return Finish(ok, n, transferred, ov);
}

EXPORT BOOL WINAPI WinUsb_WritePipe(PVOID handle, UCHAR pipe, PUCHAR buffer, ULONG length,
                                    PULONG transferred, LPOVERLAPPED ov) {
    // W4: a zero-length write needs a buffer all the same.
    if (!buffer) return Fail(ERROR_INVALID_PARAMETER);
    // A successful write reports the whole length as transferred, and the model sends no body to
    // read.
    bool ok = PipeCall(handle, pipe, kOpWrite, 0, buffer, length, nullptr);
    return Finish(ok, ok ? length : 0, transferred, ov);
}

EXPORT BOOL WINAPI WinUsb_ControlTransfer(PVOID handle, ULONGLONG, PUCHAR, ULONG, PULONG,
                                          LPOVERLAPPED) {
    // Control transfers are refused for every live handle.
    return Find(handle) ? Fail(ERROR_NOT_SUPPORTED) : Fail(ERROR_INVALID_HANDLE);
}

EXPORT BOOL WINAPI WinUsb_ResetPipe(PVOID handle, UCHAR pipe) {
    return ControlCall(handle, kOpReset, pipe, 0, nullptr, 0, nullptr);
}

// The pipe's own connection may be held under its mutex by a pending read, so the abort cannot
// wait for it. The temporary socket is closed once the answer arrives.
EXPORT BOOL WINAPI WinUsb_AbortPipe(PVOID handle, UCHAR pipe) {
    Interface* i = Find(handle);
    if (!i) return Fail(ERROR_INVALID_HANDLE);
    SOCKET s = Connect();
    if (s == INVALID_SOCKET) return Fail(ERROR_GEN_FAILURE);
    bool ok = Call(s, kOpAbort, i->id, pipe, 0, nullptr, 0, nullptr);
    closesocket(s);
    return ok;
}

EXPORT BOOL WINAPI WinUsb_FlushPipe(PVOID handle, UCHAR pipe) {
    return ControlCall(handle, kOpFlush, pipe, 0, nullptr, 0, nullptr);
}

// Returns what Finish stored. The wait flag is ignored because transfers here have finished before
// ReadPipe or WritePipe returns.
EXPORT BOOL WINAPI WinUsb_GetOverlappedResult(PVOID handle, LPOVERLAPPED ov, LPDWORD transferred,
                                              BOOL) {
    if (!Find(handle)) return Fail(ERROR_INVALID_HANDLE);
    if (!ov) return Fail(ERROR_INVALID_PARAMETER);
    if (transferred) *transferred = DWORD(ov->InternalHigh);
    if (ov->Internal != 0) return Fail(DWORD(ov->Internal));
    return TRUE;
}

// Walks descriptors by their length byte, from start or from the beginning, up to the total length
// in bytes 2-3. Returns the first interface descriptor (type 4, at least 9 bytes) whose fields
// match every argument that is not -1. start itself is tested, so passing a found descriptor back
// returns it again.
EXPORT PVOID WINAPI WinUsb_ParseConfigurationDescriptor(PVOID config, PVOID start, LONG number,
                                                        LONG alternate, LONG cls, LONG sub,
                                                        LONG proto) {
    auto* base = static_cast<PUCHAR>(config);
    if (!base) return nullptr;
    // The total length is little-endian: bytes 0x20 0x00 give 32.
    USHORT total = USHORT(base[2] | base[3] << 8);
    PUCHAR p = start ? static_cast<PUCHAR>(start) : base;
    // A length byte below 2 could not advance the walk, so it ends the search.
    for (; p + 2 <= base + total && p[0] >= 2; p += p[0]) {
        if (p[1] != 4 || p[0] < 9) continue;
        if ((number == -1 || p[2] == number) && (alternate == -1 || p[3] == alternate) &&
            (cls == -1 || p[5] == cls) && (sub == -1 || p[6] == sub) &&
            (proto == -1 || p[7] == proto)) {
            return p;
        }
    }
    return nullptr;
}

// The same walk as above, but bounded by the caller's total and matching only the type byte. start
// itself is tested first.
EXPORT PVOID WINAPI WinUsb_ParseDescriptors(PVOID buffer, ULONG total, PVOID start, LONG type) {
    auto* base = static_cast<PUCHAR>(buffer);
    if (!base) return nullptr;
    PUCHAR p = start ? static_cast<PUCHAR>(start) : base;
    for (; p + 2 <= base + total && p[0] >= 2; p += p[0]) {
        if (p[1] == type) return p;
    }
    return nullptr;
}

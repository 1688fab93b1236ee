// C interface of AdbWinApi.dll, our USB layer for adb.exe and fastboot.exe.
//
// Callers load the DLL at run time (LoadLibraryW from their own folder, then GetProcAddress by
// the names below) and call through the Adb*Fn pointer types. The exports use C linkage and the
// C calling convention (__cdecl), undecorated names, so the DLL is interchangeable with other
// builds of AdbWinApi.dll in either direction.
//
// This header does not include windows.h: the Windows types it needs (GUID, the USB descriptors)
// are restated here with the same layout, so portable code may include it too.
#pragma once

#include <cstdint>

#if defined(_WIN32)
#define ADB_API_CALL __cdecl
#else
#define ADB_API_CALL
#endif

extern "C" {

// Opaque handle to an enumeration, an interface or an endpoint. nullptr means failure; the reason
// is then in GetLastError().
typedef void* ADBAPIHANDLE;

// Same layout as the Windows GUID.
struct AdbGuid {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
};

// Device interface class registered for ADB and fastboot functions:
// {F72FE0D4-CBCB-407D-8814-9ED673D0DD6B}.
inline constexpr AdbGuid kAndroidUsbClassId = {
    0xF72FE0D4u, 0xCBCBu, 0x407Du, {0x88, 0x14, 0x9E, 0xD6, 0x73, 0xD0, 0xDD, 0x6B}};

// One entry returned by AdbNextInterface. device_name is a NUL-terminated UTF-16 device path
// (\\?\usb#vid_xxxx&pid_xxxx...) that continues past the end of the struct; the caller provides
// a buffer big enough for it (2048 bytes is plenty).
struct AdbInterfaceInfo {
    AdbGuid class_id;
    unsigned long flags;  // SPINT_* flags of the device interface
    wchar_t device_name[1];
};

// USB descriptors as the device sends them (packed; same layout as usb100.h).
#pragma pack(push, 1)
struct AdbUsbDeviceDescriptor {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint16_t bcdUSB;
    uint8_t bDeviceClass;
    uint8_t bDeviceSubClass;
    uint8_t bDeviceProtocol;
    uint8_t bMaxPacketSize0;
    uint16_t idVendor;
    uint16_t idProduct;
    uint16_t bcdDevice;
    uint8_t iManufacturer;
    uint8_t iProduct;
    uint8_t iSerialNumber;
    uint8_t bNumConfigurations;
};

struct AdbUsbConfigurationDescriptor {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint16_t wTotalLength;
    uint8_t bNumInterfaces;
    uint8_t bConfigurationValue;
    uint8_t iConfiguration;
    uint8_t bmAttributes;
    uint8_t MaxPower;
};

struct AdbUsbInterfaceDescriptor {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint8_t bInterfaceNumber;
    uint8_t bAlternateSetting;
    uint8_t bNumEndpoints;
    uint8_t bInterfaceClass;
    uint8_t bInterfaceSubClass;
    uint8_t bInterfaceProtocol;
    uint8_t iInterface;
};
#pragma pack(pop)

// Interface class triples we recognise.
inline constexpr uint8_t kAdbInterfaceClass = 0xFF;
inline constexpr uint8_t kAdbInterfaceSubclass = 0x42;
inline constexpr uint8_t kAdbInterfaceProtocol = 0x01;
inline constexpr uint8_t kFastbootInterfaceProtocol = 0x03;

enum AdbEndpointType : int {
    AdbEndpointTypeInvalid = 0,
    AdbEndpointTypeControl,
    AdbEndpointTypeIsochronous,
    AdbEndpointTypeBulk,
    AdbEndpointTypeInterrupt,
};

struct AdbEndpointInformation {
    unsigned long max_packet_size;
    unsigned long max_transfer_size;
    AdbEndpointType endpoint_type;
    uint8_t endpoint_address;
    uint8_t polling_interval;
    uint8_t setting_index;
};

// Endpoint indexes for AdbGetEndpointInformation.
inline constexpr uint8_t kAdbDefaultBulkReadEndpoint = 0xFE;
inline constexpr uint8_t kAdbDefaultBulkWriteEndpoint = 0xFC;

// Accepted for compatibility; endpoints are always opened for reading and writing, shared.
enum AdbOpenAccessType : int {
    AdbOpenAccessTypeReadWrite = 0,
    AdbOpenAccessTypeRead,
    AdbOpenAccessTypeWrite,
    AdbOpenAccessTypeQueryInfo,
};
enum AdbOpenSharingMode : int {
    AdbOpenSharingModeReadWrite = 0,
    AdbOpenSharingModeRead,
    AdbOpenSharingModeWrite,
    AdbOpenSharingModeExclusive,
};

// Starts listing the present device interfaces of class_id. kAndroidUsbClassId also lists
// functions bound to WinUSB under another interface class (the generic WinUSB class, or a GUID
// of the phone's own) whose hardware or compatible IDs name class FF/42/01 or FF/42/03; nothing
// is opened to find out. One entry per device node. Returns an enumeration handle, closed with
// AdbCloseHandle.
ADBAPIHANDLE ADB_API_CALL AdbEnumInterfaces(AdbGuid class_id, bool exclude_not_present,
                                            bool exclude_removed, bool active_only);

// Copies the next entry into info (*size bytes available). At the end: false with
// ERROR_NO_MORE_ITEMS. Buffer too small: false with ERROR_INSUFFICIENT_BUFFER and *size set to the
// bytes needed.
bool ADB_API_CALL AdbNextInterface(ADBAPIHANDLE enum_handle, AdbInterfaceInfo* info,
                                   unsigned long* size);

// Rewinds an enumeration to its first entry (re-reading the device list).
bool ADB_API_CALL AdbResetInterfaceEnum(ADBAPIHANDLE enum_handle);

// Opens an interface by its device path, as returned in AdbInterfaceInfo::device_name.
// ERROR_ACCESS_DENIED: another program holds the function (an adb server, a phone assistant).
// ERROR_NOT_SUPPORTED: the function is bound to a driver other than WinUSB.
ADBAPIHANDLE ADB_API_CALL AdbCreateInterfaceByName(const wchar_t* interface_name);

// Opens the first present interface of class_id with this vendor and product id and interface
// number (0xFF = any interface number).
ADBAPIHANDLE ADB_API_CALL AdbCreateInterface(AdbGuid class_id, unsigned short vendor_id,
                                             unsigned short product_id, uint8_t interface_id);

// Copy the interface's device path / the device's serial number into buffer, as UTF-16
// (ansi false) or as 8-bit text (ansi true), NUL-terminated. *buffer_char_size is the capacity in
// characters; when too small: false, ERROR_INSUFFICIENT_BUFFER and the needed size (with NUL) in
// *buffer_char_size. A device without a serial number: false with ERROR_NOT_FOUND.
bool ADB_API_CALL AdbGetInterfaceName(ADBAPIHANDLE interface_handle, void* buffer,
                                      unsigned long* buffer_char_size, bool ansi);
bool ADB_API_CALL AdbGetSerialNumber(ADBAPIHANDLE interface_handle, void* buffer,
                                     unsigned long* buffer_char_size, bool ansi);

bool ADB_API_CALL AdbGetUsbDeviceDescriptor(ADBAPIHANDLE interface_handle,
                                            AdbUsbDeviceDescriptor* desc);
bool ADB_API_CALL AdbGetUsbConfigurationDescriptor(ADBAPIHANDLE interface_handle,
                                                   AdbUsbConfigurationDescriptor* desc);
bool ADB_API_CALL AdbGetUsbInterfaceDescriptor(ADBAPIHANDLE interface_handle,
                                               AdbUsbInterfaceDescriptor* desc);

// endpoint_index: 0-based index among the interface's endpoints, or one of the kAdbDefault*
// values.
bool ADB_API_CALL AdbGetEndpointInformation(ADBAPIHANDLE interface_handle, uint8_t endpoint_index,
                                            AdbEndpointInformation* info);

ADBAPIHANDLE ADB_API_CALL AdbOpenDefaultBulkReadEndpoint(ADBAPIHANDLE interface_handle,
                                                         AdbOpenAccessType access_type,
                                                         AdbOpenSharingMode sharing_mode);
ADBAPIHANDLE ADB_API_CALL AdbOpenDefaultBulkWriteEndpoint(ADBAPIHANDLE interface_handle,
                                                          AdbOpenAccessType access_type,
                                                          AdbOpenSharingMode sharing_mode);

// Blocking bulk transfers on an endpoint handle. time_out in milliseconds, 0 = wait forever.
// A timeout fails with ERROR_SEM_TIMEOUT. A read may return fewer bytes than asked (a short
// packet ends it); a zero-length write sends a zero-length packet.
bool ADB_API_CALL AdbReadEndpointSync(ADBAPIHANDLE endpoint_handle, void* buffer,
                                      unsigned long bytes_to_read, unsigned long* bytes_read,
                                      unsigned long time_out);
bool ADB_API_CALL AdbWriteEndpointSync(ADBAPIHANDLE endpoint_handle, void* buffer,
                                       unsigned long bytes_to_write, unsigned long* bytes_written,
                                       unsigned long time_out);

// Closes any handle from this DLL. Closing an interface also closes its endpoints; pending
// transfers on them end with an error. An unknown or already closed handle: false with
// ERROR_INVALID_HANDLE.
bool ADB_API_CALL AdbCloseHandle(ADBAPIHANDLE handle);

// Pointer types for GetProcAddress.
typedef ADBAPIHANDLE(ADB_API_CALL* AdbEnumInterfacesFn)(AdbGuid, bool, bool, bool);
typedef bool(ADB_API_CALL* AdbNextInterfaceFn)(ADBAPIHANDLE, AdbInterfaceInfo*, unsigned long*);
typedef bool(ADB_API_CALL* AdbResetInterfaceEnumFn)(ADBAPIHANDLE);
typedef ADBAPIHANDLE(ADB_API_CALL* AdbCreateInterfaceByNameFn)(const wchar_t*);
typedef ADBAPIHANDLE(ADB_API_CALL* AdbCreateInterfaceFn)(AdbGuid, unsigned short, unsigned short,
                                                         uint8_t);
typedef bool(ADB_API_CALL* AdbGetInterfaceNameFn)(ADBAPIHANDLE, void*, unsigned long*, bool);
typedef bool(ADB_API_CALL* AdbGetSerialNumberFn)(ADBAPIHANDLE, void*, unsigned long*, bool);
typedef bool(ADB_API_CALL* AdbGetUsbDeviceDescriptorFn)(ADBAPIHANDLE, AdbUsbDeviceDescriptor*);
typedef bool(ADB_API_CALL* AdbGetUsbConfigurationDescriptorFn)(ADBAPIHANDLE,
                                                               AdbUsbConfigurationDescriptor*);
typedef bool(ADB_API_CALL* AdbGetUsbInterfaceDescriptorFn)(ADBAPIHANDLE,
                                                           AdbUsbInterfaceDescriptor*);
typedef bool(ADB_API_CALL* AdbGetEndpointInformationFn)(ADBAPIHANDLE, uint8_t,
                                                        AdbEndpointInformation*);
typedef ADBAPIHANDLE(ADB_API_CALL* AdbOpenDefaultBulkReadEndpointFn)(ADBAPIHANDLE,
                                                                     AdbOpenAccessType,
                                                                     AdbOpenSharingMode);
typedef ADBAPIHANDLE(ADB_API_CALL* AdbOpenDefaultBulkWriteEndpointFn)(ADBAPIHANDLE,
                                                                      AdbOpenAccessType,
                                                                      AdbOpenSharingMode);
typedef bool(ADB_API_CALL* AdbReadEndpointSyncFn)(ADBAPIHANDLE, void*, unsigned long,
                                                  unsigned long*, unsigned long);
typedef bool(ADB_API_CALL* AdbWriteEndpointSyncFn)(ADBAPIHANDLE, void*, unsigned long,
                                                   unsigned long*, unsigned long);
typedef bool(ADB_API_CALL* AdbCloseHandleFn)(ADBAPIHANDLE);

}  // extern "C"

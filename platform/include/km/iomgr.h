// I/O manager: driver and device objects, the driver entry and unload
// routines, and error-log entries.
#pragma once

#include "../ntdef.h"
#include "../ntstatus.h"

#define IO_TYPE_DEVICE 0x0003
#define IO_TYPE_DRIVER 0x0004

#define IRP_MJ_MAXIMUM_FUNCTION 0x1b

struct _DRIVER_OBJECT;
struct _IRP;

typedef struct _DEVICE_OBJECT DEVICE_OBJECT, *PDEVICE_OBJECT;
typedef struct _DRIVER_OBJECT DRIVER_OBJECT, *PDRIVER_OBJECT;

typedef NTSTATUS DRIVER_INITIALIZE(struct _DRIVER_OBJECT* DriverObject, PUNICODE_STRING RegistryPath);
typedef DRIVER_INITIALIZE* PDRIVER_INITIALIZE;
typedef VOID DRIVER_UNLOAD(struct _DRIVER_OBJECT* DriverObject);
typedef DRIVER_UNLOAD* PDRIVER_UNLOAD;
typedef NTSTATUS DRIVER_ADD_DEVICE(struct _DRIVER_OBJECT* DriverObject, struct _DEVICE_OBJECT* PhysicalDeviceObject);
typedef DRIVER_ADD_DEVICE* PDRIVER_ADD_DEVICE;
typedef NTSTATUS DRIVER_DISPATCH(struct _DEVICE_OBJECT* DeviceObject, struct _IRP* Irp);
typedef DRIVER_DISPATCH* PDRIVER_DISPATCH;

typedef struct _DRIVER_EXTENSION {
    struct _DRIVER_OBJECT* DriverObject;
    PDRIVER_ADD_DEVICE AddDevice;
    ULONG Count;
    UNICODE_STRING ServiceKeyName;
} DRIVER_EXTENSION, *PDRIVER_EXTENSION;

// The parts of a device object the driver and the platform look at; the
// rest of the object is the system's.
struct _DEVICE_OBJECT {
    SHORT Type;  // IO_TYPE_DEVICE
    USHORT Size;
    LONG ReferenceCount;
    struct _DRIVER_OBJECT* DriverObject;
    struct _DEVICE_OBJECT* NextDevice;
    struct _DEVICE_OBJECT* AttachedDevice;
    struct _IRP* CurrentIrp;
    PVOID Timer;
    ULONG Flags;
    ULONG Characteristics;
    PVOID Vpb;
    PVOID DeviceExtension;
    ULONG DeviceType;
    CHAR StackSize;
};

struct _DRIVER_OBJECT {
    SHORT Type;  // IO_TYPE_DRIVER
    SHORT Size;
    PDEVICE_OBJECT DeviceObject;
    ULONG Flags;
    PVOID DriverStart;
    ULONG DriverSize;
    PVOID DriverSection;
    PDRIVER_EXTENSION DriverExtension;
    UNICODE_STRING DriverName;  // "\Driver\<service name>"
    PUNICODE_STRING HardwareDatabase;
    PVOID FastIoDispatch;
    PDRIVER_INITIALIZE DriverInit;
    PVOID DriverStartIo;
    PDRIVER_UNLOAD DriverUnload;
    PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
};

// An error-log entry as the driver fills it (64-bit layout). The insertion
// strings (UTF-16, each NUL-terminated) start at StringOffset bytes from the
// start of the packet.
typedef struct _IO_ERROR_LOG_PACKET {
    UCHAR MajorFunctionCode;
    UCHAR RetryCount;
    USHORT DumpDataSize;  // bytes of DumpData
    USHORT NumberOfStrings;
    USHORT StringOffset;
    USHORT EventCategory;
    NTSTATUS ErrorCode;  // the message id
    ULONG UniqueErrorValue;
    NTSTATUS FinalStatus;
    ULONG SequenceNumber;
    ULONG IoControlCode;
    LARGE_INTEGER DeviceOffset;
    ULONG DumpData[1];
} IO_ERROR_LOG_PACKET, *PIO_ERROR_LOG_PACKET;

// The largest entry IoAllocateErrorLogEntry hands out, in bytes.
#define ERROR_LOG_MAXIMUM_SIZE 240

#ifdef __cplusplus
static_assert(offsetof(IO_ERROR_LOG_PACKET, ErrorCode) == 12, "IO_ERROR_LOG_PACKET.ErrorCode");
static_assert(offsetof(IO_ERROR_LOG_PACKET, DeviceOffset) == 32, "IO_ERROR_LOG_PACKET.DeviceOffset");
static_assert(offsetof(IO_ERROR_LOG_PACKET, DumpData) == 40, "IO_ERROR_LOG_PACKET.DumpData");
static_assert(sizeof(IO_ERROR_LOG_PACKET) == 48, "IO_ERROR_LOG_PACKET size");
#else
_Static_assert(offsetof(IO_ERROR_LOG_PACKET, ErrorCode) == 12, "IO_ERROR_LOG_PACKET.ErrorCode");
_Static_assert(offsetof(IO_ERROR_LOG_PACKET, DeviceOffset) == 32, "IO_ERROR_LOG_PACKET.DeviceOffset");
_Static_assert(offsetof(IO_ERROR_LOG_PACKET, DumpData) == 40, "IO_ERROR_LOG_PACKET.DumpData");
_Static_assert(sizeof(IO_ERROR_LOG_PACKET) == 48, "IO_ERROR_LOG_PACKET size");
#endif

KORVU_EXTERN_C_BEGIN

// A zeroed entry of EntrySize bytes for the driver or device object IoObject;
// NULL when EntrySize is below sizeof(IO_ERROR_LOG_PACKET) or above
// ERROR_LOG_MAXIMUM_SIZE, or when no entry is available. At most
// DISPATCH_LEVEL.
PVOID IoAllocateErrorLogEntry(PVOID IoObject, UCHAR EntrySize);
// Queues the entry for the event log; the entry belongs to the system afterwards.
VOID IoWriteErrorLogEntry(PVOID ElEntry);
// Gives back an entry that was not written.
VOID IoFreeErrorLogEntry(PVOID ElEntry);

KORVU_EXTERN_C_END

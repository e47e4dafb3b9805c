// NDIS miniport driver registration: the handler types, the driver
// characteristics, the optional PnP and NDK handlers, and the calls that
// register and deregister a miniport driver.
#pragma once

#include "ndis_types.h"
#include "../km/iomgr.h"

#ifndef RTL_SIZEOF_THROUGH_FIELD
#define RTL_SIZEOF_THROUGH_FIELD(type, field) (FIELD_OFFSET(type, field) + RTL_FIELD_SIZE(type, field))
#endif

#ifndef NDIS_OBJECT_TYPE_MINIPORT_NDK_CHARACTERISTICS
#define NDIS_OBJECT_TYPE_MINIPORT_NDK_CHARACTERISTICS 0xB2
#endif

// Objects the handlers receive; they are described where they are used.
struct _NDIS_MINIPORT_INIT_PARAMETERS;
struct _NDIS_MINIPORT_PAUSE_PARAMETERS;
struct _NDIS_MINIPORT_RESTART_PARAMETERS;
struct _NDIS_OID_REQUEST;
struct _NET_BUFFER_LIST;
struct _NET_DEVICE_PNP_EVENT;
struct _NDK_ADAPTER;

typedef enum _NDIS_HALT_ACTION {
    NdisHaltDeviceDisabled = 0,
    NdisHaltDeviceInstanceDeInitialized,
    NdisHaltDevicePoweredDown,
    NdisHaltDeviceSurpriseRemoved,
    NdisHaltDeviceFailed,
    NdisHaltDeviceInitializationFailed,
    NdisHaltDeviceStopped
} NDIS_HALT_ACTION, *PNDIS_HALT_ACTION;

typedef enum _NDIS_SHUTDOWN_ACTION {
    NdisShutdownPowerOff = 0,
    NdisShutdownBugCheck
} NDIS_SHUTDOWN_ACTION, *PNDIS_SHUTDOWN_ACTION;

// ---------------------------------------------------------------- handler types
typedef NDIS_STATUS(SET_OPTIONS)(NDIS_HANDLE NdisDriverHandle, NDIS_HANDLE DriverContext);
typedef SET_OPTIONS(*SET_OPTIONS_HANDLER);
typedef SET_OPTIONS MINIPORT_SET_OPTIONS;

typedef NDIS_STATUS(MINIPORT_INITIALIZE)(NDIS_HANDLE NdisMiniportHandle, NDIS_HANDLE MiniportDriverContext,
                                         struct _NDIS_MINIPORT_INIT_PARAMETERS* MiniportInitParameters);
typedef MINIPORT_INITIALIZE(*MINIPORT_INITIALIZE_HANDLER);

typedef VOID(MINIPORT_HALT)(NDIS_HANDLE MiniportAdapterContext, NDIS_HALT_ACTION HaltAction);
typedef MINIPORT_HALT(*MINIPORT_HALT_HANDLER);

typedef VOID(MINIPORT_UNLOAD)(PDRIVER_OBJECT DriverObject);
typedef MINIPORT_UNLOAD(*MINIPORT_DRIVER_UNLOAD);

typedef NDIS_STATUS(MINIPORT_PAUSE)(NDIS_HANDLE MiniportAdapterContext,
                                    struct _NDIS_MINIPORT_PAUSE_PARAMETERS* PauseParameters);
typedef MINIPORT_PAUSE(*MINIPORT_PAUSE_HANDLER);

typedef NDIS_STATUS(MINIPORT_RESTART)(NDIS_HANDLE MiniportAdapterContext,
                                      struct _NDIS_MINIPORT_RESTART_PARAMETERS* RestartParameters);
typedef MINIPORT_RESTART(*MINIPORT_RESTART_HANDLER);

typedef NDIS_STATUS(MINIPORT_OID_REQUEST)(NDIS_HANDLE MiniportAdapterContext, struct _NDIS_OID_REQUEST* OidRequest);
typedef MINIPORT_OID_REQUEST(*MINIPORT_OID_REQUEST_HANDLER);

typedef VOID(MINIPORT_SEND_NET_BUFFER_LISTS)(NDIS_HANDLE MiniportAdapterContext,
                                             struct _NET_BUFFER_LIST* NetBufferList, NDIS_PORT_NUMBER PortNumber,
                                             ULONG SendFlags);
typedef MINIPORT_SEND_NET_BUFFER_LISTS(*MINIPORT_SEND_NET_BUFFER_LISTS_HANDLER);

typedef VOID(MINIPORT_RETURN_NET_BUFFER_LISTS)(NDIS_HANDLE MiniportAdapterContext,
                                               struct _NET_BUFFER_LIST* NetBufferLists, ULONG ReturnFlags);
typedef MINIPORT_RETURN_NET_BUFFER_LISTS(*MINIPORT_RETURN_NET_BUFFER_LISTS_HANDLER);

typedef VOID(MINIPORT_CANCEL_SEND)(NDIS_HANDLE MiniportAdapterContext, PVOID CancelId);
typedef MINIPORT_CANCEL_SEND(*MINIPORT_CANCEL_SEND_HANDLER);

typedef BOOLEAN(MINIPORT_CHECK_FOR_HANG)(NDIS_HANDLE MiniportAdapterContext);
typedef MINIPORT_CHECK_FOR_HANG(*MINIPORT_CHECK_FOR_HANG_HANDLER);

typedef NDIS_STATUS(MINIPORT_RESET)(NDIS_HANDLE MiniportAdapterContext, PBOOLEAN AddressingReset);
typedef MINIPORT_RESET(*MINIPORT_RESET_HANDLER);

typedef VOID(MINIPORT_DEVICE_PNP_EVENT_NOTIFY)(NDIS_HANDLE MiniportAdapterContext,
                                               struct _NET_DEVICE_PNP_EVENT* NetDevicePnPEvent);
typedef MINIPORT_DEVICE_PNP_EVENT_NOTIFY(*MINIPORT_DEVICE_PNP_EVENT_NOTIFY_HANDLER);

typedef VOID(MINIPORT_SHUTDOWN)(NDIS_HANDLE MiniportAdapterContext, NDIS_SHUTDOWN_ACTION ShutdownAction);
typedef MINIPORT_SHUTDOWN(*MINIPORT_SHUTDOWN_HANDLER);

typedef VOID(MINIPORT_CANCEL_OID_REQUEST)(NDIS_HANDLE MiniportAdapterContext, PVOID RequestId);
typedef MINIPORT_CANCEL_OID_REQUEST(*MINIPORT_CANCEL_OID_REQUEST_HANDLER);

typedef NDIS_STATUS(MINIPORT_DIRECT_OID_REQUEST)(NDIS_HANDLE MiniportAdapterContext,
                                                 struct _NDIS_OID_REQUEST* OidRequest);
typedef MINIPORT_DIRECT_OID_REQUEST(*MINIPORT_DIRECT_OID_REQUEST_HANDLER);

typedef VOID(MINIPORT_CANCEL_DIRECT_OID_REQUEST)(NDIS_HANDLE MiniportAdapterContext, PVOID RequestId);
typedef MINIPORT_CANCEL_DIRECT_OID_REQUEST(*MINIPORT_CANCEL_DIRECT_OID_REQUEST_HANDLER);

typedef NDIS_STATUS(MINIPORT_SYNCHRONOUS_OID_REQUEST)(NDIS_HANDLE MiniportAdapterContext,
                                                      struct _NDIS_OID_REQUEST* OidRequest);
typedef MINIPORT_SYNCHRONOUS_OID_REQUEST(*MINIPORT_SYNCHRONOUS_OID_REQUEST_HANDLER);

// PnP handlers (NdisSetOptionalHandlers from SetOptions).
typedef NDIS_STATUS(MINIPORT_ADD_DEVICE)(NDIS_HANDLE NdisMiniportHandle, NDIS_HANDLE MiniportDriverContext);
typedef MINIPORT_ADD_DEVICE(*MINIPORT_ADD_DEVICE_HANDLER);

typedef VOID(MINIPORT_REMOVE_DEVICE)(NDIS_HANDLE MiniportAddDeviceContext);
typedef MINIPORT_REMOVE_DEVICE(*MINIPORT_REMOVE_DEVICE_HANDLER);

typedef NDIS_STATUS(MINIPORT_FILTER_RESOURCE_REQUIREMENTS)(NDIS_HANDLE MiniportAddDeviceContext, struct _IRP* Irp);
typedef MINIPORT_FILTER_RESOURCE_REQUIREMENTS(*MINIPORT_FILTER_RESOURCE_REQUIREMENTS_HANDLER);

typedef NDIS_STATUS(MINIPORT_START_DEVICE)(NDIS_HANDLE MiniportAddDeviceContext, struct _IRP* Irp);
typedef MINIPORT_START_DEVICE(*MINIPORT_START_DEVICE_HANDLER);

// NDK handlers (NdisSetOptionalHandlers from SetOptions, NDIS 6.30 and later).
typedef NDIS_STATUS(MINIPORT_OPEN_NDK_ADAPTER)(NDIS_HANDLE MiniportAdapterContext,
                                               struct _NDIS_OID_REQUEST* OidRequest,
                                               struct _NDK_ADAPTER** NdkAdapter);
typedef MINIPORT_OPEN_NDK_ADAPTER(*MINIPORT_OPEN_NDK_ADAPTER_HANDLER);

typedef VOID(MINIPORT_CLOSE_NDK_ADAPTER)(NDIS_HANDLE MiniportAdapterContext, struct _NDK_ADAPTER* NdkAdapter);
typedef MINIPORT_CLOSE_NDK_ADAPTER(*MINIPORT_CLOSE_NDK_ADAPTER_HANDLER);

// ---------------------------------------------------------------- characteristics
typedef struct _NDIS_MINIPORT_DRIVER_CHARACTERISTICS {
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS
    UCHAR MajorNdisVersion;
    UCHAR MinorNdisVersion;
    UCHAR MajorDriverVersion;
    UCHAR MinorDriverVersion;
    ULONG Flags;
    SET_OPTIONS_HANDLER SetOptionsHandler;
    MINIPORT_INITIALIZE_HANDLER InitializeHandlerEx;
    MINIPORT_HALT_HANDLER HaltHandlerEx;
    MINIPORT_DRIVER_UNLOAD UnloadHandler;
    MINIPORT_PAUSE_HANDLER PauseHandler;
    MINIPORT_RESTART_HANDLER RestartHandler;
    MINIPORT_OID_REQUEST_HANDLER OidRequestHandler;
    MINIPORT_SEND_NET_BUFFER_LISTS_HANDLER SendNetBufferListsHandler;
    MINIPORT_RETURN_NET_BUFFER_LISTS_HANDLER ReturnNetBufferListsHandler;
    MINIPORT_CANCEL_SEND_HANDLER CancelSendHandler;
    MINIPORT_CHECK_FOR_HANG_HANDLER CheckForHangHandlerEx;
    MINIPORT_RESET_HANDLER ResetHandlerEx;
    MINIPORT_DEVICE_PNP_EVENT_NOTIFY_HANDLER DevicePnPEventNotifyHandler;
    MINIPORT_SHUTDOWN_HANDLER ShutdownHandlerEx;
    MINIPORT_CANCEL_OID_REQUEST_HANDLER CancelOidRequestHandler;
    // revision 2 (NDIS 6.1 and later)
    MINIPORT_DIRECT_OID_REQUEST_HANDLER DirectOidRequestHandler;
    MINIPORT_CANCEL_DIRECT_OID_REQUEST_HANDLER CancelDirectOidRequestHandler;
    // revision 3 (NDIS 6.80 and later)
    MINIPORT_SYNCHRONOUS_OID_REQUEST_HANDLER SynchronousOidRequestHandler;
} NDIS_MINIPORT_DRIVER_CHARACTERISTICS, *PNDIS_MINIPORT_DRIVER_CHARACTERISTICS;

#define NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1 1
#define NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2 2
#define NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_3 3
#define NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1 \
    RTL_SIZEOF_THROUGH_FIELD(NDIS_MINIPORT_DRIVER_CHARACTERISTICS, CancelOidRequestHandler)
#define NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2 \
    RTL_SIZEOF_THROUGH_FIELD(NDIS_MINIPORT_DRIVER_CHARACTERISTICS, CancelDirectOidRequestHandler)
#define NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_3 \
    RTL_SIZEOF_THROUGH_FIELD(NDIS_MINIPORT_DRIVER_CHARACTERISTICS, SynchronousOidRequestHandler)

// The header of every optional-handler record given to NdisSetOptionalHandlers.
typedef struct _NDIS_DRIVER_OPTIONAL_HANDLERS {
    NDIS_OBJECT_HEADER Header;
} NDIS_DRIVER_OPTIONAL_HANDLERS, *PNDIS_DRIVER_OPTIONAL_HANDLERS;

// The declared size runs through Flags (44 bytes); the structure itself is
// padded to 48 by the pointer alignment.
typedef struct _NDIS_MINIPORT_PNP_CHARACTERISTICS {
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_MINIPORT_PNP_CHARACTERISTICS
    MINIPORT_ADD_DEVICE_HANDLER MiniportAddDeviceHandler;
    MINIPORT_REMOVE_DEVICE_HANDLER MiniportRemoveDeviceHandler;
    MINIPORT_FILTER_RESOURCE_REQUIREMENTS_HANDLER MiniportFilterResourceRequirementsHandler;
    MINIPORT_START_DEVICE_HANDLER MiniportStartDeviceHandler;
    ULONG Flags;
} NDIS_MINIPORT_PNP_CHARACTERISTICS, *PNDIS_MINIPORT_PNP_CHARACTERISTICS;

#define NDIS_MINIPORT_PNP_CHARACTERISTICS_REVISION_1 1
#define NDIS_SIZEOF_MINIPORT_PNP_CHARACTERISTICS_REVISION_1 \
    RTL_SIZEOF_THROUGH_FIELD(NDIS_MINIPORT_PNP_CHARACTERISTICS, Flags)

typedef struct _NDIS_MINIPORT_NDK_CHARACTERISTICS {
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_MINIPORT_NDK_CHARACTERISTICS
    MINIPORT_OPEN_NDK_ADAPTER_HANDLER OpenNdkAdapterHandler;
    MINIPORT_CLOSE_NDK_ADAPTER_HANDLER CloseNdkAdapterHandler;
} NDIS_MINIPORT_NDK_CHARACTERISTICS, *PNDIS_MINIPORT_NDK_CHARACTERISTICS;

#define NDIS_MINIPORT_NDK_CHARACTERISTICS_REVISION_1 1
#define NDIS_SIZEOF_MINIPORT_NDK_CHARACTERISTICS_REVISION_1 \
    RTL_SIZEOF_THROUGH_FIELD(NDIS_MINIPORT_NDK_CHARACTERISTICS, CloseNdkAdapterHandler)

#ifdef __cplusplus
#define KORVU_NDIS_MINIPORT_ASSERT static_assert
#else
#define KORVU_NDIS_MINIPORT_ASSERT _Static_assert
#endif
KORVU_NDIS_MINIPORT_ASSERT(NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1 == 136,
                           "miniport characteristics revision 1");
KORVU_NDIS_MINIPORT_ASSERT(NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2 == 152,
                           "miniport characteristics revision 2");
KORVU_NDIS_MINIPORT_ASSERT(NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_3 == 160,
                           "miniport characteristics revision 3");
KORVU_NDIS_MINIPORT_ASSERT(sizeof(NDIS_MINIPORT_DRIVER_CHARACTERISTICS) == 160, "miniport characteristics");
KORVU_NDIS_MINIPORT_ASSERT(FIELD_OFFSET(NDIS_MINIPORT_DRIVER_CHARACTERISTICS, SetOptionsHandler) == 16,
                           "miniport characteristics handlers");
KORVU_NDIS_MINIPORT_ASSERT(NDIS_SIZEOF_MINIPORT_PNP_CHARACTERISTICS_REVISION_1 == 44, "PnP characteristics");
KORVU_NDIS_MINIPORT_ASSERT(NDIS_SIZEOF_MINIPORT_NDK_CHARACTERISTICS_REVISION_1 == 24, "NDK characteristics");
#undef KORVU_NDIS_MINIPORT_ASSERT

KORVU_EXTERN_C_BEGIN

// The running NDIS version: major << 16 | minor.
UINT NdisGetVersion(VOID);

// Registers the miniport driver: checks the characteristics against the NDIS
// version they ask for, keeps a copy of them (as far as their header's size),
// calls the SetOptions handler and, when everything succeeded, returns the
// miniport driver handle. PASSIVE_LEVEL.
NDIS_STATUS NdisMRegisterMiniportDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath,
                                        NDIS_HANDLE MiniportDriverContext,
                                        PNDIS_MINIPORT_DRIVER_CHARACTERISTICS MiniportDriverCharacteristics,
                                        PNDIS_HANDLE NdisMiniportDriverHandle);
VOID NdisMDeregisterMiniportDriver(NDIS_HANDLE NdisMiniportDriverHandle);

// Adds PnP or NDK handlers; only from the SetOptions handler, with the handle
// NDIS passed to it.
NDIS_STATUS NdisSetOptionalHandlers(NDIS_HANDLE NdisHandle, PNDIS_DRIVER_OPTIONAL_HANDLERS OptionalHandlers);

KORVU_EXTERN_C_END

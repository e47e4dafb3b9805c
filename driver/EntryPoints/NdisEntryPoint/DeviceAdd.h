// Device add and interrupt resource filtering: the PnP handlers that prepare
// a device before NDIS initialises an adapter on it. AddDevice builds the
// device's DeviceResourceContext (its configuration objects, processor
// information and interrupt plan) and numbers the device;
// FilterResourceRequirements rewrites the device's resource requirements so
// that it gets the planned MSI-X messages, each bound to its processor;
// RemoveDevice frees what AddDevice built; StartDevice does nothing.
#pragma once

#include <ndis.h>
#include <ndis/ndis_pnp.h>

#include "DeviceResourceContext.h"

// Opens the device's configuration, builds the SR-IOV (from NDIS 6.30), VMQ,
// RSS and RDMA configuration objects and the device record over them, and
// closes the configuration. STATUS_UNSUCCESSFUL, with nothing left, when a
// step fails.
NTSTATUS CreateDeviceResourceContext(NDIS_HANDLE miniportHandle, DeviceResourceContext** context);

// Destroys the record and frees it; nothing for NULL.
VOID DestroyDeviceResourceContext(DeviceResourceContext* context);

// The body of MiniportFilterResourceRequirements. Always STATUS_SUCCESS: the
// outcome goes into the device record (and into the IRP's status once the
// plan is made), where the following InitializeEx finds it.
NTSTATUS FilterResourceRequirements(DeviceResourceContext* context, PIRP irp);

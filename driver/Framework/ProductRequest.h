// The product hook of the request component, in the order of its slots. It
// answers every query, set and method first (the last three operations):
// NDIS_STATUS_INVALID_OID lets the framework's own handler run. The others
// serve the diagnostic commands, the supported-OID and GUID lists, the
// feature-flag OIDs and the product's private answers.
#pragma once

#include <ndis.h>
#include <ndis/ndis_oid.h>

#include "OidQueryContext.h"

// The product's bands of the supported-OID list, one (pointer, length in
// bytes) pair per NDIS level; a band above the running NDIS version is
// empty.
struct ProductOidLists {
    const NDIS_OID* Base;
    ULONG BaseLength;
    const NDIS_OID* Ndis630;
    ULONG Ndis630Length;
    const NDIS_OID* Ndis650;
    ULONG Ndis650Length;
    const NDIS_OID* Ndis660;
    ULONG Ndis660Length;
    const NDIS_OID* Ndis682;
    ULONG Ndis682Length;
};

class ProductRequest {
public:
    virtual ~ProductRequest() = default;
    // Diagnostic command 32: stages a chunk of a section.
    virtual NTSTATUS ExecuteUploadSectionCommand(const UCHAR* parameters, ULONG length) = 0;
    // Diagnostic command 34: firmware data into the buffer.
    virtual NTSTATUS ExecuteFirmwareDump(PVOID buffer, ULONG room, PULONG written) = 0;
    virtual void GetOidLists(ProductOidLists* lists) = 0;
    // The product's GUID entries and their length in bytes.
    virtual const NDIS_GUID* GetGuidList(PULONG length) = 0;
    // The product's bits of a feature-flag word.
    virtual void AddFeatureFlags(PNDIS_OID_REQUEST request, PULONG word) = 0;
    virtual NTSTATUS ReadIndexedRegister(PVOID buffer, ULONG length) = 0;
    virtual ULONG Reserved() = 0;
    virtual NTSTATUS SetFirmwareLogConfig(const UCHAR* parameters, ULONG length) = 0;
    virtual NTSTATUS GetFirmwareLogConfig(PVOID buffer, ULONG room, PULONG written) = 0;
    virtual NTSTATUS EnableFirmwareLogging(const UCHAR* parameters, ULONG length) = 0;
    virtual NTSTATUS DisableFirmwareLogging() = 0;
    virtual NTSTATUS SetFirmwareLogGroupLevel(const UCHAR* parameters, ULONG length) = 0;
    virtual NTSTATUS GetFirmwareLogGroupModules(PVOID buffer, ULONG room, PULONG written) = 0;
    virtual NTSTATUS ValidateDiagnosticCommand(ULONG command, ULONG version, ULONG parameterLength) = 0;
    virtual NTSTATUS ExecuteAdapterInfoCommand(PVOID buffer, ULONG room, PULONG written) = 0;
    virtual NTSTATUS QueryPrivateBlock14(PVOID buffer) = 0;
    virtual NTSTATUS ReadNvmPortValue(PVOID buffer, ULONG length) = 0;
    virtual NTSTATUS GetLinkStatusSummary(PVOID buffer, ULONG length) = 0;
    virtual void OnMulticastListChanged(const UCHAR* addresses, ULONG count) = 0;
    virtual void QueryPrivateBlock72(PVOID buffer) = 0;
    virtual NDIS_STATUS QueryOid(OidQueryContext& context) = 0;
    virtual NDIS_STATUS SetOid(PNDIS_OID_REQUEST request, PVOID buffer, ULONG length, UINT& bytesRead,
                               UINT& bytesNeeded) = 0;
    virtual NDIS_STATUS MethodOid(PNDIS_OID_REQUEST request) = 0;
};

// The product hook of the OID requests: it answers every query, set and
// method first; an OID it does not serve it answers NDIS_STATUS_INVALID_OID,
// and the framework's handler runs. Its bands of the supported-OID list and
// its GUID entries are part of the driver; its OIDs, the diagnostic
// commands and the private answers are not yet: each of those operations
// is a stand-in that says so and answers STATUS_NOT_SUPPORTED.
#pragma once

#include <ndis.h>
#include <ndis/ndis_oid.h>

#include "ProductRequest.h"

class AdapterContext;

class ProductRequestQel : public ProductRequest {
public:
    // The product's GUID entries.
    static constexpr ULONG kGuidCount = 12;

    explicit ProductRequestQel(AdapterContext* adapter) : m_adapter(adapter) {}
    ~ProductRequestQel() override = default;

    ProductRequestQel(const ProductRequestQel&) = delete;
    ProductRequestQel& operator=(const ProductRequestQel&) = delete;

    NTSTATUS ExecuteUploadSectionCommand(const UCHAR* parameters, ULONG length) override { return StandIn("ExecuteUploadSectionCommand"); }
    NTSTATUS ExecuteFirmwareDump(PVOID buffer, ULONG room, PULONG written) override { return StandIn("ExecuteFirmwareDump"); }
    void GetOidLists(ProductOidLists* lists) override { FillOidLists(lists); }
    const NDIS_GUID* GetGuidList(PULONG length) override { return GuidTable(length); }
    void AddFeatureFlags(PNDIS_OID_REQUEST request, PULONG word) override { StandIn("AddFeatureFlags"); }
    NTSTATUS ReadIndexedRegister(PVOID buffer, ULONG length) override { return StandIn("ReadIndexedRegister"); }
    ULONG Reserved() override { return 0; }
    NTSTATUS SetFirmwareLogConfig(const UCHAR* parameters, ULONG length) override { return StandIn("SetFirmwareLogConfig"); }
    NTSTATUS GetFirmwareLogConfig(PVOID buffer, ULONG room, PULONG written) override { return StandIn("GetFirmwareLogConfig"); }
    NTSTATUS EnableFirmwareLogging(const UCHAR* parameters, ULONG length) override { return StandIn("EnableFirmwareLogging"); }
    NTSTATUS DisableFirmwareLogging() override { return StandIn("DisableFirmwareLogging"); }
    NTSTATUS SetFirmwareLogGroupLevel(const UCHAR* parameters, ULONG length) override { return StandIn("SetFirmwareLogGroupLevel"); }
    NTSTATUS GetFirmwareLogGroupModules(PVOID buffer, ULONG room, PULONG written) override { return StandIn("GetFirmwareLogGroupModules"); }
    NTSTATUS ValidateDiagnosticCommand(ULONG command, ULONG version, ULONG parameterLength) override { return StandIn("ValidateDiagnosticCommand"); }
    NTSTATUS ExecuteAdapterInfoCommand(PVOID buffer, ULONG room, PULONG written) override { return StandIn("ExecuteAdapterInfoCommand"); }
    NTSTATUS QueryPrivateBlock14(PVOID buffer) override { return StandIn("QueryPrivateBlock14"); }
    NTSTATUS ReadNvmPortValue(PVOID buffer, ULONG length) override { return StandIn("ReadNvmPortValue"); }
    NTSTATUS GetLinkStatusSummary(PVOID buffer, ULONG length) override { return StandIn("GetLinkStatusSummary"); }
    // The product keeps nothing of the multicast list.
    void OnMulticastListChanged(const UCHAR* addresses, ULONG count) override {}
    void QueryPrivateBlock72(PVOID buffer) override { StandIn("QueryPrivateBlock72"); }
    NDIS_STATUS QueryOid(OidQueryContext& context) override { return NDIS_STATUS_INVALID_OID; }
    NDIS_STATUS SetOid(PNDIS_OID_REQUEST request, PVOID buffer, ULONG length, UINT& bytesRead,
                       UINT& bytesNeeded) override
    {
        return NDIS_STATUS_INVALID_OID;
    }
    NDIS_STATUS MethodOid(PNDIS_OID_REQUEST request) override { return NDIS_STATUS_INVALID_OID; }

private:
    // (The virtual operations are inline: the class has no key function, so
    // that code built with type information can derive from it.)
    static void FillOidLists(ProductOidLists* lists);
    static const NDIS_GUID* GuidTable(PULONG length);
    // Traces that the operation is not in the driver yet.
    NTSTATUS StandIn(const char* operation) const;

    AdapterContext* m_adapter;
};

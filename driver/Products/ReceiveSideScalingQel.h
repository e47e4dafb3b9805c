// The product's RSS object: the lookup tables of a VSI or of the physical
// function, the hash key of a VSI and the fields the device hashes per flow
// type, through the hardware layer; the hash of a received packet from its
// write-back; the table sizes and the legacy mode.
#pragma once

#include <ndis.h>

#include "ReceiveSideScaling.h"

class VirtualStationInterfaceData;

class ReceiveSideScalingQel : public ReceiveSideScaling {
public:
    // The write-back format and status bit of a packet with a hash.
    static constexpr UCHAR kHashProfile = 2;
    static constexpr USHORT kHashValidStatus = 0x1000;
    // The default hash-type set of a new vPort (the VF encoding).
    static constexpr ULONG64 kDefaultVPortHashTypes = 0x7F9FE0000000ull;
    // Hash-field sets (addresses and ports of one flow type).
    static constexpr ULONG64 kHashIpv4 = 0x1800;
    static constexpr ULONG64 kHashIpv6 = 0x6000;
    static constexpr ULONG64 kHashTcpPorts = 0x18000;
    static constexpr ULONG64 kHashUdpPorts = 0x60000;
    static constexpr ULONG kPfLutEntries = 128;
    static constexpr ULONG kVsiLutEntries = 64;

    explicit ReceiveSideScalingQel(AdapterContext* adapter) : ReceiveSideScaling(adapter) {}
    ~ReceiveSideScalingQel() override = default;

    void InitializeTableSizes() override;
    NTSTATUS SetDefaultHashConfig(DefinedValue<ULONG> vPortId) override;
    ULONG QueryFirst() override { return 1; }
    ULONG GetVPortIndirectionTableSize() override { return kVsiLutEntries; }
    ULONG QuerySecond() override { return 2; }
    BOOLEAN IsLegacyRssMode() override;
    void OnHashKeyProgrammed(DefinedValue<ULONG> vPortId) override {}
    void SetHashTypes(ULONG hashInformation, BOOLEAN fromRss, DefinedValue<ULONG> vPortId) override;
    void ClearIndirectionTable(DefinedValue<ULONG> vPortId) override;
    NTSTATUS SetHashKey(BOOLEAN useStoredKey, DefinedValue<ULONG> vPortId) override;
    void Unused() override {}
    void ProgramIndirectionTable(DefinedValue<ULONG> vPortId) override;
    void ProgramDefaultIndirectionTable(DefinedValue<ULONG> vPortId) override;
    NTSTATUS ProgramPortIndirectionTable(DefinedValue<ULONG> vPortId) override;
    BOOLEAN GetPacketHash(const RxBuffer* buffer, PULONG value, PULONG second, PULONG type) override;

    // The VSI a vPort id names (the main VSI for an undefined id); null,
    // traced and a failed check, when no VSI has a defined id.
    VirtualStationInterfaceData* GetVsi(DefinedValue<ULONG> vPortId);

private:
    // The vPort's own table (type 0, 64 entries) for a vPort other than the
    // default one, else the PF table (type 1, 128 entries).
    BOOLEAN IsOwnTableVPort(DefinedValue<ULONG> vPortId) const;
    // One lookup-table request; the hardware status.
    int SendLut(VirtualStationInterfaceData* vsi, PUCHAR entries, ULONG size, UCHAR type);
};

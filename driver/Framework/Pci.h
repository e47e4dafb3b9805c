// PCI configuration access of an adapter: reads what the driver needs of the
// physical function's configuration space through NDIS bus data, matches the
// base address registers with the resources NDIS granted, maps the register
// BAR for the hardware layer, and answers single configuration words.
//
// Every read goes through NdisMGetBusData (PCI_WHICHSPACE_CONFIG) with the
// miniport handle; a read that returns fewer bytes than asked has failed.
#pragma once

#include <ndis.h>
#include <ndis/ndis_pnp.h>

#include "HardwareLayer/qel_hw.h"

class Message;
class SingleRootIoVirtualizationConfiguration;

// One granted range.
struct PciRange {
    PHYSICAL_ADDRESS start;
    ULONG length;
};

// What Pci::Initialize finds.
struct PciRecord {
    static constexpr ULONG kBarCount = 6;

    ULONG bars[kBarCount];  // configuration offsets 0x10 to 0x24
    PciRange registers;     // the memory resource of BAR 0
    PVOID registerBase;     // its mapping, NULL when not mapped
    PciRange secondRange;   // the memory resource of the BAR after BAR 0
    PciRange ioPorts;       // the port resource, when one was granted
    USHORT interruptValue;  // the first 16 bits of the granted interrupt resource's data
    ULONG vfBars[kBarCount];  // the VF BARs of the SR-IOV capability
    BOOLEAN vfBar0Is64Bit;
    BOOLEAN vfMsixBarIs64Bit;
    ULONG vfBar0Size;  // the per-VF sizes of VF BAR 0 and of the VF MSI-X BAR
    ULONG vfMsixBarSize;
};

// The power-management words of the adapter's power settings.
struct PciPowerWords {
    USHORT pmc;    // PM capabilities
    USHORT pmcsr;  // PM control/status
};

class Pci {
public:
    // Configuration-space offsets.
    static constexpr ULONG kVendorIdOffset = 0x00;
    static constexpr ULONG kDeviceIdOffset = 0x02;
    static constexpr ULONG kCommandOffset = 0x04;
    static constexpr ULONG kRevisionIdOffset = 0x08;
    static constexpr ULONG kBar0Offset = 0x10;
    static constexpr ULONG kSubsystemVendorIdOffset = 0x2C;
    static constexpr ULONG kSubsystemIdOffset = 0x2E;
    static constexpr ULONG kCapabilityPointerOffset = 0x34;
    static constexpr ULONG kPmCapabilitiesOffset = 2;   // from the capability
    static constexpr ULONG kPmControlStatusOffset = 4;  // from the capability
    static constexpr ULONG kDiagnosticWordOffset = 0xAC;
    static constexpr ULONG kDefaultVfBarOffset = 0x184;
    static constexpr ULONG kDefaultVfMsixBarIndex = 3;

    struct Settings {
        NDIS_HANDLE miniportHandle;
        qel_hw* hw;                // receives the identity and the register base
        PciPowerWords* power;      // receives PMC and PMCSR; may be NULL
        Message* message;          // the adapter's event log; may be NULL
        ULONG ndisVersion;         // major << 16 | minor
        BOOLEAN vfMiniport;        // the adapter is a VF miniport
        const SingleRootIoVirtualizationConfiguration* sriov;  // may be NULL
        ULONG vfBarOffset;         // of the SR-IOV capability's first VF BAR
        ULONG vfMsixBarIndex;      // the VF BAR of the VF MSI-X tables
    };

    explicit Pci(const Settings& settings);

    // Fills the record from the configuration space and the granted
    // resources and maps BAR 0. STATUS_UNSUCCESSFUL without a record, a
    // short read, no granted resources or no resource for BAR 0; the NDIS
    // status of a failed mapping.
    NTSTATUS Initialize(const CM_PARTIAL_RESOURCE_LIST* grantedResources, PciRecord* record);
    // The SR-IOV settings the VF BARs are read by: the component is built
    // before them, so the adapter hands them over before Initialize.
    void SetSriovConfiguration(const SingleRootIoVirtualizationConfiguration* sriov) { m_settings.sriov = sriov; }

    // The steps of Initialize.
    NTSTATUS ReadDeviceIds();
    NTSTATUS ReadBars(PciRecord* record);
    NTSTATUS ReadPmCapability();
    NTSTATUS ReadPmControlStatus();
    NTSTATUS ParseResources(const CM_PARTIAL_RESOURCE_LIST* grantedResources, PciRecord* record);
    // BAR 0's address (flags cleared, high half from BAR 1 when BAR 0 is
    // 64-bit) and the address of the BAR after it (BAR 1, or BAR 2 after a
    // 64-bit BAR 0).
    static void GetBarAddresses(const PciRecord& record, ULONG64* bar0, ULONG64* following);
    // Takes the port, interrupt and memory resources that belong to the
    // record; a memory resource matches a BAR by its full 64-bit start.
    static void MatchResources(const CM_PARTIAL_RESOURCE_LIST* grantedResources, ULONG64 bar0, ULONG64 following,
                               PciRecord* record);
    NTSTATUS CheckCommandWord();
    NTSTATUS ReadVfBars(PciRecord* record);
    NTSTATUS MapRegisters(PciRecord* record);
    void UnmapRegisters(PciRecord* record);

    // The 16-bit word at `offset`; a short read is the failed check "FALSE"
    // and gives 0.
    USHORT ReadConfigWord(ULONG offset);
    // The word at 0xAC into buffer; STATUS_UNSUCCESSFUL when fewer than 2
    // bytes were read (or the buffer has no room for them).
    NTSTATUS ReadConfigWord172(PVOID buffer, ULONG length);

private:
    // The event-log entry of registers that could not be mapped.
    void LogMappingFailed();
    // TRUE when all `length` bytes were read.
    BOOLEAN Read(ULONG offset, PVOID buffer, ULONG length);

    Settings m_settings;
    USHORT m_capabilityPointer;
};

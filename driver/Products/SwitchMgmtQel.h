// The product's NIC switch management: four switch components, of which the
// first is the port's own switch and the only one used, the switch
// configuration and the resource table read from the firmware, and the
// rebuild of the switch and its VSIs after a device reset.
#pragma once

#include <ndis.h>

#include "SwitchCompQel.h"
#include "SwitchMgmt.h"
#include "Trace.h"

class SwitchMgmtQel : public SwitchMgmt {
public:
    static constexpr ULONG kNumSwitchComps = 4;
    static constexpr ULONG kMaxNumSwitchesSupported = 1;
    // The answer of the resource-allocation command.
    static constexpr ULONG kResourceBytes = 1280;
    // Resource types 0 to kNumResourceTypes - 1 (type 8: VSIs).
    static constexpr ULONG kNumResourceTypes = 49;
    static constexpr USHORT kVsiResourceType = 8;
    static constexpr USHORT kPoolResourceType = 48;
    // NDIS NIC-switch capability bits 0x01, 0x04, 0x08 and 0x10.
    static constexpr ULONG kNicSwitchCapabilities = 0x1D;

    explicit SwitchMgmtQel(AdapterContext* adapter)
        : SwitchMgmt(adapter), m_switchComp{SwitchCompQel(adapter), SwitchCompQel(adapter), SwitchCompQel(adapter),
                                            SwitchCompQel(adapter)}
    {
    }
    ~SwitchMgmtQel() override = default;

    USHORT GetNumGuaranteedVsis() override { return m_guaranteedVsis; }
    // Every VSI in use added again and replayed, each once, listed in switch
    // component 0 (the main VSI refreshes the free-VSI count instead).
    NTSTATUS RebuildAfterReset() override;
    // Component `index` of the four; null (failed check) past the switches
    // supported.
    SwitchCompQel* GetSwitchComp(ULONG index) override;
    NTSTATUS ReadSwitchResources() override;
    ULONG GetMaxNumSwitchesSupported() override { return kMaxNumSwitchesSupported; }
    ULONG GetNicSwitchCapabilities() override { return kNicSwitchCapabilities; }
    BOOLEAN IsNicSwitchSupported() override { return TRUE; }
    // The port's switch id from the firmware's switch configuration.
    NTSTATUS ReadSwitchConfig() override;
    // Index 0, the port's own switch: the main VSI's loopback follows the
    // VEB mode. Another index: a dedicated firmware switch.
    NTSTATUS CreateHwSwitch(ULONG type, ULONG index) override;

    // ---- what the firmware answered
    USHORT GetSwitchId() const { return m_switchId; }
    USHORT GetResourceCount() const { return m_resourceCount; }
    // The guaranteed count of a resource type read (0 for others).
    USHORT GetGuaranteedResources(ULONG type) const { return type < kNumResourceTypes ? m_guaranteed[type] : 0; }
    USHORT GetPoolResourceCapacity() const { return m_poolCapacity; }
    USHORT GetPoolResourceFree() const { return m_poolFree; }

private:
    // Steps of the rebuild for one VSI: added, replayed, its LLDP rules and
    // its place in switch component 0.
    NTSTATUS RebuildVsi(ULONG index);

    SwitchCompQel m_switchComp[kNumSwitchComps];
    USHORT m_resourceCount = 0;
    USHORT m_guaranteed[kNumResourceTypes] = {};
    USHORT m_poolCapacity = 0;
    USHORT m_poolFree = 0;
    USHORT m_switchId = 0;
    USHORT m_guaranteedVsis = 0;
    UCHAR m_resources[kResourceBytes] = {};
};

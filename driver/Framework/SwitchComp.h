// One NIC switch of the adapter: which VSIs are attached to it, how many
// vPort VSIs it has, its traffic classes and its limits.
//
// The switch's creation, limits and deletion belong to the NIC switch
// management; this part keeps the bookkeeping the VSI table relies on.
#pragma once

#include <ndis.h>

class AdapterContext;

class SwitchComp {
public:
    static constexpr ULONG kMaxAttachedVsis = 768;
    static constexpr ULONG kNumTrafficClasses = 8;
    // Characters of the friendly name kept, the terminator's room apart.
    static constexpr ULONG kNameCharacters = NDIS_IF_MAX_STRING_SIZE;

    explicit SwitchComp(AdapterContext* adapter);
    virtual ~SwitchComp() = default;

    SwitchComp(const SwitchComp&) = delete;
    SwitchComp& operator=(const SwitchComp&) = delete;

    // ---- virtual operations
    virtual void ComputeMaxNumVfs() {}
    virtual ULONG GetNumAvailableVsis() { return 0; }
    virtual ULONG GetMaxNumVPorts() { return m_maxNumVPorts; }
    // Every VSI of the table may be a vPort.
    virtual void ComputeMaxNumVPorts() { m_maxNumVPorts = VsiTableSize(); }
    virtual NTSTATUS DeleteSwitch() { return STATUS_SUCCESS; }

    // ---- the limits and what NDIS named the switch
    ULONG GetMaxNumVfs() const { return m_maxNumVfs; }
    void SetMaxNumVfs(ULONG count) { m_maxNumVfs = count; }
    void SetNdisSwitchParameters(ULONG flags, ULONG switchType, ULONG switchId)
    {
        m_ndisFlags = flags;
        m_ndisSwitchType = switchType;
        m_ndisSwitchId = switchId;
    }

    // ---- attached VSIs (entry i holds i while VSI i is attached, else 0)
    void MarkVsiAttached(ULONG vsiIndex);
    void MarkVsiDetached(ULONG vsiIndex);
    USHORT GetAttachedEntry(ULONG vsiIndex) const
    {
        return vsiIndex < kMaxAttachedVsis ? m_attachedVsi[vsiIndex] : static_cast<USHORT>(0);
    }
    ULONG GetNumVsiAttached() const { return m_numVsiAttached; }
    // Detaches every VSI of a non-zero entry, in index order; the first
    // failure ends the walk and is returned.
    NTSTATUS CheckNoVsiAttached();

    // ---- vPort VSIs
    void IncrementVPorts() { m_numVPorts++; }
    void DecrementVPorts();
    ULONG GetNumVPorts() const { return m_numVPorts; }

    // ---- traffic classes
    void SetTcBitmap(UCHAR bitmap)
    {
        m_tcBitmap = bitmap;
        m_enabledTcBitmap = bitmap;
    }
    // One enable word per traffic class: 1 for each bit of the bitmap.
    void SetTcFlags();
    ULONG GetTcEnabled(ULONG trafficClass) const
    {
        return trafficClass < kNumTrafficClasses ? m_tcEnabled[trafficClass] : 0;
    }

    // ---- the friendly name NDIS gave the switch
    // The counted string lies at the start of `bytesAvailable` bytes of the
    // request: at most the name's room and only bytes inside the request are
    // copied, in whole characters.
    void SetName(const NDIS_IF_COUNTED_STRING* name, ULONG bytesAvailable);
    const NDIS_IF_COUNTED_STRING& GetName() const { return m_name; }

protected:
    // The VSI table's size (GetMaxVsiSupport); 0 without a table.
    ULONG VsiTableSize() const;

    AdapterContext* m_adapter;
    ULONG m_numVPorts;
    ULONG m_ndisFlags;
    ULONG m_maxNumVfs;
    ULONG m_maxNumVPorts;
    ULONG m_ndisSwitchType;
    ULONG m_ndisSwitchId;
    NDIS_IF_COUNTED_STRING m_name;
    ULONG m_switchType;
    USHORT m_hwSwitchId;
    ULONG m_switchIndex;
    ULONG m_tcEnabled[kNumTrafficClasses];
    UCHAR m_tcBitmap;
    UCHAR m_enabledTcBitmap;
    // Up to 767 VSIs attach: a count wider than a byte.
    ULONG m_numVsiAttached;
    USHORT m_attachedVsi[kMaxAttachedVsis];
};

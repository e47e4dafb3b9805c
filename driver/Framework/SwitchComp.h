// One NIC switch of the adapter: which VSIs are attached to it, how many
// vPort VSIs it has, its traffic classes and its limits.
//
// The NIC switch management (SwitchMgmt) sets a component up when it creates
// the switch; the product computes the limits and owns the firmware switch.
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
    // The most VFs the device and the configuration allow: the maximum and
    // the device-derived maximum a create-switch request is held to.
    virtual void ComputeMaxNumVfs() {}
    virtual ULONG GetNumAvailableVsis() { return 0; }
    virtual ULONG GetMaxNumVPorts() { return m_maxNumVPorts; }
    // Every VSI of the table may be a vPort.
    virtual void ComputeMaxNumVPorts() { m_maxNumVPorts = VsiTableSize(); }
    virtual NTSTATUS DeleteSwitch() { return STATUS_SUCCESS; }
    // Called with 1 when the switch becomes Active.
    virtual NTSTATUS OnActivate(ULONG active) { return STATUS_SUCCESS; }

    // ---- set up by the switch management
    // A switch created: no vPort, the type, index and traffic classes.
    void Setup(ULONG type, ULONG index, UCHAR tcBitmap);
    ULONG GetSwitchType() const { return m_switchType; }
    ULONG GetSwitchIndex() const { return m_switchIndex; }
    USHORT GetHwSwitchId() const { return m_hwSwitchId; }
    void SetHwSwitchId(USHORT id) { m_hwSwitchId = id; }
    UCHAR GetTcBitmap() const { return m_tcBitmap; }
    UCHAR GetEnabledTcBitmap() const { return m_enabledTcBitmap; }

    // ---- VFs
    ULONG GetMaxNumVfs() const { return m_maxNumVfs; }
    // What ComputeMaxNumVfs found; 0 before it ran.
    ULONG GetDeviceMaxNumVfs() const { return m_deviceMaxNumVfs; }
    // A create-switch request's VF count: refused (STATUS_INVALID_PARAMETER,
    // nothing changed) above the device-derived maximum, else the maximum
    // becomes that count. A later request may ask for more again.
    NTSTATUS SetRequestedNumVfs(ULONG numVfs);

    // ---- what NDIS gave at creation (with the name below)
    void SetNdisParameters(ULONG flags, ULONG switchType, ULONG switchId)
    {
        m_ndisFlags = flags;
        m_ndisSwitchType = switchType;
        m_ndisSwitchId = switchId;
    }
    ULONG GetNdisFlags() const { return m_ndisFlags; }
    ULONG GetNdisSwitchType() const { return m_ndisSwitchType; }
    ULONG GetNdisSwitchId() const { return m_ndisSwitchId; }

    // ---- attached VSIs (entry i holds i while VSI i is attached, else 0)
    // Lists the VSI; a VSI listed already is not counted again, so the count
    // is the number of listed VSIs.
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
    ULONG m_deviceMaxNumVfs;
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

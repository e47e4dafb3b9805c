// The traffic-class map of one VSI: which of the eight traffic classes the
// VSI uses, how many, the lowest, the class of each user priority, and the
// state word the VSI table keeps while it applies a DCB change.
//
// Only the user-priority table is guarded (m_lock, 2000 ms); the data path
// reads it without the lock and sees either the old or the new class of a
// priority. The other fields are written while the VSI is set up or
// reconfigured, which the callers serialise.
#pragma once

#include <ndis.h>

#include "TimedLock.h"

class AdapterContext;
class VirtualStationInterfaceData;

class VsiTrafficClassMap {
public:
    static constexpr ULONG kNumTrafficClasses = 8;
    static constexpr ULONG kNumUserPriorities = 8;
    static constexpr ULONG kLockTimeoutMs = 2000;

    // The reconfiguration state word.
    static constexpr ULONG kReconfigIdle = 0;
    static constexpr ULONG kReconfigRestarted = 1;
    static constexpr ULONG kReconfigPending = 2;
    static constexpr ULONG kReconfigApplying = 3;

    explicit VsiTrafficClassMap(AdapterContext* adapter);
    virtual ~VsiTrafficClassMap() = default;

    VsiTrafficClassMap(const VsiTrafficClassMap&) = delete;
    VsiTrafficClassMap& operator=(const VsiTrafficClassMap&) = delete;

    // The DCB configuration of the port changed: recompute the map. The
    // framework takes a single class, the lowest the DCB component enables.
    virtual void OnTcMapChange() { SetSingleTc(GetDcbEnabledTcBitmap()); }

    void SetOwner(VirtualStationInterfaceData* vsi) { m_vsi = vsi; }
    VirtualStationInterfaceData* GetOwner() const { return m_vsi; }

    // A bitmap of 0 is traced and ignored.
    void SetTcBitmap(UCHAR bitmap);
    // Keeps only the lowest class of the bitmap and sends every priority to it.
    void SetSingleTc(UCHAR bitmap);
    // table[p] is the class of priority p, taken in the priority order.
    void UpdateUpTable(const UCHAR* table);
    void SetUpTc(ULONG priority, ULONG trafficClass);
    void SetTcEnableWords();
    // Forgets the classes and the state word; every priority back to class 0.
    void Clear();

    // ---- lock-free readers (the data path reads GetTcForPriority)
    UCHAR GetTcBitmap() const { return m_tcBitmap; }
    UCHAR GetFirstTc() const { return m_firstTc; }
    USHORT GetTcCount() const { return m_tcCount; }
    UCHAR GetTcForPriority(ULONG priority) const
    {
        return priority < kNumUserPriorities ? m_upTable[priority] : static_cast<UCHAR>(0);
    }
    BOOLEAN IsTcEnabled(ULONG trafficClass) const
    {
        return trafficClass < kNumTrafficClasses && m_tcEnabled[trafficClass] != 0 ? TRUE : FALSE;
    }
    ULONG GetReconfigState() const { return m_reconfigState; }

    // ---- reconfiguration state
    void MarkReconfigPending() { m_reconfigState = kReconfigPending; }
    // 2 -> 3, 1 -> 0, others unchanged; the state before.
    ULONG AdvanceReconfigState();
    void ClearReconfigState() { m_reconfigState = kReconfigIdle; }

    // The lock of the user-priority table (held by a test to show the
    // time-out).
    TimedLock* GetLock() { return &m_lock; }

protected:
    // The enabled-class bitmap of the adapter's DCB component.
    UCHAR GetDcbEnabledTcBitmap() const;

    AdapterContext* m_adapter;
    VirtualStationInterfaceData* m_vsi;
    volatile ULONG m_reconfigState;
    USHORT m_tcCount;
    UCHAR m_tcBitmap;
    UCHAR m_firstTc;
    ULONG m_tcEnabled[kNumTrafficClasses];
    UCHAR m_upTable[kNumUserPriorities];
    UCHAR m_staging[kNumUserPriorities];
    UCHAR m_priorityOrder[kNumUserPriorities];
    TimedLock m_lock;
};

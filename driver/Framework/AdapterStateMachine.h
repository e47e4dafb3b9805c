// The adapter's State component: the adapter's own state and the state NDIS
// has put the miniport in, the reset count, three flags, and the transition
// flag that serialises pause, restart, reset and device power changes. Its
// two virtual operations are NDIS's Pause and Restart.
//
// The state words are plain 32-bit stores, written without a lock and read
// from any IRQL; only the transition flag is guarded (by the spin lock).
// Deferred and periodic work does nothing unless m_adapterState is Running.
#pragma once

#include <ndis.h>
#include <ndis/ndis_adapter.h>

#include "SpinLock.h"

class AdapterContext;
class ProductGeneralQel;

// The adapter's own state (m_adapterState).
struct AdapterState {
    enum : ULONG {
        Removed = 0,
        Stopped = 1,
        StartFailed = 2,
        Failed = 3,
        Resetting = 4,
        Initializing = 5,
        Running = 6,
        ResetRequested = 7,
    };
};

// The state NDIS has put the miniport in (m_ndisState). A test for Paused or
// any later state compares the numbers.
struct NdisState {
    enum : ULONG {
        Halted = 0,
        ShutDown = 1,
        Initializing = 2,
        Paused = 3,
        Pausing = 4,
        Restarting = 5,
        Running = 6,
    };
};

class AdapterStateMachine {
public:
    // BeginTransition sleeps this long between attempts, and gives up once
    // it has slept for the budget.
    static constexpr ULONG kTransitionRetryUs = 100;
    static constexpr ULONG kTransitionBudgetUs = 2000000;

    AdapterStateMachine(AdapterContext* adapter, ProductGeneralQel* productGeneral);
    virtual ~AdapterStateMachine() = default;

    AdapterStateMachine(const AdapterStateMachine&) = delete;
    AdapterStateMachine& operator=(const AdapterStateMachine&) = delete;

    // NDIS's Pause and Restart: hold the transition flag around the
    // adapter's pause or restart. The parameters are not looked at.
    virtual NDIS_STATUS Pause(PNDIS_MINIPORT_PAUSE_PARAMETERS pauseParameters) { return PauseInTransition(); }
    virtual NDIS_STATUS Restart(PNDIS_MINIPORT_RESTART_PARAMETERS restartParameters) { return RestartInTransition(); }

    // Takes the transition flag, sleeping between attempts (PASSIVE_LEVEL);
    // STATUS_UNSUCCESSFUL when it is still held after the budget.
    NTSTATUS BeginTransition();
    void EndTransition();
    BOOLEAN IsInTransition() const { return transitionFlag; }

    ProductGeneralQel* GetProductGeneral() const { return m_productGeneral; }

    ProductGeneralQel* m_productGeneral;
    volatile ULONG m_adapterState;
    volatile ULONG m_ndisState;
    ULONG resetCount;
    BOOLEAN hardwareResetInProgress;
    BOOLEAN internalPause;
    BOOLEAN internalRestart;
    volatile BOOLEAN transitionFlag;

private:
    NDIS_STATUS PauseInTransition();
    NDIS_STATUS RestartInTransition();

    SpinLock m_lock;
    AdapterContext* m_adapter;
};

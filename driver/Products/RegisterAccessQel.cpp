/*
 * Forwards register reads and 32-bit writes to the hardware layer and performs 64-bit writes
 * itself.
 */
#include "RegisterAccessQel.h"

#include "AdapterContext.h"
#include "AdapterStateMachine.h"
#include "HardwareLayer/qel_hw.h"

ULONG RegisterAccessQel::Read32(ULONG offset) { return qel_reg_read32(&m_adapter->m_hw, offset); }

ULONG64 RegisterAccessQel::Read64(ULONG offset) { return qel_reg_read64(&m_adapter->m_hw, offset); }

void RegisterAccessQel::Write32(ULONG offset, ULONG value)
{
    qel_reg_write32(&m_adapter->m_hw, offset, value);
}

void RegisterAccessQel::Write64(ULONG offset, ULONG64 value)
{
    // This store bypasses the hardware layer, so it needs its own test for a removed adapter; a
    // missing state object also drops the write.
    if (m_adapter->State == NULL || m_adapter->State->m_adapterState == AdapterState::Removed) {
        return;
    }
    WRITE_REGISTER_ULONG64(reinterpret_cast<volatile ULONG64*>(m_adapter->m_hw.reg_base + offset), value);
}

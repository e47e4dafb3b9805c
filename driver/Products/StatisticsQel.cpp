#include "StatisticsQel.h"

#include "AdapterContext.h"
#include "Trace.h"
#include "VirtualStationInterfaceData.h"
#include "VirtualStationInterfaceManagement.h"
#include "VsiType.h"
#include "qel_osdep.h"

namespace {

// Where a counter's register lies: per VSI (the main VSI's hardware number),
// per port (the logical port), or fixed.
enum class Scope : UCHAR { Vsi, Port, Fixed };

struct CounterRegister {
    UCHAR index;
    ULONG base;
    Scope scope;
    UCHAR stride;
    BOOLEAN wide;
};

const CounterRegister kCounterRegisters[] = {
    {0, 0x3B0000, Scope::Vsi, 8, TRUE},   {1, 0x3B2000, Scope::Vsi, 8, TRUE},   {2, 0x3B4000, Scope::Vsi, 8, TRUE},
    {3, 0x3B6000, Scope::Vsi, 8, TRUE},   {4, 0x294C04, Scope::Vsi, 4, FALSE},  {5, 0x345000, Scope::Fixed, 0, FALSE},
    {6, 0x300000, Scope::Vsi, 8, TRUE},   {7, 0x30A000, Scope::Vsi, 8, TRUE},   {8, 0x30C000, Scope::Vsi, 8, TRUE},
    {9, 0x30E000, Scope::Vsi, 8, TRUE},   {11, 0x312000, Scope::Vsi, 4, FALSE}, {15, 0x380100, Scope::Port, 8, TRUE},
    {16, 0x3801C0, Scope::Port, 8, TRUE}, {17, 0x380180, Scope::Port, 8, TRUE}, {18, 0x380040, Scope::Port, 8, TRUE},
    {19, 0x380080, Scope::Port, 8, TRUE}, {20, 0x380140, Scope::Port, 8, TRUE}, {21, 0x380280, Scope::Port, 8, TRUE},
    {22, 0x3802C0, Scope::Port, 8, TRUE}, {23, 0x381140, Scope::Port, 8, TRUE}, {24, 0x381180, Scope::Port, 8, TRUE},
    {65, 0x380900, Scope::Port, 8, TRUE}, {66, 0x380940, Scope::Port, 8, TRUE}, {67, 0x380980, Scope::Port, 8, TRUE},
    {68, 0x3809C0, Scope::Port, 8, TRUE}, {69, 0x380A00, Scope::Port, 8, TRUE}, {71, 0x380A40, Scope::Port, 8, TRUE},
    {72, 0x380200, Scope::Port, 8, TRUE}, {73, 0x380AC0, Scope::Port, 8, TRUE}, {74, 0x380240, Scope::Port, 8, TRUE},
    {75, 0x380B00, Scope::Port, 8, TRUE}, {76, 0x380B80, Scope::Port, 8, TRUE}, {77, 0x380BC0, Scope::Port, 8, TRUE},
    {78, 0x380C00, Scope::Port, 8, TRUE}, {79, 0x380C40, Scope::Port, 8, TRUE}, {80, 0x380C80, Scope::Port, 8, TRUE},
    {82, 0x380CC0, Scope::Port, 8, TRUE}, {83, 0x3800C0, Scope::Port, 8, TRUE},
};

// The per-priority groups read into the totals: base + 8 x (8 x p + port).
struct PriorityGroup {
    ULONG base;
    UCHAR firstIndex;
};
const PriorityGroup kPriorityGroups[] = {
    {0x380300, 25},
    {0x380500, Statistics::kPriorityPauseIndex},
    {0x380D40, 41},
    {0x380F40, 49},
};
constexpr ULONG kPortStride = 8;
constexpr ULONG kPriorityStride = 8 * kPortStride;

}  // namespace

void StatisticsQel::Reset()
{
    m_lock.Lock();
    RtlZeroMemory(m_counters, sizeof(m_counters));
    m_lock.Unlock();
    Statistics::Reset();
}

StatisticsQel* StatisticsQel::Snapshot() const { return static_cast<StatisticsQel*>(m_adapter->ProductStatistics); }

BOOLEAN StatisticsQel::GetCounterRegister(ULONG index, PULONG registerOffset, PBOOLEAN wide) const
{
    for (const CounterRegister& entry : kCounterRegisters) {
        if (entry.index != index) {
            continue;
        }
        ULONG unit = 0;
        if (entry.scope == Scope::Vsi) {
            const VirtualStationInterfaceData* vsi =
                m_adapter->VsiMgmt != NULL ? m_adapter->VsiMgmt->GetVsiByIndex(MAIN_VSI_ID) : NULL;
            if (vsi == NULL) {
                return FALSE;
            }
            unit = vsi->GetHwNumber();
        } else if (entry.scope == Scope::Port) {
            const qel_port_info* port = m_adapter->m_hw.port_info;
            if (port == NULL) {
                return FALSE;
            }
            unit = port->logical_port;
        }
        *registerOffset = entry.base + entry.stride * unit;
        *wide = entry.wide;
        return TRUE;
    }
    return FALSE;
}

BOOLEAN StatisticsQel::ReadRegister(ULONG registerOffset, BOOLEAN wide, PULONG64 value) const
{
    qel_hw* hw = &m_adapter->m_hw;
    if (hw->reg_base == NULL || qel_os_device_removed(hw)) {
        return FALSE;
    }
    *value = wide ? qel_reg_read64(hw, registerOffset) : qel_reg_read32(hw, registerOffset);
    // A read that found the device gone answers all ones: not a count.
    return qel_os_device_removed(hw) ? FALSE : TRUE;
}

NTSTATUS StatisticsQel::Update()
{
    StatisticsQel* snapshot = Snapshot();
    if (!QEL_CHECK(snapshot != NULL)) {
        return STATUS_SUCCESS;
    }
    m_lock.Lock();
    for (const CounterRegister& entry : kCounterRegisters) {
        ULONG offset = 0;
        BOOLEAN wide = FALSE;
        ULONG64 value = 0;
        if (GetCounterRegister(entry.index, &offset, &wide) && ReadRegister(offset, wide, &value)) {
            snapshot->m_counters[entry.index] = value;
        }
    }
    const qel_port_info* port = m_adapter->m_hw.port_info;
    if (port != NULL) {
        for (const PriorityGroup& group : kPriorityGroups) {
            for (ULONG priority = 0; priority < kUserPriorities; ++priority) {
                ULONG64 value = 0;
                const ULONG offset = group.base + kPriorityStride * priority + kPortStride * port->logical_port;
                if (ReadRegister(offset, TRUE, &value)) {
                    m_counters[group.firstIndex + priority] = value;
                }
            }
        }
    }
    m_lock.Unlock();
    return STATUS_SUCCESS;
}

ULONG64 StatisticsQel::AccumulateRegister(ULONG index, ULONG registerOffset, BOOLEAN wide)
{
    StatisticsQel* snapshot = Snapshot();
    if (index >= kCounterCount || !QEL_CHECK(snapshot != NULL)) {
        return 0;
    }
    m_lock.Lock();
    ULONG64 value = 0;
    if (ReadRegister(registerOffset, wide, &value)) {
        AccumulateCounter(&snapshot->m_counters[index], &m_counters[index], value, wide);
    }
    const ULONG64 total = m_counters[index];
    m_lock.Unlock();
    return total;
}

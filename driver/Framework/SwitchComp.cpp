#include "SwitchComp.h"

#include <cstddef>

#include "AdapterContext.h"
#include "Trace.h"
#include "VirtualStationInterfaceManagement.h"

SwitchComp::SwitchComp(AdapterContext* adapter)
    : m_adapter(adapter), m_numVPorts(0), m_ndisFlags(0), m_maxNumVfs(0), m_deviceMaxNumVfs(0), m_maxNumVPorts(0),
      m_ndisSwitchType(0), m_ndisSwitchId(0), m_name{}, m_switchType(0), m_hwSwitchId(0),
      m_switchIndex(0), m_tcEnabled{}, m_tcBitmap(0), m_enabledTcBitmap(0), m_numVsiAttached(0), m_attachedVsi{}
{
}

ULONG SwitchComp::VsiTableSize() const
{
    return m_adapter != NULL && m_adapter->VsiMgmt != NULL ? m_adapter->VsiMgmt->GetMaxVsiSupport() : 0;
}

void SwitchComp::MarkVsiAttached(ULONG vsiIndex)
{
    if (!QEL_CHECK(vsiIndex < kMaxAttachedVsis)) {
        return;
    }
    if (m_attachedVsi[vsiIndex] == vsiIndex && vsiIndex != 0) {
        return;
    }
    m_attachedVsi[vsiIndex] = static_cast<USHORT>(vsiIndex);
    m_numVsiAttached++;
}

void SwitchComp::MarkVsiDetached(ULONG vsiIndex)
{
    if (!QEL_CHECK(vsiIndex < kMaxAttachedVsis)) {
        return;
    }
    m_attachedVsi[vsiIndex] = 0;
    if (m_numVsiAttached != 0) {
        m_numVsiAttached--;
    } else {
        QEL_TRACE(TRACE_LEVEL_WARNING, "Switch %u: VSI %u detached with no VSI attached", m_switchIndex, vsiIndex);
    }
}

NTSTATUS SwitchComp::CheckNoVsiAttached()
{
    if (m_adapter == NULL || m_adapter->VsiMgmt == NULL) {
        return STATUS_SUCCESS;
    }
    for (ULONG i = 0; i < kMaxAttachedVsis; ++i) {
        if (m_attachedVsi[i] == 0) {
            continue;
        }
        const NTSTATUS status = m_adapter->VsiMgmt->DetachVsiFromSwitch(m_attachedVsi[i]);
        if (!NT_SUCCESS(status)) {
            QEL_TRACE(TRACE_LEVEL_ERROR, "Switch %u: VSI %u not detached: 0x%08X", m_switchIndex, i, status);
            return status;
        }
    }
    return STATUS_SUCCESS;
}

void SwitchComp::DecrementVPorts()
{
    if (m_numVPorts != 0) {
        m_numVPorts--;
    } else {
        QEL_TRACE(TRACE_LEVEL_WARNING, "Switch %u: vPort count already 0", m_switchIndex);
    }
}

void SwitchComp::SetTcFlags()
{
    for (ULONG tc = 0; tc < kNumTrafficClasses; ++tc) {
        m_tcEnabled[tc] = (m_tcBitmap & (1u << tc)) != 0 ? 1 : 0;
    }
}

void SwitchComp::SetName(const NDIS_IF_COUNTED_STRING* name, ULONG bytesAvailable)
{
    RtlZeroMemory(&m_name, sizeof(m_name));
    constexpr ULONG kStringOffset = offsetof(NDIS_IF_COUNTED_STRING, String);
    if (name == NULL || bytesAvailable < kStringOffset) {
        return;
    }
    ULONG length = name->Length;
    const ULONG room = kNameCharacters * sizeof(WCHAR);
    if (length > room) {
        length = room;
    }
    if (length > bytesAvailable - kStringOffset) {
        length = bytesAvailable - kStringOffset;
    }
    length &= ~static_cast<ULONG>(sizeof(WCHAR) - 1);
    if (length != name->Length) {
        QEL_TRACE(TRACE_LEVEL_WARNING, "Switch %u: friendly name of %u bytes kept as %u bytes", m_switchIndex,
                  static_cast<ULONG>(name->Length), length);
    }
    RtlCopyMemory(m_name.String, name->String, length);
    m_name.Length = static_cast<USHORT>(length);
}

void SwitchComp::Setup(ULONG type, ULONG index, UCHAR tcBitmap)
{
    m_numVPorts = 0;
    m_switchType = type;
    m_switchIndex = index;
    SetTcBitmap(tcBitmap);
    SetTcFlags();
}

NTSTATUS SwitchComp::SetRequestedNumVfs(ULONG numVfs)
{
    if (numVfs > m_deviceMaxNumVfs) {
        QEL_TRACE(TRACE_LEVEL_ERROR, "Switch %u: %u VFs asked, at most %u", m_switchIndex, numVfs, m_deviceMaxNumVfs);
        return STATUS_INVALID_PARAMETER;
    }
    m_maxNumVfs = numVfs;
    return STATUS_SUCCESS;
}

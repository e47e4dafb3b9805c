// The VLAN ids the physical function itself receives on its main VSI: one
// id from "VlanId", or a list of up to 64 from the teaming keyword
// "KorvuVTSVlanID" (a multi-string of decimal numbers). The list holds at
// least one id; the list {0} means untagged frames only.
#pragma once

#include <ndis.h>

#include "ConfigurationEnvironment.h"
#include "RegKeyValue.h"

class VlanIdConfiguration {
public:
    static constexpr ULONG kMaxVlans = 64;
    static constexpr USHORT kMaxVlanId = 4095;
    // Characters of one keyword string that are parsed.
    static constexpr ULONG kStringChars = 19;

    VlanIdConfiguration(const ConfigurationEnvironment* environment, NDIS_HANDLE configHandle);

    // The ids of a keyword's text: `chars` UTF-16 units of strings each ended
    // by a NUL (the last may end with the text). An empty string ends the
    // list; ids above 4095, and numbers too large for 32 bits, are dropped;
    // at most kMaxVlans ids. Returns their count.
    static ULONG ParseVlanStrings(const WCHAR* text, ULONG chars, USHORT list[kMaxVlans]);

    // Copies the list to `buffer` (room for kMaxVlans ids) and its count.
    void GetVlanList(USHORT* buffer, ULONG* count) const;
    // The list's size in bytes (count x 2).
    ULONG GetVlanListSize() const { return static_cast<ULONG>(m_count) * sizeof(USHORT); }
    const USHORT* GetList() const { return m_list; }
    ULONG GetCount() const { return m_count; }
    // The list becomes `ids`; the entries past them read 0.
    void SetList(const USHORT* ids, ULONG count);
    // The first entry becomes `id` (the count stays).
    void SetFirst(USHORT id) { m_list[0] = id; }
    BOOLEAN IsUntaggedOnly() const { return m_count == 1 && m_list[0] == 0 ? TRUE : FALSE; }
    // The "VlanId" keyword as read.
    USHORT GetConfiguredVlanId() const { return m_vlanId.currentValue; }

private:
    // The ids of a string or multi-string keyword; 0 when it is absent or of
    // another type.
    ULONG ReadStringKeyword(const ConfigurationEnvironment* environment, NDIS_HANDLE configHandle,
                            const UNICODE_STRING& keyword, USHORT list[kMaxVlans]);

    RegKeyValueU16 m_vlanId;  // "VlanId"
    USHORT m_list[kMaxVlans];
    USHORT m_count;
};

/*
 * Builds the main VSI's VLAN list at construction from the adapter's configuration and lets it be
 * replaced later through SetList. The constructor starts from the numeric keyword, then
 * ReadStringKeyword fetches the teaming text or, failing that, the first keyword as text, and
 * ParseVlanStrings turns the text into ids. Text that yields ids replaces the number, and with
 * neither the list becomes {0}, so a constructed object has at least one entry.
 */
#include "VlanIdConfiguration.h"

#include "OsalRoutines.h"
#include "ReadRegKey.h"
#include "SystemServices/Synchronization/OsalUtilities.h"
#include "TraceGlue.h"

namespace {

// Digits an id of at most 4095 has once its leading zeros are gone: a
// longer number is out of range whatever its value, also one that does not
// fit 32 bits.
constexpr ULONG kMaxIdDigits = 4;

}  // namespace

VlanIdConfiguration::VlanIdConfiguration(const ConfigurationEnvironment* environment, NDIS_HANDLE configHandle)
    : m_list{}, m_count(0)
{
    const char* traceName = ConfigurationTraceName(environment);
    ReadRegKeyU16(&m_vlanId, environment, configHandle, "VlanId", 0, kMaxVlanId, 0, TRUE, TRUE);
    if (m_vlanId.currentValue != 0) {
        m_list[0] = m_vlanId.currentValue;
        m_count = 1;
    }

    static constexpr OsalRoutineName kTeaming("KorvuVTSVlanID");
    USHORT ids[kMaxVlans] = {};
    ULONG count = ReadStringKeyword(environment, configHandle, kTeaming.AsUnicodeString(), ids);
    if (count == 0) {
        // "VlanId" may also be a number stored as text.
        static constexpr OsalRoutineName kVlanId("VlanId");
        count = ReadStringKeyword(environment, configHandle, kVlanId.AsUnicodeString(), ids);
    } else if (m_vlanId.currentValue != 0) {
        KORVU_TRACE_TAGGED(traceName, TRACE_LEVEL_INFORMATION, KORVU_TRACE_FLAG_INIT,
                           "VlanId %u and the teaming list both set: the teaming list is used",
                           static_cast<ULONG>(m_vlanId.currentValue));
    }
    if (count != 0) {
        SetList(ids, count);
    }
    // IsUntaggedOnly looks for a count of 1 with id 0, so an empty list would not be taken for
    // untagged only.
    if (m_count == 0) {
        KORVU_TRACE_TAGGED(traceName, TRACE_LEVEL_INFORMATION, KORVU_TRACE_FLAG_INIT,
                           "No VLAN configured: untagged frames only");
        m_list[0] = 0;
        m_count = 1;
    }
}

ULONG VlanIdConfiguration::ReadStringKeyword(const ConfigurationEnvironment* environment, NDIS_HANDLE configHandle,
                                             const UNICODE_STRING& keyword, USHORT list[kMaxVlans])
{
    if (configHandle == NULL) {
        return 0;
    }
    // NdisReadConfiguration takes a non-const name, hence the copy of the descriptor; the
    // characters themselves are shared.
    UNICODE_STRING name = keyword;
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    PNDIS_CONFIGURATION_PARAMETER parameter = NULL;
    NdisReadConfiguration(&status, &parameter, configHandle, &name, NdisParameterMultiString);
    if (status != NDIS_STATUS_SUCCESS || parameter == NULL ||
        (parameter->ParameterType != NdisParameterMultiString && parameter->ParameterType != NdisParameterString) ||
        parameter->ParameterData.StringData.Buffer == NULL) {
        KORVU_TRACE_TAGGED(ConfigurationTraceName(environment), TRACE_LEVEL_VERBOSE, KORVU_TRACE_FLAG_INIT,
                           "VLAN keyword not read as text: list unchanged");
        return 0;
    }
    // Length is in bytes while the parser counts characters: 10 bytes are 5.
    return ParseVlanStrings(parameter->ParameterData.StringData.Buffer,
                            parameter->ParameterData.StringData.Length / sizeof(WCHAR), list);
}

ULONG VlanIdConfiguration::ParseVlanStrings(const WCHAR* text, ULONG chars, USHORT list[kMaxVlans])
{
    ULONG count = 0;
    ULONG at = 0;
    while (text != NULL && at < chars && text[at] != 0 && count < kMaxVlans) {
        CHAR narrow[kStringChars + 1];
        ULONG n = 0;
        ULONG significant = 0;
        for (; at < chars && text[at] != 0; ++at) {
            // Characters past kStringChars are not stored but still walked over, so that the next
            // string starts at the right place.
            if (n < kStringChars) {
                const WCHAR c = text[at];
                narrow[n++] = c < 0x80 ? static_cast<CHAR>(c) : '?';
            }
        }
        narrow[n] = '\0';
        ++at;  // the string's terminator
        // The digits ParseDecimalU32 takes, without leading zeros.
        ULONG d = 0;
        while (d < n && narrow[d] == '0') {
            ++d;
        }
        for (; d < n && narrow[d] >= '0' && narrow[d] <= '9'; ++d) {
            ++significant;
        }
        const ULONG value = ParseDecimalU32(narrow);
        // "0005" has one significant digit and gives 5, which is kept; "4096" has four digits but
        // is above kMaxVlanId; "70000000000" falls by its 11 digits, whatever the 32-bit value
        // came out as. A dropped number takes no slot of the list.
        if (significant > kMaxIdDigits || value > kMaxVlanId) {
            continue;
        }
        list[count++] = static_cast<USHORT>(value);
    }
    return count;
}

void VlanIdConfiguration::GetVlanList(USHORT* buffer, ULONG* count) const
{
    if (buffer != NULL) {
        // Copies the m_count entries in use; the rest of `buffer` keeps its contents.
        RtlCopyMemory(buffer, m_list, sizeof(USHORT) * m_count);
    }
    if (count != NULL) {
        *count = m_count;
    }
}

void VlanIdConfiguration::SetList(const USHORT* ids, ULONG count)
{
    if (count > kMaxVlans) {
        count = kMaxVlans;
    }
    // Cleared before the copy, so a shorter list leaves no old ids behind it, and `ids` must not
    // point into m_list.
    RtlZeroMemory(m_list, sizeof(m_list));
    if (ids != NULL && count != 0) {
        RtlCopyMemory(m_list, ids, sizeof(USHORT) * count);
    }
    m_count = static_cast<USHORT>(count);
}

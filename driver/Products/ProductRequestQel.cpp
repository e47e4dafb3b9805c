/*
 * Supplies the product's OID lists, chosen by the running NDIS version, and its table of custom
 * GUIDs. Both are handed out as pointers to constant static arrays, so callers neither free nor
 * change them, and their lengths are in bytes. Operations without an implementation can share one
 * traced failure.
 */
#include "ProductRequestQel.h"

#include "AdapterContext.h"
#include "DriverGlobals.h"
#include "OsalRoutines.h"
#include "TraceGlue.h"

namespace {

// Size given to the method GUIDs below, whose data has no fixed length; the other entries state
// theirs in bytes.
constexpr ULONG kVariableSize = 0xFFFFFFFF;

const NDIS_OID kBaseBand[] = {
    0xFF0207FF, 0xFF0207FD, 0xFF0207FE, 0xFF0207F9, 0xFF0207FC, 0xFF0207FA, 0xFF0207FB, OID_QOS_PARAMETERS,
    0xFF02018D, 0xFF02018A, 0xFF02018B, 0xFF020183, 0xFF020182, 0xFF020160, 0xFF02015F, 0xFF020275,
    0xFF02015C, 0xFF0201A5, 0xFF02015B, OID_802_3_RCV_OVERRUN, 0xFF02014B, 0xFF02014A, 0xFF02013B, 0xFF02013A,
};
const NDIS_OID kNdis630Band[] = {
    OID_GEN_SUPPORTED_LIST, 0xFF020157, OID_NDK_SET_STATE, OID_NDK_STATISTICS, OID_NDK_CONNECTIONS,
    OID_NDK_LOCAL_ENDPOINTS,
};
// The 6.50, 6.60 and 6.82 bands.
const NDIS_OID kLaterBand[] = {OID_GEN_SUPPORTED_LIST};

// The explicit bound matters when editing: a surplus entry fails to compile, but a missing one
// leaves a zeroed entry that GuidTable still counts in its length.
const NDIS_GUID kGuids[ProductRequestQel::kGuidCount] = {
    {{0xF65B2FD5, 0x48DC, 0x4E32, {0xE0, 0x50, 0xD4, 0xB1, 0x57, 0x4D, 0xD0, 0xAE}}, {0xFF0201EB}, 4, fNDIS_GUID_TO_OID},
    {{0x9A9AEDE8, 0xE28A, 0x4ADC, {0x58, 0x62, 0x56, 0xD8, 0x08, 0xD5, 0xB9, 0x94}}, {0xFF0201F3}, 1, fNDIS_GUID_TO_OID},
    {{0x99A375AC, 0xB667, 0x4C00, {0x07, 0x1E, 0xD6, 0xF8, 0x16, 0xBF, 0x03, 0xB8}}, {0xFF020184}, 1, fNDIS_GUID_TO_OID},
    {{0xB4CAAF3F, 0x6B3B, 0x49E1, {0x62, 0xCF, 0x3E, 0xA2, 0x74, 0x5A, 0xB0, 0xC8}}, {0xFF02018A}, 6, fNDIS_GUID_TO_OID},
    {{0x260250C2, 0x8F15, 0x4992, {0x5C, 0x20, 0xBF, 0xC4, 0x59, 0x35, 0xC9, 0x46}}, {0xFF020275}, 2, fNDIS_GUID_TO_OID},
    {{0x618ED749, 0x79C8, 0x4901, {0x05, 0x9B, 0x8E, 0xA3, 0x71, 0x76, 0xC0, 0x39}}, {0xFF02015C}, 4, fNDIS_GUID_TO_OID},
    {{0xFCA6BE6D, 0xB6D6, 0x439B, {0x19, 0x7A, 0x95, 0x59, 0x49, 0xD9, 0x55, 0xCA}}, {0xFF0201A5}, 4, fNDIS_GUID_TO_OID},
    {{0x8BC0C7C9, 0x6ED2, 0x4B01, {0x0A, 0xF7, 0x8F, 0xA2, 0x11, 0xB1, 0x73, 0x93}}, {0xFF02017F}, 11, fNDIS_GUID_TO_OID},
    {{0x7B74562A, 0x4C99, 0x48DC, {0xDA, 0xFD, 0x2E, 0xDC, 0xC6, 0xEC, 0xAC, 0xD1}}, {0xFF02013C}, 37, fNDIS_GUID_TO_OID},
    {{0xCA441975, 0xDEB0, 0x4775, {0xC4, 0x83, 0xBE, 0xD5, 0x4A, 0x22, 0xD9, 0x37}}, {0xFF02014B}, kVariableSize, fNDIS_GUID_METHOD},
    {{0xC3C6D7A3, 0x466F, 0x4E2B, {0x9C, 0x33, 0x28, 0xD6, 0xA6, 0x44, 0x42, 0xB5}}, {0xFF02014A}, kVariableSize, fNDIS_GUID_METHOD},
    {{0x64DF3F9D, 0xAD09, 0x4741, {0x2E, 0xAD, 0xAC, 0xF6, 0x5F, 0xB7, 0x0A, 0x23}}, {0xFF020160}, kVariableSize, fNDIS_GUID_METHOD},
};

}  // namespace

void ProductRequestQel::FillOidLists(ProductOidLists* lists)
{
    // Bands newer than the running NDIS keep this NULL pointer and zero length, which is how a
    // caller can tell that they do not apply.
    RtlZeroMemory(lists, sizeof(*lists));
    const ULONG version = OsalNdisVersion();
    lists->Base = kBaseBand;
    // A byte length, not a count: 24 OIDs of 4 bytes give 96.
    lists->BaseLength = sizeof(kBaseBand);
    // The version tests are cumulative, not exclusive. On NDIS 6.60 the base, 6.30, 6.50 and 6.60
    // bands are filled and only the 6.82 one stays empty.
    if (version >= kNdisVersion630) {
        lists->Ndis630 = kNdis630Band;
        lists->Ndis630Length = sizeof(kNdis630Band);
    }
    if (version >= kNdisVersion650) {
        // The later bands share one array, so an OID added to it appears in each of them at once.
        lists->Ndis650 = kLaterBand;
        lists->Ndis650Length = sizeof(kLaterBand);
    }
    if (version >= kNdisVersion660) {
        lists->Ndis660 = kLaterBand;
        lists->Ndis660Length = sizeof(kLaterBand);
    }
    if (version >= kNdisVersion682) {
        lists->Ndis682 = kLaterBand;
        lists->Ndis682Length = sizeof(kLaterBand);
    }
}

const NDIS_GUID* ProductRequestQel::GuidTable(PULONG length)
{
    *length = sizeof(kGuids);
    return kGuids;
}

// Changes no state: it traces the operation's name, which must be a terminated string, and returns
// the failure for the caller to pass on.
NTSTATUS ProductRequestQel::StandIn(const char* operation) const
{
    // A hook built without an adapter can still trace, under a NULL name.
    KORVU_TRACE_TAGGED(m_adapter != NULL ? m_adapter->GetTraceName() : NULL, TRACE_LEVEL_WARNING,
                       KORVU_TRACE_FLAG_GENERAL, "ProductRequestQel::%s: stand-in", operation);
    return STATUS_NOT_SUPPORTED;
}


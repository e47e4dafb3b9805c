/*
 * Turns RSS settings into hardware-layer requests for one VSI: the fields to hash, the key, and
 * the lookup table that maps hash buckets to queues. The programming methods find their VSI from a
 * vPort id through GetVsi and give up when there is none. Tables are built in a temporary buffer,
 * one byte per entry, by repeating a shorter sequence until the table is full. In the receive
 * direction, GetPacketHash reads the device's hash out of a packet's write-back and names its NDIS
 * hash type from the parse flags, so the packet must have been parsed first.
 */
#include "ReceiveSideScalingQel.h"

#include "AdapterContext.h"
#include "DriverGlobals.h"
#include "HardwareLayer/qel_flow.h"
#include "HardwareLayer/qel_rss.h"
#include "OsalMemory.h"
#include "QueuePairMgmt.h"
#include "ReceiveSideScalingConfiguration.h"
#include "RxBuffer.h"
#include "Trace.h"
#include "VirtualStationInterfaceData.h"
#include "VirtualStationInterfaceManagement.h"
#include "VirtualStationInterfaceQueues.h"
#include "VmqConfiguration.h"

namespace {

// Write-back offsets.
constexpr ULONG kWbFormat = 0;
constexpr ULONG kWbStatus = 8;
constexpr ULONG kWbHash = 12;

USHORT ReadU16(const UCHAR* bytes, ULONG at) { return static_cast<USHORT>(bytes[at] | (bytes[at + 1] << 8)); }

// Assembles a little-endian value byte by byte, so the offset needs no alignment: 78 56 34 12
// gives 0x12345678. The casts come before the shifts because a byte of 0x80 or more shifted by 24
// would not fit a signed int.
ULONG ReadU32(const UCHAR* bytes, ULONG at)
{
    return static_cast<ULONG>(bytes[at]) | (static_cast<ULONG>(bytes[at + 1]) << 8) |
           (static_cast<ULONG>(bytes[at + 2]) << 16) | (static_cast<ULONG>(bytes[at + 3]) << 24);
}

}  // namespace

// The default vPort is looked up like any other and falls back to the main VSI only when no VSI
// carries its id. Callers must handle null, which also comes back, untraced, while the adapter has
// no VSI management.
VirtualStationInterfaceData* ReceiveSideScalingQel::GetVsi(DefinedValue<ULONG> vPortId)
{
    VirtualStationInterfaceManagement* vsis = m_adapter->VsiMgmt;
    if (vsis == NULL) {
        return NULL;
    }
    if (!vPortId.Defined()) {
        return vsis->GetVsi(MAIN_VSI_ID);
    }
    VirtualStationInterfaceData* vsi = vsis->FindVsiByVPortId(vPortId.Value());
    if (vsi == NULL) {
        if (vPortId.Value() == NDIS_DEFAULT_VPORT_ID) {
            return vsis->GetVsi(MAIN_VSI_ID);
        }
        QEL_TRACE(TRACE_LEVEL_ERROR, "RSS: no VSI has vPort %u", vPortId.Value());
        QEL_CHECK(FALSE);
    }
    return vsi;
}

// An undefined id counts as the default vPort here, matching GetVsi, which sends it to the main
// VSI. The answer picks both the table size and the table type, and the two must stay paired: 64
// entries with the VSI type, 128 with the PF type.
BOOLEAN ReceiveSideScalingQel::IsOwnTableVPort(DefinedValue<ULONG> vPortId) const
{
    return vPortId.Defined() && vPortId.Value() != NDIS_DEFAULT_VPORT_ID ? TRUE : FALSE;
}

void ReceiveSideScalingQel::InitializeTableSizes()
{
    m_defaultParams.MaxIndirectionTableSize = kPfLutEntries;
    // With VMQ on, a vPort is offered 64 entries, the size of a VSI's own table; otherwise it may
    // use the full 128 of the PF table.
    const BOOLEAN vmq = m_adapter->VmqConfiguration != NULL && m_adapter->VmqConfiguration->IsVmqEnabled();
    m_defaultParams.VPortIndirectionTableSize = vmq ? kVsiLutEntries : kPfLutEntries;
}

BOOLEAN ReceiveSideScalingQel::IsLegacyRssMode() { return DriverNdisVersion() < kNdisVersion680 ? TRUE : FALSE; }

// The request only borrows the caller's buffer, which must hold at least size entries until the
// call returns. A refusal is traced and checked here, so callers in this class drop the result.
int ReceiveSideScalingQel::SendLut(VirtualStationInterfaceData* vsi, PUCHAR entries, ULONG size, UCHAR type)
{
    qel_rss_lut_params request = {};
    request.vsi_handle = vsi->GetIndex();
    request.lut_size = static_cast<uint16_t>(size);
    request.lut_type = type;
    request.lut = entries;
    const int ret = qel_set_rss_lut(&m_adapter->m_hw, &request);
    if (ret != 0) {
        QEL_TRACE(TRACE_LEVEL_ERROR, "RSS: lookup table of VSI %u (number %u), %u entries, type %u refused: %d",
                  vsi->GetIndex(), vsi->GetHwNumber(), size, type, ret);
        QEL_CHECK(FALSE);
    }
    return ret;
}

// Builds one field set per flow type first and then sends them one by one. For example,
// NDIS_HASH_TCP_IPV4 becomes 0x1800 | 0x18000 = 0x19800, the IPv4 addresses plus the TCP ports.
void ReceiveSideScalingQel::SetHashTypes(ULONG hashInformation, BOOLEAN fromRss, DefinedValue<ULONG> vPortId)
{
    VirtualStationInterfaceData* vsi = GetVsi(vPortId);
    if (vsi == NULL) {
        QEL_TRACE(TRACE_LEVEL_WARNING, "RSS: hash types of a vPort without VSI not programmed");
        return;
    }
    const BOOLEAN v680 = DriverNdisVersion() >= kNdisVersion680 ? TRUE : FALSE;
    // At most six sets are used in either NDIS mode, so eight slots suffice; a new flow type must
    // keep count within the array.
    ULONG64 sets[8] = {};
    ULONG count = 0;
    if ((hashInformation & NDIS_HASH_IPV4) != 0) {
        sets[count++] = kHashIpv4;
    }
    if ((hashInformation & NDIS_HASH_TCP_IPV4) != 0) {
        sets[count++] = kHashIpv4 | kHashTcpPorts;
        // Before NDIS 6.80 the UDP hash bits are not consulted, so UDP follows the TCP setting of
        // the same IP version. From 6.80 on, UDP has its own bits, tested below.
        if (!v680) {
            sets[count++] = kHashIpv4 | kHashUdpPorts;
        }
    }
    if ((hashInformation & NDIS_HASH_IPV6) != 0) {
        sets[count++] = kHashIpv6;
    }
    if ((hashInformation & NDIS_HASH_TCP_IPV6) != 0) {
        sets[count++] = kHashIpv6 | kHashTcpPorts;
        if (!v680) {
            sets[count++] = kHashIpv6 | kHashUdpPorts;
        }
    }
    if (v680 && (hashInformation & NDIS_HASH_UDP_IPV4) != 0) {
        sets[count++] = kHashIpv4 | kHashUdpPorts;
    }
    if (v680 && (hashInformation & NDIS_HASH_UDP_IPV6) != 0) {
        sets[count++] = kHashIpv6 | kHashUdpPorts;
    }
    for (ULONG i = 0; i < count; ++i) {
        qel_rss_cfg configuration = {};
        configuration.addl_hdrs = 0;
        configuration.hash_flds = sets[i];
        configuration.hdr_type = QEL_RSS_ANY_HEADERS;
        const int ret = qel_rss_add_hash_cfg(&m_adapter->m_hw, vsi->GetIndex(), &configuration);
        if (ret != 0) {
            QEL_TRACE(TRACE_LEVEL_ERROR, "RSS: hash fields 0x%llX of VSI %u (number %u) refused: %d",
                      static_cast<unsigned long long>(sets[i]), vsi->GetIndex(), vsi->GetHwNumber(), ret);
            QEL_CHECK(FALSE);
            // The first refusal ends the loop; sets accepted before it are not taken back here.
            return;
        }
    }
}

void ReceiveSideScalingQel::ClearIndirectionTable(DefinedValue<ULONG> vPortId)
{
    VirtualStationInterfaceData* vsi = GetVsi(vPortId);
    if (vsi == NULL) {
        return;
    }
    // A vPort of its own clears its own table, never the PF's spread.
    UCHAR entries[kPfLutEntries] = {};
    if (IsOwnTableVPort(vPortId)) {
        (void)SendLut(vsi, entries, kVsiLutEntries, QEL_RSS_LUT_TYPE_VSI);
    } else {
        (void)SendLut(vsi, entries, kPfLutEntries, QEL_RSS_LUT_TYPE_PF);
    }
}

NTSTATUS ReceiveSideScalingQel::SetHashKey(BOOLEAN useStoredKey, DefinedValue<ULONG> vPortId)
{
    UCHAR key[QEL_RSS_KEY_BUF_LEN] = {};
    if (useStoredKey) {
        const RssParameters* params = GetRssParams(vPortId);
        // Growing the stored key past QEL_RSS_KEY_LEN stops the build here instead of surfacing at
        // run time.
        static_assert(sizeof(params->HashSecretKey) <= QEL_RSS_KEY_LEN, "the stored key fits the key buffer");
        RtlCopyMemory(key, params->HashSecretKey, sizeof(params->HashSecretKey));
    }
    VirtualStationInterfaceData* vsi = GetVsi(vPortId);
    if (vsi == NULL) {
        // Read as an NTSTATUS, -1 is a failure code, so NT_SUCCESS is false for a vPort without a
        // VSI.
        return -1;
    }
    const int ret = qel_set_rss_key(&m_adapter->m_hw, vsi->GetIndex(), key);
    if (ret != 0) {
        QEL_TRACE(TRACE_LEVEL_ERROR, "RSS: key of VSI %u (number %u) refused: %d", vsi->GetIndex(), vsi->GetHwNumber(),
                  ret);
    }
    return ret;
}

// Fills the device table either from the stored NDIS table or, in legacy mode with RSS on host
// vPorts, with a plain round robin over the queues.
void ReceiveSideScalingQel::ProgramIndirectionTable(DefinedValue<ULONG> vPortId)
{
    RssParameters* params = GetRssParams(vPortId);
    const ReceiveSideScalingConfiguration* configuration = m_adapter->RssConfiguration;
    const BOOLEAN legacyVPort = configuration != NULL && configuration->IsRssOnHostVPorts() && IsLegacyRssMode();
    // The legacy spread is computed from queue counts alone, so a missing stored table stops only
    // the other path. This test also keeps n below from being zero.
    if (!legacyVPort && (params->HashToQueueTable == NULL || params->IndirectionTableEntries == 0)) {
        QEL_TRACE(TRACE_LEVEL_WARNING, "RSS: no table to program");
        return;
    }
    VirtualStationInterfaceData* vsi = GetVsi(vPortId);
    if (vsi == NULL) {
        return;
    }
    const BOOLEAN own = IsOwnTableVPort(vPortId);
    const ULONG d = own ? kVsiLutEntries : GetMaxIndirectionTableSize(FALSE);
    UCHAR entries[QEL_RSS_LUT_SIZE_2K] = {};
    // The size may come from the base class, so it is checked against the local buffer before the
    // loops write d entries.
    if (!QEL_CHECK(d != 0 && d <= sizeof(entries))) {
        return;
    }
    if (legacyVPort) {
        QueuePairMgmt* pairs = m_adapter->QueuePairMgmt;
        const ULONG first = pairs != NULL ? pairs->GetMaxQueuesPerVsi(TRUE) : 1;
        const ULONG other = pairs != NULL ? pairs->GetMaxQueuesPerVsi(FALSE) : 1;
        // The spread covers the larger of the two per-VSI queue limits: with 4 and 8, h is 8 and
        // entry 13 goes to queue 5. A zero limit becomes 1 to keep the modulo valid.
        ULONG h = first > other ? first : other;
        h = h != 0 ? h : 1;
        for (ULONG i = 0; i < d; ++i) {
            entries[i] = static_cast<UCHAR>(i % h);
        }
    } else {
        const ULONG n = params->IndirectionTableEntries;
        for (ULONG i = 0; i < d; ++i) {
            // A stored table shorter than the device's is repeated: with n = 64 and d = 128, entry
            // 100 copies entry 36. A longer one is cut off at d.
            entries[i] = params->HashToQueueTable[i % n];
        }
    }
    (void)SendLut(vsi, entries, d, own ? QEL_RSS_LUT_TYPE_VSI : QEL_RSS_LUT_TYPE_PF);
}

// Spreads the table evenly over the VSI's queue pairs without using the stored RSS parameters.
void ReceiveSideScalingQel::ProgramDefaultIndirectionTable(DefinedValue<ULONG> vPortId)
{
    VirtualStationInterfaceData* vsi = GetVsi(vPortId);
    if (vsi == NULL || vsi->GetQueues() == NULL) {
        return;
    }
    const ULONG n = vsi->GetQueues()->GetNumQueuePairs();
    if (n == 0) {
        QEL_TRACE(TRACE_LEVEL_WARNING, "RSS: VSI %u has no queue pairs: no default table", vsi->GetIndex());
        return;
    }
    QEL_CHECK(vPortId.Defined());
    const BOOLEAN own = IsOwnTableVPort(vPortId);
    const ULONG size = own ? kVsiLutEntries : kPfLutEntries;
    PUCHAR entries = static_cast<PUCHAR>(RssAllocatePool(size, kRssLutTag));
    if (entries == NULL) {
        QEL_TRACE(TRACE_LEVEL_ERROR, "RSS: no memory for the default table of VSI %u", vsi->GetIndex());
        return;
    }
    for (ULONG i = 0; i < size; ++i) {
        // With 6 queue pairs and 64 entries, queues 0 to 3 get 11 entries each and queues 4 and 5
        // get 10. The index stays below 128, so the result fits a byte whatever n is.
        entries[i] = static_cast<UCHAR>(i % n);
    }
    (void)SendLut(vsi, entries, size, own ? QEL_RSS_LUT_TYPE_VSI : QEL_RSS_LUT_TYPE_PF);
    // SendLut has returned by now, and the buffer belongs to this method alone, so it is freed
    // whether or not the table was accepted.
    OsalFreePool(entries);
}

// The vPort id only selects the VSI here: the table is the 128-entry PF one even for a vPort with
// its own table. The hardware layer's result goes back to the caller, without the trace and check
// of SendLut.
NTSTATUS ReceiveSideScalingQel::ProgramPortIndirectionTable(DefinedValue<ULONG> vPortId)
{
    ULONG numRssQueues = m_adapter->RssConfiguration != NULL ? m_adapter->RssConfiguration->GetRssQueueCount() : 0;
    if (!QEL_CHECK(numRssQueues >= 1)) {
        // At least one queue is needed as the divisor below; with 1, all entries point to queue 0.
        numRssQueues = 1;
    }
    VirtualStationInterfaceData* vsi = GetVsi(vPortId);
    if (vsi == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    UCHAR entries[kPfLutEntries] = {};
    for (ULONG i = 0; i < kPfLutEntries; ++i) {
        entries[i] = static_cast<UCHAR>(i % numRssQueues);
    }
    qel_rss_lut_params request = {};
    request.vsi_handle = vsi->GetIndex();
    request.lut_size = kPfLutEntries;
    request.lut_type = QEL_RSS_LUT_TYPE_PF;
    request.lut = entries;
    return qel_set_rss_lut(&m_adapter->m_hw, &request);
}

NTSTATUS ReceiveSideScalingQel::SetDefaultHashConfig(DefinedValue<ULONG> vPortId)
{
    VirtualStationInterfaceData* vsi = GetVsi(vPortId);
    if (vsi == NULL) {
        return NDIS_STATUS_INVALID_DATA;
    }
    const int ret = qel_rss_hash_bits_to_segs(&m_adapter->m_hw, vsi->GetIndex(), kDefaultVPortHashTypes);
    if (ret == 0) {
        // Recorded only after the device accepted the types, so the VSI does not claim a set that
        // was refused. On refusal its RSS configuration is removed instead.
        vsi->SetHashTypes(kDefaultVPortHashTypes);
        return STATUS_SUCCESS;
    }
    QEL_TRACE(TRACE_LEVEL_ERROR, "RSS: default hash types of VSI %u (number %u) refused: %d", vsi->GetIndex(),
              vsi->GetHwNumber(), ret);
    (void)qel_rem_vsi_rss_cfg(&m_adapter->m_hw, vsi->GetIndex());
    return STATUS_UNSUCCESSFUL;
}

// The outputs count only when the result is TRUE: value, and for UDP also type, may already be
// written when FALSE is returned.
BOOLEAN ReceiveSideScalingQel::GetPacketHash(const RxBuffer* buffer, PULONG value, PULONG second, PULONG type)
{
    const UCHAR* writeBack = buffer->WriteBack;
    if (writeBack[kWbFormat] != kHashProfile || (ReadU16(writeBack, kWbStatus) & kHashValidStatus) == 0) {
        return FALSE;
    }
    *value = ReadU32(writeBack, kWbHash);
    const BOOLEAN v680 = DriverNdisVersion() >= kNdisVersion680 ? TRUE : FALSE;
    // Other parse flags are masked out so that the cases match exactly. A packet without an IP
    // flag, or with both IP versions set, reaches the default and reports no hash.
    switch (buffer->ParseFlags & (RxParseFlags::Ipv4 | RxParseFlags::Ipv6 | RxParseFlags::Udp | RxParseFlags::Tcp)) {
    case RxParseFlags::Ipv4: *type = NDIS_HASH_IPV4; return TRUE;
    case RxParseFlags::Ipv6: *type = NDIS_HASH_IPV6; return TRUE;
    // UDP hash types are reported only from NDIS 6.80 on, in line with the separate UDP bits in
    // SetHashTypes.
    case RxParseFlags::Ipv4 | RxParseFlags::Udp: *type = NDIS_HASH_UDP_IPV4; return v680;
    case RxParseFlags::Ipv6 | RxParseFlags::Udp: *type = NDIS_HASH_UDP_IPV6; return v680;
    case RxParseFlags::Ipv4 | RxParseFlags::Tcp: *type = NDIS_HASH_TCP_IPV4; return TRUE;
    case RxParseFlags::Ipv6 | RxParseFlags::Tcp: *type = NDIS_HASH_TCP_IPV6; return TRUE;
    default: return FALSE;
    }
}

#include "Request.h"

#include "AdapterContext.h"
#include "DriverGlobals.h"
#include "AdapterStateMachine.h"
#include "DataCenterBridging.h"
#include "FirmwareRecoveryMode.h"
#include "Interrupt/Interrupt.h"
#include "OsalRoutines.h"
#include "OsalTime.h"
#include "PowerRequest.h"
#include "ReceiveFilter.h"
#include "QueuePairMgmt.h"
#include "RdmaMgmt.h"
#include "SingleRootIoVirtualization.h"
#include "TimedLock.h"
#include "TraceGlue.h"
#include "SingleRootIoVirtualizationConfiguration.h"
#include "SwitchMgmt.h"
#include "VlanConfiguration.h"
#include "VmdqOidHandler.h"
#include "VmqConfiguration.h"
#include "HeaderDataSplitConfiguration.h"
#include "ReceiveSideCoalescing.h"
#include "VirtualStationInterfaceData.h"
#include "VirtualStationInterfaceManagement.h"
#include "VirtualStationInterfaceQueues.h"

namespace {

constexpr ULONG kRssV2Parameters = 0x00010214;
constexpr ULONG kRssV2IndirectionEntries = 0x000102C0;
constexpr ULONG kStopAdapter = 0xFF020166;
constexpr ULONG kRestartAdapter = 0xFF020167;
constexpr ULONG kVariableSize = 0xFFFFFFFF;

// ---- the framework's bands of the supported-OID list
const NDIS_OID kBaseBand[] = {
    OID_GEN_CURRENT_LOOKAHEAD, OID_GEN_CURRENT_PACKET_FILTER, OID_GEN_DRIVER_VERSION, OID_GEN_HARDWARE_STATUS,
    OID_GEN_HD_SPLIT_PARAMETERS, OID_GEN_INTERRUPT_MODERATION, OID_GEN_LINK_SPEED, OID_GEN_MAC_OPTIONS,
    OID_GEN_MAXIMUM_FRAME_SIZE, OID_GEN_MAXIMUM_LOOKAHEAD, OID_GEN_MAXIMUM_SEND_PACKETS, OID_GEN_MAXIMUM_TOTAL_SIZE,
    OID_GEN_MEDIA_CONNECT_STATUS, OID_GEN_MEDIA_IN_USE, OID_GEN_MEDIA_SUPPORTED, OID_GEN_RECEIVE_BLOCK_SIZE,
    OID_GEN_RECEIVE_BUFFER_SPACE, OID_GEN_RECEIVE_HASH, OID_GEN_RECEIVE_SCALE_CAPABILITIES,
    OID_GEN_RECEIVE_SCALE_PARAMETERS, OID_GEN_SUPPORTED_LIST, OID_GEN_TRANSMIT_BLOCK_SIZE,
    OID_GEN_TRANSMIT_BUFFER_SPACE, OID_GEN_TRANSMIT_QUEUE_LENGTH, OID_GEN_VENDOR_DESCRIPTION,
    OID_GEN_VENDOR_DRIVER_VERSION, OID_GEN_VENDOR_ID, OID_GEN_VLAN_ID, OID_GEN_SUPPORTED_GUIDS, OID_GEN_RCV_CRC_ERROR,
    OID_GEN_RCV_ERROR, OID_GEN_RCV_NO_BUFFER, OID_GEN_RCV_OK, OID_GEN_XMIT_ERROR, OID_GEN_XMIT_OK, OID_GEN_BYTES_RCV,
    OID_GEN_BYTES_XMIT, OID_GEN_RCV_DISCARDS, OID_GEN_STATISTICS, OID_GEN_XMIT_DISCARDS, OID_GEN_BROADCAST_BYTES_RCV,
    OID_GEN_BROADCAST_BYTES_XMIT, OID_GEN_DIRECTED_BYTES_RCV, OID_GEN_DIRECTED_BYTES_XMIT,
    OID_GEN_MULTICAST_BYTES_RCV, OID_GEN_MULTICAST_BYTES_XMIT, OID_GEN_BROADCAST_FRAMES_RCV,
    OID_GEN_BROADCAST_FRAMES_XMIT, OID_GEN_DIRECTED_FRAMES_RCV, OID_GEN_DIRECTED_FRAMES_XMIT,
    OID_GEN_MULTICAST_FRAMES_RCV, OID_GEN_MULTICAST_FRAMES_XMIT, OID_802_3_CURRENT_ADDRESS,
    OID_802_3_MAXIMUM_LIST_SIZE, OID_802_3_MULTICAST_LIST, OID_802_3_PERMANENT_ADDRESS, OID_802_3_RCV_ERROR_ALIGNMENT,
    OID_802_3_XMIT_MORE_COLLISIONS, OID_802_3_XMIT_ONE_COLLISION, OID_PNP_CAPABILITIES, OID_PNP_QUERY_POWER,
    OID_PNP_SET_POWER, OID_PM_PARAMETERS, OID_PM_ADD_WOL_PATTERN, OID_PM_REMOVE_WOL_PATTERN, OID_PM_WOL_PATTERN_LIST,
    OID_PM_ADD_PROTOCOL_OFFLOAD, OID_PM_GET_PROTOCOL_OFFLOAD, OID_PM_REMOVE_PROTOCOL_OFFLOAD,
    OID_PM_PROTOCOL_OFFLOAD_LIST, OID_OFFLOAD_ENCAPSULATION, OID_TCP_OFFLOAD_PARAMETERS,
    OID_RECEIVE_FILTER_ALLOCATE_QUEUE, OID_RECEIVE_FILTER_CLEAR_FILTER, OID_RECEIVE_FILTER_FREE_QUEUE,
    OID_RECEIVE_FILTER_GLOBAL_PARAMETERS, OID_RECEIVE_FILTER_QUEUE_ALLOCATION_COMPLETE,
    OID_RECEIVE_FILTER_QUEUE_PARAMETERS, OID_RECEIVE_FILTER_SET_FILTER, OID_TIMESTAMP_CAPABILITY,
    OID_TIMESTAMP_CURRENT_CONFIG, OID_TIMESTAMP_GET_CROSSTIMESTAMP, 0xFF0201D9, 0xFF0201DA, 0xFF020139, 0xFF0201AB,
    0xFF020FFF, 0xFF020167, 0xFF020166, 0xFF0201B5, 0xFF0201B7, 0xFF0201B6, 0xFF020292, 0xFF0201EA, 0xFF020144,
    0xFF0201A3, 0xFF0201A2, 0xFF02019F, 0xFF02019E, 0xFF0202B0, 0xFF02019B, 0xFF0201BC, 0xFF0201BB, 0xFF0201D3,
    0xFF0201D0, 0xFF0201D1, 0xFF0201CE, 0xFF0201CF, 0xFF0201CC, 0xFF0201CD, 0xFF0201CB, 0xFF0201CA, 0xFF0201C9,
    0xFF0201C4, 0xFF0201C8, 0xFF0201C5, 0xFF0201C6, 0xFF0201C3, 0xFF020143, 0xFF020142, 0xFF020148, 0xFF0201C2,
    0xFF020141, 0xFF020146, 0xFF0201EB, 0xFF02017F, 0xFF0201EC, 0xFF0201B9, 0xFF0201E9, 0xFF0202FB, 0xFF0202E6,
    0xFF0202E7, 0xFF0202E8, 0xFF0202D3, 0xFF0202D2, 0xFF020265, 0xFF02018E, 0xFF02018F, 0xFF020193, 0xFF020145,
    0xFF02013F, 0xFF02018C, 0xFF0201D4, 0xFF0201BD, 0xFF0202AF, 0xFF0202AE, 0xFF0202AD, 0xFF0202AC, 0xFF0202AB,
    0xFF0202AA, 0xFF0202A9, 0xFF0202A8, 0xFF0202F8, 0xFF0202F7, 0xFF0202FA, 0xFF0202F9, 0xFF0201F0, 0xFF020154,
    0xFF020147, 0xFF020153, 0xFF020152, 0xFF020184, 0xFF020179, 0xFF02017A, 0xFF020178, 0xFF020177, 0xFF020195,
    0xFF020156, 0xFF02015D, 0xFF020188, 0xFF020189, 0xFF02013D, 0xFF02013C,
};
const NDIS_OID kNdis630Band[] = {
    OID_NIC_SWITCH_CREATE_SWITCH, OID_NIC_SWITCH_PARAMETERS, OID_NIC_SWITCH_DELETE_SWITCH,
    OID_NIC_SWITCH_CREATE_VPORT, OID_NIC_SWITCH_VPORT_PARAMETERS, OID_NIC_SWITCH_DELETE_VPORT,
    OID_NIC_SWITCH_ALLOCATE_VF, OID_NIC_SWITCH_FREE_VF, OID_RECEIVE_FILTER_MOVE_FILTER,
    OID_SRIOV_READ_VF_CONFIG_SPACE, OID_SRIOV_WRITE_VF_CONFIG_SPACE, OID_SRIOV_READ_VF_CONFIG_BLOCK,
    OID_SRIOV_WRITE_VF_CONFIG_BLOCK, OID_SRIOV_RESET_VF, OID_SRIOV_SET_VF_POWER_STATE, OID_SRIOV_VF_VENDOR_DEVICE_ID,
    OID_SRIOV_PROBED_BARS, OID_SRIOV_BAR_RESOURCES, OID_TCP_OFFLOAD_HARDWARE_CAPABILITIES, OID_TCP_RSC_STATISTICS,
};
// The 6.50 and the 6.60 band.
const NDIS_OID kRepeatBand[] = {OID_GEN_SUPPORTED_LIST};
const NDIS_OID kNdis682Band[] = {kRssV2Parameters, kRssV2IndirectionEntries};

// ---- the framework's GUID entries
const NDIS_GUID kFrameworkGuids[Request::kFrameworkGuidCount] = {
    {{0xFDA9D91D, 0x95E5, 0x4098, {0x5F, 0xA9, 0x36, 0x0B, 0xE1, 0x66, 0xA7, 0x3B}}, {0xFF02019B}, 4, fNDIS_GUID_TO_OID},
    {{0x259F49EE, 0x1021, 0x46B1, {0x30, 0xE2, 0x1B, 0x0A, 0x7D, 0xB5, 0x66, 0xA1}}, {0xFF0201B7}, 4, fNDIS_GUID_TO_OID},
    {{0xCCE6353B, 0x10BC, 0x4ACB, {0x55, 0x5E, 0x1F, 0x77, 0x06, 0xFF, 0x91, 0x60}}, {0xFF0201B6}, 4, fNDIS_GUID_TO_OID},
    {{0xD3CD616A, 0x0FA3, 0x4B18, {0x58, 0x01, 0x8A, 0x25, 0x96, 0xDE, 0x1C, 0x7D}}, {0xFF0201EA}, 4, fNDIS_GUID_TO_OID},
    {{0x763B484B, 0x4980, 0x4E1E, {0x7D, 0xC1, 0x99, 0x75, 0x9F, 0x34, 0x64, 0xDB}}, {0xFF020195}, 4, fNDIS_GUID_TO_OID},
    {{0x7A394738, 0x8629, 0x4D9B, {0x60, 0x04, 0x41, 0x95, 0x73, 0x27, 0xBC, 0xA4}}, {0xFF02015B}, 13, fNDIS_GUID_TO_OID},
    {{0x5A72AF96, 0x6176, 0x4BAF, {0xE3, 0x4E, 0xEE, 0x0B, 0x20, 0x91, 0x97, 0x69}}, {0xFF020292}, 4, fNDIS_GUID_TO_OID},
    {{0x8D6FD1E9, 0x8E03, 0x4260, {0x73, 0x0E, 0xC2, 0x88, 0x4A, 0x98, 0x60, 0x18}}, {0xFF020144}, 1048, fNDIS_GUID_TO_OID},
    {{0x5034D3E2, 0xD5BB, 0x49DA, {0x91, 0x54, 0x5A, 0x27, 0x68, 0xB0, 0x15, 0xAE}}, {0xFF02013E}, 4, fNDIS_GUID_TO_OID},
    {{0xDB5BADBE, 0x9C75, 0x43B9, {0x4C, 0x85, 0x85, 0xC4, 0x0D, 0xD0, 0xED, 0x1B}}, {0xFF02013D}, 416, fNDIS_GUID_TO_OID},
    {{0x63DE6FFF, 0x93F4, 0x4F7B, {0x5E, 0xED, 0xFA, 0x8E, 0x33, 0x54, 0xC9, 0x85}}, {0xFF020165}, kVariableSize, fNDIS_GUID_METHOD},
    {{0xF67CC9D8, 0xFC00, 0x4811, {0x6A, 0x86, 0xB3, 0x35, 0xB3, 0x63, 0xDF, 0xB5}}, {0xFF020166}, kVariableSize, fNDIS_GUID_METHOD},
    {{0x480ACE08, 0x80EA, 0x4897, {0x2E, 0xF2, 0x9C, 0x29, 0x9C, 0x96, 0x80, 0x0B}}, {0xFF020167}, kVariableSize, fNDIS_GUID_METHOD},
    {{0x40F2E5D6, 0x3E46, 0x4F31, {0x73, 0x8E, 0x6A, 0x50, 0x8E, 0xED, 0x8F, 0x47}}, {0xFF020155}, kVariableSize, fNDIS_GUID_METHOD},
    {{0xADDB714C, 0x3A39, 0x40EF, {0x45, 0x4A, 0x31, 0x77, 0x4C, 0xDA, 0xC0, 0x77}}, {0xFF020158}, kVariableSize, fNDIS_GUID_METHOD},
    {{0x0D099C22, 0x38EB, 0x4E77, {0x7D, 0x6D, 0xBD, 0x7F, 0x09, 0x68, 0x83, 0xCA}}, {0xFF020145}, kVariableSize, fNDIS_GUID_METHOD},
    {{0xAFDC2849, 0xDBA8, 0x4C16, {0x1E, 0x1A, 0xAA, 0x3C, 0x71, 0x3A, 0x5D, 0x2F}}, {0xFF02013B}, kVariableSize, fNDIS_GUID_METHOD},
    {{0x923C86B9, 0x2728, 0x4FB0, {0x6B, 0xED, 0x8C, 0x78, 0x18, 0x11, 0x65, 0x68}}, {0xFF02013A}, kVariableSize, fNDIS_GUID_METHOD},
};

// Refused while the firmware is in recovery mode.
const ULONG kBlockedInRecovery[] = {
    OID_GEN_RECEIVE_BUFFER_SPACE, OID_GEN_RECEIVE_BLOCK_SIZE, OID_GEN_RECEIVE_SCALE_PARAMETERS, kRssV2Parameters,
    OID_GEN_RECEIVE_HASH, OID_RECEIVE_FILTER_CLEAR_FILTER, OID_RECEIVE_FILTER_MOVE_FILTER,
    OID_NIC_SWITCH_CREATE_SWITCH, OID_NIC_SWITCH_CREATE_VPORT, OID_NIC_SWITCH_DELETE_VPORT, OID_NIC_SWITCH_FREE_VF,
    OID_SRIOV_WRITE_VF_CONFIG_SPACE, OID_SRIOV_RESET_VF, OID_SRIOV_SET_VF_POWER_STATE, OID_PNP_SET_POWER,
    OID_PNP_QUERY_POWER, OID_PM_PARAMETERS, OID_PM_ADD_WOL_PATTERN, OID_PM_REMOVE_WOL_PATTERN,
    OID_PM_PROTOCOL_OFFLOAD_LIST, 0xFF02015D,
};

// What a stopped adapter (state 1) still serves, by path.
const ULONG kQueriesWhenStopped[] = {0xFF0201F5, OID_GEN_CURRENT_PACKET_FILTER, 0xFF0201B0, 0xFF0201A9};
const ULONG kSetsWhenStopped[] = {0xFF0201F5, OID_GEN_CURRENT_PACKET_FILTER};
const ULONG kMethodsWhenStopped[] = {OID_GEN_CURRENT_PACKET_FILTER, kStopAdapter, kRestartAdapter};

template <SIZE_T N>
BOOLEAN Contains(const ULONG (&list)[N], ULONG oid)
{
    for (ULONG entry : list) {
        if (entry == oid) {
            return TRUE;
        }
    }
    return FALSE;
}

// ---- routing
struct QueryRow {
    ULONG oid;
    NDIS_STATUS (Request::*handler)(OidQueryContext&);
};
struct SetRow {
    ULONG oid;
    NDIS_STATUS (Request::*handler)(OidSetContext&);
};
struct MethodRow {
    ULONG oid;
    NDIS_STATUS (Request::*handler)(OidMethodContext&);
};

const QueryRow kQueryRows[] = {
    // general and statistics
    {OID_GEN_SUPPORTED_LIST, &Request::QuerySupportedList},
    {OID_GEN_SUPPORTED_GUIDS, &Request::QuerySupportedGuids},
    {OID_GEN_HARDWARE_STATUS, &Request::QueryHardwareStatus},
    {OID_GEN_MEDIA_SUPPORTED, &Request::QueryMedium},
    {OID_GEN_MEDIA_IN_USE, &Request::QueryMedium},
    {OID_GEN_MAXIMUM_LOOKAHEAD, &Request::QueryFrameSizes},
    {OID_GEN_TRANSMIT_BLOCK_SIZE, &Request::QueryFrameSizes},
    {OID_GEN_RECEIVE_BLOCK_SIZE, &Request::QueryFrameSizes},
    {OID_GEN_CURRENT_LOOKAHEAD, &Request::QueryFrameSizes},
    {OID_GEN_MAXIMUM_TOTAL_SIZE, &Request::QueryFrameSizes},
    {OID_GEN_MAXIMUM_FRAME_SIZE, &Request::QueryMaximumFrameSize},
    {OID_GEN_LINK_SPEED, &Request::QueryLinkSpeed},
    {OID_GEN_TRANSMIT_BUFFER_SPACE, &Request::QueryTransmitBufferSpace},
    {OID_GEN_RECEIVE_BUFFER_SPACE, &Request::QueryReceiveBufferSpace},
    {OID_GEN_VENDOR_ID, &Request::QueryVendorId},
    {OID_GEN_VENDOR_DESCRIPTION, &Request::QueryVendorDescription},
    {OID_GEN_CURRENT_PACKET_FILTER, &Request::QueryCurrentPacketFilter},
    {OID_GEN_MAC_OPTIONS, &Request::QueryMacOptions},
    {OID_GEN_MEDIA_CONNECT_STATUS, &Request::QueryMediaConnectStatus},
    {OID_GEN_MAXIMUM_SEND_PACKETS, &Request::QueryMaximumSendPackets},
    {OID_GEN_VENDOR_DRIVER_VERSION, &Request::QueryVendorDriverVersion},
    {OID_RECEIVE_FILTER_GLOBAL_PARAMETERS, &Request::QueryReceiveFilterGlobalParameters},
    {OID_GEN_XMIT_ERROR, &Request::QueryTransmitErrors},
    {OID_GEN_STATISTICS, &Request::QueryStatistics},
    {OID_GEN_DIRECTED_BYTES_XMIT, &Request::QueryTransmitByteCounter},
    {OID_GEN_MULTICAST_BYTES_XMIT, &Request::QueryTransmitByteCounter},
    {OID_GEN_BROADCAST_BYTES_XMIT, &Request::QueryTransmitByteCounter},
    {OID_GEN_DIRECTED_BYTES_RCV, &Request::QueryReceiveByteCounter},
    {OID_GEN_MULTICAST_BYTES_RCV, &Request::QueryReceiveByteCounter},
    {OID_GEN_BROADCAST_BYTES_RCV, &Request::QueryReceiveByteCounter},
    {OID_GEN_TRANSMIT_QUEUE_LENGTH, &Request::QueryTransmitQueueLength},
    {OID_GEN_RCV_DISCARDS, &Request::QueryReceiveDiscards},
    {OID_GEN_XMIT_DISCARDS, &Request::QueryTransmitDiscards},
    {OID_802_3_PERMANENT_ADDRESS, &Request::QueryMacAddress},
    {OID_802_3_CURRENT_ADDRESS, &Request::QueryMacAddress},
    {OID_802_3_MULTICAST_LIST, &Request::QueryMulticastList},
    {OID_802_3_MAXIMUM_LIST_SIZE, &Request::QueryMaximumListSize},
    {OID_802_3_RCV_ERROR_ALIGNMENT, &Request::QueryReceiveErrorAlignment},
    {0xFF020FFF, &Request::QueryPrivateNoOperation},
    // the hardware counters the product hook answers (until it does)
    {OID_GEN_XMIT_OK, &Request::QueryProductCounter},
    {OID_GEN_RCV_OK, &Request::QueryProductCounter},
    {OID_GEN_RCV_ERROR, &Request::QueryProductCounter},
    {OID_GEN_RCV_NO_BUFFER, &Request::QueryProductCounter},
    {OID_GEN_DIRECTED_FRAMES_XMIT, &Request::QueryProductCounter},
    {OID_GEN_MULTICAST_FRAMES_XMIT, &Request::QueryProductCounter},
    {OID_GEN_BROADCAST_FRAMES_XMIT, &Request::QueryProductCounter},
    {OID_GEN_DIRECTED_FRAMES_RCV, &Request::QueryProductCounter},
    {OID_GEN_MULTICAST_FRAMES_RCV, &Request::QueryProductCounter},
    {OID_GEN_BROADCAST_FRAMES_RCV, &Request::QueryProductCounter},
    {OID_GEN_RCV_CRC_ERROR, &Request::QueryProductCounter},
    {OID_GEN_BYTES_RCV, &Request::QueryProductCounter},
    {OID_GEN_BYTES_XMIT, &Request::QueryProductCounter},
    // receive, offload and virtualisation
    {OID_GEN_RECEIVE_SCALE_CAPABILITIES, &Request::QueryReceiveScaleCapabilities},
    {OID_GEN_RECEIVE_SCALE_PARAMETERS, &Request::QueryReceiveScaleParameters},
    {OID_GEN_RECEIVE_HASH, &Request::QueryReceiveHash},
    {OID_GEN_INTERRUPT_MODERATION, &Request::QueryInterruptModeration},
    {OID_GEN_VLAN_ID, &Request::QueryVlanId},
    {0xFF0201D4, &Request::QueryVlanList},
    {0xFF020188, &Request::QueryVsiQueueDump},
    {OID_SRIOV_PROBED_BARS, &Request::QuerySriovProbedBars},
    {OID_OFFLOAD_ENCAPSULATION, &Request::QueryOffloadEncapsulation},
    {OID_TCP_OFFLOAD_HARDWARE_CAPABILITIES, &Request::QueryTcpOffloadHardwareCapabilities},
    {OID_TCP_RSC_STATISTICS, &Request::QueryRscStatistics},
    // power
    {OID_PNP_CAPABILITIES, &Request::QueryPnpCapabilities},
    {OID_PNP_QUERY_POWER, &Request::QueryPnpQueryPower},
    {OID_PM_PARAMETERS, &Request::QueryPmParameters},
    {0xFF0202A8, &Request::QueryWakeDiagnostic0},
    {0xFF0202A9, &Request::QueryWakeDiagnostic1},
    {0xFF0202AA, &Request::QueryWakeDiagnostic2},
    {0xFF0202AB, &Request::QueryWakeDiagnostic3},
    {0xFF0202AC, &Request::QueryWakeDiagnostic4},
    {0xFF0202AD, &Request::QueryWakeDiagnostic5},
    {0xFF0202AE, &Request::QueryWakeDiagnostic6},
    {0xFF0202AF, &Request::QueryWakeDiagnostic7},
    // NDK, RDMA, QoS offload and timestamps
    {OID_NDK_STATISTICS, &Request::QueryNdkStatistics},
    {OID_NDK_CONNECTIONS, &Request::QueryNdkConnections},
    {OID_NDK_LOCAL_ENDPOINTS, &Request::QueryNdkLocalEndpoints},
    {0xFF02013D, &Request::QueryRdmaStatistics},
    {0x00010601, &Request::QueryQosOffloadCapabilities},
    {0x00010602, &Request::QueryQosOffloadCapabilities},
    {OID_TIMESTAMP_CAPABILITY, &Request::QueryTimestampCapability},
    {OID_TIMESTAMP_CURRENT_CONFIG, &Request::QueryTimestampCurrentConfig},
    {OID_TIMESTAMP_GET_CROSSTIMESTAMP, &Request::QueryCrossTimestamp},
    // the diagnostic result
    {0xFF020144, &Request::QueryDiagnosticResult},
    // private queries
    {0xFF0201D9, &Request::QueryFeatureFlags},
    {0xFF0201DA, &Request::QueryFeatureFlags},
    {0xFF020139, &Request::QueryFeatureFlags},
    {0xFF02013E, &Request::QueryFirmwareMode},
    {0xFF0201B6, &Request::QueryPcieLinkInfo},
    {0xFF0201B5, &Request::QueryPcieLinkSpeed},
    {0xFF020292, &Request::QueryIndexedRegister},
    {0xFF0201EA, &Request::QueryLinkDuplex},
    {0xFF0201D8, &Request::QueryPrivateBlock14},
    {0xFF020195, &Request::QueryNvmPortValue},
    {0xFF02019F, &Request::QueryRssQueueCount},
    {0xFF0201A3, &Request::QueryRssQueueCount},
    {0xFF02015B, &Request::QueryLinkStatusSummary},
    {0xFF0202B0, &Request::QueryPhyCapabilities},
    {0xFF02019B, &Request::QueryNdisVersion},
    {0xFF0201EC, &Request::QueryPciIdentity},
    {0xFF0201BB, &Request::QueryLinkChangeCount},
    {0xFF020156, &Request::QueryOversizedFragments},
    {0xFF0201B9, &Request::QueryInterruptResource},
    {0xFF0201E9, &Request::QueryPriorityVlanTag},
    {0xFF020189, &Request::QueryBudgetedPasses},
    {0xFF0202D2, &Request::QueryTxStallCount},
    {0xFF020265, &Request::QueryTxStallCountLinkDown},
    {0xFF02018E, &Request::QueryMsixMoveCount},
    {0xFF02018F, &Request::QueryIndirectionTableCount},
    {0xFF0202D3, &Request::QueryResetCount},
    {0xFF02019E, &Request::QueryQueuePairCount},
    {0xFF0201A2, &Request::QueryQueuePairCount},
    {0xFF02015D, &Request::QueryVirtualizationState},
    {0xFF0201D0, &Request::QueryQueueCounterSum},
    {0xFF0201D1, &Request::QueryQueueCounterSum},
    {0xFF0201CE, &Request::QueryQueueCounterSum},
    {0xFF0201CF, &Request::QueryQueueCounterSum},
    {0xFF0201CC, &Request::QueryQueueCounterSum},
    {0xFF0201CD, &Request::QueryQueueCounterSum},
    {0xFF020147, &Request::QueryQueueCounterSum},
    {0xFF020154, &Request::QueryQueueCounterSum},
    {0xFF020153, &Request::QueryQueueCounterSum},
    {0xFF020152, &Request::QueryQueueCounterSum},
    {0xFF020142, &Request::QueryQueueCounterSum},
    {0xFF0201C4, &Request::QueryQueueCounterSum},
    {0xFF0201C6, &Request::QueryQueueCounterSum},
    {0xFF020193, &Request::QueryQueueCounterSum},
    {0xFF0201CB, &Request::QueryQueueCounterSum},
    {0xFF0201CA, &Request::QueryQueueCounterSum},
    {0xFF0201C9, &Request::QueryQueueCounterSum},
    {0xFF020148, &Request::QueryQueueCounterSum},
    {0xFF0201C3, &Request::QueryQueueCounterSum},
    {0xFF020143, &Request::QueryQueueCounterSum},
    {0xFF0201C8, &Request::QueryQueueCounterSum},
    {0xFF020146, &Request::QueryQueueCounterSum},
    {0xFF0201C2, &Request::QueryQueueCounterSum},
    {0xFF020141, &Request::QueryQueueCounterSum},
    {0xFF0201C5, &Request::QueryQueueCounterSum},
    {0xFF02013F, &Request::QueryQueueCounterSum},
    {0xFF02018C, &Request::QueryQueueCounterSum},
};

const SetRow kSetRows[] = {
    {OID_GEN_CURRENT_PACKET_FILTER, &Request::SetCurrentPacketFilter},
    {OID_GEN_CURRENT_LOOKAHEAD, &Request::SetCurrentLookahead},
    {OID_GEN_PROTOCOL_OPTIONS, &Request::SetCurrentLookahead},
    {OID_GEN_NETWORK_LAYER_ADDRESSES, &Request::SetWithoutTrace},
    {OID_GEN_MACHINE_NAME, &Request::SetWithoutTrace},
    {OID_GEN_RECEIVE_SCALE_PARAMETERS, &Request::SetReceiveScaleParameters},
    {OID_GEN_INTERRUPT_MODERATION, &Request::SetInterruptModeration},
    {kRssV2Parameters, &Request::SetReceiveScaleParametersV2},
    {OID_GEN_VLAN_ID, &Request::SetVlanId},
    {OID_GEN_HD_SPLIT_PARAMETERS, &Request::SetHdSplitParameters},
    {OID_GEN_RECEIVE_HASH, &Request::SetReceiveHash},
    {OID_RECEIVE_FILTER_FREE_QUEUE, &Request::SetReceiveFilterOid},
    {OID_RECEIVE_FILTER_QUEUE_PARAMETERS, &Request::SetReceiveFilterOid},
    {OID_RECEIVE_FILTER_CLEAR_FILTER, &Request::SetReceiveFilterOid},
    {OID_RECEIVE_FILTER_MOVE_FILTER, &Request::SetReceiveFilterOid},
    {OID_NIC_SWITCH_PARAMETERS, &Request::SetNicSwitchOid},
    {OID_NIC_SWITCH_DELETE_SWITCH, &Request::SetNicSwitchOid},
    {OID_NIC_SWITCH_VPORT_PARAMETERS, &Request::SetNicSwitchOid},
    {OID_NIC_SWITCH_DELETE_VPORT, &Request::SetNicSwitchOid},
    {OID_NIC_SWITCH_FREE_VF, &Request::SetSriovOid},
    {OID_SRIOV_WRITE_VF_CONFIG_SPACE, &Request::SetSriovOid},
    {OID_SRIOV_WRITE_VF_CONFIG_BLOCK, &Request::SetSriovOid},
    {OID_SRIOV_RESET_VF, &Request::SetSriovOid},
    {OID_SRIOV_SET_VF_POWER_STATE, &Request::SetSriovOid},
    {0x00010268, &Request::SetNdkParameter},
    {0x00010603, &Request::SetQosOffloadCreateSq},
    {0x00010604, &Request::SetQosOffloadDeleteSq},
    {0x00010605, &Request::SetQosOffloadUpdateSq},
    {OID_802_3_MULTICAST_LIST, &Request::SetMulticastList},
    {OID_OFFLOAD_ENCAPSULATION, &Request::SetOffloadEncapsulation},
    {OID_TCP_OFFLOAD_PARAMETERS, &Request::SetTcpOffloadParameters},
    {OID_NDK_SET_STATE, &Request::SetNdkState},
    {OID_PNP_SET_POWER, &Request::SetPnpPower},
    {OID_PM_PARAMETERS, &Request::SetPmParameters},
    {OID_PM_ADD_WOL_PATTERN, &Request::SetPmAddWolPattern},
    {OID_PM_REMOVE_WOL_PATTERN, &Request::SetPmRemoveWolPattern},
    {OID_PM_ADD_PROTOCOL_OFFLOAD, &Request::SetPmAddProtocolOffload},
    {OID_PM_REMOVE_PROTOCOL_OFFLOAD, &Request::SetPmRemoveProtocolOffload},
    {0xFF02013D, &Request::SetRdmaStatistics},
    {0xFF0201D4, &Request::SetVlanList},
};

const MethodRow kMethodRows[] = {
    {OID_RECEIVE_FILTER_ALLOCATE_QUEUE, &Request::MethodReceiveFilterQueue},
    {OID_RECEIVE_FILTER_QUEUE_PARAMETERS, &Request::MethodReceiveFilterQueue},
    {OID_RECEIVE_FILTER_QUEUE_ALLOCATION_COMPLETE, &Request::MethodReceiveFilterQueue},
    {OID_RECEIVE_FILTER_SET_FILTER, &Request::MethodReceiveFilterSetFilter},
    {OID_NIC_SWITCH_CREATE_SWITCH, &Request::MethodNicSwitchCreate},
    {OID_NIC_SWITCH_CREATE_VPORT, &Request::MethodNicSwitchCreate},
    {OID_NIC_SWITCH_ALLOCATE_VF, &Request::MethodSriovOid},
    {OID_SRIOV_READ_VF_CONFIG_SPACE, &Request::MethodSriovOid},
    {OID_SRIOV_READ_VF_CONFIG_BLOCK, &Request::MethodSriovOid},
    {OID_SRIOV_VF_VENDOR_DEVICE_ID, &Request::MethodSriovOid},
    {OID_SRIOV_BAR_RESOURCES, &Request::MethodSriovOid},
    {kRssV2IndirectionEntries, &Request::MethodRssSetIndirectionEntries},
    {0x00010606, &Request::MethodQosOffloadEnumSqs},
    {0x00010607, &Request::MethodQosOffloadSqStats},
    {OID_QOS_PARAMETERS, &Request::HandleQosParameters},
    {0xFF020145, &Request::MethodDiagnosticCommand},
    {kStopAdapter, &Request::MethodStopAdapter},
    {kRestartAdapter, &Request::MethodRestartAdapter},
};

template <class Row, SIZE_T N>
const Row* FindRow(const Row (&rows)[N], ULONG oid)
{
    for (const Row& row : rows) {
        if (row.oid == oid) {
            return &row;
        }
    }
    return NULL;
}

// Sets whose failure is usual and not worth a trace.
BOOLEAN IsQuietSetFailure(ULONG oid)
{
    return oid == OID_GEN_MACHINE_NAME || oid == OID_GEN_NETWORK_LAYER_ADDRESSES ||
                   (oid >= 0x00010263 && oid <= 0x00010298)
               ? TRUE
               : FALSE;
}

BOOLEAN AtDispatchLevel() { return OsalGetCurrentIrql() >= DISPATCH_LEVEL ? TRUE : FALSE; }

}  // namespace

Request::Request(AdapterContext* adapter, ProductRequest* productRequest)
    : m_pendedRequest(NULL),
      m_adapterContext(adapter),
      m_productRequest(productRequest),
      m_diagnosticDataLength(0),
      m_oidList(NULL),
      m_oidListLength(0),
      m_guidList(NULL),
      m_guidListLength(0),
      m_storedCommand{0, 0, 0}
{
    RtlZeroMemory(m_diagnosticParameters, sizeof(m_diagnosticParameters));
    RtlZeroMemory(m_diagnosticBuffer, sizeof(m_diagnosticBuffer));
    QEL_CHECK(m_adapterContext != nullptr);
    QEL_CHECK(m_productRequest != nullptr);
}

void Request::FreeLists()
{
    if (m_oidList != NULL) {
        NdisFreeMemory(m_oidList, m_oidListLength, 0);
        m_oidList = NULL;
    }
    if (m_guidList != NULL) {
        NdisFreeMemory(m_guidList, m_guidListLength, 0);
        m_guidList = NULL;
    }
}

// ---------------------------------------------------------------- request fields

ULONG Request::GetOid(const NDIS_OID_REQUEST* request)
{
    if (request == NULL) {
        return 0;
    }
    ULONG type = 0;
    RtlCopyMemory(&type, &request->RequestType, sizeof(type));
    switch (type) {
    case NdisRequestQueryInformation:
    case NdisRequestQueryStatistics:
        return request->DATA.QUERY_INFORMATION.Oid;
    case NdisRequestSetInformation:
        return request->DATA.SET_INFORMATION.Oid;
    case NdisRequestMethod:
        return request->DATA.METHOD_INFORMATION.Oid;
    default:
        QEL_TRACE(TRACE_LEVEL_WARNING, "OID of a request of type %u asked", type);
        return 0;
    }
}

ULONG Request::GetVPortId(const NDIS_OID_REQUEST* request)
{
    // The vPort fields exist only in a revision-2 record of revision-2 size.
    if (request == NULL || request->Header.Revision < NDIS_OID_REQUEST_REVISION_2 ||
        request->Header.Size < NDIS_SIZEOF_OID_REQUEST_REVISION_2 ||
        (request->Flags & NDIS_OID_REQUEST_FLAGS_VPORT_ID_VALID) == 0) {
        return kNoVPort;
    }
    return request->VPortId;
}

BOOLEAN Request::IsOidBlockedInRecovery(ULONG oid) { return Contains(kBlockedInRecovery, oid); }

// ---------------------------------------------------------------- gates

NDIS_STATUS Request::CheckState(Path path, ULONG oid) const
{
    const AdapterStateMachine* state = m_adapterContext->State;
    const ULONG adapterState = state->m_adapterState;
    const ULONG ndisState = state->m_ndisState;
    BOOLEAN refused = ndisState < NdisState::Paused ||
                      (adapterState >= AdapterState::StartFailed && adapterState <= AdapterState::Initializing);
    if (adapterState == AdapterState::Removed && path != Path::Method) {
        refused = TRUE;
    }
    if (!refused && adapterState == AdapterState::Stopped) {
        switch (path) {
        case Path::Query:
            refused = !Contains(kQueriesWhenStopped, oid);
            break;
        case Path::Set:
            refused = !Contains(kSetsWhenStopped, oid);
            break;
        case Path::Method:
            refused = !Contains(kMethodsWhenStopped, oid) &&
                      !(oid == OID_SRIOV_READ_VF_CONFIG_SPACE && OsalNdisVersion() >= kNdisVersion630);
            break;
        }
    }
    if (refused) {
        KORVU_TRACE_TAGGED(m_adapterContext->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                           "OID 0x%08X refused: adapter state %u, NDIS state %u", oid, adapterState, ndisState);
        return NDIS_STATUS_NOT_ACCEPTED;
    }
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Request::CheckRecovery(ULONG oid) const
{
    // The OID is looked at first: asking the firmware reads a register.
    if (!IsOidBlockedInRecovery(oid) || m_adapterContext->FirmwareRecoveryMode == NULL ||
        !m_adapterContext->FirmwareRecoveryMode->IsFirmwareInRecoveryMode(FALSE)) {
        return NDIS_STATUS_SUCCESS;
    }
    KORVU_TRACE_TAGGED(m_adapterContext->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                       "OID 0x%08X not served in firmware recovery mode", oid);
    return STATUS_NOT_SUPPORTED;
}

BOOLEAN Request::WaitForResetEnd(NDIS_STATUS* status)
{
    if (AtDispatchLevel()) {
        KORVU_TRACE_TAGGED(m_adapterContext->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                           "Clear-filter request at DISPATCH_LEVEL during a reset: not waited for");
        *status = NDIS_STATUS_RESET_IN_PROGRESS;
        return FALSE;
    }
    if (NdisWaitEvent(&m_adapterContext->m_resetDoneEvent, kResetWaitMs)) {
        return TRUE;
    }
    // The filters go with the reset anyway: nothing is left to clear.
    KORVU_TRACE_TAGGED(m_adapterContext->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                       "Reset still in progress after %u ms: clear-filter request done without effect",
                       kResetWaitMs);
    *status = NDIS_STATUS_SUCCESS;
    return FALSE;
}

BOOLEAN Request::AcquireRequestLock(TimedLockHolder* holder) const
{
    // At DISPATCH_LEVEL one attempt only: a time-out of 0 makes exactly one.
    const BOOLEAN atDispatch = AtDispatchLevel();
    if (holder->Acquire(&m_adapterContext->m_requestLock, atDispatch ? 0 : kRequestLockTimeoutMs)) {
        return TRUE;
    }
    KORVU_TRACE_TAGGED(m_adapterContext->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                       "Request lock not obtained%s", atDispatch ? " at DISPATCH_LEVEL" : "");
    return FALSE;
}

// ---------------------------------------------------------------- the paths

NDIS_STATUS Request::QueryPath(PNDIS_OID_REQUEST request)
{
    auto& query = request->DATA.QUERY_INFORMATION;
    const ULONG oid = query.Oid;
    OidQueryContext context(request, query.InformationBuffer, query.InformationBufferLength);
    NDIS_STATUS status = CheckState(Path::Query, oid);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    status = CheckRecovery(oid);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    query.BytesWritten = 0;
    query.BytesNeeded = 0;
    status = m_productRequest->QueryOid(context);
    if (status == NDIS_STATUS_INVALID_OID) {
        status = QueryOid(context);
    }
    if (status != NDIS_STATUS_SUCCESS) {
        query.BytesWritten = 0;
        if (status == NDIS_STATUS_PENDING) {
            PendRequest(request);
        }
        return status;
    }
    return CopyOut(context);
}

NDIS_STATUS Request::CopyOut(OidQueryContext& context)
{
    OidQueryResult& answer = context.Result;
    const ULONG room = context.InformationBufferLength;
    context.BytesNeeded = 0;
    // A handler that claims more than the buffer holds, or an inline answer
    // longer than the inline data, is the driver's own fault: nothing of it
    // reaches the caller.
    const BOOLEAN inPlace = answer.Data != NULL && answer.Data == context.InformationBuffer ? TRUE : FALSE;
    if (!QEL_CHECK(context.BytesWritten <= room) || !QEL_CHECK(answer.Data != NULL || answer.Length <= OidQueryResult::kInlineSize) ||
        !QEL_CHECK(!inPlace || answer.Length <= room)) {
        context.BytesWritten = 0;
        return NDIS_STATUS_FAILURE;
    }
    if (answer.Length == 0) {
        return NDIS_STATUS_SUCCESS;
    }
    if (inPlace) {
        // The handler answered in the caller's buffer: nothing to copy.
        context.BytesWritten = answer.Length;
        return NDIS_STATUS_SUCCESS;
    }
    const VOID* source = answer.Data != NULL ? answer.Data : answer.Inline;
    if (context.InformationBuffer != NULL && room >= answer.Length) {
        RtlMoveMemory(context.InformationBuffer, source, answer.Length);
        context.BytesWritten = answer.Length;
        return NDIS_STATUS_SUCCESS;
    }
    if (context.InformationBuffer != NULL && room == sizeof(ULONG) && answer.Length == sizeof(ULONG64) &&
        !context.Strict) {
        RtlMoveMemory(context.InformationBuffer, source, sizeof(ULONG));
        context.BytesWritten = sizeof(ULONG);
        context.BytesNeeded = sizeof(ULONG64);
        return NDIS_STATUS_SUCCESS;
    }
    context.BytesWritten = 0;
    context.BytesNeeded = answer.Length;
    return NDIS_STATUS_BUFFER_TOO_SHORT;
}

NDIS_STATUS Request::SetPath(PNDIS_OID_REQUEST request)
{
    auto& set = request->DATA.SET_INFORMATION;
    const ULONG oid = set.Oid;
    NDIS_STATUS status = CheckState(Path::Set, oid);
    if (status != NDIS_STATUS_SUCCESS) {
        if (oid != OID_RECEIVE_FILTER_CLEAR_FILTER ||
            m_adapterContext->State->m_adapterState != AdapterState::Resetting) {
            return NDIS_STATUS_NOT_ACCEPTED;
        }
        if (!WaitForResetEnd(&status)) {
            if (status == NDIS_STATUS_SUCCESS) {
                set.BytesNeeded = 0;
            }
            return status;
        }
    }
    status = CheckRecovery(oid);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    TimedLockHolder holder;
    if (!(OsalNdisVersion() >= kNdisVersion682 && oid == kRssV2IndirectionEntries) && !AcquireRequestLock(&holder)) {
        return NDIS_STATUS_NOT_ACCEPTED;
    }
    set.BytesRead = 0;
    set.BytesNeeded = 0;
    OidSetContext context(request);
    status = m_productRequest->SetOid(request, context.InformationBuffer, context.InformationBufferLength,
                                      set.BytesRead, set.BytesNeeded);
    if (status == NDIS_STATUS_INVALID_OID) {
        status = SetOid(context);
    }
    if (status == NDIS_STATUS_SUCCESS || status == NDIS_STATUS_PENDING) {
        set.BytesNeeded = 0;
    } else {
        set.BytesRead = 0;
        if (!IsQuietSetFailure(oid)) {
            KORVU_TRACE_TAGGED(m_adapterContext->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                               "Set of OID 0x%08X failed: 0x%08X", oid, status);
        }
    }
    if (!QEL_CHECK(set.BytesRead <= context.InformationBufferLength)) {
        set.BytesRead = 0;
        set.BytesNeeded = 0;
        status = status == NDIS_STATUS_PENDING ? status : NDIS_STATUS_FAILURE;
    }
    if (status == NDIS_STATUS_PENDING) {
        PendRequest(request);
    }
    return status;
}

NDIS_STATUS Request::MethodPath(PNDIS_OID_REQUEST request)
{
    auto& method = request->DATA.METHOD_INFORMATION;
    OidMethodContext context(request);
    const ULONG oid = context.Oid;
    const BOOLEAN lockFree = oid == kRssV2IndirectionEntries ? TRUE : FALSE;
    NDIS_STATUS status = CheckState(Path::Method, oid);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    status = CheckRecovery(oid);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    TimedLockHolder holder;
    if (!lockFree && !AcquireRequestLock(&holder)) {
        return NDIS_STATUS_NOT_ACCEPTED;
    }
    method.BytesRead = 0;
    method.BytesWritten = 0;
    method.BytesNeeded = 0;
    // The part of the output that is not input leaves zeroed unless a
    // handler writes it: the whole output may go back to the caller.
    if (context.OutputBufferLength > context.InputBufferLength) {
        RtlZeroMemory(static_cast<PUCHAR>(context.InformationBuffer) + context.InputBufferLength,
                      context.OutputBufferLength - context.InputBufferLength);
    }
    status = m_productRequest->MethodOid(request);
    if (status == NDIS_STATUS_INVALID_OID) {
        status = MethodOid(context);
        if (status == NDIS_STATUS_SUCCESS || status == NDIS_STATUS_PENDING) {
            method.BytesNeeded = 0;
            if (method.BytesWritten == 0) {
                method.BytesWritten = context.OutputBufferLength;
            }
        } else {
            if (oid == OID_QOS_PARAMETERS) {
                // RDMA was paused for the DCB change that failed.
                m_adapterContext->RdmaMgmt->ResumeAfterDcb();
            } else {
                KORVU_TRACE_TAGGED(m_adapterContext->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                                   "Method of OID 0x%08X failed: 0x%08X", oid, status);
            }
            method.BytesRead = 0;
            method.BytesWritten = 0;
        }
    }
    if (!QEL_CHECK(method.BytesRead <= context.InputBufferLength) ||
        !QEL_CHECK(method.BytesWritten <= context.OutputBufferLength)) {
        method.BytesRead = 0;
        method.BytesWritten = 0;
        method.BytesNeeded = 0;
        status = status == NDIS_STATUS_PENDING ? status : NDIS_STATUS_FAILURE;
    }
    if (status == NDIS_STATUS_PENDING) {
        PendRequest(request);
    }
    return status;
}

// ---------------------------------------------------------------- framework switches

NDIS_STATUS Request::RouteQuery(OidQueryContext& context)
{
    const QueryRow* row = FindRow(kQueryRows, context.Request->DATA.QUERY_INFORMATION.Oid);
    return row != NULL ? (this->*row->handler)(context) : QueryUnsupportedOid(context);
}

NDIS_STATUS Request::RouteSet(OidSetContext& context)
{
    const ULONG oid = context.Request->DATA.SET_INFORMATION.Oid;
    const SetRow* row = FindRow(kSetRows, oid);
    if (row != NULL) {
        return (this->*row->handler)(context);
    }
    KORVU_TRACE_TAGGED(m_adapterContext->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                       "Set of OID 0x%08X: not served", oid);
    return NDIS_STATUS_INVALID_OID;
}

NDIS_STATUS Request::RouteMethod(OidMethodContext& context)
{
    const MethodRow* row = FindRow(kMethodRows, context.Oid);
    if (row != NULL) {
        return (this->*row->handler)(context);
    }
    KORVU_TRACE_TAGGED(m_adapterContext->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                       "Method of OID 0x%08X: not served", context.Oid);
    return NDIS_STATUS_INVALID_OID;
}

NDIS_STATUS Request::QueryUnsupportedOid(OidQueryContext& context)
{
    KORVU_TRACE_TAGGED(m_adapterContext->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                       "Query of OID 0x%08X: not served", context.Request->DATA.QUERY_INFORMATION.Oid);
    return NDIS_STATUS_INVALID_OID;
}

NDIS_STATUS Request::StandIn(const char* handler, NDIS_STATUS status) const
{
    KORVU_TRACE_TAGGED(m_adapterContext->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                       "Request::%s: stand-in", handler);
    return status;
}

#define KORVU_REQUEST_QUERY_STAND_IN(name, status) \
    NDIS_STATUS Request::name(OidQueryContext&) { return StandIn(#name, status); }
#define KORVU_REQUEST_SET_STAND_IN(name, status) \
    NDIS_STATUS Request::name(OidSetContext&) { return StandIn(#name, status); }
#define KORVU_REQUEST_METHOD_STAND_IN(name, status) \
    NDIS_STATUS Request::name(OidMethodContext&) { return StandIn(#name, status); }
#include "RequestStandIns.h"
#undef KORVU_REQUEST_QUERY_STAND_IN
#undef KORVU_REQUEST_SET_STAND_IN
#undef KORVU_REQUEST_METHOD_STAND_IN

// ---------------------------------------------------------------- handlers

NDIS_STATUS Request::QueryPower(OidQueryContext& context)
{
    // The power handlers read the request: they get a copy with the buffer
    // as the context gives it.
    NDIS_OID_REQUEST copy = *context.Request;
    copy.DATA.QUERY_INFORMATION.InformationBuffer = context.InformationBuffer;
    copy.DATA.QUERY_INFORMATION.InformationBufferLength = context.InformationBufferLength;
    const NDIS_STATUS status = PowerRequest::Query(m_adapterContext, &copy);
    context.BytesWritten = copy.DATA.QUERY_INFORMATION.BytesWritten;
    context.BytesNeeded = copy.DATA.QUERY_INFORMATION.BytesNeeded;
    return status;
}

NDIS_STATUS Request::SetPower(OidSetContext& context)
{
    NDIS_OID_REQUEST copy = *context.Request;
    copy.DATA.SET_INFORMATION.InformationBuffer = context.InformationBuffer;
    copy.DATA.SET_INFORMATION.InformationBufferLength = context.InformationBufferLength;
    const NDIS_STATUS status = PowerRequest::Set(m_adapterContext, &copy);
    context.BytesRead = copy.DATA.SET_INFORMATION.BytesRead;
    context.BytesNeeded = copy.DATA.SET_INFORMATION.BytesNeeded;
    return status;
}

NDIS_STATUS Request::QueryInterruptModeration(OidQueryContext& context)
{
    NDIS_INTERRUPT_MODERATION_PARAMETERS parameters;
    ULONG written = 0;
    const NTSTATUS status = m_adapterContext->Interrupt->QueryModerationParameters(&parameters, &written);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    context.Result.SetValue(&parameters, written < sizeof(parameters) ? written : static_cast<ULONG>(sizeof(parameters)));
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Request::SetInterruptModeration(OidSetContext& context)
{
    constexpr ULONG kMinimum = NDIS_SIZEOF_INTERRUPT_MODERATION_PARAMETERS_REVISION_1;
    if (context.InformationBuffer == NULL || context.InformationBufferLength < kMinimum) {
        context.BytesRead = 0;
        if (context.InformationBuffer != NULL) {
            context.BytesNeeded = kMinimum;
        }
        return NDIS_STATUS_INVALID_LENGTH;
    }
    context.BytesRead = context.InformationBufferLength;
    NDIS_INTERRUPT_MODERATION_PARAMETERS parameters;
    RtlCopyMemory(&parameters, context.InformationBuffer, sizeof(parameters));
    return m_adapterContext->Interrupt->SetModerationParameters(&parameters);
}

NDIS_STATUS Request::SetCurrentPacketFilter(OidSetContext& context)
{
    if (context.InformationBuffer == NULL || context.InformationBufferLength < sizeof(ULONG)) {
        return context.RefuseShort(sizeof(ULONG));
    }
    context.BytesRead = context.InformationBufferLength;
    ULONG filter = 0;
    RtlCopyMemory(&filter, context.InformationBuffer, sizeof(filter));
    ReceiveFilter* receiveFilter = m_adapterContext->ReceiveFilter;
    if (!QEL_CHECK(receiveFilter != NULL)) {
        return NDIS_STATUS_FAILURE;
    }
    return receiveFilter->SetPacketFilter(filter);
}

// ---------------------------------------------------------------- VLAN

namespace {

// The private VLAN list: a u32 count, then the ids (u16 each).
constexpr ULONG kVlanListHeader = sizeof(ULONG);
constexpr ULONG kVlanListMinimum = kVlanListHeader + sizeof(USHORT);

NDIS_STATUS TooShortForSet(OidSetContext& context, ULONG minimum)
{
    context.BytesRead = 0;
    if (context.InformationBuffer != NULL) {
        context.BytesNeeded = minimum;
    }
    return NDIS_STATUS_INVALID_LENGTH;
}

}  // namespace

NDIS_STATUS Request::QueryVlanId(OidQueryContext& context)
{
    const VlanConfiguration* vlan = m_adapterContext->Vlan;
    if (vlan == NULL || vlan->GetFilteringConfiguration().IsVlanFiltering()) {
        return STATUS_NOT_SUPPORTED;
    }
    context.Result.SetUlong(vlan->GetVlanId());
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Request::SetVlanId(OidSetContext& context)
{
    VlanConfiguration* vlan = m_adapterContext->Vlan;
    if (vlan == NULL || m_adapterContext->State->m_adapterState != AdapterState::Running) {
        return STATUS_NOT_SUPPORTED;
    }
    if (context.InformationBuffer == NULL || context.InformationBufferLength < sizeof(ULONG)) {
        return TooShortForSet(context, sizeof(ULONG));
    }
    context.BytesRead = context.InformationBufferLength;
    ULONG id = 0;
    RtlCopyMemory(&id, context.InformationBuffer, sizeof(id));
    if (id > VlanIdConfiguration::kMaxVlanId) {
        return NDIS_STATUS_INVALID_DATA;
    }
    const VlanFilteringConfiguration& filtering = vlan->GetFilteringConfiguration();
    if (!filtering.IsVlanTagging() || filtering.IsVlanFiltering()) {
        return STATUS_NOT_SUPPORTED;
    }
    return vlan->SetVlanId(id & 0xFFFF);
}

NDIS_STATUS Request::SetVlanList(OidSetContext& context)
{
    VlanConfiguration* vlan = m_adapterContext->Vlan;
    if (vlan == NULL || m_adapterContext->State->m_adapterState != AdapterState::Running) {
        return STATUS_NOT_SUPPORTED;
    }
    if (context.InformationBuffer == NULL || context.InformationBufferLength < kVlanListMinimum) {
        return TooShortForSet(context, kVlanListMinimum);
    }
    context.BytesRead = context.InformationBufferLength;
    const UCHAR* bytes = static_cast<const UCHAR*>(context.InformationBuffer);
    ULONG count = 0;
    RtlCopyMemory(&count, bytes, sizeof(count));
    if (count == 0 || count > VlanIdConfiguration::kMaxVlans) {
        return NDIS_STATUS_INVALID_DATA;
    }
    const ULONG needed = kVlanListHeader + count * sizeof(USHORT);
    if (context.InformationBufferLength < needed) {
        return TooShortForSet(context, needed);
    }
    USHORT ids[VlanIdConfiguration::kMaxVlans];
    RtlCopyMemory(ids, bytes + kVlanListHeader, count * sizeof(USHORT));
    for (ULONG i = 0; i < count; ++i) {
        if (ids[i] > VlanIdConfiguration::kMaxVlanId) {
            return NDIS_STATUS_INVALID_DATA;
        }
    }
    const NTSTATUS status = vlan->SetVlanList(ids, count);
    context.BytesRead = needed;
    return status;
}

NDIS_STATUS Request::QueryVlanList(OidQueryContext& context)
{
    const VlanConfiguration* vlan = m_adapterContext->Vlan;
    if (vlan == NULL) {
        return STATUS_NOT_SUPPORTED;
    }
    const VlanIdConfiguration& ids = vlan->GetVlanIdConfiguration();
    const ULONG size = kVlanListHeader + ids.GetVlanListSize();
    if (context.InformationBuffer == NULL || context.InformationBufferLength < size) {
        context.BytesWritten = 0;
        context.BytesNeeded = size;
        return NDIS_STATUS_BUFFER_TOO_SHORT;
    }
    UCHAR* bytes = static_cast<UCHAR*>(context.InformationBuffer);
    RtlZeroMemory(bytes, size);
    const ULONG count = ids.GetCount();
    RtlCopyMemory(bytes, &count, sizeof(count));
    RtlCopyMemory(bytes + kVlanListHeader, ids.GetList(), ids.GetVlanListSize());
    context.Result.SetData(context.InformationBuffer, size);
    return NDIS_STATUS_SUCCESS;
}

// ---------------------------------------------------------------- VM queues and receive filters

namespace {

BOOLEAN IsVmqOn(const AdapterContext* adapter)
{
    return adapter->VmqConfiguration != NULL && adapter->VmqConfiguration->IsVmqEnabled() &&
                   adapter->VmdqOidHandler != NULL
               ? TRUE
               : FALSE;
}

}  // namespace

NDIS_STATUS Request::MethodReceiveFilterQueue(OidMethodContext& context)
{
    if (m_adapterContext->SrIovConfiguration != NULL && m_adapterContext->SrIovConfiguration->IsSriovEnabled()) {
        return STATUS_NOT_SUPPORTED;
    }
    return MethodReceiveFilterSetFilter(context);
}

NDIS_STATUS Request::MethodReceiveFilterSetFilter(OidMethodContext& context)
{
    if (!IsVmqOn(m_adapterContext)) {
        return STATUS_NOT_SUPPORTED;
    }
    return m_adapterContext->VmdqOidHandler->HandleMethodOid(context.Request, context.InformationBuffer,
                                                             context.InputBufferLength, &context.BytesRead,
                                                             &context.BytesNeeded);
}

NDIS_STATUS Request::SetReceiveFilterOid(OidSetContext& context)
{
    if (!IsVmqOn(m_adapterContext)) {
        return STATUS_NOT_SUPPORTED;
    }
    const ULONG oid = context.Request->DATA.SET_INFORMATION.Oid;
    const BOOLEAN nicSwitch =
        m_adapterContext->SwitchMgmt != NULL && m_adapterContext->SwitchMgmt->IsNicSwitchCreated() ? TRUE : FALSE;
    if (nicSwitch && (oid == OID_RECEIVE_FILTER_FREE_QUEUE || oid == OID_RECEIVE_FILTER_QUEUE_PARAMETERS)) {
        return STATUS_NOT_SUPPORTED;
    }
    if (!nicSwitch && oid == OID_RECEIVE_FILTER_MOVE_FILTER && DriverNdisVersion() >= kNdisVersion630) {
        return STATUS_NOT_SUPPORTED;
    }
    return m_adapterContext->VmdqOidHandler->HandleSetOid(context.Request, context.InformationBuffer,
                                                          context.InformationBufferLength, &context.BytesRead,
                                                          &context.BytesNeeded);
}

NDIS_STATUS Request::QueryVsiQueueDump(OidQueryContext& context)
{
    if (!IsVmqOn(m_adapterContext)) {
        return STATUS_NOT_SUPPORTED;
    }
    UINT written = 0;
    UINT needed = 0;
    const NDIS_STATUS status = m_adapterContext->VmdqOidHandler->HandleQueryOid(
        context.Request, context.InformationBuffer, context.InformationBufferLength, &written, &needed);
    if (status != NDIS_STATUS_SUCCESS) {
        context.BytesWritten = 0;
        context.BytesNeeded = needed;
        return status;
    }
    context.BytesWritten = written;
    context.Result.SetData(context.InformationBuffer, written);
    return NDIS_STATUS_SUCCESS;
}

// ---------------------------------------------------------------- the NIC switch

NDIS_STATUS Request::MethodNicSwitchCreate(OidMethodContext& context)
{
    QueuePairMgmt* pairs = m_adapterContext->QueuePairMgmt;
    if (pairs == NULL || !NT_SUCCESS(pairs->SetPfVirtualizationModeSriov())) {
        return STATUS_NOT_SUPPORTED;
    }
    SingleRootIoVirtualization* sriov = m_adapterContext->SrIov;
    const ::VmqConfiguration* vmq = m_adapterContext->VmqConfiguration;
    NDIS_STATUS status = STATUS_NOT_SUPPORTED;
    if (sriov != NULL && vmq != NULL && vmq->IsVmqOrSriovActive()) {
        status = sriov->HandleMethodOid(context.Request, context.InformationBuffer, context.InputBufferLength,
                                        context.BytesRead, context.BytesNeeded, context.BytesWritten);
    }
    // The function runs SR-IOV while a switch exists: a request that made
    // none leaves VM queues possible.
    if (sriov == NULL || !sriov->IsSwitchCreated()) {
        pairs->LeavePfVirtualizationMode(PfVirtMode::Sriov);
    }
    return status;
}

NDIS_STATUS Request::SetNicSwitchOid(OidSetContext& context)
{
    SingleRootIoVirtualization* sriov = m_adapterContext->SrIov;
    const ::VmqConfiguration* vmq = m_adapterContext->VmqConfiguration;
    if (sriov == NULL || vmq == NULL || !vmq->IsVmqOrSriovActive()) {
        return STATUS_NOT_SUPPORTED;
    }
    return sriov->HandleSetOid(context.Request, context.InformationBuffer, context.InformationBufferLength,
                               context.BytesRead, context.BytesNeeded);
}

NDIS_STATUS Request::HandleQosParameters(OidMethodContext& context)
{
    // A pending answer makes the request the pending one (the method path).
    return m_adapterContext->Dcb->HandleQosOid(context.Request, context.InformationBuffer, context.InputBufferLength,
                                                context.BytesRead, context.BytesNeeded);
}

// ---------------------------------------------------------------- the pending request

void Request::PendRequest(PNDIS_OID_REQUEST request)
{
    if (InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&m_pendedRequest), request, NULL) !=
        NULL) {
        KORVU_TRACE_TAGGED(m_adapterContext->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                           "A second request pending (OID 0x%08X): only one is kept", GetOid(request));
    }
}

void Request::CompletePendedRequest(const VOID* data, ULONG bytesNeeded, ULONG dataLength, NDIS_STATUS status)
{
    // Whoever takes the request from the slot completes it: the DCB code,
    // a cancel or halt.
    PNDIS_OID_REQUEST request = static_cast<PNDIS_OID_REQUEST>(
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&m_pendedRequest), NULL));
    if (request == NULL) {
        KORVU_TRACE_TAGGED(m_adapterContext->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                           "No pending request to complete (status 0x%08X)", status);
        return;
    }
    CompleteTaken(request, data, bytesNeeded, dataLength, status);
}

void Request::CompleteTaken(PNDIS_OID_REQUEST request, const VOID* data, ULONG bytesNeeded, ULONG dataLength,
                            NDIS_STATUS status)
{
    switch (request->RequestType) {
    case NdisRequestQueryInformation:
    case NdisRequestQueryStatistics: {
        auto& query = request->DATA.QUERY_INFORMATION;
        if (status != NDIS_STATUS_SUCCESS) {
            query.BytesNeeded = bytesNeeded;
            break;
        }
        if (dataLength > 0 && (query.InformationBuffer == NULL || dataLength > query.InformationBufferLength)) {
            // The data does not fit: the caller learns how much it needs.
            query.BytesWritten = 0;
            query.BytesNeeded = dataLength;
            status = NDIS_STATUS_BUFFER_TOO_SHORT;
            break;
        }
        if (dataLength > 0 && data != NULL) {
            RtlMoveMemory(query.InformationBuffer, data, dataLength);
        }
        query.BytesWritten = dataLength;
        query.BytesNeeded = 0;
        break;
    }
    case NdisRequestSetInformation:
        if (status == NDIS_STATUS_SUCCESS) {
            request->DATA.SET_INFORMATION.BytesRead = dataLength;
            request->DATA.SET_INFORMATION.BytesNeeded = 0;
        } else {
            request->DATA.SET_INFORMATION.BytesNeeded = bytesNeeded;
        }
        break;
    case NdisRequestMethod:
        if (status == NDIS_STATUS_SUCCESS) {
            request->DATA.METHOD_INFORMATION.BytesRead = dataLength;
            request->DATA.METHOD_INFORMATION.BytesNeeded = 0;
        } else {
            request->DATA.METHOD_INFORMATION.BytesNeeded = bytesNeeded;
        }
        break;
    default:
        break;
    }
    NdisMOidRequestComplete(m_adapterContext->m_miniportAdapterHandle, request, status);
}

void Request::CancelRequest(PVOID requestId)
{
    PNDIS_OID_REQUEST pended = m_pendedRequest;
    if (pended != NULL && pended->RequestId == requestId &&
        InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&m_pendedRequest), NULL, pended) ==
            pended) {
        KORVU_TRACE_TAGGED(m_adapterContext->GetTraceName(), TRACE_LEVEL_INFORMATION, KORVU_TRACE_FLAG_GENERAL,
                           "Pending request of OID 0x%08X cancelled", GetOid(pended));
        CompleteTaken(pended, NULL, 0, 0, NDIS_STATUS_REQUEST_ABORTED);
        return;
    }
    KORVU_TRACE_TAGGED(m_adapterContext->GetTraceName(), TRACE_LEVEL_INFORMATION, KORVU_TRACE_FLAG_GENERAL,
                       "Cancel of request %p: not pending here", requestId);
}

void Request::AbortPendedRequest()
{
    PNDIS_OID_REQUEST request = static_cast<PNDIS_OID_REQUEST>(
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&m_pendedRequest), NULL));
    if (request != NULL) {
        KORVU_TRACE_TAGGED(m_adapterContext->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                           "Pending request of OID 0x%08X aborted by halt", GetOid(request));
        CompleteTaken(request, NULL, 0, 0, NDIS_STATUS_REQUEST_ABORTED);
    }
}

NDIS_STATUS Request::QueryStatisticsCounter(ULONG oid, ULONG64* destination)
{
    *destination = 0;
    NDIS_OID_REQUEST request;
    RtlZeroMemory(&request, sizeof(request));
    request.RequestType = NdisRequestQueryInformation;
    request.DATA.QUERY_INFORMATION.Oid = oid;
    request.DATA.QUERY_INFORMATION.InformationBuffer = destination;
    request.DATA.QUERY_INFORMATION.InformationBufferLength = sizeof(*destination);
    return HandleQueryRequest(&request);
}

// ---------------------------------------------------------------- the lists


const NDIS_OID* Request::BuildOidList(PULONG length)
{
    if (m_oidList != NULL) {
        *length = m_oidListLength;
        return m_oidList;
    }
    ProductOidLists product;
    RtlZeroMemory(&product, sizeof(product));
    m_productRequest->GetOidLists(&product);
    // Each framework band followed by the product's of its level.
    const struct {
        ULONG level;
        const VOID* data;
        ULONG length;
    } bands[] = {
        {0, kBaseBand, sizeof(kBaseBand)},
        {0, product.Base, product.BaseLength},
        {kNdisVersion630, kNdis630Band, sizeof(kNdis630Band)},
        {kNdisVersion630, product.Ndis630, product.Ndis630Length},
        {kNdisVersion650, kRepeatBand, sizeof(kRepeatBand)},
        {kNdisVersion650, product.Ndis650, product.Ndis650Length},
        {kNdisVersion660, kRepeatBand, sizeof(kRepeatBand)},
        {kNdisVersion660, product.Ndis660, product.Ndis660Length},
        {kNdisVersion682, kNdis682Band, sizeof(kNdis682Band)},
        {kNdisVersion682, product.Ndis682, product.Ndis682Length},
    };
    const ULONG version = OsalNdisVersion();
    ULONG OidListLength = 0;
    for (const auto& band : bands) {
        if (version >= band.level && band.data != NULL) {
            OidListLength += band.length;
        }
    }
    *length = OidListLength;
    m_oidList = static_cast<NDIS_OID*>(NdisAllocateMemoryWithTagPriority(
        m_adapterContext->m_miniportAdapterHandle, OidListLength, kOidListTag, NormalPoolPriority));
    if (m_oidList == NULL) {
        KORVU_TRACE_TAGGED(m_adapterContext->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                           "Supported-OID list of %u bytes not allocated", OidListLength);
        return NULL;
    }
    PUCHAR dest = reinterpret_cast<PUCHAR>(m_oidList);
    for (const auto& band : bands) {
        if (version >= band.level && band.data != NULL) {
            RtlCopyMemory(dest, band.data, band.length);
            dest += band.length;
        }
    }
    QEL_CHECK(dest == (reinterpret_cast<PUCHAR>(m_oidList) + OidListLength));
    m_oidListLength = OidListLength;
    return m_oidList;
}

const NDIS_GUID* Request::BuildGuidList(PULONG length)
{
    ULONG productLength = 0;
    const NDIS_GUID* product = m_productRequest->GetGuidList(&productLength);
    if (product == NULL) {
        productLength = 0;
    }
    const ULONG total = static_cast<ULONG>(sizeof(kFrameworkGuids)) + productLength;
    *length = total;
    if (m_guidList != NULL) {
        *length = m_guidListLength;
        return m_guidList;
    }
    m_guidList = static_cast<NDIS_GUID*>(NdisAllocateMemoryWithTagPriority(
        m_adapterContext->m_miniportAdapterHandle, total, kGuidListTag, NormalPoolPriority));
    if (m_guidList == NULL) {
        KORVU_TRACE_TAGGED(m_adapterContext->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                           "Supported-GUID list of %u bytes not allocated", total);
        return NULL;
    }
    RtlCopyMemory(m_guidList, kFrameworkGuids, sizeof(kFrameworkGuids));
    if (productLength != 0) {
        RtlCopyMemory(reinterpret_cast<PUCHAR>(m_guidList) + sizeof(kFrameworkGuids), product, productLength);
    }
    m_guidListLength = total;
    return m_guidList;
}

NDIS_STATUS Request::QuerySupportedList(OidQueryContext& context)
{
    ULONG length = 0;
    const NDIS_OID* list = BuildOidList(&length);
    if (list == NULL) {
        return NDIS_STATUS_REQUEST_ABORTED;
    }
    context.Result.SetData(list, length);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Request::QuerySupportedGuids(OidQueryContext& context)
{
    ULONG length = 0;
    const NDIS_GUID* list = BuildGuidList(&length);
    if (list == NULL) {
        return NDIS_STATUS_REQUEST_ABORTED;
    }
    context.Result.SetData(list, length);
    return NDIS_STATUS_SUCCESS;
}

// ---------------------------------------------------------------- header-data split and coalescing

NDIS_STATUS Request::SetHdSplitParameters(OidSetContext& context)
{
    constexpr ULONG kMinimum = NDIS_SIZEOF_HD_SPLIT_PARAMETERS_REVISION_1;
    if (context.InformationBuffer == NULL || context.InformationBufferLength < kMinimum) {
        return TooShortForSet(context, kMinimum);
    }
    context.BytesRead = context.InformationBufferLength;
    NDIS_HD_SPLIT_PARAMETERS parameters;
    RtlCopyMemory(&parameters, context.InformationBuffer, sizeof(parameters));
    return ApplyHeaderDataSplit(&parameters);
}

NDIS_STATUS Request::ApplyHeaderDataSplit(const NDIS_HD_SPLIT_PARAMETERS* parameters)
{
    HeaderDataSplitConfiguration* split = m_adapterContext->HeaderSplitConfiguration;
    if (!QEL_CHECK(split != NULL)) {
        return NDIS_STATUS_FAILURE;
    }
    split->SetCombineFlags(parameters->HDSplitCombineFlags);
    VirtualStationInterfaceManagement* vsis = m_adapterContext->VsiMgmt;
    VirtualStationInterfaceData* mainVsi = vsis != NULL ? vsis->GetVsiByIndex(0) : NULL;
    if (split->GetHeaderDataSplit() != 0 && mainVsi != NULL && mainVsi->m_queues != NULL) {
        if ((parameters->HDSplitCombineFlags & NDIS_HD_SPLIT_COMBINE_ALL_HEADERS) != 0) {
            mainVsi->m_queues->DeactivateHeaderSplit();
        } else {
            mainVsi->m_queues->ActivateHeaderSplit();
        }
    }
    NDIS_HD_SPLIT_CURRENT_CONFIG current;
    RtlZeroMemory(&current, sizeof(current));
    const NDIS_HD_SPLIT_CURRENT_CONFIG* stored = split->GetCurrentConfig();
    if (QEL_CHECK(stored != NULL)) {  // "FALSE": the copy failed
        RtlCopyMemory(&current, stored, sizeof(current));
    }
    m_adapterContext->IndicateStatus(NDIS_STATUS_HD_SPLIT_CURRENT_CONFIG, &current, sizeof(current));
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Request::QueryRscStatistics(OidQueryContext& context)
{
    constexpr ULONG kSize = ReceiveSideCoalescing::kStatisticsBytes;
    ReceiveSideCoalescing* rsc = m_adapterContext->Rsc;
    if (DriverNdisVersion() < kNdisVersion630 || rsc == NULL) {
        return STATUS_NOT_SUPPORTED;
    }
    if (context.InformationBuffer == NULL || context.InformationBufferLength < kSize) {
        context.BytesWritten = 0;
        context.BytesNeeded = kSize;
        return NDIS_STATUS_BUFFER_TOO_SHORT;
    }
    RtlZeroMemory(context.InformationBuffer, kSize);
    rsc->QueryStatistics(context.InformationBuffer);
    context.Result.SetData(context.InformationBuffer, kSize);
    return NDIS_STATUS_SUCCESS;
}

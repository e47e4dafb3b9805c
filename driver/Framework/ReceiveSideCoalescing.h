// The adapter's receive segment coalescing: consecutive in-order TCP
// segments of one flow, received by one queue within one indication batch,
// become one net buffer list. The first segment's list is indicated with the
// later segments' payload chained as extra MDLs, its IP length, TCP
// acknowledgement, window and flags updated and the segment count recorded
// for NDIS. It runs in software on the receive path, per queue, with up to
// kContexts open contexts; every indication of the queue first closes them.
//
// Frames are read only within their own bytes: a candidate is an untagged
// (or tag-stripped) option-less IPv4/TCP or extension-less IPv6/TCP segment
// whose IP length matches the frame's, and no later segment pushes the
// first one's IP length past what its field holds.
//
// The product hook (ProductReceiveSideCoalescingQel) decides whether
// coalescing may be offered and gives each packet's flow hash.
#pragma once

#include <ndis.h>

#include "RegKeyValue.h"
#include "RscContext.h"

class AdapterContext;
class ProductReceiveSideCoalescingQel;
class ReceiveData;
struct RxBuffer;

class ReceiveSideCoalescing {
public:
    // The only coalescing mode of the driver: in software on the receive path.
    static constexpr ULONG kModeSoftware = 1;
    // Frame layout of a candidate (the VLAN tag stripped).
    static constexpr ULONG kEthernetHeader = 14;
    static constexpr ULONG kIpv4Header = 20;
    static constexpr ULONG kIpv6Header = 40;
    static constexpr ULONG kTcpHeader = 20;
    static constexpr ULONG kIpv4HeaderLength = kEthernetHeader + kIpv4Header + kTcpHeader;  // 54
    static constexpr ULONG kIpv6HeaderLength = kEthernetHeader + kIpv6Header + kTcpHeader;  // 74
    // Limits of one context.
    static constexpr ULONG kMaxSegments = 43;
    static constexpr ULONG kMaxPayloadBytes = 55297;
    static constexpr ULONG kMinPayloadBytes = 10;
    // TCP flags.
    static constexpr UCHAR kTcpAck = 0x10;
    static constexpr UCHAR kTcpPsh = 0x08;
    // MatchContext's answers.
    enum Match : ULONG { DoNotCoalesce = 0, Append = 1, NewContext = 2, NoMatch = 3 };
    // The checksum information a closed context adds:
    // TcpChecksumValueInvalid | IpChecksumValueInvalid.
    static constexpr ULONG kChecksumValueInvalid = 0x180;
    // The NDIS_RSC_STATISTICS_INFO answer.
    static constexpr ULONG kStatisticsBytes = 40;

    ReceiveSideCoalescing(AdapterContext* adapter, ProductReceiveSideCoalescingQel* productRsc);
    virtual ~ReceiveSideCoalescing() = default;

    ReceiveSideCoalescing(const ReceiveSideCoalescing&) = delete;
    ReceiveSideCoalescing& operator=(const ReceiveSideCoalescing&) = delete;

    // The configuration check (after the RSS one).
    void Validate();
    // The coalescing fields of the current and hardware NDIS_OFFLOAD.
    void FillOffloadAttributes(PVOID offloadAttributes, PVOID currentOffload, PVOID hardwareOffload);
    // The coalescing part of OID_TCP_OFFLOAD_PARAMETERS: the parameters'
    // revision and their RscIPv4 / RscIPv6 bytes (0 no change, 1 disable,
    // 2 enable); `current` gets the flags in force.
    void SetOffloadParameters(ULONG revision, UCHAR rscIpv4, UCHAR rscIpv6,
                              NDIS_TCP_RECV_SEG_COALESCE_OFFLOAD* current);
    // The 40-byte NDIS_RSC_STATISTICS_INFO: the counters of every running
    // receive queue summed.
    void QueryStatistics(PVOID buffer);

    ProductReceiveSideCoalescingQel* GetProductRsc() const { return m_productRsc; }
    // Coalescing is on for IPv4 or IPv6.
    BOOLEAN IsRscEnabled() const { return m_ipv4Enabled || m_ipv6Enabled ? TRUE : FALSE; }
    BOOLEAN IsIpv4Enabled() const { return m_ipv4Enabled; }
    BOOLEAN IsIpv6Enabled() const { return m_ipv6Enabled; }
    ULONG GetMode() const { return m_mode.currentValue; }

    // The receive path, under the queue's in-process flag.
    // TRUE when the packet was appended to an open context (it is not
    // indicated by itself); FALSE otherwise, also when it opened one.
    BOOLEAN ProcessRxPacket(ReceiveData* queue, RxPacket* packet);
    // Closes every context of the queue.
    void FlushQueue(ReceiveData* queue);
    // Whether the frame's bytes make it a candidate: the headers the layout
    // assumes, inside the frame.
    static BOOLEAN IsCandidateFrame(const UCHAR* frame, ULONG available, ULONG frameLength, BOOLEAN ipv6);

protected:
    // The frame's headers (the header buffer of a split packet, else the
    // data buffer) and what the frame carries.
    struct Segment {
        PUCHAR frame;
        ULONG headerLength;  // bytes in front of the payload
        ULONG payload;
        ULONG version;
        PUCHAR ip;
        PUCHAR tcp;
        ULONG sequence;
        UCHAR flags;
        BOOLEAN split;
        // The tag the device stripped: 0x10000 | priority << 13 | VLAN id,
        // 0 for none.
        ULONG vlanTag;
    };
    BOOLEAN ReadSegment(ReceiveData* queue, RxPacket* packet, Segment* segment) const;
    ULONG MatchPacket(ReceiveData* queue, RxPacket* packet, const Segment& segment, ULONG* slot);
    ULONG MatchContext(RscContext* context, ULONG hash, const Segment& segment);
    void OpenContext(ReceiveData* queue, RxPacket* packet, const Segment& segment);
    void AppendSegment(ReceiveData* queue, RscContext* context, RxPacket* packet, const Segment& segment);
    void CloseContext(RscContext* context);

    AdapterContext* m_adapter;
    ProductReceiveSideCoalescingQel* m_productRsc;
    RegKeyValueU8 m_forceRscEnabled;  // "ForceRscEnabled"
    RegKeyValueU32 m_mode;            // "RscMode"
    RegKeyValueU8 m_rscIpv4;          // "*RSCIPv4"
    RegKeyValueU8 m_rscIpv6;          // "*RSCIPv6"
    BOOLEAN m_ipv4Enabled;
    BOOLEAN m_ipv6Enabled;
};

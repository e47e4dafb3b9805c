// The product's transmit object: turns one mapped net buffer into the
// device's context and data descriptors (TransmitDataDescriptor,
// TransmitContextDescriptor) and writes the queue's tail register
// (0x2C0000 + 4 x hardware queue number).
//
// A packet takes at most 8 data descriptors (per segment when the device
// segments it); NeedsCoalescing says when its scatter-gather list must be
// copied into coalesce chunks first. After each packet 8 descriptors stay
// free; report status is asked for on every "RsInterval"-th packet. Header
// offsets and lengths from the offload request and from the packet are
// checked against the net buffer and against the width of the descriptor
// field that carries them: a packet that does not fit fails with
// NDIS_STATUS_FAILURE and nothing is written.
#pragma once

#include <ndis.h>

#include "Transmit.h"
#include "TransmitContextDescriptor.h"
#include "TransmitDataDescriptor.h"

struct TxHeaderLayout;
struct TxOffloadRequest;
struct TxSendContext;

class TransmitQel : public Transmit {
public:
    static constexpr ULONG kTailRegister = 0x2C0000;
    static constexpr ULONG kMaxDataDescriptors = 8;
    static constexpr ULONG kMaxHeaderElements = 3;
    static constexpr ULONG kFreeDescriptorsKept = 8;
    // The 802.1Q information word: priority in bits 0-2, VLAN id in 4-15.
    static constexpr ULONG kUserPriorityMask = 0x7;
    static constexpr ULONG kIeee8021qVlanShift = 4;
    static constexpr ULONG kVlanIdMask = 0xFFF;
    // "*PriorityVLANTag".
    static constexpr ULONG kPriorityVlanTagNone = 0;
    static constexpr ULONG kPriorityVlanTagPriority = 1;
    static constexpr ULONG kPriorityVlanTagVlan = 2;
    static constexpr ULONG kPriorityVlanTagBoth = 3;

    explicit TransmitQel(AdapterContext* adapter) : Transmit(adapter) {}
    ~TransmitQel() override = default;

    // The virtual operations stay in the header so that tests may derive.
    // STATUS_PENDING when the packet was written, NDIS_STATUS_RESOURCES when
    // the ring lacks room, NDIS_STATUS_FAILURE for a packet the descriptors
    // cannot describe; the queue's transmit lock is released on every outcome.
    NDIS_STATUS BuildDataDescriptors(TxSendContext* sendContext) override { return WriteDescriptors(sendContext); }
    BOOLEAN NeedsCoalescing(PNET_BUFFER netBuffer, struct _SCATTER_GATHER_LIST* sgList) override
    {
        return CheckCoalescing(netBuffer, sgList);
    }
    // BuildDataDescriptors' status, or NDIS_STATUS_RESOURCES while the
    // adapter is stopped, or NDIS_STATUS_FAILURE for a request whose offsets
    // or lengths do not fit the packet or the descriptor fields.
    NDIS_STATUS Send(PNET_BUFFER netBuffer, TxQ* txQ) override { return SendNetBuffer(netBuffer, txQ); }

    // ---- the fields of one packet (NDIS_STATUS_FAILURE: its headers do not fit)
    void InsertVlanTag(TxSendContext* context, ULONG ieee8021q, BOOLEAN dcbTagging);
    NDIS_STATUS BuildChecksumOffload(TxSendContext* context, const TxOffloadRequest& request);
    NDIS_STATUS BuildLsoContext(TxSendContext* context, const TxOffloadRequest& request);
    NDIS_STATUS BuildUsoContext(TxSendContext* context, const TxOffloadRequest& request);

protected:
    NDIS_STATUS WriteDescriptors(TxSendContext* sendContext);
    BOOLEAN CheckCoalescing(PNET_BUFFER netBuffer, struct _SCATTER_GATHER_LIST* sgList);
    NDIS_STATUS SendNetBuffer(PNET_BUFFER netBuffer, TxQ* txQ);

private:
    NDIS_STATUS SetOffsets(TxSendContext* context, ULONG macLength, ULONG ipLength, ULONG l4Type, ULONG l4Length);
    NDIS_STATUS BuildSegmentation(TxSendContext* context, ULONG headerEnd, ULONG mss);
    NDIS_STATUS BuildTunnelFields(TxSendContext* context, const TxHeaderLayout& layout, BOOLEAN lso);
};

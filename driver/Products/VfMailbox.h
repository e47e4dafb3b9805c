// The VF mailbox protocol as the PF speaks it: one message of a VF as the
// mailbox receive queue hands it over, the opcodes, the reply statuses and
// the byte layouts of the messages the PF reads and writes (little-endian,
// offsets from the start of the message).
#pragma once

#include <ndis.h>

#include "HardwareLayer/qel_ctrlq.h"

// One message of a VF, as the control-queue engine received it.
struct VfMailboxMessage {
    // The sending VF within this PF: bytes 6-7 of the descriptor (its
    // return-value field). Outside input: any 16-bit value.
    USHORT vfNumber;
    // Bytes 8-11 of the descriptor.
    ULONG opcode;
    // Valid bytes at `buffer`; 0 when there is no buffer.
    USHORT length;
    const UCHAR* buffer;

    // The message of a mailbox event; never more bytes than the event's
    // buffer holds.
    static VfMailboxMessage FromEvent(const qel_ctrlq_event* event)
    {
        VfMailboxMessage message;
        message.vfNumber = event->desc.retval;
        message.opcode = event->desc.cookie_high;
        message.buffer = event->msg_buf;
        USHORT length = event->msg_len;
        if (length > event->buf_len) {
            length = event->buf_len;
        }
        message.length = event->msg_buf != NULL ? length : 0;
        return message;
    }
};

enum VfMsgOpcode : ULONG {
    VfMsgVersion = 1,
    VfMsgReset = 2,
    VfMsgGetResources = 3,
    VfMsgConfigTxQueue = 4,
    VfMsgConfigRxQueue = 5,
    VfMsgConfigQueuePairs = 6,
    VfMsgMapVectors = 7,
    VfMsgEnableQueues = 8,
    VfMsgDisableQueues = 9,
    VfMsgAddMac = 10,
    VfMsgDelMac = 11,
    VfMsgAddVlan = 12,
    VfMsgDelVlan = 13,
    VfMsgGetStats = 15,
    VfMsgLinkEvent = 17,
    VfMsgRdma = 20,
    VfMsgMapRdmaVectors = 21,
    VfMsgUnmapRdmaVectors = 22,
    VfMsgSetRssKey = 23,
    VfMsgSetRssLut = 24,
    VfMsgGetHashCaps = 25,
    VfMsgSetHashTypes = 26,
};

namespace vfmsg {

// Reply statuses.
constexpr LONG kStatusSuccess = 0;
constexpr LONG kStatusInvalid = -1;     // failed validation
constexpr LONG kStatusNotHandled = -5;  // valid, but failed or not handled
// What the validation answers besides 0.
constexpr LONG kUnknownOpcode = -5;
constexpr LONG kBadLength = -38;

// The highest version the PF speaks.
constexpr ULONG kVersionMajor = 1;
constexpr ULONG kVersionMinor = 1;

// Reply sizes.
constexpr ULONG kVersionBytes = 8;
constexpr ULONG kResourceBytes = 36;
constexpr ULONG kResourceShortBytes = 6;
constexpr ULONG kStatsBytes = 112;
constexpr ULONG kLinkEventBytes = 16;
constexpr ULONG kMaxReplyBytes = 112;

// Resource reply and request.
constexpr ULONG kCapBase = 0x00080001;
constexpr ULONG kCapRdma = 0x2;
constexpr ULONG kCapLinkSpeedMbps = 0x80;
constexpr ULONG kCapBit25 = 0x02000000;
constexpr ULONG kRssKeyBytes = 40;
constexpr ULONG kRssLutEntries = 64;
constexpr ULONG kVsiTypeVf = 6;

// Queue blocks.
constexpr ULONG kTxBlockBytes = 24;
constexpr ULONG kRxBlockBytes = 40;
constexpr ULONG kPairBytes = kTxBlockBytes + kRxBlockBytes;
constexpr ULONG kMinRingLength = 128;
constexpr ULONG kMaxRingLength = 4096;
// Ring bases are kept in the device in 128-byte units.
constexpr ULONG64 kRingAlignment = 128;
// The data buffer size: a 7-bit field in 128-byte units.
constexpr ULONG kDataBufferUnit = 128;
constexpr ULONG kMaxDataBufferUnits = 0x7F;
// The header-split setting: a 5-bit field in 64-byte units.
constexpr ULONG kHeaderBufferUnit = 64;
constexpr ULONG kMaxHeaderBufferUnits = 0x1F;
// The receive context's maximum-frame field (14 bits).
constexpr ULONG kMaxFrameField = 0x3FFF;

// Vector maps.
constexpr ULONG kVectorEntryBytes = 12;
constexpr ULONG kRdmaVectorEntryBytes = 12;
constexpr USHORT kNoEventQueue = 0xFFFF;
constexpr ULONG kMaxItrIndex = 3;
// Written with 0 after a vector map: + 4 x VF number.
constexpr ULONG kVectorMapDone = 0x4C00;

// MAC lists.
constexpr ULONG kMacEntryBytes = 8;
// The filter entries one VF may hold through its mailbox: the switch's
// rules are shared with the PF and the other VFs.
constexpr ULONG kMaxFiltersPerVf = 16;

// RSS.
constexpr ULONG kRssKeyBlockBytes = 52;

// Link event.
constexpr ULONG kLinkEventChange = 1;

}  // namespace vfmsg

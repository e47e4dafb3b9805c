// The PF's side of the VF mailbox protocol: each message of a VF is checked
// against its opcode's length rule, carried out on the VF's VSI, queues,
// filters, vectors and RSS state under the VF's mutex, and answered with the
// same opcode and a status.
//
// Every message comes from a VF's driver, which runs in a virtual machine:
// its VF number, counts, indexes, addresses and sizes are checked before
// they reach a register, a queue or a list, and the replies are built in a
// zeroed buffer of the handler's own, never in the request's.
#include <ndis.h>

#include "AdapterContext.h"
#include "HardwareLayer/qel_flow.h"
#include "HardwareLayer/qel_mbx.h"
#include "HardwareLayer/qel_rss.h"
#include "InterruptQel.h"
#include "ProductGeneralQel.h"
#include "ProductLinkQel.h"
#include "ProductRdmaQel.h"
#include "QueuePairMgmt.h"
#include "QueuePairRecord.h"
#include "RdmaMgmt.h"
#include "SingleRootIoVirtualizationQel.h"
#include "VirtualStationInterfaceDataQel.h"
#include "VirtualStationInterfaceFilters.h"
#include "VirtualStationInterfaceManagement.h"
#include "VirtualStationInterfaceQueues.h"
#include "VirtualStationInterfaceQueuesQel.h"
#include "qel_osdep.h"

namespace {

// Messages are little-endian and are read byte by byte, so a field may sit at any offset without
// an alignment fault. The bytes 0x34 0x12 give 0x1234. The caller has to know that the bytes are
// there.
USHORT ReadU16(const UCHAR* p) { return static_cast<USHORT>(p[0] | (p[1] << 8)); }
ULONG ReadU32(const UCHAR* p)
{
    // Each byte is widened to ULONG before its shift: as a plain int, a top byte of 0x80 or more
    // would be shifted into the sign bit.
    return static_cast<ULONG>(p[0]) | (static_cast<ULONG>(p[1]) << 8) | (static_cast<ULONG>(p[2]) << 16) |
           (static_cast<ULONG>(p[3]) << 24);
}
ULONG64 ReadU64(const UCHAR* p)
{
    return static_cast<ULONG64>(ReadU32(p)) | (static_cast<ULONG64>(ReadU32(p + 4)) << 32);
}
void WriteU16(PUCHAR p, ULONG v)
{
    // Only the low 16 bits of v are stored; WriteU32 relies on this order to put the low half
    // first.
    p[0] = static_cast<UCHAR>(v);
    p[1] = static_cast<UCHAR>(v >> 8);
}
void WriteU32(PUCHAR p, ULONG v)
{
    WriteU16(p, v & 0xFFFF);
    WriteU16(p + 2, v >> 16);
}
void WriteU64(PUCHAR p, ULONG64 v)
{
    WriteU32(p, static_cast<ULONG>(v));
    WriteU32(p + 4, static_cast<ULONG>(v >> 32));
}

// How an opcode's length is checked.
enum class LengthRule : UCHAR {
    Unknown,    // not an opcode of the protocol
    Fixed,      // exactly `fixed` bytes
    List,       // at least `fixed`; n at `countOffset`; base + per x n
    Resources,  // 4 bytes at version 1.1, else 0
    NotEmpty,   // any length but 0
    Keyed,      // at least 6; k at bytes 2-3; 6 when k is 0, else k + 5
};

// One row describes the length rule of a run of opcodes. The count, base and per fields have a
// meaning only for the List rule; the other rules leave them 0.
struct LengthRow {
    USHORT first;  // opcodes first..last
    USHORT last;
    LengthRule rule;
    USHORT fixed;  // the exact length, or the minimum of a list
    UCHAR countOffset;
    UCHAR countBytes;  // 2 or 4
    ULONG maxCount;
    USHORT base;
    USHORT per;
};

// For opcodes 10 and 11 a list of n = 2 must be 12 + 8 x 2 = 28 bytes long, with n read from bytes
// 2-3. Apart from opcode 67, the maximum counts keep the whole message within 65535 bytes. The
// ranges do not overlap, and a number in a gap, such as 16, is unknown. A row only says that the
// length can be judged; whether this PF carries the opcode out is decided by the switch in
// HandleVfMessage.
constexpr LengthRow kLengthRows[] = {
    {1, 1, LengthRule::Fixed, 8, 0, 0, 0, 0, 0},         {2, 2, LengthRule::Fixed, 0, 0, 0, 0, 0, 0},
    {3, 3, LengthRule::Resources, 0, 0, 0, 0, 0, 0},     {4, 4, LengthRule::Fixed, 24, 0, 0, 0, 0, 0},
    {5, 5, LengthRule::Fixed, 40, 0, 0, 0, 0, 0},        {6, 6, LengthRule::List, 72, 2, 2, 1022, 72, 64},
    {7, 7, LengthRule::List, 14, 0, 2, 5460, 14, 12},    {8, 9, LengthRule::Fixed, 12, 0, 0, 0, 0, 0},
    {10, 11, LengthRule::List, 12, 2, 2, 8190, 12, 8},   {12, 13, LengthRule::List, 6, 2, 2, 32764, 6, 2},
    {14, 14, LengthRule::Fixed, 4, 0, 0, 0, 0, 0},       {15, 15, LengthRule::Fixed, 12, 0, 0, 0, 0, 0},
    {20, 20, LengthRule::NotEmpty, 0, 0, 0, 0, 0, 0},    {21, 21, LengthRule::List, 16, 0, 4, 5459, 4, 12},
    {22, 22, LengthRule::Fixed, 0, 0, 0, 0, 0, 0},       {23, 24, LengthRule::Keyed, 6, 0, 0, 0, 0, 0},
    {25, 25, LengthRule::Fixed, 0, 0, 0, 0, 0, 0},       {26, 26, LengthRule::Fixed, 8, 0, 0, 0, 0, 0},
    {27, 28, LengthRule::Fixed, 0, 0, 0, 0, 0, 0},       {29, 29, LengthRule::Fixed, 2, 0, 0, 0, 0, 0},
    {30, 30, LengthRule::List, 24, 0, 4, 4094, 8, 16},   {31, 31, LengthRule::Fixed, 0, 0, 0, 0, 0, 0},
    {32, 33, LengthRule::Fixed, 272, 0, 0, 0, 0, 0},     {45, 46, LengthRule::Fixed, 2444, 0, 0, 0, 0, 0},
    {47, 47, LengthRule::Fixed, 2616, 0, 0, 0, 0, 0},    {48, 48, LengthRule::Fixed, 12, 0, 0, 0, 0, 0},
    {50, 51, LengthRule::Fixed, 0, 0, 0, 0, 0, 0},       {52, 53, LengthRule::List, 40, 2, 2, 2046, 8, 32},
    {54, 59, LengthRule::Fixed, 16, 0, 0, 0, 0, 0},      {66, 66, LengthRule::Fixed, 0, 0, 0, 0, 0, 0},
    {67, 67, LengthRule::List, 12, 2, 2, 0xFFFF, 8, 4},  {107, 108, LengthRule::List, 16, 4, 2, 8189, 8, 8},
    {111, 111, LengthRule::List, 24, 2, 2, 4094, 8, 16},
};

const LengthRow* FindLengthRow(ULONG opcode)
{
    // The first matching row wins, so a new row must not overlap an older one. The pointer refers
    // to the constant table and needs no release.
    for (const LengthRow& row : kLengthRows) {
        if (opcode >= row.first && opcode <= row.last) {
            return &row;
        }
    }
    return NULL;
}

// Gives the handlers one way out for a bad value: traced here, and turned by HandleVfMessage into
// the kStatusNotHandled reply. The value is traced as it came from the VF.
NTSTATUS Refuse(ULONG vf, const CHAR* what, ULONG value)
{
    QEL_TRACE(TRACE_LEVEL_WARNING, "VF %u: %s (%u), refused", vf, what, value);
    return STATUS_UNSUCCESSFUL;
}

// The i-th bit of a queue bitmap (bitmaps of 32 bits at most).
BOOLEAN Selected(ULONG bitmap, ULONG i) { return i < 32 && (bitmap & (1u << i)) != 0 ? TRUE : FALSE; }

// Walks a VSI's transmit and receive lists in step from position 0 while
// both go on: f(position, rx, tx); a FALSE answer ends the walk.
template <typename F>
void WalkPairs(VirtualStationInterfaceQueues* queues, F f)
{
    // The position counted here is the bit number in the VF's queue bitmaps, so it follows list
    // order, not hardware queue numbers. The next queue is fetched after f returns, so f must
    // leave the current queues on their lists. With lists of unequal length the surplus queues are
    // not visited.
    TxQ* tx = queues->GetFirstTxQueue();
    ReceiveData* rx = queues->GetFirstRxQueue();
    for (ULONG i = 0; tx != NULL && rx != NULL; ++i) {
        if (!f(i, rx, tx)) {
            return;
        }
        tx = queues->GetNextTxQueue(tx);
        rx = queues->GetNextRxQueue(rx);
    }
}

}  // namespace

// ---------------------------------------------------------------- validation

LONG SingleRootIoVirtualizationQel::ValidateVfMessage(ULONG major, ULONG minor, ULONG opcode, const UCHAR* buffer,
                                                      ULONG length)
{
    const LengthRow* row = FindLengthRow(opcode);
    if (row == NULL) {
        return vfmsg::kUnknownOpcode;
    }
    // Without a buffer the length counts as 0. The Keyed and List rules then fail at their minimum
    // length, before they read a byte.
    if (buffer == NULL) {
        length = 0;
    }
    switch (row->rule) {
    case LengthRule::Fixed: return length == row->fixed ? 0 : vfmsg::kBadLength;
    case LengthRule::Resources: {
        // The negotiated version decides what is expected here, so OnVfVersion has to run first
        // for the 4-byte form. A VF that has not negotiated is at 0.0 and must send no bytes.
        const ULONG expected = major == vfmsg::kVersionMajor && minor == vfmsg::kVersionMinor ? 4 : 0;
        return length == expected ? 0 : vfmsg::kBadLength;
    }
    case LengthRule::NotEmpty: return length != 0 ? 0 : vfmsg::kBadLength;
    case LengthRule::Keyed: {
        if (length < row->fixed) {
            return vfmsg::kBadLength;
        }
        // A key of 52 bytes makes a message of 57 bytes, and k = 0 one of 6. The minimum of 6
        // bytes tested above covers the two bytes read here. RSS handlers still compare k with
        // their own limits.
        const ULONG k = ReadU16(buffer + 2);
        return length == (k == 0 ? 6 : k + 5) ? 0 : vfmsg::kBadLength;
    }
    case LengthRule::List: {
        if (length < row->fixed) {
            return vfmsg::kBadLength;
        }
        // The minimum length tested above covers the count field: the furthest one in the table
        // ends at byte 6 and no list row accepts fewer than 6 bytes.
        const UCHAR* count = buffer + row->countOffset;
        const ULONG n = row->countBytes == 4 ? ReadU32(count) : ReadU16(count);
        // An empty list is refused, so a handler that is reached through this check has at least
        // one entry to work on.
        if (n == 0 || n > row->maxCount) {
            return vfmsg::kBadLength;
        }
        // The length must match exactly, so the handlers may walk n entries without running past
        // the buffer. The product is formed in 64 bits, where a 16-bit size times a 32-bit count
        // cannot wrap.
        return length == row->base + static_cast<ULONG64>(row->per) * n ? 0 : vfmsg::kBadLength;
    }
    case LengthRule::Unknown:
    default: return vfmsg::kUnknownOpcode;
    }
}

void SingleRootIoVirtualizationQel::GetVfVersion(ULONG vfNumber, PULONG major, PULONG minor)
{
    *major = 0;
    *minor = 0;
    // An index outside the array reads as version 0.0, the same as a VF that has not negotiated.
    if (vfNumber < kMaxVfs) {
        *major = m_vfData[vfNumber].m_versionMajor;
        *minor = m_vfData[vfNumber].m_versionMinor;
    }
}

// ---------------------------------------------------------------- the message

void SingleRootIoVirtualizationQel::HandleVfMessage(const qel_ctrlq_event* event)
{
    const VfMailboxMessage message = VfMailboxMessage::FromEvent(event);
    const NTSTATUS status = HandleVfMessage(message);
    if (!NT_SUCCESS(status)) {
        QEL_TRACE(TRACE_LEVEL_INFORMATION, "VF %u: message %u ended with 0x%08X", message.vfNumber, message.opcode,
                  status);
    }
}

NTSTATUS SingleRootIoVirtualizationQel::HandleVfMessage(const VfMailboxMessage& message)
{
    const ULONG vf = message.vfNumber;
    const ULONG opcode = message.opcode;
    // Pointer and length are made to agree: either both describe bytes or both are empty. A
    // handler for an opcode with a nonzero length therefore gets a buffer that is not null once
    // validation has passed.
    const ULONG length = message.buffer != NULL ? message.length : 0;
    const UCHAR* buffer = length != 0 ? message.buffer : NULL;
    qel_hw* hw = &m_adapter->m_hw;
    VirtualStationInterfaceManagement* table = m_adapter->VsiMgmt;
    // The VF number is the sender's own word: nothing is indexed by it
    // before it is known to be one of this PF's VFs.
    if (vf >= kMaxVfs || vf >= hw->func_caps.num_vfs || table == NULL) {
        QEL_TRACE(TRACE_LEVEL_WARNING, "VF mailbox: message %u of VF %u dropped, the PF has %u VFs", opcode, vf,
                  hw->func_caps.num_vfs);
        return STATUS_INVALID_PARAMETER;
    }
    // The lookup comes after the range check because it is made with the VF's number. The mutex is
    // held until the reply has been sent, so messages of one VF are carried out one at a time
    // while other VFs go on. Each return below has to release it.
    GuardedMutex* mutex = table->GetVfMutex(vf);
    mutex->Acquire();
    // The VSI is looked up under the mutex. Its absence is not treated as an error of this call,
    // so the caller traces nothing more.
    if (table->GetVsiByVfId(vf) == NULL) {
        QEL_TRACE(TRACE_LEVEL_WARNING, "VF %u has no VSI: message %u dropped", vf, opcode);
        mutex->Release();
        return STATUS_SUCCESS;
    }
    ULONG major;
    ULONG minor;
    // The version is read under the mutex that also covers OnVfVersion's store, so major and minor
    // belong to the same negotiation.
    GetVfVersion(vf, &major, &minor);
    const LONG valid = ValidateVfMessage(major, minor, opcode, buffer, length);
    if (valid != 0) {
        QEL_TRACE(TRACE_LEVEL_WARNING, "VF %u: message %u of %u bytes not valid (%d)", vf, opcode, length, valid);
        // A malformed message still gets an answer, with kStatusInvalid and no payload, so the
        // VF's driver can tell it from one that was well formed but refused. No handler has seen
        // the message at this point.
        const int sent = qel_send_msg_to_vf(hw, static_cast<uint16_t>(vf), opcode,
                                            static_cast<ULONG>(vfmsg::kStatusInvalid), NULL, 0, NULL);
        if (sent != 0) {
            QEL_TRACE(TRACE_LEVEL_ERROR, "VF %u: reply to message %u not sent (%d)", vf, opcode, sent);
        }
        mutex->Release();
        return STATUS_UNSUCCESSFUL;
    }

    // The reply is built here, zeroed: no byte of an earlier message goes
    // back to the VF.
    UCHAR reply[vfmsg::kMaxReplyBytes];
    RtlZeroMemory(reply, sizeof(reply));
    ULONG replyLength = 0;
    NTSTATUS status;
    // Each handler returns only a status; the reply is sent once, after the switch. A case that
    // must not be answered has to release the mutex and return by itself, as the RDMA message
    // does.
    switch (opcode) {
    case VfMsgVersion: status = OnVfVersion(vf, buffer, length, reply, &replyLength); break;
    case VfMsgReset:
        // The VF-reset work item ends the reset; it takes this mutex, so the
        // reset is only started here and answered at once.
        m_vfData[vf].ForgetVfRings();
        // The noted rings are dropped before the reset starts, so the VF has to configure its
        // rings again before OnVfEnableQueues accepts them. A pending reset is turned into success
        // because the reply below takes only STATUS_SUCCESS as success.
        status = ResetVf(vf, FALSE);
        if (status == STATUS_PENDING) {
            status = STATUS_SUCCESS;
        }
        break;
    case VfMsgGetResources: status = OnVfGetResources(vf, buffer, length, reply, &replyLength); break;
    case VfMsgConfigTxQueue: status = OnVfConfigTxQueue(vf, buffer, length); break;
    case VfMsgConfigRxQueue: status = OnVfConfigRxQueue(vf, buffer, length); break;
    case VfMsgConfigQueuePairs: status = OnVfConfigQueuePairs(vf, buffer, length); break;
    case VfMsgMapVectors: status = OnVfMapVectors(vf, buffer, length); break;
    case VfMsgEnableQueues: status = OnVfEnableQueues(vf, buffer, length); break;
    case VfMsgDisableQueues: status = OnVfDisableQueues(vf, buffer, length); break;
    case VfMsgAddMac: status = OnVfAddMac(vf, buffer, length); break;
    case VfMsgDelMac: status = OnVfDelMac(vf, buffer, length); break;
    case VfMsgAddVlan:
    case VfMsgDelVlan: status = STATUS_SUCCESS; break;
    case VfMsgGetStats: status = OnVfGetStats(vf, buffer, length, reply, &replyLength); break;
    case VfMsgRdma: {
        RdmaMgmt* rdma = m_adapter->RdmaMgmt;
        if (rdma != NULL && rdma->IsRdmaActive()) {
            // The RDMA library knows VFs by their device-wide number: with a base of 64, VF 3 is
            // passed as 67. RdmaPeerSendToVf takes the base off again on the way back.
            rdma->ReceiveVfChannelMessage(buffer, length, hw->func_caps.vf_base_id + vf);
        } else {
            QEL_TRACE(TRACE_LEVEL_WARNING, "VF %u: RDMA message of %u bytes dropped, RDMA is not active", vf, length);
        }
        // No reply is sent from here, whether the message was handed over or dropped. An answer
        // from the RDMA library travels as a message of its own through RdmaPeerSendToVf.
        mutex->Release();
        return STATUS_SUCCESS;
    }
    case VfMsgMapRdmaVectors:
    case VfMsgUnmapRdmaVectors: {
        RdmaMgmt* rdma = m_adapter->RdmaMgmt;
        status = STATUS_SUCCESS;
        // Without a bound RDMA client there is nothing to program, and the VF is answered with
        // success. An unmap's own status is not passed on either; only a map can turn the answer
        // into a failure.
        if (rdma != NULL && rdma->IsBound()) {
            const NTSTATUS mapped = opcode == VfMsgMapRdmaVectors ? OnVfMapRdmaVectors(vf, buffer, length)
                                                                  : OnVfUnmapRdmaVectors(vf, buffer, length);
            // A map with a bad entry wrote nothing: the VF is told so.
            if (opcode == VfMsgMapRdmaVectors) {
                status = mapped;
            }
        }
        break;
    }
    case VfMsgGetHashCaps: status = OnVfGetHashCaps(vf, buffer, length); break;
    case VfMsgSetRssKey: status = OnVfSetRssKey(vf, buffer, length); break;
    case VfMsgSetRssLut: status = OnVfSetRssLut(vf, buffer, length); break;
    case VfMsgSetHashTypes: status = OnVfSetHashTypes(vf, buffer, length); break;
    default:
        QEL_TRACE(TRACE_LEVEL_WARNING, "VF %u: message %u is not handled by this PF", vf, opcode);
        // An opcode can pass the length check and still end here, because the length table covers
        // more opcodes than this switch. The VF then gets kStatusNotHandled.
        status = NDIS_STATUS_INVALID_DATA;
        break;
    }

    // The test is for STATUS_SUCCESS itself, not NT_SUCCESS: a pending or informational status
    // would be answered as a failure. A new handler therefore has to return exactly STATUS_SUCCESS
    // when the VF's request was carried out.
    const BOOLEAN success = status == STATUS_SUCCESS ? TRUE : FALSE;
    const LONG replyStatus = success ? vfmsg::kStatusSuccess : vfmsg::kStatusNotHandled;
    // A payload goes out only with success. What a handler wrote before it failed stays in the
    // local buffer, and the VF sees the status alone.
    const int sent = qel_send_msg_to_vf(hw, static_cast<uint16_t>(vf), opcode, static_cast<ULONG>(replyStatus),
                                        success && replyLength != 0 ? reply : NULL,
                                        static_cast<uint16_t>(success ? replyLength : 0), NULL);
    if (sent != 0) {
        QEL_TRACE(TRACE_LEVEL_ERROR, "VF %u: reply to message %u not sent (%d)", vf, opcode, sent);
    }
    // The link state is announced only after the reply to the enable request has been handed to
    // the mailbox, so that answer is sent first. It happens while the VF's mutex is still held.
    if (success && opcode == VfMsgEnableQueues && m_adapter->ProductLink != NULL) {
        m_adapter->ProductLink->NotifyVfLinkState(vf);
    }
    mutex->Release();
    return status;
}

// ---------------------------------------------------------------- handlers

NTSTATUS SingleRootIoVirtualizationQel::OnVfVersion(ULONG vfNumber, const UCHAR* buffer, ULONG length, PUCHAR reply,
                                                    PULONG replyLength)
{
    VfDataQel* record = vfNumber < kMaxVfs ? &m_vfData[vfNumber] : NULL;
    if (record == NULL || length < vfmsg::kVersionBytes) {
        return STATUS_UNSUCCESSFUL;
    }
    ULONG major = ReadU32(buffer);
    ULONG minor = ReadU32(buffer + 4);
    // The PF keeps the lower of the two versions. If its own is 1.1, a VF offering 1.5 or 2.0 is
    // set to 1.1, while one offering 1.0 stays at 1.0. Minor numbers are compared only when the
    // majors are equal.
    if (major > vfmsg::kVersionMajor || (major == vfmsg::kVersionMajor && minor > vfmsg::kVersionMinor)) {
        major = vfmsg::kVersionMajor;
        minor = vfmsg::kVersionMinor;
    }
    // This pair decides the length that ValidateVfMessage expects of the resource request that
    // follows.
    record->m_versionMajor = major;
    record->m_versionMinor = minor;
    // The VF is told the version the PF keeps for it.
    WriteU32(reply, major);
    WriteU32(reply + 4, minor);
    *replyLength = vfmsg::kVersionBytes;
    QEL_TRACE(TRACE_LEVEL_INFORMATION, "VF %u speaks version %u.%u", vfNumber, major, minor);
    return STATUS_SUCCESS;
}

NTSTATUS SingleRootIoVirtualizationQel::OnVfGetResources(ULONG vfNumber, const UCHAR* buffer, ULONG length,
                                                         PUCHAR reply, PULONG replyLength)
{
    VirtualStationInterfaceManagement* table = m_adapter->VsiMgmt;
    VirtualStationInterfaceData* vsi = table != NULL ? table->GetVsiByVfId(vfNumber) : NULL;
    if (vsi == NULL || vfNumber >= kMaxVfs) {
        return STATUS_UNSUCCESSFUL;
    }
    // A VSI without a queue object reports 0 pairs instead of failing the request.
    const USHORT pairs = vsi->GetQueues() != NULL ? vsi->GetQueues()->GetNumQueuePairs() : 0;
    ULONG first = 0;
    const USHORT vectors = GetVfVectorRange(vfNumber, &first);
    // This is the short form of the block: the number of VSIs, then the queue pairs and the
    // vectors. The vector count at offset 4 is read back by OnVfMapVectors, so the offsets here
    // and there must change together.
    WriteU16(reply, 1);
    WriteU16(reply + 2, pairs);
    WriteU16(reply + 4, vectors);
    *replyLength = vfmsg::kResourceBytes;
    // Only a VF at 1.1 sends its capability request (4 bytes); any other
    // gets the short reply and nothing is kept.
    if (length != 4) {
        return STATUS_SUCCESS;
    }
    const ULONG requested = ReadU32(buffer);
    ULONG caps = vfmsg::kCapBase;
    // Only bits that the PF knows are granted. The base capabilities are given whether asked for
    // or not, two more only on request, and any other requested bit is left out without an error.
    caps |= requested & (vfmsg::kCapBit25 | vfmsg::kCapLinkSpeedMbps);
    if ((requested & vfmsg::kCapRdma) != 0) {
        ProductRdmaQel* productRdma = m_adapter->ProductRdma;
        RdmaMgmt* rdma = m_adapter->RdmaMgmt;
        const ULONG deviceVf = m_adapter->m_hw.func_caps.vf_base_id + vfNumber;
        // The RDMA capability needs three things: NDK enabled on this adapter, an RDMA manager,
        // and that manager's consent for this VF. If one is missing the rest of the block is still
        // granted, without the bit.
        if (productRdma != NULL && productRdma->IsNdkEnabled() && rdma != NULL) {
            if (rdma->IsVfRdmaAvailable(deviceVf)) {
                caps |= vfmsg::kCapRdma;
            } else {
                QEL_TRACE(TRACE_LEVEL_INFORMATION, "VF %u: RDMA not available for it", vfNumber);
            }
        }
    }
    WriteU32(reply + 8, caps);
    WriteU32(reply + 12, vfmsg::kRssKeyBytes);
    WriteU32(reply + 16, vfmsg::kRssLutEntries);
    // From offset 20 on the block describes the one VSI: its hardware number, its queue pairs, its
    // type at 24 and its current MAC address in bytes 30 to 35.
    WriteU16(reply + 20, vsi->GetHwNumber());
    WriteU16(reply + 22, pairs);
    WriteU32(reply + 24, vfmsg::kVsiTypeVf);
    RtlCopyMemory(reply + 30, m_vfData[vfNumber].GetData()->CurrentMacAddress, 6);
    // The block is kept with the VSI because later code reads it: OnVfMapVectors takes the vector
    // count at offset 4, and SendVfLinkEvent the capabilities at offset 8. A failure to keep it is
    // traced, and the VF still gets its reply.
    const NTSTATUS stored = vsi->SetExtendedParameters(reply);
    if (!NT_SUCCESS(stored)) {
        QEL_TRACE(TRACE_LEVEL_ERROR, "VF %u: resource block not kept (0x%08X)", vfNumber, stored);
    }
    return STATUS_SUCCESS;
}

NTSTATUS SingleRootIoVirtualizationQel::OnVfConfigTxQueue(ULONG vfNumber, const UCHAR* buffer, ULONG length)
{
    VirtualStationInterfaceManagement* table = m_adapter->VsiMgmt;
    VirtualStationInterfaceData* vsi = table != NULL ? table->GetVsiByVfId(vfNumber) : NULL;
    // The length is tested again although the message was validated, because OnVfConfigQueuePairs
    // also calls this with one block out of a longer list.
    if (vsi == NULL || vsi->GetQueues() == NULL || length < vfmsg::kTxBlockBytes || vfNumber >= kMaxVfs) {
        return STATUS_UNSUCCESSFUL;
    }
    const ULONG index = ReadU16(buffer + 2);
    const ULONG ringLength = ReadU16(buffer + 4);
    const ULONG64 ring = ReadU64(buffer + 8);
    // Both limits are themselves allowed lengths. The count comes from a 16-bit field here, while
    // the receive block carries it in 32 bits.
    if (ringLength < vfmsg::kMinRingLength || ringLength > vfmsg::kMaxRingLength) {
        return Refuse(vfNumber, "transmit ring length", ringLength);
    }
    // The position is tested before the lookup because it is also used for NoteVfRing, which keeps
    // notes for kRingPositions positions.
    TxQ* tx = index < VfDataQel::kRingPositions ? vsi->GetQueues()->GetTxQueueAt(index) : NULL;
    if (tx == NULL) {
        return Refuse(vfNumber, "no transmit queue", index);
    }
    // The device keeps the base in 128-byte units: an address it would
    // round is not the VF's ring.
    if (ring == 0 || (ring % vfmsg::kRingAlignment) != 0) {
        return Refuse(vfNumber, "transmit ring address not aligned, queue", index);
    }
    // The ring of a running queue must not change beneath it. The VF has to disable the queue
    // before it can configure it again.
    if (tx->m_queueState == QueueState::Running) {
        return Refuse(vfNumber, "transmit queue runs", index);
    }
    // Nothing is written to the queue until every check has passed, so a refused block leaves the
    // earlier settings whole. The queue is not started here; that is left to OnVfEnableQueues.
    tx->m_owningVsi = vsi;
    tx->m_descriptorCount = ringLength;
    tx->m_descriptorRingPhysical = ring;
    // The note lets OnVfEnableQueues tell a ring given by the VF from a leftover one. It carries
    // the VSI's index, and the enable request asks with the index of the VSI it finds for the VF
    // at that time.
    m_vfData[vfNumber].NoteVfRing(vsi->GetIndex(), index, FALSE);
    return STATUS_SUCCESS;
}

NTSTATUS SingleRootIoVirtualizationQel::OnVfConfigRxQueue(ULONG vfNumber, const UCHAR* buffer, ULONG length)
{
    VirtualStationInterfaceManagement* table = m_adapter->VsiMgmt;
    VirtualStationInterfaceData* vsi = table != NULL ? table->GetVsiByVfId(vfNumber) : NULL;
    if (vsi == NULL || vsi->GetQueues() == NULL || length < vfmsg::kRxBlockBytes || vfNumber >= kMaxVfs) {
        return STATUS_UNSUCCESSFUL;
    }
    // All fields are taken out of the block first and checked one by one below; the queue is
    // touched only by ConfigureForVf at the end.
    const ULONG index = ReadU16(buffer + 2);
    const ULONG ringLength = ReadU32(buffer + 4);
    const ULONG headerSplit = ReadU16(buffer + 10);
    const ULONG dataBuffer = ReadU32(buffer + 12);
    const ULONG maxPacket = ReadU32(buffer + 16) & 0xFFFF;
    const ULONG64 ring = ReadU64(buffer + 24);
    if (ringLength < vfmsg::kMinRingLength || ringLength > vfmsg::kMaxRingLength) {
        return Refuse(vfNumber, "receive ring length", ringLength);
    }
    ReceiveData* rx = index < VfDataQel::kRingPositions ? vsi->GetQueues()->GetRxQueueAt(index) : NULL;
    if (rx == NULL) {
        return Refuse(vfNumber, "no receive queue", index);
    }
    if (ring == 0 || (ring % vfmsg::kRingAlignment) != 0) {
        return Refuse(vfNumber, "receive ring address not aligned, queue", index);
    }
    // The device is asked as well as the driver's own state: a queue whose enable is requested or
    // in effect in the register may still be using its old ring, even when the driver no longer
    // counts it as running.
    const ULONG control = qel_reg_read32(&m_adapter->m_hw, kQelRxQueueControl + 4 * rx->m_hwQueueIndex);
    if (rx->m_queueState == QueueState::Running || (control & (kQelRxQueueEnableRequest | kQelRxQueueEnabled)) != 0) {
        return Refuse(vfNumber, "receive queue enabled", index);
    }
    // The division rounds down, so a buffer smaller than one unit gives 0 and is refused instead
    // of being programmed as size 0.
    const ULONG units = dataBuffer / vfmsg::kDataBufferUnit;
    if (units == 0 || units > vfmsg::kMaxDataBufferUnits) {
        return Refuse(vfNumber, "data buffer size", dataBuffer);
    }
    const ULONG portFrame = m_adapter->ProductGeneral != NULL ? m_adapter->ProductGeneral->MaxFrameSize() : 0;
    // The limit is the smaller of the port's frame size and the largest value the field takes. If
    // the port's size is 0 or there is no general object, only the field's limit holds. With a
    // port frame of 1518 and a larger field limit, a maximum packet of 1518 passes and 1519 is
    // refused.
    const ULONG frameLimit = portFrame != 0 && portFrame < vfmsg::kMaxFrameField ? portFrame : vfmsg::kMaxFrameField;
    if (maxPacket > frameLimit) {
        return Refuse(vfNumber, "maximum packet size", maxPacket);
    }
    if (headerSplit > vfmsg::kMaxHeaderBufferUnits * vfmsg::kHeaderBufferUnit) {
        return Refuse(vfNumber, "header-split size", headerSplit);
    }
    rx->ConfigureForVf(vsi, ringLength, dataBuffer, headerSplit, ring);
    QueuePairRecord* record =
        m_adapter->QueuePairMgmt != NULL ? m_adapter->QueuePairMgmt->GetQueuePairRecord(rx->m_queueIndex) : NULL;
    // The record is optional: without it the queue stays configured and only the packet size is
    // not noted there.
    if (record != NULL) {
        record->maxPacketSize = static_cast<USHORT>(maxPacket);
    }
    m_vfData[vfNumber].NoteVfRing(vsi->GetIndex(), index, TRUE);
    return STATUS_SUCCESS;
}

NTSTATUS SingleRootIoVirtualizationQel::OnVfConfigQueuePairs(ULONG vfNumber, const UCHAR* buffer, ULONG length)
{
    const ULONG n = ReadU16(buffer + 2);
    // The pairs are configured in message order and the first failure ends the loop. Pairs before
    // it keep their new settings, so the VF cannot take a failed answer to mean that nothing
    // changed.
    for (ULONG i = 0; i < n; ++i) {
        const ULONG offset = 8 + i * vfmsg::kPairBytes;
        // The handler checks that a whole pair lies within the message before it reads it, so the
        // two block handlers can be given fixed lengths.
        if (offset + vfmsg::kPairBytes > length) {
            return STATUS_UNSUCCESSFUL;
        }
        // The transmit block comes first in the entry, so the receive block starts kTxBlockBytes
        // into it. Receive is configured first, and if it is refused the transmit half is left
        // alone.
        NTSTATUS status = OnVfConfigRxQueue(vfNumber, buffer + offset + vfmsg::kTxBlockBytes, vfmsg::kRxBlockBytes);
        if (NT_SUCCESS(status)) {
            status = OnVfConfigTxQueue(vfNumber, buffer + offset, vfmsg::kTxBlockBytes);
        }
        if (!NT_SUCCESS(status)) {
            QEL_TRACE(TRACE_LEVEL_WARNING, "VF %u: queue pair %u of %u not configured", vfNumber, i, n);
            return status;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS SingleRootIoVirtualizationQel::OnVfMapVectors(ULONG vfNumber, const UCHAR* buffer, ULONG length)
{
    VirtualStationInterfaceManagement* table = m_adapter->VsiMgmt;
    VirtualStationInterfaceData* vsi = table != NULL ? table->GetVsiByVfId(vfNumber) : NULL;
    if (vsi == NULL || vsi->GetQueues() == NULL || vfNumber >= kMaxVfs || m_adapter->Interrupt == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    // The entry count is held against the vectors promised in the kept resource block, which is
    // stored when the VF sends its 4-byte capability request. If no block is kept, the granted
    // number is 0 and a message with entries is refused.
    const UCHAR* resources = static_cast<const UCHAR*>(vsi->GetExtendedParameters());
    const ULONG granted = resources != NULL ? ReadU16(resources + 4) : 0;
    const ULONG n = ReadU16(buffer);
    if (n > granted) {
        return Refuse(vfNumber, "vector map entries beyond its resources", n);
    }
    ULONG first = 0;
    const ULONG vectors = GetVfVectorRange(vfNumber, &first);
    // Each vector goes into a cause register: all are checked before any
    // is written.
    for (ULONG e = 0; e < n; ++e) {
        const ULONG vector = ReadU16(buffer + 2 + e * vfmsg::kVectorEntryBytes + 2);
        // Vector numbers here count from the VF's own first vector. With 17 vectors, 1 to 16 can
        // take queues, 17 is refused, and 0 passes this check only to be skipped below.
        if (vector != 0 && vector >= vectors) {
            return Refuse(vfNumber, "vector beyond its vectors", vector);
        }
    }
    VirtualStationInterfaceQueues* queues = vsi->GetQueues();
    // From here on nothing can be refused: the first loop has accepted every vector, so the VF's
    // causes are not left half mapped by a bad entry.
    for (ULONG e = 0; e < n; ++e) {
        const UCHAR* entry = buffer + 2 + e * vfmsg::kVectorEntryBytes;
        const ULONG vector = ReadU16(entry + 2);
        const ULONG rxMap = ReadU16(entry + 4);
        const ULONG txMap = ReadU16(entry + 6);
        if (vector == 0) {
            continue;  // the VF's mailbox vector
        }
        // Bit i of a map stands for the i-th queue pair on the VSI's lists. An rxMap of 0x3 with a
        // txMap of 0x1 gives the vector both directions of pair 0 and only the receive side of
        // pair 1, which is traced but allowed.
        WalkPairs(queues, [&](ULONG i, ReceiveData* rx, TxQ* tx) {
            if (Selected(rxMap, i) != Selected(txMap, i)) {
                QEL_TRACE(TRACE_LEVEL_INFORMATION, "VF %u: vector %u takes queue %u one way only", vfNumber, vector, i);
            }
            if (Selected(rxMap, i)) {
                m_adapter->Interrupt->MapQueueToVector(DefinedValue<ULONG>(vector), rx->m_hwQueueIndex,
                                                       QueueTypeReceive);
            }
            if (Selected(txMap, i)) {
                m_adapter->Interrupt->MapQueueToVector(DefinedValue<ULONG>(vector), tx->m_hwQueueIndex,
                                                       QueueTypeTransmit);
            }
            // The maps are 16 bits wide, so the walk stops after position 15 even if the VSI has
            // more pairs.
            return i + 1 < 16;
        });
    }
    // This is written once per message and only after the last entry has been mapped; a refused
    // message does not reach it.
    qel_reg_write32(&m_adapter->m_hw, vfmsg::kVectorMapDone + 4 * vfNumber, 0);
    return STATUS_SUCCESS;
}

NTSTATUS SingleRootIoVirtualizationQel::OnVfEnableQueues(ULONG vfNumber, const UCHAR* buffer, ULONG length)
{
    VirtualStationInterfaceManagement* table = m_adapter->VsiMgmt;
    const ULONG index =
        table != NULL ? table->GetVsiIndexByVfId(vfNumber) : VirtualStationInterfaceManagement::kMaxVsis;
    VirtualStationInterfaceData* vsi = table != NULL ? table->GetVsiByVfId(vfNumber) : NULL;
    if (vsi == NULL || vsi->GetQueues() == NULL || vfNumber >= kMaxVfs) {
        return STATUS_UNSUCCESSFUL;
    }
    const VsiState state = table->GetVsiState(index);
    // The comparison relies on the order of the VsiState values: whatever comes before
    // QueuesStopped is a VSI not yet ready for its queues to be started.
    if (static_cast<ULONG>(state) < static_cast<ULONG>(VsiState::QueuesStopped)) {
        return Refuse(vfNumber, "queues enabled in VSI state", static_cast<ULONG>(state));
    }
    const ULONG rxMap = ReadU32(buffer + 4);
    const ULONG txMap = ReadU32(buffer + 8);
    VirtualStationInterfaceQueues* queues = vsi->GetQueues();
    // Only queues the VF gave its own ring are started: any other would run
    // on ring 0, or on a ring of the PF's memory.
    const VfDataQel& record = m_vfData[vfNumber];
    // kMaxVfs serves as the mark for none missing. It cannot be mistaken for a position, because
    // Selected is FALSE from position 32 on and so a missing queue is always below that.
    ULONG missing = kMaxVfs;
    WalkPairs(queues, [&](ULONG i, ReceiveData*, TxQ*) {
        if ((Selected(rxMap, i) && !record.HasVfRing(index, i, TRUE)) ||
            (Selected(txMap, i) && !record.HasVfRing(index, i, FALSE))) {
            missing = i;
            return false;
        }
        return true;
    });
    // The whole request is checked before the first queue starts, so one queue without a ring
    // leaves all of them as they were.
    if (missing != kMaxVfs) {
        return Refuse(vfNumber, "queue without its ring", missing);
    }
    vsi->MarkVfActive();
    // The receive queue of a pair is started before its transmit queue. A queue that does not
    // start is traced and the walk goes on, so the remaining selected queues still get their
    // start.
    WalkPairs(queues, [&](ULONG i, ReceiveData* rx, TxQ* tx) {
        if (Selected(rxMap, i)) {
            const NTSTATUS status = queues->StartRxQueue(rx->m_queueIndex);
            if (!NT_SUCCESS(status)) {
                QEL_TRACE(TRACE_LEVEL_ERROR, "VF %u: receive queue %u not started (0x%08X)", vfNumber, i, status);
            }
        }
        if (Selected(txMap, i)) {
            const NTSTATUS status = queues->StartTxQueue(tx->m_queueIndex);
            if (!NT_SUCCESS(status)) {
                QEL_TRACE(TRACE_LEVEL_ERROR, "VF %u: transmit queue %u not started (0x%08X)", vfNumber, i, status);
            }
        }
        return true;
    });
    table->SetVsiState(index, VsiState::QueuesStarted);
    return STATUS_SUCCESS;
}

NTSTATUS SingleRootIoVirtualizationQel::OnVfDisableQueues(ULONG vfNumber, const UCHAR* buffer, ULONG length)
{
    VirtualStationInterfaceManagement* table = m_adapter->VsiMgmt;
    const ULONG index =
        table != NULL ? table->GetVsiIndexByVfId(vfNumber) : VirtualStationInterfaceManagement::kMaxVsis;
    VirtualStationInterfaceData* vsi = table != NULL ? table->GetVsiByVfId(vfNumber) : NULL;
    if (vsi == NULL || vsi->GetQueues() == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    const ULONG rxMap = ReadU32(buffer + 4);
    const ULONG txMap = ReadU32(buffer + 8);
    VirtualStationInterfaceQueues* queues = vsi->GetQueues();
    BOOLEAN running = FALSE;
    WalkPairs(queues, [&](ULONG i, ReceiveData* rx, TxQ* tx) {
        // Queues that are not started are passed over, so a VF may disable the same queues twice.
        // The test relies on the order of the QueueState values.
        if (Selected(rxMap, i) && rx->m_queueState >= QueueState::Started) {
            (void)queues->StopRxQueue(rx->m_queueIndex);
        }
        if (Selected(txMap, i) && tx->m_queueState >= QueueState::Started) {
            (void)queues->StopTxQueue(tx->m_queueIndex);
        }
        // The states are read again after the stops, and for every pair, selected or not. A queue
        // outside the maps, or one whose stop did not take effect, thus keeps the VSI from being
        // marked as stopped.
        if (rx->m_queueState >= QueueState::Started || tx->m_queueState >= QueueState::Started) {
            running = TRUE;
        }
        return true;
    });
    // If pairs 0 and 1 run and the maps are 0x1, pair 1 is still started and the VSI keeps its
    // state. A later request with 0x2 stops the last queues and moves it to QueuesStopped.
    if (!running) {
        table->SetVsiState(index, VsiState::QueuesStopped);
    }
    return STATUS_SUCCESS;
}

NTSTATUS SingleRootIoVirtualizationQel::OnVfAddMac(ULONG vfNumber, const UCHAR* buffer, ULONG length)
{
    return OnVfMacList(vfNumber, buffer, length, TRUE);
}

NTSTATUS SingleRootIoVirtualizationQel::OnVfDelMac(ULONG vfNumber, const UCHAR* buffer, ULONG length)
{
    return OnVfMacList(vfNumber, buffer, length, FALSE);
}

NTSTATUS SingleRootIoVirtualizationQel::OnVfMacList(ULONG vfNumber, const UCHAR* buffer, ULONG length, BOOLEAN add)
{
    VirtualStationInterfaceManagement* table = m_adapter->VsiMgmt;
    VirtualStationInterfaceData* vsi = table != NULL ? table->GetVsiByVfId(vfNumber) : NULL;
    if (vsi == NULL || vsi->m_filters == NULL || vfNumber >= kMaxVfs) {
        return STATUS_UNSUCCESSFUL;
    }
    const UCHAR* permanent = m_vfData[vfNumber].GetData()->PermanentMacAddress;
    const ULONG n = ReadU16(buffer + 2);
    NTSTATUS result = STATUS_SUCCESS;
    // The loop is bounded by the count and by the bytes received, so an entry is read only when
    // all of it lies in the message.
    for (ULONG i = 0; i < n && 4 + (i + 1) * vfmsg::kMacEntryBytes <= length; ++i) {
        const UCHAR* mac = buffer + 4 + i * vfmsg::kMacEntryBytes;
        // RtlCompareMemory returns the number of equal bytes, so 6 means the same address. Such an
        // entry counts as done, for an add as well as for a delete.
        if (RtlCompareMemory(mac, permanent, 6) == 6) {
            continue;  // its own address is the host's to filter
        }
        const NTSTATUS status = add ? AddVfMac(vfNumber, vsi, mac) : RemoveVfMac(vsi, mac);
        // An entry that fails does not undo the ones before it, nor does it stop the ones after
        // it. The VF learns that something failed, but not which address.
        if (!NT_SUCCESS(status)) {
            result = status;  // the loop goes on; the last failure is the answer
        }
    }
    return result;
}

NTSTATUS SingleRootIoVirtualizationQel::AddVfMac(ULONG vfNumber, VirtualStationInterfaceData* vsi, const UCHAR* mac)
{
    VirtualStationInterfaceFilters* filters = vsi->m_filters;
    // This comes before the unicast check on purpose: an address that already has an entry,
    // perhaps one set by the host, is answered with success even if it is unicast. It also keeps
    // duplicates from using up the VF's allowance.
    if (filters->FindMacFilterEntry(mac) != NULL) {
        return STATUS_SUCCESS;
    }
    // The lowest bit of the first byte marks a group address. 01:00:5E:00:00:01 and the broadcast
    // address pass, while 02:00:00:00:00:01 is refused, so a VF cannot claim another station's
    // address by itself.
    if ((mac[0] & 1) == 0) {
        QEL_TRACE(TRACE_LEVEL_WARNING, "VF %u: unicast address %02X:%02X:%02X:%02X:%02X:%02X refused", vfNumber, mac[0],
                  mac[1], mac[2], mac[3], mac[4], mac[5]);
        return STATUS_UNSUCCESSFUL;
    }
    // The switch's rules are shared with the PF and the other VFs.
    if (filters->CountVfMailboxEntries() >= vfmsg::kMaxFiltersPerVf) {
        QEL_TRACE(TRACE_LEVEL_WARNING, "VF %u holds %u addresses: no more", vfNumber, vfmsg::kMaxFiltersPerVf);
        return STATUS_UNSUCCESSFUL;
    }
    VsiFilterEntry entry;
    // The entry is zeroed first so that fields not set below do not carry stack contents into the
    // filter list.
    RtlZeroMemory(&entry, sizeof(entry));
    entry.isMac = 1;
    RtlCopyMemory(entry.mac, mac, 6);
    entry.vlanId = vsi->GetPortVlanId();
    // The mark keeps the VF's own entries apart from the host's, which RemoveVfMac must not take
    // away.
    entry.fromVfMailbox = 1;
    if (filters->AddFilterEntry(&entry) == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    vsi->SetQueueId(vsi->GetNdisVPortId());
    filters->ApplyFilters();
    filters->AddVlan(vsi->GetNdisVPortId(), vsi->GetPortVlanId());
    return STATUS_SUCCESS;
}

NTSTATUS SingleRootIoVirtualizationQel::RemoveVfMac(VirtualStationInterfaceData* vsi, const UCHAR* mac)
{
    // Only an entry the VF added: the host's filters and VLAN entries are
    // not the VF's to remove.
    VirtualStationInterfaceFilters* filters = vsi->m_filters;
    VsiFilterEntry* entry = filters->FindVfMailboxEntry(mac);
    // An address that the VF did not add, including one that only the host has set, ends here as a
    // failure, with no VLAN or filter entry changed.
    if (entry == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    filters->RemoveVlan(vsi->GetPortVlanId());
    filters->RemoveFilterEntry(entry);
    return STATUS_SUCCESS;
}

NTSTATUS SingleRootIoVirtualizationQel::OnVfGetStats(ULONG vfNumber, const UCHAR* buffer, ULONG length, PUCHAR reply,
                                                     PULONG replyLength)
{
    VirtualStationInterfaceManagement* table = m_adapter->VsiMgmt;
    VirtualStationInterfaceData* vsi = table != NULL ? table->GetVsiByVfId(vfNumber) : NULL;
    if (vsi == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    VirtualStationInterfaceDataQel* product = static_cast<VirtualStationInterfaceDataQel*>(vsi);
    NDIS_STATISTICS_INFO s;
    // The structure is not initialized here, so the call has to fill each field that is copied to
    // the VF below.
    product->UpdateStatisticsInto(&s);
    // The order is the layout of the reply: six receive values, then four transmit values. The
    // sixth is a constant 0 that holds its place, so that the transmit counters start at byte 8 x
    // 6 = 48.
    const ULONG64 counters[] = {
        s.ifHCInOctets,  s.ifHCInUcastPkts,  s.ifHCInMulticastPkts,  s.ifHCInBroadcastPkts, s.ifInDiscards, 0,
        s.ifHCOutOctets, s.ifHCOutUcastPkts, s.ifHCOutMulticastPkts, s.ifHCOutBroadcastPkts};
    // The ten values take 80 bytes. A counter added to the array also needs room in the reply
    // buffer and in kStatsBytes.
    for (ULONG i = 0; i < sizeof(counters) / sizeof(counters[0]); ++i) {
        WriteU64(reply + 8 * i, counters[i]);
    }
    *replyLength = vfmsg::kStatsBytes;
    return STATUS_SUCCESS;
}

NTSTATUS SingleRootIoVirtualizationQel::OnVfMapRdmaVectors(ULONG vfNumber, const UCHAR* buffer, ULONG length)
{
    VfDataQel* record = vfNumber < kMaxVfs ? &m_vfData[vfNumber] : NULL;
    InterruptQel* interrupt = static_cast<InterruptQel*>(m_adapter->Interrupt);
    if (record == NULL || interrupt == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    ULONG first = 0;
    const ULONG count = GetVfVectorRange(vfNumber, &first);
    const ULONG pfFirst = m_adapter->m_hw.func_caps.common_cap.msix_first;
    // Without vectors no entry could be valid. A run below the PF's first vector is refused
    // because relativeFirst is unsigned and would wrap to a huge index.
    if (count == 0 || first < pfFirst) {
        return Refuse(vfNumber, "no vectors for RDMA, vector count", count);
    }
    const ULONG relativeFirst = first - pfFirst;
    const ULONG n = ReadU32(buffer);
    // The event-queue index and the ITR index reach cause registers: every
    // entry is checked before any is written.
    for (ULONG e = 0; e < n; ++e) {
        const UCHAR* entry = buffer + 4 + e * vfmsg::kRdmaVectorEntryBytes;
        const ULONG vector = ReadU32(entry);
        const ULONG ceq = ReadU16(entry + 4);
        const ULONG itr = entry[8];
        // Vector 0 is refused here, whereas OnVfMapVectors skips it: it is the VF's mailbox vector
        // and must not be given to RDMA events. With 17 vectors, 1 to 16 are accepted.
        if (vector == 0 || vector >= count) {
            return Refuse(vfNumber, "RDMA vector index", vector);
        }
        // The marker for no event queue is tested first, so that it is not refused as an index
        // that is too large.
        if (ceq != vfmsg::kNoEventQueue && ceq >= count) {
            return Refuse(vfNumber, "completion event queue index", ceq);
        }
        if (itr > vfmsg::kMaxItrIndex) {
            return Refuse(vfNumber, "ITR index", itr);
        }
    }
    for (ULONG e = 0; e < n; ++e) {
        const UCHAR* entry = buffer + 4 + e * vfmsg::kRdmaVectorEntryBytes;
        const ULONG vector = ReadU32(entry);
        const ULONG ceq = ReadU16(entry + 4);
        const ULONG aeq = ReadU16(entry + 6);
        const ULONG itr = entry[8];
        if (ceq != vfmsg::kNoEventQueue) {
            // The VF's queue number is moved into the PF's numbering, while the vector stays
            // relative to the VF. With a first vector of 576 and a PF starting at 512, queue 2 of
            // the VF becomes 64 + 2 = 66.
            interrupt->MapCeqToVector(ceq + relativeFirst, vector, itr);
        }
        // An entry may name a completion queue, an asynchronous queue, both or neither. The
        // asynchronous one is addressed by the VF's index alone, so if several entries name it,
        // the last is written last.
        if (aeq != vfmsg::kNoEventQueue) {
            interrupt->MapVfAeqToVector(record->m_vfIndex, vector, itr);
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS SingleRootIoVirtualizationQel::OnVfUnmapRdmaVectors(ULONG vfNumber, const UCHAR* buffer, ULONG length)
{
    VirtualStationInterfaceManagement* table = m_adapter->VsiMgmt;
    VfDataQel* record = vfNumber < kMaxVfs ? &m_vfData[vfNumber] : NULL;
    InterruptQel* interrupt = static_cast<InterruptQel*>(m_adapter->Interrupt);
    if (record == NULL || table == NULL || table->GetVsiByVfId(vfNumber) == NULL || interrupt == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    ULONG first = 0;
    const ULONG count = GetVfVectorRange(vfNumber, &first);
    const ULONG pfFirst = m_adapter->m_hw.func_caps.common_cap.msix_first;
    if (count == 0 || first < pfFirst) {
        return STATUS_UNSUCCESSFUL;
    }
    // Exactly the queues the map can have reached.
    for (ULONG ceq = 0; ceq < count; ++ceq) {
        // The message names no queues, so the VF's full range is cleared, which is the range that
        // OnVfMapRdmaVectors accepts. With 17 vectors and a relative start of 64, queues 64 to 80
        // are unmapped.
        interrupt->UnmapCeqFromVector(first - pfFirst + ceq);
    }
    interrupt->UnmapVfAeqFromVector(record->m_vfIndex);
    return STATUS_SUCCESS;
}

NTSTATUS SingleRootIoVirtualizationQel::OnVfSetRssKey(ULONG vfNumber, const UCHAR* buffer, ULONG length)
{
    VirtualStationInterfaceManagement* table = m_adapter->VsiMgmt;
    VirtualStationInterfaceData* vsi = table != NULL ? table->GetVsiByVfId(vfNumber) : NULL;
    const ULONG k = ReadU16(buffer + 2);
    if (vsi == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    // Only the key length announced in the resource block is taken; a shorter key is not padded.
    // The second test makes sure that all k bytes after the 4-byte head have arrived.
    if (k != vfmsg::kRssKeyBytes || length < 4 + k) {
        return Refuse(vfNumber, "RSS key length", k);
    }
    UCHAR key[vfmsg::kRssKeyBlockBytes];
    // The block handed to the device layer has its own size, kRssKeyBlockBytes. Zeroing it gives a
    // defined value to the part that the VF's key does not cover.
    RtlZeroMemory(key, sizeof(key));
    RtlCopyMemory(key, buffer + 4, vfmsg::kRssKeyBytes);
    const int ret = qel_set_rss_key(&m_adapter->m_hw, vsi->GetIndex(), key);
    if (ret != 0) {
        QEL_TRACE(TRACE_LEVEL_ERROR, "VF %u: RSS key not set (%d, admin queue status %u)", vfNumber, ret,
                  m_adapter->m_hw.adminq.sq_last_status);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS SingleRootIoVirtualizationQel::OnVfSetRssLut(ULONG vfNumber, const UCHAR* buffer, ULONG length)
{
    VirtualStationInterfaceManagement* table = m_adapter->VsiMgmt;
    VirtualStationInterfaceData* vsi = table != NULL ? table->GetVsiByVfId(vfNumber) : NULL;
    const ULONG k = ReadU16(buffer + 2);
    if (vsi == NULL || vsi->GetQueues() == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    // The limit keeps the copy within the local table, and the length test keeps the reads within
    // the message.
    if (k > vfmsg::kRssLutEntries || length < 4 + k) {
        return Refuse(vfNumber, "RSS table entries", k);
    }
    const ULONG pairs = vsi->GetQueues()->GetNumQueuePairs();
    UCHAR lut[vfmsg::kRssLutEntries];
    RtlZeroMemory(lut, sizeof(lut));
    for (ULONG i = 0; i < k; ++i) {
        // Each entry names one of the VSI's queues.
        if (buffer[4 + i] >= pairs) {
            return Refuse(vfNumber, "RSS table entry beyond its queues", buffer[4 + i]);
        }
        lut[i] = buffer[4 + i];
    }
    qel_rss_lut_params params;
    RtlZeroMemory(&params, sizeof(params));
    params.vsi_handle = vsi->GetIndex();
    // The device is given the VF's own number of entries, not the size of the local array.
    params.lut_size = static_cast<uint16_t>(k);
    params.lut_type = QEL_RSS_LUT_TYPE_VSI;
    params.lut = lut;
    params.global_lut_id = 0;
    const int ret = qel_set_rss_lut(&m_adapter->m_hw, &params);
    if (ret != 0) {
        QEL_TRACE(TRACE_LEVEL_ERROR, "VF %u: RSS table not set (%d)", vfNumber, ret);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS SingleRootIoVirtualizationQel::OnVfGetHashCaps(ULONG vfNumber, const UCHAR* buffer, ULONG length)
{
    QEL_TRACE(TRACE_LEVEL_VERBOSE, "VF %u asks for its hash capabilities", vfNumber);
    return STATUS_SUCCESS;
}

NTSTATUS SingleRootIoVirtualizationQel::OnVfSetHashTypes(ULONG vfNumber, const UCHAR* buffer, ULONG length)
{
    VirtualStationInterfaceManagement* table = m_adapter->VsiMgmt;
    VirtualStationInterfaceData* vsi = table != NULL ? table->GetVsiByVfId(vfNumber) : NULL;
    if (vsi == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    const ULONG64 types = ReadU64(buffer);
    // A repeated request for the types already in force costs no reprogramming, and traffic keeps
    // its present hash rules.
    if (types == vsi->GetHashTypes()) {
        return STATUS_SUCCESS;
    }
    qel_hw* hw = &m_adapter->m_hw;
    // The old configurations go first, so that types the VF no longer asks for do not stay active
    // beside the new ones.
    int ret = qel_rem_vsi_rss_cfg(hw, vsi->GetIndex());
    if (ret != 0) {
        // What is left programmed is not known: the next request programs
        // again.
        QEL_TRACE(TRACE_LEVEL_ERROR, "VF %u: hash configurations not removed (%d)", vfNumber, ret);
        vsi->SetHashTypes(0);
        return STATUS_UNSUCCESSFUL;
    }
    ret = qel_rss_hash_bits_to_segs(hw, vsi->GetIndex(), types);
    if (ret != 0) {
        QEL_TRACE(TRACE_LEVEL_ERROR, "VF %u: hash types 0x%llX not programmed (%d)", vfNumber,
                  static_cast<unsigned long long>(types), ret);
        vsi->SetHashTypes(0);
        return STATUS_UNSUCCESSFUL;
    }
    // The types are noted only after the device has taken them, since the comparison above treats
    // the noted value as what is programmed.
    vsi->SetHashTypes(types);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- PF to VF

NTSTATUS SingleRootIoVirtualizationQel::RdmaPeerSendToVf(ULONG deviceVfNumber, const UCHAR* message, ULONG length)
{
    qel_hw* hw = &m_adapter->m_hw;
    const ULONG base = hw->func_caps.vf_base_id;
    // The test against the base comes first, since the subtraction is unsigned and would wrap.
    // With a base of 64 and 8 VFs, 64 to 71 are accepted and become 0 to 7, the numbers the
    // mailbox uses.
    if (deviceVfNumber < base || deviceVfNumber - base >= kMaxVfs || deviceVfNumber - base >= hw->func_caps.num_vfs) {
        QEL_TRACE(TRACE_LEVEL_ERROR, "RDMA message to VF %u refused: not a VF of this PF", deviceVfNumber);
        return STATUS_INVALID_PARAMETER;
    }
    // The mailbox call takes a 16-bit length: 65536 would be cut to 0 by the cast, so anything
    // above 65535 is refused here.
    if (message == NULL || length == 0 || length > 0xFFFF) {
        QEL_TRACE(TRACE_LEVEL_ERROR, "RDMA message of %u bytes to VF %u refused", length, deviceVfNumber);
        return STATUS_INVALID_PARAMETER;
    }
    const int sent = qel_send_msg_to_vf(hw, static_cast<uint16_t>(deviceVfNumber - base), VfMsgRdma, 0,
                                        const_cast<uint8_t*>(message), static_cast<uint16_t>(length), NULL);
    if (sent != 0) {
        QEL_TRACE(TRACE_LEVEL_ERROR, "RDMA message to VF %u not sent (%d)", deviceVfNumber - base, sent);
    }
    return STATUS_SUCCESS;
}

void SingleRootIoVirtualizationQel::BuildVfLinkEvent(ULONG64 speed, BOOLEAN up, BOOLEAN inMbps, PUCHAR payload)
{
    // The whole payload is zeroed because only the event code, the speed and the link byte are set
    // below, and the remaining bytes go to the VF as well.
    RtlZeroMemory(payload, vfmsg::kLinkEventBytes);
    WriteU32(payload, vfmsg::kLinkEventChange);
    constexpr ULONG64 kMbps = 1000000;
    ULONG value;
    if (inMbps) {
        // A 25 Gb/s link is sent as 25000 in this form, while the other form sends the code 64.
        value = static_cast<ULONG>(speed / kMbps);
    } else {
        // Several speeds share a code: 2.5 and 5 Gb/s are sent as 1 Gb/s is, with 4, and 50 and
        // 100 Gb/s as 40 Gb/s is, with 16. The codes do not rise with the speed, so they must not
        // be compared by size.
        switch (speed / kMbps) {
        case 10:
        case 100: value = 2; break;
        case 1000:
        case 2500:
        case 5000: value = 4; break;
        case 10000: value = 8; break;
        case 20000: value = 32; break;
        case 25000: value = 64; break;
        case 40000:
        case 50000:
        case 100000: value = 16; break;
        default: value = 0; break;
        }
        // The division above drops a remainder, so 1000.5 Mb/s would pass for 1000. A speed that
        // is not a whole number of Mb/s therefore gets 0, like a speed without a code.
        if (speed % kMbps != 0) {
            value = 0;
        }
    }
    WriteU32(payload + 4, value);
    payload[8] = up ? 1 : 0;
}

void SingleRootIoVirtualizationQel::SendVfLinkEvent(ULONG vfNumber)
{
    VirtualStationInterfaceManagement* table = m_adapter->VsiMgmt;
    VirtualStationInterfaceData* vsi = table != NULL ? table->GetVsiByVfId(vfNumber) : NULL;
    if (vsi == NULL) {
        return;
    }
    const UCHAR* resources = static_cast<const UCHAR*>(vsi->GetExtendedParameters());
    // The VF gets the speed in Mb/s only if that capability was granted in its kept resource
    // block, at the offset where OnVfGetResources wrote it. Without a block the coded form is
    // used.
    const BOOLEAN inMbps = resources != NULL && (ReadU32(resources + 8) & vfmsg::kCapLinkSpeedMbps) != 0 ? TRUE : FALSE;
    const LinkStateRecord& link = m_adapter->m_linkState;
    // Any media state other than connected is reported as down, including one that is not known.
    // The speed is sent from the link record in either case.
    const BOOLEAN up = link.mediaState == LinkStateRecord::kMediaConnected ? TRUE : FALSE;
    UCHAR payload[vfmsg::kLinkEventBytes];
    BuildVfLinkEvent(link.speed, up, inMbps, payload);
    const int sent = qel_send_msg_to_vf(&m_adapter->m_hw, static_cast<uint16_t>(vfNumber), VfMsgLinkEvent, 0, payload,
                                        sizeof(payload), NULL);
    if (sent != 0) {
        QEL_TRACE(TRACE_LEVEL_ERROR, "VF %u: link event not sent (%d)", vfNumber, sent);
    }
}

// The product's receive object: the controller's 32-byte receive descriptor
// in its read form (written here) and its write-back form (written by the
// device), the 10-bit packet type and its decoding table, the receive tail
// register, and the start and pause of the VSIs' receive queues.
//
// The write-back is copied once into the packet's buffer and parsed once,
// under the queue's in-process flag; nothing here allocates.
#pragma once

#include <ndis.h>

#include "Receive.h"

class ReceiveQel : public Receive {
public:
    // ---- the descriptor
    static constexpr ULONG kDescriptorBytes = 32;
    // Read form: bytes 0-7 the packet buffer, 8-15 the header buffer.
    static constexpr ULONG kReadPacketAddress = 0;
    static constexpr ULONG kReadHeaderAddress = 8;
    // Write-back form.
    static constexpr ULONG kWbProfileId = 0;        // u8
    static constexpr ULONG kWbAddressKind = 1;      // u8, bits 6-7
    static constexpr ULONG kWbPacketType = 2;       // u16, bits 0-9
    static constexpr ULONG kWbPacketLength = 4;     // u16, bits 0-13
    static constexpr ULONG kWbHeaderLength = 6;     // u16, bits 0-10; bit 11 split header present
    static constexpr ULONG kWbStatus = 8;           // u16
    static constexpr ULONG kWbVlanTag = 10;         // u16
    static constexpr ULONG kWbTimestamp = 28;       // u32
    static constexpr USHORT kPacketTypeMask = 0x3FF;
    static constexpr USHORT kPacketLengthMask = 0x3FFF;
    static constexpr USHORT kHeaderLengthMask = 0x7FF;
    static constexpr USHORT kSplitHeaderPresent = 0x800;
    // Status bits of the write-back.
    static constexpr USHORT kStatusDone = 0x1;
    static constexpr USHORT kStatusEndOfPacket = 0x2;
    static constexpr USHORT kStatusHeaderNotSplit = 0x4;
    static constexpr USHORT kStatusChecksumsEvaluated = 0x8;
    static constexpr USHORT kStatusIpChecksumError = 0x10;
    static constexpr USHORT kStatusL4ChecksumError = 0x20;
    static constexpr USHORT kStatusOuterIpChecksumError = 0x40;
    static constexpr USHORT kStatusIpv6NoTcpError = 0x200;
    static constexpr USHORT kStatusReceiveError = 0x400;
    static constexpr USHORT kStatusVlanStripped = 0x2000;

    // ---- the packet-type table: 1024 entries of these bit fields
    static constexpr ULONG kPacketTypes = 1024;
    static constexpr ULONG kPtypeKnown = 0x1;
    static constexpr ULONG kPtypeOuterIp = 0x2;
    static constexpr ULONG kPtypeOuterIpVersionShift = 2;  // 2 bits: 1 IPv4, 2 IPv6
    static constexpr ULONG kPtypeTunnelShift = 5;          // 3 bits: kind 0 none, 1-4
    static constexpr ULONG kPtypeInnerIpShift = 8;         // 2 bits: 0 none, 1 IPv4, 2 IPv6
    static constexpr ULONG kPtypeProtocolShift = 11;       // 4 bits: 1 UDP, 2 TCP
    static constexpr ULONG kPtypePayloadShift = 15;        // 3 bits
    // The tunnel kind of the encapsulated-packet task offload.
    static constexpr ULONG kTunnelEncapsulated = 3;
    static ULONG GetPacketTypeEntry(ULONG packetType);

    // ---- the tail register of hardware queue q: kTailRegister + 4 q
    static constexpr ULONG kTailRegister = 0x290000;

    // NDIS checksum results of a receive (the Receive bits of
    // NDIS_TCP_IP_CHECKSUM_NET_BUFFER_LIST_INFO).
    static constexpr ULONG kTcpChecksumFailed = 0x1;
    static constexpr ULONG kUdpChecksumFailed = 0x2;
    static constexpr ULONG kIpChecksumFailed = 0x4;
    static constexpr ULONG kTcpChecksumSucceeded = 0x8;
    static constexpr ULONG kUdpChecksumSucceeded = 0x10;
    static constexpr ULONG kIpChecksumSucceeded = 0x20;

    // What the parse of one write-back needs to know of its queue and the
    // adapter's settings.
    struct ParseSettings {
        ULONG dataBufferSize;    // bytes the device may write to the packet buffer
        ULONG headerBufferSize;  // bytes of the header buffer; 0 without header-data split
        BOOLEAN encapsulatedOffload;  // "*EncapsulatedPacketTaskOffload"
        BOOLEAN rxIpv4Checksum;
        BOOLEAN rxTcpIpv4Checksum;
        BOOLEAN rxTcpIpv6Checksum;
        BOOLEAN rxUdpIpv4Checksum;
        BOOLEAN rxUdpIpv6Checksum;
    };
    // What the parse found: the parse flags, the written length, the NDIS
    // checksum results and the counters it raises (0 or 1 each).
    struct ParseResult {
        ULONG flags;
        ULONG length;
        ULONG checksumInfo;
        BOOLEAN storeChecksumInfo;  // the NBL's checksum entry is written
        UCHAR ipv4ChecksumFailed;
        UCHAR ipv4ChecksumSucceeded;
        UCHAR tcpChecksumFailed;
        UCHAR tcpChecksumSucceeded;
        UCHAR udpChecksumFailed;
        UCHAR udpChecksumSucceeded;
        UCHAR encapsulated;
        UCHAR addressKindUnsupported;
        UCHAR unexpectedChecksumCombination;
    };
    // The parse of one 32-byte write-back; no side effects.
    static void ParseWriteBack(const UCHAR* writeBack, const ParseSettings& settings, ParseResult* result);

    explicit ReceiveQel(AdapterContext* adapter) : Receive(adapter, kDescriptorBytes) {}
    ~ReceiveQel() override = default;

    // ---- the product's operations, in slot order
    // (They are inline: the class has no key function, so that code built
    // with type information can derive from it.)
    void PostBuffers(ReceiveData* queue) override { PostRing(queue); }
    void ReleaseQueueHook(ReceiveData* queue) override {}
    void OnPause() override { StopOrStartVsiRxQueues(FALSE); }
    void OnRestart() override { StopOrStartVsiRxQueues(TRUE); }
    void WriteRxDescriptor(RxBuffer* buffer, ReceiveData* queue, PVOID ringEntry) override
    {
        WriteReadDescriptor(buffer, queue, ringEntry);
    }
    void WriteTail(ReceiveData* queue) override { WriteTailRegister(queue); }
    BOOLEAN LinkChainedDescriptor(ReceiveData* queue, RxPacket* packet, RxBuffer* buffer) override
    {
        return LinkChain(queue, packet, buffer);
    }
    NTSTATUS ProductTraceHook() override { return STATUS_SUCCESS; }
    ULONG ParseRxDescriptor(ReceiveData* queue, ULONG* flags, PVOID descriptor, RxPacket* packet) override
    {
        return Parse(queue, flags, descriptor, packet);
    }
    void CopyDescriptorToFirstPacket(RxPacket* lastPacket) override { CopyLastWriteBack(lastPacket); }
    void GetHeaderLength(RxBuffer* buffer, ULONG* length) override { *length = ReadHeaderLength(buffer); }
    BOOLEAN GetVlanTag(RxBuffer* buffer, ULONG* priority, ULONG* vlanId) override
    {
        return ReadVlanTag(buffer, priority, vlanId);
    }

    // The parse settings of a queue, from its buffers and the offload
    // configuration.
    ParseSettings GetParseSettings(const ReceiveData* queue) const;

private:
    // Queue start: every hardware-owned packet back to the free list, then
    // every free packet but one posted from slot 0; the queue runs.
    void PostRing(ReceiveData* queue);
    // Pause and restart: the receive queues of every VSI of the host.
    void StopOrStartVsiRxQueues(BOOLEAN start);
    void WriteReadDescriptor(RxBuffer* buffer, ReceiveData* queue, PVOID ringEntry);
    void WriteTailRegister(ReceiveData* queue);
    BOOLEAN LinkChain(ReceiveData* queue, RxPacket* packet, RxBuffer* buffer);
    ULONG Parse(ReceiveData* queue, ULONG* flags, PVOID descriptor, RxPacket* packet);
    static void CopyLastWriteBack(RxPacket* lastPacket);
    static ULONG ReadHeaderLength(const RxBuffer* buffer);
    static BOOLEAN ReadVlanTag(const RxBuffer* buffer, ULONG* priority, ULONG* vlanId);
};

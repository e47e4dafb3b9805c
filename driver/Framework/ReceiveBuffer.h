// The buffer configuration of one receive queue (data buffer size and pad)
// and the life of one receive buffer: its zeroed record, the stretch of
// shared memory carved for it and its data MDL. Buffers are carved from the
// queue's chunks (RxQueueBufferPool) and never go back individually: their
// memory returns with the chunks.
#pragma once

#include <ndis.h>

#include "OsalMemory.h"

class AdapterContext;
class ReceiveData;
struct RxBuffer;

class ReceiveBuffer {
public:
    // Pool tag of the buffer records.
    static constexpr ULONG kTag = OsalMakeTag('R', 'x', 'B', 'f');
    // A buffer start is aligned to this; the device takes the size in these
    // units (7 bits of them).
    static constexpr ULONG kBufferAlignment = 128;
    // The largest size the queue context can describe: 127 units of 128.
    static constexpr ULONG kMaxBufferSize = 16256;
    // The size of a buffer of a chained frame.
    static constexpr ULONG kChainedBufferSize = 2048;
    // The bytes a buffer keeps after the frame and its encapsulation.
    static constexpr ULONG kFrameSlack = 8;

    ReceiveBuffer() : m_bufferSize(0), m_bufferPad(0) {}

    // The data buffer size for the adapter's frame size, encapsulation
    // overhead and receive settings, a multiple of kBufferAlignment of at
    // most kMaxBufferSize.
    ULONG ComputeBufferSize(const AdapterContext* adapter) const;
    // The same rule for given settings: the frame size ("*JumboPacket"), the
    // encapsulation overhead ("*EncapOverhead"), descriptor chaining and the
    // power-of-two sizes ("StoreBadPackets" or "PadReceiveBuffer").
    static ULONG ComputeBufferSize(ULONG frame, ULONG encap, BOOLEAN chaining, BOOLEAN powerOfTwo);
    // Buffer size + pad; *pad gets the pad in front of the data (the header
    // area with header-data split).
    ULONG GetBufferSpan(const ReceiveData* queue, ULONG* pad) const;

    // The buffer record of packet `index`, its memory and its data MDL.
    // NDIS_STATUS_RESOURCES and nothing kept on failure.
    NDIS_STATUS Create(ULONG index, ReceiveData* queue, RxBuffer** buffer);
    // The MDL (its byte count back to the buffer size) and the record; the
    // memory stays with the chunks.
    void Destroy(ReceiveData* queue, RxBuffer* buffer);

    ULONG GetBufferSize() const { return m_bufferSize; }
    ULONG GetBufferPad() const { return m_bufferPad; }
    void SetBufferSize(ULONG size) { m_bufferSize = size; }
    void SetBufferPad(ULONG pad) { m_bufferPad = pad; }

private:
    NDIS_STATUS CreateMdl(ReceiveData* queue, RxBuffer* buffer);

    ULONG m_bufferSize;
    ULONG m_bufferPad;
};

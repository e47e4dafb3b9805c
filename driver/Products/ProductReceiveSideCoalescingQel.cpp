/*
 * Decides from the configured frame size whether coalescing may be offered, and extracts a
 * packet's flow hash from its descriptor write-back.
 */
#include "ProductReceiveSideCoalescingQel.h"

#include "AdapterConfiguration.h"
#include "AdapterContext.h"
#include "RxBuffer.h"
#include "Trace.h"

BOOLEAN ProductReceiveSideCoalescingQel::IsRscSupported()
{
    // Without an adapter or configuration the limit itself stands in, so the test below passes and
    // m_adapter is never NULL in the trace.
    const ULONG frame = m_adapter != NULL && m_adapter->AdapterConfiguration != NULL
                            ? m_adapter->AdapterConfiguration->GetJumboPacket()
                            : kMaxRscFrameSize;
    if (frame > kMaxRscFrameSize) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_INFORMATION, KORVU_TRACE_FLAG_GENERAL,
                           "receive segment coalescing not offered: frame size %u above %u", frame, kMaxRscFrameSize);
        return FALSE;
    }
    return TRUE;
}

ULONG ProductReceiveSideCoalescingQel::GetFlowHash(const RxBuffer* buffer)
{
    if (buffer == NULL || buffer->WriteBack[0] != kHashProfile) {
        return 0;
    }
    // Assembled byte by byte, lowest first, which needs no alignment: 78 56 34 12 gives
    // 0x12345678.
    const UCHAR* p = buffer->WriteBack + kHashOffset;
    return static_cast<ULONG>(p[0]) | static_cast<ULONG>(p[1]) << 8 | static_cast<ULONG>(p[2]) << 16 |
           static_cast<ULONG>(p[3]) << 24;
}

// The product hook of receive segment coalescing: whether coalescing may be
// offered (frames of a standard size only) and each packet's flow hash from
// its descriptor's write-back.
#pragma once

#include <ndis.h>

class AdapterContext;
struct RxBuffer;

class ProductReceiveSideCoalescingQel {
public:
    // "*JumboPacket" up to which coalescing is offered.
    static constexpr ULONG kMaxRscFrameSize = 1514;
    // The write-back profile whose metadata carries the flow hash, and where.
    static constexpr UCHAR kHashProfile = 2;
    static constexpr ULONG kHashOffset = 12;

    explicit ProductReceiveSideCoalescingQel(AdapterContext* adapter) : m_adapter(adapter) {}

    ProductReceiveSideCoalescingQel(const ProductReceiveSideCoalescingQel&) = delete;
    ProductReceiveSideCoalescingQel& operator=(const ProductReceiveSideCoalescingQel&) = delete;

    // ---- virtual operations, in slot order
    // 0: TRUE while the frame size in force is at most kMaxRscFrameSize.
    virtual BOOLEAN IsRscSupported();
    // 1: the u32 at kHashOffset of the buffer's write-back for profile
    // kHashProfile, else 0.
    virtual ULONG GetFlowHash(const RxBuffer* buffer);
    // 2
    virtual ~ProductReceiveSideCoalescingQel() = default;

private:
    AdapterContext* m_adapter;
};

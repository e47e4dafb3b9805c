// Net buffer list pools and the lists allocated from them.
#include "ndis/ndis_nbl.h"

#include <cstring>
#include <new>

#include "memory/CallChecks.h"
#include "memory/PoolState.h"
#include "ndis/NetBufferListPools.h"
#include "ndis/ReceiveIndications.h"
#include "sim/FaultPlan.h"

namespace sim {

// The handle is used as a map key and not dereferenced, so a handle that was already freed or was
// never a pool can be looked up; one not in the map gives null.
NetBufferListPools::Pool* NetBufferListPools::Find(const void* poolHandle) {
    auto it = m_pools.find(poolHandle);
    return it == m_pools.end() ? nullptr : it->second.get();
}

// The pool's own address serves as both map key and handle. The raw pointer is taken first because
// the unique_ptr is empty once it has moved into the map, which owns the pool from then on.
NetBufferListPools::Pool* NetBufferListPools::Add(NDIS_HANDLE owner, const NET_BUFFER_LIST_POOL_PARAMETERS& parameters) {
    auto pool = std::make_unique<Pool>();
    pool->owner = owner;
    pool->parameters = parameters;
    Pool* p = pool.get();
    m_pools.emplace(p, std::move(pool));
    return p;
}

// Erasing the entry destroys the pool, so pointers to it must not be used afterwards. An unknown
// handle changes nothing.
void NetBufferListPools::Remove(const void* poolHandle) { m_pools.erase(poolHandle); }

namespace {

constexpr const char kPoolKind[] = "NDIS net buffer list pool";
constexpr std::size_t kContextAlignment = 8;  // MEMORY_ALLOCATION_ALIGNMENT

// One block per list: the list, its net buffer, then its context area.
struct ListBlock {
    // Must stay the first member: the list's address is then the block's address, which
    // NdisFreeNetBufferList relies on when it casts the list back to its block and frees it.
    NET_BUFFER_LIST list;
    NET_BUFFER buffer;
};
// Bytes of the context structure that precede its data, to be added to the data size when a block
// is sized.
constexpr std::size_t kContextHeader = offsetof(NET_BUFFER_LIST_CONTEXT, ContextData);

NetBufferListPools& Pools() { return CurrentMachine().State<NetBufferListPools>(); }
PoolState& MachinePool() { return CurrentMachine().State<PoolState>(); }

std::string HandleText(const void* handle) { return HexText(reinterpret_cast<std::uintptr_t>(handle)); }

// The net buffer's current MDL and the offset in it of the byte at
// DataOffset; false when the chain is shorter than offset + length.
bool Locate(PNET_BUFFER nb, PMDL chain, ULONG offset, SIZE_T length) {
    std::uint64_t before = 0;
    PMDL current = chain;
    // Skips MDLs that end at or before the offset. With MDLs of 100 and 50 bytes, offset 120
    // leaves before at 100 and selects the second MDL at offset 20. Because of the <=, offset 100
    // selects the second MDL at 0, not the end of the first.
    while (current != nullptr && before + MmGetMdlByteCount(current) <= offset) {
        before += MmGetMdlByteCount(current);
        current = current->Next;
    }
    // Counts the rest of the chain from the MDL found. In the same example total is 150, so 30
    // bytes at offset 120 fit and 31 do not. On failure nb is left untouched.
    std::uint64_t total = before;
    for (PMDL mdl = current; mdl != nullptr; mdl = mdl->Next) total += MmGetMdlByteCount(mdl);
    if (std::uint64_t(offset) + length > total) return false;
    nb->CurrentMdl = current;
    // current is null when the offset equals the chain's length, which passes just for zero bytes.
    // An empty chain with offset 0 and length 0 is therefore valid too.
    nb->CurrentMdlOffset = current != nullptr ? static_cast<ULONG>(offset - before) : 0;
    return true;
}

}  // namespace
}  // namespace sim

extern "C" {

NDIS_HANDLE NdisAllocateNetBufferListPool(NDIS_HANDLE NdisHandle, PNET_BUFFER_LIST_POOL_PARAMETERS Parameters) {
    using namespace sim;
    static const char kCall[] = "NdisAllocateNetBufferListPool";
    // A call at too high an IRQL ends here without a pool. The two free routines make the same
    // check but carry on, so the memory is still released.
    if (!CheckIrql(kCall, kDispatchLevel)) return nullptr;
    if (Parameters == nullptr || Parameters->Header.Type != NDIS_OBJECT_TYPE_DEFAULT ||
        Parameters->Header.Revision < NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1 ||
        Parameters->Header.Size < NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1) {
        Report(Rule::Other, kCall, "the pool parameters lack their header (type 0x80, revision 1, 16 bytes)");
        return nullptr;
    }
    if (Parameters->ContextSize % kContextAlignment != 0) {
        Report(Rule::Other, kCall, "ContextSize " + std::to_string(Parameters->ContextSize) +
                                       " is not a multiple of MEMORY_ALLOCATION_ALIGNMENT");
        return nullptr;
    }
    if (Parameters->DataSize != 0) {
        // Lists with data of their own are not offered: the driver's lists
        // describe its own buffers.
        Report(Rule::Other, kCall, "pools that allocate data with their lists (DataSize) are not offered");
        return nullptr;
    }
    // Placed after the parameter checks, so a planned failure looks to the driver like a lack of
    // resources for a valid call.
    if (ShouldFail(std::string("call:") + kCall)) return nullptr;
    NetBufferListPools::Pool* pool = Pools().Add(NdisHandle, *Parameters);
    // Enters the pool in the machine's object records along with the driver's call site.
    // NdisFreeNetBufferListPool takes it out again; the two must stay paired.
    MachinePool().AddObject(pool, kPoolKind, kCall, __builtin_return_address(0), NdisHandle);
    return pool;
}

VOID NdisFreeNetBufferListPool(NDIS_HANDLE PoolHandle) {
    using namespace sim;
    static const char kCall[] = "NdisFreeNetBufferListPool";
    CheckIrql(kCall, kDispatchLevel);
    NetBufferListPools::Pool* pool = Pools().Find(PoolHandle);
    if (pool == nullptr) {
        Report(Rule::DoubleFree, kCall, HandleText(PoolHandle) + " is not an allocated net buffer list pool");
        return;
    }
    // Leftover lists are reported but do not stop the release. They keep an NdisPoolHandle to a
    // pool that is gone.
    if (pool->liveLists != 0)
        Report(Rule::Other, kCall,
               std::to_string(pool->liveLists) + " list(s) of the pool are still allocated; free them first");
    // Must come before Remove, which destroys the pool that the pointer refers to.
    MachinePool().RemoveObject(pool);
    Pools().Remove(pool);
}

PNET_BUFFER_LIST NdisAllocateNetBufferAndNetBufferList(NDIS_HANDLE PoolHandle, USHORT ContextSize,
                                                       USHORT ContextBackFill, PMDL MdlChain, ULONG DataOffset,
                                                       SIZE_T DataLength) {
    using namespace sim;
    static const char kCall[] = "NdisAllocateNetBufferAndNetBufferList";
    if (!CheckIrql(kCall, kDispatchLevel)) return nullptr;
    NetBufferListPools::Pool* pool = Pools().Find(PoolHandle);
    if (pool == nullptr) {
        Report(Rule::Other, kCall, HandleText(PoolHandle) + " is not an allocated net buffer list pool");
        return nullptr;
    }
    if (!pool->parameters.fAllocateNetBuffer) {
        Report(Rule::Other, kCall, "the pool was allocated without net buffers (fAllocateNetBuffer FALSE)");
        return nullptr;
    }
    if (ContextSize % kContextAlignment != 0) {
        Report(Rule::Other, kCall,
               "ContextSize " + std::to_string(ContextSize) + " is not a multiple of MEMORY_ALLOCATION_ALIGNMENT");
        return nullptr;
    }
    // The chain is checked on a scratch net buffer, so a bad range is refused before anything is
    // allocated. The position found is copied into the real net buffer below.
    NET_BUFFER probe{};
    if (!Locate(&probe, MdlChain, DataOffset, DataLength)) {
        Report(Rule::Other, kCall,
               std::to_string(DataLength) + " bytes at offset " + std::to_string(DataOffset) +
                   " reach beyond the MDL chain");
        return nullptr;
    }
    if (ShouldFail(std::string("call:") + kCall)) return nullptr;

    // The context area holds the pool's share, this call's ContextSize and the back fill. With 16,
    // 32 and 16 that is 64 bytes, plus the header. If all three are zero there is no context block
    // and the list's Context stays null.
    const std::size_t contextBytes = std::size_t(pool->parameters.ContextSize) + ContextSize + ContextBackFill;
    const std::size_t contextBlock = contextBytes != 0 ? kContextHeader + contextBytes : 0;
    PoolRequest request;
    request.size = sizeof(ListBlock) + contextBlock;
    // NdisFreeNetBufferList frees with the tag from the same pool parameters, so the two must
    // agree.
    request.tag = pool->parameters.PoolTag;
    request.zero = true;
    request.call = kCall;
    request.caller = __builtin_return_address(0);
    auto* block = static_cast<ListBlock*>(MachinePool().Allocate(request));
    if (block == nullptr) return nullptr;
    // Constructs the list and net buffer in place with zeroed fields. The context area lies past
    // ListBlock and is not covered by this; its zeroes come from request.zero.
    new (block) ListBlock{};

    PNET_BUFFER nb = &block->buffer;
    nb->MdlChain = MdlChain;
    nb->DataOffset = DataOffset;
    nb->DataLength = static_cast<ULONG>(DataLength);
    nb->CurrentMdl = probe.CurrentMdl;
    nb->CurrentMdlOffset = probe.CurrentMdlOffset;
    nb->NdisPoolHandle = pool;

    PNET_BUFFER_LIST nbl = &block->list;
    nbl->FirstNetBuffer = nb;
    // This is how NdisFreeNetBufferList and NdisGetPoolFromNetBufferList get from a list back to
    // its pool.
    nbl->NdisPoolHandle = pool;
    if (contextBlock != 0) {
        // block + 1 is the first byte after ListBlock, where the extra contextBlock bytes were
        // reserved.
        auto* context = reinterpret_cast<PNET_BUFFER_LIST_CONTEXT>(block + 1);
        context->Size = static_cast<USHORT>(contextBytes);
        // The caller's context sits at the end of the area, with the free room in front of it. For
        // 64 bytes in all and a ContextSize of 32, Offset is 32.
        context->Offset = static_cast<USHORT>(contextBytes - ContextSize);
        nbl->Context = context;
    }
    // Counted after the last step that can fail, so failed allocations do not keep the pool
    // looking busy.
    ++pool->liveLists;
    ++pool->allocations;
    return nbl;
}

VOID NdisFreeNetBufferList(PNET_BUFFER_LIST NetBufferList) {
    using namespace sim;
    static const char kCall[] = "NdisFreeNetBufferList";
    CheckIrql(kCall, kDispatchLevel);
    if (NetBufferList == nullptr) {
        Report(Rule::Other, kCall, "NULL list freed");
        return;
    }
    PoolState& memory = MachinePool();
    // Must precede any access to the list's fields, since the memory of a list that is no longer
    // live cannot be read.
    if (!memory.IsLive(NetBufferList)) {
        Report(Rule::DoubleFree, kCall, "list " + HandleText(NetBufferList) + " is not an allocated list");
        return;
    }
    NetBufferListPools::Pool* pool = Pools().Find(NetBufferList->NdisPoolHandle);
    if (pool == nullptr) {
        Report(Rule::Other, kCall, "list " + HandleText(NetBufferList) + " names no live pool");
        return;
    }
    auto* block = reinterpret_cast<ListBlock*>(NetBufferList);
    // The free below releases one block, and with it just the net buffer built into it. A replaced
    // or extended net buffer chain is reported because those other buffers are not released here.
    if (NetBufferList->FirstNetBuffer != &block->buffer || block->buffer.Next != nullptr)
        Report(Rule::Other, kCall, "the list no longer holds just the net buffer allocated with it");
    // The receive records must drop the list while its memory is still live. Without such records
    // on the machine there is nothing to drop.
    if (auto* receive = CurrentMachine().FindState<ReceiveIndications>()) receive->Forget(NetBufferList, kCall);
    --pool->liveLists;
    memory.Free(NetBufferList, pool->parameters.PoolTag, kCall);
}

// Reads the handle stored at allocation; a null list gives a null handle.
NDIS_HANDLE NdisGetPoolFromNetBufferList(PNET_BUFFER_LIST NetBufferList) {
    return NetBufferList != nullptr ? NetBufferList->NdisPoolHandle : nullptr;
}

}  // extern "C"

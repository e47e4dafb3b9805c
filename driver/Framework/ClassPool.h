// The pool the adapter's components are built in.
//
// A pool is one zero-filled non-paged block, sized once for exactly the
// components that go into it. Components are constructed in place in
// consecutive slots and destroyed in place (their destructors run, nothing
// is freed one by one); the block is freed whole when the pool goes.
//
// A component of S bytes takes a slot of (S + 64) bytes cut down to a
// multiple of 64: the next multiple of 64 above S, so that an object whose
// size is already a multiple of 64 gets a further 64 bytes.
//
//   ClassPool::Create<TransmitQel>(pool, adapter, &adapter->Transmit, adapter);
//   ...
//   ClassPool::Destroy(pool, &adapter->Transmit);
#pragma once

#include <ndis.h>

#include <new>
#include <type_traits>

#include "OsalMemory.h"

class AdapterContext;

// Pool tags of the two component pools and of the pool records themselves.
constexpr ULONG kClassPoolTag = OsalMakeTag('K', 'v', 'C', 'p');

class ClassPool {
public:
    static constexpr ULONG kSlotAlignment = 64;

    // The slot a component of `objectSize` bytes takes.
    static constexpr ULONG SlotSize(SIZE_T objectSize)
    {
        return static_cast<ULONG>((objectSize + kSlotAlignment) / kSlotAlignment * kSlotAlignment);
    }
    template <class T>
    static constexpr ULONG SlotSizeOf()
    {
        return SlotSize(sizeof(T));
    }
    template <class... T>
    static constexpr ULONG SumOfSlots()
    {
        return (0u + ... + SlotSizeOf<T>());
    }

    // Allocates `size` zero-filled bytes of non-paged pool. On failure the
    // status is STATUS_INSUFFICIENT_RESOURCES and every member is zero; a
    // pool of size 0 holds no block (and no creator succeeds in it).
    ClassPool(NTSTATUS* status, NDIS_HANDLE miniportAdapterHandle, ULONG size);
    // Frees the block; the components in it must have been destroyed.
    ~ClassPool();

    ClassPool(const ClassPool&) = delete;
    ClassPool& operator=(const ClassPool&) = delete;

    // A new pool record of its own allocation with a block of `size` bytes;
    // null (with the status) when either allocation fails.
    static ClassPool* Allocate(NTSTATUS* status, NDIS_HANDLE miniportAdapterHandle, ULONG size);
    // Frees the block and the record; tolerates null.
    static void Free(ClassPool* pool);

    // Exactly the planned components were created.
    BOOLEAN IsEmpty() const { return m_bytesRemaining == 0; }
    UCHAR GetObjectCount() const { return m_objectCount; }
    ULONG GetBytesRemaining() const { return m_bytesRemaining; }
    ULONG GetSize() const { return m_size; }
    ULONG GetBytesUsed() const { return m_size - m_bytesRemaining; }
    // The address lies in the pool's block.
    BOOLEAN Holds(const void* address) const
    {
        const PUCHAR p = static_cast<PUCHAR>(const_cast<void*>(address));
        const PUCHAR block = static_cast<PUCHAR>(m_block);
        return block != NULL && p >= block && p < block + m_size ? TRUE : FALSE;
    }

    // The creator of one class: builds T in the next slot of the adapter's
    // pool from the constructor arguments and stores it in *slot.
    //   - no block (or no adapter): STATUS_UNSUCCESSFUL, *slot untouched;
    //   - fewer bytes left than T's slot: STATUS_INSUFFICIENT_RESOURCES,
    //     *slot untouched;
    //   - otherwise sizeof(T) bytes are zeroed, T is constructed there,
    //     stored, and the pool advances by the slot.
    template <class T, class Slot, class... Args>
    static NTSTATUS Create(ClassPool* pool, AdapterContext* adapter, Slot** slot, Args&&... args)
    {
        static_assert(std::is_base_of_v<Slot, T> || std::is_same_v<Slot, T>, "the slot must hold a T");
        if (pool == NULL || slot == NULL) {
            return STATUS_UNSUCCESSFUL;
        }
        PVOID place = pool->Reserve(adapter, SlotSizeOf<T>(), sizeof(T));
        if (place == NULL) {
            return pool->m_nextFree == NULL || adapter == NULL ? STATUS_UNSUCCESSFUL : STATUS_INSUFFICIENT_RESOURCES;
        }
        T* object = ::new (place) T(static_cast<Args&&>(args)...);
        *slot = object;
        pool->Commit(SlotSizeOf<T>());
        return STATUS_SUCCESS;
    }

    // Destroys the component in *slot in place (when there is one), clears
    // the slot and lowers the count. The slot's type must be the one whose
    // destructor is to run: a class with a virtual destructor through its
    // base, any other through its own type.
    template <class Slot>
    static void Destroy(ClassPool* pool, Slot** slot)
    {
        if (slot == NULL || *slot == NULL) {
            return;
        }
        (*slot)->~Slot();
        *slot = NULL;
        if (pool != NULL) {
            pool->Release();
        }
    }

private:
    // The next slot, zeroed for an object of objectSize bytes; null when the
    // pool has no block, there is no adapter or the slot does not fit.
    PVOID Reserve(const AdapterContext* adapter, ULONG slotSize, SIZE_T objectSize);
    void Commit(ULONG slotSize);
    void Release();

    PVOID m_block;
    PUCHAR m_nextFree;
    UCHAR m_objectCount;
    ULONG m_bytesRemaining;
    ULONG m_size;
};

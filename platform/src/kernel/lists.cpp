// Doubly and singly linked lists. Every link change first checks the links
// it relies on and fails fast when they are broken, as the platform does.
#include "Kernel.h"

using namespace sim;

namespace {

// Doubly linked lists here are circular and treat the head as an ordinary entry, so an empty list
// is a head whose links both point at itself; singly linked ones end in null. The doubly linked
// insert and remove calls compare neighbouring links before they write, and a mismatch goes to
// Corrupt, which does not return, so the list is still unchanged at that point. The ExInterlocked
// calls run the plain ones between LockList and UnlockList.
[[noreturn]] void Corrupt(const char* call, const void* entry) {
    Violation v{Rule::ListCorruption, CurrentContextName(), call,
                "broken Flink/Blink links at entry " + PointerText(entry), Now()};
    FailFast(FormatViolation(v));
}

// Catches null links, as in a zeroed entry, before a caller follows them to a neighbour.
bool Linked(const LIST_ENTRY* e) { return e && e->Flink && e->Blink; }

// Below DISPATCH_LEVEL the lock is taken with a raise, otherwise at the current level. The caller
// must pass both raised and the returned IRQL to UnlockList, so that the release takes the form
// that matches the acquire.
KIRQL LockList(PKSPIN_LOCK lock, bool& raised, const char* call) {
    KIRQL irql = CurrentIrql();
    raised = irql < DISPATCH_LEVEL;
    if (raised) return AcquireSpinLockRaise(lock, call);
    AcquireSpinLockAtDpc(lock, call);
    return irql;
}

void UnlockList(PKSPIN_LOCK lock, bool raised, KIRQL irql, const char* call) {
    if (raised)
        ReleaseSpinLockRestore(lock, irql, call);
    else
        ReleaseSpinLockAtDpc(lock, call);
}

}  // namespace

extern "C" {

VOID InitializeListHead(PLIST_ENTRY ListHead) { ListHead->Flink = ListHead->Blink = ListHead; }

BOOLEAN IsListEmpty(const LIST_ENTRY* ListHead) { return ListHead->Flink == ListHead ? TRUE : FALSE; }

VOID InsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry) {
    if (!Linked(ListHead) || ListHead->Flink->Blink != ListHead) Corrupt("InsertHeadList", ListHead);
    // On an empty list next is ListHead itself, so the four writes leave both links of the head
    // pointing at Entry and both links of Entry pointing at the head.
    PLIST_ENTRY next = ListHead->Flink;
    Entry->Flink = next;
    Entry->Blink = ListHead;
    next->Blink = Entry;
    ListHead->Flink = Entry;
}

VOID InsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry) {
    if (!Linked(ListHead) || ListHead->Blink->Flink != ListHead) Corrupt("InsertTailList", ListHead);
    PLIST_ENTRY prev = ListHead->Blink;
    Entry->Flink = ListHead;
    Entry->Blink = prev;
    prev->Flink = Entry;
    ListHead->Blink = Entry;
}

PLIST_ENTRY RemoveHeadList(PLIST_ENTRY ListHead) {
    // On an empty list entry is the head itself, which passes the checks and is returned. The
    // result is therefore not null, and a caller has to test IsListEmpty first.
    PLIST_ENTRY entry = ListHead->Flink;
    if (!Linked(ListHead) || !Linked(entry) || entry->Blink != ListHead || entry->Flink->Blink != entry)
        Corrupt("RemoveHeadList", entry);
    PLIST_ENTRY next = entry->Flink;
    ListHead->Flink = next;
    next->Blink = ListHead;
    return entry;
}

PLIST_ENTRY RemoveTailList(PLIST_ENTRY ListHead) {
    PLIST_ENTRY entry = ListHead->Blink;
    if (!Linked(ListHead) || !Linked(entry) || entry->Flink != ListHead || entry->Blink->Flink != entry)
        Corrupt("RemoveTailList", entry);
    PLIST_ENTRY prev = entry->Blink;
    ListHead->Blink = prev;
    prev->Flink = ListHead;
    return entry;
}

BOOLEAN RemoveEntryList(PLIST_ENTRY Entry) {
    // Both neighbours must point back at Entry because both are rewritten. The removed entry keeps
    // its old links, so removing it again right away fails here.
    if (!Linked(Entry) || Entry->Flink->Blink != Entry || Entry->Blink->Flink != Entry)
        Corrupt("RemoveEntryList", Entry);
    PLIST_ENTRY next = Entry->Flink, prev = Entry->Blink;
    prev->Flink = next;
    next->Blink = prev;
    // Equal neighbours mean that only the head is left. With head H and entries A and B, removing
    // A compares B with H and gives FALSE; removing B then compares H with H and gives TRUE.
    return next == prev ? TRUE : FALSE;
}

VOID PushEntryList(PSINGLE_LIST_ENTRY ListHead, PSINGLE_LIST_ENTRY Entry) {
    Entry->Next = ListHead->Next;
    ListHead->Next = Entry;
}

PSINGLE_LIST_ENTRY PopEntryList(PSINGLE_LIST_ENTRY ListHead) {
    PSINGLE_LIST_ENTRY first = ListHead->Next;
    if (first) ListHead->Next = first->Next;
    return first;
}

PLIST_ENTRY ExInterlockedInsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry, PKSPIN_LOCK Lock) {
    bool raised;
    KIRQL irql = LockList(Lock, raised, "ExInterlockedInsertHeadList");
    // Read before the insert and under the lock, since the insert replaces this link. Null tells
    // the caller that the list was empty.
    PLIST_ENTRY first = ListHead->Flink == ListHead ? nullptr : ListHead->Flink;
    InsertHeadList(ListHead, ListEntry);
    UnlockList(Lock, raised, irql, "ExInterlockedInsertHeadList");
    return first;
}

PLIST_ENTRY ExInterlockedInsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry, PKSPIN_LOCK Lock) {
    bool raised;
    KIRQL irql = LockList(Lock, raised, "ExInterlockedInsertTailList");
    PLIST_ENTRY last = ListHead->Blink == ListHead ? nullptr : ListHead->Blink;
    InsertTailList(ListHead, ListEntry);
    UnlockList(Lock, raised, irql, "ExInterlockedInsertTailList");
    return last;
}

PLIST_ENTRY ExInterlockedRemoveHeadList(PLIST_ENTRY ListHead, PKSPIN_LOCK Lock) {
    bool raised;
    KIRQL irql = LockList(Lock, raised, "ExInterlockedRemoveHeadList");
    // The test for empty is needed here because RemoveHeadList would hand back the head instead of
    // null.
    PLIST_ENTRY entry = ListHead->Flink == ListHead ? nullptr : RemoveHeadList(ListHead);
    UnlockList(Lock, raised, irql, "ExInterlockedRemoveHeadList");
    return entry;
}

}  // extern "C"

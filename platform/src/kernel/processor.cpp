// Processor, group and NUMA queries, answered for the running context's
// processor on its machine.
#include "Kernel.h"

namespace sim {

// Processor queries are answered from a layout that is rebuilt on each call from the topology
// options of a machine. A Test context uses the simulation's testMachine and other contexts use
// their own; with no context or no machine the layout keeps its default values. The exported calls
// then translate between a flat index and a group with a number inside it, relying on groups of
// equal size.
ProcessorLayout CurrentLayout() {
    ProcessorLayout l;
    Context* c = Self();
    if (!c) return l;
    Machine* m = c->kind == ContextKind::Test ? c->impl->testMachine : c->machine;
    if (!m) return l;
    const Topology& t = m->Options().topology;
    l.groups = t.groups;
    l.perGroup = t.processorsPerGroup;
    l.total = std::uint32_t(t.groups) * t.processorsPerGroup;
    l.nodes = t.numaNodes;
    return l;
}

namespace {

// Shifting by 64 or more would be undefined, so such counts take the all-ones branch. A count of 4
// gives 0xF and 0 gives 0.
KAFFINITY MaskOf(std::uint32_t count) { return count >= 64 ? ~KAFFINITY(0) : (KAFFINITY(1) << count) - 1; }

}  // namespace

}  // namespace sim

using namespace sim;

extern "C" {

ULONG KeGetCurrentProcessorNumberEx(PPROCESSOR_NUMBER ProcNumber) {
    ULONG index = CurrentProcessorIndex();
    if (ProcNumber) {
        ProcessorLayout l = CurrentLayout();
        ProcNumber->Group = l.GroupOf(index);
        ProcNumber->Number = l.NumberOf(index);
        ProcNumber->Reserved = 0;
    }
    return index;
}

ULONG KeGetCurrentProcessorNumber(void) { return CurrentLayout().NumberOf(CurrentProcessorIndex()); }

ULONG KeGetCurrentProcessorIndex(void) { return CurrentProcessorIndex(); }

NTSTATUS KeGetProcessorNumberFromIndex(ULONG ProcIndex, PPROCESSOR_NUMBER ProcNumber) {
    ProcessorLayout l = CurrentLayout();
    // Indexes start at 0, so total itself is already out of range. ProcNumber is left untouched on
    // failure.
    if (!ProcNumber || ProcIndex >= l.total) return STATUS_INVALID_PARAMETER;
    ProcNumber->Group = l.GroupOf(ProcIndex);
    ProcNumber->Number = l.NumberOf(ProcIndex);
    ProcNumber->Reserved = 0;
    return STATUS_SUCCESS;
}

ULONG KeGetProcessorIndexFromNumber(PPROCESSOR_NUMBER ProcNumber) {
    ProcessorLayout l = CurrentLayout();
    if (!ProcNumber || ProcNumber->Group >= l.groups || ProcNumber->Number >= l.perGroup)
        return INVALID_PROCESSOR_INDEX;
    // With 4 processors per group, group 1 number 2 is index 1 * 4 + 2 = 6.
    return ULONG(ProcNumber->Group) * l.perGroup + ProcNumber->Number;
}

ULONG KeQueryActiveProcessorCountEx(USHORT GroupNumber) {
    ProcessorLayout l = CurrentLayout();
    // Tested before the range check, which would otherwise treat this special value as an unknown
    // group and return 0.
    if (GroupNumber == ALL_PROCESSOR_GROUPS) return l.total;
    return GroupNumber < l.groups ? l.perGroup : 0;
}

ULONG KeQueryActiveProcessorCount(PKAFFINITY ActiveProcessors) {
    ProcessorLayout l = CurrentLayout();
    // Both the mask and the count cover one group only, as a mask has no room to say which group a
    // bit belongs to.
    if (ActiveProcessors) *ActiveProcessors = MaskOf(l.perGroup);
    return l.perGroup;
}

ULONG KeQueryMaximumProcessorCountEx(USHORT GroupNumber) { return KeQueryActiveProcessorCountEx(GroupNumber); }

USHORT KeQueryActiveGroupCount(void) { return CurrentLayout().groups; }

USHORT KeQueryMaximumGroupCount(void) { return CurrentLayout().groups; }

USHORT KeGetCurrentNodeNumber(void) { return CurrentLayout().NodeOf(CurrentProcessorIndex()); }

// Nodes are numbered from 0, so a layout with 2 nodes gives 1.
USHORT KeQueryHighestNodeNumber(void) { return USHORT(CurrentLayout().nodes - 1); }

VOID KeQueryNodeActiveAffinity(USHORT NodeNumber, PGROUP_AFFINITY Affinity, PUSHORT Count) {
    ProcessorLayout l = CurrentLayout();
    GROUP_AFFINITY a = {};
    USHORT count = 0;
    bool haveGroup = false;
    for (std::uint32_t i = 0; i < l.total; ++i) {
        if (l.NodeOf(i) != NodeNumber) continue;
        ++count;
        // The node's first processor decides the group, since one GROUP_AFFINITY describes a
        // single group. Processors of the node in another group are counted but set no mask bit. A
        // node number that matches no processor yields a zero mask and a count of 0.
        if (!haveGroup) {
            a.Group = l.GroupOf(i);
            haveGroup = true;
        }
        if (l.GroupOf(i) == a.Group) a.Mask |= KAFFINITY(1) << l.NumberOf(i);
    }
    if (Affinity) *Affinity = a;
    if (Count) *Count = count;
}

}  // extern "C"

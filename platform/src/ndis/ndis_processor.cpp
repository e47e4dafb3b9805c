// The processor queries of NDIS, answered from the machine's topology and
// its processor-information settings.
#include "ndis/ndis_processor.h"

#include <cstring>

#include "kernel/Kernel.h"
#include "memory/CallChecks.h"
#include "ndis/ProcessorInfo.h"
#include "rtl/RoutineTable.h"
#include "sim/FaultPlan.h"

namespace sim {
namespace {

// Answers the NDIS processor queries by taking the current layout on each call and turning flat
// processor indexes into group, number, node, core and thread values. The count, mask and index
// calls use the layout alone, while the two system information calls go through CurrentView(),
// which adds the threads per core from the machine's settings. RssProcessorIndexes() decides which
// processors serve RSS and in which order, and both structures that describe RSS take their list
// from it. No result is kept between calls, so a changed layout or setting shows in the next
// query.
struct ProcessorView {
    ProcessorLayout layout;
    std::uint32_t threadsPerCore = 1;

    std::uint32_t CoreOf(std::uint32_t i) const { return i / threadsPerCore; }
    std::uint32_t ThreadOf(std::uint32_t i) const { return i % threadsPerCore; }
    // Rounds up so that a partly filled last core still counts: 5 processors at 2 threads per core
    // give (5 + 1) / 2 = 3 cores.
    std::uint32_t Cores() const { return (layout.total + threadsPerCore - 1) / threadsPerCore; }
};

// A setting of 0 becomes 1 because CoreOf, ThreadOf and Cores all divide by threadsPerCore.
// Without a simulation there is no machine to ask, and the default of 1 stays.
ProcessorView CurrentView() {
    ProcessorView v;
    v.layout = CurrentLayout();
    if (HaveSimulation()) {
        std::uint32_t threads = CurrentMachine().State<ProcessorInfoSettings>().threadsPerCore;
        v.threadsPerCore = threads == 0 ? 1 : threads;
    }
    return v;
}

PROCESSOR_NUMBER NumberOf(const ProcessorLayout& l, std::uint32_t index) {
    PROCESSOR_NUMBER n{};
    n.Group = l.GroupOf(index);
    n.Number = l.NumberOf(index);
    return n;
}

// A count of 64 is handled apart because shifting a 64-bit value by its full width is undefined in
// C++. A count of 4 gives (1 << 4) - 1 = 0xF, and 0 gives an empty mask.
KAFFINITY MaskOf(std::uint32_t count) { return count >= 64 ? ~KAFFINITY(0) : (KAFFINITY(1) << count) - 1; }

template <class F>
void* Address(F* function) {
    return reinterpret_cast<void*>(function);
}

}  // namespace

// An explicit processor list takes precedence over the base and maximum settings. The order of the
// result matters, since callers turn the position in it into the preference index.
std::vector<std::uint32_t> RssProcessorIndexes() {
    const ProcessorLayout l = CurrentLayout();
    std::vector<std::uint32_t> out;
    const ProcessorInfoSettings& s = CurrentMachine().State<ProcessorInfoSettings>();
    if (!s.rssProcessors.empty()) {
        // Indexes past the last processor are dropped, while order and duplicates are kept: {2, 9,
        // 0} on 8 processors gives {2, 0}. If all are dropped the result is empty; the range below
        // is not used as a fallback.
        for (std::uint32_t i : s.rssProcessors)
            if (i < l.total) out.push_back(i);
        return out;
    }
    // Base 2 with a maximum of 3 on 8 processors gives 2, 3, 4. A maximum of 0 sets no limit, and
    // a base at or past the total gives an empty list.
    for (std::uint32_t i = s.rssBaseProcessor; i < l.total; ++i) {
        if (s.maxRssProcessors != 0 && out.size() >= s.maxRssProcessors) break;
        out.push_back(i);
    }
    return out;
}

}  // namespace sim

using namespace sim;

extern "C" {

// Counts one group, not the machine: two groups of 4 processors give 4.
CCHAR NdisSystemProcessorCount(VOID) { return static_cast<CCHAR>(CurrentLayout().perGroup); }

ULONG NdisSystemActiveProcessorCount(PKAFFINITY ActiveProcessors) {
    const ProcessorLayout l = CurrentLayout();
    if (ActiveProcessors != nullptr) *ActiveProcessors = MaskOf(l.perGroup);
    return l.perGroup;
}

ULONG NdisGroupActiveProcessorCount(USHORT Group) {
    const ProcessorLayout l = CurrentLayout();
    // Has to come before the range test, which would treat this special value as an unknown group
    // and answer 0.
    if (Group == ALL_PROCESSOR_GROUPS) return l.total;
    return Group < l.groups ? l.perGroup : 0;
}

// The maximum equals the active count, as the layout has no notion of processors that could be
// added later.
ULONG NdisGroupMaxProcessorCount(USHORT Group) { return NdisGroupActiveProcessorCount(Group); }

KAFFINITY NdisGroupActiveProcessorMask(USHORT Group) {
    const ProcessorLayout l = CurrentLayout();
    // A mask can describe only one group, so ALL_PROCESSOR_GROUPS has no special case here and
    // gives 0 like any group out of range.
    return Group < l.groups ? MaskOf(l.perGroup) : 0;
}

USHORT NdisActiveGroupCount(VOID) { return CurrentLayout().groups; }

USHORT NdisMaxGroupCount(VOID) { return CurrentLayout().groups; }

ULONG NdisCurrentProcessorIndex(VOID) { return CurrentProcessorIndex(); }

PROCESSOR_NUMBER NdisCurrentGroupAndProcessor(VOID) { return NumberOf(CurrentLayout(), CurrentProcessorIndex()); }

NDIS_STATUS NdisGetRssProcessorInformation(NDIS_HANDLE NdisHandle, PNDIS_RSS_PROCESSOR_INFO RssProcessorInfo,
                                           PSIZE_T Size) {
    CheckIrql("NdisGetRssProcessorInformation", kDispatchLevel);
    if (Size == nullptr) return NDIS_STATUS_INVALID_PARAMETER;
    if (ShouldFail("call:NdisGetRssProcessorInformation")) return NDIS_STATUS_FAILURE;
    const ProcessorLayout l = CurrentLayout();
    const std::vector<std::uint32_t> rss = RssProcessorIndexes();
    const SIZE_T header = NDIS_SIZEOF_RSS_PROCESSOR_INFO_REVISION_1;
    const SIZE_T needed = header + rss.size() * sizeof(NDIS_RSS_PROCESSOR);
    // *Size is the buffer's size on entry and the needed size on return. A null buffer therefore
    // works as a size query, whatever *Size held.
    if (RssProcessorInfo == nullptr || *Size < needed) {
        *Size = needed;
        return NDIS_STATUS_BUFFER_TOO_SHORT;
    }
    // Must follow the size check, since it clears all the needed bytes. It also leaves the base
    // processor and NUMA node at 0 when the RSS list is empty.
    std::memset(RssProcessorInfo, 0, needed);
    RssProcessorInfo->Header.Type = NDIS_OBJECT_TYPE_RSS_PROCESSOR_INFO;
    RssProcessorInfo->Header.Revision = NDIS_RSS_PROCESSOR_INFO_REVISION_1;
    // Covers the fixed part only; the entries are found through the array offset and entry size
    // set below.
    RssProcessorInfo->Header.Size = static_cast<USHORT>(header);
    if (!rss.empty()) {
        RssProcessorInfo->RssBaseProcessor = NumberOf(l, rss.front());
        RssProcessorInfo->PreferredNumaNode = l.NodeOf(rss.front());
    }
    RssProcessorInfo->MaxNumRssProcessors = static_cast<ULONG>(rss.size());
    RssProcessorInfo->RssProcessorArrayOffset = static_cast<ULONG>(header);
    RssProcessorInfo->RssProcessorCount = static_cast<ULONG>(rss.size());
    RssProcessorInfo->RssProcessorEntrySize = sizeof(NDIS_RSS_PROCESSOR);
    auto* entries = reinterpret_cast<NDIS_RSS_PROCESSOR*>(reinterpret_cast<PUCHAR>(RssProcessorInfo) + header);
    for (std::size_t k = 0; k < rss.size(); ++k) {
        entries[k].ProcNum = NumberOf(l, rss[k]);
        // The position in the list is the preference: for {2, 0}, processor 2 gets index 0 and
        // processor 0 gets index 1.
        entries[k].PreferenceIndex = static_cast<USHORT>(k);
    }
    *Size = needed;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS NdisGetProcessorInformationEx(NDIS_HANDLE NdisHandle, PNDIS_SYSTEM_PROCESSOR_INFO_EX SystemProcessorInfo,
                                          SIZE_T BufferSize, PSIZE_T OutputSize) {
    CheckIrql("NdisGetProcessorInformationEx", kDispatchLevel);
    if (OutputSize == nullptr) return NDIS_STATUS_INVALID_PARAMETER;
    if (ShouldFail("call:NdisGetProcessorInformationEx")) return NDIS_STATUS_FAILURE;
    const ProcessorView v = CurrentView();
    const SIZE_T header = NDIS_SIZEOF_SYSTEM_PROCESSOR_INFO_EX_REVISION_1;
    // The size is stored before the buffer is judged, so the caller learns it on success and on a
    // short or null buffer alike.
    const SIZE_T needed = header + v.layout.total * sizeof(NDIS_PROCESSOR_INFO_EX);
    *OutputSize = needed;
    if (SystemProcessorInfo == nullptr || BufferSize < needed) return NDIS_STATUS_BUFFER_TOO_SHORT;
    std::memset(SystemProcessorInfo, 0, needed);
    SystemProcessorInfo->Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    SystemProcessorInfo->Header.Revision = NDIS_SYSTEM_PROCESSOR_INFO_EX_REVISION_1;
    SystemProcessorInfo->Header.Size = static_cast<USHORT>(header);
    SystemProcessorInfo->ProcessorVendor = NdisProcessorVendorUnknown;
    // Each NUMA node is presented as one socket, which is why SocketId and NodeId below hold the
    // same value.
    SystemProcessorInfo->NumSockets = v.layout.nodes;
    SystemProcessorInfo->NumCores = v.Cores();
    SystemProcessorInfo->NumCoresPerSocket = v.Cores() / v.layout.nodes;
    SystemProcessorInfo->MaxHyperThreadingProcsPerCore = v.threadsPerCore;
    SystemProcessorInfo->ProcessorInfoOffset = static_cast<ULONG>(header);
    SystemProcessorInfo->NumberOfProcessors = v.layout.total;
    SystemProcessorInfo->ProcessorInfoEntrySize = sizeof(NDIS_PROCESSOR_INFO_EX);
    auto* entries =
        reinterpret_cast<NDIS_PROCESSOR_INFO_EX*>(reinterpret_cast<PUCHAR>(SystemProcessorInfo) + header);
    for (std::uint32_t i = 0; i < v.layout.total; ++i) {
        entries[i].ProcNum = NumberOf(v.layout, i);
        entries[i].SocketId = v.layout.NodeOf(i);
        entries[i].CoreId = v.CoreOf(i);
        entries[i].HyperThreadId = v.ThreadOf(i);
        entries[i].NodeId = v.layout.NodeOf(i);
        entries[i].NodeDistance = 0;
    }
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS NdisGetProcessorInformation(PNDIS_SYSTEM_PROCESSOR_INFO SystemProcessorInfo) {
    CheckIrql("NdisGetProcessorInformation", kDispatchLevel);
    if (SystemProcessorInfo == nullptr || SystemProcessorInfo->Header.Type != NDIS_OBJECT_TYPE_DEFAULT ||
        SystemProcessorInfo->Header.Size < NDIS_SIZEOF_SYSTEM_PROCESSOR_INFO_REVISION_1)
        return NDIS_STATUS_INVALID_PARAMETER;
    if (ShouldFail("call:NdisGetProcessorInformation")) return NDIS_STATUS_FAILURE;
    const ProcessorView v = CurrentView();
    NDIS_SYSTEM_PROCESSOR_INFO& info = *SystemProcessorInfo;
    // This structure has a fixed CpuInfo array and no group numbers, so it describes the first
    // group only. The cap keeps the loop over CpuInfo within MAXIMUM_PROC_PER_GROUP entries.
    const std::uint32_t firstGroup = v.layout.perGroup < MAXIMUM_PROC_PER_GROUP ? v.layout.perGroup
                                                                                  : MAXIMUM_PROC_PER_GROUP;
    info.Flags = 0;
    info.ProcessorVendor = NdisProcessorVendorUnknown;
    info.NumSockets = v.layout.NodeOf(firstGroup - 1) + 1u;
    // The core of the last processor plus one is the count: with 8 processors at 2 threads,
    // CoreOf(7) + 1 = 4.
    info.NumCores = v.CoreOf(firstGroup - 1) + 1u;
    info.NumCoresPerSocket = info.NumCores / info.NumSockets;
    info.MaxHyperThreadingCpusPerCore = v.threadsPerCore;
    std::memset(info.CpuInfo, 0, sizeof info.CpuInfo);
    for (std::uint32_t i = 0; i < firstGroup; ++i) {
        info.CpuInfo[i].CpuNumber = i;
        info.CpuInfo[i].PhysicalPackageId = v.layout.NodeOf(i);
        info.CpuInfo[i].CoreId = v.CoreOf(i);
        info.CpuInfo[i].HyperThreadID = v.ThreadOf(i);
    }
    // The RSS processors of the first group.
    std::uint32_t count = 0;
    info.RssBaseCpu = 0;
    for (std::uint32_t i : RssProcessorIndexes()) {
        // Skipped processors leave no gap, because count advances only for those kept.
        if (i >= firstGroup) continue;
        // The base is the first kept processor in preference order, which need not be the lowest
        // index.
        if (count == 0) info.RssBaseCpu = i;
        // With a null array the caller still gets the base and the count; otherwise the array
        // needs room for every kept index.
        if (info.RssProcessors != nullptr) info.RssProcessors[count] = static_cast<UCHAR>(i);
        ++count;
    }
    info.RssCpuCount = count;
    return NDIS_STATUS_SUCCESS;
}

}  // extern "C"

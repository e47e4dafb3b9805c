// The processor topology of the system as NDIS reports it for a device: the
// RSS processors (NdisGetRssProcessorInformation), the processors with their
// socket, core, hyper-thread and NUMA node (NdisGetProcessorInformationEx)
// and the legacy summary of the first group (NdisGetProcessorInformation);
// each buffer is present only when the system has the routine and answered.
// The record also carries the device's PCI location, written at adapter
// creation, and the SR-IOV BAR values the SR-IOV code reads.
#pragma once

#include <ndis.h>
#include <ndis/ndis_processor.h>

#include "CpuNumber.h"
#include "DefinedValue.h"

struct SystemPciLocation {
    ULONG uiNumber;
    ULONG busNumber;
    ULONG deviceNumber;
    ULONG functionNumber;
};

struct SystemSriovBars {
    ULONG vfBars[6];        // the VF BAR registers of the SR-IOV capability
    ULONG vfBar0Size;       // per VF
    BOOLEAN vfBar0Is64Bit;
    ULONG vfMsixBarSize;    // per VF
    BOOLEAN vfMsixBarIs64Bit;
};

class SystemProcessorInfo {
public:
    // Size of the legacy summary buffer: the record and one byte per
    // processor of the first group for its RSS processor numbers.
    static constexpr ULONG kSystemInfoBufferSize = 1136;
    // Smallest answer of the two sized queries that is taken.
    static constexpr SIZE_T kMinimumInfoSize = 40;
    static constexpr ULONG kNoNumaNode = 0xFFFF;

    // The RSS processor record NDIS gives for the device, in a buffer of
    // its own that FreeRssProcessorInfo frees, and its size. A failure
    // (NdisGetRssProcessorInformation missing, failing or answering below
    // kMinimumInfoSize, no memory) is traced; nothing is kept then.
    static NTSTATUS ReadRssProcessorInfo(NDIS_HANDLE miniportHandle, PNDIS_RSS_PROCESSOR_INFO* info, SIZE_T* size);
    static void FreeRssProcessorInfo(PNDIS_RSS_PROCESSOR_INFO info);

    // No buffers, counts 1.
    SystemProcessorInfo();
    ~SystemProcessorInfo();
    SystemProcessorInfo(const SystemProcessorInfo&) = delete;
    SystemProcessorInfo& operator=(const SystemProcessorInfo&) = delete;

    // The device-add instance: the active processor count, the processor
    // information, and the device's ordinal.
    NTSTATUS Initialize(NDIS_HANDLE miniportHandle, ULONG deviceOrdinal);
    // Frees earlier buffers, then fetches the information through those of
    // the optional routines the system has; the first failure, or success.
    NTSTATUS QueryProcessorInformation(NDIS_HANDLE miniportHandle);
    // Frees the three buffers; processor counts back to 1, the reserved word
    // and the active processor count to 0.
    void Release();

    ULONG GetActiveProcessorCount() const { return m_activeProcessorCount; }
    ULONG GetDeviceOrdinal() const { return m_deviceOrdinal; }
    // The RSS processor array's count, else the legacy summary's RSS
    // processor count (its core count when that is 0), else the fallback count.
    ULONG GetRssProcessorCount() const;
    // The cores of the extended or the legacy information, else the
    // processor count.
    ULONG GetCoreCount() const;

    // The index-th RSS processor; undefined at or beyond the RSS processor
    // count or without RSS processor information.
    CpuNumber GetCpuNumber(ULONG index) const;
    // The RSS base processor: of the RSS processor information, else the
    // legacy summary's RssBaseCpu; undefined without either.
    CpuNumber GetRssBaseProcessor() const;
    // The processor for the n-th core (n modulo the RSS processor count),
    // preferring an RSS processor among its hyper-thread siblings. `count`
    // (the active processors to walk) must not be 0.
    CpuNumber GetCoreProcessor(ULONG count, ULONG n) const;
    // Set bits of the mask (an empty mask is traced).
    ULONG CountAffinityProcessors(const GROUP_AFFINITY& affinity) const;
    // The processor of a one-processor affinity, defined only when the
    // extended information lists it; more than one bit is a failed check.
    CpuNumber AffinityToCpuNumber(const GROUP_AFFINITY& affinity) const;
    BOOLEAN IsValidAffinity(const GROUP_AFFINITY& affinity) const;
    // The NUMA node of the processor from the extended information;
    // kNoNumaNode when it is not listed.
    ULONG GetNumaNode(const CpuNumber& cpu) const;

    const NDIS_RSS_PROCESSOR_INFO* GetRssProcessorInfo() const { return m_rssProcessorInfo; }
    const NDIS_SYSTEM_PROCESSOR_INFO_EX* GetProcessorInfoEx() const { return m_processorInfoEx; }
    const NDIS_SYSTEM_PROCESSOR_INFO* GetSystemProcessorInfo() const { return m_systemProcessorInfo; }

    // The table entries of the queue range (set by the initial message mapping).
    DefinedValue<ULONG>& QueueVectorCount() { return m_queueVectorCount; }
    SystemPciLocation& PciLocation() { return m_pciLocation; }
    SystemSriovBars& SriovBars() { return m_sriovBars; }

private:
    // Entry k of the tables, or NULL when it lies outside the answer.
    const NDIS_RSS_PROCESSOR* RssEntry(ULONG k) const;
    const NDIS_PROCESSOR_INFO_EX* ProcessorEntry(ULONG k) const;
    ULONG ProcessorEntryCount() const;
    BOOLEAN IsRssProcessor(const PROCESSOR_NUMBER& processor) const;

    NTSTATUS QueryProcessorInformationEx(NDIS_HANDLE miniportHandle);
    NTSTATUS QueryRssProcessorInformation(NDIS_HANDLE miniportHandle);
    NTSTATUS QuerySystemProcessorInformation();

    ULONG m_activeProcessorCount;
    ULONG m_deviceOrdinal;
    PNDIS_SYSTEM_PROCESSOR_INFO_EX m_processorInfoEx;
    SIZE_T m_processorInfoExSize;
    PNDIS_RSS_PROCESSOR_INFO m_rssProcessorInfo;
    SIZE_T m_rssProcessorInfoSize;
    PNDIS_SYSTEM_PROCESSOR_INFO m_systemProcessorInfo;
    ULONG m_processorCount;
    ULONG m_fallbackProcessorCount;
    ULONG m_reserved;
    DefinedValue<ULONG> m_queueVectorCount;
    SystemPciLocation m_pciLocation;
    SystemSriovBars m_sriovBars;
};

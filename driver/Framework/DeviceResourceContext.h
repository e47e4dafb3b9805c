// The per-device record, built at AddDevice and freed at RemoveDevice: the
// device's interrupt plan and processor information, its device-wide
// configuration objects, the outcome of the last resource filtering and the
// queue maps of the planned messages. Every adapter created on the device
// refers to it; none owns it.
#pragma once

#include <ndis.h>

#include "ConfigurationEnvironment.h"
#include "Interrupt/InterruptQueueMap.h"
#include "Interrupt/InterruptRanges.h"
#include "Interrupt/SystemProcessorInfo.h"
#include "RdmaConfiguration.h"
#include "ReceiveSideScalingConfiguration.h"
#include "SharedMemoryBlock.h"
#include "SingleRootIoVirtualizationConfiguration.h"
#include "VmqConfiguration.h"

class DeviceResourceContext;

// What the device-wide configuration objects know of their owner: no trace
// name, the NDIS version the driver registered with, the processor answers
// of the device's processor table once the device record exists (1 before),
// and "no" to the adapter-only questions.
class DeviceConfigurationEnvironment : public ConfigurationEnvironment {
public:
    DeviceConfigurationEnvironment() : m_device(NULL) {}
    virtual ~DeviceConfigurationEnvironment() = default;

    void AttachDevice(const DeviceResourceContext* device) { m_device = device; }

    const char* GetTraceName() const override { return NULL; }
    ULONG GetNdisVersion() const override;
    ULONG GetRssProcessorCount() const override;
    ULONG GetActiveProcessorCount() const override;
    ULONG GetDeviceRssQueueCapacity() const override;
    BOOLEAN IsLimitedMode() const override { return FALSE; }
    BOOLEAN IsQosEnabled() const override { return FALSE; }
    BOOLEAN IsTransmitSideScalingEnabled() const override { return FALSE; }
    void DisableLocklessTx() override {}
    void MarkTransmitSideScalingInUse() override {}

private:
    const DeviceResourceContext* m_device;
};

// Pool tag of the device record, its configuration objects and environment.
constexpr ULONG kDeviceContextTag = 0x6344764B;  // "KvDc"

class DeviceResourceContext {
public:
    static constexpr ULONG kSingleMessageQueueMaps = 64;
    static constexpr ULONG kMaxRssQueues = 64;
    static constexpr ULONG kSharedMemoryBlocks = 4;

    // Takes over the configuration objects and the environment (each in a
    // pool block of its own, tag kDeviceContextTag); any of them may be NULL.
    DeviceResourceContext(NDIS_HANDLE miniportHandle, VmqConfiguration* vmq, ReceiveSideScalingConfiguration* rss,
                          RdmaConfiguration* rdma, DeviceConfigurationEnvironment* environment);
    ~DeviceResourceContext();
    DeviceResourceContext(const DeviceResourceContext&) = delete;
    DeviceResourceContext& operator=(const DeviceResourceContext&) = delete;

    // One InterruptQueueMap per planned message (64 for a one-message plan),
    // numbered by index; TRUE when they exist already. FALSE, and none, when
    // the allocation fails.
    BOOLEAN AllocateQueueMaps();
    void FreeQueueMaps();
    // The map of a message; an index beyond the array is traced and gives
    // map 0; no array is traced and gives NULL.
    InterruptQueueMap* GetQueueMap(ULONG index);
    ULONG GetQueueMapCount() const { return m_queueMapCount; }

    // Messages left for queues: the offered count - 1, at least 1, at most
    // the RSS processor count of the refreshed processor information.
    ULONG GetQueueVectorLimit() const;
    // min(requested, RSS processors, 64); requested is GetQueueVectorLimit
    // with VMQ on, else the configured RSS queue count.
    ULONG GetNumRssQueues() const;

    ULONG GetOfferedMessageCount() const { return m_offeredMessageCount; }
    void SetMsixMessageCount(ULONG count) { m_offeredMessageCount = count; }
    NDIS_HANDLE GetMiniportHandle() const { return m_miniportHandle; }
    RdmaConfiguration* GetRdmaConfiguration() const { return m_rdmaConfiguration; }
    ReceiveSideScalingConfiguration* GetRssConfiguration() const { return m_rssConfiguration; }
    VmqConfiguration* GetVmqConfiguration() const { return m_vmqConfiguration; }
    SingleRootIoVirtualizationConfiguration* GetSriovConfiguration() const;

    ULONG GetDeviceOrdinal() const { return m_deviceOrdinal; }
    void SetDeviceOrdinal(ULONG ordinal) { m_deviceOrdinal = ordinal; }

    // Refreshed by every resource filtering.
    SystemProcessorInfo& GetFilterProcessorInfo() { return m_filterProcessorInfo; }
    const SystemProcessorInfo& GetFilterProcessorInfo() const { return m_filterProcessorInfo; }
    // Taken at AddDevice: the processors of the affinities and of the
    // adapter at run time.
    SystemProcessorInfo& GetSystemProcessorInfo() { return m_processorInfo; }
    const SystemProcessorInfo& GetSystemProcessorInfo() const { return m_processorInfo; }

    InterruptRanges& GetInterruptRanges() { return m_interruptRanges; }
    const InterruptRanges& GetInterruptRanges() const { return m_interruptRanges; }

    // The outcome of the last resource filtering.
    void ResetFilterOutcome()
    {
        m_filterSucceeded = TRUE;
        m_filterStatus = STATUS_SUCCESS;
    }
    void SetFilterFailure(NTSTATUS status)
    {
        m_filterSucceeded = FALSE;
        m_filterStatus = status;
    }
    BOOLEAN FilterSucceeded() const { return m_filterSucceeded; }
    NTSTATUS GetFilterStatus() const { return m_filterStatus; }

    SharedMemoryBlock& GetSharedMemoryBlock(ULONG index) { return m_sharedMemory[index % kSharedMemoryBlocks]; }

private:
    SystemProcessorInfo m_filterProcessorInfo;
    InterruptRanges m_interruptRanges;
    ULONG m_deviceOrdinal;
    SystemProcessorInfo m_processorInfo;
    SharedMemoryBlock m_sharedMemory[kSharedMemoryBlocks];
    BOOLEAN m_filterSucceeded;
    NTSTATUS m_filterStatus;
    ReceiveSideScalingConfiguration* m_rssConfiguration;
    VmqConfiguration* m_vmqConfiguration;
    NDIS_HANDLE m_miniportHandle;
    RdmaConfiguration* m_rdmaConfiguration;
    ULONG m_offeredMessageCount;
    InterruptQueueMap* m_queueMaps;
    ULONG m_queueMapCount;
    DeviceConfigurationEnvironment* m_environment;
};

/*
 * Builds and tears down the per-device record and derives its queue counts. The constructor links
 * the environment back to the record, so questions put to the environment are answered from the
 * device's processor table and queue limits. The interrupt plan sizes the queue maps, while the
 * offered message count and the filter-time processor information bound the queues. The destructor
 * frees the maps and the configuration objects the record took over.
 */
#include "DeviceResourceContext.h"

#include <new>

#include "DriverGlobals.h"
#include "OsalMemory.h"
#include "Trace.h"

namespace {

constexpr ULONG kQueueMapTag = OsalMakeTag('K', 'v', 'Q', 'm');

ULONG Smaller(ULONG a, ULONG b)
{
    return a < b ? a : b;
}

// Pairs with objects constructed in pool blocks: the destructor must run explicitly because
// freeing the pool does not run it. Clearing the caller's pointer makes a repeated call harmless.
template <class T>
void DestroyAndFree(T*& object)
{
    if (object != NULL) {
        object->~T();
        ExFreePoolWithTag(object, kDeviceContextTag);
        object = NULL;
    }
}

}  // namespace

ULONG DeviceConfigurationEnvironment::GetNdisVersion() const
{
    return DriverNdisVersion();
}

ULONG DeviceConfigurationEnvironment::GetRssProcessorCount() const
{
    return m_device != NULL ? m_device->GetSystemProcessorInfo().GetRssProcessorCount() : 1;
}

ULONG DeviceConfigurationEnvironment::GetActiveProcessorCount() const
{
    return m_device != NULL ? m_device->GetSystemProcessorInfo().GetActiveProcessorCount() : 1;
}

ULONG DeviceConfigurationEnvironment::GetDeviceRssQueueCapacity() const
{
    return m_device != NULL ? m_device->GetNumRssQueues() : 1;
}

DeviceResourceContext::DeviceResourceContext(NDIS_HANDLE miniportHandle, VmqConfiguration* vmq,
                                             ReceiveSideScalingConfiguration* rss, RdmaConfiguration* rdma,
                                             DeviceConfigurationEnvironment* environment)
    : m_deviceOrdinal(0),
      m_filterSucceeded(FALSE),
      m_filterStatus(STATUS_SUCCESS),
      m_rssConfiguration(rss),
      m_vmqConfiguration(vmq),
      m_miniportHandle(miniportHandle),
      m_rdmaConfiguration(rdma),
      m_offeredMessageCount(0),
      m_queueMaps(NULL),
      m_queueMapCount(0),
      m_environment(environment)
{
    // Only the address is stored here; from now on the environment's answers come from this record
    // instead of the fallback of 1.
    if (m_environment != NULL) {
        m_environment->AttachDevice(this);
    }
}

DeviceResourceContext::~DeviceResourceContext()
{
    m_filterProcessorInfo.Release();
    m_processorInfo.Release();
    FreeQueueMaps();
    // The SR-IOV configuration is reached through the VMQ object, so it is released while that
    // object still exists.
    if (m_vmqConfiguration != NULL) {
        m_vmqConfiguration->ReleaseSriovConfiguration();
    }
    DestroyAndFree(m_vmqConfiguration);
    DestroyAndFree(m_rssConfiguration);
    DestroyAndFree(m_rdmaConfiguration);
    // The environment goes last, after the configuration objects that ask it questions.
    DestroyAndFree(m_environment);
}

SingleRootIoVirtualizationConfiguration* DeviceResourceContext::GetSriovConfiguration() const
{
    return m_vmqConfiguration != NULL ? m_vmqConfiguration->GetSriovConfiguration() : NULL;
}

BOOLEAN DeviceResourceContext::AllocateQueueMaps()
{
    if (m_queueMaps != NULL) {
        return TRUE;
    }
    ULONG count = m_interruptRanges.GetTotalMsixMessages();
    // A plan of 0 or 1 messages gets 64 maps; a plan of 17 gets 17, with vector indexes 0 to 16.
    if (count <= 1) {
        count = kSingleMessageQueueMaps;
    }
    void* block = OsalAllocatePool(static_cast<SIZE_T>(count) * sizeof(InterruptQueueMap), kQueueMapTag,
                                   NormalPoolPriority, NonPagedPoolNx);
    if (block == NULL) {
        QEL_TRACE(TRACE_LEVEL_ERROR, "no memory for %u queue maps", count);
        return FALSE;
    }
    auto* maps = static_cast<InterruptQueueMap*>(block);
    for (ULONG i = 0; i < count; ++i) {
        new (&maps[i]) InterruptQueueMap();
        maps[i].SetVectorIndex(i);
    }
    // Published only after every map is constructed, so a failed allocation leaves pointer and
    // count unchanged.
    m_queueMaps = maps;
    m_queueMapCount = count;
    return TRUE;
}

void DeviceResourceContext::FreeQueueMaps()
{
    if (m_queueMaps == NULL) {
        return;
    }
    for (ULONG i = 0; i < m_queueMapCount; ++i) {
        m_queueMaps[i].~InterruptQueueMap();
    }
    ExFreePoolWithTag(m_queueMaps, kQueueMapTag);
    m_queueMaps = NULL;
    m_queueMapCount = 0;
}

InterruptQueueMap* DeviceResourceContext::GetQueueMap(ULONG index)
{
    if (m_queueMaps == NULL) {
        QEL_TRACE(TRACE_LEVEL_ERROR, "no queue maps (message %u)", index);
        return NULL;
    }
    if (index >= m_queueMapCount) {
        QEL_TRACE(TRACE_LEVEL_ERROR, "message %u beyond the %u queue maps", index, m_queueMapCount);
        index = 0;
    }
    return &m_queueMaps[index];
}

ULONG DeviceResourceContext::GetQueueVectorLimit() const
{
    // Testing before subtracting keeps an offered count of 0 from wrapping to a huge unsigned
    // value. With 9 messages and 4 RSS processors the result is min(8, 4) = 4.
    const ULONG left = m_offeredMessageCount > 1 ? m_offeredMessageCount - 1 : 1;
    return Smaller(left, m_filterProcessorInfo.GetRssProcessorCount());
}

ULONG DeviceResourceContext::GetNumRssQueues() const
{
    ULONG requested = 1;
    if (m_vmqConfiguration != NULL && m_vmqConfiguration->IsVmqEnabled()) {
        requested = GetQueueVectorLimit();
    } else if (m_rssConfiguration != NULL) {
        requested = m_rssConfiguration->GetNumRssQueues();
    }
    // The processor bound applies to the configured RSS count too: 16 requested on 8 processors
    // gives 8.
    return Smaller(Smaller(requested, m_filterProcessorInfo.GetRssProcessorCount()), kMaxRssQueues);
}

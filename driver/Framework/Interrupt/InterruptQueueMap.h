// The record of one planned MSI-X message: the vector it stands for and the
// queues whose work that vector's DPC does. One per planned message, built
// by DeviceResourceContext::AllocateQueueMaps in one array and numbered
// with its index there.
#pragma once

#include <ndis.h>

class QueueData;

class InterruptQueueMap {
public:
    InterruptQueueMap()
        : m_vectorIndex(0), m_cpuNumber(0), m_numQsActive(0), m_firstQueue(NULL)
    {
    }
    virtual ~InterruptQueueMap() = default;

    ULONG GetVectorIndex() const { return m_vectorIndex; }
    void SetVectorIndex(ULONG index) { m_vectorIndex = index; }
    ULONG GetCpuNumber() const { return m_cpuNumber; }
    void SetCpuNumber(ULONG cpu) { m_cpuNumber = cpu; }
    USHORT GetNumQsActive() const { return m_numQsActive; }
    QueueData* GetFirstQueue() const { return m_firstQueue; }

private:
    ULONG m_vectorIndex;
    ULONG m_cpuNumber;  // the processor of line-interrupt receive hashing
    USHORT m_numQsActive;
    QueueData* m_firstQueue;
};

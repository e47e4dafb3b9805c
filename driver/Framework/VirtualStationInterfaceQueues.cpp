#include "VirtualStationInterfaceQueues.h"

#include "AdapterContext.h"
#include "QueuePairMgmt.h"
#include "QueuePairRecord.h"
#include "VirtualStationInterfaceData.h"
#include "VsiTrafficClassMap.h"

VirtualStationInterfaceQueues::VirtualStationInterfaceQueues(AdapterContext* adapter)
    : m_adapter(adapter),
      m_vsi(NULL),
      m_requestedQueuePairs(0),
      m_maxQueuePairs(0),
      m_numQueuePairs(0),
      m_firstRxQueue(NULL),
      m_firstTxQueue(NULL),
      m_deviceQueueNumbers{},
      m_tcQueueOffset{},
      m_tcQueueCount{},
      m_tcFirstRxQueue{},
      m_tcFirstTxQueue{},
      m_suspended(FALSE)
{
}

void VirtualStationInterfaceQueues::Clear()
{
    m_requestedQueuePairs = 0;
    m_maxQueuePairs = 0;
    m_numQueuePairs = 0;
    RtlZeroMemory(m_deviceQueueNumbers, sizeof(m_deviceQueueNumbers));
    RtlZeroMemory(m_tcQueueOffset, sizeof(m_tcQueueOffset));
    RtlZeroMemory(m_tcQueueCount, sizeof(m_tcQueueCount));
    m_firstRxQueue = NULL;
    m_firstTxQueue = NULL;
    RtlZeroMemory(m_tcFirstRxQueue, sizeof(m_tcFirstRxQueue));
    RtlZeroMemory(m_tcFirstTxQueue, sizeof(m_tcFirstTxQueue));
    m_suspended = FALSE;
}

void VirtualStationInterfaceQueues::RecordQueueNumbers(const QueuePairRecord* list)
{
    const BOOLEAN mainVsi = m_vsi != NULL && m_vsi->IsMainVsi();
    USHORT count = 0;
    // A list is never longer than the adapter's pairs; 2048 bounds a
    // corrupted one.
    for (const QueuePairRecord* record = list; record != NULL && count < kMaxQueuePairsPerAdapter;
         record = record->next, ++count) {
        if (mainVsi) {
            if (record->hwIndex != record->listIndex) {
                QEL_TRACE(TRACE_LEVEL_WARNING, "Main VSI: queue pair %u has device queue %u",
                          static_cast<ULONG>(record->listIndex), static_cast<ULONG>(record->hwIndex));
            }
        } else if (count < kMaxDeviceQueueNumbers) {
            m_deviceQueueNumbers[count] = record->hwIndex;
        }
    }
    m_numQueuePairs = count;
}

void VirtualStationInterfaceQueues::DistributePairs(ULONG pairs, UCHAR bitmap, UCHAR defaultTc, ULONG perClassLimit,
                                                    USHORT counts[kNumTrafficClasses])
{
    for (ULONG tc = 0; tc < kNumTrafficClasses; ++tc) {
        counts[tc] = 0;
    }
    ULONG total = 0;
    // The increment doubles from round 2 on, so the rounds end once it
    // passes the pair count.
    for (ULONG round = 0; round < 32; ++round) {
        const ULONG increment = round < 2 ? 1 : 1ul << (round - 1);
        for (ULONG tc = 0; tc < kNumTrafficClasses; ++tc) {
            if ((bitmap & (1u << tc)) == 0) {
                continue;
            }
            if (total + increment > pairs) {
                return;
            }
            if (perClassLimit != 0 && tc != defaultTc && counts[tc] + increment > perClassLimit) {
                continue;
            }
            counts[tc] = static_cast<USHORT>(counts[tc] + increment);
            total += increment;
        }
    }
}

void VirtualStationInterfaceQueues::ConfigureTrafficClassQueues(QueuePairRecord* list)
{
    ::QueuePairMgmt* pairs = m_adapter != NULL ? m_adapter->QueuePairMgmt : NULL;
    VsiTrafficClassMap* map = m_vsi != NULL ? m_vsi->GetTcMap() : NULL;
    if (pairs == NULL || m_vsi == NULL) {
        QEL_CHECK(pairs != NULL && m_vsi != NULL);
        return;
    }
    const UCHAR defaultTc = map != NULL ? map->GetFirstTc() : 0;
    const UCHAR bitmap = map != NULL && map->GetTcBitmap() != 0 ? map->GetTcBitmap() : static_cast<UCHAR>(1u << defaultTc);
    RtlZeroMemory(m_tcQueueCount, sizeof(m_tcQueueCount));
    RtlZeroMemory(m_tcQueueOffset, sizeof(m_tcQueueOffset));

    if (m_vsi->GetType() == VsiType::Vf) {
        m_tcQueueCount[defaultTc] = m_numQueuePairs;
        for (QueuePairRecord* r = list; r != NULL; r = r->next) {
            pairs->SetQueueTrafficClass(r->hwIndex, defaultTc);
        }
    } else {
        const ULONG limit = m_vsi->IsMainVsi() ? pairs->GetQueuesPerExtraTc() : 0;
        DistributePairs(m_numQueuePairs, bitmap, defaultTc, limit, m_tcQueueCount);
        USHORT offset = 0;
        for (ULONG tc = 0; tc < kNumTrafficClasses; ++tc) {
            m_tcQueueOffset[tc] = m_tcQueueCount[tc] != 0 ? offset : 0;
            offset = static_cast<USHORT>(offset + m_tcQueueCount[tc]);
        }
        // A record keeps the class it had while that class has room; the
        // others are given to the classes still short, lowest first.
        USHORT kept[kNumTrafficClasses] = {};
        for (QueuePairRecord* r = list; r != NULL; r = r->next) {
            const UCHAR tc = r->trafficClass;
            if (r->usable != 0 && tc < kNumTrafficClasses && kept[tc] < m_tcQueueCount[tc]) {
                kept[tc]++;
            } else {
                r->usable = 0;
            }
        }
        for (QueuePairRecord* r = list; r != NULL; r = r->next) {
            if (r->usable != 0) {
                continue;
            }
            for (ULONG tc = 0; tc < kNumTrafficClasses; ++tc) {
                if (kept[tc] < m_tcQueueCount[tc]) {
                    kept[tc]++;
                    pairs->SetQueueTrafficClass(r->hwIndex, static_cast<UCHAR>(tc));
                    break;
                }
            }
        }
    }
    for (QueuePairRecord* r = list; r != NULL; r = r->next) {
        r->reserved = 0;
        r->reservedFor = 0;
        r->reservedRank = 0;
    }
    QEL_TRACE(TRACE_LEVEL_INFORMATION, "VSI %u: %u pairs over classes 0x%02X: %u %u %u %u %u %u %u %u",
              static_cast<ULONG>(m_vsi->GetIndex()), static_cast<ULONG>(m_numQueuePairs), static_cast<ULONG>(bitmap),
              m_tcQueueCount[0], m_tcQueueCount[1], m_tcQueueCount[2], m_tcQueueCount[3], m_tcQueueCount[4],
              m_tcQueueCount[5], m_tcQueueCount[6], m_tcQueueCount[7]);
    BuildQueueLists(list);
}

void VirtualStationInterfaceQueues::BuildQueueLists(QueuePairRecord* list)
{
    ::QueuePairMgmt* pairs = m_adapter->QueuePairMgmt;
    m_firstRxQueue = NULL;
    m_firstTxQueue = NULL;
    RtlZeroMemory(m_tcFirstRxQueue, sizeof(m_tcFirstRxQueue));
    RtlZeroMemory(m_tcFirstTxQueue, sizeof(m_tcFirstTxQueue));
    ReceiveData* lastRx = NULL;
    TxQ* lastTx = NULL;
    for (ULONG tc = 0; tc < kNumTrafficClasses; ++tc) {
        ReceiveData* lastTcRx = NULL;
        TxQ* lastTcTx = NULL;
        USHORT taken = 0;
        for (QueuePairRecord* r = list; r != NULL && taken < m_tcQueueCount[tc]; r = r->next) {
            if (r->trafficClass != tc) {
                continue;
            }
            if (!IsQueueUsable(r->hwIndex)) {
                QEL_TRACE(TRACE_LEVEL_WARNING, "VSI %u: queue pair %u not usable, class %u ends at %u queues",
                          static_cast<ULONG>(m_vsi->GetIndex()), static_cast<ULONG>(r->hwIndex), tc,
                          static_cast<ULONG>(taken));
                break;
            }
            ReceiveData* rx = pairs->GetRxQueue(r->hwIndex);
            TxQ* tx = pairs->GetTxQueue(r->hwIndex);
            if (rx == NULL || tx == NULL) {
                QEL_CHECK(rx != NULL && tx != NULL);
                break;
            }
            rx->m_nextInVsi = NULL;
            tx->m_nextInVsi = NULL;
            rx->m_nextInTc = NULL;
            tx->m_nextInTc = NULL;
            if (lastRx == NULL) {
                m_firstRxQueue = rx;
                m_firstTxQueue = tx;
            } else {
                lastRx->m_nextInVsi = rx;
                lastTx->m_nextInVsi = tx;
            }
            if (lastTcRx == NULL) {
                m_tcFirstRxQueue[tc] = rx;
                m_tcFirstTxQueue[tc] = tx;
            } else {
                lastTcRx->m_nextInTc = rx;
                lastTcTx->m_nextInTc = tx;
            }
            rx->m_queueHandle = tx->m_queueHandle = taken;
            rx->m_trafficClass = tx->m_trafficClass = static_cast<UCHAR>(tc);
            lastRx = lastTcRx = rx;
            lastTx = lastTcTx = tx;
            taken++;
        }
    }
}

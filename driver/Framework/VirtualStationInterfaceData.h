// One virtual station interface: its kind and slot index and its queue
// pairs. The VSI table (VirtualStationInterfaceManagement) owns one object
// per slot; the state of the slot is the table's.
//
// Only what the queue-pair manager and the data path read of a VSI is here
// yet; its filters, traffic classes, hardware context and VM-queue
// parameters come with the VSI objects.
#pragma once

#include <ndis.h>

class AdapterContext;
class VirtualStationInterfaceQueues;

// The kinds of VSI.
enum class VsiType : ULONG {
    Main = 0,   // the main VSI, slot 0
    Vf = 1,     // a virtual function's VSI
    VPort = 2,  // a PF vPort or VM queue
    Invalid = 3,
};

// The state of a VSI table slot.
enum class VsiState : ULONG {
    Free = 0,
    Allocated = 1,
    QueuesStopped = 2,  // ring resources allocated, queues not running
    QueuesStarted = 3,
};

class VirtualStationInterfaceData {
public:
    VirtualStationInterfaceData(AdapterContext* adapter, VirtualStationInterfaceQueues* queues)
        : m_queues(queues), m_adapter(adapter), m_index(0), m_type(VsiType::Invalid)
    {
    }
    virtual ~VirtualStationInterfaceData() = default;

    VirtualStationInterfaceData(const VirtualStationInterfaceData&) = delete;
    VirtualStationInterfaceData& operator=(const VirtualStationInterfaceData&) = delete;

    // The state of the VSI's slot in the adapter's table (Free without one).
    VsiState GetVsiState() const;
    USHORT GetIndex() const { return m_index; }
    VsiType GetType() const { return m_type; }
    BOOLEAN IsMainVsi() const { return m_index == 0; }
    VirtualStationInterfaceQueues* GetQueues() const { return m_queues; }

    VirtualStationInterfaceQueues* m_queues;
    AdapterContext* m_adapter;
    USHORT m_index;
    VsiType m_type;
};

// The kind of a VSI and the state of its slot in the VSI table.
#pragma once

#include <ndis.h>

enum class VsiType : ULONG {
    Main = 0,     // the physical function's default vPort, slot 0
    Vf = 1,       // a virtual function's VSI
    VPort = 2,    // a non-default vPort or VM queue of the physical function
    Invalid = 3,  // a slot not in use
};

enum class VsiState : ULONG {
    Free = 0,
    Allocated = 1,
    QueuesStopped = 2,  // ring resources of its queue pairs allocated, queues not running
    QueuesStarted = 3,
};

// The main VSI's slot; it is also the default vPort (NDIS_DEFAULT_VPORT_ID).
constexpr ULONG MAIN_VSI_ID = 0;
// The vPort id and VF id of a VSI that has none.
constexpr USHORT kVsiNoId = 0xFFFF;

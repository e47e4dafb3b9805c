// The product's queue pairs of a VSI: queue registers, receive queue
// contexts and transmit-queue commands. Of them only the usable-pair answer
// is part of the driver yet; the framework's answers stand for the rest.
#pragma once

#include <ndis.h>

#include "VirtualStationInterfaceQueues.h"

class VirtualStationInterfaceQueuesQel : public VirtualStationInterfaceQueues {
public:
    explicit VirtualStationInterfaceQueuesQel(AdapterContext* adapter) : VirtualStationInterfaceQueues(adapter) {}
    ~VirtualStationInterfaceQueuesQel() override = default;

    // The queue-pair manager has recorded a traffic class for the pair.
    BOOLEAN IsQueueUsable(ULONG queueIndex) override;
};

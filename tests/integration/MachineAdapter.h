// One adapter brought up on a machine as NDIS and the PnP manager do it:
// added, filtered, granted, started, initialised, restarted and paused.
#pragma once

#include <gtest/gtest.h>

#include "host/AdapterDriver.h"
#include "host/HostMachine.h"
#include "host/PnpManager.h"

struct MachineAdapter {
    explicit MachineAdapter(host::HostMachine& m)
        : machine(m),
          pnp(m.Machine(), m.Driver(), m.Device().Function(0)),
          adapter(m.Machine(), m.Driver(), pnp)
    {
    }

    void Start()
    {
        ASSERT_EQ(pnp.AddDevice(), NDIS_STATUS_SUCCESS);
        pnp.FilterResourceRequirements(pnp.DefaultRequirements());
        ASSERT_TRUE(pnp.GrantResources());
        ASSERT_EQ(pnp.StartDevice(), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(adapter.Initialize(), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(adapter.Restart(), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(adapter.Pause(), NDIS_STATUS_SUCCESS);
    }

    void Stop()
    {
        adapter.Halt();
        pnp.RemoveDevice();
    }

    host::HostMachine& machine;
    host::PnpManager pnp;
    host::AdapterDriver adapter;
};

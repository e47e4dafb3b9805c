// Shared helpers of the configuration-object tests: a machine with one
// adapter key in its registry, a way to run code with the adapter's
// configuration open, and an environment whose answers a test sets.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <ndis.h>
#include <ndis/ndis_config.h>

#include "ConfigurationEnvironment.h"
#include "SimFixture.h"
#include "ndis/MiniportHandle.h"
#include "registry/ConfigurationHandles.h"
#include "registry/Registry.h"

struct FakeEnvironment : ConfigurationEnvironment {
    const char* GetTraceName() const override { return "qela[0]"; }
    ULONG GetNdisVersion() const override { return ndisVersion; }
    ULONG GetRssProcessorCount() const override { return rssProcessors; }
    ULONG GetActiveProcessorCount() const override { return activeProcessors; }
    ULONG GetDeviceRssQueueCapacity() const override { return deviceQueueCapacity; }
    BOOLEAN IsLimitedMode() const override { return limitedMode; }
    BOOLEAN IsQosEnabled() const override { return qosEnabled; }
    BOOLEAN IsTransmitSideScalingEnabled() const override { return tssEnabled; }
    void DisableLocklessTx() override { locklessTxDisabled = true; }
    void MarkTransmitSideScalingInUse() override { tssInUse = true; }

    // The getters read these fields at each call, so a test can change one at any point before the
    // code under test asks.
    ULONG ndisVersion = NDIS_RUNTIME_VERSION_685;
    ULONG rssProcessors = 8;
    ULONG activeProcessors = 8;
    ULONG deviceQueueCapacity = 64;
    BOOLEAN limitedMode = FALSE;
    BOOLEAN qosEnabled = FALSE;
    BOOLEAN tssEnabled = FALSE;
    // Set by the calls above and not cleared here, so one flag covers the whole life of the
    // object.
    bool locklessTxDisabled = false;
    bool tssInUse = false;
};

// The major number sits above bit 15: 6 and 85 give 0x00060055. The minor number must fit in 16
// bits.
constexpr ULONG NdisVersion(ULONG major, ULONG minor) { return major << 16 | minor; }

class ConfigurationTest : public SimFixture {
protected:
    static constexpr const char* kAdapterKey = "\\Registry\\Machine\\Class\\Net\\0001";

    ConfigurationTest() : handle(machine, kAdapterKey) {}

    // Catches a handle that code under test opened itself and did not close.
    void TearDown() override {
        EXPECT_EQ(machine.State<sim::ConfigurationHandles>().OpenCount(), 0u) << "configuration handles left open";
    }

    sim::Registry& registry() { return machine.State<sim::Registry>(); }
    void SetDword(const std::string& name, std::uint32_t value) { registry().SetDword(kAdapterKey, name, value); }
    void SetString(const std::string& name, const std::string& value) {
        registry().SetString(kAdapterKey, name, value);
    }

    // Runs fn at PASSIVE_LEVEL on a thread of the machine with the adapter's
    // configuration open, and closes it afterwards.
    void WithConfiguration(const std::function<void(NDIS_HANDLE)>& fn) {
        OnThread([&] {
            NDIS_CONFIGURATION_OBJECT object{};
            object.Header.Type = NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT;
            object.Header.Revision = NDIS_CONFIGURATION_OBJECT_REVISION_1;
            object.Header.Size = NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1;
            object.NdisHandle = handle.AsNdisHandle();
            NDIS_HANDLE config = nullptr;
            // A failed open returns from this lambda only: fn is skipped, the failure is recorded
            // and the caller of WithConfiguration carries on.
            ASSERT_EQ(NdisOpenConfigurationEx(&object, &config), NDIS_STATUS_SUCCESS);
            // A fatal assertion inside fn leaves fn alone, so the close below still runs. fn must
            // not keep the handle, which ends with that close.
            fn(config);
            NdisCloseConfiguration(config);
        });
    }

    FakeEnvironment env;
    sim::MiniportHandle handle;
};

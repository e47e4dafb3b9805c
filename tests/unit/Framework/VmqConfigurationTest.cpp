// The VMQ and SR-IOV configurations together: the SR-IOV object exists only
// from NDIS 6.30, and the VMQ answers depend on it.
#include "VmqConfiguration.h"

#include <new>
#include <optional>

#include "ConfigurationTestSupport.h"
#include "SingleRootIoVirtualizationConfiguration.h"
#include "memory/PoolState.h"

namespace {

// The *NumVFs count is looked up under this NIC-switch subkey. The same value written to the
// adapter key itself does not count, as the row "6.30 VF count outside the subkey" shows.
constexpr const char* kNicSwitchKey = "\\Registry\\Machine\\Class\\Net\\0001\\NicSwitches\\0";

class VmqConfigurationTest : public ConfigurationTest {};

// One row: the NDIS version and registry values that go in, and the answers expected from both
// objects. sriovEnabled is compared only in rows that build the SR-IOV object.
struct TruthCase {
    const char* name;
    ULONG version;
    bool buildSriov;  // as the device-add path does from NDIS 6.30
    std::uint32_t vmqSupported, vmq, preference;
    std::uint32_t sriov, sriovPreferred, numVfs;
    bool numVfsUnderSubkey;
    bool sriovEnabled, vmqEnabled, vmqOrSriovActive, vmqActiveLegacy;
};

// Rows are meant to be read in pairs. With the same VMQ keywords, IsVmqOrSriovActive is false at
// 6.50 and true at 6.60, while SR-IOV alone makes it true from 6.30. At 6.20, IsVmqActiveLegacy
// stays true without platform support, though IsVmqEnabled does not.
const TruthCase kTruth[] = {
    // Below 6.30 there is no SR-IOV object: the VMQ answers must not need one.
    {"6.20 nothing set", NdisVersion(6, 20), false, 0, 0, 0, 0, 0, 0, true, false, false, false, false},
    {"6.20 VMQ set", NdisVersion(6, 20), false, 1, 1, 1, 0, 0, 0, true, false, true, false, true},
    {"6.20 VMQ without platform support", NdisVersion(6, 20), false, 0, 1, 1, 0, 0, 0, true, false, false, false, true},
    {"6.20 SR-IOV keywords, object anyway", NdisVersion(6, 20), true, 0, 0, 0, 1, 1, 4, true, false, false, false, false},
    {"6.30 SR-IOV on", NdisVersion(6, 30), true, 0, 0, 0, 1, 1, 4, true, true, true, true, false},
    {"6.30 SR-IOV without VFs", NdisVersion(6, 30), true, 0, 0, 0, 1, 1, 0, true, false, false, false, false},
    {"6.30 VF count outside the subkey", NdisVersion(6, 30), true, 0, 0, 0, 1, 1, 4, false, false, false, false, false},
    {"6.30 SR-IOV not preferred", NdisVersion(6, 30), true, 0, 0, 0, 1, 0, 4, true, false, false, false, false},
    {"6.50 VMQ only", NdisVersion(6, 50), true, 1, 1, 1, 0, 0, 0, true, false, true, false, false},
    {"6.60 VMQ only", NdisVersion(6, 60), true, 1, 1, 1, 0, 0, 0, true, false, true, true, false},
    {"6.85 SR-IOV with VMQ off", NdisVersion(6, 85), true, 0, 0, 0, 1, 1, 2, true, true, true, true, false},
    {"6.85 no VMQ preference", NdisVersion(6, 85), true, 1, 1, 0, 0, 0, 0, true, false, false, false, false},
};

TEST_F(VmqConfigurationTest, VmqAndSriovTruthTable) {
    for (const TruthCase& c : kTruth) {
        SCOPED_TRACE(c.name);
        // The other five values are overwritten in each row, but *NumVFs goes to one of two keys,
        // so a leftover in the other place could answer for this row.
        registry().DeleteKey(kAdapterKey);
        SetDword("VMQSupported", c.vmqSupported);
        SetDword("*VMQ", c.vmq);
        SetDword("*RssOrVmqPreference", c.preference);
        SetDword("*Sriov", c.sriov);
        SetDword("*SriovPreferred", c.sriovPreferred);
        registry().SetDword(c.numVfsUnderSubkey ? kNicSwitchKey : kAdapterKey, "*NumVFs", c.numVfs);
        env.ndisVersion = c.version;

        // Declared before vmq, which receives its address: locals are destroyed in reverse order,
        // so vmq goes first. This object is not a pool block, so ReleaseSriovConfiguration must
        // not be called on it.
        std::optional<SingleRootIoVirtualizationConfiguration> sriov;
        std::optional<VmqConfiguration> vmq;
        WithConfiguration([&](NDIS_HANDLE config) {
            if (c.buildSriov) sriov.emplace(&env, config);
            vmq.emplace(&env, config, sriov ? &*sriov : nullptr);
        });
        if (sriov) {
            EXPECT_EQ(sriov->IsSriovEnabled() != 0, c.sriovEnabled);
        }
        EXPECT_EQ(vmq->IsVmqEnabled() != 0, c.vmqEnabled);
        EXPECT_EQ(vmq->IsVmqOrSriovActive() != 0, c.vmqOrSriovActive);
        EXPECT_EQ(vmq->IsVmqActiveLegacy() != 0, c.vmqActiveLegacy);
    }
}

TEST_F(VmqConfigurationTest, SriovDetailsAndTheirVersionGate) {
    SetDword("*Sriov", 1);
    SetDword("MDDAutoResetVFs", 1);
    registry().SetDword(kNicSwitchKey, "*NumVFs", 70000);  // out of range: default 0
    std::optional<SingleRootIoVirtualizationConfiguration> sriov;
    WithConfiguration([&](NDIS_HANDLE config) { sriov.emplace(&env, config); });
    EXPECT_EQ(sriov->GetSriovOutcome(), RegKeyOutcome::Read);
    EXPECT_EQ(sriov->GetNumVfs(), 0u);
    EXPECT_TRUE(sriov->IsMddAutoResetVfs());
    // The version is checked when the question is asked, not when the object is built: the same
    // object that answered true now answers false.
    env.ndisVersion = NdisVersion(6, 20);
    EXPECT_FALSE(sriov->IsMddAutoResetVfs());

    // The highest valid value is below 2. emplace destroys the old object and reads the registry
    // again, so the outcome belongs to the new value.
    SetDword("*Sriov", 2);
    WithConfiguration([&](NDIS_HANDLE config) { sriov.emplace(&env, config); });
    EXPECT_EQ(sriov->GetSriovOutcome(), RegKeyOutcome::OutOfRange);
}

TEST_F(VmqConfigurationTest, ReleaseSriovConfigurationDestroysAndFreesIt) {
    // The first letter sits in the lowest byte, the byte order of pool tags.
    constexpr std::uint32_t kTag = 'T' | ('s' << 8) | ('r' << 16) | (std::uint32_t('i') << 24);
    auto& pool = machine.State<sim::PoolState>();
    std::optional<VmqConfiguration> vmq;
    WithConfiguration([&](NDIS_HANDLE config) {
        // ReleaseSriovConfiguration destroys the object and frees its memory, so the object must
        // be built in a pool block. The tag lets the test count that block alone.
        void* block = ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(SingleRootIoVirtualizationConfiguration), kTag);
        ASSERT_NE(block, nullptr);
        vmq.emplace(&env, config, new (block) SingleRootIoVirtualizationConfiguration(&env, config));
    });
    EXPECT_EQ(pool.Usage(kTag).liveCount, 1u);
    OnThread([&] {
        vmq->ReleaseSriovConfiguration();
        // The second call finds the pointer already null and must neither destroy nor free again.
        vmq->ReleaseSriovConfiguration();
    });
    EXPECT_EQ(pool.Usage(kTag).liveCount, 0u);
    EXPECT_EQ(vmq->GetSriovConfiguration(), nullptr);
    // With the SR-IOV object gone, the VMQ question must still be answered without following the
    // old pointer.
    EXPECT_FALSE(vmq->IsVmqEnabled());
}

}  // namespace

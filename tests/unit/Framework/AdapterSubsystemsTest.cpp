// The default table of the adapter's subsystems: a step whose owner exists
// answers with the owner's status, a step whose owner does not exist yet
// says that it stands in, and the configuration check reaches the RSS queue
// plan with the DCB configuration's "*QOS".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AdapterTestSupport.h"
#include "DataCenterBridgingConfiguration.h"
#include "Products/ProductGeneralQel.h"
#include "registry/Registry.h"

namespace {

using Step = LifecycleStep;

class VersionReporter : public ProductGeneralQel {
public:
    using ProductGeneralQel::ProductGeneralQel;
    NTSTATUS ReportDriverVersion() override
    {
        ++reports;
        return answer;
    }
    NTSTATUS answer = STATUS_SUCCESS;
    int reports = 0;
};

class AdapterSubsystemsTest : public AdapterTest {
protected:
    NTSTATUS Run(AdapterContext* adapter, Step step, ULONG_PTR argument = 0)
    {
        NTSTATUS status = STATUS_PENDING;
        OnThread([&] { status = adapter->RunStep(step, argument); }, "InitializeEx");
        return status;
    }
    std::size_t TracesWith(const std::string& text)
    {
        std::size_t n = 0;
        for (const sim::TraceRecord& record : machine.State<sim::Sinks>().Traces())
            if (record.text.find(text) != std::string::npos) ++n;
        return n;
    }
};

// The start fails when the firmware is not told the driver's version.
TEST_F(AdapterSubsystemsTest, TheDriverVersionReportAnswersWithTheProductsStatus) {
    AdapterContextQel* adapter = Create(AddPort());
    ASSERT_NE(adapter, nullptr);
    VersionReporter product(adapter);
    {
        SlotSwap<ProductGeneralQel> swap(adapter->ProductGeneral, &product);
        for (const NTSTATUS answer : {STATUS_DEVICE_NOT_READY, STATUS_SUCCESS}) {
            product.answer = answer;
            EXPECT_EQ(Run(adapter, Step::ReportDriverVersion), answer);
        }
        EXPECT_EQ(product.reports, 2);
    }
    EXPECT_NE(Run(adapter, Step::ReportDriverVersion), STATUS_SUCCESS)
        << "the product cannot report a version without a device brought up";
    Release(adapter);
}

// Every step whose owner the driver does not have yet answers as the
// feature switched off and says so in its trace, once per adapter.
TEST_F(AdapterSubsystemsTest, AStepWithoutItsOwnerSaysItStandsInOnce) {
    AdapterContextQel* adapter = Create(AddPort());
    ASSERT_NE(adapter, nullptr);
    const struct {
        Step step;
        const char* standIn;
        NTSTATUS answer;
    } standIns[] = {
        {Step::InitializeDcb, "DataCenterBridging::Initialize", STATUS_SUCCESS},
        {Step::InitializeHwQos, "HwQualityOfService::Initialize", STATUS_SUCCESS},
        {Step::InitializeTimestamps, "Timestamp::Initialize", STATUS_SUCCESS},
        {Step::RegisterNdk, "RdmaMgmt::RegisterNdkAttributes", STATUS_NOT_SUPPORTED},
        {Step::InitializeLink, "Link::InitializeLink", STATUS_SUCCESS},
        {Step::StartRdma, "RdmaMgmt::StartRdma", STATUS_SUCCESS},
        {Step::RdmaPowerDown, "RdmaMgmt::OnPowerDown", STATUS_SUCCESS},
    };
    for (const auto& s : standIns) {
        SCOPED_TRACE(s.standIn);
        const std::string text = std::string(" ") + s.standIn + ": stand-in";
        EXPECT_EQ(TracesWith(text), 0u);
        EXPECT_EQ(Run(adapter, s.step), s.answer);
        EXPECT_EQ(Run(adapter, s.step), s.answer);
        EXPECT_EQ(TracesWith(text), 1u) << "once per adapter";
        const std::string& last = machine.State<sim::Sinks>().Traces().back().text;
        EXPECT_EQ(last.substr(last.find(" INF ") + 5), std::string(s.standIn) + ": stand-in") << "the exact form";
    }
    // A step with its owner does the owner's work and says nothing of the kind
    // (the VSI table's walks find no slot in use here).
    const std::size_t any = TracesWith(": stand-in");
    for (const Step step : {Step::ValidateConfiguration, Step::StopAllQueues, Step::StartAllQueues,
                            Step::ReapplyFilters, Step::ReleaseQueuePairsOfMainVsi}) {
        SCOPED_TRACE(AdapterSubsystems::NameOf(step));
        EXPECT_EQ(Run(adapter, step), STATUS_SUCCESS);
    }
    EXPECT_EQ(TracesWith(": stand-in"), any);
    Release(adapter);

    // Another adapter says it again.
    AdapterContextQel* second = Create(AddPort());
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(Run(second, Step::InitializeDcb), STATUS_SUCCESS);
    EXPECT_EQ(TracesWith(" DataCenterBridging::Initialize: stand-in"), 2u);
    Release(second);
}

// The general attributes read the PCI power-management capabilities word
// first; a read that comes back short fails them.
TEST_F(AdapterSubsystemsTest, ThePowerWordsAreReadFromTheConfigurationSpace) {
    Port& port = AddPort();
    port.config.bytes[0x34] = 0x40;  // the capability list starts at 0x40
    port.config.Put16(0x42, 0xC803);
    AdapterContextQel* adapter = Create(port);
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(Run(adapter, Step::ReadPciPowerWords), STATUS_SUCCESS);
    EXPECT_EQ(adapter->m_pciPowerWords.pmc, 0xC803);
    EXPECT_EQ(adapter->Subsystems->Query(adapter, LifecycleQuery::PciPmc, 0), 0xC803u);
    port.config.bytes[0x34] = 0xFF;  // a word at 0x101 lies beyond the space
    EXPECT_EQ(Run(adapter, Step::ReadPciPowerWords), STATUS_UNSUCCESSFUL);
    Release(adapter);
}

// "*QOS" of the adapter's DCB configuration reaches the RSS queue check.
TEST_F(AdapterSubsystemsTest, TheConfigurationCheckSeesTheQosKeyword) {
    for (const std::uint32_t qos : {0u, 1u}) {
        SCOPED_TRACE(qos);
        Port& port = AddPort();
        machine.State<sim::Registry>().SetDword(port.handle.registryPath, "*QOS", qos);
        AdapterContextQel* adapter = Create(port);
        ASSERT_NE(adapter, nullptr);
        EXPECT_EQ(adapter->DcbConfiguration->GetQos(), qos);
        EXPECT_EQ(adapter->GetConfigurationEnvironment()->IsQosEnabled() != FALSE, qos != 0);
        Release(adapter);
    }
}

}  // namespace

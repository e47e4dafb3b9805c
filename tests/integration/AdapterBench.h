// The bench of the adapter lifecycle tests: the driver loaded on a simulated
// host, one device function added, filtered, granted and started as NDIS
// would, with the keywords and the device profile the test chose. The driver
// runs its own lifecycle; the order of its steps is read from its verbose
// trace. InitializeEx is the test's.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FailedChecks.h"
#include "Products/AdapterContextQel.h"
#include "host/AdapterDriver.h"
#include "host/NdisHost.h"
#include "host/PnpManager.h"
#include "registry/Registry.h"
#include "sim/Sinks.h"
#include "trace/TraceState.h"

class AdapterBench : public ::testing::Test {
public:
    using Step = LifecycleStep;
    static constexpr std::uint32_t Ndis(std::uint32_t major, std::uint32_t minor) { return major << 16 | minor; }

protected:
    explicit AdapterBench(host::HostOptions options = {}) : host(std::move(options))
    {
        host.Machine().State<sim::WppState>().Set(TRACE_LEVEL_VERBOSE, 0xFFFFFFFFu);
    }
    ~AdapterBench() override
    {
        if (!m_failedChecksExpected) ExpectNoFailedChecks(host.Machine());
        // A failed test shows the driver's trace.
        if (HasFailure() && std::getenv("KORVU_SHOW_TRACE") != nullptr)
            for (const sim::TraceRecord& t : host.Records().Traces()) std::fprintf(stderr, "  trace: %s\n", t.text.c_str());
    }

    // How the system grants the interrupts Prepare asks for.
    host::InterruptGrantChoice grantChoice;

    // The test provokes failed checks of the driver on purpose.
    void ExpectFailedChecks() { m_failedChecksExpected = true; }

    // Loads the driver and prepares the device with the keywords of
    // `keywords` and `textKeywords` in its registry key; without `filter` the
    // system grants only the BAR memory, as when resource filtering never
    // ran. `messages` (when not 0) is the number of message interrupts the
    // bus offers.
    void Prepare(std::uint32_t ndisVersion = Ndis(6, 85), bool filter = true, std::uint32_t messages = 0)
    {
        ASSERT_EQ(host.LoadDriver(ndisVersion), STATUS_SUCCESS);
        pnp = std::make_unique<host::PnpManager>(host.Machine(), host.Driver(), host.Device().Function(0));
        // The key outlives the device: what an earlier Prepare set goes first.
        sim::Registry& registry = host.Machine().State<sim::Registry>();
        for (const std::string& name : m_keywordsSet) registry.DeleteValue(pnp->RegistryPath(), name);
        m_keywordsSet.clear();
        for (const auto& [name, value] : keywords) {
            registry.SetDword(pnp->RegistryPath(), name, value);
            m_keywordsSet.push_back(name);
        }
        for (const auto& [name, value] : textKeywords) {
            registry.SetString(pnp->RegistryPath(), name, value);
            m_keywordsSet.push_back(name);
        }
        for (const auto& [subkey, name] : m_subkeyKeywordsSet)
            registry.DeleteValue(sim::Registry::Join(pnp->RegistryPath(), subkey), name);
        m_subkeyKeywordsSet.clear();
        for (const auto& [subkey, values] : subkeyKeywords) {
            for (const auto& [name, value] : values) {
                registry.SetDword(sim::Registry::Join(pnp->RegistryPath(), subkey), name, value);
                m_subkeyKeywordsSet.emplace_back(subkey, name);
            }
        }
        ASSERT_EQ(pnp->AddDevice(), NDIS_STATUS_SUCCESS);
        if (filter) {
            std::vector<host::RequirementsAlternative> requirements = pnp->DefaultRequirements();
            if (messages != 0) requirements[0].messageInterrupts = messages;
            pnp->FilterResourceRequirements(requirements);
            ASSERT_TRUE(pnp->GrantResources(grantChoice));
        } else {
            ASSERT_TRUE(pnp->GrantMemoryResources());
        }
        ASSERT_EQ(pnp->StartDevice(), NDIS_STATUS_SUCCESS);
        adapter = std::make_unique<host::AdapterDriver>(host.Machine(), host.Driver(), *pnp);
    }

    // Prepares function `f` (not 0, which Prepare prepares) of the device
    // of a loaded driver, filtered and granted, and keeps its adapter as
    // Adapter(f).
    void PrepareFunction(std::size_t f)
    {
        ASSERT_GE(f, 1u);
        ASSERT_EQ(m_more.size(), f - 1) << "functions are prepared in order";
        auto function = std::make_unique<host::PnpManager>(host.Machine(), host.Driver(), host.Device().Function(f));
        ASSERT_EQ(function->AddDevice(), NDIS_STATUS_SUCCESS);
        function->FilterResourceRequirements(function->DefaultRequirements());
        ASSERT_TRUE(function->GrantResources());
        ASSERT_EQ(function->StartDevice(), NDIS_STATUS_SUCCESS);
        auto driver = std::make_unique<host::AdapterDriver>(host.Machine(), host.Driver(), *function);
        m_more.push_back({std::move(function), std::move(driver)});
    }

    // The adapter of function `f` (0: `adapter`).
    host::AdapterDriver& Adapter(std::size_t f = 0) { return f == 0 ? *adapter : *m_more.at(f - 1).adapter; }

    // Halts every adapter, removes every device, in the order of the
    // functions, and unloads: nothing left.
    void TakeDown()
    {
        if (adapter->Initialized()) adapter->Halt();
        pnp->RemoveDevice();
        for (Function& function : m_more) {
            if (function.adapter->Initialized()) function.adapter->Halt();
            function.pnp->RemoveDevice();
        }
        m_more.clear();
        EXPECT_EQ(host.UnloadDriver(), 0u) << "pool left behind";
    }

    AdapterContextQel* Object(std::size_t f = 0)
    {
        return static_cast<AdapterContextQel*>(AdapterContext::FromHandle(Adapter(f).Context()));
    }

    std::vector<ULONG> EventIds()
    {
        std::vector<ULONG> ids;
        for (const sim::EventLogRecord& record : host.Records().EventLog()) {
            ULONG id = 0;
            if (record.packet.size() >= 16) std::memcpy(&id, record.packet.data() + 12, sizeof id);
            ids.push_back(id);
        }
        return ids;
    }

    // The lifecycle steps the driver traced since the last ClearSteps, in
    // their order.
    std::vector<Step> Steps()
    {
        std::vector<Step> steps;
        const std::vector<sim::TraceRecord>& traces = host.Records().Traces();
        for (std::size_t i = m_stepTracesSeen; i < traces.size(); ++i) {
            const std::string& text = traces[i].text;
            const std::size_t at = text.find(" VRB step ");
            if (at == std::string::npos) continue;
            const std::size_t from = at + 10;
            const std::string name = text.substr(from, text.find(',', from) - from);
            for (ULONG s = 0; s < static_cast<ULONG>(Step::Count); ++s)
                if (name == AdapterSubsystems::NameOf(static_cast<Step>(s))) m_steps.push_back(static_cast<Step>(s));
        }
        m_stepTracesSeen = traces.size();
        return m_steps;
    }
    void ClearSteps()
    {
        Steps();
        m_steps.clear();
    }
    std::size_t Count(Step step, std::size_t from = 0)
    {
        const std::vector<Step> steps = Steps();
        return static_cast<std::size_t>(std::count(steps.begin() + static_cast<std::ptrdiff_t>(from), steps.end(), step));
    }
    std::vector<Step> StepsFrom(std::size_t from)
    {
        const std::vector<Step> steps = Steps();
        return {steps.begin() + static_cast<std::ptrdiff_t>(from), steps.end()};
    }
    // Traces of the adapter's stand-in for `what` ("Component::Operation").
    std::size_t StandIns(const std::string& what)
    {
        std::size_t n = 0;
        for (const sim::TraceRecord& t : host.Records().Traces())
            if (t.text.find(" " + what + ": stand-in") != std::string::npos) ++n;
        return n;
    }

    std::map<std::string, std::uint32_t> keywords;
    std::map<std::string, std::string> textKeywords;
    // Keywords of subkeys of the device's key ("NicSwitches\\0" ...).
    std::map<std::string, std::map<std::string, std::uint32_t>> subkeyKeywords;
    host::NdisHost host;
    std::unique_ptr<host::PnpManager> pnp;
    std::unique_ptr<host::AdapterDriver> adapter;

private:
    struct Function {
        std::unique_ptr<host::PnpManager> pnp;
        std::unique_ptr<host::AdapterDriver> adapter;
    };
    std::vector<Function> m_more;  // functions 1 on
    std::vector<std::string> m_keywordsSet;
    std::vector<std::pair<std::string, std::string>> m_subkeyKeywordsSet;
    bool m_failedChecksExpected = false;
    std::vector<Step> m_steps;
    std::size_t m_stepTracesSeen = 0;
};

// The keyword tables of the configuration objects, one table per object:
// each row is {keyword, width, minimum, maximum, default, clamp} as the
// settings are documented, and each keyword is probed absent, at its
// maximum, one above it and one below its minimum, with the value the
// object then answers.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "AdapterConfiguration.h"
#include "ConfigurationTestSupport.h"
#include "DataCenterBridgingConfiguration.h"
#include "Message.h"
#include "PowerSettings.h"
#include "RdmaConfiguration.h"
#include "ResetAdapter.h"
#include "ReceiveSideScalingConfiguration.h"
#include "SelectiveSuspendConfiguration.h"
#include "SingleRootIoVirtualizationConfiguration.h"
#include "VmqConfiguration.h"
#include "WakeOnLanConfiguration.h"

namespace {

// As a row's maximum it means that no upper bound can be exceeded, so the probe above the maximum
// is left out for such a row.
constexpr ULONG kMax32 = 0xFFFFFFFF;

// Both bounds are inclusive. The last field decides what an out-of-range value turns into: the
// nearer bound when it is true, the default when it is false. "*JumboPacket" clamps, so 9015
// answers 9014 and 1509 answers 1510; "PFCTimer" does not, so 2049 answers its default 75.
struct Row {
    const char* keyword;  // a name "Sub\\Key\\Name" is read under that subkey
    // In bits. It takes no part in reading the keyword and only bounds the expected value at the
    // end of Check.
    unsigned width;
    ULONG minimum;
    ULONG maximum;
    ULONG defaultValue;
    bool clamp;
};

// A row, how the object answers it, and the keywords the answer needs
// besides its own.
using Keywords = std::vector<std::pair<const char*, std::uint32_t>>;

// Ties a row to the getter that shows its effect. The getter returns ULONG whatever the object's
// own type is, so flags, bytes and 32-bit values are compared in one way.
template <class Object>
struct Probe {
    // The third argument may be left out for a keyword whose answer depends on nothing else. A
    // constructor is needed so that a table entry can be written as a braced row followed by a
    // bare lambda.
    Probe(Row r, std::function<ULONG(const Object&)> v, Keywords w = Keywords())
        : row(r), value(std::move(v)), with(std::move(w))
    {
    }
    Row row;
    std::function<ULONG(const Object&)> value;
    // Do not list the row's own keyword here: it would still be present in the absent probe, which
    // expects the default.
    Keywords with;
};

// Each test supplies a table and a function that builds its object. Check then stores one value,
// builds a new object from the configuration and compares the getter's answer with what the row
// predicts, so a new keyword normally needs only a new table row.
class KeywordTableTest : public ConfigurationTest {
protected:
    // Writes a plain name under the adapter key and a name with backslashes under a subkey of it.
    void Put(const std::string& name, std::uint32_t value)
    {
        // The cut is at the last backslash because the subkey path may contain some itself:
        // "NicSwitches\\0\\*NumVFs" becomes the subkey "NicSwitches\\0" and the value "*NumVFs".
        const std::size_t cut = name.rfind('\\');
        if (cut == std::string::npos) {
            SetDword(name, value);
        } else {
            registry().SetDword(std::string(kAdapterKey) + "\\" + name.substr(0, cut), name.substr(cut + 1), value);
        }
    }

    // Every probe of every row: the registry holds only the row's keyword
    // (or nothing) and what its answer needs.
    template <class Object>
    void Check(const std::vector<Probe<Object>>& probes, const std::function<Object*(NDIS_HANDLE)>& build)
    {
        // A row yields up to four rounds. The first two apply to every row; the other two exist
        // only where a ULONG can lie outside the range on that side.
        enum class Set { Absent, AtMaximum, AboveMaximum, BelowMinimum };
        for (const Probe<Object>& probe : probes) {
            const Row& r = probe.row;
            for (const Set set : {Set::Absent, Set::AtMaximum, Set::AboveMaximum, Set::BelowMinimum}) {
                std::uint32_t stored = 0;
                // The default is the answer for an absent keyword, and the other cases replace it.
                ULONG expected = r.defaultValue;
                switch (set) {
                case Set::Absent:
                    break;
                case Set::AtMaximum:
                    stored = r.maximum;
                    expected = r.maximum;
                    break;
                case Set::AboveMaximum:
                    // Adding one to 0xFFFFFFFF would wrap to 0, which is not above the maximum.
                    // The continue leaves the switch and goes on with the next value of the loop.
                    if (r.maximum == kMax32) continue;
                    stored = r.maximum + 1;
                    // With "*EncapOverhead" (maximum 256, clamped) 257 answers 256. With
                    // "*NumRssQueues" (maximum 64, default 1, not clamped) 65 answers 1.
                    expected = r.clamp ? r.maximum : r.defaultValue;
                    break;
                case Set::BelowMinimum:
                    // One below 0 would wrap to 0xFFFFFFFF and test the upper side instead, so
                    // rows starting at 0 have no such probe.
                    if (r.minimum == 0) continue;
                    stored = r.minimum - 1;
                    expected = r.clamp ? r.minimum : r.defaultValue;
                    break;
                }
                // The expectations below are shared by every probe, so a failure can be traced to
                // its row only through the keyword and value given here.
                SCOPED_TRACE(testing::Message() << r.keyword << " = " << (set == Set::Absent ? "absent" : "")
                                                << (set == Set::Absent ? 0 : stored));
                // Each round starts from an emptied adapter key. Otherwise the value stored by the
                // round or row before could still be read and would spoil the absent case.
                registry().DeleteKey(kAdapterKey);
                // The companion keywords go in first and the row's own value last, so the probed
                // value is the one that stands.
                for (const auto& [name, value] : probe.with) Put(name, value);
                if (set != Set::Absent) Put(r.keyword, stored);
                std::unique_ptr<Object> object;
                // The getter runs after WithConfiguration has returned and gets no configuration
                // handle, so the object has to answer from what it kept while it was being built.
                WithConfiguration([&](NDIS_HANDLE config) { object.reset(build(config)); });
                // A fatal failure here leaves Check before the null pointer is dereferenced, but
                // the calling test continues with its next statement.
                ASSERT_NE(object, nullptr);
                EXPECT_EQ(probe.value(*object), expected);
                // A 32-bit row needs no check, as any ULONG fits. For width 8 the expected value
                // must be below 256; the 64-bit constant keeps the shift and the comparison from
                // being done in a narrower type.
                if (r.width < 32) {
                    EXPECT_LT(expected, 1ull << r.width) << "the value fits the holder";
                }
            }
        }
    }
};

TEST_F(KeywordTableTest, AdapterConfiguration) {
    using C = AdapterConfiguration;
    // "CEMDriverVer" covers the whole ULONG range, so only its absent and maximum rounds run, and
    // both expect 0xFFFFFFFF. For "EnableETW" the maximum and the default are both 1, so a stored
    // 2 answers 1 with or without clamping.
    const std::vector<Probe<C>> probes = {
        {{"*JumboPacket", 32, 1510, 9014, 1514, true}, [](const C& c) { return c.GetJumboPacket(); }},
        {{"*EncapOverhead", 32, 0, 256, 0, true}, [](const C& c) { return c.GetEncapOverhead(); }},
        {{"SleepWhileWaiting", 8, 0, 1, 0, false}, [](const C& c) { return ULONG(c.IsSleepWhileWaiting()); }},
        {{"CEMDriverVer", 32, 0, kMax32, kMax32, false},
         [](const C& c) { return c.GetCemDriverVersion().currentValue; }},
        {{"LAATestMode", 8, 0, 1, 0, false}, [](const C& c) { return ULONG(c.IsLaaTestMode()); }},
        {{"EnableETW", 8, 0, 1, 1, true}, [](const C& c) { return ULONG(c.IsEtwEnabled()); }},
        {{"PFCTimer", 32, 0, 2048, 75, false}, [](const C& c) { return c.GetPfcTimer(); }},
    };
    // The object type is written out because the compiler cannot deduce it from a lambda passed
    // for a std::function parameter.
    Check<C>(probes, [&](NDIS_HANDLE config) { return new C(&env, config); });
}

TEST_F(KeywordTableTest, ReceiveSideScalingConfiguration) {
    // The RSS object is built with a pointer to a VMQ object, so both are built from the same
    // configuration and kept together for as long as the getters are used.
    struct Objects {
        Objects(ConfigurationEnvironment* env, NDIS_HANDLE config) : vmq(env, config, nullptr), rss(env, config, &vmq) {}
        // Must stay declared before rss: members are constructed in declaration order, and the RSS
        // constructor receives the address of this one.
        VmqConfiguration vmq;
        ReceiveSideScalingConfiguration rss;
    };
    using C = Objects;
    // "*RssOnHostVPorts" answers 1 only in the company of these three, which are also the keywords
    // that switch VMQ on in the VmqConfiguration table.
    const Keywords vmq = {
        {"VMQSupported", 1}, {"*VMQ", 1}, {"*RssOrVmqPreference", 1}};
    // "RssV2" depends on one keyword more, so it gets a copy of the list; extending the first list
    // would place "*RssOnHostVPorts" in the probes of its own row.
    auto vmqAndHostVPorts = vmq;
    vmqAndHostVPorts.push_back({"*RssOnHostVPorts", 1});
    // The last row is the only clamped one: 17 answers 16 and 1 answers 2, neither of them the
    // default 4. "ReceiveScalingMode" is not clamped, so both 0 and 3 answer its default 2.
    const std::vector<Probe<C>> probes = {
        {{"*RSS", 8, 0, 1, 0, false}, [](const C& c) { return ULONG(c.rss.GetRssValue().currentValue); }},
        {{"*NumRssQueues", 32, 1, 64, 1, false}, [](const C& c) { return c.rss.GetNumRssQueues(); }},
        {{"*RssBaseProcNumber", 32, 0, 65535, 0, false}, [](const C& c) { return c.rss.GetRssBaseProcNumber(); }},
        {{"*MaxRssProcessors", 32, 1, 65535, 1, false}, [](const C& c) { return c.rss.GetMaxRssProcessors(); }},
        {{"*NumaNodeId", 32, 0, 65535, 65535, false}, [](const C& c) { return c.rss.GetNumaNodeId(); }},
        {{"*RssOnHostVPorts", 8, 0, 1, 0, false}, [](const C& c) { return ULONG(c.rss.IsRssOnHostVPorts()); }, vmq},
        {{"SecretKeyInitNonZero", 8, 0, 1, 0, false}, [](const C& c) { return ULONG(c.rss.IsSecretKeyInitNonZero()); }},
        {{"RssV2", 8, 0, 1, 1, false}, [](const C& c) { return ULONG(c.rss.IsRssV2Enabled()); }, vmqAndHostVPorts},
        {{"RssV2Strict", 8, 0, 1, 0, false}, [](const C& c) { return ULONG(c.rss.IsRssV2Strict()); }},
        {{"PreconfigRxHash", 8, 0, 1, 1, false}, [](const C& c) { return ULONG(c.rss.IsPreconfigRxHash()); }},
        {{"AlwaysFillRssHash", 8, 0, 1, 0, false}, [](const C& c) { return ULONG(c.rss.IsAlwaysFillRssHash()); }},
        {{"ReceiveScalingMode", 32, 1, 2, 2, false}, [](const C& c) { return c.rss.GetReceiveScalingMode(); }},
        {{"MaxNumRssQueuesPerVPort", 32, 2, 16, 4, true},
         [](const C& c) { return c.rss.GetMaxNumRssQueuesPerVPort(); }},
    };
    Check<C>(probes, [&](NDIS_HANDLE config) { return new C(&env, config); });
    // The widths the holders have.
    registry().DeleteKey(kAdapterKey);
    // Built from an emptied key, since the last probe left "MaxNumRssQueuesPerVPort" at 1 in the
    // registry.
    std::unique_ptr<C> c;
    WithConfiguration([&](NDIS_HANDLE config) { c.reset(new C(&env, config)); });
    // The getters in the table widen their answer to ULONG, which hides the size of the holder.
    // The sizes are therefore taken from the holders themselves and match the width column, 8 and
    // 32.
    EXPECT_EQ(sizeof(c->rss.GetRssValue().currentValue) * 8, 8u);
    EXPECT_EQ(sizeof(c->rss.GetNumRssQueuesValue().currentValue) * 8, 32u);
}

TEST_F(KeywordTableTest, VmqConfiguration) {
    using C = VmqConfiguration;
    // "*VMQ" is probed with the other two conditions met, so its own value decides the answer.
    // "VMQSupported" and "*RssOrVmqPreference" are probed alone, because their getters report them
    // without the others.
    const std::vector<Probe<C>> probes = {
        {{"*VMQ", 32, 0, 1, 0, false}, [](const C& c) { return ULONG(c.IsVmqEnabled()); },
         Keywords{{"VMQSupported", 1}, {"*RssOrVmqPreference", 1}}},
        {{"*VMQVlanFiltering", 32, 0, 1, 0, false}, [](const C& c) { return ULONG(c.IsVmqVlanFiltering()); }},
        {{"*RssOrVmqPreference", 32, 0, 1, 0, false}, [](const C& c) { return ULONG(c.IsRssOrVmqPreference()); }},
        {{"VMQSupported", 32, 0, 1, 0, false}, [](const C& c) { return ULONG(c.IsVmqSupported()); }},
        {{"MaxDelayInFreeVmqOID", 32, 0, kMax32, 800, false}, [](const C& c) { return c.GetMaxDelayInFreeVmqOid(); }},
    };
    Check<C>(probes, [&](NDIS_HANDLE config) { return new C(&env, config, nullptr); });
}

TEST_F(KeywordTableTest, SingleRootIoVirtualizationConfiguration) {
    using C = SingleRootIoVirtualizationConfiguration;
    // The first two rows share one getter, and each supplies the other keyword and a nonzero
    // number of VFs. Their absent rounds thus show that SR-IOV stays off when just one of the two
    // keywords is missing.
    const std::vector<Probe<C>> probes = {
        {{"*Sriov", 32, 0, 1, 0, false}, [](const C& c) { return ULONG(c.IsSriovEnabled()); },
         Keywords{{"*SriovPreferred", 1}, {"NicSwitches\\0\\*NumVFs", 4}}},
        {{"*SriovPreferred", 32, 0, 1, 0, false}, [](const C& c) { return ULONG(c.IsSriovEnabled()); },
         Keywords{{"*Sriov", 1}, {"NicSwitches\\0\\*NumVFs", 4}}},
        {{"NicSwitches\\0\\*NumVFs", 32, 0, 65535, 0, false}, [](const C& c) { return c.GetNumVfs(); }},
        {{"EnableAdaptiveVF", 8, 0, 1, 0, false}, [](const C& c) { return ULONG(c.IsAdaptiveVfEnabled()); }},
        {{"MDDAutoResetVFs", 8, 0, 1, 0, false}, [](const C& c) { return ULONG(c.IsMddAutoResetVfs()); }},
    };
    Check<C>(probes, [&](NDIS_HANDLE config) { return new C(&env, config); });
}

TEST_F(KeywordTableTest, RdmaConfiguration) {
    using C = RdmaConfiguration;
    // Makes a getter for a keyword that is observed through the parameter block and not through a
    // method of its own: it takes a pointer to the field, has the object fill a block and reads
    // that field.
    const auto param = [](auto field) {
        return [field](const C& c) {
            // The block starts zeroed, so a field left unfilled reads as 0 and fails any probe
            // that expects something else, such as 4096 for an absent "RdmaMaxQps".
            RdmaConfigParams params{};
            c.FillRdmaParameters(&params);
            return static_cast<ULONG>(params.*field);
        };
    };
    // No row here is clamped. "RdmaMaxQps" answers 4096 for both 127 and 16385, and "RdmaFragCnt"
    // answers 13 for both 3 and 16. "RdmaRetransmitTime" has its default at the maximum, so 102
    // comes back as 101 although it is the default that is taken.
    const std::vector<Probe<C>> probes = {
        {{"RegKeyL2TagsOverride", 32, 0, 1, 1, false}, [](const C& c) { return c.GetL2TagsOverride(); }},
        {{"*NetworkDirect", 32, 0, 1, 0, false}, [](const C& c) { return ULONG(c.IsNetworkDirectEnabled()); }},
        {{"*NetworkDirectTechnology", 32, 0, 4, 0, false}, [](const C& c) { return c.GetNetworkDirectTechnology(); }},
        {{"RdmaCEQueues", 32, 0, 128, 64, false}, [](const C& c) { return c.GetCeqCount(); }},
        {{"RdmaDedicatedVectors", 8, 0, 1, 1, false}, param(&RdmaConfigParams::dedicatedVectors)},
        {{"RdmaVfEnabled", 32, 0, 1, 0, false}, [](const C& c) { return ULONG(c.IsRdmaVfEnabled()); }},
        {{"RdmaForceEnableNdisReset", 32, 0, 1, 0, false}, [](const C& c) { return ULONG(c.IsForceEnableNdisReset()); }},
        {{"RdmaMaxVfsEnabled", 16, 0, 32, 0, false}, param(&RdmaConfigParams::maxVfsEnabled)},
        {{"RdmaVfPreferredResourceProfile", 16, 0, 1, 0, false}, param(&RdmaConfigParams::vfPreferredResourceProfile)},
        {{"RdmaCEQsPerVf", 8, 0, 32, 16, false}, param(&RdmaConfigParams::ceqsPerVf)},
        {{"RdmaMaxQps", 32, 128, 16384, 4096, false}, param(&RdmaConfigParams::maxQps)},
        {{"RdmaDisableMode3", 8, 0, 1, 0, false}, param(&RdmaConfigParams::disableMode3)},
        {{"RdmaEnableIwarpOutOfOrder", 8, 0, 1, 0, false}, param(&RdmaConfigParams::enableIwarpOutOfOrder)},
        {{"RdmaRcvWndScaleOverride", 32, 0, kMax32, 0, false}, param(&RdmaConfigParams::rcvWndScaleOverride)},
        {{"RdmaRocev2WndOverride", 32, 0, kMax32, 0, false}, param(&RdmaConfigParams::rocev2WndOverride)},
        {{"RdmaRetransmitTime", 8, 0, 101, 101, false}, param(&RdmaConfigParams::retransmitTime)},
        {{"RdmaIntModeration", 32, 0, 32000, 0, false}, [](const C& c) { return c.GetInterruptModeration(); }},
        {{"RdmaEcnEnable", 8, 0, 1, 0, false}, param(&RdmaConfigParams::ecnEnable)},
        {{"RdmaFragCnt", 8, 4, 15, 13, false}, param(&RdmaConfigParams::fragCnt)},
        {{"RdmaCongestionControl", 8, 0, 3, 0, false}, param(&RdmaConfigParams::congestionControl)},
        {{"RdmaDcqcnMinDecFactor", 8, 0, 15, 0, false}, param(&RdmaConfigParams::dcqcnMinDecFactor)},
        {{"RdmaDcqcnMinRate", 8, 0, 15, 0, false}, param(&RdmaConfigParams::dcqcnMinRate)},
        {{"RdmaDcqcnRaiFactor", 16, 0, 65535, 0, false}, param(&RdmaConfigParams::dcqcnRaiFactor)},
        {{"RdmaDcqcnHaiFactor", 16, 0, 65535, 0, false}, param(&RdmaConfigParams::dcqcnHaiFactor)},
        {{"RdmaDcqcnT", 16, 0, 65535, 0, false}, param(&RdmaConfigParams::dcqcnT)},
        {{"RdmaDcqcnRReduceMPeriod", 32, 0, 65535, 0, false}, param(&RdmaConfigParams::dcqcnRReduceMPeriod)},
        {{"RdmaDcqcnCCCfgValid", 8, 0, 1, 0, false}, param(&RdmaConfigParams::dcqcnCcCfgValid)},
        {{"RdmaDcqcnF", 8, 0, 7, 0, false}, param(&RdmaConfigParams::dcqcnF)},
        {{"RdmaDcqcnB", 32, 0, 0x1FFFFFF, 0, false}, param(&RdmaConfigParams::dcqcnB)},
    };
    Check<C>(probes, [&](NDIS_HANDLE config) { return new C(&env, config, FALSE); });
}

TEST_F(KeywordTableTest, SelectiveSuspendAndWakeOnLanConfiguration) {
    using S = SelectiveSuspendConfiguration;
    Check<S>({{{"*SelectiveSuspend", 8, 0, 1, 0, false}, [](const S& c) { return ULONG(c.IsSelectiveSuspendEnabled()); }}},
             [&](NDIS_HANDLE config) { return new S(&env, config); });

    using W = WakeOnLanConfiguration;
    // The last two rows differ in how they treat a value that is too large: "WakeOnLink" falls
    // back, so 3 answers 0, while "WakeOn" clamps, so 5 answers 4.
    const std::vector<Probe<W>> probes = {
        {{"*WakeOnPattern", 8, 0, 1, 0, false}, [](const W& c) { return ULONG(c.IsWakeOnPattern()); }},
        {{"*WakeOnMagicPacket", 8, 0, 1, 0, false}, [](const W& c) { return ULONG(c.IsWakeOnMagicPacket()); }},
        {{"WakeOnLink", 8, 0, 2, 0, false}, [](const W& c) { return c.GetWakeOnLink(); }},
        {{"WakeOn", 32, 0, 4, 0, true}, [](const W& c) { return c.GetWakeOn(); }},
    };
    Check<W>(probes, [&](NDIS_HANDLE config) { return new W(&env, config); });
}

// The reset keywords; "MaxPFResets" and "GlobalResetTime" are only kept.
TEST_F(KeywordTableTest, ResetKeywords) {
    // Check expects an object that has already read its keywords, but ResetAdapter reads them in a
    // separate call. The wrapper's constructor joins the two steps.
    struct Reset {
        Reset(ConfigurationEnvironment* env, NDIS_HANDLE config) : reset(nullptr, nullptr)
        {
            reset.ReadRegistry(env, config);
        }
        ResetAdapter reset;
    };
    using R = Reset;
    // Apart from "DisableReset" the rows have no upper bound, so 0xFFFFFFFF has to come back
    // unchanged and an absent keyword has to give the default, for instance 2 for "CFHWaitforDpc".
    const std::vector<Probe<R>> probes = {
        {{"DisableReset", 8, 0, 1, 0, false}, [](const R& r) { return ULONG(r.reset.IsResetDisabled()); }},
        {{"CheckForHangTime", 32, 0, kMax32, 0, false},
         [](const R& r) { return r.reset.GetCheckForHangTimeInSeconds(); }},
        {{"CFHWaitforDpc", 32, 0, kMax32, 2, false}, [](const R& r) { return r.reset.GetWaitForDpcSeconds(); }},
        {{"MaxPFResets", 32, 0, kMax32, 12, false}, [](const R& r) { return r.reset.GetMaxPfResets(); }},
        {{"GlobalResetTime", 32, 0, kMax32, 60, false}, [](const R& r) { return r.reset.GetGlobalResetTime(); }},
    };
    Check<R>(probes, [&](NDIS_HANDLE config) { return new R(&env, config); });
}

// The power keywords of the adapter, before their validation.
TEST_F(KeywordTableTest, PowerSettings) {
    // As with the reset keywords, the reading is a call of its own, which the constructor makes so
    // that the getters see the values just read.
    struct Settings {
        Settings(ConfigurationEnvironment* env, NDIS_HANDLE config) { settings.Read(env, config); }
        PowerSettings settings;
    };
    using P = Settings;
    // Here "EnablePowerManagement" is the only flag that is on by default, so a stored 2 leaves it
    // at 1, while the same value turns the other flags to 0.
    const std::vector<Probe<P>> probes = {
        {{"EnablePowerManagement", 8, 0, 1, 1, false},
         [](const P& p) { return ULONG(p.settings.IsPowerManagementEnabled()); }},
        {{"EnablePME", 8, 0, 1, 0, false}, [](const P& p) { return ULONG(p.settings.IsPmeKeywordSet()); }},
        {{"WakeFromS5", 32, 0, 65535, 2, false}, [](const P& p) { return p.settings.GetWakeFromS5(); }},
        {{"*DeviceSleepOnDisconnect", 8, 0, 1, 0, false},
         [](const P& p) { return ULONG(p.settings.IsDeviceSleepOnDisconnect()); }},
        {{"EnableModernStandby", 8, 0, 1, 0, false},
         [](const P& p) { return ULONG(p.settings.IsModernStandbyEnabled()); }},
        {{"*PMARPOffload", 8, 0, 1, 0, false}, [](const P& p) { return ULONG(p.settings.IsArpOffloadEnabled()); }},
        {{"*PMNSOffload", 8, 0, 1, 0, false}, [](const P& p) { return ULONG(p.settings.IsNsOffloadEnabled()); }},
    };
    Check<P>(probes, [&](NDIS_HANDLE config) { return new P(&env, config); });
}

// The keywords other objects of the adapter read with the same reader.
TEST_F(KeywordTableTest, EventFilterAndDcbConfiguration) {
    // A Message needs a miniport handle besides the configuration. The builder lambda takes it
    // from the fixture, as Check hands on only the configuration handle.
    struct Filter {
        Filter(ConfigurationEnvironment* env, NDIS_HANDLE config, NDIS_HANDLE miniport) : message(miniport, 0, 0, 0)
        {
            message.ReadEventFilter(env, config);
        }
        Message message;
    };
    // Default and maximum are the same here, so both rounds expect 0xFFFFFFFF.
    Check<Filter>({{{"LogLinkStateEvent", 32, 0, kMax32, kMax32, false},
                    [](const Filter& f) { return f.message.GetEventFilterValue().currentValue; }}},
                  [&](NDIS_HANDLE config) { return new Filter(&env, config, handle.AsNdisHandle()); });

    using D = DataCenterBridgingConfiguration;
    Check<D>({{{"*QOS", 8, 0, 1, 0, false}, [](const D& c) { return ULONG(c.GetQos()); }}},
             [&](NDIS_HANDLE config) { return new D(&env, config); });
    // Below NDIS 6.30 "*QOS" is not read: QoS is off.
    SetDword("*QOS", 1);
    // Lowered only after the Check above, whose maximum round expects "*QOS" to be read as 1. The
    // builder passes the same env, so the change affects objects built from here on.
    env.ndisVersion = NdisVersion(6, 20);
    std::unique_ptr<D> dcb;
    WithConfiguration([&](NDIS_HANDLE config) { dcb.reset(new D(&env, config)); });
    // The registry holds 1 at this point, so an answer of 0 cannot come from the stored value.
    EXPECT_EQ(dcb->GetQos(), 0);
    // An absent keyword would answer 0 as well; the outcome tells that the keyword was not looked
    // up at all.
    EXPECT_EQ(dcb->GetQosValue().outcome, RegKeyOutcome::NotRead);
}

}  // namespace

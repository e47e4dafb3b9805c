// The power component over an adapter object without a device: the power
// keywords and their validation, the PnP and PM capabilities, the PM
// parameters, and the protocol offloads with the walk over their OID buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "AdapterTestSupport.h"
#include "Power.h"
#include "WakeOnLanConfiguration.h"
#include "registry/Registry.h"

namespace {

constexpr ULONG kOffloadSize = sizeof(NDIS_PM_PROTOCOL_OFFLOAD);
// What an add returns when its type has no free place, be it that the places are taken or that the
// keyword gave it none.
constexpr NDIS_STATUS kListFull = static_cast<NDIS_STATUS>(0xC0232004);

// Offloads with the same last byte carry the same host address, whatever their id; that is how the
// tests make duplicates.
NDIS_PM_PROTOCOL_OFFLOAD Arp(ULONG id, UCHAR last)
{
    NDIS_PM_PROTOCOL_OFFLOAD o{};
    o.ProtocolOffloadType = NdisPMProtocolOffloadIdIPv4ARP;
    o.ProtocolOffloadId = id;
    const UCHAR host[4] = {192, 168, 1, last};
    std::memcpy(o.ProtocolOffloadParameters.IPv4ARPParameters.HostIPv4Address, host, 4);
    return o;
}

// The two targets differ in their last byte. The first target alone decides on a duplicate: Ns(4,
// 1, 2) and Ns(5, 1, 9) collide, Ns(4, 1, 2) and Ns(6, 3, 2) do not.
NDIS_PM_PROTOCOL_OFFLOAD Ns(ULONG id, UCHAR first, UCHAR second)
{
    NDIS_PM_PROTOCOL_OFFLOAD o{};
    o.ProtocolOffloadType = NdisPMProtocolOffloadIdIPv6NS;
    o.ProtocolOffloadId = id;
    o.ProtocolOffloadParameters.IPv6NSParameters.TargetIPv6Addresses[0][0] = 0xFE;
    o.ProtocolOffloadParameters.IPv6NSParameters.TargetIPv6Addresses[0][15] = first;
    o.ProtocolOffloadParameters.IPv6NSParameters.TargetIPv6Addresses[1][15] = second;
    return o;
}

// Build has to run before Add or Remove, as both go through the adapter it creates. Calling it
// again replaces the adapter, so a Power pointer from an earlier Build must not be used
// afterwards.
class PowerTest : public AdapterTest {
protected:
    explicit PowerTest(ULONG ndisVersion = NdisVersionOf(6, 85)) : AdapterTest(ndisVersion) {}

    void TearDown() override
    {
        // The adapter goes before the base fixture is torn down. It is null in a test that never
        // calls Build, such as QueryPower.
        if (adapter != nullptr) Release(adapter);
        AdapterTest::TearDown();
    }

    // An adapter created with the keywords and the PMC word; its PM
    // capabilities filled as the general attributes fill them.
    Power* Build(const std::map<std::string, std::uint32_t>& keywords, USHORT pmc = 0xC803)
    {
        if (adapter != nullptr) Release(adapter);
        // The first call adds the port and later calls take the same one, so a table of cases runs
        // over one port.
        Port& port = ports.empty() ? AddPort() : *ports.front();
        if (ports.empty()) ports.push_back(&port);
        sim::Registry& registry = machine.State<sim::Registry>();
        // Values from the previous case would otherwise stay in the registry and count for the
        // next. A keyword newly used in a test must be added to this list.
        for (const char* name : {"EnablePowerManagement", "EnablePME", "WakeFromS5", "*DeviceSleepOnDisconnect",
                                 "EnableModernStandby", "*PMARPOffload", "*PMNSOffload", "*WakeOnMagicPacket",
                                 "*WakeOnPattern", "WakeOnLink"})
            registry.DeleteValue(kKey, name);
        for (const auto& [name, value] : keywords) registry.SetDword(kKey, name, value);
        adapter = Create(port);
        EXPECT_NE(adapter, nullptr);
        // The word is set after the creation and before the capabilities are filled, because they
        // depend on it. The default 0xC803 has both 0x8000 and 0x4000 set; the capability cases
        // show that either one is enough.
        adapter->m_pciPowerWords.pmc = pmc;
        // The record is not cleared here, so a test can fill it with a pattern before Build and
        // see which bytes were written.
        OnThread([&] { adapter->Pwr->FillPmCapabilities(&capabilities); });
        return adapter->Pwr;
    }

    NDIS_STATUS Add(const std::vector<std::uint8_t>& buffer, ULONG* bytesNeeded = nullptr)
    {
        ULONG needed = 0;
        // Starts as a status that no test expects, so an add that never ran cannot pass for a
        // result.
        NDIS_STATUS status = STATUS_PENDING;
        // An exact copy: a read past the buffer's end is caught.
        std::vector<std::uint8_t> exact(buffer);
        OnThread([&] {
            // An empty vector goes in as a null pointer with length 0.
            status = adapter->Pwr->AddProtocolOffload(exact.empty() ? nullptr : exact.data(),
                                                      static_cast<ULONG>(exact.size()), &needed);
        });
        if (bytesNeeded != nullptr) *bytesNeeded = needed;
        return status;
    }
    // A list of one, whose link is 0 and ends the walk.
    NDIS_STATUS Add(const NDIS_PM_PROTOCOL_OFFLOAD& offload) { return Add(List({offload})); }
    NDIS_STATUS Remove(ULONG id)
    {
        NDIS_STATUS status = STATUS_PENDING;
        OnThread([&] { status = adapter->Pwr->RemoveProtocolOffload(id); });
        return status;
    }

    // Offloads one after the other, each linked to the next.
    static std::vector<std::uint8_t> List(std::vector<NDIS_PM_PROTOCOL_OFFLOAD> offloads)
    {
        std::vector<std::uint8_t> bytes(offloads.size() * kOffloadSize);
        for (std::size_t i = 0; i < offloads.size(); ++i) {
            // Links count from the start of the buffer, not from the offload that holds them. With
            // three offloads they are one record size, two record sizes and 0, where 0 marks the
            // last. The vector is taken by value, so the caller's offloads keep their links.
            offloads[i].NextProtocolOffloadOffset = i + 1 < offloads.size() ? ULONG((i + 1) * kOffloadSize) : 0;
            std::memcpy(bytes.data() + i * kOffloadSize, &offloads[i], kOffloadSize);
        }
        return bytes;
    }
    // Overwrites the link of one offload in a finished list, to build chains that List itself
    // would not make. The copy goes byte by byte, as the vector promises no alignment for the
    // record.
    static void Link(std::vector<std::uint8_t>& bytes, std::size_t index, ULONG next)
    {
        std::memcpy(bytes.data() + index * kOffloadSize + FIELD_OFFSET(NDIS_PM_PROTOCOL_OFFLOAD, NextProtocolOffloadOffset),
                    &next, sizeof next);
    }

    static constexpr const char* kKey = "\\Registry\\Machine\\Class\\Net\\0001";
    AdapterContextQel* adapter = nullptr;
    std::vector<Port*> ports;
    NDIS_PM_CAPABILITIES capabilities{};
};

// Something to wake on keeps power management on through the validation.
const std::map<std::string, std::uint32_t> kWake = {{"*WakeOnMagicPacket", 1}};

TEST_F(PowerTest, TheKeywordsAndTheirValidation)
{
    // The rows show how the settings depend on each other. Without a wake keyword power management
    // goes off although its own default is on, and with it off, sleep on disconnect and modern
    // standby are cleared too, while PME stays as configured.
    const struct {
        const char* name;
        std::map<std::string, std::uint32_t> keywords;
        bool powerManagement, pme;
        // Reads 0 without PME. With PME it is the configured value, such as 9, or the default 2
        // when the keyword is absent or out of range, such as 65536.
        ULONG wakeFromS5;
        bool sleepOnDisconnect, modernStandby;
    } cases[] = {
        {"defaults: nothing to wake on", {}, false, false, 0, false, false},
        {"a wake keyword, no PME", {{"*WakeOnMagicPacket", 1}}, true, false, 0, false, false},
        {"PME keeps wake from S5", {{"*WakeOnMagicPacket", 1}, {"EnablePME", 1}, {"WakeFromS5", 9}}, true, true, 9,
         false, false},
        {"sleep on disconnect and standby", {{"WakeOnLink", 2}, {"*DeviceSleepOnDisconnect", 1},
                                             {"EnableModernStandby", 1}}, true, false, 0, true, true},
        {"power management off", {{"EnablePowerManagement", 0}, {"EnablePME", 1}, {"*DeviceSleepOnDisconnect", 1},
                                  {"EnableModernStandby", 1}, {"*WakeOnPattern", 1}}, false, true, 2, false, false},
        {"out of range: defaults", {{"EnablePowerManagement", 2}, {"WakeFromS5", 65536}, {"EnablePME", 1},
                                    {"*WakeOnPattern", 1}}, true, true, 2, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PowerSettings& s = Build(c.keywords)->Settings();
        // The getters are compared with zero first, so the test does not depend on which nonzero
        // value stands for true.
        EXPECT_EQ(s.IsPowerManagementEnabled() != 0, c.powerManagement);
        EXPECT_EQ(s.IsPmeEnabled() != 0, c.pme);
        EXPECT_EQ(s.GetWakeFromS5(), c.wakeFromS5);
        EXPECT_EQ(s.IsDeviceSleepOnDisconnect() != 0, c.sleepOnDisconnect);
        EXPECT_EQ(s.IsModernStandbyEnabled() != 0, c.modernStandby);
    }
}

TEST_F(PowerTest, PmCapabilitiesOnlyWithPmeFromD3AndPowerManagement)
{
    const struct {
        const char* name;
        USHORT pmc;
        std::map<std::string, std::uint32_t> keywords;
        // Patterns and offloads are bit masks: ARP alone gives 1, ARP with NS gives 3. The pattern
        // mask is 3 even if only the magic packet keyword is set, for it tells what is supported,
        // not what is enabled.
        ULONG patterns, offloads, arp, ns;
    } cases[] = {
        {"no PME support", 0x0003, {{"*WakeOnMagicPacket", 1}, {"*PMARPOffload", 1}}, 0, 0, 0, 0},
        {"PME from D3hot only", 0x4003, {{"*WakeOnMagicPacket", 1}}, 3, 0, 0, 0},
        {"power management off", 0xC803, {{"*PMARPOffload", 1}}, 0, 0, 0, 0},
        {"ARP", 0xC803, {{"*WakeOnMagicPacket", 1}, {"*PMARPOffload", 1}}, 3, 1, 1, 0},
        {"ARP and NS", 0x8003, {{"*WakeOnMagicPacket", 1}, {"*PMARPOffload", 1}, {"*PMNSOffload", 1}}, 3, 3, 1, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A field that the fill leaves out keeps 0xAB bytes and fails its check, so the zeros
        // expected below must really have been written.
        std::memset(&capabilities, 0xAB, sizeof capabilities);
        Build(c.keywords, c.pmc);
        EXPECT_EQ(capabilities.Header.Type, 0x80);
        EXPECT_EQ(capabilities.Header.Revision, 2);
        // The size belongs to revision 2; RevisionOneRecords expects 52, which is two ULONG fields
        // less.
        EXPECT_EQ(capabilities.Header.Size, 60);
        EXPECT_EQ(capabilities.SupportedWoLPacketPatterns, c.patterns);
        // Eight patterns are offered or none, in step with the pattern mask.
        EXPECT_EQ(capabilities.NumTotalWoLPatterns, c.patterns != 0 ? 8u : 0u);
        EXPECT_EQ(capabilities.SupportedProtocolOffloads, c.offloads);
        EXPECT_EQ(capabilities.NumArpOffloadIPv4Addresses, c.arp);
        EXPECT_EQ(capabilities.NumNSOffloadIPv6Addresses, c.ns);
        EXPECT_EQ(capabilities.Flags, 0u);
        EXPECT_EQ(capabilities.MediaSpecificWakeUpEvents, 0u);
    }
}

TEST_F(PowerTest, PnpCapabilities)
{
    // Flags and wake states need both the PME bits and power management. Link change gets D3 only
    // with WakeOnLink 1; value 2 still keeps power management on, but leaves the link state
    // unspecified.
    const struct {
        const char* name;
        USHORT pmc;
        std::map<std::string, std::uint32_t> keywords;
        ULONG flags;
        NDIS_DEVICE_POWER_STATE magic, link;
    } cases[] = {
        {"no PME support", 0x0003, kWake, 0, NdisDeviceStateUnspecified, NdisDeviceStateUnspecified},
        {"power management off", 0xC803, {{"EnablePowerManagement", 0}, {"*WakeOnMagicPacket", 1}}, 0,
         NdisDeviceStateUnspecified, NdisDeviceStateUnspecified},
        {"wake from D3", 0xC803, kWake, 1, NdisDeviceStateD3, NdisDeviceStateUnspecified},
        {"link change on request", 0xC803, {{"WakeOnLink", 1}}, 1, NdisDeviceStateD3, NdisDeviceStateD3},
        {"link change always", 0xC803, {{"WakeOnLink", 2}}, 1, NdisDeviceStateD3, NdisDeviceStateUnspecified},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Build(c.keywords, c.pmc);
        NDIS_PNP_CAPABILITIES pnp;
        std::memset(&pnp, 0xAB, sizeof pnp);
        OnThread([&] { adapter->Pwr->QueryPnpCapabilities(&pnp); });
        EXPECT_EQ(pnp.Flags, c.flags);
        EXPECT_EQ(pnp.WakeUpCapabilities.MinMagicPacketWakeUp, c.magic);
        // Magic packet and pattern share one expected state, so the pattern state is D3 even where
        // only the magic packet keyword is set.
        EXPECT_EQ(pnp.WakeUpCapabilities.MinPatternWakeUp, c.magic);
        EXPECT_EQ(pnp.WakeUpCapabilities.MinLinkChangeWakeUp, c.link);
    }
}

TEST_F(PowerTest, PmParameters)
{
    const struct {
        const char* name;
        std::map<std::string, std::uint32_t> keywords;
        NTSTATUS status;
        // Here the patterns follow the keywords: magic packet is 2, pattern is 1, both are 3. The
        // wake-up flag is 1 with sleep on disconnect or with modern standby, each enough by
        // itself.
        ULONG patterns, offloads, wakeUpFlags;
    } cases[] = {
        {"power management off", {}, STATUS_INVALID_PARAMETER, 0, 0, 0},
        {"magic packet", {{"*WakeOnMagicPacket", 1}}, STATUS_SUCCESS, 2, 0, 0},
        {"pattern and offloads", {{"*WakeOnPattern", 1}, {"*PMARPOffload", 1}, {"*PMNSOffload", 1}}, STATUS_SUCCESS,
         1, 3, 0},
        {"sleep on disconnect", {{"*WakeOnMagicPacket", 1}, {"*WakeOnPattern", 1}, {"*DeviceSleepOnDisconnect", 1}},
         STATUS_SUCCESS, 3, 0, 1},
        {"modern standby", {{"*WakeOnMagicPacket", 1}, {"EnableModernStandby", 1}}, STATUS_SUCCESS, 2, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Build(c.keywords);
        NDIS_PM_PARAMETERS parameters;
        // The pattern matters most for the failing case: with power management off the call
        // returns an error, yet the header and the zeros must still be written.
        std::memset(&parameters, 0xAB, sizeof parameters);
        NTSTATUS status = STATUS_PENDING;
        OnThread([&] { status = adapter->Pwr->QueryPmParameters(&parameters); });
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(parameters.Header.Revision, 2);
        EXPECT_EQ(parameters.Header.Size, 20);
        EXPECT_EQ(parameters.EnabledWoLPacketPatterns, c.patterns);
        EXPECT_EQ(parameters.EnabledProtocolOffloads, c.offloads);
        EXPECT_EQ(parameters.WakeUpFlags, c.wakeUpFlags);
        EXPECT_EQ(parameters.MediaSpecificWakeUpEvents, 0u);
    }
}

TEST_F(PowerTest, ProtocolOffloadsByCapacityAndDuplicate)
{
    // These keywords give room for one ARP and two NS offloads, and the steps below depend on
    // those numbers and on their order.
    Build({{"*WakeOnMagicPacket", 1}, {"*PMARPOffload", 1}, {"*PMNSOffload", 1}});
    Power* power = adapter->Pwr;
    EXPECT_EQ(Add(Arp(1, 10)), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(power->GetArpOffloadsInUse(), 1u);
    // Same address as offload 1, but the only ARP place is taken, so the answer is a full list and
    // not the success a duplicate gets.
    EXPECT_EQ(Add(Arp(2, 10)), kListFull) << "the capacity is asked before the duplicate";
    EXPECT_EQ(power->GetArpOffloadsInUse(), 1u);
    EXPECT_EQ(Add(Arp(3, 11)), kListFull) << "a second distinct ARP offload";
    EXPECT_EQ(Add(Ns(4, 1, 2)), NDIS_STATUS_SUCCESS);
    // One of two NS places is free, so the capacity check passes and the duplicate is found. It
    // reports success without being stored, which is why the next add still finds a place.
    EXPECT_EQ(Add(Ns(5, 1, 9)), NDIS_STATUS_SUCCESS) << "the same first target: a duplicate";
    EXPECT_EQ(Add(Ns(6, 3, 2)), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(power->GetNsOffloadsInUse(), 2u);
    EXPECT_EQ(Add(Ns(7, 5, 5)), kListFull);
    // A type outside ARP and NS fails with another status than a full list.
    NDIS_PM_PROTOCOL_OFFLOAD rekey{};
    rekey.ProtocolOffloadType = NdisPMProtocolOffload80211RSNRekey;
    EXPECT_EQ(Add(rekey), STATUS_UNSUCCESSFUL);

    EXPECT_EQ(Remove(9), STATUS_UNSUCCESSFUL) << "not held";
    // The add of offload 5 succeeded, but nothing was kept under its id, so success of an add does
    // not promise that its id can be removed.
    EXPECT_EQ(Remove(5), STATUS_UNSUCCESSFUL) << "the ignored duplicate is not held";
    EXPECT_EQ(Remove(1), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(power->GetArpOffloadsInUse(), 0u);
    EXPECT_EQ(Remove(1), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Add(Arp(3, 11)), NDIS_STATUS_SUCCESS) << "room again";
    // Offload 6 stays behind: removal goes by id and frees one place.
    EXPECT_EQ(Remove(4), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(power->GetNsOffloadsInUse(), 1u);

    // Without the keyword there is no room for its type.
    Build(kWake);
    EXPECT_EQ(Add(Arp(1, 10)), kListFull);
    EXPECT_EQ(Add(Ns(2, 1, 1)), kListFull);
}

// The framework's own power object keeps no offload: a save it refuses
// fails the add.
TEST_F(PowerTest, AnOffloadTheDeviceRefusesFailsTheAdd)
{
    Build({{"*WakeOnMagicPacket", 1}, {"*PMARPOffload", 1}});
    std::vector<std::uint8_t> bytes = List({Arp(1, 10)});
    NDIS_STATUS status = STATUS_PENDING;
    // Not zero at the start, so the zero expected below has to come from the object.
    ULONG inUse = 9;
    OnThread([&] {
        // A Power of the base type over the same adapter, beside the one the adapter holds. It
        // starts without settings, so the steps that prepare the adapter's own are repeated in
        // order. Without room for ARP the add would end with kListFull and never reach the save.
        Power framework(adapter);
        NDIS_PM_CAPABILITIES caps{};
        framework.ReadRegistry();
        framework.ValidateConfiguration();
        framework.FillPmCapabilities(&caps);
        ULONG needed = 0;
        status = framework.AddProtocolOffload(bytes.data(), static_cast<ULONG>(bytes.size()), &needed);
        inUse = framework.GetArpOffloadsInUse();
    });
    EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(inUse, 0u);
}

// The walk over the OID buffer: every offload inside it, a link back is a
// loop, and a list refused half-way leaves nothing behind.
TEST_F(PowerTest, TheOffloadWalkIsBoundedByTheBuffer)
{
    Build({{"*WakeOnMagicPacket", 1}, {"*PMARPOffload", 1}, {"*PMNSOffload", 1}});
    // Makes a new buffer each time, because the cases cut it or change its links.
    const auto two = [] { return List({Arp(1, 10), Ns(2, 1, 1)}); };
    struct Case {
        const char* name;
        std::vector<std::uint8_t> buffer;
        NDIS_STATUS status;
        ULONG arp, ns;
    };
    std::vector<Case> cases;
    cases.push_back({"two offloads", two(), NDIS_STATUS_SUCCESS, 1, 1});
    {
        std::vector<std::uint8_t> b = two();
        // The first offload is complete and only the second lacks its last byte; still neither may
        // remain in use.
        b.resize(b.size() - 1);
        cases.push_back({"the second one byte short", b, NDIS_STATUS_INVALID_DATA, 0, 0});
    }
    {
        std::vector<std::uint8_t> b = two();
        Link(b, 1, 0x7FFFFFF0);
        cases.push_back({"a link far beyond the buffer", b, NDIS_STATUS_INVALID_DATA, 0, 0});
    }
    {
        std::vector<std::uint8_t> b = two();
        // Added to the record size in 32 bits, this link wraps round to the size minus one, which
        // would look as if it lay inside the buffer. The bound therefore has to hold without
        // relying on that sum.
        Link(b, 1, 0xFFFFFFFF);
        cases.push_back({"a link that overflows", b, NDIS_STATUS_INVALID_DATA, 0, 0});
    }
    {
        std::vector<std::uint8_t> b = two();
        // Offset of the second offload, which is the one changed here; the walk would stay on it
        // for ever.
        Link(b, 1, kOffloadSize);
        cases.push_back({"an offload linked to itself", b, NDIS_STATUS_INVALID_DATA, 0, 0});
    }
    {
        std::vector<std::uint8_t> b = List({Arp(1, 10), Ns(2, 1, 1), Ns(3, 2, 2)});
        // The third points back to the second, so the loop spans two offloads and a check for a
        // link to itself alone would miss it.
        Link(b, 2, kOffloadSize);
        cases.push_back({"two offloads linked to each other", b, NDIS_STATUS_INVALID_DATA, 0, 0});
    }
    // There is one ARP place, so the second add fails and its status is returned; the first
    // offload must be removed again, which leaves both counts at 0.
    cases.push_back({"the second refused: the first taken back", List({Arp(1, 10), Arp(2, 11)}), kListFull, 0, 0});
    // The second NS offload repeats the first target and is passed over, and the walk must go on
    // to the ARP offload behind it.
    cases.push_back({"a duplicate inside the list", List({Ns(1, 1, 1), Ns(2, 1, 5), Arp(3, 10)}), NDIS_STATUS_SUCCESS,
                     1, 1});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Add(c.buffer), c.status);
        EXPECT_EQ(adapter->Pwr->GetArpOffloadsInUse(), c.arp);
        EXPECT_EQ(adapter->Pwr->GetNsOffloadsInUse(), c.ns);
        // The cases share one adapter, so each has to leave it empty for the next. The results are
        // ignored, since some ids are not held, and the sum below confirms that nothing is left.
        for (ULONG id : {1u, 2u, 3u}) Remove(id);
        EXPECT_EQ(adapter->Pwr->GetArpOffloadsInUse() + adapter->Pwr->GetNsOffloadsInUse(), 0u);
    }
    ULONG needed = 0;
    // A buffer too short for even one record is a length error and reports the size needed, unlike
    // a list that is cut further on, which is invalid data.
    EXPECT_EQ(Add(std::vector<std::uint8_t>(kOffloadSize - 1), &needed), NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(needed, kOffloadSize);
    EXPECT_EQ(Add(std::vector<std::uint8_t>(), &needed), NDIS_STATUS_INVALID_LENGTH);
}

TEST_F(PowerTest, QueryPower)
{
    // Only state 4, NdisDeviceStateD3, is supported. The range runs from 0, the unspecified state,
    // to 5, one past D3. The call is static and needs no adapter.
    for (ULONG state : {0u, 1u, 2u, 3u, 4u, 5u})
        EXPECT_EQ(PowerState::QueryPower(state), state == 4 ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED) << state;
}

// Runs the same fixture with NDIS 6.20, handed to the base constructor because the version must be
// known before Build creates the adapter.
class PowerTestNdis620 : public PowerTest {
protected:
    PowerTestNdis620() : PowerTest(NdisVersionOf(6, 20)) {}
};

// Below NDIS 6.30 the records are of revision 1 and nothing is written
// beyond their size.
TEST_F(PowerTestNdis620, RevisionOneRecords)
{
    // Has to come before Build, which fills the record; afterwards it would wipe out the result.
    std::memset(&capabilities, 0xAB, sizeof capabilities);
    Build({{"*WakeOnMagicPacket", 1}, {"*PMARPOffload", 1}});
    EXPECT_EQ(capabilities.Header.Revision, 1);
    EXPECT_EQ(capabilities.Header.Size, 52);
    EXPECT_EQ(capabilities.SupportedProtocolOffloads, 1u);
    // This field starts right at byte 52, so an untouched pattern shows that the fill stopped at
    // the revision 1 size.
    EXPECT_EQ(capabilities.SupportedWakeUpEvents, 0xABABABABu) << "beyond revision 1";
    NDIS_PM_PARAMETERS parameters;
    std::memset(&parameters, 0xAB, sizeof parameters);
    OnThread([&] { EXPECT_EQ(adapter->Pwr->QueryPmParameters(&parameters), STATUS_SUCCESS); });
    EXPECT_EQ(parameters.Header.Revision, 1);
    // The header and three ULONG fields make 16 bytes; MediaSpecificWakeUpEvents follows them and
    // belongs to the 20 bytes of revision 2.
    EXPECT_EQ(parameters.Header.Size, 16);
    EXPECT_EQ(parameters.EnabledWoLPacketPatterns, 2u);
    EXPECT_EQ(parameters.MediaSpecificWakeUpEvents, 0xABABABABu) << "beyond 16 bytes";
}

}  // namespace

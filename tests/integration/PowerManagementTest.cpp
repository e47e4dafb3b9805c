// Power management and wake-on-LAN through the simulated host and device:
// D3 and D0 through OID_PNP_SET_POWER as NDIS makes them (the watchdog and
// RDMA following), the wake-pattern OIDs, the wake registers at halt and
// shutdown, the NVM's wake bit per port, and the PM capabilities in the
// general attributes.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "AdapterBench.h"
#include "AdapterStateMachine.h"
#include "HardwareLayer/qel_hw.h"
#include "HardwareLayer/qel_nvm.h"
#include "Power.h"
#include "Products/PowerQel.h"
#include "Products/WakeOnLanConfigurationQel.h"
#include "device/faults/DeviceFaults.h"
#include "device/firmware/Firmware.h"
#include "device/firmware/NvmCommands.h"
#include "device/registers/WakeRegisters.h"
#include "ndis/AdapterRecords.h"

namespace {

using Step = LifecycleStep;
namespace wake = device::registers::wake;

// Fixture for one adapter on simulated function 0. The accessors go through Object() on each call,
// so they are usable only after Start, and a looping test that starts the adapter again gets the
// current components.
class PowerManagementTest : public AdapterBench {
protected:
    // Initialised and restarted.
    void Start(std::uint32_t ndisVersion = Ndis(6, 85))
    {
        Prepare(ndisVersion);
        // A failed ASSERT in this helper returns from Start alone; the test body that called it
        // carries on.
        ASSERT_EQ(adapter->Initialize(), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(adapter->Restart(), NDIS_STATUS_SUCCESS);
    }

    // The cast is unchecked, as is the one in WoL(): both rely on the adapter context having built
    // the Qel variants behind its base-class pointers.
    PowerQel* Pwr() { return static_cast<PowerQel*>(Object()->Pwr); }
    WakeOnLanConfigurationQel* WoL() { return static_cast<WakeOnLanConfigurationQel*>(Object()->WoL); }
    device::registers::WakeRegisters& Wake() { return host.Device().Wake(0); }
    device::fw::NvmImage& Nvm()
    {
        // The model is looked up on each call and both results are dereferenced directly, so the
        // simulated device must already have its firmware model with an NVM.
        return device::fw::FindNvmModel(*device::fw::Firmware::Find(host.Device()))->Image();
    }

    NDIS_STATUS AddPattern(NDIS_PM_WOL_PACKET type, ULONG id, ULONG length = sizeof(NDIS_PM_WOL_PATTERN))
    {
        // The buffer has exactly `length` bytes, while Header.Size below keeps the full structure
        // size. A short request therefore differs from a good one only in its buffer length, which
        // is what the length check must catch.
        std::vector<std::uint8_t> bytes(length);
        NDIS_PM_WOL_PATTERN pattern{};
        pattern.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
        pattern.Header.Revision = NDIS_PM_WOL_PATTERN_REVISION_2;
        pattern.Header.Size = sizeof pattern;
        pattern.WoLPacketType = type;
        pattern.PatternId = id;
        // The smaller of the two sizes bounds the copy: with one byte less than the structure the
        // last byte is dropped, and with a longer buffer the tail stays zero.
        std::memcpy(bytes.data(), &pattern, std::min<std::size_t>(length, sizeof pattern));
        return adapter->Set(OID_PM_ADD_WOL_PATTERN, bytes.data(), length, &needed);
    }
    // Removal sends the id alone, without a packet type, so a pattern is found again by nothing
    // but the number given when it was added.
    NDIS_STATUS RemovePattern(ULONG id) { return adapter->Set(OID_PM_REMOVE_WOL_PATTERN, &id, sizeof id); }

    // Paused as NDIS pauses before a halt, then taken down.
    void Finish()
    {
        // Pausing depends on the state because some tests have already paused, shut down or halted
        // the adapter when they get here. A null object means there is nothing to pause, but
        // TakeDown still runs.
        if (Object() != nullptr && Object()->State->m_ndisState == NdisState::Running) adapter->Pause();
        TakeDown();
    }

    // Keeps its value between calls and is passed only by some of them, so a test has to read it
    // right after the request it belongs to.
    UINT needed = 0;
};

TEST_F(PowerManagementTest, D3ThenD0StopsAndRestartsTheWatchdog)
{
    Start();
    AdapterContextQel* object = Object();
    EXPECT_TRUE(object->m_watchdog.IsArmed());
    EXPECT_EQ(adapter->QueryPower(NdisDeviceStateD3), NDIS_STATUS_SUCCESS);
    for (NDIS_DEVICE_POWER_STATE refused : {NdisDeviceStateD1, NdisDeviceStateD2})
        EXPECT_EQ(adapter->QueryPower(refused), NDIS_STATUS_NOT_SUPPORTED);

    // Position in the step log before the change. Counting from here leaves out the steps of
    // initialisation and restart.
    std::size_t from = Steps().size();
    ASSERT_EQ(adapter->SetPower(NdisDeviceStateD3), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(object->State->m_ndisState, NdisState::Paused) << "NDIS paused the adapter first";
    EXPECT_EQ(Pwr()->GetNdisDevicePowerState(), ULONG(NdisDeviceStateD3));
    EXPECT_FALSE(Pwr()->IsNdisDeviceStateD0());
    EXPECT_FALSE(object->m_watchdog.IsArmed());
    // Without the RDMA library (its registration stands in) there is no
    // binding to take down.
    EXPECT_EQ(Count(Step::RdmaPowerDown, from), 0u);
    // Counted from the start of the log, unlike the line above, because this total is the baseline
    // for both the D3 check and the D0 check below.
    const std::size_t ticks = Count(Step::LinkWatchdogTick);
    // Three virtual seconds would add three ticks if the timer were still armed, so an unchanged
    // count shows that it really stopped and not merely that its flag was cleared.
    host.Machine().Sim().RunFor(3 * sim::kNsPerSec);
    EXPECT_EQ(Count(Step::LinkWatchdogTick), ticks) << "no watchdog in D3";

    from = Steps().size();
    ASSERT_EQ(adapter->SetPower(NdisDeviceStateD0), NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(Pwr()->IsNdisDeviceStateD0());
    EXPECT_TRUE(object->m_watchdog.IsArmed());
    std::vector<Step> seen;
    for (Step s : StepsFrom(from))
        if (s == Step::RdmaPowerUp || s == Step::StartRdma || s == Step::RdmaPowerDown) seen.push_back(s);
    EXPECT_TRUE(seen.empty()) << "no RDMA library to bring back";
    EXPECT_FALSE(object->RdmaMgmt->IsStarted());
    EXPECT_EQ(object->State->m_ndisState, NdisState::Running) << "NDIS restarted the adapter after D0";
    // The extra millisecond lets the third tick, due about three seconds after the watchdog was
    // armed again, fall inside the run; the fourth is still nearly a second away.
    host.Machine().Sim().RunFor(3 * sim::kNsPerSec + sim::kNsPerMs);
    EXPECT_EQ(Count(Step::LinkWatchdogTick), ticks + 3) << "once a second again";

    // D0 while in D0: nothing happens.
    from = Steps().size();
    EXPECT_EQ(adapter->SetPower(NdisDeviceStateD0), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Count(Step::RdmaPowerUp, from), 0u);
    Finish();
}

TEST_F(PowerManagementTest, RefusedPowerStates)
{
    ExpectFailedChecks();  // D1 and D2 are reported as failed checks
    Start();
    AdapterContextQel* object = Object();
    // The requests below go straight through Set, without the pause that SetPower makes first, so
    // the test pauses the adapter itself.
    ASSERT_EQ(adapter->Pause(), NDIS_STATUS_SUCCESS);
    ULONG state = NdisDeviceStateD1;
    // D0 to D3 are the values 1 to 4, so 5 and 0 lie just outside the range on either side. After
    // each refusal the recorded power state must still be D0.
    for (ULONG refused : {ULONG(NdisDeviceStateD1), ULONG(NdisDeviceStateD2), 5u, 0u}) {
        SCOPED_TRACE(refused);
        state = refused;
        EXPECT_EQ(adapter->Set(OID_PNP_SET_POWER, &state, sizeof state), NDIS_STATUS_NOT_SUPPORTED);
        EXPECT_TRUE(Pwr()->IsNdisDeviceStateD0());
    }
    // `state` still holds 0 from the loop, a value refused as not supported. Getting the length
    // error instead shows that the size is checked before the value.
    EXPECT_EQ(adapter->Set(OID_PNP_SET_POWER, &state, 2, &needed), NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(needed, 4u);

    // D3 while the adapter is stopped: the request is not accepted in that
    // state, nothing paused.
    object->State->m_adapterState = AdapterState::Stopped;
    const std::size_t from = Steps().size();
    state = NdisDeviceStateD3;
    EXPECT_EQ(adapter->Set(OID_PNP_SET_POWER, &state, sizeof state), NDIS_STATUS_NOT_ACCEPTED);
    EXPECT_EQ(Count(Step::RdmaPowerDown, from), 0u);
    EXPECT_TRUE(Pwr()->IsNdisDeviceStateD0());
    EXPECT_TRUE(object->m_watchdog.IsArmed());
    // Put back before the next case, so that its refusal comes from the held transition and not
    // from the stopped state.
    object->State->m_adapterState = AdapterState::Running;

    // Another transition holds the adapter for longer than a power change waits.
    host.CallOnNdisThread("transition", [&] { EXPECT_EQ(object->State->BeginTransition(), STATUS_SUCCESS); });
    // `state` is still D3. The status differs from the one for a stopped adapter, which tells a
    // wait that ran out from a request not accepted in that state.
    EXPECT_EQ(adapter->Set(OID_PNP_SET_POWER, &state, sizeof state), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(Pwr()->IsNdisDeviceStateD0());
    // Balances the BeginTransition above; without it the teardown in Finish would meet an adapter
    // still held by a transition.
    host.CallOnNdisThread("transition", [&] { object->State->EndTransition(); });
    Finish();
}

TEST_F(PowerManagementTest, WakePatternsAddedAndRemoved)
{
    Start();
    WakeOnLanConfigurationQel* wol = WoL();
    EXPECT_EQ(wol->GetPatternCapacity(), 8u) << "set up by the restart";
    EXPECT_EQ(AddPattern(NdisPMWoLPacketMagicPacket, 7), NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(wol->IsMagicPacketArmed());
    EXPECT_EQ(wol->GetMagicPacketId(), 7u);
    EXPECT_EQ(RemovePattern(7), NDIS_STATUS_SUCCESS);
    EXPECT_FALSE(wol->IsMagicPacketArmed());
    EXPECT_EQ(RemovePattern(7), NDIS_STATUS_NOT_ACCEPTED) << "the second removal";

    // A magic packet of id 0 is removed once too.
    EXPECT_EQ(AddPattern(NdisPMWoLPacketMagicPacket, 0), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(RemovePattern(0), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(RemovePattern(0), NDIS_STATUS_NOT_ACCEPTED);

    // Success here does not mean that a pattern was kept: three of the types are accepted, yet the
    // loop expects nothing armed and id 9 unknown to the removal afterwards, the same as for the
    // refused types.
    const struct {
        NDIS_PM_WOL_PACKET type;
        NDIS_STATUS status;
    } cases[] = {
        {NdisPMWoLPacketBitmapPattern, static_cast<NDIS_STATUS>(0xC0232003)},  // NDIS keeps bitmap patterns
        {NdisPMWoLPacketIPv4TcpSyn, NDIS_STATUS_SUCCESS},
        {NdisPMWoLPacketUnspecified, NDIS_STATUS_SUCCESS},
        {NdisPMWoLPacketEapolRequestIdMessage, NDIS_STATUS_SUCCESS},
        {static_cast<NDIS_PM_WOL_PACKET>(6), NDIS_STATUS_INVALID_PARAMETER},
        {static_cast<NDIS_PM_WOL_PACKET>(0x80000000u), NDIS_STATUS_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(AddPattern(c.type, 9), c.status);
        EXPECT_FALSE(wol->IsMagicPacketArmed()) << "nothing armed";
        EXPECT_EQ(RemovePattern(9), NDIS_STATUS_NOT_ACCEPTED) << "nothing stored";
    }
    EXPECT_EQ(AddPattern(NdisPMWoLPacketMagicPacket, 3, sizeof(NDIS_PM_WOL_PATTERN) - 1), NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(needed, sizeof(NDIS_PM_WOL_PATTERN));
    EXPECT_FALSE(wol->IsMagicPacketArmed());
    Finish();
}

TEST_F(PowerManagementTest, TheWakeUpFilterWordFollowsThePmParameters)
{
    // Keywords have to be in place before Start, since the adapter is initialised there.
    keywords = {{"*WakeOnMagicPacket", 1}, {"WakeOnLink", 1}, {"*DeviceSleepOnDisconnect", 1}};
    Start();
    NDIS_PM_PARAMETERS parameters{};
    parameters.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    parameters.Header.Revision = NDIS_PM_PARAMETERS_REVISION_2;
    parameters.Header.Size = NDIS_SIZEOF_NDIS_PM_PARAMETERS_REVISION_2;
    parameters.EnabledWoLPacketPatterns = NDIS_PM_WOL_MAGIC_PACKET_ENABLED;
    EXPECT_EQ(adapter->Set(OID_PM_PARAMETERS, &parameters, sizeof parameters), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(WoL()->GetFilterWord(), 0u) << "no magic packet armed, no link change asked for";
    ASSERT_EQ(AddPattern(NdisPMWoLPacketMagicPacket, 4), NDIS_STATUS_SUCCESS);
    parameters.WakeUpFlags = NDIS_PM_WAKE_ON_LINK_CHANGE_ENABLED;
    EXPECT_EQ(adapter->Set(OID_PM_PARAMETERS, &parameters, sizeof parameters), NDIS_STATUS_SUCCESS);
    // One bit for each cause: the magic packet, now both enabled and armed, and the link change
    // asked for in WakeUpFlags. Enabling the magic packet type alone gave 0 above.
    EXPECT_EQ(WoL()->GetFilterWord(), 0x3u);
    // The smallest accepted buffer is 16 bytes, the 4-byte header and three 32-bit fields; 15 is
    // one short. The query below returns 20 bytes, the revision 2 size with one more field.
    EXPECT_EQ(adapter->Set(OID_PM_PARAMETERS, &parameters, 15, &needed), NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(needed, 16u);

    NDIS_PM_PARAMETERS answer{};
    NDIS_OID_REQUEST query =
        host::AdapterDriver::MakeRequest(NdisRequestQueryInformation, OID_PM_PARAMETERS, &answer, sizeof answer);
    ASSERT_EQ(adapter->Oid(query), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(query.DATA.QUERY_INFORMATION.BytesWritten, 20u);
    EXPECT_EQ(answer.EnabledWoLPacketPatterns, 0x2u);
    EXPECT_EQ(answer.WakeUpFlags, 0x1u);
    Finish();
}

// Halt disarms wake: the arm bits of the wake control go (written only when
// one was set), and a wake status is kept in the control.
TEST_F(PowerManagementTest, DisarmWake)
{
    keywords = {{"*WakeOnMagicPacket", 1}};  // something can wake: power management stays on
    Start();
    AdapterContextQel* object = Object();
    device::registers::RegisterFile& registers = host.Device().Function(0).Registers();
    // The returned bits and the bits left behind together make up the old control: 0xFF0000FF
    // splits into 0xFF00000B, returned and cleared, and 0x000000F4, kept. 0x00000004 has no arm
    // bit, so 0 is returned and the register is not written.
    const struct {
        std::uint32_t control;
        std::uint32_t returned;
        std::uint32_t after;
        bool written;
    } cases[] = {
        {0x00000004, 0, 0x00000004, false},
        {0x8000000B, 0x8000000B, 0, true},
        {0xFF0000FF, 0xFF00000B, 0x000000F4, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.control);
        registers.Write32(wake::kControl, c.control);
        // Armed anew in each pass because DisarmWake also drops the magic packet, even when it has
        // no register to write.
        ASSERT_TRUE(AddPattern(NdisPMWoLPacketMagicPacket, 5) == NDIS_STATUS_SUCCESS);
        // Taken after the test's own write to the control, so the difference counts only the
        // writes made by DisarmWake.
        const std::uint32_t writes = Wake().ControlWrites();
        ULONG returned = 0;
        host.CallOnNdisThread("disarm", [&] { returned = object->WoL->DisarmWake(); });
        EXPECT_EQ(returned, c.returned);
        EXPECT_EQ(registers.Peek(wake::kControl), c.after);
        EXPECT_EQ(Wake().ControlWrites() - writes, c.written ? 1u : 0u);
        EXPECT_FALSE(WoL()->IsMagicPacketArmed());
    }

    // At halt: disarmed, then a pending wake status copied into the control.
    registers.Write32(wake::kControl, 0x2);
    Wake().RecordStatus(0x1);
    adapter->Pause();
    adapter->Halt();
    // 0x1 rather than 0x3 shows that the old arm bit 0x2 was cleared and the status 0x1 then
    // stored.
    EXPECT_EQ(Wake().Control(), 0x1u);
    Finish();
}

TEST_F(PowerManagementTest, TheNvmWakeBitOfEachPort)
{
    Start();
    AdapterContextQel* object = Object();
    qel_port_info* port = object->m_hw.port_info;
    ASSERT_NE(port, nullptr);
    // A set bit forbids wake. For port 33 the bit is 33 modulo 32, which is 1: 0x0002 has it set,
    // so wake is refused, while 0xFFFD has only that bit clear, so wake is allowed.
    const struct {
        std::uint16_t word;
        std::uint8_t port;
        BOOLEAN allowed;
    } cases[] = {
        {0x0002, 1, FALSE}, {0x0002, 0, TRUE}, {0x0000, 7, TRUE}, {0x8000, 15, FALSE}, {0x7FFF, 15, TRUE},
        {0xFFFF, 0, FALSE},
        // The bit is the port modulo 32: ports 16 to 31 find theirs beyond
        // the word's 16 bits, clear; port 33 is bit 1.
        {0x0000, 16, TRUE}, {0xFFFF, 16, TRUE}, {0xFFFF, 31, TRUE}, {0x0000, 33, TRUE}, {0x0002, 33, FALSE},
        {0xFFFD, 33, TRUE}, {0x0001, 32, FALSE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.word) + " port " + std::to_string(c.port));
        Nvm().SetShadowWord(0x19, c.word);
        port->logical_port = c.port;
        // Starts as the opposite of the expected answer, so a call that never ran could not pass;
        // the failed read below starts from TRUE for the same reason.
        BOOLEAN allowed = !c.allowed;
        host.CallOnNdisThread("nvm", [&] { allowed = object->WoL->IsWakeEnabledInNvm(); });
        EXPECT_EQ(allowed, c.allowed);
    }
    // An unreadable word does not allow wake.
    Nvm().SetShadowWord(0x19, 0);
    // Word 0 and port 0 would allow wake, so the FALSE expected below can come only from the
    // failed NVM read.
    port->logical_port = 0;
    device::DeviceFaults::Of(host.Machine())
        .FailNext(device::faults::FirmwareOpcode(QEL_AQC_NVM_READ), 1, device::FaultAction::WithStatus(5));
    BOOLEAN allowed = TRUE;
    host.CallOnNdisThread("nvm", [&] { allowed = object->WoL->IsWakeEnabledInNvm(); });
    EXPECT_FALSE(allowed);
    Finish();
}

// Shutdown clears the wake status and arms PME and the wake control only
// when "EnablePME" is set and the NVM lets the port wake.
TEST_F(PowerManagementTest, ShutdownArmsWakeOnlyWithPmeAndTheNvm)
{
    ExpectFailedChecks();  // the driver reports a halt after shutdown as a failed check
    const struct {
        std::uint32_t enablePme;
        std::uint16_t nvmWord;
        bool armed;
    } cases[] = {{0, 0, false}, {1, 0, true}, {1, 0x0001, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.enablePme) + " nvm " + std::to_string(c.nvmWord));
        keywords = {{"EnablePME", c.enablePme}};
        Start();
        // With port 0, bit 0 of the NVM word decides: 0x0001 forbids wake although EnablePME is 1.
        Object()->m_hw.port_info->logical_port = 0;
        Nvm().SetShadowWord(0x19, c.nvmWord);
        // Control, PME enable and status all start non-zero, so the zeros expected in the unarmed
        // cases must have been written by the driver.
        host.Device().Function(0).Registers().Write32(wake::kControl, 0x2);
        host.Device().Function(0).Registers().Write32(wake::kPmeEnable, 0x1);
        Wake().RecordStatus(0x3);
        ASSERT_EQ(adapter->Pause(), NDIS_STATUS_SUCCESS);
        adapter->Shutdown();
        EXPECT_EQ(Pwr()->GetShutdownPowerState(), 5u);
        // Has to be read before the Wake call below, which records the cause that woke the device
        // in this same status.
        EXPECT_EQ(Wake().Status(), 0u) << "cleared";
        EXPECT_EQ(Wake().PmeEnabled(), c.armed);
        EXPECT_EQ(Wake().Control(), c.armed ? 0x2u : 0u);
        EXPECT_EQ(Wake().Wake(wake::kMagicPacket | wake::kLinkChange), c.armed);
        EXPECT_EQ(Wake().Status(), c.armed ? wake::kMagicPacket : 0u) << "only the armed cause wakes";
        Finish();
    }
}

TEST_F(PowerManagementTest, ARestartAfterAShutdownClearsTheWakeArmedFlag)
{
    ExpectFailedChecks();  // the driver reports a halt after shutdown as a failed check
    keywords = {{"EnablePME", 1}};
    Start();
    Object()->m_hw.port_info->logical_port = 0;
    Nvm().SetShadowWord(0x19, 0);
    ASSERT_EQ(adapter->Pause(), NDIS_STATUS_SUCCESS);
    adapter->Shutdown();
    ASSERT_TRUE(Pwr()->IsWakeArmed()) << "armed by the shutdown";
    // Drops the steps of the first start, so the single ReinitializePower counted below belongs to
    // the restart.
    ClearSteps();
    NTSTATUS status = STATUS_PENDING;
    host.CallOnNdisThread("restart", [&] {
        // StartAdapter is called directly here, so the test sets the resetting state itself before
        // the call.
        Object()->State->m_adapterState = AdapterState::Resetting;
        status = Object()->StartAdapter(TRUE, 0);
    });
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(Count(Step::ReinitializePower), 1u);
    EXPECT_FALSE(Pwr()->IsWakeArmed()) << "the restart clears it";
    Finish();
}

// The general attributes carry NDIS_PM_CAPABILITIES of the NDIS version's
// size; NDIS keeps what the header says.
TEST_F(PowerManagementTest, ThePmCapabilitiesOfTheGeneralAttributes)
{
    for (std::uint32_t version : {Ndis(6, 20), Ndis(6, 30)}) {
        SCOPED_TRACE(version);
        keywords = {{"*PMARPOffload", 1}, {"*PMNSOffload", 1}, {"*DeviceSleepOnDisconnect", 1}, {"WakeOnLink", 1}};
        Start(version);
        const std::vector<std::uint8_t>& bytes = adapter->Record()->pmCapabilities;
        // An ASSERT because the copy below takes its length from this vector. The structure is
        // zeroed first, so for 6.20 the 8 bytes beyond its 52 stay zero.
        ASSERT_EQ(bytes.size(), version >= Ndis(6, 30) ? 60u : 52u);
        NDIS_PM_CAPABILITIES caps{};
        std::memcpy(&caps, bytes.data(), bytes.size());
        EXPECT_EQ(caps.Header.Type, 0x80);
        EXPECT_EQ(caps.Header.Revision, version >= Ndis(6, 30) ? 2 : 1);
        EXPECT_EQ(caps.SupportedWoLPacketPatterns, 0x3u);
        EXPECT_EQ(caps.NumTotalWoLPatterns, 8u);
        EXPECT_EQ(caps.SupportedProtocolOffloads, 0x3u);
        EXPECT_EQ(caps.NumArpOffloadIPv4Addresses, 1u);
        EXPECT_EQ(caps.NumNSOffloadIPv6Addresses, 2u);
        EXPECT_EQ(caps.MinLinkChangeWakeUp, NdisDeviceStateD3);

        NDIS_PNP_CAPABILITIES pnp{};
        NDIS_OID_REQUEST query =
            host::AdapterDriver::MakeRequest(NdisRequestQueryInformation, OID_PNP_CAPABILITIES, &pnp, sizeof pnp);
        ASSERT_EQ(adapter->Oid(query), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(pnp.Flags, 1u);
        EXPECT_EQ(pnp.WakeUpCapabilities.MinMagicPacketWakeUp, NdisDeviceStateD3);
        EXPECT_EQ(pnp.WakeUpCapabilities.MinLinkChangeWakeUp, NdisDeviceStateD3);

        // An ARP offload through its OID, then a second distinct one.
        NDIS_PM_PROTOCOL_OFFLOAD offload{};
        offload.ProtocolOffloadType = NdisPMProtocolOffloadIdIPv4ARP;
        offload.ProtocolOffloadId = 1;
        // The length is given explicitly because the address contains zero bytes, at which a
        // string copy would stop.
        std::memcpy(offload.ProtocolOffloadParameters.IPv4ARPParameters.HostIPv4Address, "\x0A\x00\x00\x01", 4);
        EXPECT_EQ(adapter->Set(OID_PM_ADD_PROTOCOL_OFFLOAD, &offload, sizeof offload), NDIS_STATUS_SUCCESS);
        // Both the id and the last address byte change, so the refusal is not about a duplicate:
        // the capabilities above offer one ARP address, and the first offload holds it.
        offload.ProtocolOffloadId = 2;
        offload.ProtocolOffloadParameters.IPv4ARPParameters.HostIPv4Address[3] = 2;
        EXPECT_EQ(adapter->Set(OID_PM_ADD_PROTOCOL_OFFLOAD, &offload, sizeof offload),
                  static_cast<NDIS_STATUS>(0xC0232004));
        ULONG id = 1;
        EXPECT_EQ(adapter->Set(OID_PM_REMOVE_PROTOCOL_OFFLOAD, &id, sizeof id), NDIS_STATUS_SUCCESS);
        // The first removal freed id 1, so the second finds nothing. It fails with a different
        // status from a repeated wake-pattern removal, which gives NDIS_STATUS_NOT_ACCEPTED.
        EXPECT_EQ(adapter->Set(OID_PM_REMOVE_PROTOCOL_OFFLOAD, &id, sizeof id), STATUS_UNSUCCESSFUL);
        Finish();
    }
}

}  // namespace

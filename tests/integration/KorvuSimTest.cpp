// korvu-sim is the project's demo: the same seed must print the same
// transcript, byte for byte, and a clean run leaks nothing.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Tshark.h"
#include "device/wire/FrameBuilder.h"
#include "device/wire/PcapFile.h"

namespace {

struct SimRun {
    std::string out;
    int status = -1;
};

SimRun RunTool(const char* tool, const std::string& args) {
    SimRun run;
    std::string command = std::string(tool) + " " + args + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, n);
    run.status = pclose(pipe);
    return run;
}

SimRun RunSim(const std::string& args) { return RunTool(KORVU_SIM_PATH, args); }

// The driver's own tool that drives the hardware layer's control queues.
SimRun RunHwl(const std::string& args) { return RunTool(KORVU_HWL_PATH, args); }

TEST(KorvuSim, SameSeedPrintsTheSameTranscript) {
    SimRun first = RunSim("--seed 7");
    SimRun second = RunSim("--seed 7");
    ASSERT_EQ(first.status, 0) << first.out;
    EXPECT_EQ(first.out, second.out);
    EXPECT_NE(first.out.find("0 block(s) leaked"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("ring holds \"frame from the device\""), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("registered as an NDIS 6.85 miniport"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("unloaded: 0 block(s) leaked, 0 verifier violation(s)"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("registered with NDIS: attribute flags 0x141"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("driver unloaded: 0 block(s) leaked"), std::string::npos) << first.out;
}

// "all", the default, runs every scenario --list names, each once and in
// the order listed, and nothing else.
TEST(KorvuSim, AllRunsEveryListedScenario) {
    SimRun list = RunSim("--list");
    ASSERT_EQ(list.status, 0) << list.out;
    std::vector<std::string> listed;
    std::size_t at = 0;
    while (at < list.out.size()) {
        const std::size_t end = list.out.find('\n', at);
        const std::string line = list.out.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? list.out.size() : end + 1;
        if (line.empty() || line[0] == ' ') continue;  // the rest of a description
        listed.push_back(line.substr(0, line.find(' ')));
    }
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ(listed.back(), "all") << list.out;
    listed.pop_back();
    EXPECT_GE(listed.size(), 11u) << list.out;

    SimRun all = RunSim("");
    EXPECT_EQ(all.status, 0) << all.out;
    std::vector<std::string> ran;
    const std::string header = "korvu-sim: scenario \"";
    for (std::size_t h = all.out.find(header); h != std::string::npos; h = all.out.find(header, h + 1)) {
        const std::size_t start = h + header.size();
        ran.push_back(all.out.substr(start, all.out.find('"', start) - start));
    }
    EXPECT_EQ(ran, listed) << all.out;
    EXPECT_EQ(all.out.find("unexpected"), std::string::npos) << all.out;
}

TEST(KorvuSim, AdapterScenarioBringsTheDeviceUpWithThePackage) {
    SimRun run = RunSim("--scenario adapter --ports 1");
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("firmware 4.20.1, API 1.7.3"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("event 0x60040058"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("link up"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("safe mode"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("stand-ins (not part of the driver yet)"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("package: QEL OS Default Package 1.3.28.0 active on the device"), std::string::npos)
        << run.out;
    // The main VSI in the firmware model's switch, its one receive queue
    // enabled in the device.
    EXPECT_NE(run.out.find("in the model's switch: VSI 0 of type 2, queue map from pair 0 for 1 pairs, class 0 map "
                           "word 0x0000, lookup table option 2; 1 receive queue(s) enabled\n"),
              std::string::npos)
        << run.out;
}

TEST(KorvuSim, SafeModeAndRecoveryScenariosTakeTheirPaths) {
    SimRun safe = RunSim("--scenario safe-mode --ports 1");
    ASSERT_EQ(safe.status, 0) << safe.out;
    EXPECT_NE(safe.out.find("event 0xE004005B"), std::string::npos) << safe.out;
    EXPECT_NE(safe.out.find("package: none active on the device"), std::string::npos) << safe.out;
    EXPECT_NE(safe.out.find("Entering Safe Mode."), std::string::npos) << safe.out;
    SimRun recovery = RunSim("--scenario recovery --ports 1");
    ASSERT_EQ(recovery.status, 0) << recovery.out;
    EXPECT_NE(recovery.out.find("event 0xE004004F"), std::string::npos) << recovery.out;
    EXPECT_NE(recovery.out.find("firmware in recovery mode"), std::string::npos) << recovery.out;
    EXPECT_NE(recovery.out.find("in the model's switch: no VSI of the function"), std::string::npos) << recovery.out;
    EXPECT_NE(recovery.out.find("0 block(s) leaked"), std::string::npos) << recovery.out;
}

TEST(KorvuSim, ResetScenarioDetectsEscalatesAndRecovers) {
    SimRun run = RunSim("--scenario reset");
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("3 CheckForHangEx, 0 hung"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("03:00.0 CheckForHangEx: TRUE; ResetEx 0x00000103; NdisMResetComplete 0x00000000; 0 reset(s) pending"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("resets of this reset: 1 function, 1 core, 1 global"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("03:00.1 CheckForHangEx: TRUE"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("The network adapter driver has been started."), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("0 block(s) leaked, 0 verifier violation(s)"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("unexpected"), std::string::npos) << run.out;
    EXPECT_EQ(run.out, RunSim("--scenario reset").out) << "the same seed, the same transcript";
}

// The device's reset reaches every adapter through its other-cause
// interrupt, which the driver claims and handles; the totals count the
// resets of every function: each one's own, and the first function's
// escalation to a core and a global reset.
TEST(KorvuSim, ResetScenarioFindsTheResetByInterruptOnEveryFunction) {
    struct Case {
        unsigned ports;
        const char* total;
    };
    const Case cases[] = {
        {1, "in all: 1 function, 2 core (the device's own and the escalation's), 1 global resets"},
        {2, "in all: 2 function, 2 core (the device's own and the escalation's), 1 global resets"},
        {4, "in all: 4 function, 2 core (the device's own and the escalation's), 1 global resets"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ports);
        SimRun run = RunSim("--scenario reset --ports " + std::to_string(c.ports));
        EXPECT_EQ(run.status, 0) << run.out;
        for (unsigned f = 0; f < c.ports; ++f) {
            const std::string line =
                "  03:00." + std::to_string(f) + " other-cause message 0: 1 ISR call(s), 1 claimed\n";
            EXPECT_NE(run.out.find(line), std::string::npos) << line << run.out;
        }
        const std::string traced = "  the driver traced \"other causes 0x00100000: the device signals a reset\" " +
                                   std::to_string(c.ports) + " time(s)\n";
        EXPECT_NE(run.out.find(traced), std::string::npos) << traced << run.out;
        EXPECT_NE(run.out.find(c.total), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("not registered"), std::string::npos) << run.out;
    }
}

TEST(KorvuSim, InterruptScenariosShowMessagesAndFirmwareEventsByInterrupt) {
    for (const char* scenario : {"interrupts", "one-message"}) {
        SCOPED_TRACE(scenario);
        SimRun run = RunSim(std::string("--scenario ") + scenario);
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_NE(run.out.find("message 0 on processor"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("link down: the firmware's event reached the driver by interrupt; events re-armed: yes"),
                  std::string::npos)
            << run.out;
        EXPECT_NE(run.out.find("claimed"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("interrupt deregistered"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("0 block(s) leaked, 0 verifier violation(s)"), std::string::npos) << run.out;
    }
    EXPECT_NE(RunSim("--scenario one-message").out.find("1 vector(s)"), std::string::npos);
}

// The interrupt runs as NDIS and the device see them: a full grant has the
// miniport configure every table entry (each on its own message), a single
// message none; the device's vectors the driver armed.
TEST(KorvuSim, InterruptScenariosShowTheTableEntriesTheMiniportConfigured)
{
    struct Case {
        const char* scenario;
        std::vector<const char*> lines;
    };
    const Case cases[] = {
        {"interrupts",
         {": 5 message(s) asked for by the filtered requirements, 5 granted\n",
          "  interrupt message-based, 2 vector(s) armed in the device, table-entry remapping on (5 entr(ies) "
          "configured; \"Ndis61MsixConfig\" not in the registry)\n",
          "  message 0 on processor 0 serves table entr(ies) 0\n",
          "  message 4 on processor 3 serves table entr(ies) 4\n"}},
        {"one-message",
         {": 5 message(s) asked for by the filtered requirements, 1 granted\n",
          "  interrupt message-based, 1 vector(s) armed in the device, table-entry remapping off (0 entr(ies) "
          "configured; \"Ndis61MsixConfig\" not in the registry, fewer messages than planned)\n",
          "  message 0 on processor 0 serves table entr(ies) all (one vector)\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        SimRun run = RunSim(std::string("--scenario ") + c.scenario);
        EXPECT_EQ(run.status, 0) << run.out;
        for (const char* line : c.lines) EXPECT_NE(run.out.find(line), std::string::npos) << line << run.out;
    }
}

// The virtual switch places a VM queue and moves it: each time the queue's
// cause control, the table entry's message and the message's processor
// agree with the affinity asked for, and the queue's next event is served
// by that message's DPC.
TEST(KorvuSim, SteeringScenarioMovesAVmQueueAndItsNextDpcFollows)
{
    SimRun run = RunSim("--scenario steering");
    ASSERT_EQ(run.status, 0) << run.out;
    for (const char* line :
         {"allocate VM queue 1 on processor 1 0x00000000, allocation complete 0x00000000\n",
          "  VM queue 1 (VSI 1, the device's receive queue 255): vector 2 -> message 2 -> processor 1\n",
          "its next receive event: message 2's DPC ran 1 time(s), on processor 1\n",
          "VM queue 1's processor affinity set to processor 3: 0x00000000\n",
          "  VM queue 1 (VSI 1, the device's receive queue 255): vector 4 -> message 4 -> processor 3\n",
          "its next receive event: message 4's DPC ran ", "virtual switch: VM queue 1 freed: 0x00000000\n",
          "driver unloaded: 0 block(s) leaked, 0 verifier violation(s)"})
        EXPECT_NE(run.out.find(line), std::string::npos) << line << run.out;
    EXPECT_EQ(run.out.find("unexpected"), std::string::npos) << run.out;
    EXPECT_EQ(run.out, RunSim("--scenario steering").out) << "the same seed, the same transcript";
}

// B's RSS parameters spread A's flows over its four queues, each list on
// the processor of its table entry with its flow's hash; a second set moves
// every queue's interrupt to processors 4 to 7; receive hashing on one
// message serves all four queues. With RSSv2 on the default vPort an
// indirection entry moved at DISPATCH_LEVEL on its serving processor is
// accepted at once; one sent from another processor is not accepted there,
// is repeated at PASSIVE_LEVEL and applied; each time the entry's flows are
// next indicated on its new processor. The scenario checks each claim itself
// and says "unexpected" for one that failed.
TEST(KorvuSim, RssScenarioSpreadsFlowsAndMovesQueues)
{
    SimRun run = RunSim("--scenario rss");
    ASSERT_EQ(run.status, 0) << run.out;
    const std::string all =
        "48 list(s) indicated for 48 flow(s): 48 with the hash and type computed here from the "
        "frame and key";
    for (const char* line :
         {"table [0 1 2 3 0 1 2 3 0 1 2 3 0 1 2 3]: 0x00000000\n",
          "48 on the processor their table entry names; indications on processor(s) 0,1,2,3\n",
          "  queue 0 (ordinal 0): 11 frame(s); vector 1 -> message 1 on processor 0,",
          "  queue 3 (ordinal 3): 13 frame(s); vector 4 -> message 4 on processor 3,",
          "table [4 5 6 7 4 5 6 7 4 5 6 7 4 5 6 7]: 0x00000000\n",
          "  queue 0 (ordinal 0): 11 frame(s); vector 5 -> message 5 on processor 4,",
          "  queue 3 (ordinal 3): 13 frame(s); vector 8 -> message 8 on processor 7,",
          "48 on the processor their table entry names; indications on processor(s) 4,5,6,7\n",
          "on 1 granted message, \"ReceiveScalingMode\" 1 (receive hashing)\n",
          "OID_GEN_RECEIVE_HASH: ENABLE_HASH, Toeplitz, IPv4, TCP and UDP over IPv4, the 40-byte key: 0x00000000\n",
          "and key; indications on processor(s) 0,1,2,3\n",
          "OID_GEN_RECEIVE_SCALE_PARAMETERS_V2 on the default vPort: RSS on, 4 queues and 4 indirection entries, the "
          "same hash and key: 0x00000000\n",
          "host1: driver unloaded: 0 block(s) leaked, 0 verifier violation(s)"})
        EXPECT_NE(run.out.find(line), std::string::npos) << line << run.out;
    std::size_t rounds = 0;
    for (std::size_t at = run.out.find(all); at != std::string::npos; at = run.out.find(all, at + 1)) ++rounds;
    EXPECT_EQ(rounds, 6u) << run.out;

    // The entry moves, in this order: accepted on the serving processor;
    // not accepted from another, applied when repeated; each entry's next
    // indications on its new processor.
    std::size_t at = 0;
    for (const char* line :
         {"OID_GEN_RSS_SET_INDIRECTION_TABLE_ENTRIES at DISPATCH_LEVEL on processor 0 (entry 1 is served on "
          "processor 0, this one): entry 1 to processor 1: 0x00000000, entry status 0x00000000\n",
          "the same flows: entry 1's queue now on processor 1; 13 of them on that queue, 13 list(s) indicated on "
          "processor 1\n",
          "  queue 1 (ordinal 1): 13 frame(s); vector 2 -> message 2 on processor 1,",
          "OID_GEN_RSS_SET_INDIRECTION_TABLE_ENTRIES at DISPATCH_LEVEL on processor 1 (entry 2 is served on "
          "processor 0): entry 2 to processor 2: 0x00000000, entry status 0x00010003\n",
          "repeated at PASSIVE_LEVEL: 0x00000000, entry status 0x00000000\n",
          "the same flows: entry 2's queue now on processor 2; 11 of them on that queue, 11 list(s) indicated on "
          "processor 2\n",
          "  queue 2 (ordinal 2): 11 frame(s); vector 3 -> message 3 on processor 2,"}) {
        const std::size_t found = run.out.find(line, at);
        EXPECT_NE(found, std::string::npos) << line << run.out;
        if (found != std::string::npos) at = found + 1;
    }
    const std::size_t repeat = run.out.find("repeated at PASSIVE_LEVEL");
    EXPECT_EQ(run.out.find("repeated at PASSIVE_LEVEL", repeat + 1), std::string::npos)
        << "the move on the serving processor is not repeated" << run.out;
    EXPECT_EQ(run.out.find("unexpected"), std::string::npos) << run.out;
    EXPECT_EQ(run.out, RunSim("--scenario rss").out) << "the same seed, the same transcript";
}

TEST(KorvuHwl, SameSeedPrintsTheSameTranscript) {
    SimRun first = RunHwl("--seed 7");
    ASSERT_EQ(first.status, 0) << first.out;
    EXPECT_EQ(first.out, RunHwl("--seed 7").out);
    EXPECT_NE(first.out.find("0x0001 get version              -> 0"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("control queues: up and down again, 0 block(s) leaked, 0 verifier violation(s)"),
              std::string::npos)
        << first.out;
    EXPECT_NE(RunHwl("--profile 3x40G").status, 0) << "an unknown profile is refused";
}

TEST(KorvuHwl, ShowsTheLinkComingUp) {
    SimRun run = RunHwl("");
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("0x0603 set MAC configuration    -> 0"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("link-status event"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("link up at 100 Gb/s (100GBASE_CR4, media 4), RS-FEC, flow control RX/TX"),
              std::string::npos)
        << run.out;
}

TEST(KorvuHwl, ShowsTheVlanModeAndTheTunnelEntries) {
    SimRun run = RunHwl("");
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("package: result 0, 128 buffers downloaded, double-VLAN mode active"), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("0x020C set VLAN mode            -> 0"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("tunnel entry 1: VXLAN on boost entry 65"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("tunnel entry 3: GENEVE on boost entry 67"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("tunnel port 4789 opened: 0; receive boost entries matching a port: 64:4789"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("tunnel port 4789 closed: 0"), std::string::npos) << run.out;
}

TEST(KorvuHwl, ShowsTheNvmReadsAsOneRun) {
    SimRun run = RunHwl("");
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("0x0701 read NVM                 x 53, under 30 holds of the NVM resource (from "),
              std::string::npos)
        << run.out;
    EXPECT_EQ(run.out.find("0x0701 read NVM                 ->"), std::string::npos) << run.out;
    // A granted request that no NVM read follows is the package's lock, shown as it is.
    EXPECT_NE(run.out.find("0x0008 request resource         -> 0"), std::string::npos) << run.out;
    EXPECT_LT(run.out.find("x 53, under 30 holds"), run.out.find("0x02A4 clear PF configuration")) << run.out;
}

TEST(KorvuHwl, TheLinkComesUpAtTheProfilesSpeed) {
    SimRun run = RunHwl("--profile 1x10G");
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("link up at 10 Gb/s (10G_SFI_DA, media 4), no FEC, flow control RX"), std::string::npos)
        << run.out;
}

TEST(KorvuSim, DeviceScenarioPlansInterruptsOverTheTopology) {
    SimRun run = RunSim("--scenario device --groups 2 --processors 8 --numa 2");
    ASSERT_EQ(run.status, 0) << run.out;
    // The other causes' message and one queue message per processor, over
    // both groups; each further alternative asks for one message.
    EXPECT_NE(run.out.find("  alternative 0: 17 message(s) on processors (group:number) 0:0 0:0 0:1 0:2 0:3 0:4 0:5 "
                           "0:6 0:7 1:0 1:1 1:2 1:3 1:4 1:5 1:6 1:7\n"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("granted: 17 message(s) of alternative 0, on processors 0 0 1 2 3 4 5 6 7 8 9 10 11 12 13 "
                           "14 15\n"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("StartDevice: status 0x00000000"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("vendor 4B56 device 0A10"), std::string::npos) << run.out;
}

TEST(KorvuSim, DriverLoadFollowsTheSystemNdisVersion) {
    SimRun old = RunSim("--scenario driver --ndis 6.19");
    EXPECT_EQ(old.status, 0) << old.out;
    EXPECT_NE(old.out.find("DriverEntry: status 0xC0000001"), std::string::npos) << old.out;
    SimRun mapped = RunSim("--scenario driver --ndis 6.40");
    EXPECT_NE(mapped.out.find("registered as an NDIS 6.30 miniport"), std::string::npos) << mapped.out;
}

// The driver's load and unload events, decoded by its instrumentation manifest
// as a trace consumer does: the task name, the level and opcode names and the
// message of each, and its AdapterIndex field.
TEST(KorvuSim, DriverScenarioDecodesItsEtwEventsByTheManifest) {
    SimRun run = RunSim("--scenario driver");
    ASSERT_EQ(run.status, 0) << run.out;
    for (const char* line :
         {"] Trace_ETWInitialized (event 100, level Information, opcode Start): ETW Initialized; "
          "AdapterIndex=0xFFFFFFFFFFFFFFFF\n",
          "] Trace_ETWUninitialized (event 101, level Information, opcode Stop): ETW Uninitialized; "
          "AdapterIndex=0xFFFFFFFFFFFFFFFF\n",
          "descriptor: level 4 opcode 1 task 100 channel 16 keyword 0x8000000000000000\n",
          "descriptor: level 4 opcode 2 task 101 channel 16 keyword 0x8000000000000000\n"}) {
        EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
    }
    EXPECT_EQ(run.out.find("not in the manifest"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find(" [payload"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find(" [descriptor differs"), std::string::npos) << run.out;
}

TEST(KorvuSim, TopologyOptionsShapeTheMachine) {
    SimRun run = RunSim("--seed 3 --groups 2 --processors 8 --numa 2 --ports 4");
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("2 processor group(s) x 8 processors, 2 NUMA node(s)"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("03:00.3"), std::string::npos) << run.out;
}

TEST(KorvuSim, TwoMachinesEachLoadTheirOwnDriver) {
    SimRun run = RunSim("--machines 2 --ports 1 --scenario adapter");
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out, RunSim("--machines 2 --ports 1 --scenario adapter").out);
    for (const char* line : {"host0: driver loaded at NDIS 6.85: 0x00000000, from the machine's own copy of the driver",
                             "host1: driver loaded at NDIS 6.85: 0x00000000, from the machine's own copy of the driver",
                             "driver images: one copy per machine, each registered with its own NDIS",
                             "host0: 03:00.0 InitializeEx: 0x00000000", "host1: 03:00.0 InitializeEx: 0x00000000",
                             "host0: driver unloaded: 0 block(s) leaked", "host1: driver unloaded: 0 block(s) leaked",
                             "host0: 0 verifier violation(s)", "host1: 0 verifier violation(s)"})
        EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
}

// Both machines' ports captured: host1's probes to host0 show in both files
// as the packet analyser reads them, and the transcript says where each went.
TEST(KorvuSim, TwoMachinesCaptureTheirPortsAndShowWhereBsProbesWent) {
    ASSERT_TRUE(TsharkInstalled()) << "tshark is installed by scripts/deps.sh";
    const std::string dir = testing::TempDir() + "korvu-sim-capture-" + std::to_string(::getpid());
    ASSERT_TRUE(::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) << dir;
    SimRun run = RunSim("--machines 2 --ports 1 --scenario adapter --capture " + dir);
    ASSERT_EQ(run.status, 0) << run.out;
    for (const char* line : {"host1 port 0 sends 8 probes to host0's port 0", "  to the port's address: no one",
                             "  VLAN 30: no one", "  LLDP: VSI 0"})
        EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
    // (The IPv4 frames of 100 to 999 bytes are the statistics exchange's.)
    const std::string filter =
        " -Y \"eth.src == 02:4b:56:01:10:00 && !(ip && frame.len >= 100 && frame.len < 1000)\" -T fields -e eth.type";
    const std::vector<std::string> sent = Lines(RunTshark("-r " + dir + "/host1-korvu0-port0.pcap" + filter));
    const std::vector<std::string> taken = Lines(RunTshark("-r " + dir + "/host0-korvu0-port0.pcap" + filter));
    const std::vector<std::string> types = {"0x0800", "0x0806", "0x0800", "0x8100",
                                            "0x8100", "0x8100", "0x88cc", "0x8808"};
    EXPECT_EQ(sent, types);
    EXPECT_EQ(taken, types);
    // host0's data frames as host1's port took them: the analyser's checksum
    // and VLAN verdicts.
    EXPECT_NE(run.out.find("host0 port 0 sends 8 data frames to host1's port 0"), std::string::npos) << run.out;
    const std::vector<std::string> verdicts = Lines(RunTshark(
        "-r " + dir +
        "/host1-korvu0-port0.pcap -o ip.check_checksum:TRUE -o tcp.check_checksum:TRUE"
        " -o udp.check_checksum:TRUE -Y \"eth.src == 02:4b:56:00:10:00 && (ip || ipv6) && !(ip && frame.len >= 100 &&"
        " frame.len < 1000)\" -T fields -E separator=\\;"
        " -e ip.checksum.status -e tcp.checksum.status -e udp.checksum.status -e vlan.id -e frame.len"));
    EXPECT_EQ(verdicts, (std::vector<std::string>{"1;;1;;60", "1;1;;;72", ";;1;;80", ";1;;;92", "1;1;;30;76",
                                                  "0;;1;;60", "1;0;;;72", "1;1;;;9014"}));
}

// After the two machines' exchange each side's byte counters by destination
// type agree with what the other side put on the wire, counted from the
// capture of the receiving port; of the multicast only the group in the
// receiver's list is counted, the packet filter its protocol edge set.
TEST(KorvuSim, TwoMachinesByteCountersMatchWhatTheOtherSentByTheCapture)
{
    ASSERT_TRUE(TsharkInstalled()) << "tshark is installed by scripts/deps.sh";
    const std::string dir = testing::TempDir() + "korvu-sim-stats-" + std::to_string(::getpid());
    ASSERT_TRUE(::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) << dir;
    SimRun run = RunSim("--machines 2 --ports 1 --scenario adapter --capture " + dir);
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("host1 protocol edge: packet filter 0x0B: 0x00000000, multicast list 01:00:5e:00:00:01: "
                           "0x00000000"),
              std::string::npos)
        << run.out;
    const struct {
        const char* receiver;
        const char* receiverMac;
        const char* senderMac;
    } sides[] = {{"host0", "02:4b:56:00:10:00", "02:4b:56:01:10:00"},
                 {"host1", "02:4b:56:01:10:00", "02:4b:56:00:10:00"}};
    for (const auto& side : sides) {
        // The exchange's frames are the IPv4 frames of 100 to 999 bytes.
        const std::string base =
            std::string(" -Y \"eth.src == ") + side.senderMac + " && ip && frame.len >= 100 && frame.len < 1000";
        const struct {
            const char* kind;
            std::string filter;
        } kinds[] = {{"unicast", std::string(" && eth.dst == ") + side.receiverMac},
                     {"multicast", " && eth.dst == 01:00:5e:00:00:01"},
                     {"broadcast", " && eth.dst == ff:ff:ff:ff:ff:ff"}};
        for (const auto& k : kinds) {
            const std::vector<std::string> lengths =
                Lines(RunTshark("-r " + dir + "/" + side.receiver + "-korvu0-port0.pcap" + base + k.filter +
                                "\" -T fields -e frame.len"));
            unsigned long long bytes = 0;
            for (const std::string& l : lengths) bytes += std::stoull(l);
            EXPECT_FALSE(lengths.empty()) << side.receiver << " " << k.kind;
            char expected[64];
            std::snprintf(expected, sizeof expected, "  %-9s received %5llu", k.kind, bytes);
            const std::size_t block = run.out.find(std::string(side.receiver) + " OID_GEN_STATISTICS");
            ASSERT_NE(block, std::string::npos) << run.out;
            EXPECT_NE(run.out.find(expected, block), std::string::npos) << expected << "\n" << run.out;
        }
    }
    EXPECT_EQ(run.out.find("MISMATCH"), std::string::npos) << run.out;
}

// A pcap the test writes, replayed into a port: a line per frame says where
// the switch sent it; a file broken in its last record says so and fails.
TEST(KorvuSim, ReplayHandsAPcapsFramesToAPort) {
    const std::string path = testing::TempDir() + "korvu-sim-replay-" + std::to_string(::getpid()) + ".pcap";
    {
        device::wire::PcapFile file;
        ASSERT_TRUE(file.Open(path));
        device::wire::FrameSpec tcp;
        tcp.transport = device::wire::FrameSpec::Transport::Tcp;
        ASSERT_TRUE(file.Write(1, device::wire::BuildFrame(tcp)));
        ASSERT_TRUE(file.Write(2, std::vector<std::uint8_t>(8, 0)));
    }
    SimRun run = RunSim("--scenario adapter --ports 2 --replay " + path + " --replay-into 0:1");
    ASSERT_EQ(run.status, 0) << run.out;
    for (const char* line : {"into host0 port 1: 2 frame(s)\n", "  frame 1: no one\n", "  frame 2: malformed\n"})
        EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
    {
        std::FILE* f = std::fopen(path.c_str(), "ab");
        ASSERT_NE(f, nullptr);
        std::fputs("broken", f);
        std::fclose(f);
    }
    run = RunSim("--scenario adapter --ports 1 --replay " + path);
    EXPECT_NE(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("2 frame(s), then record 3: header cut short"), std::string::npos) << run.out;
    std::remove(path.c_str());
}

// A pcap the test writes, replayed by the receive scenario into port 0 of
// machine 0: a row per frame the protocol edge received, whose checksum and
// VLAN verdicts are the packet analyser's on the input, and the received
// frames in a pcap beside it.
TEST(KorvuSim, ReceiveReplayWritesARowPerIndicatedFrame) {
    ASSERT_TRUE(TsharkInstalled()) << "tshark is installed by scripts/deps.sh";
    const std::string base = testing::TempDir() + "korvu-sim-rx-" + std::to_string(::getpid());
    const std::string input = base + ".pcap";
    {
        device::wire::PcapFile file;
        ASSERT_TRUE(file.Open(input));
        device::wire::FrameSpec spec;
        spec.destination = {0x02, 0x4B, 0x56, 0x00, 0x10, 0x00};  // host0 port 0
        ASSERT_TRUE(file.Write(1, device::wire::BuildFrame(spec)));
        spec.transport = device::wire::FrameSpec::Transport::Tcp;
        spec.tag = static_cast<std::uint16_t>(3 << 13 | 291);
        ASSERT_TRUE(file.Write(2, device::wire::BuildFrame(spec)));
        spec.tag.reset();
        spec.badIpChecksum = true;
        ASSERT_TRUE(file.Write(3, device::wire::BuildFrame(spec)));
    }
    SimRun run = RunSim("--scenario receive --ports 1 --replay " + input + " --replay-out " + base + "-out");
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("3 frame(s) fed, 3 indicated"), std::string::npos) << run.out;
    std::vector<std::string> rows;
    {
        std::FILE* f = std::fopen((base + "-out.tsv").c_str(), "r");
        ASSERT_NE(f, nullptr);
        char line[512];
        while (std::fgets(line, sizeof line, f) != nullptr) rows.push_back(line);
        std::fclose(f);
    }
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0],
              "frame\tmachine\tport\tqueue\tprocessor\tnbl_flags\tip_checksum\ttcp_checksum\tudp_checksum\tvlan"
              "\tsegments\thash\thash_type\n");
    // frame, then the verdicts and the tag as the analyser reads the input.
    const std::vector<std::string> verdicts = Lines(RunTshark(
        "-r " + input + " -o ip.check_checksum:TRUE -o tcp.check_checksum:TRUE -o udp.check_checksum:TRUE"
        " -T fields -E separator=\\; -e frame.number -e ip.checksum.status -e tcp.checksum.status"
        " -e udp.checksum.status -e vlan.id -e vlan.priority"));
    EXPECT_EQ(verdicts, (std::vector<std::string>{"1;1;;1;;", "2;1;1;;291;3", "3;0;1;;;"}));
    auto field = [](const std::string& row, std::size_t n) {
        std::size_t at = 0;
        for (std::size_t i = 0; i < n; ++i) at = row.find('\t', at) + 1;
        return row.substr(at, row.find_first_of("\t\n", at) - at);
    };
    // Each checksum column is the analyser's verdict ("-" where it has none):
    // the scenario's adapter has every receive checksum offload on.
    const char* expected[][5] = {{"1", "good", "-", "good", "-"},
                                 {"2", "good", "good", "-", "291/3"},
                                 {"3", "bad", "good", "-", "-"}};
    for (std::size_t r = 0; r < 3; ++r) {
        SCOPED_TRACE(rows[r + 1]);
        EXPECT_EQ(field(rows[r + 1], 0), expected[r][0]);
        EXPECT_EQ(field(rows[r + 1], 1), "0");
        EXPECT_EQ(field(rows[r + 1], 2), "0");
        EXPECT_EQ(field(rows[r + 1], 10), "1") << "one segment: nothing coalesced";
        for (std::size_t c = 1; c <= 3; ++c) {
            EXPECT_EQ(field(rows[r + 1], 5 + c), expected[r][c]) << "column " << 5 + c;
        }
        EXPECT_EQ(field(rows[r + 1], 9), expected[r][4]);
        // The scenario's adapter hashes nothing: no RSS was configured.
        EXPECT_EQ(field(rows[r + 1], 11), "-");
        EXPECT_EQ(field(rows[r + 1], 12), "-");
    }
    // The received frames as the analyser reads them: the tag stripped.
    EXPECT_EQ(Lines(RunTshark("-r " + base + "-out.pcap -T fields -e frame.len -e vlan.id")),
              (std::vector<std::string>{"60\t", "72\t", "72\t"}));
    for (const char* suffix : {".pcap", "-out.pcap", "-out.tsv"}) std::remove((base + suffix).c_str());
}

TEST(KorvuHwl, ShowsTheProfilesCapabilitiesAndTheNvmVersion) {
    struct Case {
        const char* profile;
        const char* capabilities;
    };
    const Case cases[] = {
        {"4x100G", "capabilities: 4 functions, 64 VFs from 0, 192 VSIs guaranteed, 256/256 queues, 1024 MSI-X, "
                   "DCB 1 (max TC 8), PTP 1, RDMA 1, SR-IOV 1"},
        {"8x25G", "capabilities: 8 functions, 32 VFs from 0, 96 VSIs guaranteed, 128/128 queues, 512 MSI-X, "
                  "DCB 1 (max TC 4), PTP 1, RDMA 0, SR-IOV 1"},
    };
    for (const Case& c : cases) {
        SimRun run = RunHwl(std::string("--profile ") + c.profile);
        ASSERT_EQ(run.status, 0) << run.out;
        EXPECT_NE(run.out.find(c.capabilities), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("NVM 4.10 etrack 0x8000ABCD (bank 1), option ROM 1.3096.2, netlist 2.40.1.5, "
                               "flash 16384 KB, shadow RAM 32768 words"),
                  std::string::npos)
            << run.out;
    }
}

TEST(KorvuSim, RejectsBadOptions) {
    for (const char* args : {"--processors 0", "--ports 9", "--seed", "--scenario nothing", "--bogus", "--ndis six",
                             "--machines 0", "--machines 5", "--profile", "--profile 3x40G", "--capture",
                             "--replay", "--replay-into 1:0", "--replay-into 0:2", "--replay-into x"}) {
        SimRun run = RunSim(args);
        EXPECT_NE(run.status, 0) << args;
    }
}

}  // namespace

TEST(KorvuSim, OidsScenarioShowsTheListsModerationAStandInAndSetsDuringAReset) {
    SimRun run = RunSim("--scenario oids");
    ASSERT_EQ(run.status, 0) << run.out;
    for (const char* line : {
             "OID_GEN_SUPPORTED_LIST with 4 bytes: 0xC0010016, BytesNeeded 920",
             "230 OIDs (OID_GEN_SUPPORTED_LIST 7 times)",
             "framework base  band: 173 OIDs, 0x0001010F .. 0xFF02013C",
             "product 6.82    band:   1 OIDs, 0x00010101 .. 0x00010101",
             "OID_GEN_SUPPORTED_GUIDS: 0x00000000, 840 bytes",
             "OID 0xFF020158 method variable",
             "OID_GEN_INTERRUPT_MODERATION set disabled: 0x00000000, BytesRead 12",
             "OID_GEN_VLAN_ID set: 0xC00000BB",
             "query of OID_TIMESTAMP_CAPABILITY: 0xC00000BB",
             "Request::QueryTimestampCapability: stand-in",
             "query of OID 0x0ABCDEF0: 0xC0010017",
             "ResetEx: 0x00000103, 1 reset(s) pending with NDIS",
             "OID_GEN_VLAN_ID set during the reset: 0x00010003 after 0 ms",
             "reset done: 0x00000000",
             "0 block(s) leaked, 0 verifier violation(s)",
         })
        EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
    // Below NDIS 6.30 only the base bands.
    SimRun old = RunSim("--scenario oids --ndis 6.20");
    ASSERT_EQ(old.status, 0) << old.out;
    EXPECT_NE(old.out.find("BytesNeeded 788"), std::string::npos) << old.out;
    EXPECT_NE(old.out.find("framework 6.30  band: absent below NDIS 6.30"), std::string::npos) << old.out;
    EXPECT_EQ(run.out, RunSim("--scenario oids").out) << "the same seed, the same transcript";
}

// Machine A's main VSI rules and where machine B's probes went, before and
// after OID_GEN_VLAN_ID 30: the VLAN rule follows the id, pruning comes on
// and the untagged LLDP frame no longer reaches the main VSI.
TEST(KorvuSim, FiltersScenarioShowsTheMainVsisRulesAndBsProbesAroundTheVlanId)
{
    SimRun run = RunSim("--scenario filters");
    ASSERT_EQ(run.status, 0) << run.out;
    const std::size_t set = run.out.find("OID_GEN_VLAN_ID set 30: 0x00000000");
    ASSERT_NE(set, std::string::npos) << run.out;
    const std::string before = run.out.substr(0, set), after = run.out.substr(set);
    for (const char* line :
         {"VSI 0: receive VLAN pruning off", "transmit VLAN 0: prune list", "transmit EtherType 0x8808: drop",
          "transmit EtherType 0x88CC: drop", "LLDP filter control: the port's LLDP frames to VSI 0", "  LLDP: VSI 0",
          "  VLAN 30: no one"})
        EXPECT_NE(before.find(line), std::string::npos) << line << "\n" << run.out;
    for (const char* line : {"OID_GEN_VLAN_ID: 0x00000000, 30", "VSI 0: receive VLAN pruning on",
                             "transmit VLAN 30: prune list", "  LLDP: no one", "driver unloaded: 0 block(s) leaked"})
        EXPECT_NE(after.find(line), std::string::npos) << line << "\n" << run.out;
    EXPECT_EQ(after.find("transmit VLAN 0:"), std::string::npos) << run.out;
    EXPECT_EQ(run.out, RunSim("--scenario filters").out) << "the same seed, the same transcript";
}

// ---- the SR-IOV scenario
TEST(KorvuSim, SriovScenarioShowsTwoVfsTheirResetsConfigurationSpaceAMaliciousDriverReportAndAnOidReset)
{
    SimRun run = RunSim("--scenario sriov");
    ASSERT_EQ(run.status, 0) << run.out;
    for (const char* line : {
             "OID_NIC_SWITCH_CREATE_SWITCH (2 VFs): 0x00000000; VF Enable set, NumVFs 2",
             "OID_NIC_SWITCH_ALLOCATE_VF: 0x00000000, VF 1",
             "reset status 2, vector run 64-68",
             "reset status 2, vector run 69-73",
             "the device's switch holds 3 VSIs",
             "vendor 0x4B56 device 0x0AF0",
             "PROBLEM: 2 Tx Malicious Driver Detection events detected on PF: 0 VF: 1 MAC: 02-4B-56-00-00-01.",
             "OID_SRIOV_RESET_VF VF 0: 0x00000000; reset 1 time(s) more, active yes",
             "(its VSIs forgotten): VF 0 active no, VF 1 active no",
             "ResetEx completed 0x00000000; 3 VSI(s) added again, VF 0 active yes, VF 1 active yes",
             "0 block(s) leaked, 0 verifier violation(s)",
         })
        EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
    EXPECT_EQ(run.out.find("unexpected"), std::string::npos) << run.out;
}

namespace {

// The VM-queue scenario on two machines: B's frames reach A's VM queue by its
// MAC and VLAN filter, then A's PF vPort through the NIC switch once the
// queue is gone, each before and after a device reset of A.
TEST(KorvuSim, VmqScenarioReachesAVmQueueThenAPfVPortAcrossResets)
{
    SimRun run = RunSim("--machines 2 --scenario vmq");
    ASSERT_EQ(run.status, 0) << run.out;
    const std::size_t vPort = run.out.find("NIC switch, PF vPort 5");
    ASSERT_NE(vPort, std::string::npos) << run.out;
    const std::string queue = run.out.substr(0, vPort), switched = run.out.substr(vPort);
    auto count = [](const std::string& text, const std::string& line) {
        std::size_t n = 0;
        for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count(queue, "to 02:15:5d:00:00:01, VLAN 10: indicated on queue 1,"), 2u) << run.out;
    EXPECT_EQ(count(switched, "to 02:15:5d:00:00:05, VLAN 10: indicated on queue 5,"), 2u) << run.out;
    EXPECT_EQ(count(run.out, "ResetEx completed 0x00000000"), 2u) << run.out;
    EXPECT_NE(switched.find("vPort 5 and the switch deleted: 0x00000000 0x00000000"), std::string::npos) << run.out;
    EXPECT_EQ(count(run.out, "driver unloaded: 0 block(s) leaked"), 2u) << run.out;
}

// The coalescing scenario: machine A's protocol stack sends the flows, B's
// edge gets them coalesced, checked segment by segment against B's capture,
// which tshark decodes here too: the bulk flow's segments with its bad
// checksum, IP options and TCP options, the tagged flow and the IPv6 flow.
TEST(KorvuSim, CoalescingScenarioCoalescesWhatMachineASendsAndSplitsHeaders)
{
    ASSERT_TRUE(TsharkInstalled()) << "tshark is installed by scripts/deps.sh";
    const std::string dir = testing::TempDir() + "korvu-sim-coalescing-" + std::to_string(::getpid());
    ASSERT_TRUE(::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) << dir;
    SimRun run = RunSim("--scenario coalescing --capture " + dir);
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out.find("unexpected"), std::string::npos) << run.out;
    for (const char* line :
         {"host0's protocol stack sends 19 list(s) in one chain, 46 TCP segment(s)", "for 46 segment(s) on the wire",
          "tshark on host1-korvu0-port0.pcap: 46 TCP segment(s) to port 5001, 62326 payload byte(s)",
          "header-data split on host1: 4 list(s) for 4 segment(s), 4 with the header MDL",
          "with the headers combined, 1 list(s) in 1 MDL(s)"})
        EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
    // Segments join only within one indication batch. With random preemption
    // (the CI's seeded lanes) the frames may fall into other batches, so the
    // exact shape is the default schedule's; every list is checked against
    // the capture by the scenario either way ("unexpected" above).
    const char* preempt = std::getenv("KORVU_PREEMPT");
    if (preempt == nullptr || std::atoi(preempt) == 0) {
        for (const char* line : {"host1's protocol edge: 18 list(s) for 46 segment(s) on the wire, 10 coalesced",
                                 // the 5-byte segment, the retransmit (its context kept), each odd segment,
                                 // the FIN and the IPv6 5-byte segment alone
                                 "segments per list, in indication order: 8,8,1,4,1,1,2,1,2,1,2,1,2,1,4,3,1,3",
                                 "OID_TCP_RSC_STATISTICS: 38 coalesced packet(s), 54976 octet(s), 10 event(s)"})
            EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
    }
    std::vector<std::string> rows = Lines(RunTshark(
        "-r " + dir +
        "/host1-korvu0-port0.pcap -o tcp.check_checksum:TRUE -Y \"tcp.dstport == 5001\" -T fields"
        " -E separator=\\; -e tcp.srcport -e vlan.id -e ip.hdr_len -e tcp.hdr_len -e tcp.len -e tcp.checksum.status"));
    std::sort(rows.begin(), rows.end());
    std::vector<std::string> kinds;
    std::vector<std::size_t> counts;
    for (const std::string& row : rows) {
        if (kinds.empty() || kinds.back() != row) {
            kinds.push_back(row);
            counts.push_back(0);
        }
        ++counts.back();
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"40000;;20;20;100;1", "40000;;20;20;1448;0", "40000;;20;20;1448;1",
                                               "40000;;20;20;5;1", "40000;;20;32;1448;1", "40000;;24;20;1448;1",
                                               "40001;0;20;20;1448;1", "40002;;;20;1440;1", "40002;;;20;5;1"}));
    EXPECT_EQ(counts, (std::vector<std::size_t>{1, 1, 30, 1, 1, 1, 4, 6, 1}));
}

// The offload scenario: B's registered record, checksums turned on by OID
// and the indication, each checksum marked only for an offload that is on,
// frames for another address (one tagged by A's adapter) dropped under the
// directed filter and indicated in promiscuous mode, the VXLAN port moved,
// and A's own send path sending VXLAN and NVGRE flows with inner checksum
// and large-send requests that B classifies as tunnels; B's lists agree with
// tshark's view of A's capture, and tshark decodes the tunnels in both
// captures.
TEST(KorvuSim, OffloadScenarioSendsTunnelsFromTheSendPathAndMarksChecksums)
{
    ASSERT_TRUE(TsharkInstalled()) << "tshark is installed by scripts/deps.sh";
    const std::string dir = testing::TempDir() + "korvu-sim-offload-" + std::to_string(::getpid());
    ASSERT_TRUE(::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) << dir;
    SimRun run = RunSim("--machines 2 --scenario offload --capture " + dir);
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out.find("unexpected"), std::string::npos) << run.out;
    for (const char* line : {
             "host0 port 0 (02:4b:56:00:10:00) sends through its adapter, every send offload on",
             "host1 registered on NDIS 6.85: current offload type 0xA7 revision 6 size 216",
             "OID_TCP_OFFLOAD_PARAMETERS (IPv4 and TCP/IPv4 receive checksums on): status 0x00000000",
             "indicated 216 bytes: type 0xA7 revision 6 size 216; IPv4 receive checksum flags 0x115, IPv4 transmit "
             "0x00, IPv6 receive 0x00; VXLAN port 4790, encapsulation types 0x03",
             "TCP, bad IP checksum: 72 bytes sent, completed 0x00000000; on the wire 72; 1 list(s): 72 bytes, flags "
             "0x00000a00 (TCP), checksums ip bad tcp good udp -",
             "UDP, bad UDP checksum (UDP offload off): 60 bytes sent, completed 0x00000000; on the wire 60; 1 list(s): "
             "60 bytes, flags 0x00001200 (UDP), checksums ip good tcp - udp -",
             "UDP, bad UDP checksum (UDP offload on): 60 bytes sent, completed 0x00000000; on the wire 60; 1 list(s): "
             "60 bytes, flags 0x00001200 (UDP), checksums ip good tcp - udp bad",
             "OID_GEN_VLAN_ID 30: status 0x00000000",
             "TCP checksum offload for 02:11:22:33:44:55, tag 42/1 inserted, directed: 254 bytes sent, completed "
             "0x00000000; on the wire 258; 0 list(s)",
             "TCP checksum offload for 02:4b:56:01:10:00, tag 42/1 inserted, directed: 254 bytes sent, completed "
             "0x00000000; on the wire 258; 0 list(s)",
             "OID_GEN_CURRENT_PACKET_FILTER 0x20: status 0x00000000",
             "TCP checksum offload for 02:11:22:33:44:55, tag 42/1 inserted, promiscuous: 254 bytes sent, completed "
             "0x00000000; on the wire 258; 1 list(s): 254 bytes, flags 0x00000a00 (TCP), checksums ip good tcp good "
             "udp -, tag 42/1",
             "UDP checksum offload for 02:11:22:33:44:55, promiscuous: 162 bytes sent, completed 0x00000000; on the "
             "wire 162; 1 list(s): 162 bytes, flags 0x00001200 (UDP), checksums ip good tcp - udp good",
             "TCP checksum offload for 02:4b:56:01:10:00, tag 42/1 inserted, promiscuous: 254 bytes sent, completed "
             "0x00000000; on the wire 258; 1 list(s)",
             "its tag: reported, 42/1",
             "OID_GEN_CURRENT_PACKET_FILTER 0x0b: status 0x00000000",
             "OID_TCP_OFFLOAD_PARAMETERS (VXLAN port 4789): status 0x00000000",
             "VXLAN to port 4790: TCP checksum inside, 600 bytes: 704 bytes sent, completed 0x00000000; on the wire "
             "704; 1 list(s): 704 bytes, flags 0x00000a00 (TCP), checksums ip good tcp good",
             "VXLAN to port 4789: TCP large send inside, 5000 bytes, MSS 1400: 5104 bytes sent, completed 0x00000000; "
             "on the wire 1504,1504,1504,904; 4 list(s): 1504 bytes, flags 0x00000a00 (TCP), checksums ip good tcp "
             "good",
             "VXLAN to port 4790 (the old port): TCP checksum inside, 600 bytes: 704 bytes sent, completed 0x00000000; "
             "on the wire 704; 1 list(s): 704 bytes, flags 0x00001200 (UDP)",
             "NVGRE: IPv6 TCP checksum inside, 800 bytes: 916 bytes sent, completed 0x00000000; on the wire 916; 1 "
             "list(s): 916 bytes, flags 0x00000a00 (TCP), checksums ip good tcp good",
             "NVGRE: TCP large send inside, 4000 bytes, MSS 1400: 4096 bytes sent, completed 0x00000000; on the wire "
             "1496,1496,1296; 3 list(s): 1496 bytes, flags 0x00000a00 (TCP), checksums ip good tcp good",
             "NVGRE: IPv6 TCP large send inside, 3000 bytes, MSS 1380: 3116 bytes sent, completed 0x00000000; on the "
             "wire 1496,1496,356; 3 list(s): 1496 bytes, flags 0x00000a00 (TCP), checksums ip good tcp good",
             "host1's edge against tshark on host0-korvu0-port0.pcap: 27 list(s), each with tshark's transport, "
             "checksum verdicts and tag",
             "tshark on host0-korvu0-port0.pcap: VXLAN to port 4790: TCP checksum inside, 600 bytes (UDP port 4790 "
             "decoded as VXLAN): frame(s) 17, 2 IP headers and 1 TCP each, TCP lengths 600, checksums good",
             "tshark on host0-korvu0-port0.pcap: VXLAN to port 4789: TCP large send inside, 5000 bytes, MSS 1400: "
             "frame(s) 19,20,21,22, 2 IP headers and 1 TCP each, TCP lengths 1400,1400,1400,800, checksums good",
             "tshark on host1-korvu0-port0.pcap: VXLAN to port 4789: TCP large send inside, 5000 bytes, MSS 1400: "
             "frame(s) 19,20,21,22, 2 IP headers and 1 TCP each, TCP lengths 1400,1400,1400,800, checksums good",
             "tshark on host0-korvu0-port0.pcap: NVGRE: IPv6 TCP checksum inside, 800 bytes: frame(s) 24, 2 IP "
             "headers and 1 TCP each, TCP lengths 800, checksums good",
             "tshark on host1-korvu0-port0.pcap: NVGRE: TCP large send inside, 4000 bytes, MSS 1400: frame(s) "
             "25,26,27, 2 IP headers and 1 TCP each, TCP lengths 1400,1400,1200, checksums good",
             "tshark on host1-korvu0-port0.pcap: VXLAN to port 4789: IPv6 TCP large send inside, 3000 bytes, MSS "
             "1380: frame(s) 28,29,30, 2 IP headers and 1 TCP each, TCP lengths 1380,1380,240, checksums good",
         })
        EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
}

}  // namespace

namespace {

// The VF scenario on two machines: a guest's VF driver on A brings itself
// up through its mailbox, exchanges frames with B's protocol edge (the same
// four frames in both captures, as tshark decodes them) and reads its
// statistics; a hostile VF is refused with each reply's status, its flood
// reported once, and it is answered again after its reset.
TEST(KorvuSim, VfScenarioBringsAVfUpExchangesFramesWithBAndRefusesAHostileVf)
{
    ASSERT_TRUE(TsharkInstalled()) << "tshark is installed by scripts/deps.sh";
    const std::string dir = testing::TempDir() + "korvu-sim-vf-" + std::to_string(::getpid());
    ASSERT_TRUE(::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) << dir;
    SimRun run = RunSim("--machines 2 --scenario vf --capture " + dir);
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out.find("unexpected"), std::string::npos) << run.out;
    for (const char* line : {
             "host0 NIC switch with 2 VFs, each with a vPort of 2 queue pairs: created",
             "opcode 1, version 1.1: status 0, the PF speaks 1.1",
             "opcode 3, link speed in Mb/s asked: status 0, 1 VSI (id 1, type 6), 2 queue pairs, 5 vectors, "
             "capabilities 0x00080081, RSS key 40 bytes, table 64",
             "opcode 6, two pairs of 512 descriptors, 2048-byte buffers, frames up to 1518: status 0",
             "opcode 7, vector 0 for the mailbox, vector 1 for both pairs: status 0",
             "opcode 8, both pairs: status 0; then opcode 17, the link event: received",
             "the link component is not built, a stand-in",
             "opcode 10, group 01:00:5e:00:00:fb: status 0",
             "VF 0's receive rings hold 2 frame(s), byte for byte the two sent to its MAC and its group",
             "VF 0 sends 88 bytes to host1 on its first transmit ring: queued, 1 done; host1's edge received it",
             "opcode 15: status 0; received 176 bytes, 1 unicast, 1 multicast, 0 broadcast; sent 88 bytes, 1 unicast",
             "opcode 16, unknown: status -1",
             "opcode 17, the PF's own link event: status -1",
             "opcode 14, valid but not handled: status -5",
             "opcode 5, an unaligned ring: status -5",
             "opcode 5, a header buffer of 2048: status -5",
             "opcode 7, vector 0xFFFF: status -5",
             "opcode 8, queues never configured: status -5",
             "opcode 10, one new group after another: 16 joined, the next answered -5",
             "event 0xA0040072: Korvu Ethernet Adapter    VF MAC 02-4B-56-00-00-11 with vPortID 2",
             "two floods of 200 messages each: 1 report(s) in host0's event log",
             "opcode 2, reset: status 0, answered at once; the device returned VF 1's mailbox registers to 0, VF 1 "
             "programmed its rings again once the reset was over (active yes) and opcode 1 is answered 0",
             "DMA of either VF outside its own memory, as the device flags it: 0 access(es)",
             "host0: driver unloaded: 0 block(s) leaked, 0 verifier violation(s)",
             "host1: driver unloaded: 0 block(s) leaked, 0 verifier violation(s)",
         })
        EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
    // Both captures, as tshark decodes them, hold the four frames of the run.
    for (const char* capture : {"tshark on host0-korvu0-port0.pcap: 4 frame(s) of the run",
                                "tshark on host1-korvu0-port0.pcap: 4 frame(s) of the run"}) {
        const std::size_t at = run.out.find(capture);
        ASSERT_NE(at, std::string::npos) << capture << "\n" << run.out;
        // The capture's own lines: those indented below its heading.
        std::size_t end = run.out.find('\n', at);
        while (end != std::string::npos && run.out.compare(end + 1, 2, "  ") == 0) end = run.out.find('\n', end + 1);
        const std::string view = run.out.substr(at, end - at);
        for (const char* frame : {"02:4b:56:01:10:00 -> 02:4b:56:00:00:10, UDP port 5001, 88 bytes",
                                  "02:4b:56:01:10:00 -> 01:00:5e:00:00:fb, UDP port 5002, 88 bytes",
                                  "02:4b:56:01:10:00 -> 01:00:5e:00:00:fc, UDP port 5003, 88 bytes",
                                  "02:4b:56:00:00:10 -> 02:4b:56:01:10:00, UDP port 5004, 88 bytes"})
            EXPECT_NE(view.find(frame), std::string::npos) << capture << ": " << frame << "\n" << view;
    }
}

}  // namespace

// VM queues through the whole driver, the firmware model's switch and the
// host's OID client, as the virtual switch drives them: queues allocated,
// given filters and completed; filters set, cleared and moved; queues freed;
// the private VM-queue query; hostile records and ids; and the frames of a
// queue's filter reaching its receive queue at the protocol edge.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "AdapterBench.h"
#include "QueuePairMgmt.h"
#include "SingleRootIoVirtualization.h"
#include "SwitchComp.h"
#include "SwitchMgmt.h"
#include "VirtualStationInterfaceData.h"
#include "VirtualStationInterfaceFilters.h"
#include "VirtualStationInterfaceManagement.h"
#include "VirtualStationInterfaceQueues.h"
#include "VmdqOidHandler.h"
#include "VmqInfoRecord.h"
#include "Transmit.h"
#include "TxQ.h"
#include "device/faults/DeviceFaults.h"
#include "device/firmware/Firmware.h"
#include "device/firmware/SwitchCommands.h"
#include "device/wire/FrameBuilder.h"
#include "host/OidClient.h"
#include "host/ProtocolEdge.h"
#include "host/NicSwitchScripts.h"
#include "host/VmqScripts.h"

namespace {

// The answer is an 8-byte header followed by one 552-byte record for each VM queue, so one queue
// takes 560 bytes and two take 1112.
constexpr ULONG kVmqInfoOid = 0xFF020188;
using Mac = std::array<UCHAR, 6>;
// Locally administered unicast address (first byte 0x02). Filter uses it by default and RuleOf
// returns the first match, so a test that sets a second filter needs another address to tell the
// two rules apart.
constexpr Mac kQueueMac = {0x02, 0x15, 0x5D, 0x00, 0x00, 0x01};

// Takes the vector by value, so the caller's record stays whole. An n above the size would grow
// the copy with zero bytes instead of cutting it.
std::vector<UCHAR> Prefix(std::vector<UCHAR> bytes, std::size_t n)
{
    bytes.resize(n);
    return bytes;
}

// What RuleOf reads back from the switch: vlan 0 stands for a rule without a VLAN id, and vsi is
// the hardware number to compare with GetHwNumber(), not the index in the VSI table.
struct MacRule {
    int vlan;
    std::uint16_t vsi;
};

// Fixture for one or more driver lifetimes within a test: Bring starts the adapter, the helpers
// drive it by OID or by direct handler calls, and Finish must end it before the next Bring. The
// helpers that use ASSERT_* return void because those macros return from the function they stand
// in.
class VmQueueBench : public AdapterBench {
protected:
    device::fw::Firmware& Fw() { return *device::fw::Firmware::Find(host.Device()); }
    device::fw::SwitchModel& Switch() { return *device::fw::FindSwitchModel(Fw()); }
    void Bring(std::map<std::string, std::uint32_t> more = {}, std::uint32_t ndis = Ndis(6, 85))
    {
        // Assigning the whole map drops what an earlier Bring in the same test had set. The
        // entries of more come afterwards, so they can override these three defaults as well as
        // add to them.
        keywords = {{"VMQSupported", 1}, {"*VMQ", 1}, {"*RssOrVmqPreference", 1}};
        for (const auto& [k, v] : more) keywords[k] = v;
        Prepare(ndis);
        ASSERT_EQ(adapter->Initialize(), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(adapter->Restart(), NDIS_STATUS_SUCCESS);
        oids = std::make_unique<host::OidClient>(host.Machine(), *adapter, ndis);
        vmq = std::make_unique<host::VmqScripts>(*oids);
    }
    // Undoes Bring in reverse: vmq was built on oids and oids on the adapter, so both clients go
    // before the adapter is paused and taken down.
    void Finish()
    {
        vmq.reset();
        oids.reset();
        ASSERT_EQ(adapter->Pause(), NDIS_STATUS_SUCCESS);
        TakeDown();
    }
    VirtualStationInterfaceManagement* Table() { return Object()->VsiMgmt; }
    // Index 0 of the table is the main VSI; the VSIs of VM queues take the slots after it, the
    // first one getting index 1.
    VirtualStationInterfaceData* Main() { return Table()->GetVsiByIndex(0); }
    // A VM queue's id serves as its VSI's vPort id, so this also finds the VSI of a NIC switch
    // vPort with that id. The result is null when no VSI carries the id, which is how the tests
    // see that a queue is gone.
    VirtualStationInterfaceData* Queue(ULONG id) { return Table()->FindVsiByVPortId(id); }
    // The MAC+VLAN rule of the address, if the switch holds one.
    std::optional<MacRule> RuleOf(const Mac& mac)
    {
        for (const auto& [index, r] : Switch().Rules()) {
            // The rule's header starts with the destination MAC and has the VLAN tag in bytes 14
            // and 15, so a header under 16 bytes has to be skipped before those bytes are read.
            if (r.recipe != 2 || r.header.size() < 16 || std::memcmp(r.header.data(), mac.data(), 6) != 0) continue;
            // The tag is big-endian and its top four bits are no part of the VLAN id: bytes 0x20
            // 0x05 give 0x2005, and the mask leaves 5. The VSI number sits in bits 4 to 13 of the
            // action, so an action whose bits there read 0x30 gives VSI 3.
            return MacRule{(r.header[14] << 8 | r.header[15]) & 0xFFF,
                           static_cast<std::uint16_t>((r.action >> 4) & 0x3FF)};
        }
        return std::nullopt;
    }
    // A vlan of -1 means the filter has no VLAN condition, which differs from 0: an explicit VLAN
    // 0 is a value the driver refuses. The untagged flag is independent of vlan, so a test can
    // also build the contradictory pair.
    host::VmqFilterSpec Filter(ULONG queue, ULONG id, const Mac& mac = kQueueMac, int vlan = -1, bool untagged = false)
    {
        host::VmqFilterSpec f;
        f.queueId = queue;
        f.filterId = id;
        f.mac = mac;
        f.vlan = vlan;
        f.untagged = untagged;
        return f;
    }
    // A queue with processor 1 and no filter, completed.
    void MakeQueue(ULONG id)
    {
        // The processor argument is an affinity mask: 0x2 has bit 1 set, hence processor 1.
        ASSERT_EQ(vmq->AllocateQueue(id, 0x2).status, NDIS_STATUS_SUCCESS) << id;
        const host::OidClient::Answer done = vmq->CompleteAllocation({id});
        ASSERT_EQ(done.status, NDIS_STATUS_SUCCESS);
        // The completion request can succeed while one queue in its array fails, so the status of
        // the array's element is checked beside that of the request.
        ASSERT_EQ(host::VmqScripts::CompletionOf(done, 0), NDIS_STATUS_SUCCESS);
    }

    // The handler's move of the filter, as the set path hands it over.
    NDIS_STATUS Move(ULONG filterId, ULONG destination)
    {
        // Calls the handler directly because the OID path answers STATUS_NOT_SUPPORTED for a move
        // without a NIC switch. The request points into bytes, so the vector has to live until the
        // call is over.
        std::vector<UCHAR> bytes = host::VmqScripts::MoveFilterParameters(filterId, destination);
        NDIS_OID_REQUEST request = oids->Make(NdisRequestSetInformation, OID_RECEIVE_FILTER_MOVE_FILTER, bytes.data(),
                                              static_cast<ULONG>(bytes.size()), {});
        // Starts as a failure so that a handler call that did not run cannot pass for a successful
        // move.
        NDIS_STATUS status = NDIS_STATUS_FAILURE;
        UINT read = 0;
        UINT needed = 0;
        host.CallOnNdisThread("move filter", [&] {
            status = Object()->VmdqOidHandler->HandleSetOid(&request, bytes.data(), static_cast<ULONG>(bytes.size()),
                                                            &read, &needed);
        });
        return status;
    }

    // Declared before vmq, which refers to it: members are destroyed in reverse order, so vmq goes
    // first even when a test ends before Finish.
    std::unique_ptr<host::OidClient> oids;
    std::unique_ptr<host::VmqScripts> vmq;
};

// With VLAN filtering off, a filter may not name a VLAN; with it on, a filter must have either the
// untagged flag or a VLAN id, not both and not neither. Each case is judged by the returned status
// and by the rule found in the switch, so a refused filter that still left a rule would fail.
TEST_F(VmQueueBench, TheFilterMatrixFollowsVmqVlanFiltering)
{
    struct Case {
        const char* name;
        int vlan;
        bool untagged;
        NDIS_STATUS off;  // "*VMQVlanFiltering" 0
        NDIS_STATUS on;   // "*VMQVlanFiltering" 1
    };
    const Case cases[] = {
        {"MAC alone", -1, false, NDIS_STATUS_SUCCESS, STATUS_INVALID_PARAMETER},
        {"MAC, untagged", -1, true, NDIS_STATUS_SUCCESS, NDIS_STATUS_SUCCESS},
        {"MAC, VLAN 5", 5, false, STATUS_INVALID_PARAMETER, NDIS_STATUS_SUCCESS},
        {"MAC, VLAN 5, untagged", 5, true, STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER},
        {"MAC, VLAN 0", 0, false, STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER},
        {"MAC, VLAN 4096", 4096, false, STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER},
    };
    // The keyword is set before the adapter initializes, so each value gets its own bring-up and
    // teardown.
    for (const std::uint32_t filtering : {0u, 1u}) {
        Bring({{"*VMQVlanFiltering", filtering}});
        MakeQueue(1);
        const std::uint16_t hw = Queue(1)->GetHwNumber();
        ULONG id = 10;
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << ", VLAN filtering " << filtering);
            const NDIS_STATUS expected = filtering != 0 ? c.on : c.off;
            // The id is raised before use, so the six cases run with 11 to 16 and no case can be
            // satisfied by an entry of an earlier one.
            EXPECT_EQ(vmq->SetFilter(Filter(1, ++id, kQueueMac, c.vlan, c.untagged)).status, expected);
            const std::optional<MacRule> rule = RuleOf(kQueueMac);
            EXPECT_EQ(rule.has_value(), expected == NDIS_STATUS_SUCCESS);
            if (rule.has_value()) {
                // The filter without a VLAN (-1) and the untagged one both show up in the switch
                // as VLAN 0; VLAN 5 stays 5.
                EXPECT_EQ(rule->vlan, c.vlan > 0 ? c.vlan : 0);
                EXPECT_EQ(rule->vsi, hw) << "to the queue's VSI";
            }
            // Runs for the refused filters too: clearing an id the queue does not hold is expected
            // to succeed.
            EXPECT_EQ(vmq->ClearFilter(1, id).status, NDIS_STATUS_SUCCESS);
            EXPECT_FALSE(RuleOf(kQueueMac).has_value());
            EXPECT_EQ(Queue(1)->m_filters->GetFilterCount(), 0u) << "no entry and no VLAN reference left";
        }
        EXPECT_EQ(vmq->FreeQueue(1).status, NDIS_STATUS_SUCCESS);
        Finish();
    }
}

// The free lasts the longer of 200 ms and the configured delay, not their sum: with 800 the upper
// bound is 850 ms, which 200 + 800 would exceed. Times are read from the simulation's clock, so
// the load of the test machine does not shift them.
TEST_F(VmQueueBench, AFreeTakesTwoHundredMillisecondsAndWaitsForTheConfiguredDelay)
{
    // Each pair is the keyword's value and the shortest time the free may take, both in
    // milliseconds.
    for (const auto& [delay, least] : {std::pair{0u, 200u}, std::pair{800u, 800u}}) {
        SCOPED_TRACE(testing::Message() << "MaxDelayInFreeVmqOID " << delay);
        Bring({{"MaxDelayInFreeVmqOID", delay}});
        MakeQueue(3);
        ASSERT_EQ(vmq->SetFilter(Filter(3, 30)).status, NDIS_STATUS_SUCCESS);
        sim::VTime start = host.Sim().Now();
        EXPECT_EQ(vmq->FreeQueue(3).status, STATUS_UNSUCCESSFUL) << "a queue with a filter";
        // The check for remaining filters has to come before the wait; a refusal after the wait
        // would take at least 200 ms.
        EXPECT_LT(host.Sim().Now() - start, 5 * sim::kNsPerMs) << "refused at once";
        EXPECT_NE(Queue(3), nullptr);
        ASSERT_EQ(vmq->ClearFilter(3, 30).status, NDIS_STATUS_SUCCESS);
        start = host.Sim().Now();
        EXPECT_EQ(vmq->FreeQueue(3).status, NDIS_STATUS_SUCCESS);
        const sim::VTime took = host.Sim().Now() - start;
        EXPECT_GE(took, least * sim::kNsPerMs);
        EXPECT_LT(took, (least + 50) * sim::kNsPerMs);
        EXPECT_EQ(Queue(3), nullptr) << "the VSI is gone";
        Finish();
    }
}

// The answer has three forms. Below 560 bytes the query fails and reports its full need; with room
// for one record but not for the two queues it succeeds with the header and zeros; with room for
// both it carries their records.
TEST_F(VmQueueBench, ThePrivateQueryAnswersTheQueuesOrItsNeedOrOnlyTheHeader)
{
    Bring();
    // No VM queue yet: a short buffer still needs the one record the
    // answer takes, not just the header.
    const host::OidClient::Answer none = oids->Query(kVmqInfoOid, 100);
    EXPECT_EQ(none.status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(none.bytesNeeded, 560u);
    MakeQueue(1);
    MakeQueue(2);
    // 8 + 1104 = 1112 bytes for two queues.
    const ULONG needed = 8 + 2 * 552;
    struct Case {
        ULONG length;
        NDIS_STATUS status;
        UINT written;
        UINT needed;
    };
    // At 560 bytes one record would fit, yet the answer holds no record at all. numVmQueues still
    // says 2, from which the caller can work out the 1112 bytes to ask for.
    for (const Case c : {Case{100, NDIS_STATUS_INVALID_LENGTH, 0, needed}, Case{560, NDIS_STATUS_SUCCESS, 560, 0},
                         Case{needed, NDIS_STATUS_SUCCESS, needed, 0}}) {
        SCOPED_TRACE(c.length);
        const host::OidClient::Answer a = oids->Query(kVmqInfoOid, c.length);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.bytesWritten, c.written);
        EXPECT_EQ(a.bytesNeeded, c.needed);
        if (a.status != NDIS_STATUS_SUCCESS) continue;
        ASSERT_GE(a.data.size(), 560u);
        VmqInfoHeader header;
        std::memcpy(&header, a.data.data(), sizeof header);
        EXPECT_EQ(header.numVmQueues, 2u);
        EXPECT_EQ(header.maxVPorts, Object()->SwitchMgmt->GetSwitchComp(0)->GetMaxNumVPorts());
        if (c.written == 560) {
            EXPECT_EQ(std::vector<UCHAR>(a.data.begin() + 8, a.data.begin() + 560), std::vector<UCHAR>(552, 0))
                << "only the header";
            continue;
        }
        // Record q is expected to describe queue q + 1, which relies on the queues having been
        // made in the order 1, 2.
        for (ULONG q = 0; q < 2; ++q) {
            VmqInfoRecord r;
            std::memcpy(&r, a.data.data() + 8 + q * 552, sizeof r);
            VirtualStationInterfaceData* vsi = Queue(q + 1);
            EXPECT_EQ(r.vsiIndex, vsi->GetIndex());
            EXPECT_EQ(r.firstRxQueueNumber, vsi->GetQueues()->GetFirstRxQueue()->m_hwQueueIndex);
            // The number of the lowest set bit in the affinity mask 0x2, not the mask itself.
            EXPECT_EQ(r.lowestProcessor, 1u);
            // Element 0 holds the name's length in bytes, so two UTF-16 characters give 4; the
            // text begins at element 2.
            EXPECT_EQ(r.vmName[0], 4u) << "\"vm\": 4 bytes";
            EXPECT_EQ(r.vmName[2], 'v');
        }
    }
    // 560 bytes the caller had filled: the header, and nothing left of the
    // caller's bytes after it.
    std::vector<UCHAR> filled(560, 0xEE);
    // Query takes just a length, so a buffer with known contents needs a request made by hand and
    // a direct call to the handler. A handler that reported 560 bytes but wrote 8 would leave 0xEE
    // in the tail.
    NDIS_OID_REQUEST request =
        oids->Make(NdisRequestQueryInformation, kVmqInfoOid, filled.data(), static_cast<ULONG>(filled.size()), {});
    UINT written = 0;
    UINT needs = 0;
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    host.CallOnNdisThread("query", [&] {
        status = Object()->VmdqOidHandler->HandleQueryOid(&request, filled.data(), static_cast<ULONG>(filled.size()),
                                                          &written, &needs);
    });
    EXPECT_EQ(status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(written, 560u);
    EXPECT_EQ(std::vector<UCHAR>(filled.begin() + 8, filled.end()), std::vector<UCHAR>(552, 0));
    EXPECT_EQ(vmq->FreeQueue(1).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(vmq->FreeQueue(2).status, NDIS_STATUS_SUCCESS);
    Finish();
}

// The switch refusing the queue's VSI: the VSI goes back and the queue is
// refused for want of resources; the next allocation takes the slot.
TEST_F(VmQueueBench, AQueueWhoseVsiTheSwitchRefusesIsReleased)
{
    Bring();
    // Both counts are taken before the fault, so the checks after it show that neither the VSI
    // table nor the switch component kept a share of the failed queue.
    const ULONG enabled = Table()->GetNumVsiEnabled();
    const ULONG vPorts = Object()->SwitchMgmt->GetSwitchComp(0)->GetNumVPorts();
    // Fails one command and no more; ClearAll then removes whatever is left of the fault, so the
    // allocation below runs against a healthy device.
    device::DeviceFaults::Of(host.Machine()).FailNext(device::faults::FirmwareOpcode(0x0210), 1);
    EXPECT_EQ(vmq->AllocateQueue(4, 0x2).status, STATUS_INSUFFICIENT_RESOURCES);
    device::DeviceFaults::Of(host.Machine()).ClearAll();
    EXPECT_EQ(Queue(4), nullptr);
    EXPECT_EQ(Table()->GetNumVsiEnabled(), enabled);
    EXPECT_EQ(Object()->SwitchMgmt->GetSwitchComp(0)->GetNumVPorts(), vPorts);
    MakeQueue(4);
    EXPECT_EQ(Queue(4)->GetIndex(), 1u) << "the slot was free again";
    EXPECT_EQ(vmq->FreeQueue(4).status, NDIS_STATUS_SUCCESS);
    Finish();
}

// Two kinds of refusal: a record of sound size with a bad id or value gets
// STATUS_INVALID_PARAMETER and a need of 0, while a record whose sizes do not fit its buffer gets
// NDIS_STATUS_INVALID_LENGTH and the need. The state of the main VSI is compared before and after,
// since an unknown id must not fall back to it.
TEST_F(VmQueueBench, UnknownIdsAndShortRecordsAreRefusedAndTheMainVsiIsUntouched)
{
    Bring();
    MakeQueue(1);
    ASSERT_EQ(vmq->SetFilter(Filter(1, 40)).status, NDIS_STATUS_SUCCESS);
    const ULONG mainFilters = Main()->m_filters->GetFilterCount();
    const std::uint16_t mainHw = Main()->GetHwNumber();
    std::vector<UCHAR> shortArray = host::VmqScripts::AllocationComplete({1});
    // Cuts the end off the array's one element, while the fields that describe the array still
    // promise it whole.
    shortArray.resize(shortArray.size() - 4);
    std::vector<UCHAR> farArray = host::VmqScripts::AllocationComplete({1});
    // An offset close to 2^32: adding 16 to 0xFFFFFFF0 in 32 bits wraps to 0 and would look in
    // range. The need cannot be expressed in a UINT, so it is expected to saturate at 0xFFFFFFFF.
    const ULONG farOffset = 0xFFFFFFF0;
    std::memcpy(farArray.data() + 8, &farOffset, 4);
    std::vector<UCHAR> manyFields = host::VmqScripts::FilterParameters(Filter(1, 41));
    // 0x40000000 fields of 56 bytes make 0xE00000000, whose low 32 bits are 0. Computed in 32 bits
    // the need would be the bare 44 bytes and the record would seem to fit, so the sum has to be
    // made in 64 bits and saturated.
    const ULONG fieldCount = 0x40000000;
    std::memcpy(manyFields.data() + 24, &fieldCount, 4);
    std::vector<UCHAR> bigHeader = host::VmqScripts::FreeQueueParameters(1);
    // Byte 2 is the low byte of the Size in the NDIS object header. The record now claims more
    // than its buffer holds, and the claim is what comes back as the need.
    bigHeader[2] = 200;
    struct Case {
        const char* name;
        // True sends the record as a method request, false as a set request.
        bool method;
        NDIS_OID oid;
        std::vector<UCHAR> bytes;
        NDIS_STATUS status;
        UINT bytesNeeded;
    };
    const Case cases[] = {
        {"free queue 0", false, OID_RECEIVE_FILTER_FREE_QUEUE, host::VmqScripts::FreeQueueParameters(0),
         STATUS_INVALID_PARAMETER, 0},
        {"free queue 7", false, OID_RECEIVE_FILTER_FREE_QUEUE, host::VmqScripts::FreeQueueParameters(7),
         STATUS_INVALID_PARAMETER, 0},
        {"free in 8 bytes",
         false,
         OID_RECEIVE_FILTER_FREE_QUEUE,
         {1, 1, 12, 0, 0, 0, 0, 0},
         NDIS_STATUS_INVALID_LENGTH,
         12},
        {"free whose header claims 200 bytes", false, OID_RECEIVE_FILTER_FREE_QUEUE, bigHeader,
         NDIS_STATUS_INVALID_LENGTH, 200},
        {"parameters of queue 7", false, OID_RECEIVE_FILTER_QUEUE_PARAMETERS,
         host::VmqScripts::QueueParameters(7, 0x1, 0, u"vm", 0,
                                           NDIS_RECEIVE_QUEUE_PARAMETERS_PROCESSOR_AFFINITY_CHANGED),
         STATUS_INVALID_PARAMETER, 0},
        {"a filter on queue 9", true, OID_RECEIVE_FILTER_SET_FILTER,
         host::VmqScripts::FilterParameters(Filter(9, 42, {0x02, 0, 0, 0, 0, 9})), STATUS_INVALID_PARAMETER, 0},
        {"a filter with 2^30 fields", true, OID_RECEIVE_FILTER_SET_FILTER, manyFields, NDIS_STATUS_INVALID_LENGTH,
         static_cast<UINT>(44 + 0x40000000ull * 56 > 0xFFFFFFFFull ? 0xFFFFFFFFu : 0)},
        {"allocation of queue 1 again", true, OID_RECEIVE_FILTER_ALLOCATE_QUEUE,
         host::VmqScripts::QueueParameters(1, 0x2), STATUS_INVALID_PARAMETER, 0},
        {"a queue without processors", true, OID_RECEIVE_FILTER_ALLOCATE_QUEUE, host::VmqScripts::QueueParameters(5, 0),
         STATUS_INVALID_PARAMETER, 0},
        {"a queue with a lookahead", true, OID_RECEIVE_FILTER_ALLOCATE_QUEUE,
         host::VmqScripts::QueueParameters(5, 0x2, 0, u"vm", 128), STATUS_INVALID_PARAMETER, 0},
        {"queue parameters in 1000 bytes", true, OID_RECEIVE_FILTER_ALLOCATE_QUEUE,
         Prefix(host::VmqScripts::QueueParameters(5, 0x2), 1000), NDIS_STATUS_INVALID_LENGTH, 1084},
        {"a short completion array", true, OID_RECEIVE_FILTER_QUEUE_ALLOCATION_COMPLETE, shortArray,
         NDIS_STATUS_INVALID_LENGTH, 36},
        {"a completion array far away", true, OID_RECEIVE_FILTER_QUEUE_ALLOCATION_COMPLETE, farArray,
         NDIS_STATUS_INVALID_LENGTH, static_cast<UINT>(0xFFFFFFFFu)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A method request also needs an output length; it is given the length of its input.
        const host::OidClient::Answer a =
            c.method ? oids->Method(c.oid, c.bytes, static_cast<ULONG>(c.bytes.size())) : oids->Set(c.oid, c.bytes);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.bytesNeeded, c.bytesNeeded);
    }
    // An allocation complete for a queue no one allocated.
    const host::OidClient::Answer done = vmq->CompleteAllocation({6});
    // The request as a whole succeeds even though its one queue is unknown; the refusal is in the
    // array's element.
    EXPECT_EQ(done.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(host::VmqScripts::CompletionOf(done, 0), STATUS_INVALID_PARAMETER);

    EXPECT_TRUE(Table()->IsVsiInUse(0));
    EXPECT_EQ(Main()->GetHwNumber(), mainHw);
    EXPECT_EQ(Main()->m_filters->GetFilterCount(), mainFilters) << "no filter went to the main VSI";
    // The main VSI and queue 1: none of the refused allocations, of queue 5 or of queue 1 again,
    // left a VSI enabled.
    EXPECT_EQ(Table()->GetNumVsiEnabled(), 2u);
    // The filter's id goes along because a queue that still has a filter refuses to be freed.
    ASSERT_EQ(vmq->DeleteQueue(1, {40}).status, NDIS_STATUS_SUCCESS);
    Finish();
}

TEST_F(VmQueueBench, AFilterMovesBetweenQueuesAndWithinOneVf)
{
    Bring();
    MakeQueue(1);
    MakeQueue(2);
    ASSERT_EQ(vmq->SetFilter(Filter(1, 50)).status, NDIS_STATUS_SUCCESS);
    // From NDIS 6.30 NDIS moves filters only between the vPorts of a NIC
    // switch; the handler's own moves, as that request hands them over.
    EXPECT_EQ(vmq->MoveFilter(50, 2).status, STATUS_NOT_SUPPORTED) << "no NIC switch";
    EXPECT_EQ(Move(50, 9), STATUS_INVALID_PARAMETER) << "to no queue";
    // The destination has to be looked up before the source lets go of the filter, or a failed
    // move would lose it.
    EXPECT_NE(Queue(1)->m_filters->FindFilterEntry(50), nullptr) << "the refused move left the filter";
    ASSERT_EQ(Move(50, 2), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Queue(1)->m_filters->GetFilterCount(), 0u) << "entry and VLAN reference left queue 1";
    EXPECT_NE(Queue(2)->m_filters->FindFilterEntry(50), nullptr);
    ASSERT_TRUE(RuleOf(kQueueMac).has_value());
    // The switch is checked as well as the tables: a move that changed just the driver's entries
    // would leave frames going to queue 1.
    EXPECT_EQ(RuleOf(kQueueMac)->vsi, Queue(2)->GetHwNumber());

    // A VF's VSI (vPort 5 of VF 3): a move from it to itself holds the VF's
    // mutex once. (SR-IOV is not in the driver: adding a VF's VSI reports
    // that nothing configures its vectors.)
    ExpectFailedChecks();
    ULONG vfIndex = 0;
    // An ASSERT inside the lambda leaves the lambda alone, not the test. With attached still
    // STATUS_PENDING in that case, the ASSERT after the call stops the test.
    NTSTATUS attached = STATUS_PENDING;
    host.CallOnNdisThread("VF VSI", [&] {
        const LONG taken = Table()->EnableVsi(1, 1, VsiType::Vf, 0);
        ASSERT_GT(taken, 0);
        vfIndex = static_cast<ULONG>(taken);
        // Vport id 5 is what lets the moves below name this VSI as their destination; no VM queue
        // of this test uses that id.
        Table()->SetVsiIds(vfIndex, 5, 3);
        attached = Table()->AttachVsiToSwitch(vfIndex);
        VsiFilterEntry e{};
        e.filterId = 60;
        e.isMac = 1;
        // With the other bytes zero the address is 02:00:00:00:00:60, distinct from kQueueMac, so
        // its rule does not collide with that of filter 50.
        e.mac[0] = 0x02;
        e.mac[5] = 0x60;
        VirtualStationInterfaceFilters* f = Table()->GetVsiByIndex(vfIndex)->m_filters;
        f->AddFilterEntry(&e);
        f->ApplyFilters();
        // The VLAN reference counts as an entry of its own, hence the 2 expected after the move.
        f->AddVlan(5, 0);
    });
    ASSERT_EQ(attached, STATUS_SUCCESS);
    // Source and destination are the same VSI, so taking its mutex for each of them would take it
    // twice on one thread. The count afterwards shows that the filter was neither lost nor
    // doubled.
    EXPECT_EQ(Move(60, 5), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Table()->GetVsiByIndex(vfIndex)->m_filters->GetFilterCount(), 2u) << "the filter and its VLAN";
    EXPECT_NE(Table()->GetVsiByIndex(vfIndex)->m_filters->FindFilterEntry(60), nullptr) << "still the VF's";
    EXPECT_EQ(Move(60, 2), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Table()->GetVsiByIndex(vfIndex)->m_filters->GetFilterCount(), 0u);
    EXPECT_NE(Queue(2)->m_filters->FindFilterEntry(60), nullptr);
    // This VSI was enabled by hand and has no queue id to free it by OID, so the test returns it
    // itself, after its filter has moved away.
    host.CallOnNdisThread("VF VSI gone", [&] { Table()->FreeVsi(vfIndex); });
    // Both filters have ended up on queue 2, so both ids are needed here, while queue 1 is empty
    // and can be freed as it is.
    EXPECT_EQ(vmq->DeleteQueue(2, {50, 60}).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(vmq->FreeQueue(1).status, NDIS_STATUS_SUCCESS);
    Finish();
}

TEST_F(VmQueueBench, AQueuesFramesReachItsReceiveQueueAndThePortsFramesTheDefaultQueue)
{
    Bring();
    host::ProtocolEdge& edge = host.Machine().State<host::ProtocolEdge>();
    // Received lists go straight back to the driver, so none is still out when Finish pauses the
    // adapter.
    edge.SetReturnPolicy(host::ProtocolEdge::ReturnPolicy::AtOnce);
    const host::VmqQueue q = vmq->CreateQueue(1, 0x2, Filter(1, 70));
    ASSERT_EQ(q.allocate.status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(q.filter.status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(q.completion, NDIS_STATUS_SUCCESS);
    // The port's own address, read from the firmware model; it belongs to the main VSI, whose
    // frames are reported with queue id 0.
    const device::wire::MacAddress port = Fw().State(0).lanAddress;
    struct Case {
        const char* name;
        device::wire::MacAddress destination;
        unsigned queue;
    };
    device::wire::MacAddress queueMac;
    std::memcpy(queueMac.data(), kQueueMac.data(), 6);
    for (const Case& c : {Case{"to the queue's MAC", queueMac, 1}, Case{"to the port's MAC", port, 0}}) {
        SCOPED_TRACE(c.name);
        const std::size_t before = edge.Received().size();
        device::wire::FrameSpec spec;
        spec.destination = c.destination;
        spec.transport = device::wire::FrameSpec::Transport::Udp;
        spec.payload = 64;
        host.Device().Port(0).Arrive(device::wire::BuildFrame(spec));
        host.Sim().RunFor(50 * sim::kNsPerMs);
        // Exactly one more list: the frame was neither dropped nor delivered on both queues.
        ASSERT_EQ(edge.Received().size(), before + 1);
        const host::ReceivedList& list = edge.Received().back();
        // The queue id is the upper half of the 32-bit filtering info; 0x00010000 gives queue 1.
        EXPECT_EQ((list.filteringInfo >> 16) & 0xFFFF, c.queue) << "the list's queue id";
        EXPECT_EQ(std::memcmp(list.frame.data(), c.destination.data(), 6), 0);
    }
    EXPECT_EQ(vmq->DeleteQueue(1, {70}).status, NDIS_STATUS_SUCCESS);
    Finish();
}

// VM queues and the NIC switch take turns on the function: each mode holds
// while it has a user (a VM queue, the switch) and is left when the last one
// goes, or when the request that would have made the first fails, so the
// other may follow; both orders, with a PF vPort's frames reaching its
// receive queue.
TEST_F(VmQueueBench, VmQueuesAndTheNicSwitchTakeTurnsOnTheFunction)
{
    Bring();
    host::NicSwitchScripts nic(*oids);
    host::NicSwitchScripts::Switch sw;
    // The default vPort asks for as many queue pairs as the main VSI already has.
    sw.defaultVPortQueuePairs = Main()->GetQueues()->GetNumQueuePairs();
    host::NicSwitchScripts::VPort v;
    v.id = 5;
    v.processors = 0x2;
    QueuePairMgmt* pairs = Object()->QueuePairMgmt;
    // Reads the mode anew at each call, as it changes with nearly every step below.
    auto mode = [&] { return pairs->GetPfVirtualizationMode(); };
    // Each refusal of the other mode is the failed check of its change.
    ExpectFailedChecks();

    // A refused allocation leaves no mode behind.
    EXPECT_EQ(vmq->AllocateQueue(1, 0).status, STATUS_INVALID_PARAMETER) << "no processor";
    EXPECT_EQ(mode(), PfVirtMode::Unknown);
    // VM queues first: the switch waits for the last one's free.
    MakeQueue(1);
    MakeQueue(2);
    EXPECT_EQ(mode(), PfVirtMode::Vmq);
    EXPECT_EQ(nic.CreateSwitch(sw).status, STATUS_NOT_SUPPORTED) << "beside VM queues";
    EXPECT_EQ(vmq->FreeQueue(1).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(mode(), PfVirtMode::Vmq) << "queue 2 still runs";
    EXPECT_EQ(nic.CreateSwitch(sw).status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(vmq->FreeQueue(2).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(mode(), PfVirtMode::Unknown);

    // Then the switch with a PF vPort: VM queues wait for its deletion.
    host::NicSwitchScripts::Switch tooMany = sw;
    // Far more VFs than the switch can have, so the request fails on its parameters and not on the
    // mode.
    tooMany.numVfs = 1000;
    EXPECT_EQ(nic.CreateSwitch(tooMany).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(mode(), PfVirtMode::Unknown) << "a refused switch leaves no mode behind";
    for (const host::OidClient::Answer& answer : nic.BringUpSwitchWithPfVPort(sw, v)) {
        ASSERT_EQ(answer.status, NDIS_STATUS_SUCCESS);
    }
    EXPECT_EQ(mode(), PfVirtMode::Sriov);
    EXPECT_EQ(vmq->AllocateQueue(3, 0x2).status, STATUS_NOT_SUPPORTED) << "beside the switch";
    VirtualStationInterfaceData* vPort = Queue(5);
    ASSERT_NE(vPort, nullptr);
    // Under the NIC switch a filter names its target by vPort id, so the queue id stays 0 and
    // vPortId is set on top of what Filter fills in.
    host::VmqFilterSpec f = Filter(0, 80);
    f.vPortId = 5;
    ASSERT_EQ(vmq->SetFilter(f).status, NDIS_STATUS_SUCCESS);
    const std::optional<MacRule> rule = RuleOf(kQueueMac);
    ASSERT_TRUE(rule.has_value());
    EXPECT_EQ(rule->vsi, vPort->GetHwNumber()) << "to the vPort's VSI";
    host::ProtocolEdge& edge = host.Machine().State<host::ProtocolEdge>();
    edge.SetReturnPolicy(host::ProtocolEdge::ReturnPolicy::AtOnce);
    const std::size_t before = edge.Received().size();
    const ReceiveData* vPortRx = vPort->GetQueues()->GetRxQueueAt(0);
    ASSERT_NE(vPortRx, nullptr);
    // Taken before the frame arrives. The list's vPort id alone would not show which receive queue
    // took the frame; this counter rising by one does.
    const ULONG64 delivered = vPortRx->m_statistics.unicastPackets;
    device::wire::FrameSpec spec;
    std::memcpy(spec.destination.data(), kQueueMac.data(), 6);
    spec.transport = device::wire::FrameSpec::Transport::Udp;
    spec.payload = 64;
    host.Device().Port(0).Arrive(device::wire::BuildFrame(spec));
    host.Sim().RunFor(50 * sim::kNsPerMs);
    ASSERT_EQ(edge.Received().size(), before + 1);
    EXPECT_EQ(std::memcmp(edge.Received().back().frame.data(), kQueueMac.data(), 6), 0);
    EXPECT_EQ((edge.Received().back().filteringInfo >> 16) & 0xFFFF, 5u) << "the list's vPort id";
    EXPECT_EQ(vPortRx->m_statistics.unicastPackets, delivered + 1) << "on the vPort's receive queue";
    EXPECT_EQ(vmq->ClearFilter(0, 80).status, NDIS_STATUS_SUCCESS);
    for (const host::OidClient::Answer& answer : nic.TearDown({5})) {
        EXPECT_EQ(answer.status, NDIS_STATUS_SUCCESS);
    }
    EXPECT_EQ(mode(), PfVirtMode::Unknown);
    // The mode is free again after the teardown, so VM queues can follow the switch as the switch
    // followed them.
    MakeQueue(3);
    EXPECT_EQ(mode(), PfVirtMode::Vmq);
    EXPECT_EQ(vmq->FreeQueue(3).status, NDIS_STATUS_SUCCESS);
    // The refusals are found by the text of the failed check, so a change to that expression in
    // the driver has to be made in the search string too.
    std::size_t refusals = 0;
    for (const std::string& line : FailedChecks(host.Machine()))
        refusals += line.find("m_pfVirtualizationMode == PfVirtMode::Unknown") != std::string::npos ? 1 : 0;
    EXPECT_EQ(refusals, 3u) << "two switches beside VM queues, one queue beside the switch";
    EXPECT_EQ(FailedChecks(host.Machine()).size(), refusals) << "nothing else failed";
    Finish();
}

// The send path's queue under VM queues: a list whose filtering names a VM
// queue's vPort goes to that queue's transmit queue; an unknown vPort, and
// the vPort of a freed queue, to one of the main VSI's.
TEST_F(VmQueueBench, ASendNamingAVmQueuesVPortTakesItsTransmitQueue)
{
    Bring();
    MakeQueue(1);
    MakeQueue(2);
    // The smallest Ethernet frame without its checksum. Nothing is sent: the test asks for the
    // choice of queue, and the descriptors around the frame are built by hand on the stack.
    std::vector<UCHAR> frame(60, 0x5A);
    MDL mdl{};
    mdl.Size = sizeof(MDL);
    // With this flag and MappedSystemVa set, code that asks for the MDL's system address gets the
    // pointer as it stands and maps no pages.
    mdl.MdlFlags = MDL_SOURCE_IS_NONPAGED_POOL;
    mdl.StartVa = PAGE_ALIGN(frame.data());
    mdl.ByteOffset = BYTE_OFFSET(frame.data());
    mdl.ByteCount = static_cast<ULONG>(frame.size());
    mdl.MappedSystemVa = frame.data();
    NET_BUFFER nb{};
    nb.MdlChain = &mdl;
    nb.CurrentMdl = &mdl;
    nb.DataLength = static_cast<ULONG>(frame.size());
    NET_BUFFER_LIST nbl{};
    nbl.FirstNetBuffer = &nb;
    auto select = [&](USHORT vPortId) {
        NDIS_NET_BUFFER_LIST_FILTERING_INFO filtering;
        // Clears the whole union first, so the bits beside the vPort id are zero and not leftovers
        // from the stack.
        filtering.Value = NULL;
        filtering.FilteringInfo.VPortId = vPortId;
        NET_BUFFER_LIST_INFO(&nbl, NetBufferListFilteringInfo) = filtering.Value;
        ULONG chosen = 0xFFFF;
        host.CallOnNdisThread("select", [&] { chosen = Object()->Transmit->SelectTxQueue(&nb, &nbl); });
        return chosen;
    };
    auto ownerOf = [&](ULONG index) {
        TxQ* q = Object()->QueuePairMgmt->GetTxQueue(index);
        // An index without a queue gives a null owner, which fails the comparison instead of being
        // dereferenced.
        return q != nullptr ? q->m_owningVsi : nullptr;
    };
    for (const ULONG id : {1u, 2u}) {
        const ULONG chosen = select(static_cast<USHORT>(id));
        // Checked by index and by owner, since either alone could agree while the tables of the
        // VSI and of the queue pairs differ.
        EXPECT_EQ(static_cast<LONG>(chosen), Queue(id)->GetQueues()->GetFirstTxQueueIndex()) << "queue " << id;
        EXPECT_EQ(ownerOf(chosen), Queue(id));
    }
    // Just the owner is checked from here on, because the main VSI may pick among several transmit
    // queues.
    EXPECT_EQ(ownerOf(select(0)), Main()) << "the default vPort";
    EXPECT_EQ(ownerOf(select(9)), Main()) << "an unknown vPort";
    EXPECT_EQ(vmq->FreeQueue(2).status, NDIS_STATUS_SUCCESS);
    // Id 2 worked a moment ago, so this shows that the free also ended the lookup by vPort id;
    // queue 1 beside it must keep its own transmit queue.
    EXPECT_EQ(ownerOf(select(2)), Main()) << "a freed queue's vPort";
    EXPECT_EQ(ownerOf(select(1)), Queue(1));
    EXPECT_EQ(vmq->FreeQueue(1).status, NDIS_STATUS_SUCCESS);
    Finish();
}

}  // namespace

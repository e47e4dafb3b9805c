// The adapter through the simulated host, as NDIS drives it: InitializeEx on
// a device that PnP prepared creates the adapter and registers it as NDIS's
// adapter context; Restart and Pause; OID requests of every type through the
// regular, direct and synchronous handlers; sends; surprise removal; Halt
// destroys the adapter; unload leaves nothing behind.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "AdapterBench.h"
#include "AdapterStateMachine.h"
#include "DriverGlobals.h"
#include "KorvuMessages.h"
#include "Products/AdapterContextQel.h"
#include "host/AdapterDemo.h"
#include "host/AdapterDriver.h"
#include "host/NdisHost.h"
#include "host/PnpManager.h"
#include "ndis/AdapterRecords.h"
#include "sim/Sinks.h"

namespace {

// The number of ports becomes the number of functions on the simulated device. Tests of this class
// run with one, and a derived fixture passes another number through the constructor.
class AdapterLifecycleTest : public AdapterBench {
protected:
    explicit AdapterLifecycleTest(unsigned ports = 1) : AdapterBench(Options(ports)) {}

    // It is static because its result is needed to construct the base class, before any member of
    // this object exists.
    static host::HostOptions Options(unsigned ports)
    {
        host::HostOptions options;
        options.devices[0].functions = static_cast<std::uint8_t>(ports);
        return options;
    }

    // Loads the driver and prepares and initialises every function.
    void Bring()
    {
        Prepare();
        // The bench's own adapter is function 0 and gets interface index 7. The loop starts at 1
        // and adds the same 7, so function 1 gets 8.
        ASSERT_EQ(adapter->Initialize(7), NDIS_STATUS_SUCCESS);
        for (std::size_t f = 1; f < host.Device().FunctionCount(); ++f) {
            PrepareFunction(f);
            ASSERT_EQ(Adapter(f).Initialize(static_cast<NET_IFINDEX>(f + 7)), NDIS_STATUS_SUCCESS);
        }
    }
};

TEST_F(AdapterLifecycleTest, InitializeRegistersTheAdapterAndHaltDestroysIt) {
    Bring();
    // The reference takes the name of the member it refers to, so this-> is needed; without it the
    // new name would be bound to itself.
    host::AdapterDriver& adapter = *this->adapter;
    const sim::AdapterRecord* record = adapter.Record();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->attributeFlags, 0x141u) << "hardware device, bus master, no pause on suspend";
    EXPECT_EQ(record->interfaceType, NdisInterfacePci);
    AdapterContextQel* object = Object();
    EXPECT_EQ(object->m_ifIndex, 7u);
    EXPECT_EQ(object->State->m_ndisState, static_cast<ULONG>(NdisState::Paused));
    EXPECT_EQ(object->m_deviceResourceContext, pnp->AddDeviceContext());
    // The links are circular and this is the only adapter, so the head points straight at the
    // adapter's own entry.
    EXPECT_EQ(g_driverGlobals.adapterList.Flink, &object->m_adapterListEntry.links);
    // Both component pools hold exactly the components InitializeEx made.
    EXPECT_TRUE(object->m_classPoolLocal->IsEmpty());
    // IsEmpty holds together with a count of 36, so it does not mean that the pool has no objects.
    EXPECT_EQ(object->m_classPoolLocal->GetObjectCount(), AdapterContextQel::kProductComponentCount);
    // The number is written out beside the constant, so that a change to the constant fails here
    // until the new count has been confirmed.
    EXPECT_EQ(object->m_classPoolLocal->GetObjectCount(), 36u);
    EXPECT_TRUE(object->ClassPool->IsEmpty());
    EXPECT_EQ(object->ClassPool->GetObjectCount(), 16u);

    EXPECT_EQ(adapter.Restart(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(object->State->m_ndisState, static_cast<ULONG>(NdisState::Running));
    EXPECT_EQ(adapter.Pause(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(object->State->m_ndisState, static_cast<ULONG>(NdisState::Paused));

    // The adapter was paused just above, as NDIS requires before a halt.
    adapter.Halt();
    EXPECT_TRUE(IsListEmpty(&g_driverGlobals.adapterList)) << "the adapter object is gone";
    TakeDown();
}

TEST_F(AdapterLifecycleTest, OidRequestsOfEveryTypeAndPathReachTheRequestComponent) {
    Bring();
    host::AdapterDriver& adapter = *this->adapter;
    ASSERT_EQ(adapter.Restart(), NDIS_STATUS_SUCCESS);
    using Path = host::AdapterDriver::OidPath;
    // Each row gives the request type, the handler it goes through, whether it is sent at dispatch
    // level and the status expected back.
    struct Case {
        NDIS_REQUEST_TYPE type;
        Path path;
        bool atDispatch;
        NDIS_STATUS status;
    } cases[] = {
        // An OID no handler serves yet: the component answers it
        // NDIS_STATUS_INVALID_OID on every path; a type it does not serve is
        // invalid data.
        {NdisRequestQueryInformation, Path::Regular, false, NDIS_STATUS_INVALID_OID},
        {NdisRequestQueryStatistics, Path::Regular, false, NDIS_STATUS_INVALID_OID},
        {NdisRequestSetInformation, Path::Regular, false, NDIS_STATUS_INVALID_OID},
        {NdisRequestMethod, Path::Regular, false, NDIS_STATUS_INVALID_OID},
        {NdisRequestSetInformation, Path::Direct, true, NDIS_STATUS_INVALID_OID},
        {NdisRequestMethod, Path::Synchronous, true, NDIS_STATUS_INVALID_OID},
        {NdisRequestTransferData, Path::Regular, false, NDIS_STATUS_INVALID_DATA},
    };
    for (const Case& c : cases) {
        // Every row gets a fresh value and request, with the same OID and a four-byte buffer, so a
        // different answer can come only from the type, the path or the level.
        ULONG value = 1;
        NDIS_OID_REQUEST request = host::AdapterDriver::MakeRequest(c.type, 0xFF0201EA, &value, sizeof value);
        EXPECT_EQ(adapter.Oid(request, c.path, c.atDispatch), c.status) << "type " << c.type;
    }
    // A refused request must be completed as well; one that was not would still be counted as
    // pending here.
    EXPECT_EQ(host.Machine().State<sim::AdapterRecords>().PendingOidCount(), 0u);
    EXPECT_EQ(adapter.Pause(), NDIS_STATUS_SUCCESS);
    TakeDown();
}

TEST_F(AdapterLifecycleTest, SendsAreHandedBackAndSurpriseRemovalStopsTheAdapter) {
    Bring();
    host::AdapterDriver& adapter = *this->adapter;
    ASSERT_EQ(adapter.Restart(), NDIS_STATUS_SUCCESS);
    AdapterContextQel* object = Object();
    object->State->m_adapterState = AdapterState::Running;

    // With the link down the send gate hands every list back, each once.
    object->m_linkStateLock.Lock();
    object->m_linkState.mediaState = LinkStateRecord::kMediaDisconnected;
    object->m_linkStateLock.Unlock();
    // Both lists start zeroed, so the Next of the second is null and ends the chain of two.
    NET_BUFFER_LIST lists[2] = {};
    lists[0].Next = &lists[1];
    sim::AdapterRecords& records = host.Machine().State<sim::AdapterRecords>();
    // The host must know the lists as outstanding before the driver can hand them back; the count
    // checked below then falls from 2 to 0.
    records.AddOutstandingSends(&lists[0]);
    const auto& send = host.Driver().Registration().characteristics.SendNetBufferListsHandler;
    // The handler is called as the driver registered it, on an NDIS thread, with the adapter's
    // context, port 0 and no send flags.
    host.CallOnNdisThread("SendNetBufferLists", [&] { send(adapter.Context(), &lists[0], 0, 0); });
    const std::vector<sim::CompletedSend> completed = records.TakeCompletedSends();
    // This stops the test before the two elements are read if a list was lost or completed twice.
    ASSERT_EQ(completed.size(), 2u);
    EXPECT_EQ(completed[0].status, NDIS_STATUS_MEDIA_DISCONNECTED);
    EXPECT_EQ(completed[1].status, NDIS_STATUS_MEDIA_DISCONNECTED);
    EXPECT_EQ(records.OutstandingSendCount(), 0u);

    adapter.SurpriseRemove();
    // Removal ends in a state of its own, Removed, not in Stopped. It writes the removed message
    // and then the stopped one, without waiting for a halt.
    EXPECT_EQ(object->State->m_adapterState, static_cast<ULONG>(AdapterState::Removed));
    // After the bring-up's package and etrack reports.
    EXPECT_EQ(EventIds(), (std::vector<ULONG>{0x60040058u, 0x60040040u, static_cast<ULONG>(EVENT_DRIVER_STARTED),
                                              static_cast<ULONG>(EVENT_ADAPTER_REMOVED),
                                              static_cast<ULONG>(EVENT_DRIVER_STOPPED)}));
    EXPECT_EQ(adapter.Pause(), NDIS_STATUS_SUCCESS);
    TakeDown();
}

// The same fixture with two functions on one device, so that two adapters are alive at the same
// time.
class TwoPortLifecycleTest : public AdapterLifecycleTest {
protected:
    TwoPortLifecycleTest() : AdapterLifecycleTest(2) {}
};

TEST_F(TwoPortLifecycleTest, BothAdaptersOfTheDeviceAreOnTheList) {
    Bring();
    std::vector<AdapterContext*> listed;
    // The walk ends when it comes back to the head, so an empty list gives no entries.
    for (LIST_ENTRY* e = g_driverGlobals.adapterList.Flink; e != &g_driverGlobals.adapterList; e = e->Flink)
        listed.push_back(AdapterContext::FromListEntry(e));
    // Function 1 was initialised last and comes first: new adapters go in at the head of the list.
    EXPECT_EQ(listed, (std::vector<AdapterContext*>{Object(1), Object(0)}));
    EXPECT_EQ(Object(0)->m_deviceResourceContext == Object(1)->m_deviceResourceContext, false)
        << "each function is a device of its own";
    adapter->Halt();
    // The walk is repeated from the head, since the pointer kept for function 0 now refers to an
    // adapter that is gone. Function 1 must remain linked.
    listed.clear();
    for (LIST_ENTRY* e = g_driverGlobals.adapterList.Flink; e != &g_driverGlobals.adapterList; e = e->Flink)
        listed.push_back(AdapterContext::FromListEntry(e));
    EXPECT_EQ(listed, (std::vector<AdapterContext*>{Object(1)}));
    TakeDown();
}

// The demo sees each adapter from outside: what NDIS registered, the
// device's side of the bring-up and the function's VSI in the model's switch.
TEST(AdapterDemo, ShowsEachAdapterFromOutsideAndLeavesNothingBehind)
{
    // The demo hands its output over line by line, and the lines are collected here to be searched
    // afterwards.
    std::vector<std::string> lines;
    EXPECT_EQ(host::RunAdapterDemo({}, [&](const std::string& line) { lines.push_back(line); }), 0);
    std::string all;
    // Each line gets its newline back, so a text below that ends in one must also end its line:
    // "NDIS: 2" cannot match a count of 20.
    for (const std::string& line : lines) all += line + "\n";
    for (const char* line :
         {"  registered with NDIS: attribute flags 0x141, interface type 5", "  link up, 2 ports on the device",
          "  in the model's switch: VSI 0 of type 2, queue map from pair 0 for 1 pairs",
          "  in the model's switch: VSI 1 of type 2, queue map from pair 0 for 1 pairs",
          "lookup table option 2; 1 receive queue(s) enabled\n", "adapters registered with NDIS: 2\n",
          "03:00.1 surprise removal: ", "adapters registered with NDIS after halt: 0\n", "0 block(s) leaked"})
        EXPECT_NE(all.find(line), std::string::npos) << line << "\n" << all;
    // The demo must not print this word anywhere; the whole output is shown if it does.
    EXPECT_EQ(all.find("unexpected"), std::string::npos) << all;
}

}  // namespace

// NDIS's interrupt services of a miniport: the registration of its
// interrupt handlers (the connection of the device's grant, see
// InterruptConnections.h), the message affinities, and the MSI-X table
// configuration that re-points a table entry at one of the granted messages.
#include <ndis.h>

#include "kernel/VectorLockWatch.h"
#include "memory/CallChecks.h"
#include "ndis/MiniportHandle.h"
#include "ndis/InterruptConnections.h"
#include "ndis/MsixTableConfig.h"
#include "sim/FaultPlan.h"

using namespace sim;

NDIS_STATUS NdisMConfigMSIXTableEntry(NDIS_HANDLE NdisMiniportHandle,
                                      PNDIS_MSIX_CONFIG_PARAMETERS MsixConfigParameters)
{
    CheckIrql("NdisMConfigMSIXTableEntry", kDispatchLevel);
    if (MiniportHandle::From(NdisMiniportHandle) == nullptr || MsixConfigParameters == nullptr) {
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    const NDIS_OBJECT_HEADER& header = MsixConfigParameters->Header;
    if (header.Type != NDIS_OBJECT_TYPE_DEFAULT || header.Revision < NDIS_MSIX_CONFIG_PARAMETERS_REVISION_1 ||
        header.Size < NDIS_SIZEOF_MSIX_CONFIG_PARAMETERS_REVISION_1 ||
        MsixConfigParameters->ConfigOperation >= NdisMSIXTableConfigMax) {
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    if (ShouldFail("call:NdisMConfigMSIXTableEntry")) return NDIS_STATUS_FAILURE;
    MsixTableConfig& config = CurrentMachine().State<MsixTableConfig>();
    const std::uint32_t entry = MsixConfigParameters->TableEntry;
    const std::uint32_t message = MsixConfigParameters->MessageNumber;
    // Recorded before the operation and message are looked at, so the log also holds operations
    // that change nothing here and moves refused below.
    config.calls.push_back({NdisMiniportHandle, static_cast<std::uint32_t>(MsixConfigParameters->ConfigOperation),
                            entry, message});
    // Only setting an entry alters the mapping; the other operations succeed once they are logged.
    if (MsixConfigParameters->ConfigOperation != NdisMSIXTableConfigSetTableEntry) return NDIS_STATUS_SUCCESS;
    auto granted = config.grantedMessages.find(NdisMiniportHandle);
    // Messages count from zero, so with four granted the highest is 3. A device without a recorded
    // number of messages is not range checked.
    if (granted != config.grantedMessages.end() && message >= granted->second) return NDIS_STATUS_INVALID_PARAMETER;
    // Has to be read before the entry is overwritten below, or the move check would compare the
    // new message with itself. A negative result means there is no earlier message to check
    // against.
    const std::int64_t before = config.MessageOf(NdisMiniportHandle, entry);
    InterruptConnections& connections = CurrentMachine().State<InterruptConnections>();
    if (before >= 0 && static_cast<std::uint32_t>(before) != message)
        connections.CheckTableEntryMove(NdisMiniportHandle, entry, static_cast<std::uint32_t>(before), message);
    config.entries[NdisMiniportHandle][entry] = message;
    if (config.repoint) config.repoint(NdisMiniportHandle, entry, message);
    // Comes after the mapping is stored and passes the move on to the device's grant, which
    // supplies the address and data of the message.
    connections.Repoint(NdisMiniportHandle, entry, message);
    return NDIS_STATUS_SUCCESS;
}

// ---------------------------------------------------------------- interrupt registration

// The system's object for one connected message.
struct _KINTERRUPT {
    // Filled from the granted message's processor at registration and read back by
    // IoGetAffinityInterrupt.
    GROUP_AFFINITY affinity;
    std::uint32_t message;
};

namespace sim {

namespace {

// The DPC NDIS keeps for one message on one processor.
struct MessageDpc {
    // The DPC gets the address of this structure as its context, so the structure must stay in
    // place while the DPC can be queued; the connection holds it by pointer for that reason.
    KDPC dpc;
    InterruptConnections::Connection* connection;
    std::uint32_t message;
};

// Declared ahead because QueueMessageDpc needs its address, while its body needs the complete
// Connection.
VOID RunMessageDpc(PKDPC dpc, PVOID context, PVOID, PVOID);

}  // namespace

// One registered interrupt of a miniport. Its address serves as the NDIS interrupt handle, and it
// owns the memory the driver sees through the message table, so it has to stay put from Register
// until Deregister destroys it.
struct InterruptConnections::Connection {
    InterruptConnections* owner = nullptr;
    const void* handle = nullptr;
    NDIS_HANDLE context = nullptr;
    NDIS_MINIPORT_INTERRUPT_CHARACTERISTICS handlers{};
    bool messageBased = false;
    // Cleared as the first step of Deregister; interrupts and DPCs that begin later see it and do
    // not call the driver.
    bool connected = false;
    std::uint32_t messages = 0;
    // Message table entries hold raw pointers to these objects, so both must live equally long.
    std::vector<std::unique_ptr<_KINTERRUPT>> objects;
    std::vector<std::uint8_t> table;  // the IO_INTERRUPT_MESSAGE_INFO handed to the miniport
    std::map<std::uint64_t, std::unique_ptr<MessageDpc>> dpcs;  // message << 32 | processor
    // Handler calls in progress. Deregister waits for this count and the next to reach zero before
    // it frees the connection.
    int activeIsrs = 0;
    int activeDpcs = 0;
    bool live = false;  // an ISR ran: the first mapping is over
};

namespace {

// The message DPC running on this thread, if any.
struct RunningDpc {
    // Set by RunMessageDpc around the driver's handler and compared in CheckTableEntryMove, which
    // thereby knows whether a table entry is moved from within the right DPC.
    const InterruptConnections::Connection* connection = nullptr;
    std::uint32_t message = 0;
};
// Kept per thread because DPCs of several messages can run at the same time.
thread_local RunningDpc t_runningDpc;

// The one table entry the message serves; -1 when none or several.
std::int64_t EntryOfMessage(const void* handle, std::uint32_t message)
{
    const MsixTableConfig& config = CurrentMachine().State<MsixTableConfig>();
    auto device = config.entries.find(handle);
    if (device == config.entries.end()) return -1;
    std::int64_t found = -1;
    // All entries are searched so that a second match is noticed. With entries 0 and 1 both on
    // message 2 the answer is -1; with only entry 1 on it the answer is 1.
    for (const auto& [entry, m] : device->second) {
        if (m != message) continue;
        if (found >= 0) return -1;
        found = entry;
    }
    return found;
}

}  // namespace

namespace {

void QueueMessageDpc(InterruptConnections::Connection* c, std::uint32_t message, std::uint32_t processor,
                     InterruptConnections::Counts& counts)
{
    // Message and processor share one key: message 2 on processor 5 is 0x0000000200000005. One
    // message can thus have a DPC queued on several processors at once.
    std::unique_ptr<MessageDpc>& slot = c->dpcs[(std::uint64_t(message) << 32) | processor];
    // Created at first use and then kept, since a DPC that may be queued must not be initialised
    // again.
    if (!slot) {
        slot = std::make_unique<MessageDpc>();
        KeInitializeDpc(&slot->dpc, RunMessageDpc, slot.get());
        PROCESSOR_NUMBER number{};
        // If the index names no processor, the DPC is left without a target.
        if (KeGetProcessorNumberFromIndex(processor, &number) == STATUS_SUCCESS)
            KeSetTargetProcessorDpcEx(&slot->dpc, &number);
        slot->connection = c;
        slot->message = message;
    }
    // KeInsertQueueDpc returns FALSE for a DPC that is already queued, so interrupts arriving
    // before it runs are merged and only the first is counted.
    if (KeInsertQueueDpc(&slot->dpc, nullptr, nullptr)) ++counts.dpcsQueued;
}

VOID RunMessageDpc(PKDPC dpc, PVOID context, PVOID, PVOID)
{
    auto* slot = static_cast<MessageDpc*>(context);
    InterruptConnections::Connection* c = slot->connection;
    // A DPC can start after Deregister has cleared the flag; the driver's handler must not be
    // called then.
    if (!c->connected) return;
    ++c->activeDpcs;
    InterruptConnections::Counts& counts = c->owner->MutableCounts(c->handle, slot->message);
    ++counts.dpcRuns;
    NDIS_RECEIVE_THROTTLE_PARAMETERS throttle{};
    // The limit is read at each run, so a change to it takes effect with the next DPC. The handler
    // sets MoreNblsPending when it stopped early and wants another run.
    throttle.MaxNblsToIndicate = c->owner->maxNblsToIndicate;
    throttle.MoreNblsPending = 0;
    // The earlier value is put back afterwards, so a DPC run nested on the same thread does not
    // erase the record of the outer one.
    const RunningDpc outer = t_runningDpc;
    t_runningDpc = RunningDpc{c, slot->message};
    if (c->messageBased) {
        const std::int64_t entry = EntryOfMessage(c->handle, slot->message);
        // The lock watch works by table entry, so the DPC is announced only when exactly one entry
        // serves the message.
        if (entry >= 0) vector_locks::BeginDpc(c->handle, static_cast<std::uint32_t>(entry));
        c->handlers.MessageInterruptDpcHandler(c->context, slot->message, nullptr, &throttle, nullptr);
        vector_locks::EndDpc();
    } else {
        c->handlers.InterruptDpcHandler(c->context, nullptr, &throttle, nullptr);
    }
    t_runningDpc = outer;
    --c->activeDpcs;
    // Queues the same DPC again for the receive work left over. If an interrupt has queued it in
    // the meantime, the insertion returns FALSE and no repeat is counted.
    if (throttle.MoreNblsPending && c->connected && KeInsertQueueDpc(dpc, nullptr, nullptr)) ++counts.dpcRepeats;
}

}  // namespace

InterruptConnections::InterruptConnections(Machine& machine) : m_machine(machine) {}
// Defined here because destroying the stored connections needs the complete Connection type, which
// only this source file has.
InterruptConnections::~InterruptConnections() = default;

// A second grant for the same handle replaces the first. Register requires a grant, so this has to
// come before the driver registers its interrupt.
void InterruptConnections::Grant(const void* handle, InterruptGrant grant) { m_grants[handle] = std::move(grant); }

void InterruptConnections::Revoke(const void* handle)
{
    if (m_connections.count(handle) != 0)
        Report(Rule::Other, "RemoveDevice", "the device's interrupt is still registered");
    // The grant goes even if the interrupt is still registered; a later Deregister then finds no
    // grant and skips the disconnect callback.
    m_grants.erase(handle);
}

// The result points at the stored grant and must not be kept past Revoke.
const InterruptGrant* InterruptConnections::GrantOf(const void* handle) const
{
    auto it = m_grants.find(handle);
    return it == m_grants.end() ? nullptr : &it->second;
}

// False when nothing is registered and also while Deregister is still waiting for running
// handlers.
bool InterruptConnections::Connected(const void* handle) const
{
    auto it = m_connections.find(handle);
    return it != m_connections.end() && it->second->connected;
}

// Registrations minus deregistrations, so a driver that balanced its calls leaves 0.
int InterruptConnections::Registrations(const void* handle) const
{
    auto it = m_registrations.find(handle);
    return it == m_registrations.end() ? 0 : it->second;
}

InterruptConnections::Counts InterruptConnections::CountsOf(const void* handle, std::uint32_t message) const
{
    // Searches without inserting, so asking about a device or message that saw no interrupt gives
    // zero counts and adds no record.
    auto device = m_counts.find(handle);
    if (device == m_counts.end()) return {};
    auto it = device->second.find(message);
    return it == device->second.end() ? Counts{} : it->second;
}

InterruptConnections::Counts& InterruptConnections::MutableCounts(const void* handle, std::uint32_t message)
{
    // Creates the record with zero counts at first use.
    return m_counts[handle][message];
}

// Delivers one interrupt: the driver's ISR runs on the calling thread and its answer decides which
// DPCs are queued. False means only that the device has no registration; a spurious or unclaimed
// interrupt still returns true.
bool InterruptConnections::Fire(const void* handle, std::uint32_t message)
{
    auto it = m_connections.find(handle);
    if (it == m_connections.end()) return false;
    Connection* c = it->second.get();
    Counts& counts = MutableCounts(handle, message);
    // A line-based connection has a single message, so any number but 0 is spurious there.
    if (!c->connected || message >= c->messages) {
        ++counts.spurious;
        return true;
    }
    ++counts.isrCalls;
    // Raised around the handler so that Deregister waits for it.
    ++c->activeIsrs;
    // From now on CheckTableEntryMove applies its rules; until the first ISR the driver may set up
    // the table freely.
    c->live = true;
    BOOLEAN queueDefault = FALSE;
    ULONG targets = 0;
    const BOOLEAN claimed =
        c->messageBased ? c->handlers.MessageInterruptHandler(c->context, message, &queueDefault, &targets)
                        : c->handlers.InterruptHandler(c->context, &queueDefault, &targets);
    --c->activeIsrs;
    if (!claimed || !c->connected) return true;
    ++counts.claimed;
    // The default DPC runs on the interrupted processor, and the target mask is ignored in that
    // case.
    if (queueDefault) {
        QueueMessageDpc(c, message, CurrentProcessorIndex(), counts);
        return true;
    }
    const std::uint32_t processors = m_machine.ProcessorCount();
    // Each set bit names a processor: a mask of 0x5 queues DPCs on processors 0 and 2. The mask
    // has 32 bits, hence the limit on the shift; bits beyond the last processor have no effect.
    for (std::uint32_t p = 0; p < 32 && p < processors; ++p)
        if (targets & (1u << p)) QueueMessageDpc(c, message, p, counts);
    return true;
}

InterruptConnections::Connection* InterruptConnections::Register(const void* handle, NDIS_HANDLE context,
                                                                 const NDIS_MINIPORT_INTERRUPT_CHARACTERISTICS& h,
                                                                 NDIS_STATUS* status)
{
    *status = NDIS_STATUS_RESOURCES;
    auto grant = m_grants.find(handle);
    // A missing or empty grant fails with the resources status preset above.
    if (grant == m_grants.end() || grant->second.messages.empty()) return nullptr;
    if (m_connections.count(handle) != 0) {
        Report(Rule::Other, "NdisMRegisterInterruptEx", "the device's interrupt is registered already");
        *status = NDIS_STATUS_FAILURE;
        return nullptr;
    }
    const InterruptGrant& g = grant->second;
    // Messages are used only if the grant has them and the driver supports MSI with both message
    // handlers. Otherwise the line handlers serve the first granted message, and without them the
    // registration is refused.
    const bool messageBased = !g.lineBased && h.MsiSupported && h.MessageInterruptHandler != nullptr &&
                              h.MessageInterruptDpcHandler != nullptr;
    if ((!messageBased && (h.InterruptHandler == nullptr || h.InterruptDpcHandler == nullptr))) {
        *status = NDIS_STATUS_INVALID_PARAMETER;
        return nullptr;
    }
    vector_locks::Forget(handle);
    auto c = std::make_unique<Connection>();
    c->owner = this;
    c->handle = handle;
    c->context = context;
    c->handlers = h;
    c->messageBased = messageBased;
    const std::uint32_t count = messageBased ? static_cast<std::uint32_t>(g.messages.size()) : 1;
    c->messages = count;
    const std::uint32_t perGroup = m_machine.Options().topology.processorsPerGroup;
    if (messageBased) {
        // The structure ends in an array declared with one element, so the size is the array's
        // offset plus the entries really needed.
        const std::size_t bytes =
            FIELD_OFFSET(IO_INTERRUPT_MESSAGE_INFO, MessageInfo) + count * sizeof(IO_INTERRUPT_MESSAGE_INFO_ENTRY);
        c->table.assign(bytes, 0);
        auto* table = reinterpret_cast<PIO_INTERRUPT_MESSAGE_INFO>(c->table.data());
        table->UnifiedIrql = kDeviceLevel;
        table->MessageCount = count;
        for (std::uint32_t i = 0; i < count; ++i) {
            const InterruptGrant::Message& m = g.messages[i];
            auto object = std::make_unique<_KINTERRUPT>();
            // A machine-wide processor number is split into group and bit: with 64 processors per
            // group, processor 70 is in group 1 with mask 1 << 6, or 0x40.
            object->affinity.Group = static_cast<USHORT>(m.processor / perGroup);
            object->affinity.Mask = KAFFINITY(1) << (m.processor % perGroup);
            object->message = i;
            IO_INTERRUPT_MESSAGE_INFO_ENTRY& e = table->MessageInfo[i];
            e.MessageAddress.QuadPart = static_cast<LONGLONG>(m.address);
            e.TargetProcessorSet = object->affinity.Mask;
            e.InterruptObject = object.get();
            e.MessageData = m.data;
            e.Vector = m.data;
            e.Irql = kDeviceLevel;
            e.Mode = Latched;
            e.Polarity = InterruptActiveHigh;
            // Moving the owner does not move the object, so the pointer just stored in the table
            // entry remains valid.
            c->objects.push_back(std::move(object));
        }
    }
    // The connect callback gets only the messages in use, which for a line-based connection is the
    // first one.
    std::vector<InterruptGrant::Message> used(g.messages.begin(), g.messages.begin() + (messageBased ? count : 1));
    c->connected = true;
    Connection* result = c.get();
    m_connections[handle] = std::move(c);
    ++m_registrations[handle];
    // Called last, when the connection is stored and marked connected, so an interrupt raised from
    // within the callback already finds it in Fire.
    if (g.connect) g.connect(true, used);
    *status = NDIS_STATUS_SUCCESS;
    return result;
}

// Order matters: the flag stops new handler calls, the callback disconnects the device, queued
// DPCs are removed, and only after the running handlers have finished is the memory released.
void InterruptConnections::Deregister(Connection* c)
{
    c->connected = false;
    vector_locks::Forget(c->handle);
    auto grant = m_grants.find(c->handle);
    if (grant != m_grants.end() && grant->second.connect) grant->second.connect(false, {});
    // A DPC left in the queue would later run with a context that no longer exists.
    for (auto& [key, slot] : c->dpcs) KeRemoveQueueDpc(&slot->dpc);
    // An ISR or DPC that began before may still run on another processor.
    while (c->activeIsrs != 0 || c->activeDpcs != 0) {
        LARGE_INTEGER interval;
        interval.QuadPart = -10;  // 1 us
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
    }
    --m_registrations[c->handle];
    // Comes last because it destroys the connection with its message table, interrupt objects and
    // DPCs; pointers the driver still holds to them are invalid from here on.
    m_connections.erase(c->handle);
}

void InterruptConnections::Repoint(const void* handle, std::uint32_t tableEntry, std::uint32_t message)
{
    // Does nothing for a device without a grant or callback, for a line-based grant and for a
    // message outside the grant. The message number is an index into the granted messages.
    auto grant = m_grants.find(handle);
    if (grant == m_grants.end() || !grant->second.repoint || grant->second.lineBased ||
        message >= grant->second.messages.size())
        return;
    grant->second.repoint(tableEntry, grant->second.messages[message]);
}

}  // namespace sim

NDIS_STATUS NdisMRegisterInterruptEx(NDIS_HANDLE MiniportAdapterHandle, NDIS_HANDLE MiniportInterruptContext,
                                     PNDIS_MINIPORT_INTERRUPT_CHARACTERISTICS MiniportInterruptCharacteristics,
                                     PNDIS_HANDLE NdisInterruptHandle)
{
    CheckIrql("NdisMRegisterInterruptEx", kPassiveLevel);
    if (MiniportHandle::From(MiniportAdapterHandle) == nullptr || MiniportInterruptCharacteristics == nullptr ||
        NdisInterruptHandle == nullptr)
        return NDIS_STATUS_INVALID_PARAMETER;
    const NDIS_OBJECT_HEADER& header = MiniportInterruptCharacteristics->Header;
    // Only the revision 1 minimum is required, so later revisions and larger structures are
    // accepted.
    if (header.Type != NDIS_OBJECT_TYPE_MINIPORT_INTERRUPT || header.Revision < NDIS_MINIPORT_INTERRUPT_REVISION_1 ||
        header.Size < NDIS_SIZEOF_MINIPORT_INTERRUPT_CHARACTERISTICS_REVISION_1)
        return NDIS_STATUS_INVALID_PARAMETER;
    *NdisInterruptHandle = nullptr;
    if (ShouldFail("call:NdisMRegisterInterruptEx")) return NDIS_STATUS_RESOURCES;
    InterruptConnections& connections = CurrentMachine().State<InterruptConnections>();
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    InterruptConnections::Connection* c =
        connections.Register(MiniportAdapterHandle, MiniportInterruptContext, *MiniportInterruptCharacteristics, &status);
    // Register has set the status to the reason, and the caller's handle stays null.
    if (c == nullptr) return status;
    // The result is written back into the driver's own structure, which tells it whether messages
    // or a line were connected.
    MiniportInterruptCharacteristics->InterruptType =
        c->messageBased ? NDIS_CONNECT_MESSAGE_BASED : NDIS_CONNECT_LINE_BASED;
    // The table is the connection's own memory, so the driver may use it only until it deregisters
    // the interrupt.
    MiniportInterruptCharacteristics->MessageInfoTable =
        c->messageBased ? reinterpret_cast<PIO_INTERRUPT_MESSAGE_INFO>(c->table.data()) : nullptr;
    *NdisInterruptHandle = c;
    return NDIS_STATUS_SUCCESS;
}

VOID NdisMDeregisterInterruptEx(NDIS_HANDLE NdisInterruptHandle)
{
    CheckIrql("NdisMDeregisterInterruptEx", kPassiveLevel);
    if (NdisInterruptHandle == nullptr) {
        Report(Rule::Other, "NdisMDeregisterInterruptEx", "no interrupt handle");
        return;
    }
    // The handle is the Connection pointer that registration returned. Deregister destroys the
    // object, so the handle must come from a successful registration and be used here just once.
    CurrentMachine().State<InterruptConnections>().Deregister(
        static_cast<InterruptConnections::Connection*>(NdisInterruptHandle));
}

// Takes an InterruptObject from the message table and gives the group and mask set at
// registration. Moving a table entry to another message does not change them.
extern "C" NTSTATUS IoGetAffinityInterrupt(PKINTERRUPT InterruptObject, struct _GROUP_AFFINITY* GroupAffinity)
{
    if (InterruptObject == nullptr || GroupAffinity == nullptr) return STATUS_INVALID_PARAMETER;
    *GroupAffinity = InterruptObject->affinity;
    return STATUS_SUCCESS;
}

namespace sim {

// Checks a move while interrupts are in use. It only reports: NdisMConfigMSIXTableEntry carries
// out the move whatever is found here.
void InterruptConnections::CheckTableEntryMove(const void* handle, std::uint32_t tableEntry, std::uint32_t fromMessage,
                                               std::uint32_t toMessage)
{
    auto it = m_connections.find(handle);
    // Moves before the first ISR are the initial setup, and line-based connections have no
    // messages to move between, so neither is checked.
    if (it == m_connections.end() || !it->second->connected || !it->second->messageBased || !it->second->live) return;
    const Connection* c = it->second.get();
    const std::string what = "table entry " + std::to_string(tableEntry) + " moved from message " +
                             std::to_string(fromMessage) + " to message " + std::to_string(toMessage);
    // The move has to come from the thread running the DPC of the message being left. A move from
    // message 1 to 3 made in the DPC of message 3 is reported.
    if (t_runningDpc.connection != c || t_runningDpc.message != fromMessage)
        Report(Rule::Other, "NdisMConfigMSIXTableEntry", what + " outside the DPC of message " +
                                                              std::to_string(fromMessage));
    const InterruptGrant* grant = GrantOf(handle);
    // Checked independently of the rule above, so one move can cause two reports. A grant without
    // the callback gives no way to tell and is passed over.
    if (grant != nullptr && grant->masked && !grant->masked(tableEntry))
        Report(Rule::Other, "NdisMConfigMSIXTableEntry", what + " while its vector is not masked");
}

}  // namespace sim

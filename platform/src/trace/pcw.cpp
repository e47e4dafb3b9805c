// Performance-counter sets: registration, standing instances (kept in the
// machine's counter sink) and collection through the set's callback.
#include <cstring>

#include "memory/CallChecks.h"
#include "sim/FaultPlan.h"
#include "sim/Sinks.h"
#include "trace/TraceState.h"

// The consumer's buffer handed to a callback; PcwAddInstance appends to it.
struct _PCW_BUFFER {
    // The registration whose descriptors decode the blocks passed to PcwAddInstance.
    const sim::PcwState::Registration* set;
    // Borrowed from Collect's stack frame, so a buffer is good only while the callback runs.
    std::vector<sim::CollectedInstance>* out;
};

namespace sim {

// The handles the driver holds are the addresses of the records, never
// dereferenced as their declared types.
PcwState::~PcwState() = default;

// Returns one value per descriptor even when a block is absent, which keeps positions in step with
// the descriptor order. Bytes are copied into a zeroed 64-bit value, so on a little-endian machine
// a narrower counter is zero-extended.
std::vector<std::uint64_t> PcwState::ReadCounters(const std::vector<PCW_COUNTER_DESCRIPTOR>& counters,
                                                  const PCW_DATA* data, std::uint32_t count) {
    std::vector<std::uint64_t> values;
    values.reserve(counters.size());
    for (const PCW_COUNTER_DESCRIPTOR& c : counters) {
        std::uint64_t v = 0;
        if (c.StructIndex < count && data != nullptr) {
            const PCW_DATA& block = data[c.StructIndex];
            // A counter wider than 8 bytes gets size 0 and therefore reads as 0, since it wouldn't
            // fit in v.
            const std::uint32_t size = c.Size <= sizeof v ? c.Size : 0;
            // The end is computed in 64 bits so that it can't wrap. In an 8-byte block, offset 4
            // with size 4 ends at 8 and is read; offset 6 with size 4 ends at 10 and gives 0.
            if (block.Data != nullptr && size != 0 && std::uint64_t(c.Offset) + size <= block.Size)
                std::memcpy(&v, static_cast<const std::uint8_t*>(block.Data) + c.Offset, size);
        }
        values.push_back(v);
    }
    return values;
}

PPCW_REGISTRATION PcwState::Register(Registration registration) {
    auto record = std::make_unique<Registration>(std::move(registration));
    // Taken before the record moves into the map. Moving the unique_ptr leaves the record at the
    // same address, so the handle stays valid until Unregister.
    PPCW_REGISTRATION handle = reinterpret_cast<PPCW_REGISTRATION>(record.get());
    m_registrations.emplace(handle, std::move(record));
    return handle;
}

PcwState::Registration* PcwState::Lookup(PPCW_REGISTRATION handle) {
    auto it = m_registrations.find(handle);
    return it == m_registrations.end() ? nullptr : it->second.get();
}

bool PcwState::Unregister(PPCW_REGISTRATION handle) {
    auto it = m_registrations.find(handle);
    if (it == m_registrations.end()) return false;
    // Instances still open go with their set, so closing one of them afterwards finds nothing and
    // is reported as unknown.
    for (auto i = m_instances.begin(); i != m_instances.end();) {
        if (i->second->set == handle) {
            // The sink's reader holds a raw pointer to the instance, so the sink entry has to go
            // before the instance is destroyed.
            m_machine.State<Sinks>().RemoveCounterInstance(i->second->sinkId);
            i = m_instances.erase(i);
        } else {
            ++i;
        }
    }
    m_registrations.erase(it);
    return true;
}

PPCW_INSTANCE PcwState::CreateInstance(PPCW_REGISTRATION handle, const std::string& name,
                                       std::vector<PCW_DATA> data) {
    Registration* set = Lookup(handle);
    if (set == nullptr) return nullptr;
    auto instance = std::make_unique<Instance>();
    instance->set = handle;
    instance->name = name;
    // Only the block descriptions are held, not the bytes they point to. The driver's memory must
    // stay valid until the instance is closed or its set is unregistered.
    instance->data = std::move(data);
    Instance* raw = instance.get();
    CounterInstance sinkRecord;
    sinkRecord.set = set->name;
    sinkRecord.instance = name;
    sinkRecord.id = 0;
    sinkRecord.live = true;
    // The reader gets its own copy of the descriptors, so it doesn't depend on the registration
    // record.
    std::vector<PCW_COUNTER_DESCRIPTOR> counters = set->counters;
    // Runs at each read and so sees the counters' current values. The raw pointer holds because
    // the instance lives on the heap and its owner, not the object, moves into the map.
    sinkRecord.read = [raw, counters]() {
        return ReadCounters(counters, raw->data.data(), static_cast<std::uint32_t>(raw->data.size()));
    };
    // The id is kept because CloseInstance and Unregister need it to take the entry out of the
    // sink.
    raw->sinkId = m_machine.State<Sinks>().AddCounterInstance(std::move(sinkRecord));
    PPCW_INSTANCE h = reinterpret_cast<PPCW_INSTANCE>(raw);
    m_instances.emplace(h, std::move(instance));
    return h;
}

bool PcwState::CloseInstance(PPCW_INSTANCE instance) {
    auto it = m_instances.find(instance);
    if (it == m_instances.end()) return false;
    m_machine.State<Sinks>().RemoveCounterInstance(it->second->sinkId);
    m_instances.erase(it);
    return true;
}

std::vector<std::string> PcwState::SetNames() const {
    std::vector<std::string> names;
    // The map is ordered by handle address, so names don't come out in registration order.
    for (const auto& [handle, r] : m_registrations) names.push_back(r->name);
    return names;
}

const PcwState::Registration* PcwState::FindSet(const std::string& name) const {
    for (const auto& [handle, r] : m_registrations)
        if (r->name == name) return r.get();
    return nullptr;
}

std::optional<std::vector<CollectedInstance>> PcwState::Collect(const std::string& setName) {
    PPCW_REGISTRATION handle = nullptr;
    for (const auto& [h, r] : m_registrations)
        if (r->name == setName) handle = h;
    // An unknown set gives nullopt, while a registered set without instances gives an empty
    // vector.
    if (handle == nullptr) return std::nullopt;
    Registration* set = Lookup(handle);
    std::vector<CollectedInstance> out;
    // Callback instances come first in the result. A set without a callback still delivers its
    // standing instances.
    if (set->callback != nullptr) {
        _PCW_BUFFER buffer{set, &out};
        PCW_CALLBACK_INFORMATION info{};
        // All bits set asks for every counter, in keeping with ReadCounters filling one value per
        // descriptor.
        info.CollectData.CounterMask = ~0ull;
        info.CollectData.Buffer = &buffer;
        set->callback(PcwCallbackCollectData, &info, set->context);
    }
    for (const auto& [h, instance] : m_instances) {
        if (instance->set != handle) continue;
        // Standing instances are reported with id 0, matching their sink record; only
        // PcwAddInstance supplies an id of its own.
        out.push_back(CollectedInstance{
            instance->name, 0,
            ReadCounters(set->counters, instance->data.data(), static_cast<std::uint32_t>(instance->data.size()))});
    }
    return out;
}

namespace {
std::string NameOf(PCUNICODE_STRING name) {
    if (name == nullptr || name->Buffer == nullptr) return {};
    // Length counts bytes, not characters: a Length of 10 is 5 UTF-16 units.
    return TraceTextFromUtf16(name->Buffer, name->Length / sizeof(WCHAR));
}
}  // namespace
}  // namespace sim

extern "C" {

NTSTATUS PcwRegister(PPCW_REGISTRATION* Registration, PPCW_REGISTRATION_INFORMATION Info) {
    sim::CheckIrql("PcwRegister", sim::kPassiveLevel);
    if (Registration == nullptr || Info == nullptr) return STATUS_INVALID_PARAMETER;
    *Registration = nullptr;
    if (Info->Version != PCW_VERSION_1 || Info->Name == nullptr || Info->Name->Length == 0 ||
        (Info->CounterCount != 0 && Info->Counters == nullptr))
        return STATUS_INVALID_PARAMETER;
    if (sim::ShouldFail("call:PcwRegister")) return STATUS_INSUFFICIENT_RESOURCES;
    sim::PcwState& pcw = sim::CurrentMachine().State<sim::PcwState>();
    std::string name = sim::NameOf(Info->Name);
    // Collect and FindSet look sets up by name, so names must be unique. The comparison is exact,
    // including case.
    if (pcw.FindSet(name) != nullptr) return STATUS_OBJECT_NAME_COLLISION;
    sim::PcwState::Registration r;
    r.name = name;
    // The descriptors are copied, so the caller's array need not outlive this call. A count of 0
    // with a null array gives an empty list.
    r.counters.assign(Info->Counters, Info->Counters + Info->CounterCount);
    r.callback = Info->Callback;
    r.context = Info->CallbackContext;
    *Registration = pcw.Register(std::move(r));
    return STATUS_SUCCESS;
}

VOID PcwUnregister(PPCW_REGISTRATION Registration) {
    sim::CheckIrql("PcwUnregister", sim::kPassiveLevel);
    if (!sim::CurrentMachine().State<sim::PcwState>().Unregister(Registration))
        sim::Report(sim::Rule::DoubleFree, "PcwUnregister", "unknown counter-set registration");
}

NTSTATUS PcwCreateInstance(PPCW_INSTANCE* Instance, PPCW_REGISTRATION Registration, PCUNICODE_STRING Name,
                           ULONG Count, PPCW_DATA Data) {
    if (Instance == nullptr || (Count != 0 && Data == nullptr)) return STATUS_INVALID_PARAMETER;
    *Instance = nullptr;
    if (sim::ShouldFail("call:PcwCreateInstance")) return STATUS_INSUFFICIENT_RESOURCES;
    std::vector<PCW_DATA> data(Data, Data + Count);
    PPCW_INSTANCE h = sim::CurrentMachine().State<sim::PcwState>().CreateInstance(Registration, sim::NameOf(Name),
                                                                                   std::move(data));
    // CreateInstance returns null only when the set's handle is not registered.
    if (h == nullptr) return STATUS_INVALID_HANDLE;
    *Instance = h;
    return STATUS_SUCCESS;
}

VOID PcwCloseInstance(PPCW_INSTANCE Instance) {
    if (!sim::CurrentMachine().State<sim::PcwState>().CloseInstance(Instance))
        sim::Report(sim::Rule::DoubleFree, "PcwCloseInstance", "unknown counter instance");
}

NTSTATUS PcwAddInstance(PPCW_BUFFER Buffer, PCUNICODE_STRING Name, ULONG Id, ULONG Count, PPCW_DATA Data) {
    if (Buffer == nullptr || Buffer->set == nullptr || Buffer->out == nullptr || (Count != 0 && Data == nullptr))
        return STATUS_INVALID_PARAMETER;
    // Values are read during the call, so the caller's blocks may be temporary, unlike those of a
    // standing instance.
    Buffer->out->push_back(sim::CollectedInstance{sim::NameOf(Name), Id,
                                                  sim::PcwState::ReadCounters(Buffer->set->counters, Data, Count)});
    return STATUS_SUCCESS;
}

}  // extern "C"

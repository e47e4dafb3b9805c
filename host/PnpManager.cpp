/*
 * Plays the system's plug-and-play side for one simulated device function and one driver. The
 * calls build on each other: AddDevice keeps the driver's context, RunFilter shows the driver a
 * requirements list and keeps what comes back in m_filtered, GrantResources turns that into
 * m_granted and m_messages, and StartDevice hands m_granted to the driver. The driver's handlers
 * run through CallOnThread. The interrupt grant holds callbacks into this object that program the
 * device's MSI-X table, so FreeMessages revokes the grant before it frees the vectors.
 */
#include "host/PnpManager.h"

#include "ndis/AdapterInstanceNames.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "device/Device.h"
#include "device/pci/ConfigLayout.h"
#include "device/registers/InterruptRegisters.h"
#include "km/ex.h"
#include "ndis/DeviceLocations.h"
#include "ndis/InterruptConnections.h"
#include "ndis/PnpDevices.h"

namespace host {
namespace {

constexpr ULONG kRequirementsTag = 0x52706E50;  // "PnpR": the list the system hands over
// Sizes of the fixed parts that precede the variable arrays. sizeof would also count the one array
// element each structure declares, and would place what follows too far on.
constexpr std::uint32_t kListHeader = FIELD_OFFSET(IO_RESOURCE_REQUIREMENTS_LIST, List);
constexpr std::uint32_t kAlternativeHeader = FIELD_OFFSET(IO_RESOURCE_LIST, Descriptors);
// The offset of the partial list itself, not of its first descriptor, so GrantedResources can
// return this place as a CM_PARTIAL_RESOURCE_LIST.
constexpr std::uint32_t kResourceListHeader = FIELD_OFFSET(CM_RESOURCE_LIST, List) +
                                              FIELD_OFFSET(CM_FULL_RESOURCE_DESCRIPTOR, PartialResourceList);

// Copies bytewise, so `at` need not be aligned for T. The caller must have sized the vector
// beforehand.
template <class T>
void Put(std::vector<std::uint8_t>& bytes, std::size_t at, const T& value) {
    std::memcpy(bytes.data() + at, &value, sizeof value);
}

// Minimum and maximum enclose exactly one range, so the address given is the only possible
// placement: 0x10000 with size 0x1000 gives 0x10000 to 0x10FFF. The size must not be 0 and must
// fit the 32-bit length field.
IO_RESOURCE_DESCRIPTOR MemoryRequirement(std::uint64_t address, std::uint64_t size, USHORT flags) {
    IO_RESOURCE_DESCRIPTOR d{};
    d.Type = CmResourceTypeMemory;
    d.ShareDisposition = CmResourceShareDeviceExclusive;
    d.Flags = flags;
    d.u.Memory.Length = static_cast<ULONG>(size);
    d.u.Memory.Alignment = static_cast<ULONG>(size);
    d.u.Memory.MinimumAddress.QuadPart = static_cast<LONGLONG>(address);
    d.u.Memory.MaximumAddress.QuadPart = static_cast<LONGLONG>(address + size - 1);
    return d;
}

IO_RESOURCE_DESCRIPTOR InterruptRequirement(bool message) {
    IO_RESOURCE_DESCRIPTOR d{};
    d.Type = CmResourceTypeInterrupt;
    d.ShareDisposition = CmResourceShareDeviceExclusive;
    if (message) {
        d.Flags = CM_RESOURCE_INTERRUPT_LATCHED | CM_RESOURCE_INTERRUPT_MESSAGE;
        // The token in both fields says that a message is wanted and no particular vector. One
        // such descriptor stands for one message.
        d.u.Interrupt.MinimumVector = CM_RESOURCE_INTERRUPT_MESSAGE_TOKEN;
        d.u.Interrupt.MaximumVector = CM_RESOURCE_INTERRUPT_MESSAGE_TOKEN;
    } else {
        d.Flags = CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE;
        d.u.Interrupt.MinimumVector = 0;
        d.u.Interrupt.MaximumVector = 0xFF;
    }
    d.u.Interrupt.AffinityPolicy = IrqPolicyMachineDefault;
    return d;
}

CM_PARTIAL_RESOURCE_DESCRIPTOR MemoryResource(std::uint64_t address, std::uint64_t size, USHORT flags) {
    CM_PARTIAL_RESOURCE_DESCRIPTOR d{};
    d.Type = CmResourceTypeMemory;
    d.ShareDisposition = CmResourceShareDeviceExclusive;
    d.Flags = flags;
    d.u.Memory.Start.QuadPart = static_cast<LONGLONG>(address);
    d.u.Memory.Length = static_cast<ULONG>(size);
    return d;
}

// The processor an interrupt requirement asks for, or -1 when it leaves the
// choice to the system.
long RequestedProcessor(const IO_RESOURCE_DESCRIPTOR& d, std::uint32_t perGroup) {
    // All three conditions must hold for a request to count. The test for an empty mask is also
    // what guarantees that the loop below ends.
    if ((d.Flags & CM_RESOURCE_INTERRUPT_POLICY_INCLUDED) == 0 ||
        d.u.Interrupt.AffinityPolicy != IrqPolicySpecifiedProcessors || d.u.Interrupt.TargetedProcessors == 0)
        return -1;
    unsigned number = 0;
    while (((d.u.Interrupt.TargetedProcessors >> number) & 1) == 0) ++number;
    // The lowest set bit of the mask decides: mask 0x0C in group 1 with 64 processors per group
    // gives 1 * 64 + 2 = 66.
    return static_cast<long>(d.u.Interrupt.Group) * perGroup + number;
}

}  // namespace

// ---------------------------------------------------------------- FilterResult

const IO_RESOURCE_REQUIREMENTS_LIST* FilterResult::List() const {
    // Null stands for "no list", whether nothing came back or too few bytes for a header. The
    // pointer leads into `list` and is valid only as long as that vector is unchanged.
    if (list.size() < kListHeader) return nullptr;
    return reinterpret_cast<const IO_RESOURCE_REQUIREMENTS_LIST*>(list.data());
}

std::uint32_t FilterResult::Alternatives() const { return List() != nullptr ? List()->AlternativeLists : 0; }

// Alternatives differ in length, so the one asked for is reached by stepping over those before it.
// The result is empty when there is no list, the index is too high, or an alternative on the way
// reaches past the end, and also when the alternative has no descriptors.
std::vector<IO_RESOURCE_DESCRIPTOR> FilterResult::Descriptors(std::uint32_t alternative) const {
    const IO_RESOURCE_REQUIREMENTS_LIST* l = List();
    if (l == nullptr || alternative >= l->AlternativeLists) return {};
    // ListSize is the driver's own figure, so the walk is held to the bytes really present as
    // well.
    const std::uint64_t size = std::min<std::uint64_t>(l->ListSize, list.size());
    std::uint64_t offset = kListHeader;
    for (std::uint32_t k = 0;; ++k) {
        if (offset + kAlternativeHeader > size) return {};
        ULONG count = 0;
        std::memcpy(&count, list.data() + offset + FIELD_OFFSET(IO_RESOURCE_LIST, Count), sizeof count);
        // Widened before multiplying: a count of 0x08000000 with descriptors of 32 bytes gives
        // 0x100000000, which 32 bits would keep as 0 and so let through.
        const std::uint64_t bytes = kAlternativeHeader + std::uint64_t(count) * sizeof(IO_RESOURCE_DESCRIPTOR);
        // The check above has shown that offset is below size, so this subtraction cannot wrap.
        if (bytes > size - offset) return {};
        if (k == alternative) {
            std::vector<IO_RESOURCE_DESCRIPTOR> out(count);
            if (count != 0) std::memcpy(out.data(), list.data() + offset + kAlternativeHeader, count * sizeof out[0]);
            return out;
        }
        offset += bytes;
    }
}

std::vector<IO_RESOURCE_DESCRIPTOR> FilterResult::MessageDescriptors(std::uint32_t alternative) const {
    std::vector<IO_RESOURCE_DESCRIPTOR> out;
    for (const IO_RESOURCE_DESCRIPTOR& d : Descriptors(alternative))
        if (d.Type == CmResourceTypeInterrupt && (d.Flags & CM_RESOURCE_INTERRUPT_MESSAGE) != 0) out.push_back(d);
    return out;
}

// ---------------------------------------------------------------- PnpManager

class PnpManager::ConfigAccess : public sim::BusConfigAccess {
public:
    // Keeps only a reference, so the function must outlive this object.
    explicit ConfigAccess(device::PciFunction& function) : m_function(function) {}
    std::size_t ReadConfig(std::uint32_t offset, void* buffer, std::size_t length) override {
        return m_function.ReadConfig(offset, buffer, length);
    }
    std::size_t WriteConfig(std::uint32_t offset, const void* buffer, std::size_t length) override {
        return m_function.WriteConfig(offset, buffer, length);
    }
    std::size_t ReadVfConfig(std::uint16_t vf, std::uint32_t offset, void* buffer, std::size_t length) override {
        return Vfs().ReadConfig(vf, offset, buffer, length);
    }
    std::size_t WriteVfConfig(std::uint16_t vf, std::uint32_t offset, const void* buffer, std::size_t length) override {
        return Vfs().WriteConfig(vf, offset, buffer, length);
    }
    bool VfRoutingId(std::uint16_t vf, std::uint16_t* routingId) override { return Vfs().RoutingId(vf, routingId); }
    // What sizing each BAR at enumeration read back: the size mask and the
    // flags in the low dword of a 64-bit BAR, the mask's upper half in the
    // next; 0 for a BAR that is not implemented.
    bool ProbedBars(std::uint32_t values[6]) override {
        for (unsigned i = 0; i < 6; ++i) values[i] = 0;
        for (unsigned bar : {device::pci::kRegisterBar, device::pci::kMsixBar}) {
            const std::uint64_t size = m_function.BarSize(bar);
            if (size == 0) continue;
            // Needs a power of two: size 0x10000 gives the mask 0xFFFFFFFFFFFF0000, so the low
            // dword is 0xFFFF0000 with the flags added and the next one 0xFFFFFFFF.
            const std::uint64_t mask = ~(size - 1);
            const std::uint32_t flags =
                m_function.Config().Get32(static_cast<std::uint16_t>(device::pci::kBar0 + 4 * bar)) &
                device::pci::kBarFlagsMask;
            values[bar] = (static_cast<std::uint32_t>(mask) & ~device::pci::kBarFlagsMask) | flags;
            // The upper half takes the following slot, so a BAR handled here must have a number of
            // at most 4.
            values[bar + 1] = static_cast<std::uint32_t>(mask >> 32);
        }
        return true;
    }

private:
    device::registers::VfRegisters& Vfs() { return m_function.Owner().Vfs(m_function.Number()); }
    device::PciFunction& m_function;
};

namespace {
// How many adapters the machine's system has named.
struct InstanceCounter {
    explicit InstanceCounter(sim::Machine&) {}
    // Nothing lowers this: ~PnpManager leaves it alone, so a number is not given out twice on one
    // machine.
    std::uint32_t count = 0;
};
}  // namespace

PnpManager::PnpManager(sim::Machine& machine, DriverImage& driver, device::PciFunction& function,
                       std::string registryPath)
    : m_machine(machine), m_driver(driver), m_function(function), m_config(std::make_unique<ConfigAccess>(function)) {
    // Without a path the key is named by the routing id, so that functions with different ids get
    // separate keys: id 0x0301 gives a path ending in 0301.
    if (registryPath.empty()) {
        char key[16];
        std::snprintf(key, sizeof key, "%04x", function.RoutingId());
        registryPath = std::string("\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\Net\\") + key;
    }
    m_handle = std::make_unique<sim::MiniportHandle>(machine, std::move(registryPath));
    // The handle is registered with a plain pointer to m_config, which therefore has to stay alive
    // until the destructor detaches it.
    m_machine.State<sim::PnpDevices>().Attach(m_handle->AsNdisHandle(), m_config.get());
    // The slot's UI number is the slot as the bus numbers it.
    m_machine.State<sim::DeviceLocations>().Place(m_handle->AsNdisHandle(), function.Bus(), function.Slot(),
                                                  function.Number(), function.Slot());
    // The instance name the system gives the adapter: "Korvu Ethernet Adapter", numbered from the second on.
    const std::uint32_t ordinal = ++m_machine.State<InstanceCounter>().count;
    std::u16string name = u"Korvu Ethernet Adapter";
    if (ordinal > 1) {
        // The second adapter gets the suffix " #2". The suffix is plain ASCII, so each char can be
        // widened to UTF-16 by a cast.
        for (char c : " #" + std::to_string(ordinal)) name.push_back(static_cast<char16_t>(c));
    }
    m_machine.State<sim::AdapterInstanceNames>().Set(*m_handle, std::move(name));
}

// Interrupts go first, as their callbacks use this object. The entries made under the handle are
// withdrawn next, while m_handle and m_config still exist. The driver's remove handler is not run
// here; that takes a call of RemoveDevice.
PnpManager::~PnpManager() {
    FreeMessages();
    m_machine.State<sim::PnpDevices>().Detach(m_handle->AsNdisHandle());
    m_machine.State<sim::DeviceLocations>().Remove(m_handle->AsNdisHandle());
}

// The MSI-X alternative comes first because GrantResources works from alternative 0 of the
// filtered list.
std::vector<RequirementsAlternative> PnpManager::DefaultRequirements() const {
    const std::uint16_t control = m_function.Config().Get16(device::pci::kMsixCap + device::pci::kMsixControl);
    RequirementsAlternative msix;
    // The table size field holds the number of entries minus one: a field value of 63 means 64
    // messages.
    msix.messageInterrupts = (control & device::pci::kMsixTableSizeMask) + 1u;
    RequirementsAlternative line;
    line.lineInterrupt = true;
    return {msix, line};
}

// Works in two passes. The first collects the descriptors of all alternatives in one run and notes
// how many belong to each; the second lays them out, each group behind its own header, as
// FilterResult::Descriptors walks them.
std::vector<std::uint8_t> PnpManager::BuildRequirements(const std::vector<RequirementsAlternative>& alternatives) const {
    std::vector<IO_RESOURCE_DESCRIPTOR> all;
    std::vector<std::uint32_t> counts;
    for (const RequirementsAlternative& a : alternatives) {
        const std::size_t before = all.size();
        if (a.registerMemory)
            all.push_back(MemoryRequirement(m_function.BarAddress(device::pci::kRegisterBar),
                                            m_function.BarSize(device::pci::kRegisterBar),
                                            CM_RESOURCE_MEMORY_READ_WRITE | CM_RESOURCE_MEMORY_PREFETCHABLE));
        if (a.msixMemory)
            all.push_back(MemoryRequirement(m_function.BarAddress(device::pci::kMsixBar),
                                            m_function.BarSize(device::pci::kMsixBar), CM_RESOURCE_MEMORY_READ_WRITE));
        for (std::uint32_t i = 0; i < a.messageInterrupts; ++i) all.push_back(InterruptRequirement(true));
        if (a.lineInterrupt) all.push_back(InterruptRequirement(false));
        counts.push_back(static_cast<std::uint32_t>(all.size() - before));
    }
    // One alternative with two memory ranges and four messages takes 32 + 8 + 6 * 32 = 232 bytes
    // on a 64-bit build.
    const std::size_t size = kListHeader + alternatives.size() * kAlternativeHeader + all.size() * sizeof(all[0]);
    std::vector<std::uint8_t> bytes(std::max<std::size_t>(size, sizeof(IO_RESOURCE_REQUIREMENTS_LIST)), 0);
    IO_RESOURCE_REQUIREMENTS_LIST header{};
    header.ListSize = static_cast<ULONG>(size);
    header.InterfaceType = PCIBus;
    header.BusNumber = m_function.Bus();
    header.SlotNumber = static_cast<ULONG>(m_function.RoutingId() & 0xFF);
    header.AlternativeLists = static_cast<ULONG>(alternatives.size());
    // Copies only the part before List, since the loop below writes the alternatives from there
    // on.
    std::memcpy(bytes.data(), &header, kListHeader);
    std::size_t at = kListHeader;
    std::size_t next = 0;
    for (std::uint32_t count : counts) {
        IO_RESOURCE_LIST list{};
        list.Version = 1;
        list.Revision = 1;
        list.Count = count;
        std::memcpy(bytes.data() + at, &list, kAlternativeHeader);
        at += kAlternativeHeader;
        // `next` runs on across alternatives, because `all` holds their descriptors one group
        // after another.
        for (std::uint32_t i = 0; i < count; ++i, ++next, at += sizeof(IO_RESOURCE_DESCRIPTOR)) Put(bytes, at, all[next]);
    }
    // Brings the vector back to the ListSize in its header when the minimum above made it longer.
    bytes.resize(size);
    return bytes;
}

// Must succeed before the filter, start and remove handlers are called, as they depend on m_added
// and receive the context kept here. A driver that is not registered or has no such handler gives
// NDIS_STATUS_NOT_SUPPORTED.
NDIS_STATUS PnpManager::AddDevice() {
    sim::MiniportRegistration& reg = m_driver.Registration();
    if (!reg.registered || !reg.pnp || reg.pnp->MiniportAddDeviceHandler == nullptr) return NDIS_STATUS_NOT_SUPPORTED;
    sim::PnpDevice* device = m_machine.State<sim::PnpDevices>().Find(m_handle->AsNdisHandle());
    device->inAddDevice = true;
    // Cleared so that a context left from an earlier call is not taken for one set by this call.
    device->addDeviceContextSet = false;
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    const MINIPORT_ADD_DEVICE_HANDLER handler = reg.pnp->MiniportAddDeviceHandler;
    NDIS_HANDLE driverContext = reg.driverContext;
    m_machine.Sim().CallOnThread(m_machine, "AddDevice",
                                 [&] { status = handler(m_handle->AsNdisHandle(), driverContext); });
    device = m_machine.State<sim::PnpDevices>().Find(m_handle->AsNdisHandle());
    device->inAddDevice = false;
    m_added = status == NDIS_STATUS_SUCCESS;
    // Stays null when the handler fails, or succeeds without setting a context; the later handlers
    // then receive null.
    m_addDeviceContext = m_added && device->addDeviceContextSet ? device->addDeviceContext : nullptr;
    return status;
}

// With inParameters the driver finds the list only in the stack location; otherwise
// IoStatus.Information names it too. If the device was not added or the driver has no handler, the
// result is empty and m_filtered keeps its former value.
FilterResult PnpManager::RunFilter(const std::vector<std::uint8_t>* bytes, bool inParameters) {
    FilterResult result;
    sim::MiniportRegistration& reg = m_driver.Registration();
    if (!m_added || !reg.pnp || reg.pnp->MiniportFilterResourceRequirementsHandler == nullptr) return result;
    const MINIPORT_FILTER_RESOURCE_REQUIREMENTS_HANDLER handler = reg.pnp->MiniportFilterResourceRequirementsHandler;
    m_machine.Sim().CallOnThread(m_machine, "FilterResourceRequirements", [&] {
        // The list the system hands over lives in pool; the handler may free
        // it and leave one of its own, which then belongs to the system.
        PIO_RESOURCE_REQUIREMENTS_LIST list = nullptr;
        if (bytes != nullptr) {
            list = static_cast<PIO_RESOURCE_REQUIREMENTS_LIST>(
                ExAllocatePoolWithTag(NonPagedPoolNx, bytes->size(), kRequirementsTag));
            std::memcpy(list, bytes->data(), bytes->size());
        }
        IO_STACK_LOCATION stack{};
        stack.MajorFunction = IRP_MJ_PNP;
        stack.MinorFunction = IRP_MN_FILTER_RESOURCE_REQUIREMENTS;
        stack.Parameters.FilterResourceRequirements.IoResourceRequirementList = list;
        // The IRP and its stack location are locals of this call, so the handler has to be done
        // with both when it returns.
        IRP irp{};
        irp.Type = IO_TYPE_IRP;
        irp.Size = sizeof irp;
        irp.StackCount = 1;
        irp.CurrentLocation = 1;
        irp.IoStatus.Status = STATUS_PENDING;
        irp.IoStatus.Information = inParameters ? 0 : reinterpret_cast<ULONG_PTR>(list);
        // IoGetCurrentIrpStackLocation reads this pointer, which is how the handler reaches
        // `stack`.
        irp.Tail.Overlay.CurrentStackLocation = &stack;
        result.handlerStatus = handler(m_addDeviceContext, &irp);
        result.irpStatus = irp.IoStatus.Status;
        auto* out = reinterpret_cast<PIO_RESOURCE_REQUIREMENTS_LIST>(irp.IoStatus.Information);
        if (out != nullptr) {
            const auto* first = reinterpret_cast<const std::uint8_t*>(out);
            // The length is the list's own ListSize, and the bytes are copied out while the pool
            // block still exists.
            result.list.assign(first, first + out->ListSize);
            // Whatever Information names now belongs to the system, be it the list handed over or
            // a replacement. Tag 0 is used because a replacement carries the driver's tag.
            ExFreePoolWithTag(out, 0);
        } else if (list != nullptr) {
            ExFreePoolWithTag(list, 0);
        }
    });
    // An empty outcome is stored as well, so that GrantResources then returns false instead of
    // working from an older list.
    m_filtered = result.list;
    return result;
}

FilterResult PnpManager::FilterResourceRequirements(const std::vector<RequirementsAlternative>& alternatives,
                                                    bool inParameters) {
    const std::vector<std::uint8_t> bytes = BuildRequirements(alternatives);
    return RunFilter(&bytes, inParameters);
}

// The handler finds null in both places where a list could be.
FilterResult PnpManager::FilterResourceRequirementsWithoutList() { return RunFilter(nullptr, false); }

// Wraps the stored bytes in a FilterResult to reuse its bounded walk. Without a filtered list the
// answer is 0.
std::size_t PnpManager::FilteredMessages(std::uint32_t alternative) const {
    FilterResult filtered;
    filtered.list = m_filtered;
    return filtered.MessageDescriptors(alternative).size();
}

// Replaces any earlier grant with one made from alternative 0 of the filtered list. The old
// vectors and resource list are released first, so they are gone even when this returns false for
// want of a list.
bool PnpManager::GrantResources(const InterruptGrantChoice& choice) {
    FreeMessages();
    m_granted.clear();
    FilterResult filtered;
    filtered.list = m_filtered;
    if (filtered.List() == nullptr || filtered.Alternatives() == 0) return false;

    std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> granted;
    const std::uint32_t perGroup = m_machine.Options().topology.processorsPerGroup;
    const std::uint32_t processors = m_machine.ProcessorCount();
    auto& controller = m_machine.State<sim::InterruptController>();
    const void* handle = m_handle->AsNdisHandle();
    // The index is taken before the push, so a message's number equals its place in m_messages.
    // When its vector fires, a routine connected through NDIS has precedence and m_messageRoutine
    // is the fallback. The callback holds `this`, so the vector must be freed before this object
    // goes.
    auto allocate = [&](std::uint32_t processor) {
        const std::size_t index = m_messages.size();
        GrantedMessage message;
        message.processor = processor;
        message.message = controller.Allocate(
            processor,
            [this, handle, index](std::uint32_t) {
                // NDIS runs the miniport's ISR for a connected interrupt.
                if (m_machine.State<sim::InterruptConnections>().Fire(handle, static_cast<std::uint32_t>(index)))
                    return;
                if (m_messageRoutine) m_messageRoutine(index);
            },
            m_function.Location() + (choice.lineBased ? ".line" : ".msg" + std::to_string(index)));
        m_messages.push_back(message);
        return message;
    };
    // Advances only for messages without a usable processor request: three of them on two
    // processors go to 0, 1 and 0.
    std::uint32_t spread = 0;
    bool askedForMessages = false;
    for (const IO_RESOURCE_DESCRIPTOR& d : filtered.Descriptors(0)) {
        if (d.Type == CmResourceTypeMemory) {
            const auto start = static_cast<std::uint64_t>(d.u.Memory.MinimumAddress.QuadPart);
            granted.push_back(MemoryResource(start, d.u.Memory.Length, d.Flags));
            continue;
        }
        // A line requirement is passed over even here; a line is granted after the loop, and only
        // when the choice asks for it.
        if (d.Type != CmResourceTypeInterrupt || (d.Flags & CM_RESOURCE_INTERRUPT_MESSAGE) == 0) continue;
        askedForMessages = true;
        if (choice.lineBased) continue;
        // A limit of 0 means no limit. Beyond a limit the remaining message descriptors get
        // neither a vector nor a granted resource.
        if (choice.messages != 0 && m_messages.size() >= choice.messages) continue;
        long requested = RequestedProcessor(d, perGroup);
        std::uint32_t processor = requested >= 0 && static_cast<std::uint32_t>(requested) < processors
                                      ? static_cast<std::uint32_t>(requested)
                                      : spread++ % processors;
        // An entry for this message number overrides both the driver's request and the spreading.
        // A number the machine does not have is ignored.
        auto elsewhere = choice.processorOf.find(static_cast<std::uint32_t>(m_messages.size()));
        if (elsewhere != choice.processorOf.end() && elsewhere->second < processors) processor = elsewhere->second;
        const GrantedMessage message = allocate(processor);

        CM_PARTIAL_RESOURCE_DESCRIPTOR r{};
        r.Type = CmResourceTypeInterrupt;
        r.ShareDisposition = CmResourceShareDeviceExclusive;
        r.Flags = CM_RESOURCE_INTERRUPT_LATCHED | CM_RESOURCE_INTERRUPT_MESSAGE;
        r.u.MessageInterrupt.Translated.Level = sim::kDeviceLevel;
        // With 64 processors per group, processor 70 becomes group 1 and affinity bit 6.
        r.u.MessageInterrupt.Translated.Group = static_cast<USHORT>(processor / perGroup);
        r.u.MessageInterrupt.Translated.Vector = message.message.data;
        r.u.MessageInterrupt.Translated.Affinity = KAFFINITY(1) << (processor % perGroup);
        granted.push_back(r);
    }
    // One vector on processor 0 takes the place of all the messages. A list without message
    // requirements gets no line.
    if (choice.lineBased && askedForMessages) {
        const GrantedMessage line = allocate(0);
        CM_PARTIAL_RESOURCE_DESCRIPTOR r{};
        r.Type = CmResourceTypeInterrupt;
        r.ShareDisposition = CmResourceShareShared;
        r.Flags = CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE;
        r.u.MessageInterrupt.Translated.Level = sim::kDeviceLevel;
        r.u.MessageInterrupt.Translated.Vector = line.message.data;
        r.u.MessageInterrupt.Translated.Affinity = 1;
        granted.push_back(r);
    }
    if (!m_messages.empty()) {
        sim::InterruptGrant grant;
        grant.lineBased = choice.lineBased;
        for (const GrantedMessage& m : m_messages) grant.messages.push_back({m.processor, m.message.address, m.message.data});
        // Copied because the callback outlives this call, while `choice` is only a reference.
        const bool lineBased = choice.lineBased;
        grant.connect = [this, lineBased](bool connect, const std::vector<sim::InterruptGrant::Message>& messages) {
            std::vector<sim::MsiMessage> msi;
            for (const auto& m : messages) msi.push_back(sim::MsiMessage{m.address, m.data});
            ConnectDevice(connect, lineBased, msi);
        };
        // Rewrites one table entry and leaves the others and the MSI-X enable bit as they are.
        grant.repoint = [this](std::uint32_t entry, const sim::InterruptGrant::Message& m) {
            const sim::MsiMessage msi{m.address, m.data};
            WriteTableEntry(entry, &msi);
        };
        grant.masked = [this](std::uint32_t entry) {
            device::registers::InterruptRegisters& vectors = m_function.Owner().Interrupts(m_function.Number());
            // An entry beyond the table counts as masked, which also keeps Enabled from being
            // asked about it.
            return entry >= vectors.Vectors() || !vectors.Enabled(entry);
        };
        m_machine.State<sim::InterruptConnections>().Grant(handle, std::move(grant));
    }

    const std::size_t partialHeader = FIELD_OFFSET(CM_PARTIAL_RESOURCE_LIST, PartialDescriptors);
    // Leaves room for one descriptor even when none was granted, since CM_RESOURCE_LIST declares
    // one and the driver gets a pointer of that type.
    m_granted.assign(kResourceListHeader + partialHeader + std::max<std::size_t>(granted.size(), 1) *
                                                               sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR),
                     0);
    CM_RESOURCE_LIST header{};
    header.Count = 1;
    header.List[0].InterfaceType = PCIBus;
    header.List[0].BusNumber = m_function.Bus();
    header.List[0].PartialResourceList.Version = 1;
    header.List[0].PartialResourceList.Revision = 1;
    header.List[0].PartialResourceList.Count = static_cast<ULONG>(granted.size());
    // The local header has room for a single descriptor, so the copy stops before it and the
    // granted ones are appended behind.
    std::memcpy(m_granted.data(), &header, kResourceListHeader + partialHeader);
    if (!granted.empty())
        std::memcpy(m_granted.data() + kResourceListHeader + partialHeader, granted.data(),
                    granted.size() * sizeof(granted[0]));
    return true;
}

// Grants the memory ranges without interrupts by putting a list of its own in place of m_filtered
// for one call. The driver's filter handler does not see this list, and vectors from an earlier
// grant are freed.
bool PnpManager::GrantMemoryResources() {
    RequirementsAlternative memoryOnly;
    memoryOnly.messageInterrupts = 0;
    std::vector<std::uint8_t> filtered = BuildRequirements({memoryOnly});
    std::swap(filtered, m_filtered);
    const bool granted = GrantResources();
    // Puts the driver's filtered list back, so that FilteredMessages and a later GrantResources
    // see it again.
    std::swap(filtered, m_filtered);
    return granted;
}

// The pointer leads into m_granted, so the next grant or RemoveDevice makes it invalid. It is null
// before a grant.
const CM_PARTIAL_RESOURCE_LIST* PnpManager::GrantedResources() const {
    if (m_granted.empty()) return nullptr;
    return reinterpret_cast<const CM_PARTIAL_RESOURCE_LIST*>(m_granted.data() + kResourceListHeader);
}

PCM_PARTIAL_RESOURCE_LIST PnpManager::GrantedResources() {
    if (m_granted.empty()) return nullptr;
    return reinterpret_cast<PCM_PARTIAL_RESOURCE_LIST>(m_granted.data() + kResourceListHeader);
}

// The result is what the handler returns; the status in the IRP is not looked at. Without a grant
// the driver is still called, with a null resource list.
NDIS_STATUS PnpManager::StartDevice() {
    sim::MiniportRegistration& reg = m_driver.Registration();
    if (!m_added || !reg.pnp || reg.pnp->MiniportStartDeviceHandler == nullptr) return NDIS_STATUS_NOT_SUPPORTED;
    const MINIPORT_START_DEVICE_HANDLER handler = reg.pnp->MiniportStartDeviceHandler;
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    m_machine.Sim().CallOnThread(m_machine, "StartDevice", [&] {
        auto* resources = m_granted.empty() ? nullptr : reinterpret_cast<PCM_RESOURCE_LIST>(m_granted.data());
        IO_STACK_LOCATION stack{};
        stack.MajorFunction = IRP_MJ_PNP;
        stack.MinorFunction = IRP_MN_START_DEVICE;
        stack.Parameters.StartDevice.AllocatedResources = resources;
        // Raw and translated resources are the same memory, so a change made through one pointer
        // shows through the other.
        stack.Parameters.StartDevice.AllocatedResourcesTranslated = resources;
        IRP irp{};
        irp.Type = IO_TYPE_IRP;
        irp.Size = sizeof irp;
        irp.StackCount = 1;
        irp.CurrentLocation = 1;
        irp.IoStatus.Status = STATUS_PENDING;
        irp.Tail.Overlay.CurrentStackLocation = &stack;
        status = handler(m_addDeviceContext, &irp);
    });
    return status;
}

// The driver's handler runs first, while its interrupts and resources still exist. A second call
// finds m_added false and does not run the handler again.
void PnpManager::RemoveDevice() {
    sim::MiniportRegistration& reg = m_driver.Registration();
    if (m_added && reg.pnp && reg.pnp->MiniportRemoveDeviceHandler != nullptr) {
        const MINIPORT_REMOVE_DEVICE_HANDLER handler = reg.pnp->MiniportRemoveDeviceHandler;
        NDIS_HANDLE context = m_addDeviceContext;
        m_machine.Sim().CallOnThread(m_machine, "RemoveDevice", [&] { handler(context); });
    }
    m_added = false;
    m_addDeviceContext = nullptr;
    FreeMessages();
    m_granted.clear();
    m_filtered.clear();
}

// A null message masks the entry and leaves its address and data as they were. An entry beyond the
// table is ignored.
void PnpManager::WriteTableEntry(std::uint32_t entry, const sim::MsiMessage* message) {
    device::pci::MsixTable& table = m_function.Msix();
    if (entry >= table.Vectors()) return;
    // The low three bits of this register name the BAR that holds the table, so they are cut off
    // to get the offset.
    const std::uint32_t tableOffset =
        m_function.Config().Get32(device::pci::kMsixCap + device::pci::kMsixTable) & ~0x7u;
    const std::uint64_t at = tableOffset + std::uint64_t(entry) * device::pci::kMsixEntrySize;
    if (message == nullptr) {
        table.MmioWrite(at + 12, 4, device::pci::kMsixVectorMasked);
        return;
    }
    table.MmioWrite(at, 4, static_cast<std::uint32_t>(message->address));
    table.MmioWrite(at + 4, 4, static_cast<std::uint32_t>(message->address >> 32));
    table.MmioWrite(at + 8, 4, message->data);
    // The vector control word comes last, so a masked entry is opened only once its address and
    // data are complete.
    table.MmioWrite(at + 12, 4, 0);
}

// On connect, the table is filled before MSI-X is switched on. On disconnect, each entry is masked
// before the enable bit is cleared.
void PnpManager::ConnectDevice(bool connect, bool lineBased, const std::vector<sim::MsiMessage>& messages) {
    device::pci::ConfigSpace& config = m_function.Config();
    const std::uint16_t controlAt = device::pci::kMsixCap + device::pci::kMsixControl;
    std::uint16_t control = config.Get16(controlAt);
    if (!connect) {
        for (std::uint32_t entry = 0; entry < m_function.Msix().Vectors(); ++entry) WriteTableEntry(entry, nullptr);
        control = static_cast<std::uint16_t>(control & ~device::pci::kMsixEnable);
        config.Write(controlAt, &control, 2);
        return;
    }
    // A line-based grant: the model signals its line through its table
    // entries, every one pointed at the line's vector.
    for (std::uint32_t entry = 0; entry < m_function.Msix().Vectors(); ++entry) {
        // Without a line, entry n gets message n and the rest are masked: 64 entries with 10
        // messages leave 10 to 63 masked.
        if (lineBased && !messages.empty())
            WriteTableEntry(entry, &messages[0]);
        else
            WriteTableEntry(entry, entry < messages.size() ? &messages[entry] : nullptr);
    }
    // A message is a memory write made by the device itself, which a PCI function may issue only
    // with bus mastering on.
    std::uint16_t command = config.Get16(device::pci::kCommand);
    command = static_cast<std::uint16_t>(command | device::pci::kCommandMemorySpace | device::pci::kCommandBusMaster);
    config.Write(device::pci::kCommand, &command, 2);
    // The function mask is cleared in the same write, since it would hold back every vector
    // whatever its own mask says.
    control = static_cast<std::uint16_t>((control | device::pci::kMsixEnable) & ~device::pci::kMsixFunctionMask);
    config.Write(controlAt, &control, 2);
}

// Revoking comes before the early return and before the vectors are freed, so no grant is left
// that names a freed vector. Calling it with nothing granted is allowed, as GrantResources does
// the first time.
void PnpManager::FreeMessages() {
    m_machine.State<sim::InterruptConnections>().Revoke(m_handle->AsNdisHandle());
    if (m_messages.empty()) return;
    auto& controller = m_machine.State<sim::InterruptController>();
    for (const GrantedMessage& m : m_messages) controller.Free(m.message);
    m_messages.clear();
}

}  // namespace host

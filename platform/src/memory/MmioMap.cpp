/*
 * Simulates device registers: a driver maps a bus range, gets a virtual address, and its register
 * reads and writes are routed to the device's MmioRegion. An access is resolved in two steps, from
 * virtual address to view and from the resulting bus address to the window registered there. Views
 * and windows live apart, so a view can outlast its window when a device is removed. Register has
 * to come before MapIoSpace, which refuses ranges without a window.
 */
#include <sys/mman.h>

#include "CallChecks.h"
#include "sim/Memory.h"
#include "sim/Scheduler.h"

namespace sim {

namespace {

constexpr std::uint64_t kPageSize = 4096;

// The value with every bit of an access set, also used as a mask: size 2 gives 0xFFFF. Size 8 is
// handled apart because shifting a 64-bit value by 64 is undefined.
std::uint64_t AllOnes(unsigned size) { return size >= 8 ? ~std::uint64_t(0) : (std::uint64_t(1) << (8 * size)) - 1; }

}  // namespace

struct MmioMap::Impl {
    struct Window {
        std::uint64_t length;
        MmioRegion* region;
    };
    // A virtual range handed out by MapIoSpace. Its pages are reserved
    // without any access, so a direct dereference faults.
    struct View {
        // Start and size of the whole page reservation, as munmap needs them; the address given to
        // the driver may lie further in.
        void* base;
        std::size_t reserved;
        std::uint64_t physical;  // bus address of the returned virtual address
        std::uint64_t length;
    };
    std::map<std::uint64_t, Window> windows;  // by bus address
    std::map<std::uintptr_t, View> views;     // by the virtual address returned
    // The window and view the last access went through (null after any
    // change of either map): a driver keeps to one BAR for many accesses.
    mutable const std::pair<const std::uint64_t, Window>* lastWindow = nullptr;
    mutable const std::pair<const std::uintptr_t, View>* lastView = nullptr;

    // If `at` is below start the offset wraps, but the first test then rejects it. Comparing size
    // with the room left avoids an overflowing sum: in 0x100 bytes, a 4-byte access at 0xFE fails
    // because only 2 bytes remain.
    static bool Holds(std::uint64_t start, std::uint64_t length, std::uint64_t at, std::uint64_t size) {
        const std::uint64_t offset = at - start;
        return at >= start && offset < length && size <= length - offset;
    }

    // Tries the remembered window first and falls back to the map. A miss leaves the remembered
    // entry alone, as it is still valid.
    const std::pair<const std::uint64_t, Window>* WindowOf(std::uint64_t physical, std::uint64_t length) const {
        if (lastWindow != nullptr && Holds(lastWindow->first, lastWindow->second.length, physical, length))
            return lastWindow;
        const auto* found = FindWindow(physical, length);
        if (found != nullptr) lastWindow = found;
        return found;
    }

    const std::pair<const std::uintptr_t, View>* ViewOf(std::uintptr_t va, unsigned size) const {
        if (lastView != nullptr && Holds(lastView->first, lastView->second.length, va, size)) return lastView;
        const auto* found = FindView(va, size);
        if (found != nullptr) lastView = found;
        return found;
    }

    // Must go with each erase from either map, since the remembered pointers lead straight to map
    // entries and would dangle.
    void Forget() {
        lastWindow = nullptr;
        lastView = nullptr;
    }

    // The whole range has to lie in one window; a range that runs from one window into an
    // adjoining one is not found.
    const std::pair<const std::uint64_t, Window>* FindWindow(std::uint64_t physical, std::uint64_t length) const {
        auto it = windows.upper_bound(physical);
        if (it == windows.begin()) return nullptr;
        --it;
        const std::uint64_t offset = physical - it->first;
        if (offset >= it->second.length || length > it->second.length - offset) return nullptr;
        return &*it;
    }

    const std::pair<const std::uintptr_t, View>* FindView(std::uintptr_t va, unsigned size) const {
        auto it = views.upper_bound(va);
        if (it == views.begin()) return nullptr;
        --it;
        const std::uint64_t offset = va - it->first;
        if (offset >= it->second.length || size > it->second.length - offset) return nullptr;
        return &*it;
    }
};

MmioMap::MmioMap(Machine& machine) : m_machine(machine), m_impl(std::make_unique<Impl>()) {}

// Releases the address ranges that the driver did not unmap.
MmioMap::~MmioMap() {
    for (auto& [va, view] : m_impl->views) munmap(view.base, view.reserved);
}

// The region is not owned and is called on each access, so it must live until Unregister.
// Registering the same address again replaces the window.
void MmioMap::Register(std::uint64_t physical, std::uint64_t length, MmioRegion* region) {
    m_impl->Forget();
    m_impl->windows[physical] = Impl::Window{length, region};
}

// Views of this window stay mapped; later reads through them give all ones and writes are dropped.
void MmioMap::Unregister(std::uint64_t physical) {
    m_impl->Forget();
    m_impl->windows.erase(physical);
}

void* MmioMap::MapIoSpace(std::uint64_t physical, std::uint64_t length) {
    if (length == 0 || m_impl->WindowOf(physical, length) == nullptr) return nullptr;
    const std::uint64_t pageOffset = physical & (kPageSize - 1);
    // Rounded to whole pages, counting the offset in the first: bus address 0xFE000F80 with length
    // 0x100 crosses a page boundary and reserves 0x2000 bytes.
    const std::size_t reserved = (pageOffset + length + kPageSize - 1) & ~(kPageSize - 1);
    void* base = mmap(nullptr, reserved, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) return nullptr;
    // The returned address keeps the bus address's offset within its page, as in the example: base
    // + 0xF80.
    const auto va = reinterpret_cast<std::uintptr_t>(base) + pageOffset;
    m_impl->Forget();
    m_impl->views[va] = Impl::View{base, reserved, physical, length};
    return reinterpret_cast<void*>(va);
}

void MmioMap::UnmapIoSpace(void* va, std::uint64_t length) {
    auto it = m_impl->views.find(reinterpret_cast<std::uintptr_t>(va));
    if (it == m_impl->views.end()) {
        m_machine.Verify().Report(Rule::Other, "MmUnmapIoSpace",
                                  HexText(reinterpret_cast<std::uintptr_t>(va)) + " is not a mapping of I/O space");
        return;
    }
    // A wrong length is reported, but the view is still removed in full, using the sizes stored
    // when it was mapped.
    if (length != it->second.length) {
        m_machine.Verify().Report(Rule::Other, "MmUnmapIoSpace",
                                  "length " + std::to_string(length) + " differs from the mapped length " +
                                      std::to_string(it->second.length));
    }
    munmap(it->second.base, it->second.reserved);
    m_impl->Forget();
    m_impl->views.erase(it);
}

std::uint64_t MmioMap::Read(const volatile void* va, unsigned size) {
    CountBusyCall(Self(), "READ_REGISTER");
    // Comes before the lookups, so that they see the maps as they stand once control returns and
    // no entry pointer is held across the switch.
    Yield();
    const auto address = reinterpret_cast<std::uintptr_t>(va);
    // Other sizes are treated like an address outside the views: reported and read as all ones.
    const auto* view = size == 1 || size == 2 || size == 4 || size == 8 ? m_impl->ViewOf(address, size) : nullptr;
    if (view == nullptr) {
        m_machine.Verify().Report(Rule::Other, "READ_REGISTER",
                                  std::to_string(size) + "-byte read at " + HexText(address) +
                                      " outside every mapping of I/O space");
        return AllOnes(size);
    }
    // With a view of bus address 0xFE001000 in a window at 0xFE000000, a read 0x10 into the view
    // becomes bus address 0xFE001010, and the region is asked for offset 0x1010.
    const std::uint64_t physical = view->second.physical + (address - view->first);
    // A window that went away (the device was removed) reads as all ones.
    const auto* window = m_impl->WindowOf(physical, size);
    if (window == nullptr) return AllOnes(size);
    // The mask keeps a region from returning more bits than the access is wide.
    return window->second.region->MmioRead(physical - window->first, size) & AllOnes(size);
}

void MmioMap::Write(volatile void* va, unsigned size, std::uint64_t value) {
    CountBusyCall(Self(), "WRITE_REGISTER");
    Yield();
    const auto address = reinterpret_cast<std::uintptr_t>(va);
    const auto* view = size == 1 || size == 2 || size == 4 || size == 8 ? m_impl->ViewOf(address, size) : nullptr;
    if (view == nullptr) {
        m_machine.Verify().Report(Rule::Other, "WRITE_REGISTER",
                                  std::to_string(size) + "-byte write at " + HexText(address) +
                                      " outside every mapping of I/O space");
        return;
    }
    const std::uint64_t physical = view->second.physical + (address - view->first);
    const auto* window = m_impl->WindowOf(physical, size);
    // Nothing is reported for a removed device: the view is still valid, so the write just has no
    // effect.
    if (window == nullptr) return;
    window->second.region->MmioWrite(physical - window->first, size, value & AllOnes(size));
}

}  // namespace sim

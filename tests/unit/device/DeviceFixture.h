// A machine with one simulated controller, and register access to its BARs
// the way a driver gets it: through the machine's MMIO map.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <utility>

#include "SimFixture.h"
#include "device/Device.h"
#include "sim/Memory.h"
#include "sim/Sim.h"

namespace device::test {

// Owns the simulated device and gives tests register access by function, BAR and offset. The first
// access to a BAR maps it whole, and later ones reuse that view until a rebuild or the teardown
// unmaps it. Build must run before registers or functions are used, because the device pointer is
// null until then.
class DeviceFixture : public SimFixture {
public:
    void Build(DeviceOptions options = {}) {
        // Cached views belong to the old device's BARs, so they go first. The explicit reset then
        // destroys that device before its successor is constructed on the same machine; assignment
        // alone would let the two overlap.
        UnmapAll();
        dev.reset();
        dev = std::make_unique<Device>(machine, std::move(options));
    }
    PciFunction& Fn(std::size_t i = 0) { return dev->Function(i); }
    sim::MmioMap& Mmio() { return machine.State<sim::MmioMap>(); }

    // Register access by BAR offset, through a mapping of the whole BAR.
    std::uint64_t Read(unsigned bar, std::uint64_t offset, unsigned size = 4, std::size_t fn = 0) {
        return Mmio().Read(At(fn, bar, offset), size);
    }
    void Write(unsigned bar, std::uint64_t offset, std::uint64_t value, unsigned size = 4, std::size_t fn = 0) {
        Mmio().Write(At(fn, bar, offset), size, value);
    }

    void TearDown() override {
        UnmapAll();
        dev.reset();
    }

    std::unique_ptr<Device> dev;

private:
    volatile std::uint8_t* At(std::size_t fn, unsigned bar, std::uint64_t offset) {
        auto key = std::make_pair(fn, bar);
        auto it = m_views.find(key);
        if (it == m_views.end()) {
            PciFunction& f = Fn(fn);
            void* va = Mmio().MapIoSpace(f.BarAddress(bar), f.BarSize(bar));
            EXPECT_NE(va, nullptr) << "BAR " << bar << " of function " << fn << " is not in the MMIO map";
            it = m_views.emplace(key, View{static_cast<volatile std::uint8_t*>(va), f.BarSize(bar)}).first;
        }
        return it->second.va + offset;
    }
    void UnmapAll() {
        // A mapping that failed stays cached with a null address, so it has nothing to unmap.
        for (auto& [key, view] : m_views)
            if (view.va) Mmio().UnmapIoSpace(const_cast<std::uint8_t*>(view.va), view.length);
        m_views.clear();
    }
    struct View {
        volatile std::uint8_t* va;
        std::uint64_t length;
    };
    // Keyed by function index and BAR number, so BAR 0 of two functions gets two views.
    std::map<std::pair<std::size_t, unsigned>, View> m_views;
};

}  // namespace device::test

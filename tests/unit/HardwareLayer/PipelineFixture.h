// A device whose functions are brought up with qel_init_hw and load the
// built-in package against the firmware's package model, so that their
// block tables hold what the package gives; VSI contexts are added the way
// the switch saves them, and the updates the firmware accepted are read back
// by section.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <vector>

#include "HardwareLayer/qel_flex_tables.h"
#include "HardwareLayer/qel_flow.h"
#include "HardwareLayer/qel_pkg.h"
#include "HardwareLayer/qel_profile.h"
#include "HardwareLayer/qel_switch.h"
#include "HwFixture.h"
#include "device/firmware/PackageCommands.h"
#include "tests/unit/tools/PackageImage.h"

namespace hwtest {

// One section of an update buffer the firmware accepted.
struct UpdateSection {
    std::uint32_t type;
    std::vector<std::uint8_t> data;
};

class PipelineFixture : public HwFixture {
protected:
    void SetUp() override
    {
        HwFixture::SetUp();
        Start(1);
    }

    // A device of `functions` functions, each brought up and loaded with the
    // built-in package.
    void Start(std::uint8_t functions)
    {
        Build(functions);
        model = &device::fw::InstallPackageCommands(Fw());
        for (std::size_t i = 0; i < functions; ++i) {
            ASSERT_EQ(Run([&] { return qel_init_hw(&Hw(i)); }), 0);
            const int r = Run([&] { return int(qel_load_package(&Hw(i), qel_builtin_pkg, qel_builtin_pkg_len)); });
            ASSERT_TRUE(r == QEL_PKG_LOADED || r == QEL_PKG_SAME_ACTIVE) << r;
        }
    }

    template <typename F>
    int Run(F&& f)
    {
        int ret = -999;
        OnThread([&] { ret = f(); });
        return ret;
    }

    // Saves a VSI context under the handle, as a successful add does.
    void AddVsi(std::uint16_t handle, std::uint16_t hwNumber, std::size_t pf = 0)
    {
        qel_hw* hw = &Hw(pf);
        OnThread([&] {
            auto* ctx = static_cast<qel_vsi_ctx*>(qel_mem_alloc(hw, sizeof(qel_vsi_ctx)));
            ASSERT_NE(ctx, nullptr);
            ctx->vsi_number = hwNumber;
            hw->vsi_ctx[handle] = ctx;
        });
    }

    qel_block_tables& Blk(enum qel_pipeline_block b, std::size_t pf = 0) { return Hw(pf).blk[b]; }

    // The sections of every update accepted since `from`.
    std::vector<UpdateSection> UpdateSections(std::size_t from = 0)
    {
        std::vector<UpdateSection> out;
        const auto& updates = model->Updates();
        for (std::size_t u = from; u < updates.size(); ++u) {
            const auto& b = updates[u];
            const std::uint16_t count = std::uint16_t(b[0] | (b[1] << 8));
            for (std::uint16_t i = 0; i < count; ++i) {
                const std::uint8_t* ref = b.data() + 4 + 8 * i;
                std::uint32_t type;
                std::memcpy(&type, ref, 4);
                const std::uint16_t off = std::uint16_t(ref[4] | (ref[5] << 8));
                const std::uint16_t size = std::uint16_t(ref[6] | (ref[7] << 8));
                out.push_back({type, std::vector<std::uint8_t>(b.begin() + off, b.begin() + off + size)});
            }
        }
        return out;
    }

    // The firmware's entry of a table (as downloaded or updated), or empty.
    std::vector<std::uint8_t> FwEntry(std::uint32_t type, std::uint32_t index)
    {
        const auto* t = model->Table(type);
        if (t == nullptr) return {};
        auto it = t->find(index);
        return it == t->end() ? std::vector<std::uint8_t>{} : it->second;
    }

    std::uint16_t FwXlt2(std::uint32_t type, std::uint16_t vsi)
    {
        const auto e = FwEntry(type, vsi);
        return e.size() == 2 ? std::uint16_t(e[0] | (e[1] << 8)) : 0xFFFF;
    }

    device::fw::PackageModel* model = nullptr;
};

}  // namespace hwtest

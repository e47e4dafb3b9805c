// Fuzz target: the block tables filled from a package's table sections and
// the switch field-vector queries over them. The input is a list of sections
// that are packed into the buffers of a configuration segment the way a
// package carries them; the segment lives in an allocation of exactly its
// size, so that any read past it is caught by the address sanitizer, and
// every table of the driver is an allocation of its own size, so that any
// write past a table is caught as well. After the fill the group lists must
// hold: every packet type in its group's chain, every VSI group index below
// 768.
//
// Input: repeated [type selector][size, 2 bytes][size bytes of section data]
//   the type selector picks one of the five table types of the five blocks
//   (its low 5 bits modulo 25) or, with bit 7 set, the section type itself
//   (a metadata or boost section, or any other).
#include "FuzzMachine.h"
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "HardwareLayer/qel_flex_tables.h"
#include "HardwareLayer/qel_hw.h"
#include "HardwareLayer/qel_pkg.h"
#include "sim/Sim.h"

namespace {

sim::Machine* g_machine = nullptr;
qel_hw* g_hw = nullptr;

void Put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v)
{
    b[at] = std::uint8_t(v);
    b[at + 1] = std::uint8_t(v >> 8);
}
void Put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i) b[at + i] = std::uint8_t(v >> (8 * i));
}

struct Section {
    std::uint32_t type;
    const std::uint8_t* data;
    std::size_t size;
};

std::vector<Section> Parse(const std::uint8_t* data, std::size_t size)
{
    static const std::uint32_t kBases[] = {10, 20, 30, 40, 80};
    std::vector<Section> out;
    std::size_t at = 0;
    while (at + 3 <= size && out.size() < 64) {
        const std::uint8_t sel = data[at];
        std::size_t len = std::size_t(data[at + 1] | (data[at + 2] << 8)) % 4085;
        at += 3;
        if (len > size - at) len = size - at;
        std::uint32_t type;
        if (sel & 0x80) {
            type = sel & 0x7F;
        } else {
            const unsigned k = (sel & 0x1F) % 25;
            type = kBases[k / 5] + 2 + k % 5;
        }
        if (len != 0) out.push_back({type, data + at, len});
        at += len;
    }
    return out;
}

// A configuration segment of buffers holding the sections in order.
std::vector<std::uint8_t> Segment(const std::vector<Section>& sections)
{
    std::vector<std::vector<std::uint8_t>> buffers;
    std::size_t i = 0;
    while (i < sections.size()) {
        std::vector<std::uint8_t> buf(4096, 0);
        std::size_t n = 0;
        std::size_t end = 4;
        // how many of the next sections fit
        while (i + n < sections.size() && n < 511) {
            const std::size_t need = 4 + 8 * (n + 1);
            std::size_t data = 0;
            for (std::size_t k = 0; k <= n; ++k) data += sections[i + k].size;
            if (need + data > 4096) break;
            ++n;
        }
        if (n == 0) n = 1;  // a section never exceeds 4084 bytes
        end = 4 + 8 * n;
        for (std::size_t k = 0; k < n; ++k) {
            const Section& s = sections[i + k];
            Put32(buf, 4 + 8 * k, s.type);
            Put16(buf, 8 + 8 * k, std::uint16_t(end));
            Put16(buf, 10 + 8 * k, std::uint16_t(s.size));
            std::memcpy(buf.data() + end, s.data, s.size);
            end += s.size;
        }
        Put16(buf, 0, std::uint16_t(n));
        Put16(buf, 2, std::uint16_t(end));
        buffers.push_back(std::move(buf));
        i += n;
    }
    std::vector<std::uint8_t> seg(44 + 12 + 4096 * buffers.size(), 0);
    Put32(seg, 0, QEL_PKG_SEG_CONFIG);
    Put32(seg, 8, std::uint32_t(seg.size()));
    Put32(seg, 52, std::uint32_t(buffers.size()));
    for (std::size_t b = 0; b < buffers.size(); ++b) std::memcpy(seg.data() + 56 + 4096 * b, buffers[b].data(), 4096);
    return seg;
}

void CheckLists(const qel_block_tables& bt)
{
    for (std::uint32_t g = 0; g < QEL_MAX_PTGS; ++g) {
        std::uint32_t steps = 0;
        for (const qel_ptg_ptype* p = bt.xlt1.ptgs[g].first_ptype; p != nullptr; p = p->next_ptype) {
            if (p->ptg != g || ++steps > bt.xlt1.count) __builtin_trap();
        }
    }
    for (std::uint32_t v = 0; v < bt.xlt2.count; ++v) {
        if ((bt.xlt2.vsis[v].vsig & QEL_VSIG_IDX_MASK) >= QEL_MAX_VSIGS) __builtin_trap();
        if ((bt.xlt2.t[v] & QEL_VSIG_IDX_MASK) >= QEL_MAX_VSIGS) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_machine = &fuzzsupport::StartMachine();
    g_hw = new qel_hw();
    if (qel_alloc_block_tables(g_hw) != 0) __builtin_trap();
    g_hw->switch_info = static_cast<qel_switch_info*>(qel_mem_alloc(g_hw, sizeof(qel_switch_info)));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::vector<Section> sections = Parse(data, size);
    std::vector<std::uint8_t> seg = Segment(sections);
    seg.shrink_to_fit();

    qel_clear_block_tables(g_hw);
    g_hw->pkg.seg = reinterpret_cast<const qel_pkg_segment_header*>(seg.data());
    qel_load_block_tables(g_hw);
    for (const qel_block_tables& bt : g_hw->blk) CheckLists(bt);

    (void)qel_find_highest_used_profile(g_hw);
    qel_mark_free_fv_words(g_hw);
    std::uint32_t bitmap[8];
    qel_select_switch_profiles(g_hw, size > 0 ? data[0] : 1u, bitmap);
    qel_list_head list;
    qel_list_init(&list);
    const std::uint8_t prots[2] = {std::uint8_t(size > 1 ? data[1] : 52), std::uint8_t(size > 2 ? data[2] : 0xFF)};
    if (qel_collect_switch_profiles(g_hw, prots, 2, bitmap, &list) == 0) {
        for (qel_list_head* e = list.next; e != &list; e = e->next) {
            const auto* entry = reinterpret_cast<const qel_sw_fv_list_entry*>(e);
            if (entry->fv_ptr == nullptr || entry->profile_id >= QEL_MAX_SW_PROFILES) __builtin_trap();
        }
    }
    qel_free_switch_profile_list(g_hw, &list);
    g_hw->pkg.seg = nullptr;
    return 0;
}

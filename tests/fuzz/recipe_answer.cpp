// Fuzz target: the firmware's answers the recipe read-back takes - the get
// recipe answer (0x0292: a count and up to 64 elements of 64 bytes) and the
// recipes of each profile (0x0293) - as qel_read_recipe_from_fw rebuilds the
// records of a chain and the recipe/profile maps from them. One simulated
// controller with its firmware is built per process, its control queues
// once; the switch record has a field vector in every profile (word w
// extracts protocol w at offset 2w) and profiles up to 16 in use. Each input
// reads one or two recipes into a fresh recipe table. The read-back must
// return one of its codes, keep every record within its table (indexes, at
// most 20 lookups on a root, 4 words per recipe, 64 elements kept), and leak
// nothing once the table is freed.
//
// Input: [rid] [second rid, bit 7: read it too] [32-byte 0x0292 answer
//        descriptor] [32-byte 0x0293 answer descriptor] [answer bytes...]
#include "FirmwareFuzzWorld.h"
#include "FuzzReturnCodes.h"
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "HardwareLayer/qel_hw.h"
#include "HardwareLayer/qel_switch_adv.h"
#include "HardwareLayer/qel_switch_rules.h"

namespace {

using fuzzsupport::FuzzAnswer;

#define CHECK(cond) FUZZ_CHECK("recipe_answer", cond, #cond)

using World = fuzzsupport::PortWorld;

World* g = nullptr;
FuzzAnswer g_recipe;
FuzzAnswer g_profile;
qel_switch_info g_switch{};
std::vector<qel_fv_word> g_fv;

// The codes its functions return besides the admin queue's own.
constexpr int kOwnCodes[] = {QEL_ERR_PARAM, QEL_ERR_NO_MEMORY, QEL_ERR_OUT_OF_RANGE};

void CheckRecords(const qel_sw_recipe* r)
{
    for (std::uint32_t i = 0; i < QEL_NUM_RECIPES; ++i) {
        CHECK(r[i].lookup_count <= QEL_RECIPE_MAX_LOOKUPS);
        CHECK(r[i].word_count <= QEL_RECIPE_WORDS);
        CHECK(r[i].root_rid < QEL_NUM_RECIPES);
        CHECK(r[i].root_buffer_count <= QEL_MAX_RECIPES_PER_READ);
        CHECK((r[i].root_buffer == nullptr) == (r[i].root_buffer_count == 0));
        std::uint32_t groups = 0;
        for (const qel_list_head* e = r[i].groups.next; e != &r[i].groups && groups <= 64; e = e->next) {
            CHECK(reinterpret_cast<const qel_recipe_group*>(e)->recipe_id < QEL_NUM_RECIPES);
            ++groups;
        }
        CHECK(groups <= QEL_MAX_RECIPES_PER_READ);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    g = fuzzsupport::StartWorld<World>(argc, argv, "recipe_answer", 4, 4096);
    g->AnswerFrom(QEL_AQC_GET_RECIPE, g_recipe);
    g->AnswerFrom(QEL_AQC_GET_RECIPE_PROFILE, g_profile);
    g_fv.resize(std::size_t(QEL_MAX_SW_PROFILES) * QEL_PKG_SW_FV_WORDS);
    for (std::size_t i = 0; i < g_fv.size(); ++i) {
        const std::uint16_t w = std::uint16_t(i % QEL_PKG_SW_FV_WORDS);
        g_fv[i].prot_id = std::uint8_t(w);
        g_fv[i].off = std::uint16_t(2 * w);
    }
    qel_block_tables& sw = g->hw.blk[QEL_BLK_SW];
    sw.es.t = g_fv.data();
    sw.es.count = std::uint16_t(QEL_MAX_SW_PROFILES);
    sw.es.fvw = std::uint16_t(QEL_PKG_SW_FV_WORDS);
    qel_list_init(&g_switch.vsi_list_map_head);
    g_switch.max_used_prof_index = 16;
    for (std::uint32_t p = 0; p < QEL_MAX_SW_PROFILES; ++p) g_switch.prof_res_bm[p] = 0x0000F00000000000ull;
    g->hw.switch_info = &g_switch;
    g->MarkLive();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    constexpr std::size_t kHeader = 2 + 2 * 32;
    const fuzzsupport::SplitInput<kHeader> input(data, size);
    const std::uint8_t* header = input.header;
    World& w = *g;
    qel_hw& hw = w.hw;
    g_recipe.Set(header + 2, input.rest, input.restSize);
    g_profile.Set(header + 34);

    w.Run([&] {
        qel_sw_recipe* table = nullptr;
        CHECK(qel_alloc_recipe_table(&hw, &table) == QEL_SUCCESS);
        g_switch.recp_list = table;
        bool refresh = true;
        int ret = qel_read_recipe_from_fw(&hw, table, std::uint8_t(header[0] % QEL_NUM_RECIPES), &refresh);
        CHECK(fuzzsupport::KnownCode(ret, kOwnCodes));
        CheckRecords(table);
        if (header[1] & 0x80u) {
            ret = qel_read_recipe_from_fw(&hw, table, std::uint8_t(header[1] % QEL_NUM_RECIPES), &refresh);
            CHECK(fuzzsupport::KnownCode(ret, kOwnCodes));
            CheckRecords(table);
        }
        CHECK(qel_read_recipe_from_fw(&hw, table, QEL_NUM_RECIPES, &refresh) == QEL_ERR_PARAM);
        qel_free_recipe_table(&hw, &g_switch);
    });
    CHECK(g_switch.recp_list == nullptr);
    CHECK(!w.Leaked());
    return 0;
}

// Queue contexts: the packing by field table (golden bytes worked out from
// the field layouts of the three contexts), the receive and completion-queue
// context registers as the device decodes them, and the queue bounds.
#include <array>
#include <cstring>
#include <functional>
#include <vector>

#include "HardwareLayer/qel_queue_ctx.h"
#include "HwFixture.h"
#include "device/registers/QueueContextRegisters.h"

namespace hwtest {
namespace {

using Bytes = std::vector<std::uint8_t>;

class QueueCtxTest : public HwFixture {
protected:
    template <std::size_t N, class Ctx>
    Bytes Pack(const Ctx& ctx, const qel_ctx_row* table, std::uint8_t fill = 0, int* result = nullptr)
    {
        Bytes out(N, fill);
        const int ret = Run([&] { return qel_pack_ctx(&Hw(), &ctx, out.data(), table); });
        if (result != nullptr) {
            *result = ret;
        } else {
            EXPECT_EQ(ret, 0);
        }
        return out;
    }
    template <class Ctx>
    static Ctx AllOnes()
    {
        Ctx ctx;
        std::memset(&ctx, 0xFF, sizeof(ctx));
        return ctx;
    }
    const device::registers::RegisterFile& Regs() { return Fn().Registers(); }
};

// A VF's queue: ring at 0x1_2345_6780, port field 0xFD of which 3 bits
// count, TC 3, PF 2, VF 67, source VSI 0x213, timestamps, completion queue
// on, 1024 descriptors, queue index 0x155 and the three flags written 1.
TEST_F(QueueCtxTest, TransmitContextGoldenBytes)
{
    qel_txq_ctx ctx{};
    ctx.base = (0x123456780ull + 127) >> 7;
    ctx.port_num = 0xFD;
    ctx.tc = 3;
    ctx.pf_num = 2;
    ctx.vmvf_num = 67;
    ctx.vmvf_type = QEL_TXQ_FUNC_VF;
    ctx.src_vsi = 0x213;
    ctx.tsyn_ena = 1;
    ctx.flag_91 = 1;
    ctx.cmpq_ena = 1;
    ctx.qlen = 1024;
    ctx.flag_152 = 1;
    ctx.q_index = 0x155;
    ctx.flag_164 = 1;
    ctx.field_171 = 0xFF;  // its row is always skipped
    const Bytes expected = {0xCF, 0x8A, 0x46, 0x02, 0x00, 0x00, 0x00, 0x3A, 0x34, 0x04, 0x13,
                            0x0E, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0xAB, 0x12, 0x00};
    EXPECT_EQ(Pack<QEL_TXQ_CTX_SIZE>(ctx, qel_txq_ctx_table), expected);
}

// Every field all ones sets exactly the bits the layouts cover and nothing
// past them; all zeros over a buffer of ones clears exactly those bits.
TEST_F(QueueCtxTest, EachLayoutCoversExactlyItsBits)
{
    Bytes tx(QEL_TXQ_CTX_SIZE, 0xFF);
    tx[21] = 0x07;  // bits 0-170; 171-175 stay clear
    const Bytes rx = {0xFF, 0xFF, 0x1F, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xBF, 0xBF,
                      0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0xFF, 0x0F, 0xDE, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    Bytes cq(QEL_CQ_CTX_SIZE, 0x00);
    const std::uint8_t cqLow[] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0xFF, 0xFF, 0x03,
                                  0x00, 0xFF, 0xFF, 0x7F, 0x00, 0xFF, 0x7F, 0x00, 0x00, 0xFF, 0x01};
    std::memcpy(cq.data(), cqLow, sizeof(cqLow));

    struct Case {
        const char* name;
        Bytes ones;
        Bytes zeros;
    };
    auto invert = [](Bytes b) {
        for (auto& x : b) x = std::uint8_t(~x);
        return b;
    };
    const Case cases[] = {
        {"transmit", Pack<QEL_TXQ_CTX_SIZE>(AllOnes<qel_txq_ctx>(), qel_txq_ctx_table),
         Pack<QEL_TXQ_CTX_SIZE>(qel_txq_ctx{}, qel_txq_ctx_table, 0xFF)},
        {"receive", Pack<QEL_RXQ_CTX_SIZE>(AllOnes<qel_rxq_ctx>(), qel_rxq_ctx_table),
         Pack<QEL_RXQ_CTX_SIZE>(qel_rxq_ctx{}, qel_rxq_ctx_table, 0xFF)},
        {"completion", Pack<QEL_CQ_CTX_SIZE>(AllOnes<qel_cq_ctx>(), qel_cq_ctx_table),
         Pack<QEL_CQ_CTX_SIZE>(qel_cq_ctx{}, qel_cq_ctx_table, 0xFF)},
    };
    const Bytes* wanted[] = {&tx, &rx, &cq};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(cases[i].ones, *wanted[i]);
        EXPECT_EQ(cases[i].zeros, invert(*wanted[i]));
    }
}

// A row wider than its source is skipped (and traced); a source size other
// than 1, 2, 4 or 8 ends the packing with -6 after the rows before it.
TEST_F(QueueCtxTest, RowsTheTableCannotPack)
{
    struct Src {
        std::uint8_t a;
        std::uint8_t b;
        std::uint16_t c;
        std::uint8_t odd[3];
    };
    Src src{0x5A, 0xFF, 0x1234, {1, 2, 3}};
    const qel_ctx_row skipping[] = {
        QEL_CTX_ROW(Src, a, 8, 4),
        QEL_CTX_ROW(Src, b, 9, 12),  // 9 bits from one byte
        QEL_CTX_ROW(Src, c, 16, 24),
        QEL_CTX_END,
    };
    Hw().debug_mask = 1ull << QEL_DBG_QCTX;
    Bytes out = Pack<6>(src, skipping);
    EXPECT_EQ(out, (Bytes{0xA0, 0x05, 0x00, 0x34, 0x12, 0x00}));
    EXPECT_FALSE(TracesWith("skipped").empty());

    const qel_ctx_row stopping[] = {
        QEL_CTX_ROW(Src, a, 8, 0),
        QEL_CTX_ROW(Src, odd, 8, 8),  // a 3-byte source
        QEL_CTX_ROW(Src, c, 16, 16),
        QEL_CTX_END,
    };
    int ret = 0;
    out = Pack<4>(src, stopping, 0, &ret);
    EXPECT_EQ(ret, QEL_ERR_BAD_SIZE);
    EXPECT_EQ(out, (Bytes{0x5A, 0x00, 0x00, 0x00}));
}

// The receive context of a header-split queue: 512 descriptors of 2048-byte
// buffers at 0x2_0000_1000, 256-byte header buffers, descriptor type 2,
// split mode 2 - written to queue 77 and read back by the device field by
// field, beside a neighbour queue the write leaves alone.
TEST_F(QueueCtxTest, ReceiveContextReadBackFromTheDevice)
{
    BringUp();
    qel_rxq_ctx ctx{};
    ctx.base = (0x200001000ull + 127) >> 7;
    ctx.qlen = 512;
    ctx.dbuf = 2048 >> 7;
    ctx.hbuf = 256 >> 6;
    ctx.dtype = 2;
    ctx.dsize = 1;
    ctx.flag_117 = 1;
    ctx.flag_119 = 1;
    ctx.hsplit_mode = QEL_RXQ_HSPLIT_2;
    ctx.rxmax = 5 * (2048 >> 7);
    Fn().Registers().Poke(device::registers::qctx::RxWord(0, 78), 0xCAFE);
    Hw().debug_mask = 1ull << QEL_DBG_QCTX;
    ASSERT_EQ(Run([&] { return qel_write_rxq_ctx(&Hw(), &ctx, 77); }), 0);
    EXPECT_EQ(ctx.flag_201, 1);
    EXPECT_EQ(TracesWith("context word").size(), 8u);

    const device::registers::RxQueueContext got = device::registers::DecodeRxQueueContext(Regs(), 77);
    EXPECT_EQ(got.head, 0u);
    EXPECT_EQ(got.cacheProfile, 0u);
    EXPECT_EQ(got.base, 0x4000020u);
    EXPECT_EQ(got.length, 512u);
    EXPECT_EQ(got.dataBuffer, 16u);
    EXPECT_EQ(got.headerBuffer, 4u);
    EXPECT_EQ(got.descType, 2u);
    EXPECT_EQ(got.descSize, 1u);
    EXPECT_EQ(got.bit117, 1u);
    EXPECT_EQ(got.bit119, 1u);
    EXPECT_EQ(got.splitMode, 2u);
    EXPECT_EQ(got.bits124, 0u);
    EXPECT_EQ(got.bit127, 0u);
    EXPECT_EQ(got.maxFrame, 80u);
    EXPECT_EQ(got.bit193 | got.bit194 | got.bit195 | got.bit196 | got.bits198, 0u);
    EXPECT_EQ(got.bit201, 1u);
    const std::array<std::uint32_t, 8> words = {0x00000000, 0x04000020, 0x00000000, 0x02B88404,
                                                0x00000000, 0x00140000, 0x00000200, 0x00000000};
    EXPECT_EQ(got.words, words);
    EXPECT_EQ(Peek(device::registers::qctx::RxWord(0, 78)), 0xCAFEu);

    ASSERT_EQ(Run([&] { return qel_clear_rxq_ctx(&Hw(), 77); }), 0);
    EXPECT_EQ(device::registers::DecodeRxQueueContext(Regs(), 77).words, (std::array<std::uint32_t, 8>{}));
    EXPECT_EQ(Peek(device::registers::qctx::RxWord(0, 78)), 0xCAFEu);
}

TEST_F(QueueCtxTest, CompletionContextReadBackFromTheDevice)
{
    BringUp();
    qel_cq_ctx ctx{};
    ctx.base = 0x345678000ull;
    ctx.len = 256;
    ctx.flag_96 = 1;
    ctx.field_97 = 0x20000;
    ctx.func_type = QEL_CQ_FUNC_PF;
    std::memset(ctx.zero, 0xFF, sizeof(ctx.zero));  // never packed
    ASSERT_EQ(Run([&] { return qel_write_cq_ctx(&Hw(), &ctx, 511); }), 0);
    const device::registers::CompletionQueueContext got = device::registers::DecodeCompletionQueueContext(Regs(), 511);
    EXPECT_EQ(got.base, 0x345678000ull);
    EXPECT_EQ(got.length, 256u);
    EXPECT_EQ(got.bit96, 1u);
    EXPECT_EQ(got.bits97, 0x20000u);
    EXPECT_EQ(got.bits128, 0u);
    EXPECT_EQ(got.bits131, 0u);
    EXPECT_EQ(got.functionType, 2u);
    EXPECT_EQ(got.bit160, 0u);
    EXPECT_EQ(got.bits161, 0u);
    EXPECT_TRUE(got.upperZero);
    EXPECT_EQ(got.words[0], 0x45678000u);
    EXPECT_EQ(got.words[1], 0x00000003u);
    EXPECT_EQ(got.words[2], 0x00000100u);
    EXPECT_EQ(got.words[3], 0x00040001u);
    EXPECT_EQ(got.words[4], 0x00004000u);
}

// Queues past the last one, and a missing record, write nothing at all.
TEST_F(QueueCtxTest, BoundsAndMissingRecords)
{
    BringUp();
    qel_rxq_ctx rx{};
    rx.qlen = 64;
    qel_cq_ctx cq{};
    cq.len = 64;
    struct Case {
        const char* name;
        std::function<int()> call;
        int result;
    };
    const Case cases[] = {
        {"receive queue 2048", [&] { return qel_write_rxq_ctx(&Hw(), &rx, 2048); }, QEL_ERR_PARAM},
        {"receive clear 2048", [&] { return qel_clear_rxq_ctx(&Hw(), 2048); }, QEL_ERR_PARAM},
        {"receive without record", [&] { return qel_write_rxq_ctx(&Hw(), nullptr, 0); }, QEL_ERR_MISSING},
        {"completion queue 512", [&] { return qel_write_cq_ctx(&Hw(), &cq, 512); }, QEL_ERR_PARAM},
        {"completion without record", [&] { return qel_write_cq_ctx(&Hw(), nullptr, 0); }, QEL_ERR_MISSING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fn().Registers().ClearUnmappedAccesses();
        EXPECT_EQ(Run(c.call), c.result);
        EXPECT_TRUE(Fn().Registers().UnmappedAccesses().empty());
        EXPECT_EQ(device::registers::DecodeRxQueueContext(Regs(), 0).words, (std::array<std::uint32_t, 8>{}));
        EXPECT_EQ(device::registers::DecodeCompletionQueueContext(Regs(), 0).words[2], 0u);
    }
    EXPECT_EQ(rx.flag_201, 0);  // refused before the record was touched
    // The last queues of each kind are written.
    EXPECT_EQ(Run([&] { return qel_write_rxq_ctx(&Hw(), &rx, 2047); }), 0);
    EXPECT_EQ(device::registers::DecodeRxQueueContext(Regs(), 2047).length, 64u);
}

}  // namespace
}  // namespace hwtest

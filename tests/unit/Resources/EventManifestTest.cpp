// The instrumentation manifest of the driver's ETW provider, read from the
// file as a trace consumer reads it, checked event by event against the
// provider's table; and the descriptors the build generated from it for the
// driver, checked against the same table.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "KorvuEvents.h"
#include "host/EtwManifest.h"

namespace {

struct ProviderEvent {
    std::uint16_t id;
    const char* task;
    std::uint8_t level;
    std::uint8_t opcode;
    std::vector<std::string> fields;  // the template
    const char* message;
};

// The provider's events: id, task name, level, opcode, template, message.
const std::vector<ProviderEvent>& ProviderTable() {
    static const std::vector<ProviderEvent> table = {
        {20, "Interrupt_MinimumInterruptInterval", 4, 0, {"AdapterIndex", "UINT64"}, "Interrupt Throttle Rate"},
        {30, "Receive_NBLsIndicated", 4, 0, {"AdapterIndex", "UINT64"}, "Rx NBLs Indicated"},
        {31, "Receive_NumRxDescriptors", 4, 0, {"AdapterIndex", "UINT64"}, "NumRxDescriptors"},
        {32, "Receive_NumRxQueues", 4, 0, {"AdapterIndex", "UINT64"}, "NumRxQueues"},
        {40, "Transmit_AbortingSendNBL", 4, 0, {"AdapterIndex", "PUINT64"}, "Aborting NBL send"},
        {41, "Transmit_NumTxDescriptors", 4, 0, {"AdapterIndex", "UINT64"}, "NumTxDescriptors"},
        {42, "Transmit_NumTxQueues", 4, 0, {"AdapterIndex", "UINT64"}, "NumTxQueues"},
        {43, "Transmit_PacketTransmit", 4, 0, {"AdapterIndex"}, "Packet Transmit"},
        {44, "Transmit_PacketTransmitComplete", 4, 0, {"AdapterIndex"}, "Packet Transmit Complete"},
        {80, "Reset_DetectedHardwareHang", 1, 0, {"AdapterIndex"},
         "Detected HW hang, returning TRUE from MiniportCheckForHangEx"},
        {100, "Trace_ETWInitialized", 4, 1, {"AdapterIndex"}, "ETW Initialized"},
        {101, "Trace_ETWUninitialized", 4, 2, {"AdapterIndex"}, "ETW Uninitialized"},
    };
    return table;
}

constexpr std::uint64_t kKeyword = 0x8000000000000000ull;
constexpr std::uint8_t kChannel = 16;

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class EventManifest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        std::optional<host::EtwManifest> m = host::EtwManifest::Parse(ReadFile(KORVU_EVENT_MANIFEST), &error);
        ASSERT_TRUE(m.has_value()) << KORVU_EVENT_MANIFEST << ": " << error;
        manifest = std::move(*m);
    }
    host::EtwManifest manifest;
};

TEST_F(EventManifest, DeclaresTheProviderWithItsAnalyticChannel) {
    EXPECT_EQ(manifest.ProviderName(), "Korvu-ENTRYPOINTNDIS");
    EXPECT_EQ(manifest.ProviderGuid().size(), 38u) << manifest.ProviderGuid();
    ASSERT_EQ(manifest.Channels().size(), 1u);
    EXPECT_EQ(manifest.Channels()[0].fullName, "Korvu-ENTRYPOINTNDIS/Analytic");
    EXPECT_EQ(manifest.Channels()[0].value, kChannel);
    // The levels and opcodes are the system's standard ones, referred to
    // and not declared again; a consumer shows them by the system's text.
    const struct {
        const std::vector<host::EtwManifestItem>& items;
        std::uint64_t value;
        const char* text;
    } names[] = {
        {manifest.Levels(), 1, "Critical"}, {manifest.Levels(), 4, "Information"}, {manifest.Opcodes(), 0, "Info"},
        {manifest.Opcodes(), 1, "Start"},   {manifest.Opcodes(), 2, "Stop"},
    };
    for (const auto& n : names) {
        const host::EtwManifestItem* found = nullptr;
        for (const host::EtwManifestItem& item : n.items)
            if (item.value == n.value) found = &item;
        ASSERT_NE(found, nullptr) << n.text;
        EXPECT_TRUE(found->standard) << found->name;
        EXPECT_EQ(manifest.ItemText(*found), n.text);
    }
}

TEST_F(EventManifest, HoldsEveryEventOfTheProviderTable) {
    ASSERT_EQ(manifest.Events().size(), ProviderTable().size());
    for (const ProviderEvent& want : ProviderTable()) {
        SCOPED_TRACE(want.id);
        const host::EtwManifestEvent* e = manifest.FindEvent(want.id, 0);
        ASSERT_NE(e, nullptr);
        // Task = event id, under the table's name.
        const host::EtwManifestItem* task = host::EtwManifest::Find(manifest.Tasks(), e->task);
        ASSERT_NE(task, nullptr) << e->task;
        EXPECT_EQ(task->name, want.task);
        EXPECT_EQ(task->value, want.id);
        const host::EtwManifestItem* level = host::EtwManifest::Find(manifest.Levels(), e->level);
        ASSERT_NE(level, nullptr) << e->level;
        EXPECT_EQ(level->value, want.level);
        const host::EtwManifestItem* opcode = host::EtwManifest::Find(manifest.Opcodes(), e->opcode);
        ASSERT_NE(opcode, nullptr) << e->opcode;
        EXPECT_EQ(opcode->value, want.opcode);
        const host::EtwManifestItem* channel = host::EtwManifest::Find(manifest.Channels(), e->channel);
        ASSERT_NE(channel, nullptr) << e->channel;
        EXPECT_EQ(channel->value, kChannel);
        std::uint64_t keyword = 0;
        for (const std::string& k : e->keywords) {
            const host::EtwManifestItem* item = host::EtwManifest::Find(manifest.Keywords(), k);
            ASSERT_NE(item, nullptr) << k;
            keyword |= item->value;
        }
        EXPECT_EQ(keyword, kKeyword);
        EXPECT_EQ(manifest.MessageText(e->message), want.message);
        // The template: "AdapterIndex" and "UINT64" hexadecimal 64-bit integers, "PUINT64" a pointer.
        const host::EtwManifestTemplate* tpl = manifest.FindTemplate(e->templateId);
        ASSERT_NE(tpl, nullptr) << e->templateId;
        ASSERT_EQ(tpl->fields.size(), want.fields.size());
        for (std::size_t i = 0; i < want.fields.size(); ++i) {
            EXPECT_EQ(tpl->fields[i].name, want.fields[i]);
            if (want.fields[i] == "PUINT64") {
                EXPECT_EQ(tpl->fields[i].inType, "win:Pointer");
            } else {
                EXPECT_EQ(tpl->fields[i].inType, "win:UInt64");
                EXPECT_EQ(tpl->fields[i].outType, "win:HexInt64");
            }
        }
    }
}

// What the driver writes with is what the manifest declares: the generated
// descriptors and templates, the provider GUID, and the installed copy the
// host reads.
TEST_F(EventManifest, DriverDescriptorsAreGeneratedFromIt) {
    ASSERT_EQ(KorvuEtwEventCount, ProviderTable().size());
    for (const ProviderEvent& want : ProviderTable()) {
        SCOPED_TRACE(want.id);
        const KorvuEtwEvent* e = nullptr;
        for (unsigned i = 0; i < KorvuEtwEventCount; ++i)
            if (KorvuEtwEvents[i].descriptor->Id == want.id) e = &KorvuEtwEvents[i];
        ASSERT_NE(e, nullptr);
        const EVENT_DESCRIPTOR& d = *e->descriptor;
        EXPECT_EQ(d.Version, 0);
        EXPECT_EQ(d.Channel, kChannel);
        EXPECT_EQ(d.Level, want.level);
        EXPECT_EQ(d.Opcode, want.opcode);
        EXPECT_EQ(d.Task, want.id);
        EXPECT_EQ(d.Keyword, kKeyword);
        EXPECT_EQ(e->message, 0xB0000000u | want.id);
        ASSERT_EQ(e->fieldCount, want.fields.size());
        for (std::size_t i = 0; i < want.fields.size(); ++i) {
            EXPECT_EQ(e->fields[i].name, want.fields[i]);
            EXPECT_EQ(e->fields[i].size, want.fields[i] == "PUINT64" ? sizeof(void*) : 8u);
        }
    }
    char guid[40];
    std::snprintf(guid, sizeof guid, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", KorvuEtwProviderGuid.Data1,
                  KorvuEtwProviderGuid.Data2, KorvuEtwProviderGuid.Data3, KorvuEtwProviderGuid.Data4[0],
                  KorvuEtwProviderGuid.Data4[1], KorvuEtwProviderGuid.Data4[2], KorvuEtwProviderGuid.Data4[3],
                  KorvuEtwProviderGuid.Data4[4], KorvuEtwProviderGuid.Data4[5], KorvuEtwProviderGuid.Data4[6],
                  KorvuEtwProviderGuid.Data4[7]);
    EXPECT_EQ(manifest.ProviderGuid(), guid);
    const host::EtwManifest& installed = host::EtwManifest::Installed();
    EXPECT_EQ(installed.ProviderGuid(), manifest.ProviderGuid());
    EXPECT_EQ(installed.Events().size(), manifest.Events().size());
}

// Events 32 and 42 are declared (above) and no part of the driver writes
// them: the shared fixtures' tear-down fails a test whose ETW session caught
// one (ExpectNoUnwrittenEtwEvents, tests/support/FailedChecks.h).

}  // namespace

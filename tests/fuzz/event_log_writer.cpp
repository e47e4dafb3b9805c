// Fuzz target: the event-log writer with arbitrary adapter names and
// insertion strings (the raisers pass texts that come from outside: package
// names, firmware versions, registry strings). Every entry must fit its 240
// bytes, lie exactly within the entry the writer asked for, and decode
// without a fault. Each caller string lives in an allocation of exactly its
// length, so a read past it is caught by the address sanitizer. The
// insertion-string formatters run with arbitrary capacities into buffers of
// exactly that many bytes.
//
// Input: [id selector][name units][string count][then per string: length
//        byte, flags byte (bit 0: odd length, bit 1: no buffer, bit 2: long)]
//        [formatter capacity][the rest: UTF-16 text units, reused cyclically]
#include "FuzzMachine.h"
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "DriverGlobals.h"
#include "Message.h"
#include "host/EventLogDecoder.h"
#include "sim/Sim.h"
#include "sim/Sinks.h"

namespace {

sim::Machine* g_machine = nullptr;
DRIVER_OBJECT g_driverObject;
const std::uint16_t kDriverName[] = {'\\', 'D', 'r', 'i', 'v', 'e', 'r', '\\', 'q', 'e', 'l', 'a'};

// Reads the input front to back; past its end every read gives 0.
struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    std::uint8_t Byte() { return at < size ? data[at++] : 0; }
};

// An exactly sized UTF-16 buffer filled from the text pool.
std::unique_ptr<std::uint8_t[]> Text(const std::vector<std::uint16_t>& pool, std::size_t bytes, std::size_t& cursor) {
    auto buffer = std::make_unique<std::uint8_t[]>(bytes == 0 ? 1 : bytes);
    if (pool.empty()) {
        std::memset(buffer.get(), 'x', bytes);
        return buffer;
    }
    for (std::size_t at = 0; at < bytes;) {
        const std::size_t start = cursor % pool.size();
        const std::size_t chunk = std::min((pool.size() - start) * 2, bytes - at);
        std::memcpy(buffer.get() + at, pool.data() + start, chunk);
        at += chunk;
        cursor += (chunk + 1) / 2;
    }
    return buffer;
}

// The packet's strings where the layout puts them: the name (when it has
// room) and each further string, each followed by its NUL, the last one
// ending where the entry's size says (the size counts the dump-data word on
// top of the 48 bytes before the strings). A text may hold NULs of its own.
bool StringsWhereTheLayoutPutsThem(const std::vector<std::uint8_t>& p, const Message::EntryLayout& layout) {
    std::vector<std::size_t> rooms;
    if (layout.nameRoom != 0) rooms.push_back(layout.nameRoom);
    for (ULONG i = 0; i < layout.stringCount; ++i) rooms.push_back(layout.stringBytes[i] + sizeof(WCHAR));
    if (p.size() < Message::kEntryFixedBytes || static_cast<std::size_t>(p[4] | p[5] << 8) != rooms.size()) return false;
    std::size_t at = Message::kStringOffset;
    for (std::size_t room : rooms) {
        at += room;
        if (room < sizeof(WCHAR) || at > p.size() || p[at - 2] != 0 || p[at - 1] != 0) return false;
    }
    return at + (Message::kEntryFixedBytes - Message::kStringOffset) == p.size();
}

void Formatters(Input& in, const std::vector<std::uint16_t>& pool) {
    const ULONG room = in.Byte();
    UCHAR bytes[16];
    for (std::size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<UCHAR>(pool.empty() ? i : pool[i % pool.size()]);
    const ULONG count = room % 17;
    ULONG64 value = 0;
    for (std::size_t i = 0; i < 4 && i < pool.size(); ++i) value = value << 16 | pool[i];
    for (int kind = 0; kind < 4; ++kind) {
        // Capacity in bytes; the buffer holds exactly that many whole units.
        ULONG capacity = room & ~1u;
        std::unique_ptr<WCHAR[]> out(new WCHAR[capacity / 2]);
        BOOLEAN ok = FALSE;
        switch (kind) {
            case 0: ok = Message::FormatMacAddress(bytes, count, out.get(), &capacity); break;
            case 1: ok = Message::FormatHexBytes(bytes, count, out.get(), &capacity); break;
            case 2: ok = Message::FormatHex(value, out.get(), &capacity); break;
            default: ok = Message::FormatDecimal(value, out.get(), &capacity); break;
        }
        if (!ok) {
            if (capacity != 0) __builtin_trap();
            continue;
        }
        // The text and its NUL lie within the room given.
        if (capacity % 2 != 0 || capacity + 2 > (room & ~1u) || out[capacity / 2] != 0) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Violations of the platform's rules (a packet whose strings run past its
    // entry, among them) end the run with a report.
    g_machine = &fuzzsupport::StartMachine();
    std::memset(&g_driverObject, 0, sizeof g_driverObject);
    g_driverObject.Type = IO_TYPE_DRIVER;
    g_driverObject.DriverName.Length = sizeof kDriverName;
    g_driverObject.DriverName.MaximumLength = sizeof kDriverName;
    g_driverObject.DriverName.Buffer = const_cast<PWSTR>(kDriverName);
    g_driverGlobals.driverObject = &g_driverObject;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Input in{data, size};
    static const ULONG kIds[] = {0xE004002B, 0x6004001F, 0xA004001B, 0x60040040, 0xE0040018, 0x12345678};
    const ULONG id = kIds[in.Byte() % (sizeof kIds / sizeof kIds[0])];
    const std::size_t nameUnits = in.Byte();
    const std::size_t count = in.Byte() % 24;  // beyond the 16 strings an entry can name
    struct Shape {
        std::size_t bytes;
        bool noBuffer;
    };
    std::vector<Shape> shapes;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t length = in.Byte();
        const std::uint8_t flags = in.Byte();
        std::size_t bytes = 2u * length + ((flags & 1) ? 1 : 0);
        if (flags & 4) bytes += 2u * 2000;
        shapes.push_back({bytes, (flags & 2) != 0});
    }
    std::size_t formatterAt = in.at;
    in.Byte();
    std::vector<std::uint16_t> pool;
    for (std::size_t i = in.at; i + 1 < size; i += 2) pool.push_back(static_cast<std::uint16_t>(data[i] | data[i + 1] << 8));

    std::size_t cursor = 0;
    auto name = Text(pool, 2 * nameUnits, cursor);
    UNICODE_STRING nameString;
    nameString.Length = static_cast<USHORT>(2 * nameUnits);
    nameString.MaximumLength = nameString.Length;
    nameString.Buffer = reinterpret_cast<PWSTR>(name.get());

    std::vector<std::unique_ptr<std::uint8_t[]>> buffers;
    std::vector<UNICODE_STRING> strings;
    for (const Shape& shape : shapes) {
        buffers.push_back(Text(pool, shape.bytes, cursor));
        UNICODE_STRING s;
        s.Length = static_cast<USHORT>(shape.bytes);
        s.MaximumLength = s.Length;
        s.Buffer = shape.noBuffer ? nullptr : reinterpret_cast<PWSTR>(buffers.back().get());
        strings.push_back(s);
    }

    sim::Sinks& sinks = g_machine->State<sim::Sinks>();
    sinks.Clear();
    Message writer(reinterpret_cast<NDIS_HANDLE>(0x10), size > 0 ? data[0] : 0, size & 31, size & 7);
    writer.SetAdapterName(&nameString);
    const Message::EntryLayout layout = writer.PlanEntry(static_cast<ULONG>(strings.size()), strings.data());
    writer.LogEventWithStrings(id, static_cast<ULONG>(strings.size()), strings.empty() ? nullptr : strings.data());

    if (layout.entrySize > ERROR_LOG_MAXIMUM_SIZE) __builtin_trap();
    if (sinks.EventLog().size() != 1) __builtin_trap();
    const sim::EventLogRecord& record = sinks.EventLog()[0];
    if (record.packet.size() != layout.entrySize) __builtin_trap();
    if (!StringsWhereTheLayoutPutsThem(record.packet, layout)) __builtin_trap();
    const host::DecodedEvent event = host::EventLogDecoder::Decode(record);
    if (event.packet.faults != 0 || event.id != id) __builtin_trap();
    if (event.packet.strings.size() != event.packet.numberOfStrings) __builtin_trap();

    Input formatter{data, size, formatterAt};
    Formatters(formatter, pool);
    return 0;
}

// Fuzz target: a captured event-log entry as outside input. Arbitrary bytes
// are decoded as an IO_ERROR_LOG_PACKET and rendered with the message table;
// every field must be read within the captured bytes (the input is copied
// into an allocation of exactly its size, so a read past it is caught by the
// address sanitizer) and what is decoded must agree with what was captured.
//
// Input: the packet bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/EventLogDecoder.h"
#include "sim/Sinks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    sim::EventLogRecord record;
    record.when = 0;
    record.source = "qela";
    record.packet.assign(data, data + size);
    record.packet.shrink_to_fit();

    const host::DecodedEvent event = host::EventLogDecoder::Decode(record);
    const host::ErrorLogPacket& p = event.packet;
    if (p.captured != size) __builtin_trap();
    if (size < host::ErrorLogPacket::kHeaderSize) {
        if ((p.faults & host::kPacketShorterThanHeader) == 0 || !p.strings.empty() || !p.dumpData.empty())
            __builtin_trap();
    } else {
        // Only whole dump words inside the packet, and never more strings than announced.
        if (host::ErrorLogPacket::kHeaderSize + 4 * p.dumpData.size() > size) __builtin_trap();
        if (p.dumpData.size() > p.dumpDataSize / 4u) __builtin_trap();
        if (p.strings.size() > p.numberOfStrings) __builtin_trap();
        if (p.strings.size() < p.numberOfStrings && p.faults == 0) __builtin_trap();
        if (static_cast<std::uint32_t>(p.errorCode) != event.id) __builtin_trap();
    }
    const std::string text = host::EventLogDecoder::Render(event);
    if (text.empty()) __builtin_trap();
    return 0;
}

// Reads what the driver wrote into the event log: decodes a captured
// IO_ERROR_LOG_PACKET (64-bit layout) and formats it with the driver's message
// table as an administrator would read it. A captured entry is outside input:
// every field is read within the captured bytes, whatever its counts and offsets
// claim.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/Sinks.h"

namespace host {

// One message of the driver's message table.
struct CatalogueMessage {
    std::uint32_t id;
    std::string_view name;      // symbolic name
    std::string_view text;      // as stored: %n, %2 ... not expanded, lines end with CR LF
    std::string_view severity;  // "Success", "Informational", "Warning" or "Error"
};

// What is wrong with a captured packet (bits of ErrorLogPacket::faults).
enum PacketFault : std::uint32_t {
    kPacketShorterThanHeader = 1u << 0,   // fewer bytes than the fixed header: nothing decoded
    kDumpDataTruncated = 1u << 1,         // DumpDataSize reaches past the packet
    kStringOffsetOutside = 1u << 2,       // strings announced but StringOffset is past the packet
    kStringsMissing = 1u << 3,            // fewer strings present than NumberOfStrings
    kStringUnterminated = 1u << 4,        // the last string runs to the end without its NUL
};

// The fields of an IO_ERROR_LOG_PACKET as captured.
struct ErrorLogPacket {
    static constexpr std::size_t kHeaderSize = 40;  // fixed fields; DumpData follows
    std::size_t captured = 0;  // bytes of the captured packet
    std::uint8_t majorFunctionCode = 0;
    std::uint8_t retryCount = 0;
    std::uint16_t dumpDataSize = 0;
    std::uint16_t numberOfStrings = 0;
    std::uint16_t stringOffset = 0;
    std::uint16_t eventCategory = 0;
    std::int32_t errorCode = 0;
    std::uint32_t uniqueErrorValue = 0;
    std::int32_t finalStatus = 0;
    std::uint32_t sequenceNumber = 0;
    std::uint32_t ioControlCode = 0;
    std::int64_t deviceOffset = 0;
    std::vector<std::uint32_t> dumpData;  // the whole words of DumpData inside the packet
    std::vector<std::string> strings;     // the terminated insertion strings present, as UTF-8
    std::uint32_t faults = 0;             // PacketFault bits
};

// A decoded event-log entry.
struct DecodedEvent {
    sim::VTime when = 0;
    std::string source;         // the writer's name: insertion %1
    std::uint32_t id = 0;       // ErrorCode
    std::string_view severity;  // from the id's top bits
    std::string_view name;      // symbolic name, empty when the id is not in the table
    bool known = false;         // the id is in the message table
    std::string text;           // the formatted message text (empty when not known)
    ErrorLogPacket packet;
};

class EventLogDecoder {
public:
    // The message with this id, if the table has it.
    static std::optional<CatalogueMessage> Lookup(std::uint32_t id);

    // "Success", "Informational", "Warning" or "Error" from the id's top two bits.
    static std::string_view SeverityName(std::uint32_t id);

    // Reads the packet's fields; what lies outside the bytes is left out and noted in faults.
    static ErrorLogPacket ParsePacket(std::span<const std::uint8_t> bytes);

    // Expands a message text: %1 the source, %2 ... the strings in order (an
    // optional !format! after the number is consumed), %n CR LF, %t tab, %b and
    // %. %! %% their character, %r CR, %0 ends the text. An insertion without a
    // string and any other % sequence stay as they stand; the text's own line
    // ends are kept. Inserted strings are not expanded again.
    static std::string ExpandText(std::string_view text, std::string_view source,
                                  std::span<const std::string> strings);

    static DecodedEvent Decode(const sim::EventLogRecord& record);

    // "Error 0xE0040018 <source>: <text>" (the text keeps its line ends); for an id
    // that is not in the table or a packet without a header, what is known instead.
    static std::string Render(const DecodedEvent& event);
};

}  // namespace host

/*
 * Turns the raw bytes of a captured error-log packet into fields, insertion strings and readable
 * message text. Decode drives the work: ParsePacket reads the bytes and records damage as fault
 * bits, Lookup finds the error code in the driver's message table, and ExpandText puts the source
 * name and the strings into the text found. Render then describes the finished DecodedEvent.
 * Nothing is kept between calls, and a packet shorter than its header stops Decode and Render
 * before either uses the id.
 */
#include "host/EventLogDecoder.h"

#include <algorithm>
#include <cstdio>

#include "KorvuMessageTable.h"
#include "host/Utf8.h"

namespace host {
namespace {

// Offsets of the IO_ERROR_LOG_PACKET fields on 64-bit.
constexpr std::size_t kMajorFunctionCode = 0;
constexpr std::size_t kRetryCount = 1;
constexpr std::size_t kDumpDataSize = 2;
constexpr std::size_t kNumberOfStrings = 4;
constexpr std::size_t kStringOffset = 6;
constexpr std::size_t kEventCategory = 8;
// The category ends at byte 10, so two bytes of padding come before this 32-bit field.
constexpr std::size_t kErrorCode = 12;
constexpr std::size_t kUniqueErrorValue = 16;
constexpr std::size_t kFinalStatus = 20;
constexpr std::size_t kSequenceNumber = 24;
constexpr std::size_t kIoControlCode = 28;
constexpr std::size_t kDeviceOffset = 32;
// Must stay equal to ErrorLogPacket::kHeaderSize: ParsePacket checks the length against that
// constant and then subtracts this one.
constexpr std::size_t kDumpData = 40;

// Builds the value from single bytes, low byte first, so the offset needs no alignment: 34 12
// gives 0x1234. There is no bounds check here; the caller must know that at + 2 lies within the
// span.
std::uint16_t ReadU16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::uint32_t ReadU32(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(ReadU16(b, at)) | (static_cast<std::uint32_t>(ReadU16(b, at + 2)) << 16);
}

std::uint64_t ReadU64(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint64_t>(ReadU32(b, at)) | (static_cast<std::uint64_t>(ReadU32(b, at + 4)) << 32);
}

constexpr std::uint32_t kReplacement = 0xFFFD;

std::string Utf16ToUtf8(const std::vector<std::uint16_t>& units) {
    std::string out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        std::uint32_t u = units[i];
        // A pair counts only when a high surrogate is directly followed by a low one; the index
        // test comes first so that a high surrogate at the very end does not read past the vector.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            AppendUtf8(out, kReplacement);  // a surrogate without its partner
        } else {
            AppendUtf8(out, u);
        }
    }
    return out;
}

std::string Hex32(std::uint32_t v) {
    char buffer[16];
    std::snprintf(buffer, sizeof(buffer), "0x%08X", v);
    return buffer;
}

// Plain comparison, so neither the locale nor a negative char matters, as they could with
// std::isdigit.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Binary search, so the table must be sorted by ascending id. The views in the result point into
// the table and stay valid after the returned object is gone.
std::optional<CatalogueMessage> EventLogDecoder::Lookup(std::uint32_t id) {
    const KorvuMessageEntry* begin = KorvuMessageTable;
    const KorvuMessageEntry* end = KorvuMessageTable + KorvuMessageCount;
    const KorvuMessageEntry* it =
        std::lower_bound(begin, end, id, [](const KorvuMessageEntry& e, std::uint32_t v) { return e.id < v; });
    // lower_bound stops at the first id that is not smaller, which may be the next larger one, so
    // equality still has to be tested.
    if (it == end || it->id != id) {
        return std::nullopt;
    }
    return CatalogueMessage{it->id, it->name, std::string_view(it->text, it->length), SeverityName(it->id)};
}

std::string_view EventLogDecoder::SeverityName(std::uint32_t id) {
    static constexpr std::string_view kNames[] = {"Success", "Informational", "Warning", "Error"};
    // The shift leaves 0 to 3, which is always a valid index: 0xE0040018 >> 30 is 3, "Error".
    return kNames[id >> 30];
}

ErrorLogPacket EventLogDecoder::ParsePacket(std::span<const std::uint8_t> bytes) {
    ErrorLogPacket p;
    p.captured = bytes.size();
    // All fixed-offset reads below rely on this check; after it no header field needs one of its
    // own.
    if (bytes.size() < ErrorLogPacket::kHeaderSize) {
        p.faults |= kPacketShorterThanHeader;
        return p;
    }
    p.majorFunctionCode = bytes[kMajorFunctionCode];
    p.retryCount = bytes[kRetryCount];
    p.dumpDataSize = ReadU16(bytes, kDumpDataSize);
    p.numberOfStrings = ReadU16(bytes, kNumberOfStrings);
    p.stringOffset = ReadU16(bytes, kStringOffset);
    p.eventCategory = ReadU16(bytes, kEventCategory);
    p.errorCode = static_cast<std::int32_t>(ReadU32(bytes, kErrorCode));
    p.uniqueErrorValue = ReadU32(bytes, kUniqueErrorValue);
    p.finalStatus = static_cast<std::int32_t>(ReadU32(bytes, kFinalStatus));
    p.sequenceNumber = ReadU32(bytes, kSequenceNumber);
    p.ioControlCode = ReadU32(bytes, kIoControlCode);
    p.deviceOffset = static_cast<std::int64_t>(ReadU64(bytes, kDeviceOffset));

    // Cannot wrap, since at least a full header is present here.
    const std::size_t dumpAvailable = bytes.size() - kDumpData;
    if (p.dumpDataSize > dumpAvailable) {
        p.faults |= kDumpDataTruncated;
    }
    const std::size_t dumpBytes = std::min<std::size_t>(p.dumpDataSize, dumpAvailable);
    // Only whole words are taken: with 10 dump bytes the loop reads at 40 and 44 and stops at 48,
    // because 52 is past 50.
    for (std::size_t at = kDumpData; at + 4 <= kDumpData + dumpBytes; at += 4) {
        p.dumpData.push_back(ReadU32(bytes, at));
    }

    // With no strings announced the offset has no meaning, so it is not checked and raises no
    // fault.
    if (p.numberOfStrings == 0) {
        return p;
    }
    if (p.stringOffset >= bytes.size()) {
        p.faults |= kStringOffsetOutside;
        return p;
    }
    std::size_t at = p.stringOffset;
    for (unsigned i = 0; i < p.numberOfStrings; ++i) {
        if (at + 2 > bytes.size()) {
            // Nothing left but possibly one odd byte: the string is not there.
            p.faults |= (at < bytes.size()) ? kStringUnterminated : kStringsMissing;
            break;
        }
        std::vector<std::uint16_t> units;
        bool terminated = false;
        // Stops at the NUL or when fewer than two bytes remain, so a string can be cut short but
        // never read past the end. After a NUL, at already stands on the next string.
        while (at + 2 <= bytes.size()) {
            const std::uint16_t u = ReadU16(bytes, at);
            at += 2;
            if (u == 0) {
                terminated = true;
                break;
            }
            units.push_back(u);
        }
        if (!terminated) {
            p.faults |= kStringUnterminated;  // not used: the event log would not take it either
            break;
        }
        p.strings.push_back(Utf16ToUtf8(units));
    }
    return p;
}

// Makes a single pass over the template and appends insertions straight to the output, which is
// why a % inside an inserted string is never looked at again.
std::string EventLogDecoder::ExpandText(std::string_view text, std::string_view source,
                                        std::span<const std::string> strings) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        // A % as the last character has nothing to modify and is copied like ordinary text.
        if (c != '%' || i + 1 >= text.size()) {
            out += c;
            ++i;
            continue;
        }
        const char e = text[i + 1];
        if (IsDigit(e) && e != '0') {
            // %1 to %99, optionally followed by !format!.
            std::size_t end = i + 2;
            unsigned number = static_cast<unsigned>(e - '0');
            // At most two digits belong to the number: %123 is insertion 12 followed by a literal
            // 3.
            if (end < text.size() && IsDigit(text[end])) {
                number = number * 10 + static_cast<unsigned>(text[end] - '0');
                ++end;
            }
            // The format is skipped, not applied: %2!s! moves end past the second mark. Without a
            // closing mark, end stays behind the number and the ! is output as text.
            if (end < text.size() && text[end] == '!') {
                const std::size_t close = text.find('!', end + 1);
                if (close != std::string_view::npos) {
                    end = close + 1;
                }
            }
            // Number 1 must be handled first; otherwise number - 2 would wrap in the next test. %2
            // is strings[0], %3 is strings[1].
            if (number == 1) {
                out += source;
            } else if (number - 2 < strings.size()) {
                out += strings[number - 2];
            } else {
                out += text.substr(i, end - i);  // no such string: left as it stands
            }
            i = end;
            continue;
        }
        switch (e) {
        case 'n': out += "\r\n"; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'b': out += ' '; break;
        case '%': out += '%'; break;
        case '.': out += '.'; break;
        case '!': out += '!'; break;
        case '0': return out;
        default: out += c; out += e; break;
        }
        i += 2;
    }
    return out;
}

DecodedEvent EventLogDecoder::Decode(const sim::EventLogRecord& record) {
    DecodedEvent event;
    event.when = record.when;
    event.source = record.source;
    event.packet = ParsePacket(record.packet);
    // The id, severity and name keep their defaults here, so callers must look at the fault bit
    // before using them.
    if (event.packet.faults & kPacketShorterThanHeader) {
        return event;
    }
    // Same bits, made unsigned so that the table comparison and the severity shift work on the
    // plain 32-bit value.
    event.id = static_cast<std::uint32_t>(event.packet.errorCode);
    event.severity = SeverityName(event.id);
    if (const auto message = Lookup(event.id)) {
        event.known = true;
        event.name = message->name;
        event.text = ExpandText(message->text, event.source, event.packet.strings);
    }
    return event;
}

std::string EventLogDecoder::Render(const DecodedEvent& event) {
    if (event.packet.faults & kPacketShorterThanHeader) {
        return "event-log entry of " + std::to_string(event.packet.captured) + " bytes from " + event.source +
               " is shorter than its header";
    }
    std::string out = std::string(event.severity) + " " + Hex32(event.id) + " " + event.source + ": ";
    if (event.known) {
        out += event.text;
        return out;
    }
    // The strings are shown raw for an unknown id, since there is no text to insert them into.
    out += "no message text for this id";
    if (!event.packet.strings.empty()) {
        out += "; strings:";
        for (const std::string& s : event.packet.strings) {
            out += " \"" + s + "\"";
        }
    }
    return out;
}

}  // namespace host

// Fuzz target: the side file of a send replay, and the information words its
// requests give a frame read from a pcap. Both are outside input: the file
// must be read or refused with a reason, never read past its text; the words
// must come from the frame's bytes without reading past them (the frame is a
// heap copy of exactly its length), and every offset they carry must lie in
// the frame.
//
// Input: [text length, u16 little-endian] [side file text] [frame bytes...]
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/SendFrames.h"
#include "host/SendOffloadFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2) return 0;
    std::size_t textLength = static_cast<std::size_t>(data[0] | data[1] << 8);
    data += 2;
    size -= 2;
    if (textLength > size) textLength = size;
    const std::string text(reinterpret_cast<const char*>(data), textLength);
    const std::vector<std::uint8_t> frame(data + textLength, data + size);

    const host::OffloadFile file = host::ParseOffloadFile(text);
    if (file.ok != file.error.empty()) std::abort();
    if (!file.ok && !file.frames.empty()) std::abort();
    for (const auto& [number, offloads] : file.frames) {
        if (number == 0) std::abort();
        const host::OffloadWords words = host::WordsFor(offloads, frame);
        if (!words.ok) {
            if (words.error.empty() || words.checksum != 0 || words.lso != 0 || words.uso != 0) std::abort();
            continue;
        }
        // Every offset the words name lies inside the frame.
        if (words.lso != 0 && ((words.lso >> 20) & 0x3FF) >= frame.size()) std::abort();
        if (words.uso != 0 && ((words.uso >> 20) & 0x3FF) >= frame.size()) std::abort();
        // An IP header checksum alone may name the end of a packet without payload.
        if (words.checksum != 0 && ((words.checksum >> 16) & 0x3FF) > frame.size()) std::abort();
        if (words.encapsulation != 0 && ((words.encapsulation >> 2) & 0xFF) + 14 > frame.size()) std::abort();
    }
    return 0;
}

// The RSS block's classification of a received frame.
#include "device/firmware/RssPipeline.h"

#include "device/firmware/LittleEndian.h"

namespace device::fw {

namespace {

// Classification is a chain of table lookups in the package model: packet type and VSI give two
// group ids, these form a TCAM value, the first matching entry names a sequence, and the sequence
// lists the fields to hash. A missing or wrongly sized entry in a required lookup ends the chain
// with no result.
constexpr std::size_t kRssBlock = 3;
constexpr std::uint32_t kColXlt1 = 2;
constexpr std::uint32_t kColXlt2 = 3;
constexpr std::uint32_t kColTcam = 4;
constexpr std::uint32_t kColSequences = 6;
constexpr std::size_t kTcamKey = 2;  // after the address
constexpr std::size_t kTcamValueBytes = 5;
// The profile byte follows the address and both key halves, at 2 + 2 * 5 = 12, so an entry is 13
// bytes long.
constexpr std::size_t kTcamProfile = kTcamKey + 2 * kTcamValueBytes;
constexpr std::uint8_t kFreeWord = 0xFF;

// The pointer refers into the package's own table and is not a copy.
const std::vector<std::uint8_t>* Entry(const PackageModel& package, std::uint32_t type, std::uint32_t index) {
    const auto* table = package.Table(type);
    if (table == nullptr) return nullptr;
    auto it = table->find(index);
    return it == table->end() ? nullptr : &it->second;
}

}  // namespace

// For value 0x05 the pair key 0xFA, inverse 0x05 matches exactly; value 0x04 fails it, as its
// cleared bit 0 needs key bit 0.
bool TcamKeyMatches(const std::uint8_t* key, const std::uint8_t* value) {
    for (std::size_t i = 0; i < kTcamValueBytes; ++i) {
        const std::uint8_t k = key[i];
        const std::uint8_t inverse = key[kTcamValueBytes + i];
        // A 1 needs the inverse bit, a 0 the key bit.
        if ((value[i] & ~inverse) != 0 || (~value[i] & ~k & 0xFF) != 0) return false;
    }
    return true;
}

std::optional<std::vector<lan::ExtractionWord>> RssExtractionWords(const PackageModel& package, std::uint16_t vsi,
                                                                   std::uint16_t packetType) {
    const PipelineBlock& block = PipelineBlocks().at(kRssBlock);
    const std::vector<std::uint8_t>* ptg = Entry(package, block.base + kColXlt1, packetType);
    const std::vector<std::uint8_t>* vsig = Entry(package, block.base + kColXlt2, vsi);
    if (ptg == nullptr || ptg->size() != 1 || vsig == nullptr || vsig->size() != 2) return std::nullopt;
    // The flags are zero here, so an entry that demands a set flag bit cannot match.
    const std::uint8_t value[kTcamValueBytes] = {0, 0, (*ptg)[0], (*vsig)[0], (*vsig)[1]};
    const auto* tcam = package.Table(block.base + kColTcam);
    if (tcam == nullptr) return std::nullopt;
    std::optional<std::uint8_t> sequence;
    for (const auto& [address, entry] : *tcam) {  // lowest address first
        // Entries outside the block's TCAM range or of another length are passed over, and the
        // search goes on.
        if (address >= block.tcam || entry.size() != kTcamProfile + 1) continue;
        if (TcamKeyMatches(entry.data() + kTcamKey, value)) {
            sequence = entry[kTcamProfile];
            break;
        }
    }
    if (!sequence) return std::nullopt;
    const std::vector<std::uint8_t>* fv = Entry(package, block.base + kColSequences, *sequence);
    if (fv == nullptr || *sequence >= block.sequences || fv->size() != 4 * std::size_t(block.words))
        return std::nullopt;
    std::vector<lan::ExtractionWord> words;
    // Testing before decrementing lets the unsigned index reach 0 without wrapping; with 24 words
    // it runs from 23 down to 0.
    for (std::size_t w = block.words; w-- > 0;) {
        const std::uint8_t* word = fv->data() + 4 * w;
        if (word[0] == kFreeWord) continue;
        words.push_back({word[0], Le16(word + 1)});
    }
    // A sequence of only free words counts as no profile, so a returned list is never empty.
    if (words.empty()) return std::nullopt;
    return words;
}

}  // namespace device::fw

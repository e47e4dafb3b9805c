#include "device/firmware/NvmImage.h"

#include <algorithm>
#include <stdexcept>

#include "device/firmware/LittleEndian.h"

namespace device::fw {

namespace {

constexpr std::uint32_t kUnit = 4096;
constexpr std::uint16_t kPortConfigModule = 0x129;
constexpr std::uint16_t kPortConfigPointer = 0x4000;  // words: byte 0x8000 of the flash
constexpr std::uint16_t kPortConfigLength = 4;
constexpr std::uint16_t kPbaTlv = 0x16;

std::uint32_t PointerBytes(std::uint16_t word) {
    return (word & 0x8000) ? std::uint32_t(word & 0x7FFF) * kUnit : std::uint32_t(word) * 2;
}

// A writer of little-endian words into a growing byte image.
struct Bytes {
    std::vector<std::uint8_t>& b;
    std::uint8_t fill;
    void Ensure(std::size_t end) {
        if (b.size() < end) b.resize(end, fill);
    }
    void Word(std::size_t byteOffset, std::uint16_t v) {
        Ensure(byteOffset + 2);
        PutLe16(&b[byteOffset], v);
    }
    void Dword(std::size_t byteOffset, std::uint32_t v) {
        Ensure(byteOffset + 4);
        PutLe32(&b[byteOffset], v);
    }
    void Copy(std::size_t byteOffset, const std::vector<std::uint8_t>& bytes) {
        Ensure(byteOffset + bytes.size());
        std::copy(bytes.begin(), bytes.end(), b.begin() + std::ptrdiff_t(byteOffset));
    }
};

std::uint32_t HeaderWords(const NvmImageOptions& o) { return o.nvmHeaderLength * 2 + 8; }

void NvmModule(Bytes& flash, std::uint32_t base, const NvmImageOptions& o, const NvmBankContent& c) {
    auto word = [&](std::uint32_t w, std::uint16_t v) { flash.Word(base + 2 * w, v); };
    word(2, std::uint16_t(o.nvmHeaderLength));
    word(3, std::uint16_t(o.nvmHeaderLength >> 16));
    word(20, std::uint16_t(c.nvmSecurityRevision));
    word(21, std::uint16_t(c.nvmSecurityRevision >> 16));
    const std::uint32_t copy = (HeaderWords(o) + 31) & ~31u;
    word(copy + 0x18, std::uint16_t((c.nvmMajor & 0xF) << 12 | c.nvmMinor));
    word(copy + 0x2D, std::uint16_t(c.etrack));
    word(copy + 0x2E, std::uint16_t(c.etrack >> 16));
}

void OptionRom(Bytes& flash, std::uint32_t base, std::uint32_t size, const NvmImageOptions& o,
               const NvmBankContent& c) {
    std::vector<std::uint8_t> civd(74, 0);
    civd[0] = '$';
    civd[1] = 'C';
    civd[2] = 'I';
    civd[3] = 'V';
    PutLe32(&civd[5], c.oromVersion);
    const std::size_t chars = std::min<std::size_t>(o.oromName.size(), 32);
    civd[9] = std::uint8_t(chars);
    for (std::size_t i = 0; i < chars; ++i) PutLe16(&civd[10 + 2 * i], std::uint8_t(o.oromName[i]));
    std::uint8_t sum = 0;
    for (std::uint8_t v : civd) sum = std::uint8_t(sum + v);
    civd[4] = std::uint8_t(0x100 - sum + (o.civdBadChecksum ? 1 : 0));
    flash.Copy(base + o.civdOffset, civd);
    const std::uint32_t words = size / 2;
    if (words >= HeaderWords(o)) {
        const std::uint32_t at = words - HeaderWords(o);
        flash.Word(base + 2 * (at + 20), std::uint16_t(c.oromSecurityRevision));
        flash.Word(base + 2 * (at + 21), std::uint16_t(c.oromSecurityRevision >> 16));
    }
}

void Netlist(Bytes& flash, std::uint32_t base, const NvmImageOptions& o, const NvmBankContent& c) {
    auto word = [&](std::uint32_t w, std::uint16_t v) { flash.Word(base + 2 * w, v); };
    word(0, o.netlistId);
    word(2, o.netlistLength);
    word(3, o.netlistNodes);
    const std::uint32_t id = 2u * (o.netlistNodes & 0x3FF) + 6;
    auto pair = [&](std::uint32_t lo, std::uint32_t v) {
        word(id + lo, std::uint16_t(v));
        word(id + lo + 1, std::uint16_t(v >> 16));
    };
    pair(2, c.netlistMajor);
    pair(4, c.netlistMinor);
    pair(6, c.netlistType);
    pair(8, c.netlistRevision);
    pair(24, c.netlistHash);
    word(id + 47, c.netlistCustomerVersion);
}

}  // namespace

NvmImage NvmImage::Build(const NvmImageOptions& o) {
    if (o.flashSize == 0 || o.flashSize > (16u << 20)) throw std::invalid_argument("NVM: flash size 1 byte to 16 MB");
    if (o.srSizeCode > 7) throw std::invalid_argument("NVM: shadow-RAM size code 0 to 7");
    NvmImage image;
    image.m_flashSize = o.flashSize;
    image.m_srSizeCode = o.srSizeCode;
    image.m_blank = o.blank;

    Bytes flash{image.m_flash, 0xFF};
    const std::uint32_t nvm = PointerBytes(o.nvmPointer), nvmSize = std::uint32_t(o.nvmSize) * kUnit;
    const std::uint32_t orom = PointerBytes(o.oromPointer), oromSize = std::uint32_t(o.oromSize) * kUnit;
    const std::uint32_t net = PointerBytes(o.netlistPointer), netSize = std::uint32_t(o.netlistSize) * kUnit;
    NvmModule(flash, nvm, o, o.first);
    NvmModule(flash, nvm + nvmSize, o, o.second);
    OptionRom(flash, orom, oromSize, o, o.first);
    OptionRom(flash, orom + oromSize, oromSize, o, o.second);
    Netlist(flash, net, o, o.first);
    Netlist(flash, net + netSize, o, o.second);
    // The per-port record behind shadow-RAM word 0x48.
    const std::uint32_t port = PointerBytes(kPortConfigPointer);
    flash.Word(port + 0x46, kPortConfigLength);
    flash.Dword(port + 0x46 + 2 * kPortConfigLength + 2, o.portSrNibbles);
    if (image.m_flash.size() > o.flashSize) image.m_flash.resize(o.flashSize);

    image.m_shadowRam.assign(std::size_t(512) << o.srSizeCode << 1, 0);
    Bytes sr{image.m_shadowRam, 0};
    const NvmBankContent& active = o.secondNvmBank ? o.second : o.first;
    auto srWord = [&](std::uint32_t w, std::uint16_t v) {
        if (2 * w + 2 <= image.m_shadowRam.size()) sr.Word(2 * w, v);
    };
    srWord(0x00, std::uint16_t((o.controlValidBits & 0x3) << 6 | (o.secondNvmBank ? 0x20 : 0) |
                               (o.secondOromBank ? 0x08 : 0) | (o.secondNetlistBank ? 0x10 : 0)));
    srWord(0x18, std::uint16_t((active.nvmMajor & 0xF) << 12 | active.nvmMinor));
    const std::uint32_t etrack = o.srEtrackSet ? o.srEtrack : active.etrack;
    srWord(0x2D, std::uint16_t(etrack));
    srWord(0x2E, std::uint16_t(etrack >> 16));
    srWord(0x40, o.pfaOffset);
    srWord(0x42, o.nvmPointer);
    srWord(0x43, o.nvmSize);
    srWord(0x44, o.oromPointer);
    srWord(0x45, o.oromSize);
    srWord(0x46, o.netlistPointer);
    srWord(0x47, o.netlistSize);
    srWord(0x48, kPortConfigPointer);

    // PFA: the area length, then TLVs {type, length, data}; the PBA block
    // counts its size word and holds two characters per word.
    std::vector<std::pair<std::uint16_t, std::vector<std::uint16_t>>> tlvs;
    if (!o.pba.empty()) {
        std::vector<std::uint16_t> pba;
        const std::size_t words = (o.pba.size() + 1) / 2;
        pba.push_back(std::uint16_t(words + 1));
        for (std::size_t i = 0; i < words; ++i) {
            const std::uint8_t hi = std::uint8_t(o.pba[2 * i]);
            const std::uint8_t lo = 2 * i + 1 < o.pba.size() ? std::uint8_t(o.pba[2 * i + 1]) : 0;
            pba.push_back(std::uint16_t(hi << 8 | lo));
        }
        tlvs.emplace_back(kPbaTlv, pba);
    }
    tlvs.insert(tlvs.end(), o.pfaTlvs.begin(), o.pfaTlvs.end());
    std::uint32_t at = std::uint32_t(o.pfaOffset) + 1;
    for (const auto& [type, data] : tlvs) {
        srWord(at, type);
        srWord(at + 1, std::uint16_t(data.size()));
        for (std::size_t i = 0; i < data.size(); ++i) srWord(at + 2 + std::uint32_t(i), data[i]);
        at += 2 + std::uint32_t(data.size());
    }
    srWord(o.pfaOffset, std::uint16_t(at - o.pfaOffset));

    std::vector<std::uint8_t> portModule(8, 0);
    PutLe32(&portModule[2], o.portModuleNibbles);
    image.m_modules[kPortConfigModule] = portModule;
    return image;
}

bool NvmImage::ReadFlash(std::uint32_t offset, std::size_t length, std::uint8_t* out) const {
    if (std::uint64_t(offset) + length > m_flashSize) return false;
    for (std::size_t i = 0; i < length; ++i) {
        const std::size_t at = offset + i;
        out[i] = at < m_flash.size() ? m_flash[at] : 0xFF;
    }
    return true;
}

bool NvmImage::ReadShadowRam(std::uint32_t offset, std::size_t length, std::uint8_t* out) const {
    if (std::uint64_t(offset) + length > m_shadowRam.size()) return false;
    std::copy_n(m_shadowRam.begin() + offset, length, out);
    return true;
}

bool NvmImage::ReadModule(std::uint16_t type, std::uint32_t offset, std::size_t length, std::uint8_t* out) const {
    auto it = m_modules.find(type);
    if (it == m_modules.end() || std::uint64_t(offset) + length > it->second.size()) return false;
    std::copy_n(it->second.begin() + offset, length, out);
    return true;
}

std::uint16_t NvmImage::ShadowWord(std::uint16_t word) const {
    return 2u * word + 2u <= m_shadowRam.size() ? Le16(&m_shadowRam[2u * word]) : 0;
}

void NvmImage::SetShadowWord(std::uint16_t word, std::uint16_t value) {
    if (2u * word + 2u <= m_shadowRam.size()) PutLe16(&m_shadowRam[2u * word], value);
}

void NvmImage::WriteFlash(std::uint32_t offset, const std::vector<std::uint8_t>& bytes) {
    Bytes flash{m_flash, 0xFF};
    flash.Copy(offset, bytes);
}

}  // namespace device::fw

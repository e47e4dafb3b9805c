// The contents of a controller's NVM, built from a description: the flash
// with its banked modules (the NVM module with its signed header, security
// revision and shadow-RAM copy; the option ROM with its "$CIV" version
// record and security revision; the netlist with its ID block), the shadow
// RAM with its control word, versions, etrack halves, module pointers and
// sizes, and the PFA area with its TLVs, and the per-port configuration
// module. Flash bytes past the built part read as erased (0xFF) up to the
// flash size.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace device::fw {

// One version set of a bank of the banked modules.
struct NvmBankContent {
    std::uint8_t nvmMajor = 4;         // map-version word bits 15:12
    std::uint8_t nvmMinor = 0x10;      // bits 7:0
    std::uint32_t etrack = 0x8000ABCD;
    std::uint32_t nvmSecurityRevision = 3;
    std::uint32_t oromVersion = (1u << 24) | (3096u << 8) | 2u;  // major 31:24, build 23:8, patch 7:0
    std::uint32_t oromSecurityRevision = 2;
    std::uint32_t netlistMajor = 2, netlistMinor = 40, netlistType = 1, netlistRevision = 5;
    std::uint32_t netlistHash = 0x5EED1234;
    std::uint16_t netlistCustomerVersion = 7;
};

struct NvmImageOptions {
    // Flash size in bytes (a power of two up to 16 MB) and the shadow-RAM
    // size code of register 0x000B6100 (512 x 2^code words).
    std::uint32_t flashSize = 16u << 20;
    std::uint8_t srSizeCode = 6;
    // The flash is in blank programming mode (register 0x000B6108 bit 6 clear).
    bool blank = false;

    // Control word bits 7:6 (1 is valid) and the active banks.
    std::uint8_t controlValidBits = 1;
    bool secondNvmBank = false;
    bool secondOromBank = false;
    bool secondNetlistBank = false;

    // Each bank's content; the first bank is the one of a new device.
    NvmBankContent first;
    NvmBankContent second{5, 0x02, 0x80001234, 4, (1u << 24) | (3100u << 8) | 1u, 3, 2, 41, 1, 6, 0x5EED5678, 8};

    // The shadow RAM's own etrack halves (what the adapter reports); by
    // default those of the active NVM bank.
    bool srEtrackSet = false;
    std::uint32_t srEtrack = 0;

    // Module pointer words (bit 15: 4 KB units, else words) and size words
    // (4 KB units) of the NVM module, the option ROM and the netlist.
    std::uint16_t nvmPointer = 0x8010, nvmSize = 0x0020;
    std::uint16_t oromPointer = 0x8050, oromSize = 0x0010;
    std::uint16_t netlistPointer = 0x8070, netlistSize = 0x0008;
    // The NVM module's header length (module words 3/2): header words are
    // twice that plus 8.
    std::uint32_t nvmHeaderLength = 0x40;
    // Byte offset of the option ROM's "$CIV" record (a multiple of 512); a
    // checksum that does not sum to zero on purpose.
    std::uint32_t civdOffset = 1024;
    bool civdBadChecksum = false;
    std::string oromName = "Korvu boot agent";
    // Netlist module id and length words, and its node count.
    std::uint16_t netlistId = 0x011B;
    std::uint16_t netlistLength = 0x0300;
    std::uint16_t netlistNodes = 12;

    // PFA area: its word offset in the shadow RAM; the PBA text; further
    // TLVs (type, data words).
    std::uint16_t pfaOffset = 0x0100;
    std::string pba = "K91234-010";
    std::vector<std::pair<std::uint16_t, std::vector<std::uint16_t>>> pfaTlvs;

    // Per-port configuration: the 32-bit word of module 0x129 (byte
    // offset 2) and the one behind shadow-RAM pointer word 0x48; four bits
    // per logical port.
    std::uint32_t portModuleNibbles = 0x87654321;
    std::uint32_t portSrNibbles = 0x12345678;
};

class NvmImage {
public:
    static NvmImage Build(const NvmImageOptions& options);

    std::uint32_t FlashSize() const { return m_flashSize; }
    std::size_t ShadowRamBytes() const { return m_shadowRam.size(); }
    std::uint8_t SrSizeCode() const { return m_srSizeCode; }
    bool Blank() const { return m_blank; }

    // Copies bytes out; false when any of them lies outside what is read.
    bool ReadFlash(std::uint32_t offset, std::size_t length, std::uint8_t* out) const;
    bool ReadShadowRam(std::uint32_t offset, std::size_t length, std::uint8_t* out) const;
    bool ReadModule(std::uint16_t type, std::uint32_t offset, std::size_t length, std::uint8_t* out) const;

    // Direct access for tests and for other parts of the model.
    std::uint16_t ShadowWord(std::uint16_t word) const;
    void SetShadowWord(std::uint16_t word, std::uint16_t value);
    void WriteFlash(std::uint32_t offset, const std::vector<std::uint8_t>& bytes);

private:
    std::uint32_t m_flashSize = 0;
    std::uint8_t m_srSizeCode = 0;
    bool m_blank = false;
    std::vector<std::uint8_t> m_flash;  // the built part; the rest reads 0xFF
    std::vector<std::uint8_t> m_shadowRam;
    std::map<std::uint16_t, std::vector<std::uint8_t>> m_modules;
};

}  // namespace device::fw

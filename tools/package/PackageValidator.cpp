/*
 * Checks a package image against named rules and gathers errors and facts in one Report. Control
 * narrows from the file header to the segments, then to the first configuration segment, its
 * 4096-byte buffers and their sections; each level checks the bounds the next one reads by. A
 * fault in the file header, the segments or the configuration tables ends the descent, while
 * faults inside buffers are recorded and the walk goes on. Sections also leave entry totals, boost
 * addresses and tunnel labels in members, and the rules that need the whole package are judged
 * from those after the last buffer. Buffer order matters, because field vector positions and the
 * first metadata and md_init sections depend on it.
 */
#include "tools/package/PackageValidator.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <sstream>
#include <utility>

namespace korvu::package {

namespace {

// Type, format version and size take 12 bytes and the name field 32, so 12 + 32 = 44.
constexpr std::uint32_t kSegHdr = 44;
constexpr std::uint32_t kBufSize = 4096;
// 4 + 8 * 511 = 4092 is the largest section table a 4096-byte buffer can hold; 512 sections would
// need 4100. CheckBuffer reads the section references on the strength of this limit.
constexpr std::uint32_t kMaxSections = 511;
// The 4-byte buffer header plus one 8-byte section reference: with at least one section, data can
// neither end nor start before byte 12.
constexpr std::uint32_t kMinDataEnd = 12;
constexpr std::uint32_t kMinSectOffset = 12;
constexpr std::uint32_t kMaxSectOffset = 4095;
// 4096 - 12: what is left for data beside the smallest section table.
constexpr std::uint32_t kMaxSectSize = 4084;
constexpr std::uint32_t kSegConfig = 0x10;
// The top bit of a section type separates descriptive sections from downloadable ones.
constexpr std::uint32_t kDescriptive = 0x80000000u;
constexpr std::uint32_t kLabelsFirst = 0x80000010u;
constexpr std::uint32_t kLabelsLast = 0x80000038u;
constexpr std::uint32_t kTunnelLabels = 0x80000018u;
constexpr std::uint32_t kRxBoost = 56;
constexpr std::uint32_t kTxBoost = 66;
constexpr std::uint32_t kMdInit = 58;
constexpr std::uint32_t kSwFieldVector = 16;
// A 2-byte value followed by a 64-byte name field.
constexpr std::uint32_t kLabelSize = 66;
constexpr std::uint32_t kLabelsAddressable = 62;
constexpr std::uint32_t kBoostEntry = 88;
constexpr std::uint32_t kBoostAddressable = 47;
constexpr std::uint32_t kMdInitEntry = 24;
// Counted from the lowest bit of an entry's first byte: 183 / 8 = 22 and 183 % 8 = 7, so bit 7 of
// byte 22 in the 24-byte entry.
constexpr std::uint32_t kDoubleVlanBit = 183;
constexpr std::uint32_t kSwProfiles = 256;
constexpr std::uint32_t kVsiGroups = 768;
// Drops the function bits above the index: 0x22FF & 0x1FFF = 0x2FF, which is group 767 of function
// 1.
constexpr std::uint32_t kVsiGroupIndexMask = 0x1FFF;
constexpr std::uint32_t kFunctions = 8;  // a function number has three bits
// The tunnel labels each function needs: two of each prefix, the function's
// digit right after the prefix.
constexpr const char* kTunnelPrefixes[] = {"TNL_VXLAN_PF", "TNL_GENEVE_PF"};
constexpr std::uint32_t kTunnelsPerPrefix = 2;

std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t Le32(const std::uint8_t* p)
{
    // Each byte is widened before its shift, as p[3] << 24 on a promoted int could run into the
    // sign bit. Assembling single bytes also works at any alignment, which is needed because
    // segment offsets come from the file.
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::string Hex(std::uint32_t v)
{
    std::ostringstream s;
    s << "0x" << std::hex << v;
    return s.str();
}

// Stops at the first zero byte or after max bytes, so an unterminated name field gives a string of
// max characters. The caller must have checked that max bytes can be read.
std::string Text(const std::uint8_t* p, std::size_t max)
{
    std::size_t n = 0;
    while (n < max && p[n] != 0) {
        ++n;
    }
    return std::string(reinterpret_cast<const char*>(p), n);
}

// The pipeline block tables: section type -> (bytes before the entries, bytes per entry).
enum class TableKind { Xlt1, Xlt2, Tcam, Redirection, Extraction };
// The header starts with the u16 entry count. A 4-byte header has a second u16 at offset 2, which
// the field vector checks read as the first profile.
struct TableShape {
    std::uint32_t header;
    std::uint32_t entry;
    // Picks the extra content check in CheckSection; Xlt2 and Extraction have one, the other kinds
    // are held to their size alone.
    TableKind kind;
};

// Entries the driver's table of a block section type holds.
std::uint32_t BlockTableSize(std::uint32_t type)
{
    struct Sizes {
        std::uint32_t base, xlt1, xlt2, tcam, redir, sequences;
    };
    // The bases must be the same as in BlockTableShape. A block listed there but not here would
    // get size 0, and CheckTableSizes would then report its first entry as too many.
    static const Sizes kSizes[] = {{10, 1024, 768, 512, 256, 256},
                                   {20, 1024, 768, 512, 128, 128},
                                   {30, 1024, 768, 512, 128, 128},
                                   {40, 1024, 768, 512, 128, 128},
                                   {80, 1024, 768, 64, 32, 32}};
    for (const Sizes& b : kSizes) {
        // A type below the base wraps to a huge unsigned value and falls to the default case. Type
        // 84 fails for the first four bases, then 84 - 80 = 4 selects the 64 TCAM entries of the
        // last row.
        switch (type - b.base) {
        case 2: return b.xlt1;
        case 3: return b.xlt2;
        case 4: return b.tcam;
        case 5: return b.redir;
        case 6: return b.sequences;
        default: break;
        }
    }
    return 0;
}

// Fills shape and returns true for a block table type; otherwise shape is left as it was and
// CheckSection does no content check for the type.
bool BlockTableShape(std::uint32_t type, TableShape& shape)
{
    // The second number is the count of 32-bit words in one field vector. Type 16 is base 10 plus
    // 6, so its entries are 4 * 48 = 192 bytes.
    static const std::pair<std::uint32_t, std::uint32_t> kBlocks[] = {{10, 48}, {20, 32}, {30, 24}, {40, 24}, {80, 24}};
    for (const auto& [base, words] : kBlocks) {
        switch (type - base) {
        case 2:
            shape = {4, 1, TableKind::Xlt1};
            return true;
        case 5:
            shape = {4, 1, TableKind::Redirection};
            return true;
        case 3:
            shape = {4, 2, TableKind::Xlt2};
            return true;
        case 4:
            // The header here is the count alone, so entries start at byte 2 and there is no
            // second u16 to read.
            shape = {2, 13, TableKind::Tcam};
            return true;
        case 6:
            shape = {4, 4 * words, TableKind::Extraction};
            return true;
        default:
            break;
        }
    }
    return false;
}

// Holds the state of one pass over one image. Totals, label lists and first-seen flags are not
// reset, so a second package needs a new object.
class Checker {
public:
    explicit Checker(std::span<const std::uint8_t> image) : m_image(image) {}

    Report Run()
    {
        if (CheckFile()) {
            const std::uint8_t* cfg = FindConfig();
            if (cfg != nullptr) {
                CheckConfig(cfg);
            }
        }
        // The report is moved out, which makes Run a one-time call.
        return std::move(m_report);
    }

private:
    // The rule string is the key that Report::Has compares exactly, so renaming one changes what
    // callers can look up.
    void Error(std::string rule, std::string where, std::string message)
    {
        m_report.errors.push_back({std::move(rule), std::move(where), std::move(message)});
    }

    // Returns true when the segments' headers and sizes all lie inside the file, which FindConfig
    // and CheckConfig rely on when they read without checking the file length again.
    bool CheckFile()
    {
        const auto len = m_image.size();
        const std::uint8_t* p = m_image.data();
        // The version, the segment count and one segment offset need 4 + 4 + 4 bytes. This must
        // come first, since the data of an empty span may not be read.
        if (len < 12) {
            Error("file.size", "file", "shorter than 12 bytes");
            return false;
        }
        if (p[0] != 1 || p[1] != 0 || p[2] != 0 || p[3] != 0) {
            Error("file.format", "file", "format version is not 1.0.0.0");
            return false;
        }
        const std::uint32_t count = Le32(p + 4);
        // The 64-bit product keeps a huge count from wrapping to a small one. Four segments need 8
        // + 4 * 4 = 24 bytes.
        if (count == 0 || 8 + 4ull * count > len) {
            Error("file.segments", "file", "segment count " + std::to_string(count) + " does not fit the file");
            return false;
        }
        bool ok = true;
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint32_t off = Le32(p + 8 + 4 * i);
            const std::string where = "segment " + std::to_string(i);
            // The sum is taken in 64 bits, as an offset near 2^32 would otherwise wrap and pass.
            // On failure the header cannot be read, so the segment is not listed, but the loop
            // goes on to report the others.
            if (static_cast<std::uint64_t>(off) + kSegHdr > len) {
                Error("segment.bounds", where, "header at " + std::to_string(off) + " runs past the file");
                ok = false;
                continue;
            }
            SegmentInfo seg;
            seg.offset = off;
            seg.type = Le32(p + off);
            std::memcpy(seg.formatVersion, p + off + 4, 4);
            seg.size = Le32(p + off + 8);
            seg.name = Text(p + off + 12, 32);
            if (static_cast<std::uint64_t>(off) + seg.size > len) {
                Error("segment.bounds", where, "size " + std::to_string(seg.size) + " runs past the file");
                ok = false;
            } else if (seg.size < kSegHdr) {
                Error("segment.size", where, "size " + std::to_string(seg.size) + " is smaller than its header");
                ok = false;
            }
            // A segment with a bad size is still listed for the report; the false result keeps its
            // contents from being read.
            m_report.segments.push_back(seg);
        }
        return ok;
    }

    // Takes the first segment of the type and stores its size in m_configSize as a side effect, so
    // it must run before CheckConfig.
    const std::uint8_t* FindConfig()
    {
        for (const auto& seg : m_report.segments) {
            if (seg.type == kSegConfig) {
                m_configSize = seg.size;
                return m_image.data() + seg.offset;
            }
        }
        Error("config.missing", "file", "no configuration segment (type 0x10)");
        return nullptr;
    }

    void CheckConfig(const std::uint8_t* seg)
    {
        // Positions are kept in 64 bits, so a table count of 0xFFFFFFFF moves pos far past the
        // size instead of wrapping back into the segment.
        const std::uint64_t size = m_configSize;
        std::uint64_t pos = kSegHdr;
        const char* tables[] = {"device", "NVM"};
        const std::uint64_t entry[] = {8, 4};
        for (int t = 0; t < 2; ++t) {
            if (pos + 4 > size) {
                Error("config.tables", "configuration segment", std::string(tables[t]) + " table past the segment");
                return;
            }
            // Steps over the count and its entries. With both tables empty, pos goes 44, 48, 52,
            // the buffer count is read at 52 and the buffers start at 56. Entries that overrun the
            // segment are caught by the next position check, and so are reported under the
            // following table's name.
            pos += 4 + entry[t] * Le32(seg + pos);
        }
        if (pos + 4 > size) {
            Error("config.tables", "configuration segment", "buffer table past the segment");
            return;
        }
        const std::uint32_t count = Le32(seg + pos);
        if (pos + 4 + static_cast<std::uint64_t>(kBufSize) * count > size) {
            Error("config.tables", "configuration segment",
                  std::to_string(count) + " buffers of 4096 bytes do not fit the segment's " + std::to_string(size) +
                      " bytes");
            return;
        }
        m_report.bufferCount = count;
        const std::uint8_t* buffers = seg + pos + 4;
        bool descriptiveSeen = false;
        bool firstDescriptiveFound = false;
        for (std::uint32_t i = 0; i < count; ++i) {
            CheckBuffer(i, buffers + static_cast<std::size_t>(kBufSize) * i, descriptiveSeen);
            if (descriptiveSeen && !firstDescriptiveFound) {
                firstDescriptiveFound = true;
                // The index of the first descriptive buffer equals the number of buffers before
                // it. Without one, all buffers count as downloadable.
                m_report.downloadableBuffers = i;
            }
        }
        if (!firstDescriptiveFound) {
            m_report.downloadableBuffers = count;
        }
        if (m_report.metadataBuffer < 0) {
            Error("metadata.missing", "configuration segment", "no metadata section (type 1)");
        }
        // These two wait for the end of the loop, because labels, boost entries and table entries
        // may be spread over many buffers.
        CheckTunnelLabels();
        CheckTableSizes();
    }

    // The driver keeps each block table in an array of the block's size and
    // cuts what a package holds beyond it.
    void CheckTableSizes()
    {
        for (const auto& [type, entries] : m_tableEntries) {
            const std::uint32_t size = BlockTableSize(type);
            // The total is over all sections of the type: 40 entries in one section of type 84 and
            // 30 in another make 70, too many for its table of 64.
            if (entries > size) {
                Error("table.size", "section type " + std::to_string(type),
                      std::to_string(entries) + " entries for a table of " + std::to_string(size));
            }
        }
    }

    // Needs 4096 readable bytes at buf. descriptiveSeen is carried from buffer to buffer by the
    // caller and is set here once a descriptive buffer appears.
    void CheckBuffer(std::uint32_t index, const std::uint8_t* buf, bool& descriptiveSeen)
    {
        const std::string where = "buffer " + std::to_string(index);
        const std::uint32_t count = Le16(buf);
        const std::uint32_t end = Le16(buf + 2);
        if (count < 1 || count > kMaxSections || end < kMinDataEnd || end > kBufSize) {
            Error("buffer.header", where,
                  "section count " + std::to_string(count) + ", data end " + std::to_string(end));
            // Without a believable count the references cannot be walked, so the buffer adds
            // nothing to the report and leaves descriptiveSeen unchanged.
            return;
        }
        const std::uint32_t tableEnd = 4 + 8 * count;
        if (tableEnd > end) {
            Error("buffer.layout", where, "section table runs past the data end");
        }
        // The first section decides the kind of the whole buffer, and the loop below compares
        // every section in bounds with it. A count of at least 1 makes this read valid.
        const bool descriptive = (Le32(buf + 4) & kDescriptive) != 0;
        if (descriptive) {
            descriptiveSeen = true;
        } else if (descriptiveSeen) {
            Error("section.order", where, "downloadable buffer after the first descriptive buffer");
        }
        std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;
        for (std::uint32_t s = 0; s < count; ++s) {
            const std::uint8_t* ref = buf + 4 + 8 * s;
            const std::uint32_t type = Le32(ref);
            const std::uint32_t off = Le16(ref + 4);
            const std::uint32_t size = Le16(ref + 6);
            const std::string at = where + " section " + std::to_string(s) + " (type " + Hex(type) + ")";
            if (off < kMinSectOffset || off > kMaxSectOffset || size < 1 || size > kMaxSectSize ||
                off + size > kBufSize) {
                Error("section.bounds", at, "offset " + std::to_string(off) + ", size " + std::to_string(size));
                // Data that leaves the buffer cannot be read, so the section is neither counted
                // nor examined. The layout errors below do not skip it, because its bytes still
                // lie within the 4096.
                continue;
            }
            if (off < tableEnd || off + size > end) {
                Error("buffer.layout", at, "data outside the buffer's data area");
            }
            spans.emplace_back(off, off + size);
            if (((type & kDescriptive) != 0) != descriptive) {
                Error("section.order", at,
                      descriptive ? "downloadable section in a descriptive buffer"
                                  : "descriptive section in a downloadable buffer");
            }
            ++m_report.sectionsByType[type];
            CheckSection(at, index, type, buf + off, size);
        }
        // Once sorted by start, comparing neighbours is enough: if any two spans overlap, some
        // adjacent pair does too. Sections that merely touch pass, such as 12 to 48 followed by 48
        // to 60. One error is recorded per buffer.
        std::sort(spans.begin(), spans.end());
        for (std::size_t i = 1; i < spans.size(); ++i) {
            if (spans[i].first < spans[i - 1].second) {
                Error("buffer.layout", where, "two sections overlap");
                break;
            }
        }
    }

    // CheckBuffer has made sure that size bytes at s lie inside the buffer; each branch must still
    // check size before it reads.
    void CheckSection(const std::string& at, std::uint32_t bufIndex, std::uint32_t type, const std::uint8_t* s,
                      std::uint32_t size)
    {
        TableShape shape{};
        if (type == 1) {
            if (m_report.metadataBuffer >= 0) {
                return;  // the driver reads the first one only
            }
            // Set before the length check, so a short section still counts as the first: a later
            // one does not replace it, and CheckConfig does not add a second metadata.missing.
            m_report.metadataBuffer = static_cast<int>(bufIndex);
            if (size < 36) {
                Error("metadata.missing", at, "metadata section shorter than 36 bytes");
                return;
            }
            std::memcpy(m_report.packageVersion, s, 4);
            m_report.packageName = Text(s + 4, 28);
            // Major and minor alone are compared; the other two version bytes are just copied to
            // the report.
            if (s[0] != 1 || s[1] != 3) {
                Error("metadata.version", at,
                      "package version " + std::to_string(s[0]) + "." + std::to_string(s[1]) + " is not 1.3");
            }
        } else if (type >= kLabelsFirst && type <= kLabelsLast) {
            CheckLabels(at, type, s, size);
        } else if (type == kRxBoost || type == kTxBoost) {
            CheckCounted(at, "boost", s, size, 4, kBoostEntry, kBoostAddressable);
            // The result of CheckCounted is not used here, so addresses are collected even when
            // the count is too large. The size test keeps size - 4 from wrapping below zero, and n
            // is cut to the whole entries present: 180 bytes hold (180 - 4) / 88 = 2.
            if (size >= 4) {
                std::set<std::uint16_t>& addresses = type == kRxBoost ? m_rxBoostAddresses : m_txBoostAddresses;
                const std::uint32_t n = std::min<std::uint32_t>(Le16(s), (size - 4) / kBoostEntry);
                for (std::uint32_t i = 0; i < n && i < kBoostAddressable; ++i) {
                    addresses.insert(Le16(s + 4 + kBoostEntry * i));
                }
            }
        } else if (type == kMdInit) {
            if (CheckCounted(at, "md_init", s, size, 4, kMdInitEntry, 0) && Le16(s) != 0 && Le16(s + 2) == 0 &&
                !m_mdInitSeen) {
                // Entry 0 of the first section: bit 183 says the package supports double VLAN.
                m_report.doubleVlan = (s[4 + kDoubleVlanBit / 8] & (1u << (kDoubleVlanBit % 8))) != 0;
            }
            // Set even if the section was malformed, empty or did not start at index 0, so a later
            // section cannot decide the double VLAN flag in its place.
            m_mdInitSeen = true;
        } else if (BlockTableShape(type, shape)) {
            // A section whose entries do not fit adds nothing to the table totals or to the field
            // vector positions.
            if (!CheckCounted(at, "table", s, size, shape.header, shape.entry, 0)) {
                return;
            }
            const std::uint32_t count = Le16(s);
            m_tableEntries[type] += count;
            // The first profile plus the count is one past the last profile used: 250 + 6 = 256
            // ends at profile 255 and passes, 250 + 7 is refused.
            if (type == kSwFieldVector && Le16(s + 2) + count > kSwProfiles) {
                Error("fv.range", at, "field vectors beyond switch profile 255");
            }
            if (shape.kind == TableKind::Extraction) {
                CheckFieldVectorIndex(at, type, s, count);
            } else if (shape.kind == TableKind::Xlt2) {
                CheckVsiGroups(at, s, count);
            }
        }
    }

    // The loader puts the field vectors of a type one after the other, so the
    // first index a section names (the profile of its first entry) must be
    // where its entries land: the count of those before it.
    void CheckFieldVectorIndex(const std::string& at, std::uint32_t type, const std::uint8_t* s, std::uint32_t count)
    {
        // A reference into the map, which starts at 0 for a type not met before, so the first
        // section of a type must name profile 0. If it holds 20 entries, the next must name 20.
        std::uint32_t& next = m_fieldVectorsSeen[type];
        const std::uint32_t first = Le16(s + 2);
        if (first != next) {
            Error("fv.index", at,
                  "first field vector named profile " + std::to_string(first) + ", loaded as profile " +
                      std::to_string(next));
        }
        // Advances by the entries seen and not from the index named, so one wrong index does not
        // make the following sections fail as well.
        next += count;
    }

    // Every XLT2 entry names a VSI group: its index (bits 12:0) must be one
    // of the 768 groups.
    void CheckVsiGroups(const std::string& at, const std::uint8_t* s, std::uint32_t count)
    {
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint32_t group = Le16(s + 4 + 2 * i) & kVsiGroupIndexMask;
            if (group >= kVsiGroups) {
                Error("xlt2.vsig", at + " entry " + std::to_string(i),
                      "VSI group " + std::to_string(group) + " beyond the " + std::to_string(kVsiGroups) + " groups");
            }
        }
    }

    // A section of a u16 count and fixed-size entries; addressable > 0 limits
    // how many entries the driver can reach.
    bool CheckCounted(const std::string& at, const std::string& kind, const std::uint8_t* s, std::uint32_t size,
                      std::uint32_t header, std::uint32_t entry, std::uint32_t addressable)
    {
        // The header must fit before the count is read. This comes before Le16, as a section may
        // be a single byte long.
        if (size < header) {
            Error(kind + ".fit", at, "shorter than its header");
            return false;
        }
        const std::uint32_t count = Le16(s);
        // Computed in 64 bits. Two 88-byte entries after a 4-byte header need 4 + 2 * 88 = 180
        // bytes. False tells the caller that the entries must not be walked by their count.
        if (header + static_cast<std::uint64_t>(entry) * count > size) {
            Error(kind + ".fit", at, std::to_string(count) + " entries do not fit " + std::to_string(size) + " bytes");
            return false;
        }
        // Exceeding this limit is reported but still returns true, since the entries are present
        // and can be read.
        if (addressable != 0 && count > addressable) {
            Error(kind + ".addressable", at,
                  std::to_string(count) + " entries, only " + std::to_string(addressable) + " can be reached");
        }
        return true;
    }

    void CheckLabels(const std::string& at, std::uint32_t type, const std::uint8_t* s, std::uint32_t size)
    {
        if (!CheckCounted(at, "label", s, size, 2, kLabelSize, kLabelsAddressable)) {
            return;
        }
        const std::uint32_t count = Le16(s);
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint8_t* label = s + 2 + kLabelSize * i;
            // Searches the whole 64-byte name field for a zero. A label without one is skipped, so
            // it does not count towards the tunnel labels a function needs.
            if (std::memchr(label + 2, 0, 64) == nullptr) {
                Error("label.name", at + " label " + std::to_string(i), "name not terminated within 64 bytes");
                continue;
            }
            if (type == kTunnelLabels && i < kLabelsAddressable) {
                const std::string name = Text(label + 2, 64);
                // rfind from position 0 can match at the start alone, which makes it a prefix
                // test.
                if (name.rfind("TNL_", 0) == 0) {
                    m_tunnelLabels.emplace_back(name, Le16(label));
                }
            }
        }
    }

    void CheckTunnelLabels()
    {
        // Keeps the first label seen for each value. If three labels share one value, the second
        // and the third are each reported against the first.
        std::map<std::uint16_t, std::string> byValue;
        for (const auto& [name, value] : m_tunnelLabels) {
            if (m_rxBoostAddresses.count(value) == 0) {
                Error("label.target", "tunnel label " + name,
                      "value " + std::to_string(value) + " is no receive boost entry's address");
            }
            // Opening a tunnel writes the transmit entry of the same address.
            if (m_txBoostAddresses.count(value) == 0) {
                Error("label.tx_target", "tunnel label " + name,
                      "value " + std::to_string(value) + " is no transmit boost entry's address");
            }
            const auto [it, added] = byValue.emplace(value, name);
            if (!added) {
                Error("label.shared", "tunnel label " + name,
                      "names boost entry " + std::to_string(value) + " as " + it->second + " does");
            }
        }
        // As the driver matches them: the prefix, then the function's digit.
        for (std::uint32_t fn = 0; fn < kFunctions; ++fn) {
            for (const char* prefix : kTunnelPrefixes) {
                // For function 0 this gives TNL_VXLAN_PF0, which matches TNL_VXLAN_PF0_1. More
                // than two matches are accepted, and a label with digit 8 counts for no function.
                const std::string mine = std::string(prefix) + static_cast<char>('0' + fn);
                const auto found = std::count_if(m_tunnelLabels.begin(), m_tunnelLabels.end(),
                                                 [&](const auto& label) { return label.first.rfind(mine, 0) == 0; });
                if (found < static_cast<std::ptrdiff_t>(kTunnelsPerPrefix)) {
                    Error("label.tunnel", "function " + std::to_string(fn),
                          std::to_string(found) + " labels " + mine + "..., " + std::to_string(kTunnelsPerPrefix) +
                              " needed");
                }
            }
        }
    }

    // A view, not a copy: the image must stay alive while Run works. The report keeps its own
    // strings and does not point into the image.
    std::span<const std::uint8_t> m_image;
    Report m_report;
    // Written by FindConfig and read by CheckConfig.
    std::uint32_t m_configSize = 0;
    std::set<std::uint16_t> m_rxBoostAddresses;
    std::set<std::uint16_t> m_txBoostAddresses;
    bool m_mdInitSeen = false;
    std::vector<std::pair<std::string, std::uint16_t>> m_tunnelLabels;
    // Summed in 64 bits over all sections and compared with the block's limit at the end.
    std::map<std::uint32_t, std::uint64_t> m_tableEntries;  // entries per block table type
    std::map<std::uint32_t, std::uint32_t> m_fieldVectorsSeen;  // by section type
};

}  // namespace

// Compares the full rule name, so "label" does not find "label.fit".
bool Report::Has(const std::string& rule) const
{
    return std::any_of(errors.begin(), errors.end(), [&](const Finding& f) { return f.rule == rule; });
}

// Gives one line per error in the order found, and an empty string when there are none.
std::string Report::Text() const
{
    std::ostringstream out;
    for (const auto& f : errors) {
        out << f.rule << ": " << f.where << ": " << f.message << "\n";
    }
    return out.str();
}

// Uses a fresh Checker for each call, so no state passes from one image to the next. Broken rules
// come back as entries in the report.
Report Validate(std::span<const std::uint8_t> image)
{
    return Checker(image).Run();
}

}  // namespace korvu::package

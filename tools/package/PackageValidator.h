// Validator of pipeline package files: checks an image against every rule
// the driver relies on when it loads, walks and downloads a package, and the
// layout rules of a well-formed package (section data inside each buffer's
// data, descriptive sections only in the trailing buffers, tunnel labels
// naming existing receive and transmit boost entries, each its own, two VXLAN and two GENEVE
// labels for every function, field vectors whose first index is where the
// loader puts them, VSI groups of the XLT2 tables below 768). Each finding
// names its rule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace korvu::package {

struct Finding {
    std::string rule;   // e.g. "buffer.header"
    std::string where;  // e.g. "buffer 7"
    std::string message;
};

struct SegmentInfo {
    std::uint32_t type = 0;
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
    std::uint8_t formatVersion[4] = {};
    std::string name;
};

struct Report {
    std::vector<Finding> errors;

    // What was found (filled as far as the image could be read).
    std::vector<SegmentInfo> segments;
    std::uint32_t bufferCount = 0;
    std::uint32_t downloadableBuffers = 0;  // buffers before the first descriptive one
    int metadataBuffer = -1;                // buffer of the first metadata section
    std::uint8_t packageVersion[4] = {};
    std::string packageName;
    std::map<std::uint32_t, std::uint32_t> sectionsByType;
    bool doubleVlan = false;  // bit 183 of parser metadata-init entry 0 (type 58)

    bool Ok() const { return errors.empty(); }
    bool Has(const std::string& rule) const;
    std::string Text() const;  // one line per finding
};

Report Validate(std::span<const std::uint8_t> image);

}  // namespace korvu::package

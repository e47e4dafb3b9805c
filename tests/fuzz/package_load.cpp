// Fuzz target: the package reader over arbitrary bytes. The image lives in
// an allocation of exactly its size, so any read past it is caught by the
// address sanitizer; every section and entry the walks return is read in
// full. The load runs on a hardware context without control queues (it ends
// at the first firmware command at the latest), then the walks run over the
// configuration segment of every image that passed the header checks, with
// the tunnel label scan and the boost entries it keeps. The
// validator's verdict must agree with the driver: a package it accepts is
// read by the driver, and one the header checks refuse breaks a file rule.
//
// Input: [mode]
//   mode bit 0 clear: the rest is the package file as it is;
//   mode bit 0 set:   [buffer count (low 3 bits) | segment size one byte short
//                     (bit 3)] then the rest split evenly over the starts of
//                     the buffers of a configuration segment built around them.
#include "FuzzMachine.h"
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "HardwareLayer/qel_hw.h"
#include "HardwareLayer/qel_pkg.h"
#include "HardwareLayer/qel_tunnel.h"
#include "sim/Sim.h"
#include "tools/package/PackageValidator.h"

namespace {

sim::Machine* g_machine = nullptr;
volatile std::uint32_t g_sink = 0;

void Touch(const void* p, std::size_t size)
{
    const auto* b = static_cast<const std::uint8_t*>(p);
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < size; ++i) sum += b[i];
    g_sink = g_sink + sum;
}

void Put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i) b[at + i] = std::uint8_t(v >> (8 * i));
}

std::vector<std::uint8_t> Synthesize(const std::uint8_t* data, std::size_t size)
{
    const std::uint8_t control = size > 0 ? data[0] : 0;
    if (size > 0) {
        ++data;
        --size;
    }
    const std::uint32_t count = (control & 7u) + 1;
    const std::size_t segSize = 44 + 12 + std::size_t(4096) * count - ((control & 8u) != 0 ? 1 : 0);
    std::vector<std::uint8_t> image(12 + segSize, 0);
    image[0] = 1;
    Put32(image, 4, 1);
    Put32(image, 8, 12);
    Put32(image, 12, QEL_PKG_SEG_CONFIG);
    image[16] = 1;
    image[18] = 1;
    Put32(image, 20, static_cast<std::uint32_t>(segSize));
    Put32(image, 12 + 52, count);
    const std::size_t chunk = size / count;
    for (std::uint32_t i = 0; i < count && chunk != 0; ++i) {
        const std::size_t at = 12 + 56 + std::size_t(4096) * i;
        const std::size_t room = image.size() > at ? image.size() - at : 0;
        std::memcpy(image.data() + at, data + chunk * i, chunk < room ? chunk : room);
    }
    return image;
}

void WalkAll(const qel_pkg_segment_header* seg)
{
    uint32_t count = 0;
    if (qel_pkg_find_buf_table(seg, &count) == nullptr) {
        return;
    }
    qel_pkg_walk_state st;
    static const std::uint32_t kTypes[] = {QEL_PKG_SECT_METADATA,        QEL_PKG_SECT_SW_XLT1,
                                           QEL_PKG_SECT_SW_FIELD_VECTOR, QEL_PKG_SECT_RX_BOOST_TCAM,
                                           QEL_PKG_SECT_PARSER_MD_INIT,  QEL_PKG_SECT_TUNNEL_LABELS,
                                           0,                            0xFFFFFFFFu};
    for (std::uint32_t type : kTypes) {
        std::memset(&st, 0, sizeof(st));
        for (const void* s = qel_pkg_next_section(seg, &st, type); s != nullptr;
             s = qel_pkg_next_section(nullptr, &st, type)) {
            Touch(s, st.sect_size);
        }
    }
    uint32_t out = 0;
    std::memset(&st, 0, sizeof(st));
    for (const void* e = qel_pkg_next_entry(seg, &st, QEL_PKG_SECT_SW_FIELD_VECTOR, &out, qel_enum_field_vector_entry);
         e != nullptr; e = qel_pkg_next_entry(nullptr, &st, 0, &out, qel_enum_field_vector_entry)) {
        Touch(e, QEL_PKG_SW_FV_WORDS * sizeof(qel_fv_word));
    }
    std::memset(&st, 0, sizeof(st));
    for (const void* e = qel_pkg_next_entry(seg, &st, QEL_PKG_SECT_RX_BOOST_TCAM, &out, qel_enum_boost_tcam_entry);
         e != nullptr; e = qel_pkg_next_entry(nullptr, &st, 0, &out, qel_enum_boost_tcam_entry)) {
        Touch(e, sizeof(qel_boost_tcam_entry));
    }
    for (std::uint32_t type = QEL_PKG_SECT_LABELS_FIRST; type <= QEL_PKG_SECT_LABELS_LAST; type += 8) {
        std::memset(&st, 0, sizeof(st));
        std::uint16_t value = 0;
        for (const char* name = qel_pkg_next_label(seg, &st, type, &value); name != nullptr;
             name = qel_pkg_next_label(nullptr, &st, 0, &value)) {
            Touch(name, QEL_PKG_LABEL_NAME_SIZE);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_machine = &fuzzsupport::StartMachine();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::uint8_t> image;
    if (size > 0 && (data[0] & 1u) != 0) {
        image = Synthesize(data + 1, size - 1);
    } else {
        image.assign(size > 0 ? data + 1 : data, data + size);
    }
    image.shrink_to_fit();
    const std::uint8_t* pkg = image.empty() ? nullptr : image.data();
    const auto len = static_cast<std::uint32_t>(image.size());

    static qel_hw hw;
    std::memset(&hw, 0, sizeof(hw));
    const enum qel_pkg_result load = qel_load_package(&hw, pkg, len);
    const bool headerOk = qel_pkg_check_header(pkg, len) == QEL_PKG_LOADED;
    const korvu::package::Report report = korvu::package::Validate({image.data(), image.size()});

    if (!headerOk && !(report.Has("file.size") || report.Has("file.format") || report.Has("file.segments") ||
                       report.Has("segment.bounds"))) {
        __builtin_trap();  // the validator passed a file the driver refuses
    }
    if (headerOk) {
        const auto* file = reinterpret_cast<const qel_pkg_file_header*>(pkg);
        const qel_pkg_segment_header* seg = qel_find_seg_in_pkg(&hw, QEL_PKG_SEG_CONFIG, file);
        if (seg != nullptr) {
            WalkAll(seg);
            // The tunnel label scan keeps pointers to boost entries inside
            // the image: each is read in full.
            hw.pf_id = static_cast<std::uint8_t>(len % 8u);
            qel_find_tunnel_labels(&hw, seg);
            if (hw.tnl.count > QEL_TUNNEL_MAX_ENTRIES) {
                __builtin_trap();
            }
            for (std::uint16_t i = 0; i < hw.tnl.count; ++i) {
                if (hw.tnl.tbl[i].valid) {
                    Touch(hw.tnl.tbl[i].boost_entry, sizeof(qel_boost_tcam_entry));
                }
            }
        }
        if (report.Ok()) {
            // An accepted package is read: the load gets as far as the first
            // firmware command, which fails without control queues.
            if (qel_init_pkg_info(&hw, file) != QEL_PKG_LOADED || load != QEL_PKG_FAILED) {
                __builtin_trap();
            }
        }
    }
    qel_release_pkg_refs(&hw);
    return 0;
}

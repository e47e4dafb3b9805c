/*
 * Pipeline package file format: the file header, the segments (metadata,
 * notes, signature, configuration data), the 4096-byte buffers of typed
 * sections inside the configuration data, the sections the driver reads,
 * and the package information list the firmware answers.
 *
 * Every multi-byte field is little-endian. The records are byte-packed:
 * a package image may sit at any address and its segments at any offset,
 * so fields are read through these records (or byte-wise), never through
 * pointers to wider types.
 *
 * This header is C11 and C++ compatible.
 */
#ifndef QEL_PKG_FORMAT_H
#define QEL_PKG_FORMAT_H

#include "Products/qel_osdep.h"

#ifdef __cplusplus
extern "C" {
#endif

/* File format version every package carries: 1.0.0.0. */
#define QEL_PKG_FMT_VER_MAJOR 1u
#define QEL_PKG_FMT_VER_MINOR 0u
#define QEL_PKG_FMT_VER_UPDATE 0u
#define QEL_PKG_FMT_VER_DRAFT 0u

/* The only package versions the driver accepts: 1.3.x.x. */
#define QEL_PKG_SUPP_VER_MAJOR 1u
#define QEL_PKG_SUPP_VER_MINOR 3u

/* Segment types. */
#define QEL_PKG_SEG_METADATA 0x00000001u
#define QEL_PKG_SEG_NOTES 0x00000002u
#define QEL_PKG_SEG_CONFIG 0x00000010u
#define QEL_PKG_SEG_SIGNATURE 0x00001001u

/* Section types the driver reads or writes. */
#define QEL_PKG_SECT_METADATA 1u
#define QEL_PKG_SECT_SW_XLT1 12u
#define QEL_PKG_SECT_SW_XLT2 13u
#define QEL_PKG_SECT_SW_PROF_TCAM 14u
#define QEL_PKG_SECT_SW_PROF_REDIR 15u
#define QEL_PKG_SECT_SW_FIELD_VECTOR 16u
#define QEL_PKG_SECT_ACL_XLT1 22u
#define QEL_PKG_SECT_ACL_XLT2 23u
#define QEL_PKG_SECT_ACL_PROF_TCAM 24u
#define QEL_PKG_SECT_ACL_PROF_REDIR 25u
#define QEL_PKG_SECT_ACL_FIELD_VECTOR 26u
#define QEL_PKG_SECT_B2_XLT1 32u
#define QEL_PKG_SECT_B2_XLT2 33u
#define QEL_PKG_SECT_B2_PROF_TCAM 34u
#define QEL_PKG_SECT_B2_PROF_REDIR 35u
#define QEL_PKG_SECT_B2_FIELD_VECTOR 36u
#define QEL_PKG_SECT_RSS_XLT1 42u
#define QEL_PKG_SECT_RSS_XLT2 43u
#define QEL_PKG_SECT_RSS_PROF_TCAM 44u
#define QEL_PKG_SECT_RSS_PROF_REDIR 45u
#define QEL_PKG_SECT_RSS_FIELD_VECTOR 46u
#define QEL_PKG_SECT_RX_BOOST_TCAM 56u
#define QEL_PKG_SECT_PARSER_MD_INIT 58u
#define QEL_PKG_SECT_TX_BOOST_TCAM 66u
#define QEL_PKG_SECT_B4_XLT1 82u
#define QEL_PKG_SECT_B4_XLT2 83u
#define QEL_PKG_SECT_B4_PROF_TCAM 84u
#define QEL_PKG_SECT_B4_PROF_REDIR 85u
#define QEL_PKG_SECT_B4_FIELD_VECTOR 86u
/* Bit 31: descriptive data that is never downloaded. */
#define QEL_PKG_SECT_DESCRIPTIVE 0x80000000u
#define QEL_PKG_SECT_TUNNEL_LABELS 0x80000018u
/* Label section types accepted by the label walk. */
#define QEL_PKG_SECT_LABELS_FIRST 0x80000010u
#define QEL_PKG_SECT_LABELS_LAST 0x80000038u

/* Buffers and sections. */
#define QEL_PKG_BUF_SIZE 4096u
#define QEL_PKG_BUF_HDR_SIZE 4u
#define QEL_PKG_MAX_SECTIONS 511u
#define QEL_PKG_MIN_DATA_END 12u
#define QEL_PKG_MIN_SECT_OFFSET 12u
#define QEL_PKG_MAX_SECT_OFFSET 4095u
#define QEL_PKG_MAX_SECT_SIZE 4084u

/* Name fields. */
#define QEL_PKG_NAME_SIZE 32u
#define QEL_PKG_NAME_COPY 28u
#define QEL_PKG_LABEL_NAME_SIZE 64u

/* Addressable entries of the enumerated sections. */
#define QEL_PKG_LABEL_MAX_INDEX 61u
#define QEL_PKG_BOOST_TCAM_MAX_INDEX 46u
#define QEL_PKG_SW_FV_WORDS 48u

/* A field-vector word that extracts nothing. */
#define QEL_FV_WORD_UNUSED_PROT 0xFFu
#define QEL_FV_WORD_UNUSED_OFF 0x1FFu

/* Entries of the package information list. */
#define QEL_PKG_INFO_ENTRIES 4u

#pragma pack(push, 1)

/* A version: major, minor, update and a fourth number, most significant
 * first. */
struct qel_pkg_ver {
    uint8_t major;
    uint8_t minor;
    uint8_t update;
    uint8_t draft;
};

/* File header at offset 0 of the package. */
struct qel_pkg_file_header {
    struct qel_pkg_ver format_ver;
    uint32_t seg_count;
    uint32_t seg_offset[]; /* from the start of the package */
};

/* Header at the start of every segment; the size includes it. */
struct qel_pkg_segment_header {
    uint32_t seg_type;
    struct qel_pkg_ver seg_format_ver;
    uint32_t seg_size;
    char seg_name[QEL_PKG_NAME_SIZE];
};

/* Type 0x1. */
struct qel_pkg_metadata_segment {
    struct qel_pkg_segment_header hdr;
    struct qel_pkg_ver pkg_ver;
    uint32_t reserved; /* 0xFFFFFFFF */
    char pkg_name[QEL_PKG_NAME_SIZE];
};

/* Type 0x2: the NUL-terminated name and version of the tool that built the
 * package. */
struct qel_pkg_notes_segment {
    struct qel_pkg_segment_header hdr;
    char notes[];
};

/* Type 0x1001: opaque, neither read nor downloaded. */
struct qel_pkg_signature_segment {
    struct qel_pkg_segment_header hdr;
    uint8_t data[];
};

/* Type 0x10: after the header come the device table, the NVM table and the
 * buffer table, back to back. */
struct qel_pkg_config_segment {
    struct qel_pkg_segment_header hdr;
    uint32_t device_table_count; /* the device table starts here */
};

struct qel_pkg_device_entry {
    uint8_t data[8];
};

struct qel_pkg_device_table {
    uint32_t count;
    struct qel_pkg_device_entry entry[];
};

struct qel_pkg_nvm_table {
    uint32_t count;
    uint32_t entry[];
};

/* One entry of a buffer's section table. */
struct qel_pkg_section_ref {
    uint32_t type;
    uint16_t offset; /* from the start of the buffer */
    uint16_t size;
};

/* A 4096-byte package buffer: the section table, then the section data.
 * Section data overlays the unused end of the table. */
struct qel_pkg_buffer {
    uint16_t section_count;
    uint16_t data_end; /* just past the last section's data */
    struct qel_pkg_section_ref section_entry[QEL_PKG_MAX_SECTIONS];
    uint8_t tail[QEL_PKG_BUF_SIZE - QEL_PKG_BUF_HDR_SIZE - QEL_PKG_MAX_SECTIONS * 8u];
};

struct qel_pkg_buffer_table {
    uint32_t buf_count;
    struct qel_pkg_buffer buf_array[];
};

/* Type 1: the package's own version and name. */
struct qel_pkg_metadata_section {
    struct qel_pkg_ver pkg_ver;
    char pkg_name[QEL_PKG_NAME_COPY];
    uint8_t reserved[4];
};

/* One word of a field vector (extraction sequence). */
struct qel_fv_word {
    uint8_t prot_id;
    uint16_t off;
    uint8_t reserved;
};

/* Type 16: switch block field vectors. */
struct qel_pkg_sw_fv_section {
    uint16_t count;
    uint16_t base_offset; /* profile index of the first entry */
    struct qel_fv_word fv[][QEL_PKG_SW_FV_WORDS];
};

/* An entry of the receive (56) or transmit (66) boost TCAM. The key is 20
 * key bytes followed by 20 inverse bytes. */
#define QEL_BOOST_TCAM_KEY_SIZE 40u
#define QEL_BOOST_TCAM_ACTION_SIZE 44u
struct qel_boost_tcam_entry {
    uint16_t addr;
    uint16_t reserved;
    uint8_t key[QEL_BOOST_TCAM_KEY_SIZE];
    uint8_t action[QEL_BOOST_TCAM_ACTION_SIZE];
};

struct qel_pkg_boost_tcam_section {
    uint16_t count;
    uint16_t reserved;
    struct qel_boost_tcam_entry tcam[];
};

/* A label: the value it names and its name. */
struct qel_pkg_label {
    uint16_t value;
    char name[QEL_PKG_LABEL_NAME_SIZE];
};

struct qel_pkg_label_section {
    uint16_t count;
    struct qel_pkg_label label[];
};

/* An entry of the firmware's package information list. */
struct qel_pkg_info_entry {
    struct qel_pkg_ver ver;
    char name[QEL_PKG_NAME_COPY];
    uint32_t build_id;         /* identifies the package build */
    uint8_t is_in_nvm;         /* "N": the package stored in NVM */
    uint8_t is_active;         /* "A": running in the pipeline */
    uint8_t is_active_at_boot; /* "B": loaded at boot */
    uint8_t is_modified;       /* "M": changed since it was loaded */
};

/* The 164-byte answer of command 0x0C43. */
struct qel_pkg_info_list {
    uint32_t count;
    struct qel_pkg_info_entry pkg_info[QEL_PKG_INFO_ENTRIES];
};

#pragma pack(pop)

#ifdef __cplusplus
}
#endif

#endif /* QEL_PKG_FORMAT_H */

/*
 * Package and pipeline: the checks and compatibility rules of the pipeline
 * package, the enumeration of its typed sections, the download of its
 * configuration data under the firmware's global configuration lock, the
 * package update and upload commands under the change lock, and the
 * update-buffer builder.
 *
 * The package image is never written: the download sends a copy of each
 * buffer, since the firmware writes its error details into the buffer it
 * was given.
 *
 * This header is C11 and C++ compatible.
 */
#ifndef QEL_PKG_H
#define QEL_PKG_H

#include "Products/qel_osdep.h"
#include "qel_pkg_format.h"

#ifdef __cplusplus
extern "C" {
#endif

struct qel_hw;
struct qel_ctrlq_cmd_details;

/* Package results of the load and of its steps. */
enum qel_pkg_result {
    QEL_PKG_LOADED = 0,            /* downloaded and active */
    QEL_PKG_DONE_ELSEWHERE = -1,   /* another function of the device downloaded it */
    QEL_PKG_SAME_ACTIVE = -2,      /* this package (version and name) is already active */
    QEL_PKG_OTHER_ACTIVE = -3,     /* another package is active, not a 1.3 one */
    QEL_PKG_COMPAT_ACTIVE = -4,    /* another 1.3 package is active (compatible) */
    QEL_PKG_NVM_INCOMPATIBLE = -5, /* the firmware in NVM does not fit the package */
    QEL_PKG_MALFORMED = -6,        /* bad file, no configuration segment or metadata */
    QEL_PKG_TOO_NEW = -7,          /* package version above 1.3 */
    QEL_PKG_TOO_OLD = -8,          /* package version below 1.3 */
    QEL_PKG_FW_SEC_REV = -9,       /* firmware refused a buffer: 24 */
    QEL_PKG_FW_SIGNATURE = -10,    /* firmware refused a buffer: 25 */
    QEL_PKG_FW_NO_ROOM = -11,      /* firmware refused a buffer: 26 */
    QEL_PKG_FW_DEVICE_ERROR = -12, /* firmware refused a buffer: 27 */
    QEL_PKG_FW_BAD_BUFFER = -13,   /* firmware refused a buffer: 28 */
    QEL_PKG_FAILED = -14,          /* anything else */
};

/* Firmware return values of a refused download buffer. */
#define QEL_FW_RC_PKG_SEC_REV 24u
#define QEL_FW_RC_PKG_SIGNATURE 25u
#define QEL_FW_RC_PKG_NO_ROOM 26u
#define QEL_FW_RC_PKG_DEVICE_ERROR 27u
#define QEL_FW_RC_PKG_BAD_BUFFER 28u

/* True for QEL_PKG_LOADED, QEL_PKG_SAME_ACTIVE and QEL_PKG_COMPAT_ACTIVE. */
bool qel_pkg_load_succeeded(enum qel_pkg_result result);

/* Package admin commands. */
#define QEL_AQC_OPC_DOWNLOAD_PKG 0x0C40u
#define QEL_AQC_OPC_UPLOAD_SECTION 0x0C41u
#define QEL_AQC_OPC_UPDATE_PKG 0x0C42u
#define QEL_AQC_OPC_GET_PKG_INFO_LIST 0x0C43u
/* Parameter byte 0 of download and update: this is the last buffer. */
#define QEL_AQC_PKG_LAST_BUF 0x01u

/* Registers written after a package load. */
#define QEL_PKG_LOADED_REG_A 0x0020F0FCu
#define QEL_PKG_LOADED_REG_A_VALUE 0xFFFFFFFFu
#define QEL_PKG_LOADED_REG_B 0x0020F108u
#define QEL_PKG_LOADED_REG_B_VALUE 0x0000FFFFu

/* Package state of one hardware context. */
struct qel_pkg_state {
    /* the driver's package, from the metadata section */
    struct qel_pkg_ver pkg_ver;
    char pkg_name[QEL_PKG_NAME_SIZE];
    /* the configuration segment */
    struct qel_pkg_ver seg_fmt_ver;
    char seg_name[QEL_PKG_NAME_SIZE];
    /* the active package, from the firmware's list */
    struct qel_pkg_ver active_pkg_ver;
    uint32_t active_pkg_build_id;
    char active_pkg_name[QEL_PKG_NAME_SIZE];
    uint8_t active_pkg_in_nvm;
    /* the segment type searched for */
    uint32_t seg_type;
    /* the configuration segment in use: set only by a successful load */
    const struct qel_pkg_segment_header *seg;
};

/* The package state of hw; null when hw is null or no state can be had. */
struct qel_pkg_state *qel_pkg_state_of(struct qel_hw *hw);
/* The configuration segment in use, or null. */
const struct qel_pkg_segment_header *qel_pkg_seg_in_use(struct qel_hw *hw);

/* Entry handler of the entry walk: the entry at index of the section, or
 * null. The section holds section_size bytes. */
typedef const void *(*qel_pkg_entry_handler)(uint32_t sect_type, const void *section, uint32_t section_size,
                                              uint32_t index, uint32_t *offset);

/* State of a section or entry walk. */
struct qel_pkg_walk_state {
    const struct qel_pkg_buffer_table *buf_table;
    uint32_t buf_count;
    uint32_t buf_idx;
    const struct qel_pkg_buffer *buf; /* null: the walk has ended */
    uint32_t sect_idx;
    uint32_t type;
    const void *sect;
    uint32_t sect_type;
    uint32_t sect_size;
    qel_pkg_entry_handler handler;
    uint32_t entry_idx;
};

/*
 * The whole load: header checks, package information, compatibility,
 * download, and the comparison with the active package. Called once at
 * bring-up with the built-in package.
 */
enum qel_pkg_result qel_load_package(struct qel_hw *hw, const uint8_t *pkg, uint32_t len);

/* The header checks of the load: QEL_PKG_LOADED or QEL_PKG_MALFORMED. After
 * them every segment header and every declared segment lies inside len. */
enum qel_pkg_result qel_pkg_check_header(const uint8_t *pkg, uint32_t len);

/* Records the driver package's version and name and the configuration
 * segment's format version and name: 0, -6 or -14. The package must have
 * passed the header checks. */
enum qel_pkg_result qel_init_pkg_info(struct qel_hw *hw, const struct qel_pkg_file_header *pkg);

/* The first segment of that type in header order, or null. The package must
 * have passed the header checks. */
const struct qel_pkg_segment_header *qel_find_seg_in_pkg(struct qel_hw *hw, uint32_t seg_type,
                                                         const struct qel_pkg_file_header *pkg);

/* Version and NVM compatibility: 0, -5, -6, -7, -8 or -14; the configuration
 * segment is returned through seg. */
enum qel_pkg_result qel_chk_pkg_compat(struct qel_hw *hw, const struct qel_pkg_file_header *pkg,
                                       const struct qel_pkg_segment_header **seg);

/* Reads the package information list and records the active package: 0 or
 * -14. */
enum qel_pkg_result qel_get_pkg_info(struct qel_hw *hw);

/* Command 0x0C43 into the caller's buffer (164 bytes). */
int qel_aq_get_pkg_info_list(struct qel_hw *hw, struct qel_pkg_info_list *buf, uint16_t size,
                             struct qel_ctrlq_cmd_details *cd);

/* Clears the configuration segment in use (hardware teardown). */
void qel_release_pkg_refs(struct qel_hw *hw);

/*
 * Walks. With a segment a walk restarts at the segment's first buffer; with
 * null it continues from the state. A buffer with a bad header, or a section
 * of the wanted type out of bounds, ends the walk. The segment must lie
 * inside the package (the header checks).
 */
const void *qel_pkg_next_section(const struct qel_pkg_segment_header *seg, struct qel_pkg_walk_state *state,
                                 uint32_t sect_type);
const void *qel_pkg_next_entry(const struct qel_pkg_segment_header *seg, struct qel_pkg_walk_state *state,
                               uint32_t sect_type, uint32_t *offset, qel_pkg_entry_handler handler);
/* The next label of that type: its name (up to 64 characters, terminated
 * only when shorter) and its value. */
const char *qel_pkg_next_label(const struct qel_pkg_segment_header *seg, struct qel_pkg_walk_state *state,
                               uint32_t label_type, uint16_t *value);

/* Entry handlers. An entry that does not lie wholly inside its section is
 * not returned. */
const void *qel_enum_label_entry(uint32_t sect_type, const void *section, uint32_t section_size, uint32_t index,
                                 uint32_t *offset);
const void *qel_enum_boost_tcam_entry(uint32_t sect_type, const void *section, uint32_t section_size,
                                      uint32_t index, uint32_t *offset);
const void *qel_enum_field_vector_entry(uint32_t sect_type, const void *section, uint32_t section_size,
                                        uint32_t index, uint32_t *offset);

/* The buffer table of a configuration segment and its buffer count, or null
 * when the device, NVM or buffer table does not fit the segment. */
const struct qel_pkg_buffer_table *qel_pkg_find_buf_table(const struct qel_pkg_segment_header *seg,
                                                          uint32_t *buf_count);

/* Locks: the change lock (resource 3, 1000 ms) and the global configuration
 * lock (resource 4, 3000 ms); access 2 is write. */
int qel_acquire_change_lock(struct qel_hw *hw, uint32_t access);
void qel_release_change_lock(struct qel_hw *hw);
int qel_acquire_global_cfg_lock(struct qel_hw *hw, uint32_t access);
void qel_release_global_cfg_lock(struct qel_hw *hw);

/* Download of a configuration segment: 0, -1, -9 .. -14. */
enum qel_pkg_result qel_download_pkg(struct qel_hw *hw, const struct qel_pkg_segment_header *seg);
enum qel_pkg_result qel_download_package_buffers(struct qel_hw *hw, const struct qel_pkg_buffer *bufs,
                                                 uint32_t count);

/* Command 0x0C40 with one buffer the firmware may write into. */
int qel_aq_download_pkg(struct qel_hw *hw, struct qel_pkg_buffer *buf, uint16_t size, bool last,
                        uint32_t *error_offset, uint32_t *error_info, struct qel_ctrlq_cmd_details *cd);
/* Command 0x0C41: the firmware fills in the sections named by the buffer. */
int qel_aq_upload_section(struct qel_hw *hw, struct qel_pkg_buffer *buf, uint16_t size,
                          struct qel_ctrlq_cmd_details *cd);
/* Command 0x0C42 for count consecutive buffers. */
int qel_aq_update_pkg(struct qel_hw *hw, struct qel_pkg_buffer *bufs, uint32_t count);
/* qel_aq_update_pkg under the change lock. */
int qel_send_package_update(struct qel_hw *hw, struct qel_pkg_buffer *bufs, uint32_t count);

/* An update buffer: a package buffer and the number of section entries
 * reserved in it. */
struct qel_pkg_update_buffer {
    struct qel_pkg_buffer buf;
    uint16_t reserved_sections;
};

/* A zeroed update buffer with data end 4. With section not null it also
 * holds one section of that type and size, returned through section; null
 * when memory or the section cannot be had. */
struct qel_pkg_update_buffer *qel_pkg_buffer_new(struct qel_hw *hw, uint32_t sect_type, uint16_t size,
                                                 void **section);
/* 0; -1 without a buffer; -12 once sections were added or when the reserved
 * entries would reach 512. */
int qel_pkg_buffer_reserve_sections(struct qel_pkg_update_buffer *ub, uint16_t count);
/* The zeroed data of a new section, or null (no buffer, type 0, size 0, no
 * room, or every reserved entry used). */
void *qel_pkg_buffer_add_section(struct qel_pkg_update_buffer *ub, uint32_t sect_type, uint16_t size);
void qel_pkg_buffer_free(struct qel_hw *hw, struct qel_pkg_update_buffer *ub);

#ifdef __cplusplus
}
#endif

#endif /* QEL_PKG_H */

/*
 * Package and pipeline: package checks, compatibility, section walks,
 * download and locks, update and upload commands, update buffers.
 */
#include "qel_pkg.h"

#include "qel_common.h"
#include "qel_flex_tables.h"
#include "qel_hw.h"
#include "qel_tunnel.h"
#include "qel_vlan_mode.h"

/* Takes a package image from raw bytes to a configured device, and builds and sends later changes
   to that configuration. qel_load_package drives the main path: check the header, record version
   and names in hw->pkg, test compatibility, download the buffers, then ask the firmware which
   package is active and compare. Reading the image is layered: entries are found through sections,
   sections through the buffer table, and one walk state carries the position between calls. The
   segment kept in hw->pkg points into the caller's image, so that image must outlive its use.
   Changes go through update buffers: reserve section entries, add sections, then send under the
   change lock. */
QEL_STATIC_ASSERT(sizeof(struct qel_pkg_ver) == 4, "version is 4 bytes");
QEL_STATIC_ASSERT(sizeof(struct qel_pkg_file_header) == 8, "file header is 8 bytes before the offsets");
QEL_STATIC_ASSERT(sizeof(struct qel_pkg_segment_header) == 44, "segment header is 44 bytes");
QEL_STATIC_ASSERT(sizeof(struct qel_pkg_metadata_segment) == 84, "metadata segment is 84 bytes");
QEL_STATIC_ASSERT(sizeof(struct qel_pkg_section_ref) == 8, "section entry is 8 bytes");
/* Buffers are reached by indexing buf_array, while the size check of the table multiplies by
   QEL_PKG_BUF_SIZE. The two agree only as long as this holds. */
QEL_STATIC_ASSERT(sizeof(struct qel_pkg_buffer) == QEL_PKG_BUF_SIZE, "package buffer is 4096 bytes");
QEL_STATIC_ASSERT(sizeof(struct qel_pkg_metadata_section) == 36, "metadata section is 36 bytes");
QEL_STATIC_ASSERT(sizeof(struct qel_fv_word) == 4, "field-vector word is 4 bytes");
/* The entry handlers use these struct sizes as strides when they bound an index, so padding here
   would shift each entry after the first. */
QEL_STATIC_ASSERT(sizeof(struct qel_boost_tcam_entry) == 88, "boost TCAM entry is 88 bytes");
QEL_STATIC_ASSERT(sizeof(struct qel_pkg_label) == 66, "label is 66 bytes");
QEL_STATIC_ASSERT(sizeof(struct qel_pkg_info_entry) == 40, "package information entry is 40 bytes");
/* 164 is the 4-byte count plus four entries of 40 bytes, which is the most the driver reads from
   the firmware's list. */
QEL_STATIC_ASSERT(sizeof(struct qel_pkg_info_list) == 164, "package information list is 164 bytes");

/* Serves both as the least room a segment needs in the image and as the position of the device
   table, which follows the segment header directly. */
#define QEL_PKG_SEG_HDR_SIZE ((uint32_t)sizeof(struct qel_pkg_segment_header))
/* The 8 fixed bytes plus one 4-byte segment offset, since a package without segments is refused
   anyway. */
#define QEL_PKG_FILE_HDR_MIN 12u
/* Bytes of the metadata section the driver reads. */
#define QEL_PKG_METADATA_READ 32u
/* Stride of one field vector: its number of words times 4 bytes. */
#define QEL_PKG_SW_FV_SIZE ((uint32_t)(QEL_PKG_SW_FV_WORDS * sizeof(struct qel_fv_word)))

/* These are the three results with which qel_load_package gets as far as storing the segment and
   loading the block tables. QEL_PKG_DONE_ELSEWHERE is not among them, because it is a step result
   of the download that the load turns into one of the others. */
bool qel_pkg_load_succeeded(enum qel_pkg_result result)
{
    return result == QEL_PKG_LOADED || result == QEL_PKG_SAME_ACTIVE || result == QEL_PKG_COMPAT_ACTIVE;
}

/* ---------------------------------------------------------------- package state */

struct qel_pkg_state *qel_pkg_state_of(struct qel_hw *hw)
{
    return hw != NULL ? &hw->pkg : NULL;
}

/* Null until a load has stored a segment, and null again after qel_release_pkg_refs. The pointer
   leads into the image given to qel_load_package, not to a copy. */
const struct qel_pkg_segment_header *qel_pkg_seg_in_use(struct qel_hw *hw)
{
    return hw != NULL ? hw->pkg.seg : NULL;
}

/* Forgets versions, names and the segment pointer together by zeroing the whole state. The package
   image itself is not freed and stays with its owner. */
void qel_release_pkg_refs(struct qel_hw *hw)
{
    if (hw != NULL) {
        qel_memset(&hw->pkg, 0, sizeof(hw->pkg));
    }
}

/* ---------------------------------------------------------------- helpers */

static void qel_pkg_copy_name(char *dst, uint32_t dst_size, const char *src, uint32_t copy)
{
    /* Zeroing first supplies the terminator, and the clamp keeps one byte free for it: with
       dst_size 32 and copy 32, 31 bytes are copied and the last stays zero. dst_size must not be
       0, as dst_size - 1 would wrap. The source is read for the full copied length, even past a
       zero byte in it. */
    qel_memset(dst, 0, dst_size);
    qel_memcpy(dst, src, copy < dst_size ? copy : dst_size - 1u);
}

/* Unlike a string compare this does not stop at a zero byte, so bytes after a name's terminator
   count too. A size of 0 gives true. */
static bool qel_pkg_bytes_equal(const void *a, const void *b, uint32_t size)
{
    const uint8_t *x = (const uint8_t *)a;
    const uint8_t *y = (const uint8_t *)b;
    uint32_t i;

    for (i = 0; i < size; i++) {
        if (x[i] != y[i]) {
            return false;
        }
    }
    return true;
}

static bool qel_pkg_ver_equal(const struct qel_pkg_ver *a, const struct qel_pkg_ver *b)
{
    return a->major == b->major && a->minor == b->minor && a->update == b->update && a->draft == b->draft;
}

/* ---------------------------------------------------------------- header and segments */

enum qel_pkg_result qel_pkg_check_header(const uint8_t *pkg, uint32_t len)
{
    /* The cast comes before the null test but nothing is read through hdr until the length is
       known to cover the fixed part and one offset. */
    const struct qel_pkg_file_header *hdr = (const struct qel_pkg_file_header *)pkg;
    uint32_t count;
    uint32_t i;

    if (pkg == NULL || len < QEL_PKG_FILE_HDR_MIN) {
        return QEL_PKG_MALFORMED;
    }
    /* The format version must match in all four parts; a newer or older layout is refused rather
       than read by guesswork. */
    if (hdr->format_ver.major != QEL_PKG_FMT_VER_MAJOR || hdr->format_ver.minor != QEL_PKG_FMT_VER_MINOR ||
        hdr->format_ver.update != QEL_PKG_FMT_VER_UPDATE || hdr->format_ver.draft != QEL_PKG_FMT_VER_DRAFT) {
        return QEL_PKG_MALFORMED;
    }
    count = hdr->seg_count;
    /* Proves that the offset array lies inside the image before it is read. An image of 20 bytes
       has room for (20 - 8) / 4 = 3 offsets, so a count of 4 is refused. Dividing the length
       instead of multiplying the count avoids overflow, and the minimum length keeps len - 8 from
       wrapping. */
    if (count == 0 || count > (len - 8u) / 4u) {
        return QEL_PKG_MALFORMED;
    }
    for (i = 0; i < count; i++) {
        const uint32_t off = hdr->seg_offset[i];
        const struct qel_pkg_segment_header *seg;

        /* The first test must stay first: with off beyond len, the subtraction would wrap to a
           large number and pass. */
        if (off > len || len - off < QEL_PKG_SEG_HDR_SIZE) {
            return QEL_PKG_MALFORMED;
        }
        seg = (const struct qel_pkg_segment_header *)(pkg + off);
        /* Bounds the segment by the image end, which lets qel_pkg_find_buf_table work with
           seg_size alone and without the image length. */
        if (seg->seg_size > len - off) {
            return QEL_PKG_MALFORMED;
        }
    }
    /* Here the value means that the checks passed; nothing has been downloaded yet. */
    return QEL_PKG_LOADED;
}

/* Returns the first segment of the wanted type, as a pointer into the package. It has no length to
   check against, so the package must have passed qel_pkg_check_header before. */
const struct qel_pkg_segment_header *qel_find_seg_in_pkg(struct qel_hw *hw, uint32_t seg_type,
                                                         const struct qel_pkg_file_header *pkg)
{
    uint32_t i;

    if (pkg == NULL) {
        return NULL;
    }
    qel_debug(hw, QEL_DBG_PKG, "package format version %u.%u.%u.%u, %u segments", pkg->format_ver.major,
              pkg->format_ver.minor, pkg->format_ver.update, pkg->format_ver.draft, pkg->seg_count);
    for (i = 0; i < pkg->seg_count; i++) {
        const struct qel_pkg_segment_header *seg =
            (const struct qel_pkg_segment_header *)((const uint8_t *)pkg + pkg->seg_offset[i]);
        if (seg->seg_type == seg_type) {
            return seg;
        }
    }
    return NULL;
}

/* The three tables lie back to back with no stored offsets, so each position is computed from the
   counts before it. With 2 device entries and 1 NVM entry the positions run 44, 44 + 4 + 16 = 64
   and 64 + 4 + 4 = 72, where the buffer count sits; 3 buffers then need a segment of 72 + 4 +
   12288 = 12364 bytes. Null means that the tables do not fit; an empty table is returned with a
   count of 0. */
const struct qel_pkg_buffer_table *qel_pkg_find_buf_table(const struct qel_pkg_segment_header *seg,
                                                          uint32_t *buf_count)
{
    const uint8_t *base = (const uint8_t *)seg;
    /* The position is 64 bits wide so that a huge 32-bit count from the package cannot wrap it
       back into range. */
    uint64_t pos = QEL_PKG_SEG_HDR_SIZE;
    uint64_t size;
    const struct qel_pkg_buffer_table *table;

    if (buf_count != NULL) {
        *buf_count = 0;
    }
    if (seg == NULL) {
        return NULL;
    }
    size = seg->seg_size;
    /* device table: a count and 8-byte entries */
    if (pos + 4u > size) {
        return NULL;
    }
    pos += 4u + 8u * (uint64_t)((const struct qel_pkg_device_table *)(base + pos))->count;
    /* NVM table: a count and 4-byte entries */
    if (pos + 4u > size) {
        return NULL;
    }
    pos += 4u + 4u * (uint64_t)((const struct qel_pkg_nvm_table *)(base + pos))->count;
    /* buffer table: a count and 4096-byte buffers, all inside the segment */
    if (pos + 4u > size) {
        return NULL;
    }
    table = (const struct qel_pkg_buffer_table *)(base + pos);
    if (pos + 4u + (uint64_t)QEL_PKG_BUF_SIZE * table->buf_count > size) {
        return NULL;
    }
    if (buf_count != NULL) {
        *buf_count = table->buf_count;
    }
    return table;
}

/* ---------------------------------------------------------------- walks */

static bool qel_pkg_buf_header_ok(const struct qel_pkg_buffer *buf)
{
    /* Tested before any section entry of the buffer is read, because section_count bounds the walk
       over section_entry. */
    return buf->section_count >= 1u && buf->section_count <= QEL_PKG_MAX_SECTIONS &&
           buf->data_end >= QEL_PKG_MIN_DATA_END && buf->data_end <= QEL_PKG_BUF_SIZE;
}

static bool qel_pkg_section_ok(const struct qel_pkg_section_ref *ref)
{
    /* Offset and size are added in 32 bits, so the sum of two 16-bit fields cannot wrap: offset
       4000 with size 200 gives 4200 and is refused. A size of 0 is refused as well. */
    return ref->offset >= QEL_PKG_MIN_SECT_OFFSET && ref->offset <= QEL_PKG_MAX_SECT_OFFSET && ref->size >= 1u &&
           ref->size <= QEL_PKG_MAX_SECT_SIZE && (uint32_t)ref->offset + ref->size <= QEL_PKG_BUF_SIZE;
}

/* A null buf is the mark of a finished walk: later continuing calls see it and return null without
   touching the tables. */
static void qel_pkg_walk_end(struct qel_pkg_walk_state *state)
{
    state->buf = NULL;
    state->sect = NULL;
    state->sect_size = 0;
}

/* Moves to buffer idx; false (and the walk ended) when there is none or its
 * header is bad. */
static bool qel_pkg_walk_enter_buf(struct qel_pkg_walk_state *state, uint32_t idx)
{
    /* This also covers a segment whose tables did not fit, where buf_table is null, and a table
       with no buffers, where index 0 is already out of range. */
    if (state->buf_table == NULL || idx >= state->buf_count) {
        qel_pkg_walk_end(state);
        return false;
    }
    state->buf_idx = idx;
    state->buf = &state->buf_table->buf_array[idx];
    state->sect_idx = 0;
    /* A bad header ends the whole walk; the buffers after it are not tried. */
    if (!qel_pkg_buf_header_ok(state->buf)) {
        qel_pkg_walk_end(state);
        return false;
    }
    return true;
}

/* A call with a segment starts a walk, and calls with a null segment continue it and ignore
   sect_type in favour of the type stored at the start. A state that may be continued before it was
   started must be zeroed, since its buf is read to tell whether a walk is open. */
const void *qel_pkg_next_section(const struct qel_pkg_segment_header *seg, struct qel_pkg_walk_state *state,
                                 uint32_t sect_type)
{
    if (state == NULL) {
        return NULL;
    }
    if (seg != NULL) {
        state->buf_table = qel_pkg_find_buf_table(seg, &state->buf_count);
        state->type = sect_type;
        state->sect_type = 0;
        if (!qel_pkg_walk_enter_buf(state, 0)) {
            return NULL;
        }
    } else {
        if (state->buf == NULL) {
            return NULL;
        }
        /* Steps past the section returned last time; without it the same section would come back
           forever. */
        state->sect_idx++;
    }

    for (;;) {
        const struct qel_pkg_section_ref *ref;

        /* The buffer is used up, so go on with the next one. The loop then starts over because the
           new buffer has its own section count and entries. */
        if (state->sect_idx >= state->buf->section_count) {
            if (!qel_pkg_walk_enter_buf(state, state->buf_idx + 1u)) {
                return NULL;
            }
            continue;
        }
        ref = &state->buf->section_entry[state->sect_idx];
        /* The type is compared before the range, so a bad range in a section of another type does
           not disturb this walk. */
        if (ref->type != state->type) {
            state->sect_idx++;
            continue;
        }
        /* A wanted section with a bad range ends the walk, so the caller cannot tell this from
           reaching the end of the package. */
        if (!qel_pkg_section_ok(ref)) {
            qel_pkg_walk_end(state);
            return NULL;
        }
        /* Section offsets count from the start of their own buffer, not from the segment or the
           buffer table. */
        state->sect = (const uint8_t *)state->buf + ref->offset;
        state->sect_type = ref->type;
        state->sect_size = ref->size;
        return state->sect;
    }
}

/* Flattens the entries of all matching sections into one sequence. The handler maps a section and
   an index to an entry, and its null means that this section has no more. With sections of 2, 0
   and 3 entries the caller gets five entries in a row and then null. As with sections, a non-null
   segment starts the walk and null continues it with the stored handler. */
const void *qel_pkg_next_entry(const struct qel_pkg_segment_header *seg, struct qel_pkg_walk_state *state,
                               uint32_t sect_type, uint32_t *offset, qel_pkg_entry_handler handler)
{
    const void *entry;

    if (state == NULL) {
        return NULL;
    }
    if (seg != NULL) {
        state->handler = handler;
        state->entry_idx = 0;
        if (handler == NULL || qel_pkg_next_section(seg, state, sect_type) == NULL) {
            return NULL;
        }
    } else {
        /* Continuing needs the handler and an open section; after the walk has ended these
           pointers are null and the call stays at null. */
        if (state->handler == NULL || state->buf == NULL || state->sect == NULL) {
            return NULL;
        }
        state->entry_idx++;
    }

    entry = state->handler(state->sect_type, state->sect, state->sect_size, state->entry_idx, offset);
    /* A loop rather than a single step, because the next section can itself be empty. The index
       goes back to 0 for each new section, and the loop ends when no section is left. */
    while (entry == NULL) {
        if (qel_pkg_next_section(NULL, state, 0) == NULL) {
            return NULL;
        }
        state->entry_idx = 0;
        entry = state->handler(state->sect_type, state->sect, state->sect_size, state->entry_idx, offset);
    }
    return entry;
}

/* True when entries 0..index of entry_size bytes after a header of hdr_size
 * bytes lie inside the section. */
static bool qel_pkg_entry_fits(uint32_t section_size, uint32_t hdr_size, uint32_t entry_size, uint32_t index)
{
    /* Index + 1 entries must fit, because the last byte of the entry is what counts. Boost entry 2
       needs 4 + 88 * 3 = 268 bytes. The 64-bit sum keeps a large index from wrapping. */
    return (uint64_t)hdr_size + (uint64_t)entry_size * ((uint64_t)index + 1u) <= section_size;
}

/* The section type is not checked here; qel_pkg_next_label limits it to the label range when it
   starts a walk. Labels carry no offset of their own, so 0 is reported. */
const void *qel_enum_label_entry(uint32_t sect_type, const void *section, uint32_t section_size, uint32_t index,
                                 uint32_t *offset)
{
    const struct qel_pkg_label_section *labels = (const struct qel_pkg_label_section *)section;

    (void)sect_type;
    if (offset != NULL) {
        *offset = 0;
    }
    /* The section size is tested before count is read, so a section too short to hold the count
       yields no entries. */
    if (labels == NULL || section_size < sizeof(labels->count) || index > QEL_PKG_LABEL_MAX_INDEX ||
        index >= labels->count) {
        return NULL;
    }
    if (!qel_pkg_entry_fits(section_size, sizeof(labels->count), sizeof(struct qel_pkg_label), index)) {
        return NULL;
    }
    return &labels->label[index];
}

const void *qel_enum_boost_tcam_entry(uint32_t sect_type, const void *section, uint32_t section_size,
                                      uint32_t index, uint32_t *offset)
{
    const struct qel_pkg_boost_tcam_section *boost = (const struct qel_pkg_boost_tcam_section *)section;

    if (offset != NULL) {
        *offset = 0;
    }
    /* The order matters: type, pointer and the 4 header bytes are confirmed before the count
       behind them is read. */
    if (sect_type != QEL_PKG_SECT_RX_BOOST_TCAM || boost == NULL || section_size < 4u ||
        index > QEL_PKG_BOOST_TCAM_MAX_INDEX || index >= boost->count) {
        return NULL;
    }
    if (!qel_pkg_entry_fits(section_size, 4u, sizeof(struct qel_boost_tcam_entry), index)) {
        return NULL;
    }
    return &boost->tcam[index];
}

/* Reports where the vector belongs as well as the vector: base_offset plus index, so base 10 and
   index 2 give 12. When it returns null it leaves *offset alone, while the other two handlers set
   it to 0 on entry. */
const void *qel_enum_field_vector_entry(uint32_t sect_type, const void *section, uint32_t section_size,
                                        uint32_t index, uint32_t *offset)
{
    const struct qel_pkg_sw_fv_section *fv = (const struct qel_pkg_sw_fv_section *)section;

    if (sect_type != QEL_PKG_SECT_SW_FIELD_VECTOR || fv == NULL || section_size < 4u || index >= fv->count) {
        return NULL;
    }
    if (!qel_pkg_entry_fits(section_size, 4u, QEL_PKG_SW_FV_SIZE, index)) {
        return NULL;
    }
    if (offset != NULL) {
        *offset = (uint32_t)fv->base_offset + index;
    }
    /* Yields the address of the first word of the vector; the caller reads QEL_PKG_SW_FV_WORDS
       words from there. */
    return fv->fv[index];
}

/* The label type matters on the starting call alone, since a continuing call uses the stored type.
   A type outside the label range is refused before the state is touched. The returned name points
   into the package and lives as long as the image does. */
const char *qel_pkg_next_label(const struct qel_pkg_segment_header *seg, struct qel_pkg_walk_state *state,
                               uint32_t label_type, uint16_t *value)
{
    const struct qel_pkg_label *label;

    if (seg != NULL && (label_type < QEL_PKG_SECT_LABELS_FIRST || label_type > QEL_PKG_SECT_LABELS_LAST)) {
        return NULL;
    }
    label = (const struct qel_pkg_label *)qel_pkg_next_entry(seg, state, label_type, NULL, qel_enum_label_entry);
    if (label == NULL) {
        return NULL;
    }
    if (value != NULL) {
        *value = label->value;
    }
    return label->name;
}

/* ---------------------------------------------------------------- package information */

enum qel_pkg_result qel_init_pkg_info(struct qel_hw *hw, const struct qel_pkg_file_header *pkg)
{
    struct qel_pkg_state *st = qel_pkg_state_of(hw);
    const struct qel_pkg_segment_header *seg;
    const struct qel_pkg_metadata_section *meta;
    struct qel_pkg_walk_state walk;

    if (st == NULL || pkg == NULL) {
        return QEL_PKG_FAILED;
    }
    /* The type is recorded first and then used for the search, so the state names the type looked
       for even when no such segment exists. */
    st->seg_type = QEL_PKG_SEG_CONFIG;
    seg = qel_find_seg_in_pkg(hw, st->seg_type, pkg);
    if (seg == NULL) {
        qel_debug(hw, QEL_DBG_PKG, "package has no configuration segment");
        return QEL_PKG_MALFORMED;
    }
    qel_memset(&walk, 0, sizeof(walk));
    /* Only the first metadata section is used; further ones are not looked at. */
    meta = (const struct qel_pkg_metadata_section *)qel_pkg_next_section(seg, &walk, QEL_PKG_SECT_METADATA);
    /* The limit is the 32 bytes read, not the 36 of the struct, so a section lacking the last four
       bytes is still accepted. */
    if (meta == NULL || walk.sect_size < QEL_PKG_METADATA_READ) {
        qel_debug(hw, QEL_DBG_PKG, "package has no metadata section");
        return QEL_PKG_MALFORMED;
    }
    /* Version and names are copied out, so they do not depend on the image afterwards. They are
       stored before the compatibility check, which needs pkg_ver, and so remain in the state even
       if the package is then refused. */
    st->pkg_ver = meta->pkg_ver;
    qel_pkg_copy_name(st->pkg_name, sizeof(st->pkg_name), meta->pkg_name, QEL_PKG_NAME_COPY);
    st->seg_fmt_ver = seg->seg_format_ver;
    qel_pkg_copy_name(st->seg_name, sizeof(st->seg_name), seg->seg_name, QEL_PKG_NAME_COPY);
    qel_debug(hw, QEL_DBG_PKG, "package %s version %u.%u.%u.%u, segment %s format %u.%u.%u.%u", st->pkg_name,
              st->pkg_ver.major, st->pkg_ver.minor, st->pkg_ver.update, st->pkg_ver.draft, st->seg_name,
              st->seg_fmt_ver.major, st->seg_fmt_ver.minor, st->seg_fmt_ver.update, st->seg_fmt_ver.draft);
    return QEL_PKG_LOADED;
}

int qel_aq_get_pkg_info_list(struct qel_hw *hw, struct qel_pkg_info_list *buf, uint16_t size,
                             struct qel_ctrlq_cmd_details *cd)
{
    struct qel_ctrlq_desc desc;
    uint32_t count;
    uint32_t needed;
    int ret;

    /* The smallest useful buffer holds the count, as count is read right after the command
       succeeds. */
    if (size < sizeof(buf->count)) {
        return QEL_ERR_PARAM;
    }
    qel_prepare_direct_desc(&desc, QEL_AQC_OPC_GET_PKG_INFO_LIST);
    ret = qel_aq_send_for_answer(hw, &desc, buf, size, (uint16_t)sizeof(buf->count), cd);
    if (ret != QEL_SUCCESS) {
        return ret;
    }
    /* The count, and the entries of it that are read (at most four). */
    count = buf->count < QEL_PKG_INFO_ENTRIES ? buf->count : QEL_PKG_INFO_ENTRIES;
    needed = (uint32_t)sizeof(buf->count) + count * (uint32_t)sizeof(buf->pkg_info[0]);
    /* Makes sure the answer covers each entry that will be read: 2 entries need 4 + 80 = 84 bytes,
       and a reported count of 9 is cut to 4 and needs 164. Without this a short answer would have
       callers read entries the firmware did not write. */
    if (desc.datalen < needed) {
        qel_trace_error(hw, "package information list: %u entries in %u bytes", buf->count, desc.datalen);
        return QEL_ERR_AQ_ERROR;
    }
    return QEL_SUCCESS;
}

/* Reads the list into a new buffer; null on any failure. */
static struct qel_pkg_info_list *qel_pkg_read_info_list(struct qel_hw *hw)
{
    /* On success the caller owns the list and must free it with qel_mem_free. */
    struct qel_pkg_info_list *list = (struct qel_pkg_info_list *)qel_mem_alloc(hw, sizeof(*list));
    int status;

    if (list == NULL) {
        return NULL;
    }
    status = qel_aq_get_pkg_info_list(hw, list, (uint16_t)sizeof(*list), NULL);
    if (status != 0) {
        qel_debug(hw, QEL_DBG_PKG, "package information list failed: %d", status);
        qel_mem_free(hw, list);
        return NULL;
    }
    return list;
}

/* Entries of the list the firmware filled: its count, at most four. */
static uint32_t qel_pkg_info_count(const struct qel_pkg_info_list *list)
{
    /* The list keeps the count as the firmware reported it, so loops over pkg_info must use this
       value and not list->count. */
    return list->count < QEL_PKG_INFO_ENTRIES ? list->count : QEL_PKG_INFO_ENTRIES;
}

/* Needs st->pkg_ver, so qel_init_pkg_info must have run. Major and minor must both equal the
   supported ones, while update and draft are free. If 1.3 were supported, 1.4 and 2.0 would be too
   new, 1.2 and 0.9 too old. */
enum qel_pkg_result qel_chk_pkg_compat(struct qel_hw *hw, const struct qel_pkg_file_header *pkg,
                                       const struct qel_pkg_segment_header **seg_out)
{
    struct qel_pkg_state *st = qel_pkg_state_of(hw);
    const struct qel_pkg_segment_header *seg;
    struct qel_pkg_info_list *list;
    enum qel_pkg_result result = QEL_PKG_LOADED;
    uint32_t i;

    if (st == NULL || pkg == NULL) {
        return QEL_PKG_FAILED;
    }
    if (st->pkg_ver.major > QEL_PKG_SUPP_VER_MAJOR ||
        (st->pkg_ver.major == QEL_PKG_SUPP_VER_MAJOR && st->pkg_ver.minor > QEL_PKG_SUPP_VER_MINOR)) {
        qel_debug(hw, QEL_DBG_PKG, "package version %u.%u is newer than supported", st->pkg_ver.major,
                  st->pkg_ver.minor);
        return QEL_PKG_TOO_NEW;
    }
    /* The newer versions are already gone, so a lower minor here can only belong to an equal or
       lower major. */
    if (st->pkg_ver.major < QEL_PKG_SUPP_VER_MAJOR || st->pkg_ver.minor < QEL_PKG_SUPP_VER_MINOR) {
        qel_debug(hw, QEL_DBG_PKG, "package version %u.%u is older than supported", st->pkg_ver.major,
                  st->pkg_ver.minor);
        return QEL_PKG_TOO_OLD;
    }

    seg = qel_find_seg_in_pkg(hw, QEL_PKG_SEG_CONFIG, pkg);
    if (seg == NULL) {
        return QEL_PKG_MALFORMED;
    }
    /* The segment is handed out before the NVM test, so a set pointer does not mean success;
       callers must go by the result. */
    if (seg_out != NULL) {
        *seg_out = seg;
    }

    list = qel_pkg_read_info_list(hw);
    if (list == NULL) {
        return QEL_PKG_FAILED;
    }
    for (i = 0; i < qel_pkg_info_count(list); i++) {
        const struct qel_pkg_info_entry *e = &list->pkg_info[i];
        if (!e->is_in_nvm) {
            continue;
        }
        /* The major must match and the NVM minor must be at least that of the segment format: NVM
           1.5 fits a segment of 1.3 but not one of 1.6. */
        if (e->ver.major != seg->seg_format_ver.major || e->ver.minor < seg->seg_format_ver.minor) {
            qel_debug(hw, QEL_DBG_PKG, "package in NVM %u.%u does not fit segment format %u.%u", e->ver.major,
                      e->ver.minor, seg->seg_format_ver.major, seg->seg_format_ver.minor);
            result = QEL_PKG_NVM_INCOMPATIBLE;
        }
        /* The first NVM entry decides alone. If no entry is in NVM there is nothing to compare,
           and the package passes. */
        break;
    }
    qel_mem_free(hw, list);
    return result;
}

enum qel_pkg_result qel_get_pkg_info(struct qel_hw *hw)
{
    struct qel_pkg_state *st = qel_pkg_state_of(hw);
    struct qel_pkg_info_list *list;
    uint32_t i;

    if (st == NULL) {
        return QEL_PKG_FAILED;
    }
    list = qel_pkg_read_info_list(hw);
    if (list == NULL) {
        return QEL_PKG_FAILED;
    }
    for (i = 0; i < qel_pkg_info_count(list); i++) {
        const struct qel_pkg_info_entry *e = &list->pkg_info[i];
        char name[QEL_PKG_NAME_SIZE];
        /* Room for the four letters and the terminator. An entry that is active and in NVM, and
           nothing else, shows as AN. */
        char flags[5];
        uint32_t n = 0;

        /* Records the active package for the comparison in qel_load_package. If several entries
           were marked active the last would win; if none is, the earlier active fields stay and
           the result is still QEL_PKG_LOADED. */
        if (e->is_active) {
            st->active_pkg_ver = e->ver;
            st->active_pkg_build_id = e->build_id;
            qel_pkg_copy_name(st->active_pkg_name, sizeof(st->active_pkg_name), e->name, QEL_PKG_NAME_COPY);
            st->active_pkg_in_nvm = e->is_in_nvm;
        }
        if (e->is_active) {
            flags[n++] = 'A';
        }
        if (e->is_active_at_boot) {
            flags[n++] = 'B';
        }
        if (e->is_modified) {
            flags[n++] = 'M';
        }
        if (e->is_in_nvm) {
            flags[n++] = 'N';
        }
        flags[n] = '\0';
        /* The name goes through a local copy because the log needs a terminated string. */
        qel_pkg_copy_name(name, sizeof(name), e->name, QEL_PKG_NAME_COPY);
        qel_debug(hw, QEL_DBG_PKG, "package %u: %u.%u.%u.%u %s %s", i, e->ver.major, e->ver.minor, e->ver.update,
                  e->ver.draft, name, flags);
    }
    qel_mem_free(hw, list);
    return QEL_PKG_LOADED;
}

/* ---------------------------------------------------------------- load */

enum qel_pkg_result qel_load_package(struct qel_hw *hw, const uint8_t *pkg, uint32_t len)
{
    const struct qel_pkg_file_header *hdr = (const struct qel_pkg_file_header *)pkg;
    const struct qel_pkg_segment_header *seg = NULL;
    struct qel_pkg_state *st;
    enum qel_pkg_result result;
    bool done_elsewhere = false;

    if (hw == NULL || pkg == NULL || len == 0) {
        return QEL_PKG_FAILED;
    }
    /* Must come first: the steps below follow offsets in the image without knowing its length. */
    result = qel_pkg_check_header(pkg, len);
    if (result != QEL_PKG_LOADED) {
        qel_debug(hw, QEL_DBG_PKG, "package of %u bytes refused by the header checks", len);
        return result;
    }
    result = qel_init_pkg_info(hw, hdr);
    if (result != QEL_PKG_LOADED) {
        return result;
    }
    result = qel_chk_pkg_compat(hw, hdr, &seg);
    if (result != QEL_PKG_LOADED) {
        return result;
    }

    /* Runs before the download, so the labels are searched even if the download then fails. */
    qel_find_tunnel_labels(hw, seg);
    result = qel_download_pkg(hw, seg);
    /* Not a failure: another function may have loaded this package or a different one, and the
       list read next tells which. */
    if (result == QEL_PKG_DONE_ELSEWHERE) {
        qel_debug(hw, QEL_DBG_PKG, "package already downloaded by another function");
        done_elsewhere = true;
    } else if (result != QEL_PKG_LOADED) {
        return result;
    }

    /* Read after the download so that it reflects the result. From here on the firmware's answer
       decides, not the download status. */
    if (qel_get_pkg_info(hw) != QEL_PKG_LOADED) {
        return QEL_PKG_FAILED;
    }
    st = qel_pkg_state_of(hw);
    if (st == NULL) {
        return QEL_PKG_FAILED;
    }
    /* The same package means all four version parts and the whole name buffer agree. */
    if (qel_pkg_ver_equal(&st->active_pkg_ver, &st->pkg_ver) &&
        qel_pkg_bytes_equal(st->active_pkg_name, st->pkg_name, QEL_PKG_NAME_SIZE)) {
        /* Distinguishes a package this call downloaded from an equal one that was already in
           place. */
        result = done_elsewhere ? QEL_PKG_SAME_ACTIVE : QEL_PKG_LOADED;
    } else if (st->active_pkg_ver.major == QEL_PKG_SUPP_VER_MAJOR &&
               st->active_pkg_ver.minor == QEL_PKG_SUPP_VER_MINOR) {
        /* A different package is active but its major and minor are the supported ones, so the
           driver goes on. The segment stored below is still that of the caller's package. */
        result = QEL_PKG_COMPAT_ACTIVE;
    } else {
        qel_debug(hw, QEL_DBG_PKG, "active package %s %u.%u is not supported", st->active_pkg_name,
                  st->active_pkg_ver.major, st->active_pkg_ver.minor);
        return QEL_PKG_OTHER_ACTIVE;
    }

    /* Reached only with one of the three good results. This keeps a pointer into the caller's
       image, which must stay in memory until qel_release_pkg_refs. The store stays ahead of the
       table loading, which is handed nothing but hw. */
    st->seg = seg;
    qel_reg_write32(hw, QEL_PKG_LOADED_REG_A, QEL_PKG_LOADED_REG_A_VALUE);
    qel_reg_write32(hw, QEL_PKG_LOADED_REG_B, QEL_PKG_LOADED_REG_B_VALUE);
    qel_load_block_tables(hw);
    (void)qel_find_highest_used_profile(hw);
    qel_debug(hw, QEL_DBG_PKG, "package %s %u.%u.%u.%u in use, result %d", st->pkg_name, st->pkg_ver.major,
              st->pkg_ver.minor, st->pkg_ver.update, st->pkg_ver.draft, (int)result);
    return result;
}

/* ---------------------------------------------------------------- locks */

int qel_acquire_change_lock(struct qel_hw *hw, uint32_t access)
{
    /* Any status other than 0 means the lock is not held and must not be released. */
    return qel_acquire_res(hw, QEL_RES_CHANGE_LOCK, (uint16_t)access, QEL_RES_CHANGE_LOCK_HOLD_MS);
}

void qel_release_change_lock(struct qel_hw *hw)
{
    (void)qel_release_res(hw, QEL_RES_CHANGE_LOCK);
}

/* QEL_ERR_AQ_NO_WORK is passed on as it is: it says that another function has done the work, and
   qel_download_package_buffers then returns without a release. */
int qel_acquire_global_cfg_lock(struct qel_hw *hw, uint32_t access)
{
    int status = qel_acquire_res(hw, QEL_RES_GLOBAL_CFG_LOCK, (uint16_t)access, QEL_RES_GLOBAL_CFG_HOLD_MS);
    if (status == QEL_ERR_AQ_NO_WORK) {
        qel_debug(hw, QEL_DBG_PKG, "global configuration lock: the work is already done");
    }
    return status;
}

void qel_release_global_cfg_lock(struct qel_hw *hw)
{
    (void)qel_release_res(hw, QEL_RES_GLOBAL_CFG_LOCK);
}

/* ---------------------------------------------------------------- download */

/* The package result of a refused download step, from the firmware's last
 * return value. */
static enum qel_pkg_result qel_pkg_map_fw_status(const struct qel_hw *hw)
{
    /* Depends on the status of the most recent command, so it must be called before another
       command can replace it. */
    switch (hw->adminq.sq_last_status) {
    case QEL_FW_RC_PKG_SEC_REV:
        return QEL_PKG_FW_SEC_REV;
    case QEL_FW_RC_PKG_SIGNATURE:
        return QEL_PKG_FW_SIGNATURE;
    case QEL_FW_RC_PKG_NO_ROOM:
        return QEL_PKG_FW_NO_ROOM;
    case QEL_FW_RC_PKG_DEVICE_ERROR:
        return QEL_PKG_FW_DEVICE_ERROR;
    case QEL_FW_RC_PKG_BAD_BUFFER:
        return QEL_PKG_FW_BAD_BUFFER;
    default:
        return QEL_PKG_FAILED;
    }
}

/* The first section decides for the whole buffer. Such buffers mark the end of what is downloaded;
   a buffer with no sections does not count as one. */
static bool qel_pkg_buf_is_descriptive(const struct qel_pkg_buffer *buf)
{
    return buf->section_count != 0 && (buf->section_entry[0].type & QEL_PKG_SECT_DESCRIPTIVE) != 0;
}

/* Sends one buffer. The error details are zeroed first and filled on a firmware error alone, so
   for other failures they read 0. The buffer is not const because the answer may overwrite it. */
int qel_aq_download_pkg(struct qel_hw *hw, struct qel_pkg_buffer *buf, uint16_t size, bool last,
                        uint32_t *error_offset, uint32_t *error_info, struct qel_ctrlq_cmd_details *cd)
{
    struct qel_ctrlq_desc desc;
    int status;

    if (error_offset != NULL) {
        *error_offset = 0;
    }
    if (error_info != NULL) {
        *error_info = 0;
    }
    qel_prepare_direct_desc(&desc, QEL_AQC_OPC_DOWNLOAD_PKG);
    /* Set on the commands here whose buffer carries data to the firmware; the information list
       request, which just receives, goes without it. */
    desc.flags |= QEL_DESC_FLAG_RD;
    if (last) {
        desc.params[0] |= QEL_AQC_PKG_LAST_BUF;
    }
    status = qel_aq_send_with_retry(hw, &desc, buf, size, cd);
    /* Only a firmware error leaves an answer in the buffer: error offset in the first 4 bytes,
       information in the next 4, both little-endian. */
    if (status == QEL_ERR_AQ_ERROR && buf != NULL && size >= 8u) {
        const uint8_t *answer = (const uint8_t *)buf;
        if (error_offset != NULL) {
            *error_offset = qel_get_le32(answer);
        }
        if (error_info != NULL) {
            *error_info = qel_get_le32(answer + 4);
        }
    }
    return status;
}

enum qel_pkg_result qel_download_package_buffers(struct qel_hw *hw, const struct qel_pkg_buffer *bufs,
                                                 uint32_t count)
{
    struct qel_pkg_buffer *copy;
    enum qel_pkg_result result = QEL_PKG_LOADED;
    int status;
    uint32_t i;

    if (hw == NULL || bufs == NULL || count == 0) {
        return QEL_PKG_FAILED;
    }
    /* Nothing precedes the first descriptive buffer, so this counts as success and the lock is not
       even asked for. */
    if (qel_pkg_buf_is_descriptive(&bufs[0])) {
        qel_debug(hw, QEL_DBG_PKG, "nothing to download");
        return QEL_PKG_LOADED;
    }

    /* The firmware writes its error details into the buffer it was sent:
     * every buffer goes out from this copy, never from the package. */
    copy = (struct qel_pkg_buffer *)qel_mem_alloc(hw, sizeof(*copy));
    if (copy == NULL) {
        return QEL_PKG_FAILED;
    }

    status = qel_acquire_global_cfg_lock(hw, QEL_RES_WRITE);
    /* The lock was not granted, so there is nothing to release here, just the copy to free. */
    if (status == QEL_ERR_AQ_NO_WORK) {
        qel_mem_free(hw, copy);
        return QEL_PKG_DONE_ELSEWHERE;
    }
    if (status != 0) {
        qel_debug(hw, QEL_DBG_PKG, "global configuration lock not obtained: %d", status);
        qel_mem_free(hw, copy);
        return qel_pkg_map_fw_status(hw);
    }

    for (i = 0; i < count; i++) {
        /* The last buffer is the final one or the one before a descriptive buffer. With 5 buffers
           and index 3 descriptive, 0 to 2 are sent and 2 carries the last mark. The test on i
           comes first, so bufs[i + 1] is not read past the array. */
        const bool last = i == count - 1u || qel_pkg_buf_is_descriptive(&bufs[i + 1u]);
        uint32_t error_offset = 0;
        uint32_t error_info = 0;

        /* Filled afresh for each buffer, since the previous answer may have changed the copy. */
        qel_memcpy(copy, &bufs[i], sizeof(*copy));
        status = qel_aq_download_pkg(hw, copy, (uint16_t)QEL_PKG_BUF_SIZE, last, &error_offset, &error_info, NULL);
        if (status != 0) {
            qel_trace_error(hw, "package buffer %u refused: %d, firmware %u, error offset %u, information 0x%x", i,
                            status, hw->adminq.sq_last_status, error_offset, error_info);
            /* Taken before the lock is released, because the release could replace the last
               firmware status. */
            result = qel_pkg_map_fw_status(hw);
            break;
        }
        if (last) {
            /* Every buffer was accepted: the VLAN mode is chosen under the
             * lock; its failure fails the download. */
            status = qel_choose_vlan_mode(hw);
            if (status != QEL_SUCCESS) {
                qel_trace_error(hw, "VLAN mode not set after the download: %d", status);
                result = QEL_PKG_FAILED;
            }
            break;
        }
    }

    /* Success, a refused buffer and a VLAN failure all meet here, so each path that took the lock
       gives it back once. */
    qel_release_global_cfg_lock(hw);
    qel_mem_free(hw, copy);
    return result;
}

enum qel_pkg_result qel_download_pkg(struct qel_hw *hw, const struct qel_pkg_segment_header *seg)
{
    const struct qel_pkg_buffer_table *table;
    enum qel_pkg_result result;
    uint32_t count = 0;

    if (seg == NULL) {
        return QEL_PKG_FAILED;
    }
    {
        char name[QEL_PKG_NAME_SIZE];
        qel_pkg_copy_name(name, sizeof(name), seg->seg_name, QEL_PKG_NAME_COPY);
        qel_debug(hw, QEL_DBG_PKG, "segment format %u.%u.%u.%u type 0x%x size %u name %s", seg->seg_format_ver.major,
                  seg->seg_format_ver.minor, seg->seg_format_ver.update, seg->seg_format_ver.draft, seg->seg_type,
                  seg->seg_size, name);
    }
    table = qel_pkg_find_buf_table(seg, &count);
    /* Returns before any command is sent, so the VLAN mode is not read back in this case. */
    if (table == NULL) {
        qel_debug(hw, QEL_DBG_PKG, "segment tables do not fit its size");
        return QEL_PKG_FAILED;
    }
    /* A table with no buffers fails in here, because a count of 0 is refused. */
    result = qel_download_package_buffers(hw, table->buf_array, count);
    /* After every attempt, whatever its result, the device's VLAN mode is
     * read back. */
    qel_refresh_vlan_mode_state(hw);
    return result;
}

/* ---------------------------------------------------------------- update and upload */

int qel_aq_upload_section(struct qel_hw *hw, struct qel_pkg_buffer *buf, uint16_t size,
                          struct qel_ctrlq_cmd_details *cd)
{
    struct qel_ctrlq_desc desc;

    qel_prepare_direct_desc(&desc, QEL_AQC_OPC_UPLOAD_SECTION);
    /* The buffer travels both ways: the section entries go out to say what is wanted, and the
       contents come back into the same buffer. */
    desc.flags |= QEL_DESC_FLAG_RD;
    /* The sections are read back where they were placed in the buffer. */
    return qel_aq_send_for_answer(hw, &desc, buf, size, size, cd);
}

/* Sends the buffers one by one and stops at the first failure; those already accepted are not
   undone here. It takes no lock itself, which is the job of qel_send_package_update. The array
   must consist of plain package buffers: elements of struct qel_pkg_update_buffer have a different
   size, as they also hold reserved_sections. */
int qel_aq_update_pkg(struct qel_hw *hw, struct qel_pkg_buffer *bufs, uint32_t count)
{
    uint32_t i;

    if (bufs == NULL || count == 0) {
        return QEL_ERR_PARAM;
    }
    for (i = 0; i < count; i++) {
        struct qel_pkg_buffer *buf = &bufs[i];
        struct qel_ctrlq_desc desc;
        int status;

        /* data_end is the length sent below, so it must not reach past the buffer. */
        if (buf->data_end > QEL_PKG_BUF_SIZE) {
            return QEL_ERR_PARAM;
        }
        qel_prepare_direct_desc(&desc, QEL_AQC_OPC_UPDATE_PKG);
        desc.flags |= QEL_DESC_FLAG_RD;
        if (i == count - 1u) {
            desc.params[0] |= QEL_AQC_PKG_LAST_BUF;
        }
        status = qel_aq_send_with_retry(hw, &desc, buf, buf->data_end, NULL);
        if (status != 0) {
            if (status == QEL_ERR_AQ_ERROR) {
                const uint8_t *answer = (const uint8_t *)buf;
                /* The firmware has put its error details over the start of the buffer, so after
                   this error the buffer must be rebuilt before it can be sent again. */
                qel_trace_error(hw, "package update buffer %u refused: firmware %u, error offset %u, information 0x%x",
                                i, hw->adminq.sq_last_status, qel_get_le32(answer), qel_get_le32(answer + 4));
            }
            return status;
        }
    }
    return 0;
}

/* Holds the change lock over the whole series, so the buffers go out as one change. The caller
   gets either the lock error or the status of the update, and keeps ownership of the buffers. */
int qel_send_package_update(struct qel_hw *hw, struct qel_pkg_buffer *bufs, uint32_t count)
{
    int status = qel_acquire_change_lock(hw, QEL_RES_WRITE);

    if (status != 0) {
        qel_debug(hw, QEL_DBG_PKG, "package change lock not obtained: %d", status);
        return status;
    }
    status = qel_aq_update_pkg(hw, bufs, count);
    qel_release_change_lock(hw);
    return status;
}

/* ---------------------------------------------------------------- update buffers */

struct qel_pkg_update_buffer *qel_pkg_buffer_new(struct qel_hw *hw, uint32_t sect_type, uint16_t size,
                                                 void **section)
{
    struct qel_pkg_update_buffer *ub = (struct qel_pkg_update_buffer *)qel_mem_alloc(hw, sizeof(*ub));

    if (ub == NULL) {
        return NULL;
    }
    /* The only field set by hand; section_count and reserved_sections are expected to be zero from
       the allocation. */
    ub->buf.data_end = QEL_PKG_BUF_HDR_SIZE;
    /* With a null section the buffer comes back empty, type and size are ignored, and the caller
       must reserve entries before adding sections. */
    if (section != NULL) {
        *section = NULL;
        if (qel_pkg_buffer_reserve_sections(ub, 1) != 0) {
            qel_pkg_buffer_free(hw, ub);
            return NULL;
        }
        *section = qel_pkg_buffer_add_section(ub, sect_type, size);
        /* Type 0, size 0 or a size that does not fit ends here, and the buffer is freed so that
           the caller has nothing to clean up. */
        if (*section == NULL) {
            qel_pkg_buffer_free(hw, ub);
            return NULL;
        }
    }
    return ub;
}

int qel_pkg_buffer_reserve_sections(struct qel_pkg_update_buffer *ub, uint16_t count)
{
    if (ub == NULL) {
        return QEL_ERR_PARAM;
    }
    /* Reserving is refused once a section exists: the entry table lies in front of the data, and
       growing it would run into that section. Before that, repeated calls add up to at most
       QEL_PKG_MAX_SECTIONS. */
    if (ub->buf.section_count != 0 || (uint32_t)ub->reserved_sections + count > QEL_PKG_MAX_SECTIONS) {
        return QEL_ERR_CFG;
    }
    ub->reserved_sections = (uint16_t)(ub->reserved_sections + count);
    /* Moves the start of the data behind the reserved entries, 8 bytes each, so 2 entries shift it
       by 16. Entries reserved but not used leave a gap. */
    ub->buf.data_end = (uint16_t)(ub->buf.data_end + count * sizeof(struct qel_pkg_section_ref));
    return 0;
}

/* Appends at data_end and returns the place for the contents, which the caller fills in. With
   data_end at 28, a section of 100 bytes gets offset 28 and moves data_end to 128. Sections are
   packed without padding, so an odd size leaves the next one at an odd offset. */
void *qel_pkg_buffer_add_section(struct qel_pkg_update_buffer *ub, uint32_t sect_type, uint16_t size)
{
    struct qel_pkg_section_ref *ref;
    uint32_t offset;

    if (ub == NULL || sect_type == 0 || size == 0) {
        return NULL;
    }
    offset = ub->buf.data_end;
    /* The sum is made in 32 bits, so it cannot wrap, and a section ending exactly at 4096 still
       fits. Nothing has been changed when this returns null. */
    if (offset + size > QEL_PKG_BUF_SIZE || ub->buf.section_count >= ub->reserved_sections) {
        return NULL;
    }
    ref = &ub->buf.section_entry[ub->buf.section_count];
    ref->type = sect_type;
    ref->offset = (uint16_t)offset;
    ref->size = size;
    ub->buf.section_count++;
    ub->buf.data_end = (uint16_t)(offset + size);
    return (uint8_t *)&ub->buf + offset;
}

void qel_pkg_buffer_free(struct qel_hw *hw, struct qel_pkg_update_buffer *ub)
{
    /* Pointers returned by qel_pkg_buffer_add_section lie inside this allocation and end with it. */
    qel_mem_free(hw, ub);
}

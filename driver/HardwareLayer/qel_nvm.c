/*
 * NVM access through the firmware.
 */
#include "qel_nvm.h"

#include "qel_common.h"
#include "qel_hw.h"

/* Parameter bytes of the read command. */
#define QEL_NVM_PARAM_OFFSET_LO 0u
/* Byte 2 takes bits 23:16 of the flash offset. With the two low bytes that makes 24 bits, enough
   for offsets below QEL_NVM_MAX_OFFSET. */
#define QEL_NVM_PARAM_OFFSET_HI 2u
#define QEL_NVM_PARAM_FLAGS 3u
#define QEL_NVM_PARAM_MODULE 4u
#define QEL_NVM_PARAM_LENGTH 6u

/* Netlist words. */
#define QEL_NETLIST_WORD_ID 0u
/* These are word indexes from the start of the netlist module, as qel_read_netlist_word takes
   them, not byte offsets. */
#define QEL_NETLIST_WORD_LEN 2u
#define QEL_NETLIST_WORD_NODES 3u

/* In blank mode nothing is requested and success is returned, so callers run the same acquire,
   read, release sequence in both modes. qel_release_nvm tests the same flag, so the flag must not
   change between the two calls: otherwise a resource would be released that was not taken, or
   kept. */
int qel_acquire_nvm(struct qel_hw *hw, uint16_t access)
{
    if (hw->flash.blank_nvm_mode) {
        return QEL_SUCCESS;
    }
    return qel_acquire_res(hw, QEL_RES_NVM, access, QEL_RES_NVM_HOLD_MS);
}

void qel_release_nvm(struct qel_hw *hw)
{
    /* Mirrors the test in qel_acquire_nvm: nothing was taken in blank mode, so nothing is given
       back. */
    if (hw->flash.blank_nvm_mode) {
        return;
    }
    (void)qel_release_res(hw, QEL_RES_NVM);
}

/* Sends one read command. It neither takes the NVM resource nor splits the range at sector
   borders; both are up to the caller, as qel_read_flat_nvm and the functions above it show. */
int qel_aq_read_nvm(struct qel_hw *hw, uint16_t module_type, uint32_t offset, uint16_t length, void *data,
                    bool last_command, bool read_shadow_ram, struct qel_ctrlq_cmd_details *cd)
{
    struct qel_ctrlq_desc desc;
    uint8_t flags = 0;

    /* The offset must fit the 24 bits of the command. A zero length may come with a null buffer,
       since no data is copied then. */
    if (offset >= QEL_NVM_MAX_OFFSET || (length != 0 && data == NULL)) {
        return QEL_ERR_PARAM;
    }
    qel_prepare_direct_desc(&desc, QEL_AQC_NVM_READ);
    /* Example: offset 0x123456 is sent as 0x3456 in the two low bytes and 0x12 in byte 2. */
    qel_put_le16(&desc.params[QEL_NVM_PARAM_OFFSET_LO], (uint16_t)offset);
    desc.params[QEL_NVM_PARAM_OFFSET_HI] = (uint8_t)(offset >> 16);
    if (last_command) {
        flags |= QEL_NVM_CMD_LAST;
    }
    /* The flash-only flag applies to flat reads, module type 0. A read addressed by module type
       goes out without it, whatever read_shadow_ram says. */
    if (!read_shadow_ram && module_type == 0) {
        flags |= QEL_NVM_CMD_FLASH_ONLY;
    }
    desc.params[QEL_NVM_PARAM_FLAGS] = flags;
    qel_put_le16(&desc.params[QEL_NVM_PARAM_MODULE], module_type);
    qel_put_le16(&desc.params[QEL_NVM_PARAM_LENGTH], length);
    /* With no buffer there is no answer length to check, so the plain send is enough. */
    if (length == 0) {
        return qel_aq_send_with_retry(hw, &desc, NULL, 0, cd);
    }
    /* Only what the firmware returned was copied: a short answer is no read. */
    return qel_aq_send_for_answer(hw, &desc, data, length, length, cd);
}

/* Reads a flat range while the caller holds the NVM resource. On entry *length is the wanted
   count, on return the count really read, also after a failure part way: if the third command of a
   sector-aligned 0x3000-byte read fails, the error comes back with *length 0x2000. */
int qel_read_flat_nvm(struct qel_hw *hw, uint32_t offset, uint32_t *length, uint8_t *data, bool read_shadow_ram)
{
    uint32_t remaining;
    uint32_t done = 0;
    int ret;

    if (length == NULL) {
        return QEL_ERR_PARAM;
    }
    /* The request is saved before *length is cleared, so that an early error return reports 0
       bytes read. */
    remaining = *length;
    *length = 0;
    /* The sum is formed in 64 bits so that a large offset cannot wrap round to a small one.
       sr_words counts 16-bit words, hence the factor 2. */
    if (read_shadow_ram && (uint64_t)offset + remaining > (uint64_t)hw->flash.sr_words * 2u) {
        qel_debug(hw, QEL_DBG_INIT, "shadow-RAM read of %u bytes at 0x%X beyond its %u words", remaining, offset,
                  hw->flash.sr_words);
        return QEL_ERR_PARAM;
    }
    /* One command per piece; no piece crosses a 4 KB sector. A read of 0
     * bytes is still one command. */
    do {
        /* Bytes left in the current sector. Example: offset 0xFF0 with 0x30 bytes wanted gives
           room 0x10, so the first piece is 0x10 bytes and the second starts at 0x1000 with the
           remaining 0x20. */
        const uint32_t room = QEL_NVM_SECTOR_SIZE - (offset & (QEL_NVM_SECTOR_SIZE - 1u));
        const uint32_t piece = remaining < room ? remaining : room;
        /* The last-command flag goes on the final piece only; a read that fits one piece has it on
           that piece. */
        const bool last = piece == remaining;
        /* A piece is at most 4096 bytes, so the cast to 16 bits loses nothing. Passing NULL for an
           empty piece lets a zero-byte read come with a null data pointer. */
        ret = qel_aq_read_nvm(hw, 0, offset, (uint16_t)piece, piece != 0 ? data + done : NULL, last,
                              read_shadow_ram, NULL);
        if (ret != QEL_SUCCESS) {
            break;
        }
        done += piece;
        offset += piece;
        remaining -= piece;
    } while (remaining != 0);
    *length = done;
    return ret;
}

/* For callers that already hold the NVM resource; qel_read_sr_word is the form that takes it and
   gives it back. *data is written only on success. */
int qel_read_sr_word_aq(struct qel_hw *hw, uint16_t word, uint16_t *data)
{
    uint8_t bytes[2];
    uint32_t length = sizeof(bytes);
    int ret;

    if (data == NULL) {
        return QEL_ERR_PARAM;
    }
    /* The word index becomes a byte offset here: word 0x42 is read at byte 0x84. */
    ret = qel_read_flat_nvm(hw, (uint32_t)word * 2u, &length, bytes, true);
    if (ret == QEL_SUCCESS) {
        *data = qel_get_le16(bytes);
    }
    return ret;
}

/* Holds the resource for this one word. A run of calls is therefore a run of separate holds, with
   the resource free between them. */
int qel_read_sr_word(struct qel_hw *hw, uint16_t word, uint16_t *data)
{
    int ret = qel_acquire_nvm(hw, QEL_RES_READ);
    if (ret != QEL_SUCCESS) {
        return ret;
    }
    ret = qel_read_sr_word_aq(hw, word, data);
    qel_release_nvm(hw);
    return ret;
}

/* Reads bytes from one of the two copies of a module, which lie back to back: the first at ptr,
   the second at ptr + size. The bank argument is relative, active or inactive; which copy is
   active comes from the fields that qel_read_bank_pointers fills, so that function must have
   succeeded first. */
int qel_read_flash_module(struct qel_hw *hw, uint32_t bank, uint16_t module, uint32_t offset, uint8_t *data,
                          uint32_t length)
{
    const struct qel_flash_module *m;
    uint32_t active;
    bool second;
    uint32_t start;
    uint32_t read;
    int ret;

    /* The id picks the location and the active bank together, because each module has its own bank
       field and the three can differ. */
    switch (module) {
    case QEL_NVM_MODULE_NVM:
        m = &hw->flash.nvm_module;
        active = hw->flash.nvm_bank;
        break;
    case QEL_NVM_MODULE_OROM:
        m = &hw->flash.orom_module;
        active = hw->flash.orom_bank;
        break;
    case QEL_NVM_MODULE_NETLIST:
        m = &hw->flash.netlist_module;
        active = hw->flash.netlist_bank;
        break;
    default:
        qel_debug(hw, QEL_DBG_INIT, "flash module 0x%X is not one of the banked modules", module);
        return QEL_ERR_PARAM;
    }
    /* A bank field that holds neither value is refused instead of being taken for one of the two. */
    if (active != QEL_NVM_BANK_FIRST && active != QEL_NVM_BANK_SECOND) {
        return QEL_ERR_PARAM;
    }
    /* Turns the relative selector into a copy: with the second bank active, the active selector
       means the second copy and the inactive selector the first. */
    if (bank == QEL_NVM_ACTIVE_BANK) {
        second = active == QEL_NVM_BANK_SECOND;
    } else if (bank == QEL_NVM_INACTIVE_BANK) {
        second = active == QEL_NVM_BANK_FIRST;
    } else {
        return QEL_ERR_PARAM;
    }
    /* Example: ptr 0x10000 and size 0x80000 put the second bank at 0x90000. The check that follows
       refuses a zero start and, through start < ptr, a sum that wrapped 32 bits; its 64-bit range
       test also keeps start + offset below from wrapping. */
    start = second ? m->ptr + m->size : m->ptr;
    /* Pointers and sizes come from the NVM: the range must lie in the flash. */
    if (start == 0 || (second && start < m->ptr) ||
        (uint64_t)start + offset + length > QEL_NVM_MAX_OFFSET) {
        return QEL_ERR_PARAM;
    }
    ret = qel_acquire_nvm(hw, QEL_RES_READ);
    if (ret != QEL_SUCCESS) {
        return ret;
    }
    read = length;
    /* The final false reads the flash itself, not the shadow RAM. The count in read is not passed
       on: after a failure the caller has just the error, and data may be partly filled. */
    ret = qel_read_flat_nvm(hw, start + offset, &read, data, false);
    qel_release_nvm(hw);
    return ret;
}

/* Common path of the three module word readers. The word passes through a local buffer, so *data
   keeps its value on failure. */
static int qel_read_module_word(struct qel_hw *hw, uint32_t bank, uint16_t module, uint32_t word, uint16_t *data)
{
    uint8_t bytes[2];
    int ret;

    if (data == NULL) {
        return QEL_ERR_PARAM;
    }
    /* Bounds the index before it is doubled: at most 0x800000 words gives at most 0x1000000 bytes,
       so word * 2 cannot wrap to a small offset. */
    if (word > QEL_NVM_MAX_OFFSET / 2u) {
        return QEL_ERR_PARAM;
    }
    ret = qel_read_flash_module(hw, bank, module, word * 2u, bytes, sizeof(bytes));
    if (ret == QEL_SUCCESS) {
        *data = qel_get_le16(bytes);
    }
    return ret;
}

int qel_read_nvm_module_word(struct qel_hw *hw, uint32_t bank, uint32_t word, uint16_t *data)
{
    return qel_read_module_word(hw, bank, QEL_NVM_MODULE_NVM, word, data);
}

int qel_read_orom_word(struct qel_hw *hw, uint32_t bank, uint32_t word, uint16_t *data)
{
    return qel_read_module_word(hw, bank, QEL_NVM_MODULE_OROM, word, data);
}

int qel_read_netlist_word(struct qel_hw *hw, uint32_t bank, uint32_t word, uint16_t *data)
{
    return qel_read_module_word(hw, bank, QEL_NVM_MODULE_NETLIST, word, data);
}

/* Two words of a module as one 32-bit value, the high half first named. */
static int qel_read_module_dword(struct qel_hw *hw, uint32_t bank, uint16_t module, uint32_t hi_word,
                                 uint32_t lo_word, uint32_t *value)
{
    uint16_t hi;
    uint16_t lo;
    /* The halves are two reads, each with its own hold of the resource, and *value is written only
       when both succeeded. Example: high 0x0001 and low 0x0200 give 0x00010200. */
    int ret = qel_read_module_word(hw, bank, module, lo_word, &lo);
    if (ret != QEL_SUCCESS) {
        return ret;
    }
    ret = qel_read_module_word(hw, bank, module, hi_word, &hi);
    if (ret != QEL_SUCCESS) {
        return ret;
    }
    *value = ((uint32_t)hi << 16) | lo;
    return QEL_SUCCESS;
}

/* Gives the header size in 16-bit words. The stored length is doubled, so it counts 32-bit units,
   and 8 words are added: a stored 100 gives 208. The position of the shadow-RAM copy and that of
   the option ROM's security revision both rest on this result. */
int qel_nvm_header_words(struct qel_hw *hw, uint32_t bank, uint32_t *words)
{
    uint32_t len;
    int ret;

    if (words == NULL) {
        return QEL_ERR_PARAM;
    }
    ret = qel_read_module_dword(hw, bank, QEL_NVM_MODULE_NVM, QEL_NVM_HDR_LEN_HI, QEL_NVM_HDR_LEN_LO, &len);
    if (ret != QEL_SUCCESS) {
        qel_debug(hw, QEL_DBG_INIT, "NVM module header length not read: %d", ret);
        return ret;
    }
    *words = len * 2u + 8u;
    return QEL_SUCCESS;
}

/* Reads from the shadow-RAM copy kept inside an NVM module bank, which also reaches the inactive
   bank; qel_read_sr_word has no bank to choose. Example: a header of 208 words is raised to 224,
   so word 0x18 of the copy is module word 248. The header length is read again on each call. */
int qel_read_nvm_sr_copy_word(struct qel_hw *hw, uint32_t bank, uint32_t word, uint16_t *data)
{
    uint32_t header;
    int ret = qel_nvm_header_words(hw, bank, &header);
    if (ret != QEL_SUCCESS) {
        return ret;
    }
    /* The copy starts after the header, raised to a multiple of 32 words. */
    return qel_read_nvm_module_word(hw, bank,
                                    word + ((header + (QEL_NVM_SR_COPY_ALIGN - 1u)) & ~(QEL_NVM_SR_COPY_ALIGN - 1u)),
                                    data);
}

/* A pointer word in bytes: 4 KB units with bit 15 set, else words. */
static uint32_t qel_nvm_ptr_bytes(uint16_t word)
{
    /* Example: 0x8010 is 0x10 units of 4 KB, byte 0x10000, while 0x4000 has bit 15 clear and is
       byte 0x8000. The unit form is needed for locations past the first 64 KB, which word counts
       of 15 bits cannot reach. */
    if ((word & QEL_NVM_PTR_4K_UNITS) != 0) {
        return (uint32_t)(word & QEL_NVM_PTR_VALUE_MASK) * QEL_NVM_UNIT_BYTES;
    }
    return (uint32_t)word * 2u;
}

/* Fills the bank fields and module locations that qel_read_flash_module depends on. They are
   stored as they are read, so an error part way leaves some of them new and the rest as before. */
int qel_read_bank_pointers(struct qel_hw *hw)
{
    struct qel_flash_module *modules[3];
    uint16_t ctrl;
    uint16_t word;
    uint32_t i;
    int ret;

    ret = qel_read_sr_word(hw, QEL_SR_CTRL_WORD, &ctrl);
    if (ret != QEL_SUCCESS) {
        qel_debug(hw, QEL_DBG_INIT, "NVM control word not read: %d", ret);
        return ret;
    }
    /* Bits 7:6 must read 01. Example: 0x60 is valid and, by bit 5, selects the second NVM bank,
       while clear bits 3 and 4 select the first bank of the option ROM and the netlist. */
    if ((ctrl & QEL_SR_CTRL_VALID_MASK) != QEL_SR_CTRL_VALID) {
        qel_debug(hw, QEL_DBG_INIT, "NVM control word 0x%04X is not valid", ctrl);
        return QEL_ERR_CFG;
    }
    hw->flash.nvm_bank = (ctrl & QEL_SR_CTRL_NVM_BANK) != 0 ? QEL_NVM_BANK_SECOND : QEL_NVM_BANK_FIRST;
    hw->flash.orom_bank = (ctrl & QEL_SR_CTRL_OROM_BANK) != 0 ? QEL_NVM_BANK_SECOND : QEL_NVM_BANK_FIRST;
    hw->flash.netlist_bank = (ctrl & QEL_SR_CTRL_NETLIST_BANK) != 0 ? QEL_NVM_BANK_SECOND : QEL_NVM_BANK_FIRST;

    /* The order must match shadow-RAM words 0x42 to 0x47, which hold pointer and size in turn for
       each module: i / 2 picks the module, and an odd i is its size. */
    modules[0] = &hw->flash.nvm_module;
    modules[1] = &hw->flash.orom_module;
    modules[2] = &hw->flash.netlist_module;
    for (i = 0; i < 6u; ++i) {
        ret = qel_read_sr_word(hw, (uint16_t)(QEL_SR_NVM_PTR + i), &word);
        if (ret != QEL_SUCCESS) {
            qel_debug(hw, QEL_DBG_INIT, "NVM word 0x%X not read: %d", QEL_SR_NVM_PTR + i, ret);
            return ret;
        }
        if ((i & 1u) == 0) {
            modules[i / 2u]->ptr = qel_nvm_ptr_bytes(word);
        } else {
            /* A size has one form, a count of 4 KB units, so it does not go through
               qel_nvm_ptr_bytes: 0x0080 is 0x80000 bytes. */
            modules[i / 2u]->size = (uint32_t)word * QEL_NVM_UNIT_BYTES;
        }
    }
    qel_debug(hw, QEL_DBG_INIT, "NVM banks %u/%u/%u: NVM 0x%X+0x%X, option ROM 0x%X+0x%X, netlist 0x%X+0x%X",
              hw->flash.nvm_bank, hw->flash.orom_bank, hw->flash.netlist_bank, hw->flash.nvm_module.ptr,
              hw->flash.nvm_module.size, hw->flash.orom_module.ptr, hw->flash.orom_module.size,
              hw->flash.netlist_module.ptr, hw->flash.netlist_module.size);
    return QEL_SUCCESS;
}

/* Binary search with one-byte reads. low is an offset taken as readable (0 at the start, without a
   probe) and high one taken as beyond the end. The 16 MB span is halved 24 times; for an 8 MB
   flash the search ends with low 0x7FFFFF and high 0x800000, and high is the size. The resource is
   held throughout. */
int qel_discover_flash_size(struct qel_hw *hw)
{
    uint32_t low = 0;
    uint32_t high = QEL_NVM_MAX_OFFSET;
    int ret;

    ret = qel_acquire_nvm(hw, QEL_RES_READ);
    if (ret != QEL_SUCCESS) {
        return ret;
    }
    while (high - low > 1u) {
        const uint32_t mid = (low + high) / 2u;
        uint32_t length = 1;
        uint8_t byte;
        ret = qel_read_flat_nvm(hw, mid, &length, &byte, false);
        /* This failure is an answer: the firmware says that mid lies beyond the flash. ret is
           reset so that a search ending on such a step still counts as a success. Other errors
           stop the search and leave flash_size unchanged. */
        if (ret == QEL_ERR_AQ_ERROR && hw->adminq.sq_last_status == QEL_NVM_RC_BEYOND_FLASH) {
            high = mid;
            ret = QEL_SUCCESS;
        } else if (ret == QEL_SUCCESS) {
            low = mid;
        } else {
            qel_debug(hw, QEL_DBG_INIT, "flash size search: read at 0x%X failed: %d", mid, ret);
            break;
        }
    }
    if (ret == QEL_SUCCESS) {
        hw->flash.flash_size = high;
        qel_debug(hw, QEL_DBG_INIT, "flash size 0x%X bytes", high);
    }
    qel_release_nvm(hw);
    return ret;
}

int qel_read_nvm_version_info(struct qel_hw *hw, uint32_t bank, struct qel_nvm_info *info)
{
    uint16_t ver;
    uint16_t lo;
    uint16_t hi;
    uint32_t srev;
    int ret;

    /* The map version and the etrack id come from the shadow-RAM copy in the chosen bank, so the
       same code serves both banks. Either one missing is an error. */
    ret = qel_read_nvm_sr_copy_word(hw, bank, QEL_SR_NVM_MAP_VER, &ver);
    if (ret != QEL_SUCCESS) {
        qel_debug(hw, QEL_DBG_INIT, "NVM map version not read: %d", ret);
        return ret;
    }
    /* Example: 0x4120 gives major 4 and minor 0x20, traced as 4.20; bits 11:8 are ignored. */
    info->major = (uint8_t)((ver >> 12) & 0xFu);
    info->minor = (uint8_t)(ver & 0xFFu);
    ret = qel_read_nvm_sr_copy_word(hw, bank, QEL_SR_ETRACK_LO, &lo);
    if (ret == QEL_SUCCESS) {
        ret = qel_read_nvm_sr_copy_word(hw, bank, QEL_SR_ETRACK_HI, &hi);
    }
    if (ret != QEL_SUCCESS) {
        qel_debug(hw, QEL_DBG_INIT, "NVM etrack id not read: %d", ret);
        return ret;
    }
    info->etrack = ((uint32_t)hi << 16) | lo;
    /* A missing security revision does not fail the call: info->srev then keeps the value it had
       on entry. */
    if (qel_read_module_dword(hw, bank, QEL_NVM_MODULE_NVM, QEL_NVM_SREV_HI, QEL_NVM_SREV_LO, &srev) ==
        QEL_SUCCESS) {
        info->srev = srev;
    } else {
        qel_debug(hw, QEL_DBG_INIT, "NVM security revision not read");
    }
    qel_debug(hw, QEL_DBG_INIT, "NVM %x.%02x etrack 0x%08X security revision %u", info->major, info->minor,
              info->etrack, info->srev);
    return QEL_SUCCESS;
}

/* The first signature match ends the search, and a bad checksum there is an error, not a reason to
   look further. The record is filled only after both checks pass. */
int qel_find_orom_civd(struct qel_hw *hw, uint32_t bank, struct qel_orom_civd_info *record)
{
    const uint32_t size = hw->flash.orom_module.size;
    uint8_t bytes[QEL_OROM_CIVD_LEN];
    uint32_t offset;
    uint8_t sum = 0;
    uint32_t i;
    bool found = false;
    int ret;

    if (size < QEL_OROM_CIVD_STEP) {
        qel_debug(hw, QEL_DBG_INIT, "option ROM of %u bytes holds no version record", size);
        return QEL_ERR_NVM;
    }
    /* The bound leaves a whole 512-byte step, so the 74 bytes read at each position stay inside
       the module. */
    for (offset = 0; offset + QEL_OROM_CIVD_STEP <= size; offset += QEL_OROM_CIVD_STEP) {
        ret = qel_read_flash_module(hw, bank, QEL_NVM_MODULE_OROM, offset, bytes, sizeof(bytes));
        if (ret != QEL_SUCCESS) {
            qel_debug(hw, QEL_DBG_INIT, "option ROM not read at 0x%X: %d", offset, ret);
            return ret;
        }
        if (bytes[0] == '$' && bytes[1] == 'C' && bytes[2] == 'I' && bytes[3] == 'V') {
            found = true;
            break;
        }
    }
    if (!found) {
        qel_debug(hw, QEL_DBG_INIT, "option ROM version record not found");
        return QEL_ERR_NVM;
    }
    /* All 74 bytes, the checksum included, must add up to 0 modulo 256. If the other 73 sum to
       0x3A, the checksum byte has to be 0xC6. */
    for (i = 0; i < sizeof(bytes); ++i) {
        sum = (uint8_t)(sum + bytes[i]);
    }
    if (sum != 0) {
        qel_debug(hw, QEL_DBG_INIT, "option ROM version record checksum 0x%02X", sum);
        return QEL_ERR_NVM;
    }
    /* The fields are decoded one by one because the stored record is packed: combo_ver starts at
       byte 5, where the struct may have padding. The 32 name characters take bytes 10 to 73. */
    qel_memcpy(record->signature, bytes, 4);
    record->checksum = bytes[4];
    record->combo_ver = qel_get_le32(&bytes[5]);
    record->combo_name_len = bytes[9];
    for (i = 0; i < QEL_OROM_CIVD_NAME_CHARS; ++i) {
        record->combo_name[i] = qel_get_le16(&bytes[10u + 2u * i]);
    }
    return QEL_SUCCESS;
}

/* The revision is looked for in the last words of the bank, in a header as long as the NVM
   module's. Example: 0x80000 bytes are 0x40000 words; a 208-word header starts at word 0x3FF30,
   which puts the revision at 0x3FF44 and 0x3FF45. */
int qel_read_orom_security_rev(struct qel_hw *hw, uint32_t bank, uint32_t *srev)
{
    const uint32_t size_words = hw->flash.orom_module.size / 2u;
    uint32_t header;
    int ret;

    ret = qel_nvm_header_words(hw, bank, &header);
    if (ret != QEL_SUCCESS) {
        return ret;
    }
    /* Keeps the unsigned subtraction below from wrapping to a huge word index. */
    if (size_words < header) {
        qel_debug(hw, QEL_DBG_INIT, "option ROM of %u words is smaller than the header of %u", size_words, header);
        return QEL_ERR_CFG;
    }
    return qel_read_module_dword(hw, bank, QEL_NVM_MODULE_OROM, size_words - header + QEL_NVM_SREV_HI,
                                 size_words - header + QEL_NVM_SREV_LO, srev);
}

int qel_read_orom_version_info(struct qel_hw *hw, uint32_t bank, struct qel_orom_info *info)
{
    struct qel_orom_civd_info civd;
    uint32_t srev = 0;
    int ret;

    ret = qel_find_orom_civd(hw, bank, &civd);
    if (ret != QEL_SUCCESS) {
        qel_debug(hw, QEL_DBG_INIT, "option ROM version not found: %d", ret);
        return ret;
    }
    /* Example: 0x01012C05 is major 1, build 0x012C (300) and patch 5. */
    info->major = (uint8_t)(civd.combo_ver >> 24);
    info->build = (uint16_t)((civd.combo_ver >> 8) & 0xFFFFu);
    info->patch = (uint8_t)(civd.combo_ver & 0xFFu);
    ret = qel_read_orom_security_rev(hw, bank, &srev);
    /* Unlike in the NVM version, a missing security revision is an error here; major, build and
       patch are already stored by then. */
    if (ret != QEL_SUCCESS) {
        qel_debug(hw, QEL_DBG_INIT, "option ROM security revision not read: %d", ret);
        return ret;
    }
    info->srev = srev;
    qel_debug(hw, QEL_DBG_INIT, "option ROM %u.%u.%u security revision %u", info->major, info->build, info->patch,
              info->srev);
    return QEL_SUCCESS;
}

int qel_read_netlist_info(struct qel_hw *hw, uint32_t bank, struct qel_netlist_info *info)
{
    uint16_t id;
    uint16_t length;
    uint16_t nodes;
    uint8_t *blk;
    int ret;

    ret = qel_read_netlist_word(hw, bank, QEL_NETLIST_WORD_ID, &id);
    if (ret != QEL_SUCCESS) {
        return ret;
    }
    if (id != QEL_NETLIST_MODULE_ID) {
        qel_debug(hw, QEL_DBG_INIT, "netlist module id 0x%04X, expected 0x%04X", id, QEL_NETLIST_MODULE_ID);
        return QEL_ERR_NVM;
    }
    ret = qel_read_netlist_word(hw, bank, QEL_NETLIST_WORD_LEN, &length);
    if (ret != QEL_SUCCESS) {
        return ret;
    }
    if (length < QEL_NETLIST_ID_BLK_WORDS) {
        qel_debug(hw, QEL_DBG_INIT, "netlist module length %u below %u", length, QEL_NETLIST_ID_BLK_WORDS);
        return QEL_ERR_NVM;
    }
    ret = qel_read_netlist_word(hw, bank, QEL_NETLIST_WORD_NODES, &nodes);
    if (ret != QEL_SUCCESS) {
        return ret;
    }
    /* The bits above the low ten are not part of the node count and would move the ID block. */
    nodes &= QEL_NETLIST_NODE_COUNT_MASK;
    blk = (uint8_t *)qel_mem_alloc(hw, QEL_NETLIST_ID_BLK_WORDS * 2u);
    if (blk == NULL) {
        return QEL_ERR_NO_MEMORY;
    }
    /* The ID block's place depends on the node count: 12 bytes plus 4 for each node, so 10 nodes
       put it at byte 52. One read of 96 bytes replaces 48 word reads with a hold of the resource
       each. */
    ret = qel_read_flash_module(hw, bank, QEL_NVM_MODULE_NETLIST, (uint32_t)nodes * 4u + 12u, blk,
                                QEL_NETLIST_ID_BLK_WORDS * 2u);
    if (ret == QEL_SUCCESS) {
/* The arguments are word indexes inside the block, high half first; each is doubled to reach its
   byte. */
#define QEL_ID_BLK_DWORD(hi, lo) (((uint32_t)qel_get_le16(&blk[2u * (hi)]) << 16) | qel_get_le16(&blk[2u * (lo)]))
        info->major = QEL_ID_BLK_DWORD(3, 2);
        info->minor = QEL_ID_BLK_DWORD(5, 4);
        info->type = QEL_ID_BLK_DWORD(7, 6);
        info->rev = QEL_ID_BLK_DWORD(9, 8);
        info->hash = QEL_ID_BLK_DWORD(25, 24);
        info->cust_ver = qel_get_le16(&blk[2u * 47u]);
#undef QEL_ID_BLK_DWORD
        qel_debug(hw, QEL_DBG_INIT, "netlist %u.%u.%u.%u hash 0x%08X customer version %u", info->major, info->minor,
                  info->type, info->rev, info->hash, info->cust_ver);
    } else {
        qel_debug(hw, QEL_DBG_INIT, "netlist ID block not read: %d", ret);
    }
    qel_mem_free(hw, blk);
    return ret;
}

/* The order counts: shadow-RAM reads are checked against sr_words, qel_acquire_nvm tests the blank
   flag, and the version reads need the bank pointers. Each of these must be set before the step
   that uses it. */
int qel_init_nvm(struct qel_hw *hw)
{
    const uint32_t gens = qel_reg_read32(hw, QEL_NVM_GEN_REG);
    /* Code 0 stands for 512 words and each step doubles that, so code 6 is 32768 words, 64 KB. */
    const uint32_t code = (gens >> QEL_NVM_SR_SIZE_SHIFT) & QEL_NVM_SR_SIZE_MASK;
    int ret;

    qel_debug(hw, QEL_DBG_TRACE, "qel_init_nvm");
    /* Kept in 16 bits: code 7 (65536 words) stores 0 and refuses every
     * shadow-RAM read. */
    hw->flash.sr_words = (uint16_t)(QEL_NVM_SR_BASE_WORDS << code);
    if ((qel_reg_read32(hw, QEL_NVM_FLASH_REG) & QEL_NVM_FLASH_PROGRAMMED) == 0) {
        hw->flash.blank_nvm_mode = 1;
        qel_debug(hw, QEL_DBG_INIT, "NVM in blank programming mode");
        return QEL_ERR_NVM_BLANK_MODE;
    }
    hw->flash.blank_nvm_mode = 0;
    ret = qel_discover_flash_size(hw);
    if (ret != QEL_SUCCESS) {
        qel_debug(hw, QEL_DBG_INIT, "flash size not found: %d", ret);
        return ret;
    }
    ret = qel_read_bank_pointers(hw);
    if (ret != QEL_SUCCESS) {
        qel_debug(hw, QEL_DBG_INIT, "NVM bank pointers not read: %d", ret);
        return ret;
    }
    ret = qel_read_nvm_version_info(hw, QEL_NVM_ACTIVE_BANK, &hw->flash.nvm);
    if (ret != QEL_SUCCESS) {
        qel_debug(hw, QEL_DBG_INIT, "NVM version not read: %d", ret);
        return ret;
    }
    /* The option ROM and netlist versions are optional: a failure is traced and initialization
       still succeeds, unlike with the NVM version above. */
    if (qel_read_orom_version_info(hw, QEL_NVM_ACTIVE_BANK, &hw->flash.orom) != QEL_SUCCESS) {
        qel_debug(hw, QEL_DBG_INIT, "option ROM version left unread");
    }
    if (qel_read_netlist_info(hw, QEL_NVM_ACTIVE_BANK, &hw->flash.netlist) != QEL_SUCCESS) {
        qel_debug(hw, QEL_DBG_INIT, "netlist version left unread");
    }
    return QEL_SUCCESS;
}

/* Walks the TLVs of the PFA area, each a type word, a length word and that many data words.
   *offset is the word of the type, so the data starts at *offset + 2. A failed read gives the same
   result as a missing TLV. */
int qel_find_pfa_tlv(struct qel_hw *hw, uint16_t *offset, uint16_t *length, uint16_t type)
{
    uint16_t area;
    uint16_t area_len;
    uint32_t pos;
    uint32_t end;

    if (offset == NULL || length == NULL) {
        return QEL_ERR_PARAM;
    }
    if (qel_read_sr_word(hw, QEL_SR_PFA_PTR, &area) != QEL_SUCCESS ||
        qel_read_sr_word(hw, area, &area_len) != QEL_SUCCESS) {
        qel_debug(hw, QEL_DBG_INIT, "PFA area not read");
        return QEL_ERR_DOES_NOT_EXIST;
    }
    /* Every step moves on by at least two words; the shadow RAM holds at
     * most 0xFFFF of them. */
    pos = (uint32_t)area + 1u;
    /* The word at area holds the area's length, and the first TLV follows it. */
    end = (uint32_t)area + area_len;
    /* The second condition keeps both word indexes within 16 bits, so the casts below do not wrap
       to the start of the shadow RAM. */
    while (pos < end && pos + 1u <= 0xFFFFu) {
        uint16_t tlv_type;
        uint16_t tlv_len;
        if (qel_read_sr_word(hw, (uint16_t)pos, &tlv_type) != QEL_SUCCESS ||
            qel_read_sr_word(hw, (uint16_t)(pos + 1u), &tlv_len) != QEL_SUCCESS) {
            qel_debug(hw, QEL_DBG_INIT, "PFA TLV at word 0x%X not read", pos);
            return QEL_ERR_DOES_NOT_EXIST;
        }
        if (tlv_type == type) {
            /* A match without data is an error of its own, so a caller that gets success has at
               least one data word. */
            if (tlv_len == 0) {
                return QEL_ERR_BAD_SIZE;
            }
            *offset = (uint16_t)pos;
            *length = tlv_len;
            return QEL_SUCCESS;
        }
        /* Example: a TLV at word 0x101 with 3 data words is followed by one at 0x106. */
        pos += (uint32_t)tlv_len + 2u;
    }
    return QEL_ERR_DOES_NOT_EXIST;
}

int qel_read_pba_string(struct qel_hw *hw, uint8_t *text, uint32_t size)
{
    uint16_t pos;
    uint16_t len;
    uint16_t blk;
    uint32_t i;
    int ret;

    ret = qel_find_pfa_tlv(hw, &pos, &len, QEL_PFA_TLV_PBA);
    if (ret != QEL_SUCCESS) {
        qel_debug(hw, QEL_DBG_INIT, "PBA block not found: %d", ret);
        return ret;
    }
    ret = qel_read_sr_word(hw, (uint16_t)(pos + 2u), &blk);
    if (ret != QEL_SUCCESS) {
        return ret;
    }
    /* The block size counts itself: 0 words is no block. */
    if (len < blk || blk == 0) {
        qel_debug(hw, QEL_DBG_INIT, "PBA block of %u words in a TLV of %u", blk, len);
        return QEL_ERR_BAD_SIZE;
    }
    /* Each word after the size word gives two characters, plus one byte for the terminator: a
       block of 6 words needs 11 bytes. */
    if (text == NULL || size < ((uint32_t)blk - 1u) * 2u + 1u) {
        return QEL_ERR_PARAM;
    }
    for (i = 0; i + 1u < blk; ++i) {
        uint16_t word;
        ret = qel_read_sr_word(hw, (uint16_t)(pos + 3u + i), &word);
        if (ret != QEL_SUCCESS) {
            qel_debug(hw, QEL_DBG_INIT, "PBA word %u not read: %d", i, ret);
            return ret;
        }
        /* The high byte is the first character: 0x4B31 becomes "K1". */
        text[2u * i] = (uint8_t)(word >> 8);
        text[2u * i + 1u] = (uint8_t)word;
    }
    /* i is now blk - 1, so the terminator follows the last character; a block of 1 word gives an
       empty string. After a failed read above, the text is left without one. */
    text[2u * i] = 0;
    return QEL_SUCCESS;
}

/*
 * NVM access: shadow-RAM words, flat flash ranges and the modules of the
 * active or inactive bank, read through the firmware (command 0x0701) under
 * the NVM resource; the flash size, the bank pointers and the versions of
 * the NVM, the option ROM and the netlist; the PFA TLVs and the PBA text.
 */
#ifndef QEL_NVM_H
#define QEL_NVM_H

#include "Products/qel_osdep.h"
#include "qel_ctrlq.h"

#ifdef __cplusplus
extern "C" {
#endif

struct qel_hw;
struct qel_nvm_info;
struct qel_orom_info;
struct qel_netlist_info;

#define QEL_AQC_NVM_READ 0x0701u

/* Read command flags (descriptor byte 19). */
#define QEL_NVM_CMD_LAST 0x01u
#define QEL_NVM_CMD_FLASH_ONLY 0x80u

/* The flash is at most 16 MB; no read piece crosses a 4 KB sector. */
#define QEL_NVM_MAX_OFFSET 0x1000000u
#define QEL_NVM_SECTOR_SIZE 4096u

/* The firmware's return value for a read beyond the end of the flash. */
#define QEL_NVM_RC_BEYOND_FLASH 14u

/* Registers: shadow-RAM size code (bits 7:5) and the flash state (bit 6
 * clear: blank programming mode). */
#define QEL_NVM_GEN_REG 0x000B6100u
#define QEL_NVM_SR_SIZE_SHIFT 5u
#define QEL_NVM_SR_SIZE_MASK 0x7u
#define QEL_NVM_SR_BASE_WORDS 512u
#define QEL_NVM_FLASH_REG 0x000B6108u
#define QEL_NVM_FLASH_PROGRAMMED 0x40u

/* Shadow-RAM words. */
#define QEL_SR_CTRL_WORD 0x00u
#define QEL_SR_CTRL_VALID_MASK 0xC0u
#define QEL_SR_CTRL_VALID 0x40u
#define QEL_SR_CTRL_NVM_BANK 0x20u
#define QEL_SR_CTRL_OROM_BANK 0x08u
#define QEL_SR_CTRL_NETLIST_BANK 0x10u
#define QEL_SR_NVM_MAP_VER 0x18u
#define QEL_SR_ETRACK_LO 0x2Du
#define QEL_SR_ETRACK_HI 0x2Eu
#define QEL_SR_PFA_PTR 0x40u
#define QEL_SR_NVM_PTR 0x42u
#define QEL_SR_NVM_SIZE 0x43u
#define QEL_SR_OROM_PTR 0x44u
#define QEL_SR_OROM_SIZE 0x45u
#define QEL_SR_NETLIST_PTR 0x46u
#define QEL_SR_NETLIST_SIZE 0x47u
#define QEL_SR_PORT_CFG_PTR 0x48u

/* A pointer word: bit 15 set counts 4 KB units in bits 14:0, else words. */
#define QEL_NVM_PTR_4K_UNITS 0x8000u
#define QEL_NVM_PTR_VALUE_MASK 0x7FFFu
#define QEL_NVM_UNIT_BYTES 4096u

/* Module ids (also the pointer words of their modules). */
#define QEL_NVM_MODULE_NVM 0x42u
#define QEL_NVM_MODULE_OROM 0x44u
#define QEL_NVM_MODULE_NETLIST 0x46u
/* The per-port configuration module, addressed by its type in the command. */
#define QEL_NVM_MODULE_PORT_CFG 0x129u

/* Bank selectors. */
#define QEL_NVM_ACTIVE_BANK 0u
#define QEL_NVM_INACTIVE_BANK 1u

/* NVM module words. */
#define QEL_NVM_HDR_LEN_LO 2u
#define QEL_NVM_HDR_LEN_HI 3u
#define QEL_NVM_SREV_LO 20u
#define QEL_NVM_SREV_HI 21u
#define QEL_NVM_SR_COPY_ALIGN 32u

/* Option ROM: the "$CIV" record, looked for every 512 bytes. */
#define QEL_OROM_CIVD_STEP 512u
#define QEL_OROM_CIVD_NAME_CHARS 32u
#define QEL_OROM_CIVD_LEN 74u

/* Netlist: module id, ID block. */
#define QEL_NETLIST_MODULE_ID 0x011Bu
#define QEL_NETLIST_ID_BLK_WORDS 48u
#define QEL_NETLIST_NODE_COUNT_MASK 0x3FFu

/* PFA TLVs. */
#define QEL_PFA_TLV_PBA 0x16u

/* The "$CIV" record of the option ROM. */
struct qel_orom_civd_info {
    uint8_t signature[4];
    uint8_t checksum;
    uint32_t combo_ver;
    uint8_t combo_name_len;
    uint16_t combo_name[QEL_OROM_CIVD_NAME_CHARS];
};

int qel_acquire_nvm(struct qel_hw *hw, uint16_t access);
void qel_release_nvm(struct qel_hw *hw);
int qel_aq_read_nvm(struct qel_hw *hw, uint16_t module_type, uint32_t offset, uint16_t length, void *data,
                    bool last_command, bool read_shadow_ram, struct qel_ctrlq_cmd_details *cd);
int qel_read_flat_nvm(struct qel_hw *hw, uint32_t offset, uint32_t *length, uint8_t *data, bool read_shadow_ram);
int qel_read_sr_word_aq(struct qel_hw *hw, uint16_t word, uint16_t *data);
int qel_read_sr_word(struct qel_hw *hw, uint16_t word, uint16_t *data);
int qel_read_flash_module(struct qel_hw *hw, uint32_t bank, uint16_t module, uint32_t offset, uint8_t *data,
                          uint32_t length);
int qel_read_nvm_module_word(struct qel_hw *hw, uint32_t bank, uint32_t word, uint16_t *data);
int qel_read_orom_word(struct qel_hw *hw, uint32_t bank, uint32_t word, uint16_t *data);
int qel_read_netlist_word(struct qel_hw *hw, uint32_t bank, uint32_t word, uint16_t *data);
int qel_nvm_header_words(struct qel_hw *hw, uint32_t bank, uint32_t *words);
int qel_read_nvm_sr_copy_word(struct qel_hw *hw, uint32_t bank, uint32_t word, uint16_t *data);
int qel_read_bank_pointers(struct qel_hw *hw);
int qel_discover_flash_size(struct qel_hw *hw);
int qel_read_nvm_version_info(struct qel_hw *hw, uint32_t bank, struct qel_nvm_info *info);
int qel_find_orom_civd(struct qel_hw *hw, uint32_t bank, struct qel_orom_civd_info *record);
int qel_read_orom_security_rev(struct qel_hw *hw, uint32_t bank, uint32_t *srev);
int qel_read_orom_version_info(struct qel_hw *hw, uint32_t bank, struct qel_orom_info *info);
int qel_read_netlist_info(struct qel_hw *hw, uint32_t bank, struct qel_netlist_info *info);
int qel_init_nvm(struct qel_hw *hw);
int qel_find_pfa_tlv(struct qel_hw *hw, uint16_t *offset, uint16_t *length, uint16_t type);
int qel_read_pba_string(struct qel_hw *hw, uint8_t *text, uint32_t size);

#ifdef __cplusplus
}
#endif

#endif /* QEL_NVM_H */

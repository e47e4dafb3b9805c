/*
 * VLAN mode: whether the device runs its VLAN handling in double-VLAN mode.
 * The package says whether it supports it (a bit of its parser
 * metadata-init entry, read back from the firmware), the firmware whether
 * it does (it answers the get-VLAN-mode command). The choice is made once
 * per package download while the global configuration lock is held; after
 * every download attempt the firmware's mode is read back.
 *
 * This header is C11 and C++ compatible.
 */
#ifndef QEL_VLAN_MODE_H
#define QEL_VLAN_MODE_H

#include "Products/qel_osdep.h"

#ifdef __cplusplus
extern "C" {
#endif

struct qel_hw;

/* Admin commands. */
#define QEL_AQC_OPC_SET_VLAN_MODE 0x020Cu
#define QEL_AQC_OPC_GET_VLAN_MODE 0x020Du

/* Both commands carry a 100-byte parameter buffer. */
#define QEL_VLAN_MODE_BUF_SIZE 100u
/* Get: byte 0 bit 0, double-VLAN mode active. */
#define QEL_VLAN_MODE_DVM_ACTIVE 0x01u
/* The bytes of a get answer that are read: the mode byte. */
#define QEL_VLAN_MODE_ANSWER_MIN 1u
/* Set: the bytes of the double-VLAN parameters, every other byte 0. */
#define QEL_VLAN_MODE_L2TAG_BYTE 1u
#define QEL_VLAN_MODE_L2TAG_VALUE 4u
#define QEL_VLAN_MODE_INNER_PROT_BYTE 66u
#define QEL_VLAN_MODE_INNER_PROT_VALUE 16u
#define QEL_VLAN_MODE_OUTER_PROT_BYTE 69u
#define QEL_VLAN_MODE_OUTER_PROT_VALUE 17u

/* The parser metadata-init section as asked for: count 1, first entry 0,
 * one 24-byte entry; the package supports double VLAN with bit 183 of it. */
#define QEL_MD_INIT_SECT_SIZE 28u
#define QEL_MD_INIT_ENTRY_SIZE 24u
#define QEL_MD_INIT_DVM_BIT 183u

/* -1 without a buffer, else the result of command 0x020D into the 100-byte
 * buffer. */
int qel_get_vlan_mode(struct qel_hw *hw, uint8_t *buf);
/* True when the firmware answers command 0x020D; a failure is traced. */
bool qel_fw_supports_double_vlan(struct qel_hw *hw);
/* True when the package's metadata-init entry has the double-VLAN bit;
 * false on any failure. */
bool qel_pkg_supports_double_vlan(struct qel_hw *hw);
/* Port parameters with every flag clear, then command 0x020C: 0, the
 * failure of 0x0203, -11 or the failure of 0x020C. */
int qel_set_vlan_mode(struct qel_hw *hw);
/* 0 when the package or the firmware does not support double VLAN (nothing
 * is sent), else the result of qel_set_vlan_mode. Called by the download
 * with the global configuration lock held, after the last buffer. */
int qel_choose_vlan_mode(struct qel_hw *hw);
/* Reads the firmware's mode into hw->dvm_ena (false when it cannot be
 * read). Called after every download attempt. */
void qel_refresh_vlan_mode_state(struct qel_hw *hw);

#ifdef __cplusplus
}
#endif

#endif /* QEL_VLAN_MODE_H */

/*
 * Device and function capabilities: the two lists the firmware answers
 * (0x000A the function's, 0x000B the device's) parsed into dev_caps and
 * func_caps of the hardware context.
 */
#ifndef QEL_CAPS_H
#define QEL_CAPS_H

#include "Products/qel_osdep.h"
#include "qel_ctrlq.h"

#ifdef __cplusplus
extern "C" {
#endif

struct qel_hw;
struct qel_hw_common_caps;
struct qel_hw_dev_caps;
struct qel_hw_func_caps;

#define QEL_AQC_LIST_FUNC_CAPS 0x000Au
#define QEL_AQC_LIST_DEV_CAPS 0x000Bu

/* The answer buffer, its 32-byte elements and how many of them it holds. */
#define QEL_CAPS_BUF_LEN 4096u
#define QEL_CAPS_ELEM_LEN 32u
#define QEL_CAPS_MAX_ELEMS (QEL_CAPS_BUF_LEN / QEL_CAPS_ELEM_LEN)

/* Capability ids. */
#define QEL_CAP_SWITCH_MODE 0x0001u
#define QEL_CAP_MNG_MODE 0x0002u
#define QEL_CAP_OS2BMC 0x0004u
#define QEL_CAP_VALID_FUNCTIONS 0x0005u
#define QEL_CAP_NVM_UPDATE 0x0008u
#define QEL_CAP_SRIOV 0x0012u
#define QEL_CAP_VF 0x0013u
#define QEL_CAP_CAP_0015 0x0015u
#define QEL_CAP_CAP_0016 0x0016u
#define QEL_CAP_VSI 0x0017u
#define QEL_CAP_DCB 0x0018u
#define QEL_CAP_DCB_EXTENDED 0x0022u
#define QEL_CAP_RSS 0x0040u
#define QEL_CAP_RXQ 0x0041u
#define QEL_CAP_TXQ 0x0042u
#define QEL_CAP_MSIX 0x0043u
#define QEL_CAP_1588 0x0046u
#define QEL_CAP_MAX_MTU 0x0047u
#define QEL_CAP_CAP_0048 0x0048u
#define QEL_CAP_RDMA 0x0051u
#define QEL_CAP_LED_PIN 0x0061u
#define QEL_CAP_SDP_PIN 0x0062u
#define QEL_CAP_CAP_0064 0x0064u
#define QEL_CAP_CAP_0076 0x0076u
#define QEL_CAP_CAP_0077 0x0077u
#define QEL_CAP_CAP_0080 0x0080u
#define QEL_CAP_IMAGE_FIRST 0x0081u
#define QEL_CAP_IMAGE_LAST 0x0084u
#define QEL_CAP_CAP_00F2 0x00F2u

/* The VSIs of the device, shared by its functions. */
#define QEL_CAPS_DEVICE_VSI 768u
/* A device of more functions than this gets fewer traffic classes and no RDMA. */
#define QEL_CAPS_PORT_LIMIT_FUNCTIONS 4u
#define QEL_CAPS_PORT_LIMIT_MAX_TC 4u
/* Time references a function may use. */
#define QEL_CAPS_TIME_REF_COUNT 6u

/* The per-port NVM fields: four bits per logical port of a 32-bit word of
 * module 0x129 (at byte 2) and of the record behind shadow-RAM word 0x48. */
#define QEL_PORT_NVM_MODULE_OFFSET 2u
#define QEL_PORT_SR_LEN_OFFSET 0x46u
#define QEL_PORT_NIBBLE_PORTS 8u

int qel_get_caps(struct qel_hw *hw);
int qel_read_port_nvm_nibble(struct qel_hw *hw, uint8_t *out);
int qel_read_port_sr_nibble(struct qel_hw *hw, uint8_t *out);
int qel_aq_list_caps(struct qel_hw *hw, void *buf, uint16_t buf_size, uint32_t *count, uint16_t opcode,
                     struct qel_ctrlq_cmd_details *cd);
void qel_parse_dev_caps(struct qel_hw *hw, struct qel_hw_dev_caps *dev_caps, const void *buf, uint32_t count);
void qel_parse_func_caps(struct qel_hw *hw, struct qel_hw_func_caps *func_caps, const void *buf, uint32_t count);
bool qel_parse_common_caps(struct qel_hw *hw, struct qel_hw_common_caps *caps, const uint8_t *elem,
                           const char *list_name);

#ifdef __cplusplus
}
#endif

#endif /* QEL_CAPS_H */

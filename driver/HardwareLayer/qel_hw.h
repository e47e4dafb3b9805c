/*
 * The hardware context of one physical function, its port record, the
 * result codes and debug mask of the hardware layer, the MAC type, the
 * resets and the bring-up and teardown of the whole layer.
 */
#ifndef QEL_HW_H
#define QEL_HW_H

#include "Products/qel_osdep.h"
#include "qel_ctrlq.h"
#include "qel_dcb.h"
#include "qel_devids.h"
#include "qel_flex_tables.h"
#include "qel_pkg.h"
#include "qel_sched.h"
#include "qel_tunnel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. */
#define QEL_SUCCESS 0
#define QEL_ERR_PARAM (-1)
#define QEL_ERR_MISMATCH (-2)
#define QEL_ERR_NOT_READY (-3)
#define QEL_ERR_NOT_SUPPORTED (-4)
#define QEL_ERR_MISSING (-5)
#define QEL_ERR_BAD_SIZE (-6)
#define QEL_ERR_PKG_TOO_NEW (-7)
#define QEL_ERR_DEVICE_NOT_SUPPORTED (-8)
#define QEL_ERR_RESET_FAILED (-9)
#define QEL_ERR_FW_API_VER (-10)
#define QEL_ERR_NO_MEMORY (-11)
#define QEL_ERR_CFG (-12)
#define QEL_ERR_OUT_OF_RANGE (-13)
#define QEL_ERR_ALREADY_EXISTS (-14)
#define QEL_ERR_DOES_NOT_EXIST (-15)
#define QEL_ERR_IN_USE (-16)
#define QEL_ERR_MAX_LIMIT (-17)
#define QEL_ERR_RESET_ONGOING (-18)
#define QEL_ERR_HW_TABLE (-19)
#define QEL_ERR_NVM (-50)
#define QEL_ERR_BUF_TOO_SHORT (-52)
#define QEL_ERR_NVM_BLANK_MODE (-53)
#define QEL_ERR_AQ_ERROR (-100)
#define QEL_ERR_AQ_TIMEOUT (-101)
#define QEL_ERR_AQ_FULL (-102)
#define QEL_ERR_AQ_NO_WORK (-103)
#define QEL_ERR_AQ_EMPTY (-103)
#define QEL_ERR_AQ_NOT_INIT (-104)
#define QEL_ERR_AQ_FW_CRITICAL (-105)

/* Debug mask bits. */
#define QEL_DBG_TRACE 0u
#define QEL_DBG_INIT 1u
#define QEL_DBG_FW_LOG 3u
#define QEL_DBG_LINK 4u
#define QEL_DBG_PHY 5u
#define QEL_DBG_QCTX 6u
#define QEL_DBG_LAN 8u
#define QEL_DBG_FLOW 9u
#define QEL_DBG_SW 13u
#define QEL_DBG_SCHED 14u
#define QEL_DBG_RDMA 15u
#define QEL_DBG_PKG 16u
#define QEL_DBG_RES 17u
#define QEL_DBG_ACL 18u
#define QEL_DBG_PTP 19u
#define QEL_DBG_AQ_MSG 24u
#define QEL_DBG_AQ_DESC 25u
#define QEL_DBG_AQ_DESC_BUF 26u

/* qel_mac_type. */
enum qel_mac_type {
    QEL_MAC_UNKNOWN = 0,
    QEL_MAC_TYPE_2 = 2,
    QEL_MAC_TYPE_3 = 3,
};

/* qel_reset_kind. */
enum qel_reset_kind {
    QEL_RESET_CORE = 1,
    QEL_RESET_GLOBAL = 2,
    QEL_RESET_PF = 4,
};

/* qel_fw_mode. */
enum qel_fw_mode {
    QEL_FW_MODE_NORMAL = 0,
    QEL_FW_MODE_DEBUG = 1,
    QEL_FW_MODE_RECOVERY = 2,
    QEL_FW_MODE_ROLLBACK = 3,
};

/* Registers of this family. */
#define QEL_PF_FUNCTION_REG 0x0009E880u       /* bits 2:0 function number */
#define QEL_PF_RESET_REG 0x00091000u        /* bit 0 PF software reset */
#define QEL_DEV_RESET_TRIGGER_REG 0x000B8190u       /* bit 0 core, bit 1 global reset */
#define QEL_DEV_RESET_CTRL_REG 0x000B8180u      /* bits 5:0 extra reset polls */
#define QEL_DEV_RESET_STATUS_REG 0x000B8188u       /* bits 1:0 reset running */
#define QEL_DEV_STATUS_REG 0x000B612Cu      /* read to flush a reset trigger */
#define QEL_FW_STATUS_REG 0x000B6008u          /* firmware-loaded bits */
#define QEL_FW_MODE_REG 0x000B6134u       /* firmware mode bits 2:0 */
#define QEL_INTR_CTRL_REG 0x000B820Cu         /* bits 31:30 rate-limit granularity */

#define QEL_FW_LOADED_MASK 0x33Bu
#define QEL_FW_RDMA_LOADED 0x400u

#define QEL_NUM_VSI_HANDLES 768u
#define QEL_MAX_SCHED_LAYERS 9u
#define QEL_MAX_TRAFFIC_CLASS 8u
#define QEL_NUM_RECIPES 64u
#define QEL_NUM_PIPELINE_BLOCKS 5u
#define QEL_FWLOG_MODULES 32u
#define QEL_MAC_ADDR_LEN 6u

/* Firmware-logging configuration. */
struct qel_fwlog_module_entry {
    uint16_t module_id;
    uint8_t log_level;
    uint8_t reserved;
};

struct qel_fwlog_cfg {
    struct qel_fwlog_module_entry module_entries[QEL_FWLOG_MODULES];
    uint16_t options;
    uint8_t log_resolution;
    uint8_t reserved;
};

/* NVM version and bank record. */
struct qel_orom_info {
    uint8_t major;  /* combo version bits 31:24 */
    uint8_t patch;  /* bits 7:0 */
    uint16_t build; /* bits 23:8 */
    uint32_t srev;  /* security revision */
};

struct qel_nvm_info {
    uint32_t etrack; /* high half word 0x2E, low half word 0x2D of the NVM's shadow-RAM copy */
    uint32_t srev;   /* security revision: NVM module words 21 (high) and 20 (low) */
    uint8_t major;   /* map-version word bits 15:12 */
    uint8_t minor;   /* bits 7:0 */
};

struct qel_netlist_info {
    uint32_t major;
    uint32_t minor;
    uint32_t type;
    uint32_t rev;
    uint32_t hash;
    uint16_t cust_ver;
};

/* A flash module: where its first bank starts and how long a bank is, in
 * bytes; the second bank follows the first. */
struct qel_flash_module {
    uint32_t ptr;
    uint32_t size;
};

/* qel_flash_info bank values. */
#define QEL_NVM_BANK_FIRST 1u
#define QEL_NVM_BANK_SECOND 2u

struct qel_flash_info {
    struct qel_orom_info orom;
    struct qel_nvm_info nvm;
    struct qel_netlist_info netlist;
    struct qel_flash_module nvm_module;
    struct qel_flash_module orom_module;
    struct qel_flash_module netlist_module;
    uint32_t nvm_bank;
    uint32_t orom_bank;
    uint32_t netlist_bank;
    uint16_t sr_words;
    uint32_t flash_size;
    uint8_t blank_nvm_mode;
};

/* Capabilities: the part common to the device and function records. */
#define QEL_CAPS_LED_PINS 12u
#define QEL_CAPS_SDP_PINS 8u
struct qel_hw_common_caps {
    uint32_t valid_functions; /* bitmap of the device's PCI functions */
    uint8_t sriov;
    uint8_t dcb;
    uint8_t enabled_tc_map;
    uint32_t max_tc;
    uint8_t dcb_extended;     /* id 0x0022: reported with the DCB capability flags */
    uint32_t rss_table_size;
    uint32_t rss_entry_width;
    uint32_t num_rxq;
    uint32_t rxq_first;
    uint32_t num_txq;
    uint32_t txq_first;
    uint32_t num_msix;
    uint32_t msix_first;
    uint32_t max_mtu;
    uint8_t rdma;
    uint8_t ieee_1588;
    uint8_t led[QEL_CAPS_LED_PINS];
    uint8_t led_pin_num;
    uint8_t sdp[QEL_CAPS_SDP_PINS];
    uint8_t sdp_pin_num;
};

/* PTP as the device reports it. */
struct qel_dev_ptp_caps {
    uint8_t ena;
    uint8_t tmr0_owner;
    uint8_t tmr0_owned;
    uint8_t tmr0_ena;
    uint8_t tmr1_owner;
    uint8_t tmr1_owned;
    uint8_t tmr1_ena;
    uint32_t ena_ports;
    uint32_t tmr_own_map;
};

/* PTP as this function was given it. */
struct qel_func_ptp_caps {
    uint8_t ena;
    uint8_t src_tmr_owned;
    uint8_t tmr_ena;
    uint8_t tmr_index_owned;
    uint8_t clk_src;
    uint8_t tmr_index_assoc;
    uint8_t time_ref; /* 0 to 5 */
};

struct qel_hw_dev_caps {
    struct qel_hw_common_caps common_cap;
    uint32_t num_functions;
    uint32_t num_vfs;
    uint32_t num_vsi;
    struct qel_dev_ptp_caps ptp;
};

struct qel_hw_func_caps {
    struct qel_hw_common_caps common_cap;
    uint32_t num_vfs;
    uint32_t vf_base_id;
    uint32_t guaranteed_vsi;
    struct qel_func_ptp_caps ptp;
};

/* Mailbox-flood snapshot. */
struct qel_mbx_snapshot {
    int32_t state; /* 0 new snapshot, 1 traverse, 2 detect, -1 invalid */
    uint32_t head;
    uint32_t tail;
    uint32_t current;
    uint16_t iterations;
    uint16_t pending;
    uint16_t maximum;
    uint32_t *counters; /* messages per VF */
    uint32_t counter_count;
};

/* Firmware API version and firmware version, as the firmware reports them. */
struct qel_api_version {
    uint8_t branch;
    uint8_t major;
    uint8_t minor;
    uint8_t patch;
};

struct qel_fw_version {
    uint8_t branch;
    uint8_t major;
    uint8_t minor;
    uint8_t patch;
    uint32_t build;
};

struct qel_sched_node;
struct qel_vsi_ctx;
struct qel_sw_recipe;

/* The switch record: the VSI-list map (qel_vsi_list_info), the 64 recipes,
 * whether the advanced rules read the profile maps yet, and per switch
 * profile the words its field vector leaves free (bit i for word i) with
 * the highest profile whose field vector extracts anything. */
struct qel_switch_info {
    struct qel_list_head vsi_list_map_head;
    struct qel_sw_recipe *recp_list;
    uint64_t prof_res_bm[QEL_MAX_SW_PROFILES];
    uint16_t max_used_prof_index;
    uint16_t profile_maps_read;
};

/* The link status as the firmware last reported it. */
struct qel_link_status {
    uint8_t status0;
    uint8_t status1;
    uint8_t link_status;
    uint8_t an_info;
    uint8_t status4;
    uint16_t max_frame_size;
    uint8_t cfg_low;
    uint8_t cfg_high;
    uint16_t link_speed;
    uint64_t phy_type_low;
    uint64_t phy_type_high;
    uint8_t lse_enabled;
    uint8_t module_type[3];
};

/* The PHY configuration the firmware last accepted (24 bytes). */
struct qel_phy_cfg {
    uint64_t phy_type_low;
    uint64_t phy_type_high;
    uint8_t caps;
    uint8_t low_power_ctrl;
    uint16_t eee_cap;
    uint16_t eeer_value;
    uint8_t link_fec_opt;
    uint8_t module_compliance_enforcement;
};

struct qel_port_info {
    struct qel_hw *hw;
    uint8_t lan_addr[QEL_MAC_ADDR_LEN];
    uint8_t perm_addr[QEL_MAC_ADDR_LEN];
    /* scheduler: root, state, lock, the first node of each TC and layer,
     * and the saved bandwidth of the root and the TC nodes */
    struct qel_sched_node *sched_root;
    struct qel_sched_index *sched_index; /* the mirror's nodes by node id */
    uint8_t port_state;
    uint32_t last_node_teid;
    struct qel_lock sched_lock;
    struct qel_sched_node *sib_head[QEL_MAX_TRAFFIC_CLASS][QEL_MAX_SCHED_LAYERS];
    struct qel_bw_settings root_bw;
    struct qel_bw_settings tc_bw[QEL_MAX_TRAFFIC_CLASS];
    /* switch (from the switch configuration; the default-VSI rule ids are
     * kept by the default rule) */
    uint16_t switch_id;
    uint16_t function_number;
    uint8_t function_is_vf;
    uint16_t default_tx_rule_id;
    uint16_t default_tx_vsi;
    uint16_t default_rx_rule_id;
    uint16_t default_rx_vsi;
    uint16_t pf_vsi_num;
    /* PHY and link */
    uint8_t logical_port;
    uint32_t fc_mode;
    struct qel_link_status link_info;
    struct qel_link_status link_info_old;
    uint64_t phy_type_caps_low;
    uint64_t phy_type_caps_high;
    uint32_t media_type;
    uint8_t get_link_info;
    uint32_t req_fc_mode;
    struct qel_phy_cfg curr_phy_cfg;
    /* DCB: the local, desired and remote configurations and the DCBX state
     * byte (QEL_DCBX_STATUS_MASK, QEL_DCBX_STATE_SW_LLDP) */
    struct qel_dcb_config local_dcbx_cfg;
    struct qel_dcb_config desired_dcbx_cfg;
    struct qel_dcb_config remote_dcbx_cfg;
    uint8_t dcbx_status;
};

/* The hardware context of one physical function. */
struct qel_hw {
    volatile uint8_t *reg_base;
    struct qel_os_adapter *adapter;
    struct qel_aqc_layer_props *layer_props;
    struct qel_port_info *port_info;
    uint32_t sched_clock_freq;
    uint64_t debug_mask;
    uint32_t mac_type;
    uint16_t device_id;
    uint16_t vendor_id;
    uint16_t subsystem_vendor_id;
    uint16_t subsystem_device_id;
    uint8_t revision_id;
    uint8_t pf_id;
    uint32_t phy_model;
    uint16_t max_burst_size;
    /* scheduler resources */
    uint8_t sched_layers;
    uint8_t sched_phys_layers;
    uint8_t sched_flattened;
    uint8_t sched_max_cgds;
    uint8_t sw_entry_layer;
    uint16_t max_children[QEL_MAX_SCHED_LAYERS];
    /* rate-limit profiles (qel_rl_profile) of each scheduler layer */
    struct qel_list_head rl_prof_list[QEL_MAX_SCHED_LAYERS];
    struct qel_list_head vsi_group_list;
    struct qel_vsi_ctx *vsi_ctx[QEL_NUM_VSI_HANDLES];
    uint8_t veb_mode;
    uint8_t reset_in_progress;
    /* bus information */
    uint16_t bus_device;
    uint8_t bus_function;
    uint8_t bus_type;
    uint8_t bus_width;
    uint8_t bus_speed;
    struct qel_flash_info flash;
    struct qel_hw_dev_caps dev_caps;
    struct qel_hw_func_caps func_caps;
    struct qel_switch_info *switch_info;
    struct qel_ctrlq_info adminq;
    struct qel_ctrlq_info sbq;
    struct qel_ctrlq_info mailboxq;
    struct qel_api_version api_version;
    struct qel_fw_version fw_version;
    /* firmware logging */
    struct qel_fwlog_cfg fwlog_cfg;
    uint8_t fwlog_supported;
    uint8_t intr_rl_granularity;
    /* pipeline block tables, and the tunnel table with its lock */
    struct qel_block_tables blk[QEL_NUM_PIPELINE_BLOCKS];
    struct qel_tunnel_table tnl;
    struct qel_lock tunnel_lock;
    /* saved RSS configurations and the RSS lock */
    struct qel_list_head rss_list_head;
    struct qel_lock rss_locks;
    /* mailbox-flood snapshot */
    struct qel_mbx_snapshot mbx_snapshot;
    /* the pipeline package in use and what was learnt from it */
    struct qel_pkg_state pkg;
    /* the firmware reports double-VLAN mode active (read after every
     * package download attempt) */
    uint8_t dvm_ena;
};

/* Hardware context and initialisation. */
int qel_init_hw(struct qel_hw *hw);
void qel_deinit_hw(struct qel_hw *hw);
int qel_set_mac_type(struct qel_hw *hw);
int qel_reset_hw(struct qel_hw *hw, enum qel_reset_kind kind);
int qel_pf_reset(struct qel_hw *hw);
int qel_wait_reset_done(struct qel_hw *hw);
enum qel_fw_mode qel_get_fw_mode(struct qel_hw *hw);
bool qel_is_mac_type_2(const struct qel_hw *hw);
bool qel_is_mac_type_3(const struct qel_hw *hw);
bool qel_is_vf_device(const struct qel_hw *hw);
int qel_aq_clear_pf_cfg(struct qel_hw *hw);
void qel_aq_clear_pxe_mode(struct qel_hw *hw);
void qel_print_fw_version(struct qel_hw *hw);
void qel_free_switch_info(struct qel_hw *hw, struct qel_switch_info *sw);

#ifdef __cplusplus
}
#endif

#endif /* QEL_HW_H */

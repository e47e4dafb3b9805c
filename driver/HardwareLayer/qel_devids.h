/*
 * PCI identity of the controller family: the maker's vendor id, the six
 * physical-function device ids of MAC type 2 and the device id of the
 * virtual function.
 */
#ifndef QEL_DEVIDS_H
#define QEL_DEVIDS_H

#define QEL_VENDOR_ID 0x4B56u

#define QEL_DEV_ID_100G 0x0A10u
#define QEL_DEV_ID_25G 0x0A20u
#define QEL_DEV_ID_10G 0x0A30u
#define QEL_DEV_ID_1G 0x0A40u
#define QEL_DEV_ID_100G_BACKPLANE 0x0A50u
#define QEL_DEV_ID_25G_SFP 0x0A60u

#define QEL_DEV_ID_VF 0x0AF0u

#endif /* QEL_DEVIDS_H */

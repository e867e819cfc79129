// PCI identity of the cards, shared by the drivers' id tables and the card
// models.
#pragma once

#define NCX_PCI_VENDOR_ID 0x1f5a
#define NCX_PCI_DEVICE_GEN3 0x50
// The second generation: the older gateway (16 slices) and the current
// family's four boards.
#define NCX_PCI_DEVICE_GEN2_31 0x31
#define NCX_PCI_DEVICE_GEN2_40 0x40
#define NCX_PCI_DEVICE_GEN2_41 0x41
#define NCX_PCI_DEVICE_GEN2_42 0x42
#define NCX_PCI_DEVICE_GEN2_43 0x43

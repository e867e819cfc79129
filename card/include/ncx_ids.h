// PCI identity of the cards, shared by the drivers' id tables and the card
// models.
#pragma once

#define NCX_PCI_VENDOR_ID 0x1f5a
#define NCX_PCI_DEVICE_GEN3 0x50

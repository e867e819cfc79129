// The PCI bus as a driver sees it: devices with configuration space and
// resources, drivers that are probed against them, and the per-device calls
// (enable, bus mastering, regions, DMA masks, MSI). Devices come and go at any
// time (plat/bus_model.h is the device side).
#pragma once

#include "plat/dma.h"
#include "plat/types.h"

typedef u64 resource_size_t;

#define IORESOURCE_IO 0x00000100ul
#define IORESOURCE_MEM 0x00000200ul
#define IORESOURCE_PREFETCH 0x00002000ul

struct resource {
    resource_size_t start;
    resource_size_t end;
    const char *name;
    unsigned long flags;
};

// ---- configuration space (layout of the PCI standard)
#define PCI_VENDOR_ID 0x00
#define PCI_DEVICE_ID 0x02
#define PCI_COMMAND 0x04
#define PCI_COMMAND_IO 0x1
#define PCI_COMMAND_MEMORY 0x2
#define PCI_COMMAND_MASTER 0x4
#define PCI_STATUS 0x06
#define PCI_STATUS_CAP_LIST 0x10
#define PCI_REVISION_ID 0x08
#define PCI_CLASS_PROG 0x09
#define PCI_CLASS_DEVICE 0x0a
#define PCI_HEADER_TYPE 0x0e
#define PCI_BASE_ADDRESS_0 0x10
#define PCI_BASE_ADDRESS_1 0x14
#define PCI_BASE_ADDRESS_2 0x18
#define PCI_BASE_ADDRESS_SPACE_IO 0x01
#define PCI_BASE_ADDRESS_MEM_PREFETCH 0x08
#define PCI_SUBSYSTEM_VENDOR_ID 0x2c
#define PCI_SUBSYSTEM_ID 0x2e
#define PCI_CAPABILITY_LIST 0x34
#define PCI_INTERRUPT_LINE 0x3c
#define PCI_CAP_LIST_ID 0
#define PCI_CAP_LIST_NEXT 1
#define PCI_CAP_ID_MSI 0x05
#define PCI_CAP_ID_EXP 0x10
#define PCI_MSI_FLAGS 2
#define PCI_MSI_FLAGS_ENABLE 0x1
#define PCI_EXP_DEVSTA 10
#define PCI_EXP_LNKCAP 12
#define PCI_EXP_LNKSTA 18
#define PCI_EXP_LNKSTA_CLS 0x000f
#define PCI_EXP_LNKSTA_NLW 0x03f0
#define PCI_CFG_SPACE_SIZE 256
#define PCI_CFG_SPACE_EXP_SIZE 4096

#define PCI_DEVFN(slot, func) ((((slot)&0x1f) << 3) | ((func)&0x07))
#define PCI_SLOT(devfn) (((devfn) >> 3) & 0x1f)
#define PCI_FUNC(devfn) ((devfn)&0x07)

#define PCI_ANY_ID (~0u)
#define PCI_NUM_BARS 6
#define DEVICE_COUNT_RESOURCE 7 // six BARs and the expansion ROM

struct pci_bus {
    unsigned char number;
    int domain;
};

struct plat_dma_domain;
struct device {
    void *driver_data;
    u64 *dma_mask;
    u64 coherent_dma_mask;
    // The device's DMA mappings (null: those made without a device).
    struct plat_dma_domain *dma_domain;
};

struct pci_driver;
struct plat_pci_node;

struct pci_dev {
    struct pci_bus *bus;
    unsigned int devfn;
    unsigned short vendor;
    unsigned short device;
    unsigned short subsystem_vendor;
    unsigned short subsystem_device;
    unsigned int class_; // 24-bit class code
    u8 revision;
    u8 hdr_type;
    u64 dma_mask;
    struct device dev;
    // The legacy line, or the MSI vector while MSI is enabled.
    unsigned int irq;
    struct resource resource[DEVICE_COUNT_RESOURCE];
    unsigned int msi_enabled;
    unsigned int is_busmaster;
    struct pci_driver *driver; // bound driver, null while unbound
    struct plat_pci_node *node;
};

struct pci_device_id {
    u32 vendor, device;
    u32 subvendor, subdevice;
    u32 class_, class_mask;
    unsigned long driver_data;
};
#define PCI_DEVICE(vend, dev)                                                                      \
    .vendor = (vend), .device = (dev), .subvendor = PCI_ANY_ID, .subdevice = PCI_ANY_ID

struct pci_driver {
    const char *name;
    const struct pci_device_id *id_table; // ends with an all-zero row
    int (*probe)(struct pci_dev *dev, const struct pci_device_id *id);
    void (*remove)(struct pci_dev *dev);
};

// Probes every present unbound device that matches before it returns (in the
// caller's thread); a device whose probe returns 0 is bound. 0, or -EINVAL for
// a driver already registered, -ENOMEM when fault point "pci_register_driver"
// fires. Probes of later devices run in the thread that adds them. Driver
// calls run for the module that registered the driver.
int pci_register_driver(struct pci_driver *drv);
// Calls remove for every device bound to the driver, then forgets it.
void pci_unregister_driver(struct pci_driver *drv);

// Configuration space. Reads fail with -EIO (the value all ones) when fault
// point "pci_read_config" fires or the device has left the bus.
int pci_read_config_byte(const struct pci_dev *dev, int where, u8 *val);
int pci_read_config_word(const struct pci_dev *dev, int where, u16 *val);
int pci_read_config_dword(const struct pci_dev *dev, int where, u32 *val);
int pci_write_config_byte(const struct pci_dev *dev, int where, u8 val);
int pci_write_config_word(const struct pci_dev *dev, int where, u16 val);
int pci_write_config_dword(const struct pci_dev *dev, int where, u32 val);

// Turns on memory (and I/O) decoding; counted. -EIO when fault point
// "pci_enable_device" fires.
int pci_enable_device(struct pci_dev *dev);
void pci_disable_device(struct pci_dev *dev);
void pci_set_master(struct pci_dev *dev);
void pci_clear_master(struct pci_dev *dev);

// Claims one BAR. -EBUSY when already claimed or fault point
// "pci_request_region" fires; -EINVAL for an empty BAR.
int pci_request_region(struct pci_dev *dev, int bar, const char *name);
void pci_release_region(struct pci_dev *dev, int bar);

// -EIO when refused: fault points "pci_set_dma_mask" and "pci_set_dma_mask:N"
// (N the mask width in bits), likewise "pci_set_consistent_dma_mask[:N]".
int pci_set_dma_mask(struct pci_dev *dev, u64 mask);
int pci_set_consistent_dma_mask(struct pci_dev *dev, u64 mask);
int dma_set_mask(struct device *dev, u64 mask);
int dma_set_coherent_mask(struct device *dev, u64 mask);

// Switches the device to its MSI vector (dev->irq changes). -EINVAL when the
// device cannot do MSI or fault point "pci_enable_msi" fires. Disabling does
// not take effect while fault point "pci_disable_msi" fires: msi_enabled
// stays set.
int pci_enable_msi(struct pci_dev *dev);
void pci_disable_msi(struct pci_dev *dev);

const char *pci_name(const struct pci_dev *dev); // "dddd:bb:ss.f"
static inline int pci_domain_nr(const struct pci_bus *bus) { return bus->domain; }

static inline resource_size_t pci_resource_start(const struct pci_dev *dev, int bar)
{
    return dev->resource[bar].start;
}
static inline resource_size_t pci_resource_end(const struct pci_dev *dev, int bar)
{
    return dev->resource[bar].end;
}
static inline unsigned long pci_resource_flags(const struct pci_dev *dev, int bar)
{
    return dev->resource[bar].flags;
}
static inline resource_size_t pci_resource_len(const struct pci_dev *dev, int bar)
{
    const struct resource *r = &dev->resource[bar];
    return (r->start == 0 && r->end == 0) ? 0 : r->end - r->start + 1;
}

static inline void pci_set_drvdata(struct pci_dev *dev, void *data) { dev->dev.driver_data = data; }
static inline void *pci_get_drvdata(const struct pci_dev *dev) { return dev->dev.driver_data; }

// The next present device after `from` (null: the first) whose ids match
// (PCI_ANY_ID matches all), referenced; the reference on `from` is dropped.
struct pci_dev *pci_get_device(unsigned int vendor, unsigned int device, struct pci_dev *from);
struct pci_dev *pci_dev_get(struct pci_dev *dev);
void pci_dev_put(struct pci_dev *dev);

// The tests' side of a second-generation card: the card made, its
// registers, and a driver's rings in one coherent area.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "card/gen2.h"
#include "hwdef/gen2/gw_regs.h"
#include "hwdef/gen2/queues.h"
#include "ncx_ids.h"
#include "plat/dma.h"
#include "plat/irq.h"
#include "plat/kernel.h"
#include "plat/pci.h"
#include "test_support.h"

namespace
{
using namespace ncxcard;
using namespace ncx_hw::gw2;

// A refused configuration records a test failure with the card's reason but still returns the
// empty pointer, so a caller that must not go on needs its own ASSERT.
std::unique_ptr<gen2_card> make(u16 device, unsigned controllers = 1)
{
    gen2_config c;
    c.device = device;
    c.controllers = controllers;
    std::string why;
    auto card = gen2_card::create(c, &why);
    EXPECT_TRUE(card) << why;
    return card;
}

// Controller `i`'s register `off`, as the bus reads it.
u64 rd(gen2_card &c, u64 off, unsigned i = 0, unsigned size = 8)
{
    return c.mmio_read(0, c.window(i) + off, size);
}
void wr(gen2_card &c, u64 off, u64 v, unsigned i = 0, unsigned size = 8)
{
    c.mmio_write(0, c.window(i) + off, v, size);
}

// A driver's side of the queues: the rings in one coherent area, a data
// buffer, the card's MSI counted.
std::atomic<int> msis{0};
irqreturn_t count_msi(int, void *)
{
    msis++;
    return IRQ_HANDLED;
}

// The fixture's driver binds just these three device ids, so start() with 0x42 or 0x43 would stop
// at its check of bound_dev. A class mask of 0 matches any class, and the empty entry ends the
// table.
const pci_device_id gen2_ids[] = {
    {PCI_DEVICE(NCX_PCI_VENDOR_ID, 0x40), .class_ = 0, .class_mask = 0, .driver_data = 0},
    {PCI_DEVICE(NCX_PCI_VENDOR_ID, 0x41), .class_ = 0, .class_mask = 0, .driver_data = 0},
    {PCI_DEVICE(NCX_PCI_VENDOR_ID, 0x31), .class_ = 0, .class_mask = 0, .driver_data = 0},
    {},
};
pci_dev *bound_dev;
int q_probe(pci_dev *dev, const pci_device_id *)
{
    if (pci_enable_device(dev) || pci_enable_msi(dev) ||
        request_irq(dev->irq, count_msi, 0, "g2", dev))
        return -ENODEV;
    bound_dev = dev;
    return 0;
}
void q_remove(pci_dev *dev)
{
    free_irq(dev->irq, dev);
    pci_disable_msi(dev);
    pci_disable_device(dev);
    bound_dev = nullptr;
}
pci_driver q_driver = {"g2-queues", gen2_ids, q_probe, q_remove};

// One coherent area holds three rings for each of two controllers, in the order operation,
// response, error, whether or not the second controller exists. Tests put work in with issue() and
// look at the answers with resp() and ring().
struct rings : ::testing::Test {
    std::unique_ptr<gen2_card> c;
    u8 *area = nullptr, *data = nullptr;
    dma_addr_t area_bus = 0, data_bus = 0;
    // The byte offset of each controller's next free operation entry. It has to stay equal to the
    // insertion pointer last written, so a test that moves that pointer itself leaves the two
    // apart.
    u64 op_at[2] = {0, 0};
    static constexpr size_t area_len = 6 * RING_BYTES, data_len = 0x20000;

    // The driver is registered before the card is attached so that its probe can set bound_dev,
    // which the coherent allocations need. Only then are bus addresses known for the ring base
    // registers.
    void start(u16 device, unsigned controllers = 1)
    {
        msis = 0;
        c = make(device, controllers);
        ASSERT_EQ(pci_register_driver(&q_driver), 0);
        ASSERT_EQ(c->attach(), 0);
        ASSERT_TRUE(bound_dev);
        area = (u8 *)dma_alloc_coherent(&bound_dev->dev, area_len, &area_bus, GFP_KERNEL);
        data = (u8 *)dma_alloc_coherent(&bound_dev->dev, data_len, &data_bus, GFP_KERNEL);
        ASSERT_TRUE(area && data);
        for (unsigned i = 0; i < controllers; i++) {
            u64 ring = area_bus + 3 * RING_BYTES * i;
            wr(*c, operationqueueptrbase, ring, i);
            wr(*c, responsequeueptrbase, ring + RING_BYTES, i);
            wr(*c, errqueueptrbase, ring + 2 * RING_BYTES, i);
            wr(*c, respqueueintrenable, 1, i);
        }
    }
    void TearDown() override
    {
        // The buffers go back first, while bound_dev still names the device: q_remove() clears it.
        // The last step drops the recorded DMA errors, because some tests cause them on purpose.
        if (area) dma_free_coherent(&bound_dev->dev, area_len, area, area_bus);
        if (data) dma_free_coherent(&bound_dev->dev, data_len, data, data_bus);
        if (c) c->detach();
        pci_unregister_driver(&q_driver);
        plat::dma_errors_clear();
    }
    u8 *ring(unsigned ctrl, unsigned which)
    {
        // For controller 1's error ring (which = 2) this gives 3 + 2 = 5 ring lengths, the last of
        // the six.
        return area + 3 * RING_BYTES * ctrl + which * RING_BYTES;
    }
    // Puts operations in controller `ctrl`'s ring and commits them.
    void issue(unsigned ctrl, const std::vector<std::array<u64, 2>> &ops)
    {
        for (const auto &op : ops) {
            memcpy(ring(ctrl, 0) + op_at[ctrl], op.data(), 16);
            op_at[ctrl] = (op_at[ctrl] + 16) % RING_BYTES;
        }
        // One pointer write commits the whole batch, after its entries are in memory. Five
        // operations from an empty ring move it from 0 to 80.
        wr(*c, operationqueueinsertionptr, op_at[ctrl], ctrl);
        ASSERT_TRUE(c->queues_idle());
    }
    // A transfer as the port's calibration builds it; `count` is the
    // group's entries, on its first.
    std::array<u64, 2> transfer(unsigned ms, bool to_sram, unsigned tag, u64 host, size_t len,
                                unsigned ch = 0, u32 off = 0, unsigned count = 1)
    {
        u64 w0 = ((u64)ms << OP_MS_SHIFT) | (to_sram ? OP_TO_SRAM : 0) | OP_SRAM_FORMAT |
                 ((u64)sram_op_addr(c->newer(), ch, off) << OP_SRAM_SHIFT) |
                 ((u64)count << OP_COUNT_SHIFT) | tag;
        // The length is divided down to units, so a len that is no multiple of OP_LEN_UNIT would
        // be cut short. It shares the word with the host address.
        return {w0, ((u64)(len / OP_LEN_UNIT) << OP_LEN_SHIFT) | host};
    }
    // `step` is the size of one response: 4 bytes with data-path protection on, where word 1
    // carries the checksum, and 2 bytes otherwise.
    u16 resp(unsigned ctrl, unsigned i, unsigned step, unsigned word = 0)
    {
        u16 v;
        memcpy(&v, ring(ctrl, 1) + i * step + 2 * word, 2);
        return v;
    }
};

// Each 512-byte sector gets its own CRC-16, and the CRCs are subtracted from 0xFFFF modulo 65536:
// CRCs of 1 and 2 would leave 0xFFFC. `len` must be a multiple of 512, or the inner loop reads
// past the end.
u16 host_checksum(const u8 *p, size_t len)
{
    u16 sum = 0xFFFF;
    for (size_t s = 0; s < len; s += 512) {
        u16 crc = 0xFFFF;
        for (size_t i = s; i < s + 512; i++) {
            crc ^= p[i];
            for (int k = 0; k < 8; k++)
                crc = (u16)((crc >> 1) ^ ((crc & 1) ? 0xA001 : 0));
        }
        sum = (u16)(sum - crc);
    }
    return sum;
}
} // namespace

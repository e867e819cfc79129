// Fixtures of the port submodule's tests: a card object described by hand
// (no model behind it) for the services that only read card state, and the
// common module with model cards and the ncxv3 module with stack "p" for the
// rest.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>

#include "card/gen3_assembly.h"
#include "card/host.h"
#include "card_info.h"
#include "card_rows.h"
#include "ferand_status.h"
#include "common_fixture.h"
#include "gw.h"
#include "ncxv3.h"
#include "port_init.h"
#include "port_main.h"
#include "port_regs.h"
#include "port_services.h"

namespace ncx_test
{
using namespace ncxv3;

// A current-family card of `controllers` controllers, 12 slices split
// evenly, every slice working, as bring-up would have left it.
inline std::unique_ptr<port_card> described_card(u32 drive_id, u32 controllers, u32 dbid)
{
    auto card = std::make_unique<port_card>();
    card->drive_id = drive_id;
    snprintf(card->name, sizeof(card->name), "%c", 'a' + drive_id);
    snprintf(card->serial, sizeof(card->serial), "SER%u", drive_id);
    card->device_id = 0x50;
    card->regs.current_family = 1;
    card->regs.slices = 12;
    card->meta_slices = 6;
    card->ctl_per_family = 2;
    card->periph.controller_count = (u8)controllers;
    card->periph.controller_mask = (1u << controllers) - 1;
    card->regs.first_controller = &card->controllers[0];
    card->gw.dma_width = 40;
    card->ctl_clock = 125;
    const u32 per = 12 / controllers;
    for (u32 c = 0; c < controllers; c++) {
        port_controller *ctl = &card->controllers[c];
        ctl->card = card.get();
        ctl->index = c;
        port_ctl_regs *r = ctl_regs(ctl);
        r->slices = per;
        r->meta_slices = per / 2;
        r->meta_slice_mask = (1ull << (per / 2)) - 1;
        r->channels_per_slice = 4;
        r->row = row_of(dbid);
        r->clock = 125;
        for (u32 m = 0; m < PORT_MAX_META_SLICES; m++) {
            r->ms_pairs[m][0] = (s32)(2 * m);
            r->ms_pairs[m][1] = (s32)(2 * m + 1);
        }
        ctl->working_slice_mask = (1ull << per) - 1;
        ctl->watermark_slice_mask = (1ull << per) - 1;
        ctl->die_size = r->row->die_size;
        ctl->eb_size = 4u << 20;
        ctl->wb_size = (u16)r->row->page_size;
        ctl->codewords_per_page = 15;
        for (u32 k = 0; k < 16; k++)
            ctl->cfi_masks[k] = (u32)ctl->working_slice_mask;
        ctl->capacity = per * 4ull * r->row->subchannels_per_channel * r->row->die_size;
        card->capacity += ctl->capacity;
        card->slice_mask |= ctl->working_slice_mask << (c * per);
        card->meta_slice_mask |= r->meta_slice_mask << (c * per / 2);
    }
    card->default_intr = {default_isr, card.get()};
    return card;
}

// The common module with its bus interface, on the manual clock; cards are
// added with add_card and the driver loaded with load_port.
class port_stack : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        std::string why;
        ASSERT_EQ(insmod_common({"mod_list=di"}, &why), 0) << why;
    }

    void TearDown() override
    {
        plat::release_parks();
        if (plat::module_find("ncxv3")) {
            EXPECT_EQ(plat::module_remove("ncxv3"), 0);
        }
        ncxcard::host_remove_all();
        EXPECT_EQ(plat::module_remove("ncxcommon"), 0);
    }

    int add_card()
    {
        std::string why;
        auto c = ncxcard::gen3_assemble({}, &why);
        EXPECT_TRUE(c) << why;
        if (!c) return -1;
        return ncxcard::host_add(std::move(c));
    }

    int load_port(std::string *why = nullptr)
    {
        return plat::module_insert_builtin(&ncxv3::ncxv3_module_desc, {"mod_list=p"}, why);
    }

    virtual_clock clock_;
};

} // namespace ncx_test

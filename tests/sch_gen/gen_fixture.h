// Command generators called on chains of a drive brought up on the model
// card: the commands they leave, read back field by field.
#pragma once

#include <vector>

#include "api_fixture.h"
#include "card/gen3_assembly.h"
#include "card/host.h"
#include "port_card.h"
#include "sch_gen.h"
#include "sch_submit.h"
#include "sch_zone.h"

namespace ncx_test
{

// Fields of one command.
inline u32 op_of(const sb_cmd &c) { return (u32)(c.q1 >> 48); }
inline u32 pos_of(const sb_cmd &c) { return (u32)(c.q1 >> 16) & 0xFF; }
inline u32 len_of(const sb_cmd &c) { return (u32)(c.q1 & 0xFFFF) + 1; }
inline u32 word_of(const sb_cmd &c) { return (u32)(c.q1 >> 24) & 0x7FFF; }
inline u32 credit_of(const sb_cmd &c) { return (u32)(c.q1 >> 8) & 0xFF; }
inline u32 row_of(const sb_cmd &c, u32 w) { return (u32)(c.q2 >> 32) & ((1u << (w - 2)) - 1); }

// Chains taken for a case and given back after it; helpers over the zone.
template <class Base> class gen_base : public Base
{
  protected:
    void TearDown() override
    {
        for (superbuf *sb : chains_)
            ndm_put_sb(this->zone_, sb);
        chains_.clear();
        Base::TearDown();
    }
    superbuf *chain(u32 req, u32 len)
    {
        superbuf *sb = nullptr;
        EXPECT_EQ(ndm_get_sb(this->zone_, req, len, 0, nullptr, &sb, 0), 0);
        if (sb) chains_.push_back(sb);
        return sb;
    }
    void give_back(superbuf *sb)
    {
        ndm_put_sb(this->zone_, sb);
        std::erase(chains_, sb);
    }
    u32 row_bits() { return ctl_regs(&this->dev_->card->controllers[0])->lba_bits[0][0]; }
    u32 op_word(u32 i) { return ctl_regs(&this->dev_->card->controllers[0])->op_cmd_words[i]; }
    u32 rows_per_eb() { return (u32)(this->zone_->du_eb / this->zone_->du_rd_page); }
    // Zone offset of (DU, erase block, write block) plus `extra` bytes.
    u64 off(u32 du, u32 eb, u32 wb = 0, u64 extra = 0)
    {
        zone_desc *z = this->zone_;
        return du * z->du_bytes + (u64)eb * z->du_eb + (u64)wb * z->du_wr_page + extra;
    }
    const sb_cmd &cg1(superbuf *sb, u32 i) { return sb->cmds[32 + i]; }
    ncxcard::gen3_engine *engine()
    {
        auto *card = dynamic_cast<ncxcard::gen3_card *>(ncxcard::host_card(0));
        return card ? ncxcard::gen3_engine_of(*card) : nullptr;
    }

    std::vector<superbuf *> chains_;
};

} // namespace ncx_test

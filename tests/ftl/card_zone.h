// The campaign's small zone (64 erase blocks a subchannel) on the card's own
// flash path, with the card's NAND array at hand: for cases that count what
// a start or stop programs and erases.
#pragma once

#include "card/gen3.h"
#include "card/host.h"
#include "card/nand_array.h"
#include "zone_fixture.h"

namespace ncx_test
{
class card_zone : public ftl_zone
{
  protected:
    static void SetUpTestSuite() { SetUpSuiteWithEbPerSchan(64); }

    void SetUp() override
    {
        ftl_zone::SetUp();
        ftl_flash_override = nullptr;
    }

    static ncxcard::nand_array *card_nand()
    {
        auto *card = dynamic_cast<ncxcard::gen3_card *>(ncxcard::host_card(0));
        return card ? card->nand() : nullptr;
    }
};
} // namespace ncx_test

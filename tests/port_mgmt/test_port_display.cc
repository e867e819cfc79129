// The card and controller views as the pseudo registers show them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "periphery_fixture.h"
#include "port_display.h"

namespace
{
using namespace ncxv3;

// Checks the text of the card, controller, meta-slice and diagnostics views against the values
// that periphery_card's SetUp put in place. Each test changes a few fields where it needs to,
// renders a view into a string and looks for exact lines, so labels, padding and line ends are
// part of what is tested. Some tests also check that a line is absent, which keeps card-level and
// controller-level output apart.
class PortDisplay : public ncx_test::periphery_card
{
  protected:
    std::string gw_info()
    {
        return view([&](seq_file *m) { print_gw_data(m, card()); });
    }
};

TEST_F(PortDisplay, CardInfoShowsHardwarePciAndGeometry)
{
    std::string s = gw_info();
    char pci[80];
    pci_dev *d = card()->pdev;
    // The address is built from the model's own device, so the test does not depend on where the
    // card was placed. devfn holds the slot above the low three bits and the function in them:
    // 0x0A would print as 01.2.
    snprintf(pci, sizeof(pci), "        PCI                               = %04x:%02x:%02x.%x\n",
             pci_domain_nr(d->bus), d->bus->number, PCI_SLOT(d->devfn), PCI_FUNC(d->devfn));
    // The expected values follow from SetUp: 3 TiB over 6 slices is 512 GB each, and the masks
    // 0x3F and 0x7 are padded to four and two digits.
    for (const char *want : {
             "HW info:\n        Lumenrax Controller RTL rev       = 74847\n",
             "        Lumenrax Controller frequency     = 125 MHz\n",
             "        Module Controller RTL rev         = 74847\n",
             "        Card Temperature                  = 0 C\n",
             "        Board Id                          = 0x3 (0x0000000000010003)\n",
             "        Module load time(uuid)            = 1700000000000000\n",
             "Geometry:\n        Flash Type                        = intel-mlc-20nm\n",
             "        Master CFI                        = 89-A4-08-32-A1\n",
             "        Number of Controllers             = 1\n",
             "        Working slice mask                = 0x003F\n",
             "        Working meta mask                 = 0x07\n",
             "        Read Page Size for slice          = 512 512 512 512 512 512 \n",
             "        Slice Size                        = 512 GB\n",
             "        Total Device Size                 = 3072 GB\n",
             "        Die Id Length                     = 32 \n",
             "        ROM SVN ver                       = 7\n",
             "OEM Info:\n        Version                           = 1\n",
             "        Vendor Id                         = VendDef \n",
         })
        EXPECT_NE(s.find(want), std::string::npos) << want << "\n---\n" << s;
    EXPECT_NE(s.find(pci), std::string::npos) << s;
    EXPECT_EQ(s.find("DPP Enabled"), std::string::npos); // controller level only
}

TEST_F(PortDisplay, ManufacturerPartFollowsTheRecordVersion)
{
    otp_record &o = card()->otp;
    o.v2.version = 4;
    // Shown as 2021-03-26: 0x1A is day 26, the next digit is month 3, and the last, 0xB, is 11
    // years on from 2010.
    o.v2.mfg_date = 0x1A3B;
    memcpy(o.v2.serial_number, "SN-FOUR", 7);
    std::string s = gw_info();
    EXPECT_NE(s.find("        Date (YYYY-MM-DD)                 = 2021-03-26\n"
                     "        Serial Number                     = SN-FOUR\n"),
              std::string::npos)
        << s;

    // An unknown version ends the part after its version line.
    o.v2.version = 7;
    s = gw_info();
    // Matching the two headings in one string proves that nothing is printed between the version
    // line and the OEM part.
    EXPECT_NE(
        s.find("Manufacturer Info:\n        Version                           = 7\nOEM Info:\n"),
        std::string::npos)
        << s;
}

TEST_F(PortDisplay, DaughterBoardShownOnlyWithTwoControllers)
{
    otp_v5 &o = card()->otp.v5;
    o.version = 5;
    memcpy(o.ta_serial, "TA-1", 4);
    memcpy(o.bb_date, "20260105", 8);
    memcpy(o.db_part_number, "DB-PN", 5);
    std::string s = gw_info();
    EXPECT_NE(s.find("        Top Assembly Serial Number        = TA-1\n"), std::string::npos) << s;
    // The double line end shows that a blank line closes the base board's part.
    EXPECT_NE(s.find("        Base Board Date                   = 20260105\n\n"), std::string::npos)
        << s;
    EXPECT_EQ(s.find("Daughter Board"), std::string::npos);
    // The count alone brings in the daughter board lines; SetUp fills in no second controller.
    card()->periph.controller_count = 2;
    s = gw_info();
    EXPECT_NE(s.find("        Daughter Board Part Number        = DB-PN\n"), std::string::npos)
        << s;
    // Back to the single controller that SetUp built, before TearDown runs.
    card()->periph.controller_count = 1;
}

TEST_F(PortDisplay, ControllerInfoShowsTimingAndTimers)
{
    // Five microseconds in timer cycles, which the view has to turn back into 5000 ns while
    // printing the cycle count unchanged.
    ctl()->reg_read_cycles = vmk_TimerUSToTC(5);
    std::string s = view([&](seq_file *m) { print_driver_data(m, ctl()); });
    char bar0[128];
    snprintf(bar0, sizeof(bar0),
             "        BAR0 Calibration (16K reads)      = 5000 ns, %llu cpu cycles\n",
             (unsigned long long)ctl()->reg_read_cycles);
    EXPECT_NE(s.find(bar0), std::string::npos) << s;
    // No calibration has run here, so its result reads 0. The 24K in the label is 8 KB for each of
    // 3 meta-slices.
    for (const char *want : {
             "        DPP Enabled                       = 0\n",
             "        Total working slices              = 6\n",
             "        PCIe Calibration (24K reads)      = 0 ns, 0 cpu cycles\n",
             "Timer state:\n        Allocated bitmap                  = 0x0 \n",
             "        Timer3(rqs,resp,lastval)          = 0,0,0x0 \n",
         })
        EXPECT_NE(s.find(want), std::string::npos) << want << "\n---\n" << s;
    EXPECT_EQ(s.find("Board Id"), std::string::npos); // card level only
}

TEST_F(PortDisplay, MetaSliceMap)
{
    std::string s = view([&](seq_file *m) { print_sl2ms_data(m, card()); });
    // The whole output is compared, so this also proves that the view stops after the three
    // working meta-slices although the map holds more pairs.
    EXPECT_EQ(s, "   Meta Slice 0 Slice_a  0 slice_b  1\n"
                 "   Meta Slice 1 Slice_a  2 slice_b  3\n"
                 "   Meta Slice 2 Slice_a  4 slice_b  5\n");
}

TEST_F(PortDisplay, DiagsShowsSensorsThenOneBoardPerPosition)
{
    const u8 id[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // A slice takes 512 bytes and a channel 128, so this is byte 640 of the array.
    memcpy(card()->dieid[0] + 512 + 128, id, sizeof(id)); // slice 1, channel 1
    ncxcommon::proc_reg reg{};
    // The show function gets its card through the register's data pointer.
    reg.data = card();

    u64 pos = 0;
    std::string s =
        view([&](seq_file *m) { EXPECT_EQ(diags_dynamic_info_show(m, &reg, &pos), 0); });
    // rfind with position 0 can match only at the start, so this tests how the text begins.
    EXPECT_EQ(s.rfind("Temperature of card = 0 C\n", 0), 0u) << s;
    for (const char *want : {"v3 Temperature readings = 0\n", "v3 Bus voltage of card = 0.000 V\n",
                             "Temperature interrupt Status = 0\n", "PE = 12500 \n",
                             "RD Disturb = 10000 \n", "Dieids of DB0 = "})
        EXPECT_NE(s.find(want), std::string::npos) << want;

    // Position 1: board 1 alone (one slice per board), its ids in byte order.
    pos = 1;
    s = view([&](seq_file *m) { EXPECT_EQ(diags_dynamic_info_show(m, &reg, &pos), 0); });
    std::string zeros(64, '0');
    // Each group is 32 bytes, or 64 hex digits. Channel 0 fills the first four groups with zeros
    // (4 x 32 = 128 bytes), so the id opens the fifth, where 8 bytes give 16 digits and 48 zeros
    // complete it.
    std::string expect = "Dieids of DB1 = " + zeros + "   " + zeros + "   " + zeros + "   " +
                         zeros + "   " + "0102030405060708" + std::string(48, '0') + "   ";
    EXPECT_EQ(s.rfind(expect, 0), 0u) << s;
    // Showing a board leaves the position alone; advancing it is up to the caller.
    EXPECT_EQ(pos, 1u);

    // Past the last of the card's 12 boards: nothing, and the sequence ends.
    pos = 12;
    s = view([&](seq_file *m) { EXPECT_EQ(diags_dynamic_info_show(m, &reg, &pos), 12); });
    EXPECT_EQ(s, "");
    EXPECT_EQ(pos, REG_ITER_END);
}


} // namespace

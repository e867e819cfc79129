// Cards on the host's PCI bus: add, remove, list.
#include <cstdio>
#include <climits>
#include <cstdlib>

#include "card/gen2.h"
#include "card/gen3.h"
#include "card/gen3_assembly.h"
#include "card/host.h"
#include "commands.h"

namespace ncx
{
namespace
{

// Builds simulated cards from command-line options and puts them on, takes them off or lists them
// from the host's PCI bus. For an add, the options fill a configuration, a factory turns that into
// a card or a reason why not, and host_add takes over the card and returns its index. That index
// is what the user later gives to remove. Option errors are reported before any card is created,
// so a bad command leaves the bus as it was.
constexpr const char *add_usage =
    "card add gen3 [--image DIR] [dbid=ID] [eb_pages=N] [nand_cache=MIB] | card add gen2 "
    "[device=0x40|0x41|0x42|0x43|0x31] [controllers=1|2] [cpld=N] [board_id=N] [dbid=ID] "
    "[rtl_rev=N] [--image DIR]";

// Reads options from the fourth word on, after "card add gen2", into a default configuration. A
// repeated option overwrites the earlier value. On failure *card stays empty and the result of
// fail goes back through card_add.
int add_gen2(const args_t &args, std::unique_ptr<ncxcard::pci_card> *card)
{
    ncxcard::gen2_config cfg;
    for (size_t i = 3; i < args.size(); i++) {
        const std::string &a = args[i];
        unsigned long long v;
        // The word after --image is consumed here by the extra increment. A trailing --image
        // without a folder matches no branch and ends in the usage message.
        if (a == "--image" && i + 1 < args.size()) {
            cfg.image_dir = args[++i];
        } else if (a.rfind("device=", 0) == 0) {
            // This checks just that the id fits 16 bits; it does not compare it with the ids the
            // usage text lists.
            if (!parse_number(a.substr(7), 0, 0xffff, &v))
                return fail("card add gen2: bad %s", a.c_str());
            cfg.device = (u16)v;
        } else if (a.rfind("controllers=", 0) == 0) {
            // The parser bounds the value from above only, so zero needs its own test; 1 and 2
            // remain.
            if (!parse_number(a.substr(12), 10, 2, &v) || !v)
                return fail("card add gen2: bad %s", a.c_str());
            cfg.controllers = (unsigned)v;
        } else if (a.rfind("cpld=", 0) == 0) {
            if (!parse_number(a.substr(5), 0, 15, &v)) return fail("card add gen2: bad %s", a.c_str());
            cfg.cpld = (unsigned)v;
        } else if (a.rfind("board_id=", 0) == 0) {
            if (!parse_number(a.substr(9), 0, 15, &v)) return fail("card add gen2: bad %s", a.c_str());
            cfg.board_id = (u8)v;
        } else if (a.rfind("dbid=", 0) == 0) {
            // The low 24 bits must be zero, leaving the id in the top byte: 0x12000000 passes and
            // 0x12000001 is refused. The gen3 option of the same name has no such rule.
            if (!parse_number(a.substr(5), 0, 0xffffffffull, &v) || (v & 0xffffff))
                return fail("card add gen2: bad %s", a.c_str());
            cfg.dbid = (u32)v;
        } else if (a.rfind("rtl_rev=", 0) == 0) {
            if (!parse_number(a.substr(8), 0, 0xffffffffull, &v)) return fail("card add gen2: bad %s", a.c_str());
            cfg.rtl_rev = (u32)v;
        } else {
            return fail("usage: %s", add_usage);
        }
    }
    std::string why;
    *card = ncxcard::gen2_card::create(cfg, &why);
    if (!*card) return fail("card add gen2: %s", why.c_str());
    return 0;
}

int card_add(const args_t &args)
{
    std::unique_ptr<ncxcard::pci_card> card;
    if (args.size() >= 3 && args[2] == "gen3") {
        ncxcard::gen3_config cfg;
        // A test geometry (card/README.md): only a new image takes it.
        for (size_t i = 3; i < args.size(); i++) {
            const std::string &a = args[i];
            unsigned long long v;
            if (a == "--image" && i + 1 < args.size()) {
                cfg.image_dir = args[++i];
            } else if (a.rfind("dbid=", 0) == 0) {
                if (!parse_number(a.substr(5), 0, 0xffffffffull, &v))
                    return fail("card add gen3: bad %s", a.c_str());
                cfg.dbid = (u32)v;
            } else if (a.rfind("eb_pages=", 0) == 0) {
                if (!parse_number(a.substr(9), 10, 256, &v) || !v)
                    return fail("card add gen3: bad %s", a.c_str());
                cfg.eb_pages = (u32)v;
            } else if (a.rfind("nand_cache=", 0) == 0) {
                // MiB of the image's NAND pages kept in memory.
                if (!parse_number(a.substr(11), 10, 1ull << 20, &v) || !v)
                    return fail("card add gen3: bad %s", a.c_str());
                // Shifting by 20 turns MiB into bytes: 256 becomes 268435456. The limit above,
                // 2^20 MiB, gives 2^40 bytes, so the shift is done in 64 bits.
                cfg.nand_cache_bytes = (u64)v << 20;
            } else {
                return fail("usage: %s", add_usage);
            }
        }
        std::string why;
        card = ncxcard::gen3_assemble(cfg, &why);
        if (!card) return fail("card add gen3: %s", why.c_str());
    } else if (args.size() >= 3 && args[2] == "gen2") {
        // add_gen2 has already printed its message when it returns nonzero, so the code is passed
        // on without another.
        if (int r = add_gen2(args, &card)) return r;
    } else if (args.size() == 4 && args[2] == "pci") {
        unsigned long long id;
        if (!parse_number(args[3], 0, 0xffff, &id))
            return fail("card add pci: bad device id %s", args[3].c_str());
        // The bare card takes a device id and no options, which is why this branch wants exactly
        // four words while the other two accept any number from three.
        card = std::make_unique<ncxcard::bare_card>(ncxcard::bare_defaults((u16)id));
    } else {
        return fail("usage: %s | card add pci DEVICE_ID", add_usage);
    }
    // Ownership moves to the host here, and card must not be used afterwards. The result is an
    // index when zero or more and an error code when negative.
    int index = ncxcard::host_add(std::move(card));
    if (index < 0) return fail("card add: %s", errno_text(index).c_str());
    printf("card %d: added\n", index);
    return 0;
}

int card_list()
{
    auto cards = ncxcard::host_list();
    if (cards.empty()) printf("cards: none\n");
    // An empty image_dir marks a card without a folder behind it, shown as "in memory".
    for (const auto &c : cards)
        printf("card %d: %s %04x:%04x at %s, image %s\n", c.index, c.kind.c_str(), c.vendor,
               c.device, c.pci_name.c_str(),
               c.image_dir.empty() ? "in memory" : c.image_dir.c_str());
    return 0;
}

int cmd_card(const args_t &args)
{
    if (args.size() >= 2 && args[1] == "add") return card_add(args);
    if (args.size() == 2 && args[1] == "list") return card_list();
    if (args.size() == 3 && args[1] == "remove") {
        unsigned long long n;
        // The INT_MAX limit keeps the cast to int below from changing the index.
        if (!parse_number(args[2], 10, INT_MAX, &n))
            return fail("card remove: bad index %s", args[2].c_str());
        // This runs before the removal is tried, so timed cuts are disarmed even when host_remove
        // then fails, for instance on an index it does not accept.
        disarm_timed_cuts();
        int err = ncxcard::host_remove((int)n);
        if (err) return fail("card remove %llu: %s", n, errno_text(err).c_str());
        printf("card %llu: removed\n", n);
        return 0;
    }
    return fail("usage: %s | card add pci DEVICE_ID | card remove N | card list", add_usage);
}

const command_group cards{{
    {"card",
     "card add gen3 [--image DIR] [dbid=ID] [eb_pages=N] [nand_cache=MIB] | gen2 [device=ID] "
     "[controllers=1|2] [cpld=N] [board_id=N] [dbid=ID] [rtl_rev=N] [--image DIR] | pci ID; "
     "remove N; list",
     "add a card to the PCI bus (from an image folder or in memory), remove one, list them",
     cmd_card},
}};

} // namespace
} // namespace ncx

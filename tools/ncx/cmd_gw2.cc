// The test bench of a second-generation card: its gateway registers read
// and written as the bus would, and its board faults.
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "card/gen2.h"
#include "card/host.h"
#include "commands.h"

namespace ncx
{
namespace
{

// Lets a tester read and write a second-generation card's registers and set its board faults or
// power state. cmd_gw2 finds the card by its host index, handles reboot and power-cycle at once,
// passes faults to gw2_fault, and otherwise parses an optional controller, an offset, a value for
// writes and an optional size. The offset is relative to one controller's window and is turned
// into a BAR 0 address before the access. Arguments are checked in full before the card is
// touched.
constexpr const char *usage =
    "gw2 N read [ctrl=C] OFF [SIZE] | write [ctrl=C] OFF VALUE [SIZE] | reboot | power-cycle | "
    "fault [pg=0|1] [cc_delay=MS] [db_errors=N] [latch=0|1] [reset_error=0|1] [alert=0|1] "
    "[misc=BITS]";

// Board faults, each checked before any is set.
int gw2_fault(ncxcard::gen2_card &card, unsigned long long n, const args_t &args)
{
    struct kv {
        std::string key;
        unsigned long long val;
    };
    // Settings are gathered first and applied in a second loop, so a bad word late in the line
    // leaves the card unchanged.
    std::vector<kv> set;
    for (size_t i = 3; i < args.size(); i++) {
        const std::string &a = args[i];
        size_t eq = a.find('=');
        std::string key = a.substr(0, eq);
        // The limit depends on the key: an hour in milliseconds for cc_delay, 100 for db_errors,
        // 32 bits for misc, and 1 for the on/off switches. An unknown key also gets 1 but is
        // refused below.
        unsigned long long max = key == "cc_delay"    ? 3600000
                                 : key == "db_errors" ? 100
                                 : key == "misc"      ? 0xffffffffull
                                                      : 1;
        unsigned long long v;
        bool known = key == "pg" || key == "cc_delay" || key == "db_errors" || key == "latch" ||
                     key == "reset_error" || key == "alert" || key == "misc";
        // Order matters: without a '=' the key is the whole word, and eq + 1 is not a usable
        // position, so that case is tested before the value is parsed.
        if (eq == std::string::npos || !known || !parse_number(a.substr(eq + 1), 0, max, &v))
            return fail("gw2 fault: bad %s", a.c_str());
        set.push_back({key, v});
    }
    if (set.empty()) return fail("usage: %s", usage);
    // Faults are applied in the order typed, so for a repeated key the last value stands.
    for (const kv &k : set) {
        if (k.key == "pg") card.set_power_good(k.val);
        if (k.key == "cc_delay") card.set_cc_delay_ms(k.val);
        if (k.key == "db_errors") card.set_db_errors((unsigned)k.val);
        // The sense is reversed: latch=1 means a working latch, latch=0 one that fails.
        if (k.key == "latch") card.set_latch_fails(k.val == 0);
        if (k.key == "reset_error") card.set_reset_detect_error(k.val);
        if (k.key == "alert") card.set_power_alert(k.val);
        if (k.key == "misc") card.set_misc_intr(k.val);
    }
    printf("card %llu: faults set\n", n);
    return 0;
}

int cmd_gw2(const args_t &args)
{
    if (args.size() < 3) return fail("usage: %s", usage);
    unsigned long long n = 0;
    if (!parse_number(args[1], 10, INT_MAX, &n))
        return fail("gw2: bad card index %s", args[1].c_str());
    // The cast gives null both when host_card returns null and when the card at that index is of
    // another kind, so one test covers both.
    auto *card = dynamic_cast<ncxcard::gen2_card *>(ncxcard::host_card((int)n));
    if (!card) return fail("gw2: no second-generation card %llu", n);
    const std::string &op = args[2];
    if (op == "reboot" && args.size() == 3) {
        card->reboot();
        printf("card %llu: the next reset report says reboot\n", n);
        return 0;
    }
    if (op == "power-cycle" && args.size() == 3) {
        card->power_off();
        card->power_on();
        printf("card %llu: power cycled\n", n);
        return 0;
    }
    if (op == "fault") return gw2_fault(*card, n, args);
    if (op != "read" && op != "write") return fail("usage: %s", usage);
    size_t i = 3;
    unsigned long long ctrl = 0, off = 0, val = 0, size = 8;
    if (i < args.size() && args[i].rfind("ctrl=", 0) == 0) {
        // Controllers count from zero: a card with two accepts ctrl=0 and ctrl=1.
        if (!parse_number(args[i].substr(5), 10, card->controllers() - 1, &ctrl))
            return fail("gw2: bad %s", args[i].c_str());
        i++;
    }
    // BAR 0 is divided evenly between the controllers. A BAR of 0x20000 bytes and two controllers
    // would give windows of 0x10000, with offsets up to 0xffff.
    u64 window = card->bar0_len() / card->controllers();
    if (i >= args.size() || !parse_number(args[i], 16, window - 1, &off))
        return fail("gw2: an offset below 0x%llx, in hex", (unsigned long long)window);
    i++;
    if (op == "write") {
        if (i >= args.size() || !parse_number(args[i], 16, ~0ull, &val))
            return fail("gw2 write: a value in hex");
        i++;
    }
    // The size is decimal, unlike offset and value, and stays 8 when left out.
    if (i < args.size()) {
        if (!parse_number(args[i], 10, 8, &size) || (size != 4 && size != 8))
            return fail("gw2: size 4 or 8");
        i++;
    }
    // Each accepted word advanced i, so a difference here means extra words. Offset 0xc passes
    // with size 4 but not with the default 8, since 12 % 8 is 4.
    if (i != args.size() || off % size)
        return fail("usage: %s (offsets aligned to the size)", usage);
    u64 at = card->window((unsigned)ctrl) + off;
    if (op == "write") {
        card->mmio_write(0, at, val, (unsigned)size);
        printf("card %llu ctrl %llu 0x%05llx: written 0x%llx\n", n, ctrl, off, val);
    } else {
        printf("card %llu ctrl %llu 0x%05llx: 0x%llx\n", n, ctrl, off,
               (unsigned long long)card->mmio_read(0, at, (unsigned)size));
    }
    return 0;
}

const command_group gw2_commands{{
    {"gw2", usage,
     "a second-generation card's gateway registers (controller C's window, offsets in hex), read "
     "and written as the bus does; reboot makes its next reset report say reboot; power-cycle "
     "turns it off and on (the freeze marker goes); fault sets board faults (power good, the CC "
     "bit's delay from power-on, failing DB configurations, the secondary latch, the reset "
     "report, the power alert, MiscIntrStatus)",
     cmd_gw2},
}};

} // namespace
} // namespace ncx

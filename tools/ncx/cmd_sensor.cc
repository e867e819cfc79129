// A card's temperature and power sensors and its power limit, as the board
// measures them (so an operator can heat a card and watch the driver
// throttle it), and the device monitor's state as the driver shows it.
#include <climits>
#include <cstdio>

#include "card/gen2.h"
#include "card/gen3.h"
#include "card/gen3_i2c.h"
#include "card/host.h"
#include "commands.h"
#include "fmm_client.h"

namespace ncx
{
namespace
{

// Sensor words hold 13 signed bits of 1/16 C: -256 C to +255 C.
constexpr unsigned long long kelvin_min = 17, kelvin_max = 528;
// Power words are units of 3 mW in 16 bits.
constexpr unsigned long long mw_max = 0xFFFFull * 3;

ncxcard::gen3_monitor *monitor_at(const std::string &idx, int *err)
{
    // On failure the result is null and *err holds the status from fail(); on success *err is left
    // alone. The cast also gives null for a card of another kind, so that case ends in the same
    // message as one without a monitor.
    unsigned long long n = 0;
    if (!parse_number(idx, 10, INT_MAX, &n)) {
        *err = fail("sensor: bad card index %s", idx.c_str());
        return nullptr;
    }
    auto *card = dynamic_cast<ncxcard::gen3_card *>(ncxcard::host_card((int)n));
    ncxcard::gen3_monitor *mon = card ? ncxcard::gen3_i2c(*card) : nullptr;
    if (!mon) *err = fail("sensor: no card %s with sensors", idx.c_str());
    return mon;
}

// A second-generation card: its monitor holds the readings.
ncxcard::gen2_card *gen2_at(const std::string &idx)
{
    // Fails without a message, because cmd_sensor() then tries monitor_at(), which reports a bad
    // index or an unusable card. A message here would also appear for each third-generation card.
    unsigned long long n = 0;
    if (!parse_number(idx, 10, INT_MAX, &n)) return nullptr;
    return dynamic_cast<ncxcard::gen2_card *>(ncxcard::host_card((int)n));
}

void show2(const std::string &idx, const ncxcard::gen2_card &c)
{
    unsigned k = c.temperature_k();
    printf("card %s: temperature %u K (%.1f C)\n", idx.c_str(), k, (double)k - 273);
    printf("card %s: power %u mW\n", idx.c_str(), c.power_mw());
    printf("card %s: power limit %u mW\n", idx.c_str(), c.power_limit_mw());
}

void show(const std::string &idx, const ncxcard::gen3_monitor &mon)
{
    // The FPGA sensor of controller 0 stands for the board.
    int sixteenths = (s16)mon.raw(ncxcard::gen3_monitor::FPGA_TEMP0) >> 3;
    // The cast keeps the sign and the shift drops the three low bits, leaving sixteenths of a
    // degree: 0x1900 is 6400, then 800, so 50.0 C or 323 K, and 0xff80 gives -1.0 C.
    double c = sixteenths / 16.0;
    printf("card %s: temperature %.0f K (%.1f C)\n", idx.c_str(), c + 273, c);
    printf("card %s: power %u mW\n", idx.c_str(), mon.raw(ncxcard::gen3_monitor::POWER) * 3u);
    printf("card %s: power limit %u mW\n", idx.c_str(), mon.power_limit_mw());
}

int cmd_sensor(const args_t &args)
{
    const char *usage = "usage: sensor show N | set N [temp=KELVIN] [power=MW] [limit=MW] | "
                        "dm FEATURE";
    // This form takes a feature name and not a card index, and gets its text through fmm_read(),
    // so it is handled before the card lookup.
    if (args.size() == 3 && args[1] == "dm") {
        std::string text;
        int r = fmm_read(args[2], "dm", &text);
        if (r < 0) return fail("sensor dm %s: %s", args[2].c_str(), errno_text(r).c_str());
        fputs(text.c_str(), stdout);
        return 0;
    }
    if (args.size() < 3 || (args[1] != "show" && args[1] != "set")) return fail("%s", usage);
    int err = 1;
    // The second-generation lookup goes first; monitor_at() runs only if that finds nothing, and
    // sets err whenever it returns null. Past the check below, exactly one of g2 and mon is set.
    ncxcard::gen2_card *g2 = gen2_at(args[2]);
    ncxcard::gen3_monitor *mon = g2 ? nullptr : monitor_at(args[2], &err);
    if (!mon && !g2) return err;
    if (args[1] == "show") {
        if (args.size() != 3) return fail("%s", usage);
        if (g2)
            show2(args[2], *g2);
        else
            show(args[2], *mon);
        return 0;
    }
    // The highest power is 16 bits of the unit that the kind of card counts in: for mw_max, 65535
    // * 3 = 196605 mW.
    const unsigned long long power_max = g2 ? 0xFFFFull * ncxcard::gen2_card::mw_per_unit : mw_max;
    if (args.size() == 3) return fail("%s", usage);
    // Check every setting before changing any.
    struct setting {
        // The flags are separate because 0 is within the range for power and limit and can't also
        // mean not given.
        unsigned long long temp = 0, power = 0, limit = 0;
        bool has_temp = false, has_power = false, has_limit = false;
    } s;
    for (size_t i = 3; i < args.size(); i++) {
        const std::string &a = args[i];
        size_t eq = a.find('=');
        // Without an = sign, substr(0, npos) makes the whole word the key and val is empty. An
        // unknown key leaves ok false; a key given twice keeps the last value.
        std::string key = a.substr(0, eq), val = eq == std::string::npos ? "" : a.substr(eq + 1);
        bool ok = false;
        if (key == "temp") {
            ok = parse_number(val, 10, kelvin_max, &s.temp) && s.temp >= kelvin_min;
            s.has_temp = true;
        } else if (key == "power") {
            ok = parse_number(val, 10, power_max, &s.power);
            s.has_power = true;
        } else if (key == "limit") {
            ok = parse_number(val, 10, power_max, &s.limit);
            s.has_limit = true;
        }
        if (!ok)
            return fail("sensor set: bad setting %s (temp=%llu-%llu kelvin, power=MW, limit=MW "
                        "up to %llu)",
                        a.c_str(), kelvin_min, kelvin_max, power_max);
    }
    if (g2) {
        if (s.has_temp) g2->set_temperature_k((unsigned)s.temp);
        if (s.has_power) g2->set_power_mw((unsigned)s.power);
        if (s.has_limit) g2->set_power_limit_mw((unsigned)s.limit);
        show2(args[2], *g2);
        return 0;
    }
    if (s.has_temp) mon->set_temperature_k((int)s.temp);
    if (s.has_power) mon->set_power_mw((unsigned)s.power);
    if (s.has_limit) mon->set_power_limit_mw((unsigned)s.limit);
    // Prints the values as read back. Power is shown as a raw word times 3 mW, so a setting of
    // 1000 can't appear exactly.
    show(args[2], *mon);
    return 0;
}

const command_group sensor_commands{{
    {"sensor", "sensor show N | set N [temp=KELVIN] [power=MW] [limit=MW] | dm FEATURE",
     "card N's board sensors: temperature (kelvin), power draw and the power limit its power "
     "controller holds, shown or set as the board would measure them; dm shows the device "
     "monitor's state (register \"dm\" of a drive's scheduler feature)",
     cmd_sensor},
}};

} // namespace
} // namespace ncx

/*
 * Reads the card's temperature, voltage, power and current and converts them to Kelvin, mV, mW and
 * mA; it also reads secondary PCIe config space and compares a register across 16 slots. A card
 * temperature is the hottest of its controllers, each read over I2C or from a controller register
 * depending on the card family. I2C monitor reads go through controller 0, and scales and limits
 * come from port_gen.api. Until sensors_ready is set, the sensor readers answer 0 C or 0 instead
 * of touching the hardware. Negative results are errors.
 */
#include "tsr_sensors.h"

#include <climits>
#include <cstring>

#include "fmm_log.h"
#include "osprin_regs.h"
#include "port_gen.h"
#include "port_periph.h"
#include "tsr_i2c.h"

namespace NCX_NS
{

namespace
{
port_controller *monitor_ctl(port_card *card)
{
    return &card->controllers[0];
}

// Monitor readings average over this many samples (the register is
// writable: below 1 is the generation's case). An older gateway has no
// such register: its factor is 0.
s64 sampling_factor(port_card *card)
{
    if (!card_current_family(card)) return 0;
    ncxcommon::proc_reg *set = card_regs(card)->pseudo_regs;
    return set ? (s64)READ_ONCE(set[PR_GW_I2C_SF].value) : I2C_SAMPLING_FACTOR_DEFAULT;
}

// How many monitor samples a power or current reading averages; 0: none.
s64 samples(port_card *card)
{
    // The factor is read once per measurement, so the loop count and the divisor in the callers
    // agree even if the register is written meanwhile.
    const s64 n = sampling_factor(card);
    if (n >= 1) return n;
    return port_gen.api->low_factor_reads_zero ? 0 : 1;
}

// Slot in temp_raw for a sensor's first raw sample. Other registers share slot 4, so the array
// needs at least five entries.
u32 raw_slot(u32 reg)
{
    switch (reg) {
    case I2C_REG_FPGA_TEMP0:
        return 0;
    case I2C_REG_FPGA_TEMP1:
        return 1;
    case I2C_REG_PCB_TEMP0:
        return 2;
    case I2C_REG_PCB_TEMP1:
        return 3;
    default:
        return 4;
    }
}

// One I2C temperature sensor: a plausible first sample is taken as it is;
// otherwise the median of five accepted samples out of 20 more reads.
int read_temperature_sensor(port_controller *ctl, u32 reg)
{
    port_card *card = ctl->card;
    port_card_periph *p = card_periph(card);
    if (!p->sensors_ready) return KELVIN_0C;
    const port_api_generation *api = port_gen.api;

    int sorted[5];
    int accepted = 0;
    for (int i = 0; i <= 20; i++) {
        u16 w;
        p->temp_reads++;
        if (tsr_i2c_reg_read(monitor_ctl(card), reg, &w)) {
            p->temp_read_errors++;
            return -1;
        }
        if (i == 0) p->temp_raw[raw_slot(reg)] = w;
        // The low three bits are dropped and the rest rounded to whole degrees: 0x1900 is 6400,
        // shifted to 800 sixteenths, and (800 + 8) / 16 = 50 C.
        int t = (s16)w >> 3; // 1/16 C in bits 3-15
        int c = (t + 8) / 16;
        bool in_range = c >= api->temp_low_c && c <= 100;
        // A first sample above 357 K is not believed on its own, even when it is in range; it has
        // to be confirmed by the median.
        if (i == 0 && !(w & 3) && in_range && c + KELVIN_0C <= 357) return c + KELVIN_0C;
        // A rejected sample counts under one cause only, with bit 0 tested first. A usable first
        // sample that the generation keeps out of the median is not counted at all.
        if (w & 1) {
            p->temp_status0++;
        } else if (w & 2) {
            p->temp_status1++;
        } else if (!in_range) {
            p->temp_range++;
        } else if (i > 0 || api->first_sample_in_median) {
            // Insertion keeps the samples sorted, so the fifth one completes the median. 330, 300,
            // 331, 329, 330 becomes 300, 329, 330, 330, 331 and yields 330; the stray 300 has no
            // effect.
            int k = c + KELVIN_0C;
            int j = accepted++;
            for (; j > 0 && sorted[j - 1] > k; j--)
                sorted[j] = sorted[j - 1];
            sorted[j] = k;
            if (accepted == 5) return sorted[2];
        }
    }
    p->temp_failed++;
    return -EINVAL;
}
} // namespace

int fc_fpgatemperature_read_v2(port_controller *ctl)
{
    return read_temperature_sensor(ctl, ctl->index == 0 ? I2C_REG_FPGA_TEMP0 : I2C_REG_FPGA_TEMP1);
}

int fc_pcbtemperature_read_v2(port_controller *ctl)
{
    return read_temperature_sensor(ctl, ctl->index == 0 ? I2C_REG_PCB_TEMP0 : I2C_REG_PCB_TEMP1);
}

// Converts the 16-bit register value at 504/65536 K per count and adds the controller's
// calibration: 0x8000 gives 252 plus temp_calib. 0xFFFF is taken as a failed read.
int fc_temperature_read_pardix(port_controller *ctl)
{
    if (!card_periph(ctl->card)->sensors_ready) return KELVIN_0C;
    u32 v = (u32)fc_reg_read(ctl, CR_TEMPERATUREREAD) & 0xFFFF;
    if (v == 0xFFFF) return -EINVAL;
    return ctl_periph(ctl)->temp_calib + (int)((v * 504) >> 16);
}

int fc_temperature_read(port_controller *ctl)
{
    if (card_regs(ctl->card)->current_family) return fc_fpgatemperature_read_v2(ctl);
    return fc_temperature_read_pardix(ctl);
}

// Returns the hottest controller in controller_mask. The first failing controller ends the scan
// with its error, and an empty mask returns INT_MIN, which callers also see as negative.
int gw_temperature_read(port_card *card)
{
    port_card_periph *p = card_periph(card);
    int best = INT_MIN;
    for (int c = 0; c < PORT_MAX_CONTROLLERS; c++) {
        if (!(p->controller_mask & (1u << c))) continue;
        int k = fc_temperature_read(&card->controllers[c]);
        if (k < 0) return k;
        if (k > best) best = k;
    }
    return best;
}

void gw_seq_printf_temperature(seq_file *m, const char *label, int kelvin)
{
    seq_puts(m, label);
    if (kelvin < 0)
        seq_printf(m, " = error (rc=%d)\n", kelvin);
    else
        seq_printf(m, " = %d C\n", kelvin - KELVIN_0C);
}

int gw_read_voltage_mV(port_card *card)
{
    if (!card_periph(card)->sensors_ready) return 0;
    u16 v;
    if (tsr_i2c_reg_read(monitor_ctl(card), I2C_REG_VOLTAGE, &v)) return -1;
    // The low three bits are dropped and each remaining count is 4 mV: 24000 / 8 * 4 = 12000 mV.
    return (v / 8) * 4;
}

// Averages n samples, scaled by the unit for the board revision. One failed read drops the whole
// measurement with -1, while 0 can also mean that the sensors are not ready or that no samples are
// configured.
int gw_read_power_mW(port_card *card)
{
    port_card_periph *p = card_periph(card);
    if (!p->sensors_ready) return 0;
    const s64 n = samples(card);
    if (!n) return 0;
    const u64 unit = port_gen.api->power_unit_mw[p->revE ? 1 : 0];
    u64 sum = 0;
    for (s64 i = 0; i < n; i++) {
        u16 v;
        if (tsr_i2c_reg_read(monitor_ctl(card), I2C_REG_POWER, &v)) return -1;
        sum += (u64)v * unit;
    }
    // Adding half the divisor rounds to the nearest: a sum of 10 over 4 samples gives 12 / 4 = 3.
    return (int)((sum + (u64)n / 2) / (u64)n);
}

int gw_read_current_mA(port_card *card)
{
    port_card_periph *p = card_periph(card);
    if (!p->sensors_ready) return 0;
    const s64 n = samples(card);
    if (!n) return 0;
    const port_api_generation *api = port_gen.api;
    const u64 num = api->current_num[p->revE ? 1 : 0], den = api->current_den[p->revE ? 1 : 0];
    u64 sum = 0;
    for (s64 i = 0; i < n; i++) {
        u16 v;
        // A value with the top bit set is treated like a failed read.
        if (tsr_i2c_reg_read(monitor_ctl(card), I2C_REG_CURRENT, &v) || (v & 0x8000)) return -1;
        sum += (u64)v * num / den;
    }
    // The sum is in tenths of a mA, and both divisions round. A sum of 1234 over 4 samples gives
    // 1239 / 10 = 123, then 125 / 4 = 31 mA.
    u64 s = (sum + 5) / 10;
    return (int)((s + (u64)n / 2) / (u64)n);
}

int read_secondary_pcie_config_dword(port_card *card, u32 offset, u32 *out)
{
    // Callers use the value whatever the result; nothing read reads as 0.
    *out = 0;
    const port_api_generation *api = port_gen.api;
    // This early return looks like success with a value of 0.
    if (api->secondary_read_needs_sensors && !card_periph(card)->sensors_ready) return 0;
    port_controller *ctl = card_regs(card)->first_controller;
    if (!ctl) ctl = &card->controllers[0];

    // The offset goes in bits 8-19, above the command byte: offset 0x10 writes 0x100D.
    fc_reg_write(ctl, CR_SECONDARYPCIECTRL, ((u64)(offset & 0xFFF) << 8) | 0xD);
    u64 latch = 0;
    // Polls bit 0 up to 101 times with a 1 ms busy wait between reads, so a failing read holds the
    // CPU for about 100 ms.
    for (int waits = 0;; waits++) {
        latch = fc_reg_read(ctl, CR_LATCHCOMPLETION);
        if (latch & 1) {
            *out = (u32)fc_reg_read(ctl, CR_SECONDARYPCIRDATA);
            return 0;
        }
        if (waits == 100) break;
        PORT_WARN_ONCE_IN_IRQ(card->dbg, "secondary config poll in interrupt context");
        mdelay(1);
    }
    FMM_INFO(card->dbg, "Drive '%s' secondary config read failed. status=%s%llx\n", card->name,
             api->latch_status_prefix, (unsigned long long)latch);
    return -ENOENT;
}

// Reads the aligned dword and shifts the word down: offset 6 reads the dword at 4 and shifts by
// 16. The word must not cross a dword boundary.
int read_secondary_pcie_config_word(port_card *card, u32 offset, u16 *out)
{
    u32 v;
    int rc = read_secondary_pcie_config_dword(card, offset & 0xFFFC, &v);
    *out = (u16)(v >> (8 * (offset % 4)));
    return rc;
}

int read_secondary_pcie_config_byte(port_card *card, u32 offset, u8 *out)
{
    u32 v;
    int rc = read_secondary_pcie_config_dword(card, offset & 0xFFFC, &v);
    *out = (u8)(v >> (8 * (offset % 4)));
    return rc;
}

// Returns a mask with bit n set when slot n matches. With exact the values must be equal;
// otherwise the bits of expected must be set, so an expected value of 0 matches every slot.
// write_first writes the value before reading it back.
u64 verify_got_val(port_controller *ctl, u32 addr, u32 expected, int write_first, int exact,
                   u64 mask, u32 values[16])
{
    if (write_first) directwrite_common(ctl, 0, addr, expected, mask);
    u32 got[16] = {};
    direct_read_all(ctl, addr, mask, got);
    u64 match = 0;
    for (int n = 0; n < 16; n++)
        if (exact ? got[n] == expected : (got[n] & expected) == expected) match |= 1ull << n;
    // On cards with this capability a match in slot n also counts for n + 1 and n + 2: 0b001
    // becomes 0b111. The copied values are not changed by this.
    if (card_regs(ctl->card)->capability_mask & verify_widen_bit(ctl->card))
        match |= (match << 1) | (match << 2);
    if (values) memcpy(values, got, sizeof(got));
    return match;
}

} // namespace NCX_NS

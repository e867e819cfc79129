// The static DU maps of the known package configurations (six slices per
// controller). Rows are built from runs: a run is one subchannel and die
// over a range of channels (outer) and slices 0 to 5 (inner).
#include <vector>

#include "sch_zone.h"

namespace ncxv3
{

namespace
{
// Builds the fixed column tables once and hands out read-only pointers to them. For each table the
// constructor points `t` at it, `head` sets its shape, `run` queues columns, `cut` deals them into
// consecutive DUs and `wrgrp` lists the DUs of a write group. The order of the runs decides which
// DU and column index a subchannel gets, so reordering them changes the map.
struct builder {
    dumap_table *t;
    std::vector<dumap_col> cols;

    void run(u32 sub, u32 die, u32 ch_a, u32 ch_b, u32 sl_a = 0, u32 sl_b = 5)
    {
        for (u32 ch = ch_a; ch <= ch_b; ch++)
            for (u32 sl = sl_a; sl <= sl_b; sl++)
                cols.push_back({sl, ch, sub, die});
    }
    // Cuts the collected columns into DUs from `first` on.
    void cut(u32 first)
    {
        // Queued column i goes to DU first + i / 8, place i % 8: with `first` 4, column 17 becomes
        // DU 6, place 1.
        for (size_t i = 0; i < cols.size(); i++)
            t->du[first + i / 8][i % 8] = cols[i];
        // Without this the next cut would deal the same columns again.
        cols.clear();
    }
    void wrgrp(u32 g, std::initializer_list<u32> dus)
    {
        u32 n = 0;
        for (u32 d : dus)
            t->wrgrp_du[g][n++] = d;
        t->wrgrp_cnt[g] = n;
    }
};

void head(dumap_table *t, const char *name, u32 major, u32 channels, u32 dp, u32 wow, u32 dus,
          u32 wrgrps)
{
    snprintf(t->name, sizeof(t->name), "%s", name);
    t->major = major;
    t->minor = 0;
    t->zones = 1;
    t->cols_per_du = 8;
    t->slices = 6;
    t->channels = channels;
    t->dual_plane = dp;
    t->wow = wow;
    t->num_dus = dus;
    t->num_wrgrps = wrgrps;
}

// DUs 0 to 8 of the three-channel dual-plane tables, for one die.
void wrg4_dus(builder &b, u32 die, u32 first)
{
    // Two runs of two channels and six slices give 24 columns, exactly three DUs.
    b.run(0, die, 0, 1);
    b.run(1, die, 0, 1);
    b.cut(first + 0);
    b.run(2, die, 0, 1);
    b.run(3, die, 0, 1);
    b.cut(first + 4);
    // Channel 2 gives six columns per subchannel, so subchannel 3 is split two slices at a time to
    // fill DUs 3, 7 and 8.
    b.run(0, die, 2, 2);
    b.run(3, die, 2, 2, 0, 1);
    b.cut(first + 3);
    b.run(1, die, 2, 2);
    b.run(3, die, 2, 2, 2, 3);
    b.cut(first + 7);
    b.run(2, die, 2, 2);
    b.run(3, die, 2, 2, 4, 5);
    b.cut(first + 8);
}

struct tables {
    dumap_table t[NDM_DUMAPS] = {};
    tables()
    {
        builder b{};

        b.t = &t[0];
        head(b.t, "18pkg_sl6_bi8_dp_wrg4", 1, 3, 1, 0, 9, 4);
        wrg4_dus(b, 0, 0);
        b.wrgrp(0, {0, 4});
        b.wrgrp(1, {1, 5});
        b.wrgrp(2, {2, 6});
        b.wrgrp(3, {3, 7, 8});

        b.t = &t[1];
        head(b.t, "18pkg_sl6_bi8_dp_wow_wrg4", 1, 3, 1, 1, 18, 4);
        wrg4_dus(b, 0, 0);
        wrg4_dus(b, 1, 9);
        b.wrgrp(0, {0, 4, 9, 13});
        b.wrgrp(1, {1, 5, 10, 14});
        b.wrgrp(2, {2, 6, 11, 15});
        b.wrgrp(3, {3, 7, 8, 12, 16, 17});

        b.t = &t[2];
        head(b.t, "18pkg_sl6_bi8_wow", 2, 3, 0, 1, 18, 9);
        for (u32 die = 0; die < 2; die++)
            for (u32 sub = 0; sub < 4; sub++)
                b.run(sub, die, 0, 2);
        b.cut(0);
        // The first 72 columns are die 0, so DU k pairs with the same place on die 1.
        for (u32 k = 0; k < 9; k++)
            b.wrgrp(k, {k, k + 9});

        b.t = &t[3];
        head(b.t, "24pkg_sl6_bi8_dp_wow", 4, 4, 1, 1, 24, 6);
        // Each pair is subchannel and die, and each run fills three DUs.
        const u32 runs[8][2] = {{0, 0}, {2, 0}, {0, 1}, {2, 1}, {1, 0}, {3, 0}, {1, 1}, {3, 1}};
        for (auto &r : runs)
            b.run(r[0], r[1], 0, 3);
        b.cut(0);
        for (u32 k = 0; k < 6; k++)
            b.wrgrp(k, {k, k + 6, k + 12, k + 18});
    }
};
} // namespace

const dumap_table *ndm_dumap(unsigned i)
{
    static const tables all;
    return i < NDM_DUMAPS ? &all.t[i] : nullptr;
}

} // namespace ncxv3

// Write amplification of uniform random overwrite under the collector's
// victim rule (the passive segment with the most invalid blocks, ties to
// the lower erase count, then the lower segment), at two spare ratios,
// beside the greedy model's figures (spare as a share of the user capacity:
// flash = user capacity x (1 + spare)). A model of the rule: the relocation
// path on the card is not built yet, so the segments here are arrays.
//
//   bench_ftl_gc [segments] [blocks per segment] [capacities to overwrite]
//                [spare]  (one ratio, e.g. a card run's, instead of the two)
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

namespace
{
struct model {
    unsigned segs, bps;
    unsigned long long lbns;
    std::vector<long long> map;   // lbn -> block, -1 none
    std::vector<long long> owner; // block -> lbn, -1 invalid
    std::vector<unsigned> valid, ec;
    std::vector<unsigned> free_segs;
    std::vector<bool> passive;
    unsigned active = 0, pos = 0;
    unsigned long long host = 0, moved = 0;

    model(unsigned s, unsigned b, double spare)
        : segs(s), bps(b), lbns((unsigned long long)((double)s * b / (1.0 + spare))), map(lbns, -1),
          owner((size_t)s * b, -1), valid(s, 0), ec(s, 0), passive(s, false)
    {
        for (unsigned i = s; i-- > 1;)
            free_segs.push_back(i);
        active = 0;
    }
    void place(unsigned long long lbn)
    {
        if (pos == bps) {
            passive[active] = true;
            active = free_segs.back();
            free_segs.pop_back();
            pos = 0;
        }
        const long long blk = (long long)active * bps + pos++;
        if (map[lbn] >= 0) {
            owner[(size_t)map[lbn]] = -1;
            valid[(size_t)map[lbn] / bps]--;
        }
        map[lbn] = blk;
        owner[(size_t)blk] = (long long)lbn;
        valid[active]++;
    }
    // The victim: most invalid (fewest valid), then lower erase count, then
    // lower segment.
    void collect()
    {
        while (free_segs.size() < 2) {
            int best = -1;
            for (unsigned i = 0; i < segs; i++) {
                if (!passive[i]) continue;
                if (best < 0 || valid[i] < valid[(unsigned)best] ||
                    (valid[i] == valid[(unsigned)best] && ec[i] < ec[(unsigned)best]))
                    best = (int)i;
            }
            const unsigned v = (unsigned)best;
            passive[v] = false;
            for (unsigned b = 0; b < bps; b++) {
                const long long lbn = owner[(size_t)v * bps + b];
                if (lbn < 0) continue;
                place((unsigned long long)lbn);
                moved++;
            }
            ec[v]++;
            free_segs.insert(free_segs.begin(), v);
        }
    }
    void write(unsigned long long lbn)
    {
        collect();
        place(lbn);
        host++;
    }
};

double run(unsigned segs, unsigned bps, double spare, double times)
{
    model m(segs, bps, spare);
    std::mt19937_64 rng(42);
    for (unsigned long long l = 0; l < m.lbns; l++)
        m.write(l);
    std::uniform_int_distribution<unsigned long long> pick(0, m.lbns - 1);
    const auto n = (unsigned long long)(times * (double)m.lbns);
    for (unsigned long long i = 0; i < n; i++)
        m.write(pick(rng)); // warm up to the steady state
    m.host = m.moved = 0;
    for (unsigned long long i = 0; i < n; i++)
        m.write(pick(rng));
    return (double)(m.host + m.moved) / (double)m.host;
}
} // namespace

int main(int argc, char **argv)
{
    const unsigned segs = argc > 1 ? (unsigned)atoi(argv[1]) : 512;
    const unsigned bps = argc > 2 ? (unsigned)atoi(argv[2]) : 128;
    const double times = argc > 3 ? atof(argv[3]) : 4.0;
    const struct {
        double spare, greedy;
    } rows[] = {{0.30, 2.36}, {0.10, 5.68}};
    printf("segments %u, blocks per segment %u, %.1f capacities overwritten\n", segs, bps, times);
    if (argc > 4) {
        const double spare = atof(argv[4]);
        printf("spare %.0f %%: write amplification %.2f\n", spare * 100,
               run(segs, bps, spare, times));
        return 0;
    }
    for (const auto &r : rows)
        printf("spare %2.0f %%: write amplification %.2f (greedy model %.2f)\n", r.spare * 100,
               run(segs, bps, r.spare, times), r.greedy);
    return 0;
}

// A card's NAND: counters, faults, timing and power cuts.
#include <chrono>
#include <condition_variable>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "card/gen2.h"
#include "card/gen3.h"
#include "card/gen3_assembly.h"
#include "card/gen3_engine.h"
#include "card/gen3_layout.h"
#include "card/host.h"
#include "card/nand_array.h"
#include "commands.h"
#include "plat/clock.h"

namespace ncx
{
namespace
{

// The faults set through this program and not cleared since, per array: the
// array takes a clear of any id, so one it never had is refused here. (A
// fault that fired once and went stays listed until it is cleared.)
std::set<int> &faults_of(const ncxcard::nand_array &nand)
{
    // The first lookup of an array makes an empty set, and std::map leaves its elements where they
    // are as others are added, so the returned reference stays good while further arrays get
    // entries. nand_fault_set() adds ids; the clear branches of cmd_nand() take them out.
    static std::map<const ncxcard::nand_array *, std::set<int>> live;
    return live[&nand];
}

// Timed cuts still to come. Their threads sleep apart from the card, so a
// host taking its cards down disarms them first: a cut that came in the
// card's destructor locked the engine's freed mutex and aborted ncx.
struct timed_cuts {
    // Guards both flags below. The condition variable serves two directions: disarming wakes the
    // sleepers, and a finished card-only cut wakes the disarmer.
    std::mutex mu;
    std::condition_variable cv;
    // Nothing sets it back to false once disarm_timed_cuts() has raised it.
    bool disarmed = false;
    // True from the moment a sleeper commits to its cut. A card-only cut clears it when done; a
    // host-wide cut leaves it true, since the process is meant to end there.
    bool firing = false;
};

timed_cuts &armed_cuts()
{
    // Never destroyed: a detached sleeper may still wait on it at exit.
    static timed_cuts *t = new timed_cuts;
    return *t;
}

// Parses into an unsigned long long first because parse_number() takes a pointer to that type.
// *out is written only on success, so a caller's default survives a refused value.
bool parse_u64(const std::string &s, u64 max, u64 *out)
{
    unsigned long long v = 0;
    if (!parse_number(s, 0, max, &v)) return false;
    *out = v;
    return true;
}

// Accepts one number or A-B: "5" gives lo = hi = 5, "4-7" gives 4 and 7, and "7-4" is refused.
// Both outputs are written only once the whole text has passed, so a bad second half leaves no
// half-set range behind.
bool parse_range(const std::string &s, u32 *lo, u32 *hi)
{
    // Splits at the first dash. The 0xffffffff limit on each part is what makes the narrowing to
    // u32 lossless.
    size_t dash = s.find('-');
    u64 a = 0, b = 0;
    if (dash == std::string::npos) {
        if (!parse_u64(s, 0xffffffffu, &a)) return false;
        *lo = *hi = (u32)a;
        return true;
    }
    if (!parse_u64(s.substr(0, dash), 0xffffffffu, &a) ||
        !parse_u64(s.substr(dash + 1), 0xffffffffu, &b) || a > b)
        return false;
    *lo = (u32)a;
    *hi = (u32)b;
    return true;
}

// A card with a NAND array: third or second generation.
ncxcard::pci_card *nand_card_at(const std::string &idx, int *err)
{
    unsigned long long n = 0;
    if (!parse_number(idx, 10, INT_MAX, &n)) {
        *err = fail("nand: bad card index %s", idx.c_str());
        return nullptr;
    }
    // The INT_MAX limit above keeps this cast exact. A null card needs no test of its own:
    // dynamic_cast of a null pointer gives null, so it ends in the "no card" error below. On
    // success *err is left alone.
    ncxcard::pci_card *card = ncxcard::host_card((int)n);
    if (!dynamic_cast<ncxcard::gen3_card *>(card) && !dynamic_cast<ncxcard::gen2_card *>(card)) {
        *err = fail("nand: no card %s with NAND", idx.c_str());
        return nullptr;
    }
    return card;
}

struct named_result {
    const char *name;
    ncxcard::nand_result r;
};
// The words the RESULT argument of `nand fault` may take. "slow" maps to ok, so the operation is
// not reported as failed; the delay is given separately with latency=. A word added here also
// belongs in the error text of nand_fault_set(), which lists them by hand.
const named_result results[] = {
    {"program-fail", ncxcard::nand_result::program_failed},
    {"erase-fail", ncxcard::nand_result::erase_failed},
    {"corrected", ncxcard::nand_result::corrected},
    {"uncorrectable", ncxcard::nand_result::uncorrectable},
    {"timeout", ncxcard::nand_result::timeout},
    {"slow", ncxcard::nand_result::ok},
    {"hang", ncxcard::nand_result::hang},
};

// Takes the card as well as the array because the last rows depend on the generation, which is
// found by dynamic_cast. nand_timing_set() also ends here, so a change of timing is answered with
// the full listing.
int nand_show(ncxcard::pci_card &any, ncxcard::nand_array &nand)
{
    auto c = nand.counters();
    auto t = nand.timing();
    printf("power: %s\n", nand.powered() ? "on" : "cut");
    printf("reads: %" PRIu64 "\n", c.reads);
    printf("programs: %" PRIu64 "\n", c.programs);
    printf("erases: %" PRIu64 "\n", c.erases);
    printf("bytes read: %" PRIu64 "\n", c.bytes_read);
    printf("bytes programmed: %" PRIu64 "\n", c.bytes_programmed);
    printf("factory bad blocks: %" PRIu64 "\n", c.factory_bad);
    printf("grown bad blocks: %" PRIu64 "\n", c.grown_bad);
    printf("faults fired: %" PRIu64 "\n", c.faults_fired);
    printf("model errors: %" PRIu64 "\n", c.model_errors);
    printf("dead die operations: %" PRIu64 "\n", c.dead_die);
    // Each with its target (card-wide slice, channel, subchannel).
    auto *g3 = dynamic_cast<ncxcard::gen3_card *>(&any);
    std::string dead;
    for (u32 d = 0; d < nand.geometry().dies; d++) {
        if (!nand.die_dead(d)) continue;
        char b[96];
        // Dies are numbered across all channels of the card first, then by subchannel. With nch =
        // 8 and ch = 4, die 13 has 13 % 8 = 5, hence slice 5 / 4 = 1 and channel 5 % 4 = 1, and
        // subchannel 13 / 8 = 1. A channel count of zero is taken as 1, as it is used as a
        // divisor.
        const u32 nch = nand.geometry().channels ? nand.geometry().channels : 1;
        const u32 ch = g3 ? (g3->layout().channels ? g3->layout().channels : 1) : 4;
        snprintf(b, sizeof(b), "%s%u (slice %u channel %u subchannel %u)", dead.empty() ? "" : ", ",
                 d, d % nch / ch, d % nch % ch, d / nch);
        dead += b;
    }
    printf("dead dies: %s\n", dead.empty() ? "none" : dead.c_str());
    printf("timing: read %" PRIu64 " ns, program %" PRIu64 " ns, erase %" PRIu64
           " ns, transfer %" PRIu64 " ns/KiB\n",
           t.read_ns, t.program_ns, t.erase_ns, t.transfer_ns_per_kib);
    if (auto *g2 = dynamic_cast<ncxcard::gen2_card *>(&any)) {
        auto ec = g2->engine_counters();
        const std::pair<const char *, u64> rows[] = {
            {"entries", ec.entries},          {"entries refused", ec.refused},
            {"responses counted", ec.counted}, {"errors posted", ec.error_entries},
            {"forced entries", ec.forced_entries}, {"alternates used", ec.alt_used}};
        for (const auto &[name, v] : rows)
            printf("%s: %" PRIu64 "\n", name, v);
    }
    // Two nulls are possible here: the card is not third generation, or it is but has no engine to
    // ask. Either way these rows are left out.
    if (ncxcard::gen3_engine *e = g3 ? ncxcard::gen3_engine_of(*g3) : nullptr) {
        auto ec = e->counters();
        printf("superbuffers: %" PRIu64 "\n", ec.superbuffers);
        printf("errors posted: %" PRIu64 "\n", ec.errors_posted);
        printf("interrupts: %" PRIu64 "\n", ec.interrupts);
        printf("engine model errors: %" PRIu64 "\n", ec.model_errors);
    }
    return 0;
}

// nand fault N OP RESULT [die=D] [blocks=A-B] [pages=A-B] [once|always|every=K] [latency=US]
int nand_fault_set(ncxcard::nand_array &nand, const args_t &args)
{
    if (args.size() < 5)
        return fail("usage: nand fault N read|program|erase RESULT [die=D] [blocks=A-B] "
                    "[pages=A-B] [once|always|every=K] [latency=US]");
    ncxcard::nand_fault f;
    if (args[3] == "read")
        f.op = ncxcard::nand_op::read;
    else if (args[3] == "program")
        f.op = ncxcard::nand_op::program;
    else if (args[3] == "erase")
        f.op = ncxcard::nand_op::erase;
    else
        return fail("nand fault: bad operation %s", args[3].c_str());
    // The name must match an entry of results exactly; f.result is not used unless one did.
    bool found = false;
    for (const auto &r : results)
        if (args[4] == r.name) {
            f.result = r.r;
            found = true;
        }
    if (!found)
        return fail("nand fault: bad result %s (program-fail, erase-fail, corrected, "
                    "uncorrectable, timeout, slow, hang)",
                    args[4].c_str());
    // Options come in any order, and a later one overrides an earlier one of its kind. Each branch
    // tests the prefix and the value together, so a known option with a bad value, such as every=0
    // or a die past the last, drops through to "bad argument". The range branches have empty
    // bodies because parse_range() has already stored the result. latency= is in microseconds, at
    // most 3600 * 1000000 (one hour), and is kept in nanoseconds: 50 becomes 50000.
    for (size_t i = 5; i < args.size(); i++) {
        const std::string &a = args[i];
        u64 v = 0;
        if (a == "once")
            f.mode = ncxcard::nand_fault::when::once;
        else if (a == "always")
            f.mode = ncxcard::nand_fault::when::always;
        else if (a.rfind("every=", 0) == 0 && parse_u64(a.substr(6), 0xffffffffu, &v) && v) {
            // K is known to be nonzero here, as the condition ends in && v.
            f.mode = ncxcard::nand_fault::when::every_nth;
            f.nth = (u32)v;
        } else if (a.rfind("die=", 0) == 0 && parse_u64(a.substr(4), nand.geometry().dies - 1, &v))
            f.die = (int)v;
        else if (a.rfind("blocks=", 0) == 0 &&
                 parse_range(a.substr(7), &f.first_block, &f.last_block))
            ;
        else if (a.rfind("pages=", 0) == 0 && parse_range(a.substr(6), &f.first_page, &f.last_page))
            ;
        else if (a.rfind("latency=", 0) == 0 && parse_u64(a.substr(8), 3600ull * 1000000, &v))
            f.latency_ns = v * 1000;
        else
            return fail("nand fault: bad argument %s", a.c_str());
    }
    // The array has the last word on whether operation, result and range make sense together: it
    // returns an id, or a negative errno. The message adds "on that range" only if die, blocks or
    // pages were narrowed from their defaults.
    int id = nand.add_fault(f);
    if (id < 0)
        return fail("nand fault: %s %s%s means nothing: %s", args[3].c_str(), args[4].c_str(),
                    f.die >= 0 || f.first_block || f.last_block != ~0u || f.first_page ||
                            f.last_page != ~0u
                        ? " on that range"
                        : "",
                    errno_text(id).c_str());
    // Recorded only after the array took the fault, since `nand clear N ID` accepts just the ids
    // in this set.
    faults_of(nand).insert(id);
    printf("fault %d: set\n", id);
    return 0;
}

int nand_timing_set(ncxcard::pci_card &card, ncxcard::nand_array &nand, const args_t &args)
{
    if (args.size() != 4) return fail("usage: nand timing N zero|realistic");
    if (args[3] == "zero")
        nand.set_timing({});
    else if (args[3] == "realistic")
        nand.set_timing(ncxcard::nand_timing::realistic());
    else
        return fail("nand timing: zero or realistic, not %s", args[3].c_str());
    return nand_show(card, nand);
}

// The test bench: straight on the array, no driver, no engine. Single-plane
// operations at the current clock.
int nand_bench(ncxcard::nand_array &nand, const args_t &args)
{
    const ncxcard::nand_geometry &g = nand.geometry();
    const std::string &what = args[1];
    // The counts include "nand", the subcommand and the card: write has DIE BLOCK PAGE TEXT after
    // them (7), read has no TEXT (6), erase has no PAGE either (5). TEXT therefore has to arrive
    // as a single argument.
    const size_t want = what == "write" ? 7 : what == "read" ? 6 : 5;
    if (args.size() != want)
        return fail("usage: nand write N DIE BLOCK PAGE TEXT | read N DIE BLOCK PAGE | "
                    "erase N DIE BLOCK");
    u64 die = 0, block = 0, page = 0;
    // The limits are the highest valid indexes, hence the - 1. PAGE is parsed only when want > 5,
    // which keeps an erase from reading args[5], an element it does not have.
    if (!parse_u64(args[3], g.dies - 1, &die) || !parse_u64(args[4], g.blocks - 1, &block) ||
        (want > 5 && !parse_u64(args[5], g.pages_per_block - 1, &page)))
        return fail("nand %s: die, block or page out of range (%u dies, %u blocks, %u pages)",
                    what.c_str(), g.dies, g.blocks, g.pages_per_block);
    const u32 plane_block = (u32)block;
    ncxcard::nand_done d;
    // A whole page, filled with zeros. A write pads its text with them, and the read below stops
    // at the first zero, so "hello" is stored as five bytes plus zeros and comes back as "hello".
    std::vector<u8> buf(g.page_bytes(), 0);
    const u64 now = plat::clock_now_ns();
    if (what == "erase") {
        d = nand.erase((u32)die, plane_block, 1, now);
    } else if (what == "write") {
        const std::string &t = args[6];
        // Checked before the memcpy, which would otherwise run past the page buffer.
        if (t.size() > buf.size())
            return fail("nand write: text longer than a page (%zu bytes)", buf.size());
        memcpy(buf.data(), t.data(), t.size());
        d = nand.program((u32)die, plane_block, 1, (u32)page, buf, now);
    } else {
        d = nand.read((u32)die, plane_block, 1, (u32)page, buf, now);
    }
    printf("nand %s die %" PRIu64 " block %" PRIu64, what.c_str(), die, block);
    if (what != "erase") printf(" page %" PRIu64, page);
    printf(": %s", ncxcard::nand_result_name(d.result));
    // Corrected data counts as good and is shown; after any other result the buffer is not
    // printed.
    if (what == "read" &&
        (d.result == ncxcard::nand_result::ok || d.result == ncxcard::nand_result::corrected)) {
        // The text up to the first NUL or erased byte, printable only.
        std::string text;
        for (u8 c : buf) {
            // Other bytes outside printable ASCII become dots: 'a', 0x07, 'b', 0 prints as a.b.
            if (!c || c == 0xFF) break;
            text += (c >= 0x20 && c < 0x7F) ? (char)c : '.';
        }
        printf(" '%s'", text.c_str());
    }
    printf("\n");
    // The outcome of the operation is in the printed line, not in the status: a program or erase
    // that the array failed still returns 0. A nonzero status means that the arguments were
    // refused.
    return 0;
}

// nand cut N now|program K|erase K [card-only]. Without card-only the host
// loses power with the card: ncx ends where the cut comes (host.cc).
int nand_cut(ncxcard::gen3_card &card, ncxcard::nand_array &nand, const args_t &args)
{
    // Needs at least five arguments, so that "card-only" follows a complete command. It is then
    // left out of n_args: both `nand cut 0 now` and `nand cut 0 now card-only` give 4, and the
    // tests below need only one form each.
    const bool alone = args.size() >= 5 && args.back() == "card-only";
    const size_t n_args = args.size() - (alone ? 1 : 0);
    const auto reach = alone ? ncxcard::nand_cut_reach::card : ncxcard::nand_cut_reach::host;
    if (n_args == 4 && args[3] == "now") {
        if (!alone) {
            // Neither comes back while the host has its handler (host.cc).
            nand.cut_power_now(reach);
            ncxcard::host_power_lost(ncxcard::gen3_cut_text(card, {reach, "", 0, 0}));
            return fail("nand cut: the host kept its power");
        }
        card.power_cut();
        printf("card %s: power cut (card only)\n", args[2].c_str());
        return 0;
    }
    // Shared by the two forms below. A value that does not parse fails its condition and falls
    // through to the usage text at the end.
    u64 n = 0;
    if (n_args == 5 && args[3] == "after" && parse_u64(args[4], 3600000, &n)) {
        // A cut at a moment, not at an operation: whatever the host is doing
        // then, on whatever thread, ends there (or, for the card alone, the
        // host runs on without it).
        std::thread([&card, &nand, n, alone, name = args[2]] {
            // This thread outlives the command, so it has its own copy of the card's name. The
            // card and the array are held by reference, and stay valid only because
            // disarm_timed_cuts() is called before they are destroyed.
            timed_cuts &t = armed_cuts();
            {
                std::unique_lock<std::mutex> g(t.mu);
                // Returns true as soon as disarmed is set, and false when the time has run out
                // with it still unset. The predicate also sends a spurious wakeup back to sleep.
                if (t.cv.wait_for(g, std::chrono::milliseconds(n), [&t] { return t.disarmed; }))
                    return;
                // Set under the same lock that saw disarmed as false. A disarmer therefore finds
                // either a sleeper that will give up or a cut it has to wait for, with no gap
                // between the two.
                t.firing = true;
            }
            // The lock is released by now, so the cut itself runs without mu held.
            if (alone) {
                card.power_cut();
                printf("card %s: power cut (card only)\n", name.c_str());
                fflush(stdout);
                // Cleared last, after the card has been used and the message flushed: from here on
                // the disarmer may return and the card may go.
                std::lock_guard<std::mutex> g(t.mu);
                t.firing = false;
                t.cv.notify_all();
                return;
            }
            // On this path firing is not cleared, so a host that is shutting down stays in
            // disarm_timed_cuts() while the cut ends the process.
            nand.cut_power_now(ncxcard::nand_cut_reach::host);
            ncxcard::host_power_lost(
                ncxcard::gen3_cut_text(card, {ncxcard::nand_cut_reach::host, "", 0, 0}));
        }).detach();
        printf("card %s: power cut armed after %" PRIu64 " ms%s\n", args[2].c_str(), n,
               alone ? " (card only)" : "");
        return 0;
    }
    // K has to be at least 1; zero is refused and gets the usage text. The cut is only armed here,
    // and the array makes it when the operation comes.
    if (n_args == 5 && (args[3] == "program" || args[3] == "erase") &&
        parse_u64(args[4], ~0ull, &n) && n) {
        nand.cut_power_at(
            args[3] == "program" ? ncxcard::nand_op::program : ncxcard::nand_op::erase, n, reach);
        printf("card %s: power cut armed at %s %" PRIu64 "%s\n", args[2].c_str(), args[3].c_str(),
               n, alone ? " (card only)" : "");
        return 0;
    }
    return fail("usage: nand cut N now|program K|erase K|after MS [card-only]");
}

// Finds the card and its array once, then chooses by subcommand. Branches that test args.size()
// let a wrong count fall through to the usage at the end; fault, timing, cut and the bench
// operations check their own arguments.
int cmd_nand(const args_t &args)
{
    if (args.size() < 3)
        return fail("usage: nand show|fault|clear|timing|die|cut|write|read|erase N ...");
    int err = 0;
    ncxcard::pci_card *card = nand_card_at(args[2], &err);
    if (!card) return err;
    auto *g3 = dynamic_cast<ncxcard::gen3_card *>(card);
    // The second cast cannot give null: nand_card_at() returns only cards of these two
    // generations, and this one is not third generation.
    ncxcard::nand_array *nand = g3 ? g3->nand() : dynamic_cast<ncxcard::gen2_card *>(card)->nand();
    if (!nand) return fail("nand: card %s has no NAND", args[2].c_str());
    const std::string &what = args[1];
    if (what == "show" && args.size() == 3) return nand_show(*card, *nand);
    if (what == "fault") return nand_fault_set(*nand, args);
    if (what == "clear" && args.size() <= 4) {
        // Without an ID every fault goes. The array and the set are cleared together, as they must
        // name the same faults.
        if (args.size() == 3) {
            nand->clear_faults();
            faults_of(*nand).clear();
            printf("faults: cleared\n");
            return 0;
        }
        u64 id = 0;
        if (!parse_u64(args[3], INT_MAX, &id))
            return fail("nand clear: bad fault id %s", args[3].c_str());
        // erase() returns how many ids it removed, so zero means the id was not listed for this
        // array, and the command stops before it reaches the array.
        if (!faults_of(*nand).erase((int)id))
            return fail("nand clear: no fault %d on card %s", (int)id, args[2].c_str());
        nand->clear_fault((int)id);
        printf("fault %d: cleared\n", (int)id);
        return 0;
    }
    if (what == "timing") return nand_timing_set(*card, *nand, args);
    if (what == "die" && args.size() == 5) {
        u64 die = 0;
        if (!parse_u64(args[3], nand->geometry().dies - 1, &die))
            return fail("nand die: die %s out of range (%u dies)", args[3].c_str(),
                        nand->geometry().dies);
        // Refuses any other word, so the comparison below can treat whatever is not "dead" as
        // healthy.
        if (args[4] != "dead" && args[4] != "healthy")
            return fail("nand die: dead or healthy, not %s", args[4].c_str());
        nand->set_die_dead((u32)die, args[4] == "dead");
        printf("die %" PRIu64 ": %s\n", die, args[4].c_str());
        return 0;
    }
    if (what == "write" || what == "read" || what == "erase") return nand_bench(*nand, args);
    if (what == "cut") {
        // nand_cut() needs the gen3_card itself, both for power_cut() and for the text that
        // describes the cut.
        if (!g3) return fail("nand cut: card %s is not a third-generation card", args[2].c_str());
        return nand_cut(*g3, *nand, args);
    }
    if (what == "holdup" && args.size() == 4 && (args[3] == "failed" || args[3] == "ok")) {
        // A test's fault: the programs in flight at a cut are torn.
        nand->tear_programs_at_cut(args[3] == "failed");
        printf("card %s: hold-up %s\n", args[2].c_str(), args[3].c_str());
        return 0;
    }
    return fail("usage: nand show N | fault N ... | clear N [ID] | timing N zero|realistic | "
                "die N D dead|healthy | cut N now|program K|erase K|after MS [card-only] | "
                "holdup N failed|ok | "
                "write N DIE BLOCK PAGE TEXT | read N DIE BLOCK PAGE | erase N DIE BLOCK");
}

// The syntax given here is repeated in the last usage message of cmd_nand(); a new subcommand has
// to be added to both.
const command_group nand_commands{{
    {"nand",
     "nand show N | fault N read|program|erase RESULT [die=D] [blocks=A-B] [pages=A-B] "
     "[once|always|every=K] [latency=US] | clear N [ID] | timing N zero|realistic | "
     "die N D dead|healthy | cut N now|program K|erase K|after MS [card-only] | "
     "holdup N failed|ok | write N DIE BLOCK "
     "PAGE "
     "TEXT | read N DIE BLOCK PAGE | erase N DIE BLOCK",
     "card N's NAND: counters (with the superbuffer engine's, or the gen2 operation engine's), faults, timing, dead dies (a dead "
     "die fails every operation and answers no identification from the next start; the image "
     "keeps it), power cut (the host loses power with the card: ncx ends at the cut with status "
     "3, and the image keeps what a powered-off card holds; card-only: the card alone dies); a "
     "failed hold-up (a test's fault, until the run ends) tears the programs in flight at a cut; "
     "write, read and erase act on the array directly as a test bench, bypassing the driver",
     cmd_nand},
}};

} // namespace

// To be called before any card is destroyed. Sleepers still waiting give up without touching their
// card, and a cut already under way is waited for. It must not be called with mu held, as it locks
// mu itself.
void disarm_timed_cuts()
{
    timed_cuts &t = armed_cuts();
    // A unique_lock, because the wait below has to release mu: the cutting thread needs it to
    // clear firing.
    std::unique_lock<std::mutex> g(t.mu);
    t.disarmed = true;
    // Wakes the sleepers at once. One that missed this would still find the flag set when its time
    // ran out, and return without a cut.
    t.cv.notify_all();
    // One that has begun ends the host: its card must stay until then.
    while (t.firing)
        t.cv.wait(g);
}
} // namespace ncx

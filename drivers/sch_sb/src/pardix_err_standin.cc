// Stand-in for the error-queue processing until it exists: it drains error
// queue 0 into the failing superbuffers' error lists, and nothing more (no
// statistics, last-error records or report lines). Weak, so the full
// processing replaces it.
#include <cstring>

#include "fmm_log.h"
#include "sb_mgmt.h"

namespace ncxv3
{

__attribute__((weak)) int pardix_err_handling_init(void)
{
    return 0;
}

__attribute__((weak)) void pardix_err_handling_deinit(void) {}

__attribute__((weak)) void process_pardix_errs(dev_instance *, common_sb *sb, int q)
{
    if (q != 0 || !sb->errq[0]) return;
    for (;;) {
        if (sb->errq_head[0] == sb->errq_tail) {
            sb->errq_tail = pdh_read_eq_tail(sb->card, 0) % SB_ERRQ_ENTRIES;
            if (sb->errq_head[0] == sb->errq_tail) return;
        }
        eqe *slot = &sb->errq[0][sb->errq_head[0]];
        if ((slot->w[7] & SBE_EQE_VALID) != SBE_EQE_VALID) return;
        eqe e;
        memcpy(&e, slot, sizeof(e));
        slot->w[7] &= ~SBE_EQE_VALID;
        sb->errq_head[0] = (sb->errq_head[0] + 1) % SB_ERRQ_ENTRIES;
        pdh_write_eq_head(sb->card, 0, sb->errq_head[0]);

        superbuf *f;
        u32 cmd;
        if (sb_eqe_target(sb, &e, &f, &cmd)) continue;
        ndm_scratch *sc = sb_scratch(f);
        superbuf *t = f;
        if (f->hdr.sb_type_tag == SB_TYPE_DW_WRITE && sc && sc->split_from) t = sc->split_from;
        ndm_scratch *tsc = sb_scratch(t);
        if (!tsc || !sb_err_list(t)) continue;
        if (tsc->err_count >= SB_ERRLIST_ENTRIES) {
            atomic_inc(&sb->errlist_overflows);
            continue;
        }
        sb_err_list(t)[tsc->err_count++] = e;
    }
}

} // namespace ncxv3

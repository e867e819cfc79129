// Writes without DW (Non-DW-WR): a whole write block of a DU moved into
// write SRAM by DMA (front end), then programmed by one synchronous
// back-end write entry a column. The request stays at the head of its
// write queue from its front end until its back end is handed over.
#pragma once

#include "sch_dw.h"
#include "sch_dww.h"

namespace ncxv2
{

// The back-end stage: 0 handed over, -12 mtags short, or the credit
// refusal (the request keeps its mtags when a write queue was given).
int prep_and_issue_nonewt_wr_be(sch_mdb_state *d, msc_req *r, sch_rq *curq);

// The periodic marker of a commit or synchronous back-end write of op
// `op`: the queue block's first counted one and every 2048th after it ask
// the card for their status words. Only counted writes read and advance
// the counter.
bool wr_marked(sch_mscb_state *m, msc_req *r, u32 op);
// What a commit and a synchronous back-end write do once their `n`
// entries are built: the issued columns of a marked one kept for its
// status words, the write order checked, the word-line cache told, the
// entries handed to the port, and (when `counted`) the write counted as
// issued of `kind` (see wr_count_issued). Under the issue lock.
void wr_program_issue(const dw_env &e, sch_mscb_state *m, msc_req *r, u64 *w, u32 n, u32 issued,
                      bool marked, bool counted, u32 kind);

// The erase's write hold counts a DU's DW-Commits (kind 0) and Non-DW-WRs
// (kind 1) submitted against those issued. One more issued: the hold ends
// once all are issued or the window's count is reached. Under the queue
// block's issue lock.
void wr_count_issued(const dw_env &e, sch_mscb_state *m, u32 kind);
// A DW-Commit or counted Non-DW-WR that ends without reaching the card
// counts as issued the same way, under the issue lock taken as a spin
// lock; other requests are not counted.
void wr_count_noissue(const dw_env &e, const msc_req *r);

} // namespace ncxv2

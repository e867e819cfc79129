// Controller commands read back out of a superbuffer: opcode names, fields
// of the position code, the page row and the zone offset of a NAND command,
// the write-SRAM table entries of a DU column, and the dumps of one command.
#pragma once

#include "sb_mgmt.h"

namespace ncxv3
{

// The page row of a command word (its high half, without the subchannel).
u32 get_flash_block_from_pardix_cmd(u64 word, dev_instance *dev);
// Field 0 (subchannel), 1 (channel) or 2 (slice) of the position code; -1
// for another field number.
int ds_entry(const sb_cmd *cmd, int field);
const char *ds_opcode(const sb_cmd *cmd);
// 0 found, -1 not (the outputs then hold the last DU and column visited).
int get_du_col_from_flash_params(zone_desc *zone, u32 pos, u32 row, u32 *du, u32 *col);
// The zone byte offset NAND command i addresses, 0 for other commands and
// for one that decodes to no column (logged).
u64 pardix_cmd_to_off(const sb_cmd *cmds, u32 i, u32 *col_bit, zone_desc *zone);
// 1 found, 0 not.
int get_du_col_info_from_abs_sch(dev_instance *dev, u32 pos, zone_desc **zone, u32 *du, u32 *col,
                                 int by_pos, u32 id);
// The write-SRAM table entry of relative block `rel` of a DU column (the
// meta block stays where it is), or none, logged, when the block falls
// outside the table. The others: a block beyond the table is neither
// written nor read (0).
wr_sram_entry *scb_col_wrsram_entry(scb_state *scb, u32 col, u32 rel);
void set_scb_col_wrsram_state(scb_state *scb, u32 col, u32 rel, u32 state);
// Takes a free block (state 0 to 1) in one step: false when it is taken
// or beyond the table. For the metadata block, which DUs of other write
// groups share and so check under other locks.
bool claim_scb_col_wrsram(scb_state *scb, u32 col, u32 rel);
u32 get_scb_col_fe_wrsram_offset(scb_state *scb, u32 col, u32 rel);
u32 get_scb_col_be_wrsram_blk(scb_state *scb, u32 col, u32 rel);
sbobj *qentry_to_sbobj(mpscq_node *link);
int ndm_get_du_dyn_state(zone_desc *zone, u32 du, u8 out[2]);

// Each writes two lines at buf + pos (at most size - pos) and returns the
// characters written; an all-zero command writes nothing.
int dump_cmd(int idx, char *buf, int size, int pos, const sb_cmd *c, u64 loff, u64 comp);
int dump_s2p(int idx, char *buf, int size, int pos, const sb_cmd *c, u64 loff, u64 comp);
int dump_s2s(int idx, char *buf, int size, int pos, const sb_cmd *c, u64 loff, u64 comp);
int dump_imm2s(int idx, char *buf, int size, int pos, const sb_cmd *c, u64 loff, u64 comp);
int dump_imm2pi(int idx, char *buf, int size, int pos, const sb_cmd *c, u64 loff, u64 comp);
// Appends to a dump at `pos` within `size` bytes, always terminated: the
// characters written (0 once the buffer is full).
int dump_put(char *buf, int size, int pos, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
// Command idx of sb with its zone offset; 0 when sb has no zone.
int sb_dump_cmd(superbuf *sb, char *buf, int pos, int size, u32 idx, int log_idx);
void ndm_sb_addr_len_dump(superbuf *sb);

} // namespace ncxv3

namespace ncxv3
{
// Superbuffer dumps: the header line, type, times and, with detail, the
// commands of CG0 and CG1 (CG2 and CG3 from detail 2). 0 without a zone.
int dump_sbuf(superbuf *sb, char *buf, int size, int detail, u64 base_us);
void dump_superbuf(superbuf *sb);
// The FTL's dump of a superbuffer: dump_superbuf's.
void ndm_dump_sb(superbuf *sb);
void dump_superbuf_proc(seq_file *m, superbuf *sb);
// The sbobj on DU du's list of `lists`.
void dump_du_list_sbobj(list_head *lists, int du);
} // namespace ncxv3

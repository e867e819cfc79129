// Block statuses of I/O units: the codes, their names, the result code of
// each and the back-end status bits of each superbuffer type.
#pragma once

#include "sb_mgmt.h"

namespace ncxv3
{

// Block status of an I/O unit (the low 12 bits of a unit's status word).
enum blk_status : u32 {
    BLK_SUCCESS = 0,
    BLK_CE = 1,
    BLK_DPP = 2,
    BLK_DIF_CRC_ERR = 3,
    BLK_DIF_APPTAG_ERR = 4,
    BLK_DIF_REFTAG_ERR = 5,
    BLK_SUB_BI_RD_INVALID = 6,
    BLK_ERASEDB = 7,
    BLK_RETRY = 8,
    BLK_PART_ERASEDB = 9,
    BLK_STATUS_UE = 10,
    BLK_EWT_BLOCKED = 11,
    BLK_BB = 12,
    BLK_EWT_ALT1_USED = 13,
    BLK_EWT_ALT2_USED = 14,
    BLK_EWT_WRITE_FAIL = 15,
    BLK_IO = 16,
    BLK_INVALID = 17,
    BLK_UNEXPECTED = 18,
};
#define BLK_STATUS_CODES 19
#define BE_STATUS_TYPES 9
#define BE_STATUS_BITS 32

extern const char *const blk_status_str[BLK_STATUS_CODES];
extern int blk_status_to_sio_status[BLK_STATUS_CODES];
extern u32 be_status_to_blk_status[BE_STATUS_TYPES][BE_STATUS_BITS];
void init_blk_to_sio_statuses(void);
void init_be_to_blk_statuses(void);
// The block status of a back-end status bit for the superbuffer's type.
u32 ndm_be_to_blk_status(superbuf *sb, u32 be_status, u32 *out = nullptr);
// The result code of a status (-5 for a code outside the table).
int ndm_blk_to_sio_status(u32 status);

} // namespace ncxv3

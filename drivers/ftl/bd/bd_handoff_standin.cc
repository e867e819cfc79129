// Stand-in for the hand-off workers until they are built: no node is ever
// free, so the submitting thread runs every request itself.
#include "bd_standin.h"

namespace ncxv3
{

int do_handoff_enqueue(fmm_bdev *, bio *)
{
    return -EBUSY;
}

} // namespace ncxv3

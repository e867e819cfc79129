// Until each operation's issue and completion land: prepare functions that
// do nothing and completions that end the request's nio, so that the
// operation table names its real functions from the start. Each goes when
// its operation is built.
#include <cerrno>

#include "sch_ops.h"

namespace ncxv2
{

void prep_nolock_for_sub_bi_rd(msc_req *) {}
EndIO do_sub_bi_rd_dcq_processing(msc_req *)
{
    return ENDIO_DONE;
}

} // namespace ncxv2

// What the request queues and the completion side call of parts not built
// yet, as stand-ins that keep their callers' contracts. Each line says what
// replaces it.
#include "sch_cq.h"
#include "sch_dw.h"
#include "sch_rq.h"

namespace ncxv2
{

rq_standin_counts rq_standin;

} // namespace ncxv2

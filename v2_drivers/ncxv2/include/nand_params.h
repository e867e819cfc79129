// The second generation's NAND parameters record, which the shared port code
// names through this header. Its fields come with the port API; until then
// the shared code reads it only through the module's port_gen record.
#pragma once

namespace ncxv2
{
struct nand_params;
} // namespace ncxv2

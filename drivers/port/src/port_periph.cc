/*
 * Keeps one peripheral pointer per drive id; a drive must be bound before it is looked up, because
 * the lookup asserts on null.
 */
#include "port_periph.h"

namespace ncxv3
{

static port_card_periph *periph_by_drive[PORT_MAX_DRIVES];

void port_periph_bind(u32 drive_id, port_card_periph *p)
{
    FMM_ASSERT(drive_id < PORT_MAX_DRIVES);
    WRITE_ONCE(periph_by_drive[drive_id], p);
}

port_card_periph *port_periph_of(u32 drive_id)
{
    FMM_ASSERT(drive_id < PORT_MAX_DRIVES);
    port_card_periph *p = READ_ONCE(periph_by_drive[drive_id]);
    FMM_ASSERT(p);
    return p;
}

} // namespace ncxv3

// The gateway list.
#include <cstring>

#include "fmm_log.h"
#include "gw.h"
#include "port_card.h"

namespace NCX_NS
{

namespace
{
port_card *gwlist[GW_MAX_DRIVES];
DEFINE_SPINLOCK(gwlist_lock);

// Scans the list under its lock for the first card `match` accepts.
template <class F> port_card *find_gateway(F match)
{
    // `match` runs with the spinlock held, so it must neither sleep nor call back into this list.
    port_card *found = nullptr;
    spin_lock(&gwlist_lock);
    for (port_card *card : gwlist) {
        // The null test comes first, so predicates may dereference the card freely.
        if (card && match(card)) {
            found = card;
            break;
        }
    }
    spin_unlock(&gwlist_lock);
    return found;
}
} // namespace

int fc_add_gateway(u32 drive_id, port_card *card)
{
    int rc = 0;
    spin_lock(&gwlist_lock);
    // An occupied slot is refused even when it already holds this same card.
    if (gwlist[drive_id]) {
        FMM_ERR(card->dbg, "Drive '%s' is already attached\n", card->name);
        rc = -EINVAL;
    } else {
        gwlist[drive_id] = card;
    }
    spin_unlock(&gwlist_lock);
    return rc;
}

void fc_remove_gateway(port_card *card)
{
    u32 id = card->drive_id;
    spin_lock(&gwlist_lock);
    // The range test must precede the array read. A card refused because another holds its slot
    // leaves that one attached.
    if (id >= GW_MAX_DRIVES || gwlist[id] != card)
        FMM_ERR(card->dbg, "Cannot attach the drive '%s'\n", card->name);
    else
        gwlist[id] = nullptr;
    spin_unlock(&gwlist_lock);
}

bool fc_gateway_is_ready(u32 drive_id)
{
    spin_lock(&gwlist_lock);
    // One lock hold covers both the slot test and the flag read, so removal cannot fall between
    // them.
    bool ready = gwlist[drive_id] && READ_ONCE(gwlist[drive_id]->ready);
    spin_unlock(&gwlist_lock);
    return ready;
}

port_card *find_gateway_by_priv(void *key)
{
    return find_gateway([key](port_card *c) { return c->key == key; });
}

port_card *find_gateway_by_id(u32 drive_id)
{
    // Comparing instead of indexing makes an id of 24 simply find nothing.
    return find_gateway([drive_id](port_card *c) { return c->drive_id == drive_id; });
}

port_card *find_gateway_by_name(const char *name)
{
    return find_gateway([name](port_card *c) { return !strcmp(c->name, name); });
}

} // namespace NCX_NS

// The cards of the simulated host, each with an index (the lowest free one).
// ncx adds and removes them; tests may use it too.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "card/pci_card.h"

namespace ncxcard {

struct host_card_info {
    int index;
    std::string kind;
    u16 vendor;
    u16 device;
    std::string pci_name;
    std::string image_dir; // empty: in memory
};

// Attaches the card and keeps it: its index, or a negative errno.
int host_add(std::unique_ptr<pci_card> card);
// Detaches and destroys the card: 0 or -ENOENT.
int host_remove(int index);
void host_remove_all();
std::vector<host_card_info> host_list();
pci_card *host_card(int index);

// The host folder: every card image in it ("card0", "card1", ...) is
// attached; a folder without any gets one third-generation card, "card0".
// The number of cards attached, or a negative errno with a reason.
int host_boot(const std::string &dir, std::string *why);

} // namespace ncxcard

// The cards of the simulated host, each with an index (the lowest free one).
// ncx adds and removes them; tests may use it too.
#pragma once

#include <functional>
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

// The host's power. A card whose power is cut with the host's (the default
// of a NAND cut) calls host_power_lost(): every card of the process loses
// power at that instant (each cut as host_power_register() said; what their
// dies were doing is torn), then the handler ends the process, so that
// nothing of the host runs on and the image folders hold what powered-off
// cards hold; the next start is the reboot. ncx prints where and exits
// with its own status. A test runs such a host in a child process (one
// that re-runs the test binary up to that point) and starts the stack again
// on the same image in the parent. Without a handler the cut stays the
// card's alone and host_power_lost() returns.
using host_power_loss_fn = void (*)(const std::string &where);
void host_set_power_loss(host_power_loss_fn fn);
void host_power_lost(const std::string &where);
// How to cut a card when the host loses power; an id to unregister it by
// (before the card goes).
int host_power_register(std::function<void()> cut);
void host_power_unregister(int id);

// The host folder: every card image in it ("card0", "card1", ...) is
// attached; a folder without any gets one third-generation card, "card0".
// The number of cards attached, or a negative errno with a reason.
int host_boot(const std::string &dir, std::string *why);

} // namespace ncxcard

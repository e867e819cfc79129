/*
 * Keeps the table of attached cards, keyed by index, and the list of callbacks to run when power
 * is lost. host_boot turns image folders into cards and hands them to host_add, which attaches
 * them; host_remove undoes that. host_mu guards the table and power_mu the callbacks, and no
 * function here takes both itself.
 */
#include "card/host.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>

#include "card/gen2.h"
#include "card/gen3.h"
#include "card/gen3_assembly.h"
#include "plat/kernel.h"

namespace ncxcard {
namespace {
std::mutex host_mu; // held across attach and detach: one change at a time
std::map<int, std::unique_ptr<pci_card>> cards;

// Taken only to change the list and when the host loses power, never with a
// card's lock held by the same thread.
std::mutex power_mu;
std::map<int, std::function<void()>> power_users;
int next_power_id = 1;
std::atomic<host_power_loss_fn> power_loss{nullptr};
std::atomic<bool> losing_power{false};
} // namespace

void host_set_power_loss(host_power_loss_fn fn)
{
    power_loss.store(fn);
}

// Does nothing until a handler is set. The first caller runs the callbacks in id order with
// power_mu held, so a callback must not register or unregister; the handler comes last.
void host_power_lost(const std::string &where)
{
    host_power_loss_fn fn = power_loss.load();
    if (!fn) return;
    // Another thread is already ending the host: nothing here runs on.
    if (losing_power.exchange(true))
        for (;;)
            pause();
    std::lock_guard<std::mutex> g(power_mu);
    for (auto &kv : power_users)
        kv.second();
    fn(where);
}

int host_power_register(std::function<void()> cut)
{
    std::lock_guard<std::mutex> g(power_mu);
    int id = next_power_id++;
    power_users[id] = std::move(cut);
    return id;
}

void host_power_unregister(int id)
{
    std::lock_guard<std::mutex> g(power_mu);
    power_users.erase(id);
}

// Takes the lowest free index: with 0 and 2 in use the new card gets 1. The card sits in the table
// before attach runs, but host_mu is held throughout, so lookups see it only once attached; a
// failed attach destroys it.
int host_add(std::unique_ptr<pci_card> card)
{
    if (!card)
        return -EINVAL;
    std::lock_guard<std::mutex> g(host_mu);
    int index = 0;
    while (cards.count(index))
        index++;
    pci_card *c = card.get();
    cards[index] = std::move(card);
    c->set_host_index(index);
    int err = c->attach();
    if (err) {
        cards.erase(index);
        return err;
    }
    const std::string &dir = c->img().dir();
    printk(KERN_INFO "card %d: %s [%04x:%04x] at %s, image %s%s", index, c->kind(),
           c->desc().vendor, c->desc().device, pci_name(c->pdev()),
           dir.empty() ? "in memory" : dir.c_str(),
           dir.empty() ? "" : (c->img().created() ? " (new)" : " (found)"));
    return index;
}

int host_remove(int index)
{
    // Declared before the lock guard, so the card is destroyed after host_mu is released.
    std::unique_ptr<pci_card> c;
    std::lock_guard<std::mutex> g(host_mu);
    auto it = cards.find(index);
    if (it == cards.end())
        return -ENOENT;
    c = std::move(it->second);
    c->detach();
    cards.erase(it);
    printk(KERN_INFO "card %d: removed", index);
    return 0;
}

void host_remove_all()
{
    // Indices are copied first because host_remove takes host_mu itself; the highest goes first.
    std::vector<int> idx;
    {
        std::lock_guard<std::mutex> g(host_mu);
        for (auto &kv : cards)
            idx.push_back(kv.first);
    }
    std::reverse(idx.begin(), idx.end());
    for (int i : idx)
        host_remove(i);
}

std::vector<host_card_info> host_list()
{
    std::lock_guard<std::mutex> g(host_mu);
    std::vector<host_card_info> v;
    for (auto &kv : cards) {
        pci_card *c = kv.second.get();
        v.push_back({kv.first, c->kind(), c->desc().vendor, c->desc().device,
                     c->pdev() ? pci_name(c->pdev()) : "-", c->img().dir()});
    }
    return v;
}

// The table keeps ownership: the pointer is good only until the card is removed.
pci_card *host_card(int index)
{
    std::lock_guard<std::mutex> g(host_mu);
    auto it = cards.find(index);
    return it == cards.end() ? nullptr : it->second.get();
}

namespace {
// The kind an image folder's description names ("" when it names none);
// the image itself checks the folder when it opens.
std::string image_kind(const std::string &dir)
{
    int fd = open((dir + "/card.conf").c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return "";
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    // The added newline lets a key on the first line match like one on a later line; the value
    // then starts 6 characters after the match and runs to the next newline or the end.
    std::string text = "\n" + std::string(buf, n > 0 ? (size_t)n : 0);
    size_t at = text.find("\nkind=");
    if (at == std::string::npos) return "";
    at += 6;
    return text.substr(at, text.find('\n', at) - at);
}
} // namespace

// Returns the number of cards attached or a negative errno. The first failure stops the loop, and
// cards attached before it stay in the table.
int host_boot(const std::string &dir, std::string *why)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(dir, ec);
    std::vector<std::string> images;
    for (const auto &e : fs::directory_iterator(dir, ec))
        if (e.is_directory() && fs::exists(e.path() / "card.conf"))
            images.push_back(e.path().string());
    if (ec) {
        if (why)
            *why = "cannot read " + dir + ": " + ec.message();
        return -EIO;
    }
    // Directory order is unspecified; sorting keeps indices steady. It goes by text, so card10
    // comes before card2.
    std::sort(images.begin(), images.end());
    if (images.empty())
        images.push_back((fs::path(dir) / "card0").string());
    int attached = 0;
    for (const std::string &img : images) {
        std::unique_ptr<pci_card> card;
        if (image_kind(img) == "gen2") {
            gen2_config cfg;
            cfg.image_dir = img;
            card = gen2_card::create(cfg, why);
        } else {
            gen3_config cfg;
            cfg.image_dir = img;
            card = gen3_assemble(cfg, why);
        }
        if (!card)
            return -EINVAL;
        int idx = host_add(std::move(card));
        if (idx < 0) {
            if (why)
                *why = "cannot attach the card of " + img;
            return idx;
        }
        attached++;
    }
    return attached;
}

} // namespace ncxcard

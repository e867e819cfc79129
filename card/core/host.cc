#include "card/host.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>

#include "card/gen3.h"
#include "card/gen3_assembly.h"
#include "plat/kernel.h"

namespace ncxcard {
namespace {
std::mutex host_mu; // held across attach and detach: one change at a time
std::map<int, std::unique_ptr<pci_card>> cards;
} // namespace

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

pci_card *host_card(int index)
{
    std::lock_guard<std::mutex> g(host_mu);
    auto it = cards.find(index);
    return it == cards.end() ? nullptr : it->second.get();
}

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
    std::sort(images.begin(), images.end());
    if (images.empty())
        images.push_back((fs::path(dir) / "card0").string());
    int attached = 0;
    for (const std::string &img : images) {
        gen3_config cfg;
        cfg.image_dir = img;
        auto card = gen3_assemble(cfg, why);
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

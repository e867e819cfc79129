// What `ncx` alone shows: the host as an operator finds it. The facts come
// from what the driver publishes (/proc, management requests and registers
// through "ncx-fmm"), as a management tool would read them.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>

#include <sys/resource.h>

#include "card/host.h"
#include "commands.h"
#include "disk.h"
#include "fmm_client.h"
#include "plat/chrdev.h"
#include "plat/kernel.h"
#include "plat/scsi.h"

namespace ncx
{
namespace
{
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

std::string trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t");
    size_t e = s.find_last_not_of(" \t");
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// "        Label      = value" lines of a card display; the first of each
// label wins.
std::map<std::string, std::string> labels_of(const std::string &text)
{
    std::map<std::string, std::string> out;
    for (const std::string &l : lines_of(text)) {
        size_t eq = l.find("= ");
        if (eq == std::string::npos || l.rfind("        ", 0) != 0) continue;
        out.emplace(trim(l.substr(0, eq)), trim(l.substr(eq + 2)));
    }
    return out;
}

std::string value(const std::map<std::string, std::string> &m, const std::string &label)
{
    auto it = m.find(label);
    return it == m.end() || it->second.empty() ? "unknown" : it->second;
}

// The port layer's card features: "ncxport" and the drive name.
std::vector<std::string> drives()
{
    std::string text;
    std::vector<std::string> out;
    if (fmm_features(&text) < 0) return out;
    for (const std::string &f : lines_of(text)) {
        std::string name = trim(f);
        if (name.rfind("ncxport", 0) != 0 || name.size() == 7) continue;
        std::string drive = name.substr(7);
        if (std::all_of(drive.begin(), drive.end(), [](char c) { return c >= 'a' && c <= 'z'; }))
            out.push_back(drive);
    }
    return out;
}

// The common module's state of a drive: "a 0000:01:00.0 Gen 2 x8, init-state 0x3".
std::string bus_state(const std::string &bus_info, const std::string &drive)
{
    for (const std::string &l : lines_of(bus_info)) {
        if (l.rfind(drive + " ", 0) != 0) continue;
        size_t at = l.find("init-state ");
        if (at == std::string::npos) break;
        std::string st = trim(l.substr(at + 11));
        return (st == "0x3" ? "started" : "not started") + std::string(" (init-state ") + st + ")";
    }
    return "unknown";
}

void report_drive(const std::string &d, const std::string &bus_info)
{
    const char *n = d.c_str();
    std::string info;
    int r = fmm_read("ncxport" + d, "info", &info);
    if (r < 0) {
        printf("drive %s: info: %s\n", n, errno_text(r).c_str());
        return;
    }
    auto m = labels_of(info);
    printf("drive %s: serial number %s\n", n, value(m, "Serial Number").c_str());
    printf("drive %s: flash %s, %s working slices (mask %s), %s channels/slice, "
           "%s subchannels/channel, %s erase blocks/subchannel of %s bytes, write page %s bytes\n",
           n, value(m, "Flash Type").c_str(), value(m, "Total working slices").c_str(),
           value(m, "Working slice mask").c_str(), value(m, "Number of channels/slice").c_str(),
           value(m, "Number of subchannels/channel").c_str(),
           value(m, "Number of erase-blocks/subchannel").c_str(),
           value(m, "Physical Erase Block Size").c_str(), value(m, "Write Page Size").c_str());
    printf("drive %s: capacity %s\n", n, value(m, "Total Device Size").c_str());
    printf("drive %s: state %s\n", n, bus_state(bus_info, d).c_str());
    printf("drive %s: temperature %s\n", n, value(m, "Card Temperature").c_str());
    printf("drive %s: firmware %s, microcode %s\n", n,
           value(m, "Lumenrax Controller RTL rev").c_str(),
           value(m, "Lumenrax Controller ucode rev").c_str());

    // The logs of the card and of its controllers: bring-up details that
    // the console does not show.
    for (const char *ctl : {"", "0", "1"}) {
        std::string ring;
        if (fmm_read("ncxport" + d + ctl, "dbuf", &ring) < 0) continue;
        for (const std::string &l : lines_of(ring))
            if (!trim(l).empty()) printf("drive %s%s: log: %s\n", n, ctl, l.c_str());
    }
}
// The zone's disk as the storage stack sees it: a path (target = the zone
// index, LUN 0) of the adapter its card's zones share, named after the
// zone without its last character.
void report_scsi_path(const std::string &d, const std::string &zone, u32 target)
{
    const std::string adapter = ("ncx" + zone).substr(0, std::max<size_t>(3, zone.size() + 2));
    for (const plat::scsi_path_info &p : plat::scsi_paths()) {
        if (p.adapter != adapter || p.target != target) continue;
        printf("drive %s: zone %s: scsi adapter %s, channel %u, target %u, lun %u, transfer "
               "limit %llu bytes, queue depth %d\n",
               d.c_str(), zone.c_str(), adapter.c_str(), p.channel, p.target, p.lun,
               (unsigned long long)p.xfer_limit,
               plat::scsi_path_queue_depth(adapter.c_str(), p.target, p.lun));
        return;
    }
    printf("drive %s: zone %s: scsi path: none\n", d.c_str(), zone.c_str());
}

// The scheduler's zones of a drive, from its "info" register: lines
// "Zone<i> <what> = <value>".
void report_zones(const std::string &d)
{
    std::string info;
    int r = fmm_read("ncxsch" + d, "info", &info);
    if (r < 0) {
        printf("drive %s: zones: %s\n", d.c_str(), errno_text(r).c_str());
        return;
    }
    std::map<int, std::map<std::string, std::string>> zones;
    for (const std::string &l : lines_of(info)) {
        if (l.rfind("Zone", 0) != 0) continue;
        const size_t sp = l.find(' '), eq = l.find(" = ");
        if (sp == std::string::npos || eq == std::string::npos || eq < sp) continue;
        const int z = atoi(l.c_str() + 4);
        zones[z][trim(l.substr(sp + 1, eq - sp - 1))] = trim(l.substr(eq + 3));
    }
    std::string features;
    if (fmm_features(&features) < 0) features.clear();
    const std::vector<plat::chrdev_info> nodes = plat::chrdev_list();
    for (auto &[z, kv] : zones) {
        const std::string name = value(kv, "Name");
        printf("drive %s: zone %s: DUs %s, write groups %s, capacity %s bytes\n", d.c_str(),
               name.c_str(), value(kv, "Number of subchannel bundles").c_str(),
               value(kv, "Number of write group").c_str(), value(kv, "Size(bytes)").c_str());
        // The zone's block device: its management node and its feature;
        // the FTL's registers hang off the feature only while it is up.
        const std::string feature = "ncxdrive" + name;
        unsigned major = 0;
        for (const plat::chrdev_info &n : nodes)
            if (n.name == "ncx" + name) major = n.major;
        bool has_feature = false;
        for (const std::string &l : lines_of(features))
            if (trim(l) == feature) has_feature = true;
        if (!major || !has_feature) {
            printf("drive %s: zone %s: block device: none\n", d.c_str(), name.c_str());
            continue;
        }
        std::string info;
        const bool up = fmm_read(feature, "info", &info) >= 0;
        printf("drive %s: zone %s: block device ncx%s, %s, management device major %u, feature "
               "%s\n",
               d.c_str(), name.c_str(), name.c_str(), up ? "ready" : "limited", major,
               feature.c_str());
        report_scsi_path(d, name, (u32)z);
    }
}
// The first zone's disk in use: formatted and loaded again when it has no
// path yet, a few MiB written and verified, and a short mixed run. While
// the disk refuses writes the scenario says so and reads only.
void ready_disk(const std::string &d)
{
    ncxdisk::disk disk;
    if (!ncxdisk::disk_parse(d + "0", &disk)) return;
    const char *z = disk.zone.c_str();
    u64 blocks = 0;
    u32 bs = 0;
    if (ncxdisk::capacity(disk, &blocks, &bs).rc) {
        printf("disk %s: no SCSI path yet: formatting the zone\n", z);
        if (run_script("ftl format " + disk.zone)) return;
    }
    const ncxdisk::answer cap = ncxdisk::capacity(disk, &blocks, &bs);
    if (!ncxdisk::answer_good(cap)) {
        printf("disk %s: not ready: %s\n", z, ncxdisk::answer_problem(cap).c_str());
        return;
    }
    printf("disk %s: ready, %llu blocks of %u bytes\n", z, (unsigned long long)blocks, bs);
    run_script("scsi " + disk.zone + " inquiry");
    ncxdisk::buffer probe(8 * ncxdisk::SECTOR);
    ncxdisk::transfer(disk, false, 0, 8, probe.data());
    const ncxdisk::answer w = ncxdisk::transfer(disk, true, 0, 8, probe.data());
    if (!ncxdisk::answer_good(w)) {
        printf("disk %s: writes are refused (%s): the disk is read-only for now; a short read "
               "run instead\n",
               z, ncxdisk::answer_problem(w).c_str());
        run_script("io " + disk.zone + " rw=randread bs=4k iodepth=32 size=64m runtime=1");
        return;
    }
    if (run_script("io " + disk.zone + " rw=write bs=32k iodepth=8 size=4m verify=1; io " +
                   disk.zone + " rw=read bs=32k iodepth=8 size=4m verify=1"))
        return;
    run_script("io " + disk.zone + " rw=randrw bs=4k iodepth=32 size=64m runtime=1");
}
} // namespace

int default_scenario()
{
    printf("host: up\n");
    std::string dir = plat::module_dir();
    printf("module dir: %s\n", dir.c_str());

    std::vector<std::string> found;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(dir, ec))
        // Shared libraries of the platform live beside the modules.
        if (e.path().extension() == ".so" && e.path().stem().string().rfind("lib", 0) != 0)
            found.push_back(e.path().stem().string());
    std::sort(found.begin(), found.end());
    for (const std::string &name : found)
        printf("module available: %s\n", name.c_str());
    if (found.empty()) printf("module available: none\n");

    // A card new from the factory has no formatted zone: the driver is not
    // asked to bring one up (it would report it NOT READY), and the disk
    // below formats it.
    bool fresh = false;
    for (const ncxcard::host_card_info &c : ncxcard::host_list())
        if (ncxcard::pci_card *card = ncxcard::host_card(c.index))
            if (card->img().persistent() && card->img().created()) fresh = true;
    if (fresh) printf("cards new from the factory: ncxv3 loaded with init_drive=0\n");
    int rc = run_script(std::string("card list; insmod ncxcommon; insmod ncxv3") +
                        (fresh ? " init_drive=0" : "") +
                        "; lsmod; cat /proc/ncxcommon; cat /proc/ncxv3; bus list");
    if (rc) return rc;
    std::string bus_info;
    if (fmm_read("bus", "info", &bus_info) < 0) bus_info.clear();
    for (const std::string &d : drives()) {
        report_drive(d, bus_info);
        report_zones(d);
        // The monitor's settings and state and the card's lifetime counters.
        run_script("schmgmt power " + d + "; schmgmt temp " + d + "; schmgmt diags " + d);
    }
    if (!drives().empty()) ready_disk(drives().front());
    rc = run_script("rmmod ncxv3; rmmod ncxcommon");
    rusage ru{};
    if (getrusage(RUSAGE_SELF, &ru) == 0)
        printf("host: peak resident memory %ld MiB\n", ru.ru_maxrss / 1024);
    return rc;
}

} // namespace ncx

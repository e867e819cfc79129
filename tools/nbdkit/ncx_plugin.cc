// nbdkit plugin: boots the simulated host on a host folder, as `ncx` does,
// and serves one zone's disk to NBD clients:
//
//   nbdkit build/lib/nbdkit-ncx-plugin.so image=DIR disk=a0
//
// Reads and writes become SCSI READ/WRITE commands down the zone's path
// (split at the path's transfer limit; whole sectors straight from nbdkit's
// buffer where it is sector-aligned, else through page-aligned ones), flush
// SYNCHRONIZE CACHE; trim is a hint the disk has no command for, so it is
// taken and nothing is done. Requests are served in parallel. The host goes
// down cleanly (modules unloaded, cards detached) when nbdkit exits.
#define NBDKIT_API_VERSION 2
#define THREAD_MODEL NBDKIT_THREAD_MODEL_PARALLEL
#include <nbdkit-plugin.h>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "card/gen3.h"
#include "card/host.h"
#include "card/nand_array.h"
#include "disk.h"
#include "plat/chrdev.h"
#include "plat/cred.h"
#include "plat/kernel.h"
#include "plat/log.h"

namespace
{
std::string image_dir = "ncx-host";
std::string zone = "a0";
std::string module_params;     // extra parameters for ncxv3, e.g. "init_drive=1"
bool realistic_timing = false; // the test bench's NAND timing for every card
ncxdisk::disk the_disk;
u64 disk_blocks = 0;
u32 xfer_blocks = 0;
bool host_up = false;

void on_panic(const char *text)
{
    nbdkit_error("ncx host panic: %s", text);
    _exit(2);
}

void on_power_loss(const std::string &where)
{
    nbdkit_error("ncx host lost power: %s", where.c_str());
    _exit(3);
}

// The modules live beside this plugin.
std::string own_dir()
{
    Dl_info info;
    if (!dladdr((void *)&own_dir, &info) || !info.dli_fname) return ".";
    return std::filesystem::path(info.dli_fname).parent_path().string();
}

void host_down()
{
    if (!host_up) return;
    host_up = false;
    plat::chrdev_close_all();
    plat::set_current_cred(plat::root_cred());
    plat::host_stopping_scope stopping;
    plat::release_parks();
    auto mods = plat::module_list();
    for (auto it = mods.rbegin(); it != mods.rend(); ++it) {
        std::string why;
        int err = plat::module_remove(it->name, &why);
        if (err && err != -ENOENT)
            nbdkit_error("cannot unload %s: %s", it->name.c_str(), why.c_str());
    }
    plat::release_parks();
    ncxcard::host_remove_all();
}

int ncx_config(const char *key, const char *value)
{
    if (strcmp(key, "image") == 0) {
        image_dir = value;
    } else if (strcmp(key, "disk") == 0) {
        zone = value;
    } else if (strcmp(key, "params") == 0) {
        module_params = value;
    } else if (strcmp(key, "timing") == 0 &&
               (strcmp(value, "zero") == 0 || strcmp(value, "realistic") == 0)) {
        realistic_timing = strcmp(value, "realistic") == 0;
    } else {
        nbdkit_error("bad parameter '%s' (image=DIR disk=ZONE [timing=zero|realistic] "
                     "[params='ncxv3 parameters'])",
                     key);
        return -1;
    }
    return 0;
}

int ncx_config_complete()
{
    if (!ncxdisk::disk_parse(zone, &the_disk)) {
        nbdkit_error("disk=%s: not a zone name (e.g. a0)", zone.c_str());
        return -1;
    }
    return 0;
}

int ncx_start();

// The host's threads start after nbdkit has forked into the background. A
// start-up that fails takes down what it brought up: nbdkit exits without
// the cleanup callback, and a host left running meets the process's exit
// (its modules, cards and threads freed twice).
int ncx_after_fork()
{
    const int rc = ncx_start();
    if (rc) host_down();
    return rc;
}

int ncx_start()
{
    plat::set_panic_handler(on_panic);
    ncxcard::host_set_power_loss(on_power_loss);
    plat::clock_set_mode(plat::clock_mode::real);
    plat::log_set_console(false);
    plat::module_set_dir(own_dir());
    std::string why;
    if (ncxcard::host_boot(image_dir, &why) < 0) {
        nbdkit_error("%s: %s", image_dir.c_str(), why.c_str());
        return -1;
    }
    host_up = true;
    for (const ncxcard::host_card_info &c : ncxcard::host_list()) {
        auto *g = dynamic_cast<ncxcard::gen3_card *>(ncxcard::host_card(c.index));
        if (ncxcard::nand_array *nand = g ? g->nand() : nullptr)
            nand->set_timing(realistic_timing ? ncxcard::nand_timing::realistic()
                                              : ncxcard::nand_timing{});
    }
    std::vector<std::string> params;
    for (size_t at = 0; at < module_params.size();) {
        size_t sp = module_params.find(' ', at);
        if (sp == std::string::npos) sp = module_params.size();
        if (sp > at) params.push_back(module_params.substr(at, sp - at));
        at = sp + 1;
    }
    if (plat::module_insert("ncxcommon", {}, &why) < 0 ||
        plat::module_insert("ncxv3", params, &why) < 0) {
        nbdkit_error("loading the drivers: %s", why.c_str());
        return -1;
    }
    u32 bs = 0;
    const ncxdisk::answer a = ncxdisk::capacity(the_disk, &disk_blocks, &bs);
    if (!ncxdisk::answer_good(a)) {
        nbdkit_error("disk %s: %s (a zone's disk has a path once the zone is formatted and up: "
                     "ncx -c 'insmod ncxcommon; insmod ncxv3; ftl format %s')",
                     zone.c_str(), ncxdisk::answer_problem(a).c_str(), zone.c_str());
        return -1;
    }
    xfer_blocks = ncxdisk::max_blocks(the_disk);
    nbdkit_debug("ncx: disk %s: %llu blocks of %u bytes", zone.c_str(),
                 (unsigned long long)disk_blocks, bs);
    return 0;
}

void ncx_cleanup()
{
    host_down();
}

void *ncx_open(int)
{
    return &the_disk;
}

int64_t ncx_get_size(void *)
{
    return (int64_t)(disk_blocks * ncxdisk::SECTOR);
}

int ncx_block_size(void *, uint32_t *minimum, uint32_t *preferred, uint32_t *maximum)
{
    *minimum = ncxdisk::SECTOR;
    *preferred = 4096;
    *maximum = 0xFFFFFFFF;
    return 0;
}

int ncx_is_rotational(void *)
{
    return 0;
}

int fail_answer(const char *what, u64 lba, const ncxdisk::answer &a)
{
    nbdkit_error("%s at lba %llu: %s", what, (unsigned long long)lba,
                 ncxdisk::answer_problem(a).c_str());
    nbdkit_set_error(EIO);
    return -1;
}

// Whole sectors go down as they are: straight from nbdkit's buffer when it
// is sector-aligned (the disk takes only whole sectors per page), else
// through the thread's own bounce buffer, and a read the disk ends short is
// zero-filled, as the bounce of partial sectors is. The rest (partial
// sectors: read, merge, write) takes the disk library's road.
struct aligned_buf {
    u8 *p = nullptr;
    ~aligned_buf() { free(p); }
};

bool whole_sectors(uint32_t count, uint64_t offset)
{
    return count && offset % ncxdisk::SECTOR == 0 && count % ncxdisk::SECTOR == 0;
}

int move_sectors(bool write, u8 *buf, uint32_t count, uint64_t offset)
{
    static thread_local aligned_buf bounce;
    const u32 step = xfer_blocks ? xfer_blocks : 1;
    const bool direct = (uintptr_t)buf % ncxdisk::SECTOR == 0;
    if (!direct && !bounce.p) {
        bounce.p = static_cast<u8 *>(aligned_alloc(4096, (step * ncxdisk::SECTOR + 4095) / 4096 * 4096));
        if (!bounce.p) {
            nbdkit_set_error(ENOMEM);
            return -1;
        }
    }
    const u64 first = offset / ncxdisk::SECTOR;
    const u64 blocks = count / ncxdisk::SECTOR;
    for (u64 at = 0; at < blocks;) {
        const u32 n = (u32)std::min<u64>(step, blocks - at);
        const u32 len = n * ncxdisk::SECTOR;
        u8 *data = buf + at * ncxdisk::SECTOR;
        u8 *io = direct ? data : bounce.p;
        if (write && !direct) memcpy(io, data, len);
        u8 cdb[16];
        const u32 cdb_len = ncxdisk::rw_cdb(cdb, write, first + at, n);
        const ncxdisk::answer a = ncxdisk::run(the_disk, cdb, cdb_len, io, len, !write);
        if (!ncxdisk::answer_good(a)) return fail_answer(write ? "write" : "read", first + at, a);
        if (!write) {
            const u32 got = (u32)std::min<u64>(a.moved, len);
            if (!direct) memcpy(data, io, got);
            memset(data + got, 0, len - got);
        }
        at += n;
    }
    return 0;
}

int ncx_pread(void *, void *buf, uint32_t count, uint64_t offset, uint32_t)
{
    if (whole_sectors(count, offset)) return move_sectors(false, static_cast<u8 *>(buf), count, offset);
    static thread_local ncxdisk::buffer bounce;
    u64 lba = 0;
    const ncxdisk::answer a = ncxdisk::pread(the_disk, buf, count, offset, bounce, &lba);
    return ncxdisk::answer_good(a) ? 0 : fail_answer("read", lba, a);
}

int ncx_pwrite(void *, const void *buf, uint32_t count, uint64_t offset, uint32_t)
{
    // The disk only reads the buffer of a write.
    if (whole_sectors(count, offset))
        return move_sectors(true, static_cast<u8 *>(const_cast<void *>(buf)), count, offset);
    static thread_local ncxdisk::buffer bounce;
    u64 lba = 0;
    const ncxdisk::answer a = ncxdisk::pwrite(the_disk, buf, count, offset, bounce, &lba);
    return ncxdisk::answer_good(a) ? 0 : fail_answer("write", lba, a);
}

int ncx_flush(void *, uint32_t)
{
    const u8 cdb[10] = {0x35};
    const ncxdisk::answer a = ncxdisk::run(the_disk, cdb, sizeof(cdb), nullptr, 0, false);
    return ncxdisk::answer_good(a) ? 0 : fail_answer("flush", 0, a);
}

int ncx_can_trim(void *)
{
    return 1;
}

int ncx_trim(void *, uint32_t, uint64_t, uint32_t)
{
    return 0;
}

nbdkit_plugin make_plugin()
{
    nbdkit_plugin p;
    memset(&p, 0, sizeof(p));
    p.name = "ncx";
    p.version = "1.0";
    p.longname = "ncx simulated host: a zone's disk";
    p.description = "Boots the simulated host on a host folder and serves one zone's disk";
    p.config = ncx_config;
    p.config_help = "image=DIR  host folder (default ncx-host)\n"
                    "disk=ZONE  the zone whose disk is served (default a0)\n"
                    "timing=zero|realistic  the model card's NAND timing (default zero)\n"
                    "params='...'  parameters for ncxv3";
    p.config_complete = ncx_config_complete;
    p.after_fork = ncx_after_fork;
    p.cleanup = ncx_cleanup;
    p.open = ncx_open;
    p.get_size = ncx_get_size;
    p.block_size = ncx_block_size;
    p.is_rotational = ncx_is_rotational;
    p.pread = ncx_pread;
    p.pwrite = ncx_pwrite;
    p.flush = ncx_flush;
    p.can_trim = ncx_can_trim;
    p.trim = ncx_trim;
    return p;
}

nbdkit_plugin plugin = make_plugin();
} // namespace

NBDKIT_REGISTER_PLUGIN(plugin)

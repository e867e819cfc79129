// The namespace control object over a hand-built sparse instance, with
// namespace 0 held in memory behind the command submission: every command
// recorded, any of them made to fail.
#pragma once

#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <vector>

#include "ioctx.h"
#include "ns_fixture.h"
#include "plat/mem.h"
#include "qns.h"

namespace ncx_test
{

// A sparse image of 512-byte sectors: one that was never written has no map entry and reads as
// zeros.
struct ns0_image {
    std::map<u64, std::array<u8, 512>> sectors; // never written: absent
    struct cmd {
        u32 op;
        u64 off;
        u32 len, mbs;
    };
    std::vector<cmd> log;
    // A non-zero result fails the command (completed with it).
    std::function<int(const cmd &)> fail;

    // The submit hook is a plain function pointer with no context argument, so it finds its image
    // here; this must be set before a command is submitted.
    static inline ns0_image *cur;
    // Completes the command through its done callback before returning. The return value is 0 even
    // for a failed command; the error travels only in the status given to done.
    static int submit(fmm_bdev *, ncx_cio *c)
    {
        ns0_image &im = *cur;
        const ncx_cio_extent &x = c->ext[0];
        const cmd k{c->opcode, x.kstart * 512, (u32)x.kcount * 512, x.mb_count};
        im.log.push_back(k);
        // The command is logged before this, so a failed one still shows in the log but moves no
        // data.
        int st = im.fail ? im.fail(k) : 0;
        if (!st) {
            // The sector number runs on across the buffers: with kstart 8 and two buffers of 1024
            // bytes, the second starts at sector 10.
            u64 s = x.kstart;
            for (u32 m = 0; m < x.mb_count; m++) {
                u8 *p = static_cast<u8 *>(x.mb[m].base) + x.mb[m].off;
                EXPECT_EQ(x.mb[m].len % 512, 0u) << "the I/O layer moves whole sectors";
                for (u64 o = 0; o < x.mb[m].len; o += 512, s++) {
                    if (c->opcode == NCX_CIO_WRITE) {
                        memcpy(im.sectors[s].data(), p + o, 512);
                    } else {
                        auto it = im.sectors.find(s);
                        if (it == im.sectors.end()) memset(p + o, 0, 512);
                        else memcpy(p + o, it->second.data(), 512);
                    }
                }
            }
        }
        c->done(c->done_data, st);
        return 0;
    }
    // Goes byte by byte, so any offset and length work: 4 bytes at 510 end sector 0 and begin
    // sector 1. A sector created here starts zeroed. Neither the log nor the fail hook sees it.
    void put(u64 off, const void *src, size_t n)
    {
        const u8 *p = static_cast<const u8 *>(src);
        for (size_t i = 0; i < n; i++)
            sectors[(off + i) / 512][(off + i) % 512] = p[i];
    }
    void get(u64 off, void *dst, size_t n) const
    {
        u8 *p = static_cast<u8 *>(dst);
        for (size_t i = 0; i < n; i++) {
            auto it = sectors.find((off + i) / 512);
            p[i] = it == sectors.end() ? 0 : it->second[(off + i) % 512];
        }
    }
    u8 byte(u64 off) const
    {
        u8 b;
        get(off, &b, 1);
        return b;
    }
};

struct qns_hand : ns_hand {
    ns0_image img;
    ns0_submit_fn saved = nullptr;
    fmm_bdev *bdev = nullptr;

    void SetUp() override
    {
        ns_hand::SetUp();
        ns0_image::cur = &img;
        saved = ns0_submit;
        ns0_submit = ns0_image::submit;
        bdev = static_cast<fmm_bdev *>(kzalloc(sizeof(fmm_bdev), GFP_KERNEL));
        make();
    }
    void TearDown() override
    {
        if (qns_find_device(bdev)) {
            EXPECT_EQ(qns_remove_one_ns0(bdev), 0);
        }
        kfree(bdev);
        ns0_submit = saved;
        ns_hand::TearDown();
    }
    int add(u32 max_io = 53248)
    {
        return qns_add_one_ns0(bdev, fi, nullptr, "a", 1ull << 30, max_io, 4096);
    }
    qns_device *dev() { return qns_find_device(bdev); }
    // Needs the device to be registered, since the list is reached through it without a null
    // check.
    qns_namespace *ns(u32 id)
    {
        qns_namespace *n;
        list_for_each_entry(n, &dev()->namespaces, link) if (n->nsid == id) return n;
        return nullptr;
    }
    // A stored namespace: record, key ranges (keys in blocks), state byte.
    void store(u32 id, const char *name, u8 state, u32 owner, std::vector<kr_record> krs,
               u32 mode = 1, std::vector<u32> dirty = {})
    {
        ns_record r{};
        // The record is zeroed and the last byte is left out of the copy, so a long name is cut
        // but stays terminated.
        strncpy(r.name, name, sizeof(r.name) - 1);
        r.size = r.total_capacity = 64ull << 20;
        r.dirty_capacity = 1 << 20;
        r.kr_count = (u32)krs.size();
        r.kr_mode = (u8)mode;
        r.owner = owner;
        img.put(ns0_area(id) + NS0_REC_OFF, &r, sizeof(r));
        if (!krs.empty()) img.put(ns0_area(id) + NS0_KR_OFF, krs.data(), krs.size() * 16);
        if (!dirty.empty()) img.put(ns0_area(id) + NS0_KRS_OFF, dirty.data(), dirty.size() * 4);
        // State bytes are indexed from id 1, so id 0 would land before the array.
        img.put(NS0_STATE_OFF + id - 1, &state, 1);
        ns0_header h{};
        img.get(0, &h, sizeof(h));
        // Only ever raised: storing 5 and then 3 leaves 5. The other header fields are written
        // back as read.
        if (id > h.highest_nsid) h.highest_nsid = id;
        img.put(0, &h, sizeof(h));
    }
};

} // namespace ncx_test

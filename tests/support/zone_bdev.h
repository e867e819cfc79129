// The block device the management module made for a zone, found by the
// zone's name, for fixtures that bring a zone up through it.
#pragma once

#include <cstring>

#include "bd.h"

namespace ncx_test
{
inline ncxv3::fmm_bdev *zone_bdev(const ncxv3::ndm_zone_params &zp)
{
    for (int i = 0; i < FTL_MAX_DEVS; i++) {
        ncxv3::fmm_bdev *d = ncxv3::get_fmm_bdev_obj(i);
        if (d && !strncmp(d->zp.name, zp.name, sizeof(d->zp.name))) return d;
    }
    return nullptr;
}
} // namespace ncx_test

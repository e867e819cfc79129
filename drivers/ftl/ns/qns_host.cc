// The in-driver namespace interface as the host program calls it.
#include "qns_host.h"

#include "plat/module.h"
#include "qns.h"

namespace ncxv3
{
static_assert(sizeof(qns_host_range) == sizeof(kr_record));
}

extern "C" PLAT_EXPORT int ncxv3_qns_host_create(const qns_host_create *req, uint32_t *nsid)
{
    if (!req || !req->dev_name || !req->ns_name || (req->kr_count && !req->ranges))
        return -EINVAL;
    const ncxv3::qns_create_args a{req->dev_name,
                                   req->ns_name,
                                   req->size,
                                   req->total_capacity,
                                   req->dirty_capacity,
                                   req->cbyte,
                                   req->text,
                                   req->kr_count,
                                   reinterpret_cast<const ncxv3::kr_record *>(req->ranges),
                                   req->kr_mode,
                                   req->ebyte};
    return ncxv3::qns_ctrl_create(&a, nsid);
}

extern "C" PLAT_EXPORT int ncxv3_qns_host_delete(const char *dev_name, const char *ns_name)
{
    if (!dev_name || !ns_name) return -EINVAL;
    return ncxv3::qns_ctrl_delete(dev_name, ns_name);
}

extern "C" PLAT_EXPORT int ncxv3_qns_host_owner(const char *dev_name, uint32_t nsid, uint32_t kind)
{
    if (!dev_name) return -EINVAL;
    ncxv3::fmm_bdev *b = ncxv3::qns_find_bdev(dev_name);
    return b ? ncxv3::qns_save_ns_owner(b, nsid, kind) : -ENODEV;
}

// Card images: blobs in memory or in sparse files of the image folder.
#include "card/image.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace ncxcard {
namespace {
constexpr char map_magic[8] = {'N', 'C', 'X', 'M', 'A', 'P', '1', 0};
constexpr size_t map_header = 24; // magic, size (u64), chunk (u32), fill (u8), pad

bool pread_all(int fd, void *buf, size_t len, u64 off)
{
    auto *p = (char *)buf;
    while (len) {
        ssize_t n = pread(fd, p, len, (off_t)off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n, len -= (size_t)n, off += (u64)n;
    }
    return true;
}

bool pwrite_all(int fd, const void *buf, size_t len, u64 off)
{
    auto *p = (const char *)buf;
    while (len) {
        ssize_t n = pwrite(fd, p, len, (off_t)off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n, len -= (size_t)n, off += (u64)n;
    }
    return true;
}
} // namespace

// ---------------------------------------------------------------- blob
blob::blob(u64 size, u8 fill, u32 chunk) : size_(size), fill_(fill), chunk_(chunk) {}

blob::~blob()
{
    if (data_fd_ >= 0)
        close(data_fd_);
    if (map_fd_ >= 0)
        close(map_fd_);
}

bool blob::open_file(const std::string &path, std::string *why)
{
    u64 nchunks = (size_ + chunk_ - 1) / chunk_;
    present_.assign((nchunks + 7) / 8, 0);
    std::string map_path = path + ".map", data_path = path + ".bin";
    map_fd_ = ::open(map_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    data_fd_ = ::open(data_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (map_fd_ < 0 || data_fd_ < 0) {
        *why = "cannot open " + path + ": " + strerror(errno);
        return false;
    }
    u8 hdr[map_header] = {};
    bool fresh = true;
    if (pread_all(map_fd_, hdr, sizeof(hdr), 0) && !memcmp(hdr, map_magic, 8)) {
        u64 old_size;
        u32 old_chunk;
        memcpy(&old_size, hdr + 8, 8);
        memcpy(&old_chunk, hdr + 16, 4);
        if (old_chunk == chunk_ && hdr[20] == fill_) {
            fresh = false;
            u64 old_chunks = (old_size + chunk_ - 1) / chunk_;
            std::vector<u8> old((old_chunks + 7) / 8);
            if (!old.empty() && !pread_all(map_fd_, old.data(), old.size(), map_header))
                old.assign(old.size(), 0);
            // A resized blob keeps the chunks both sizes have in common.
            for (u64 c = 0; c < nchunks && c < old_chunks; c++)
                if (old[c / 8] & (1u << (c % 8)))
                    present_[c / 8] |= (u8)(1u << (c % 8)), written_++;
        }
    }
    memcpy(hdr, map_magic, 8);
    memcpy(hdr + 8, &size_, 8);
    memcpy(hdr + 16, &chunk_, 4);
    hdr[20] = fill_;
    if (fresh && (ftruncate(data_fd_, 0) != 0 || ftruncate(map_fd_, 0) != 0)) {
        *why = "cannot reset " + path + ": " + strerror(errno);
        return false;
    }
    if (!pwrite_all(map_fd_, hdr, sizeof(hdr), 0) ||
        (!present_.empty() && !pwrite_all(map_fd_, present_.data(), present_.size(), map_header)) ||
        ftruncate(map_fd_, (off_t)(map_header + present_.size())) != 0 ||
        ftruncate(data_fd_, (off_t)size_) != 0) {
        *why = "cannot write " + path + ": " + strerror(errno);
        return false;
    }
    return true;
}

bool blob::clip(u64 off, u64 &len) const
{
    if (off >= size_) {
        bool cut = len != 0;
        len = 0;
        return !cut;
    }
    if (len > size_ - off) {
        len = size_ - off;
        return false;
    }
    return true;
}

bool blob::chunk_written(u64 chunk) const
{
    std::shared_lock<std::shared_mutex> lk(mu_);
    return chunk_written_locked(chunk);
}

bool blob::chunk_written_locked(u64 chunk) const
{
    if (data_fd_ < 0)
        return mem_.count(chunk) != 0;
    return chunk / 8 < present_.size() && (present_[chunk / 8] & (1u << (chunk % 8)));
}

u64 blob::chunks_written() const
{
    std::shared_lock<std::shared_mutex> lk(mu_);
    return data_fd_ < 0 ? mem_.size() : written_;
}

void blob::mark(u64 chunk, bool on)
{
    u8 &byte = present_[chunk / 8];
    u8 bit = (u8)(1u << (chunk % 8));
    if (!!(byte & bit) == on)
        return;
    byte = on ? (u8)(byte | bit) : (u8)(byte & ~bit);
    written_ += on ? 1 : -1;
    pwrite_all(map_fd_, &byte, 1, map_header + chunk / 8);
}

void blob::chunk_read(u64 chunk, u64 off, void *buf, size_t len) const
{
    if (data_fd_ < 0) {
        auto it = mem_.find(chunk);
        if (it == mem_.end())
            memset(buf, fill_, len);
        else
            memcpy(buf, it->second.get() + off, len);
        return;
    }
    if (!chunk_written_locked(chunk) || !pread_all(data_fd_, buf, len, chunk * chunk_ + off))
        memset(buf, fill_, len);
}

void blob::chunk_write(u64 chunk, u64 off, const void *buf, size_t len)
{
    u64 base = chunk * chunk_;
    size_t this_chunk = (size_t)std::min<u64>(chunk_, size_ - base);
    if (data_fd_ < 0) {
        auto &p = mem_[chunk];
        if (!p) {
            p.reset(new u8[chunk_]);
            memset(p.get(), fill_, chunk_);
        }
        memcpy(p.get() + off, buf, len);
        return;
    }
    if (chunk_written_locked(chunk)) {
        pwrite_all(data_fd_, buf, len, base + off);
        return;
    }
    // The first write of a chunk writes all of it, so the rest reads as fill.
    std::vector<u8> whole(this_chunk, fill_);
    memcpy(whole.data() + off, buf, len);
    if (pwrite_all(data_fd_, whole.data(), whole.size(), base))
        mark(chunk, true);
}

bool blob::read(u64 off, void *buf, size_t len) const
{
    u64 n = len;
    bool whole = clip(off, n);
    if (n < len)
        memset((u8 *)buf + n, fill_, len - n);
    std::shared_lock<std::shared_mutex> lk(mu_);
    auto *p = (u8 *)buf;
    while (n) {
        u64 c = off / chunk_, in = off % chunk_;
        size_t part = (size_t)std::min<u64>(n, chunk_ - in);
        chunk_read(c, in, p, part);
        p += part, off += part, n -= part;
    }
    return whole;
}

bool blob::write(u64 off, const void *buf, size_t len)
{
    u64 n = len;
    bool whole = clip(off, n);
    std::unique_lock<std::shared_mutex> lk(mu_);
    auto *p = (const u8 *)buf;
    while (n) {
        u64 c = off / chunk_, in = off % chunk_;
        size_t part = (size_t)std::min<u64>(n, chunk_ - in);
        chunk_write(c, in, p, part);
        p += part, off += part, n -= part;
    }
    return whole;
}

bool blob::discard(u64 off, u64 len)
{
    bool whole = clip(off, len);
    std::unique_lock<std::shared_mutex> lk(mu_);
    while (len) {
        u64 c = off / chunk_, in = off % chunk_;
        u64 part = std::min<u64>(len, chunk_ - in);
        u64 this_chunk = std::min<u64>(chunk_, size_ - c * chunk_);
        if (in == 0 && part == this_chunk) {
            if (data_fd_ < 0) {
                mem_.erase(c);
            } else if (chunk_written_locked(c)) {
                mark(c, false);
                fallocate(data_fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, (off_t)(c * chunk_),
                          (off_t)this_chunk);
            }
        } else if (chunk_written_locked(c)) {
            std::vector<u8> f((size_t)part, fill_);
            chunk_write(c, in, f.data(), f.size());
        }
        off += part, len -= part;
    }
    return whole;
}

// ---------------------------------------------------------------- image
image::image() = default;
image::~image() = default;

std::unique_ptr<image> image::open(const std::string &dir, std::string *why)
{
    std::string dummy;
    if (!why)
        why = &dummy;
    if (dir.empty()) {
        *why = "no folder given";
        return nullptr;
    }
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (!std::filesystem::is_directory(dir, ec)) {
        *why = "cannot use folder " + dir;
        return nullptr;
    }
    auto img = std::unique_ptr<image>(new image());
    img->dir_ = dir;
    img->created_ = !img->load_description();
    if (img->created_)
        img->save_description();
    return img;
}

bool image::load_description()
{
    std::ifstream in(dir_ + "/card.conf");
    if (!in)
        return false;
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq != std::string::npos && line[0] != '#')
            desc_[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return true;
}

void image::save_description()
{
    if (dir_.empty())
        return;
    std::string tmp = dir_ + "/card.conf.new";
    {
        std::ofstream out(tmp, std::ios::trunc);
        for (auto &kv : desc_)
            out << kv.first << '=' << kv.second << '\n';
    }
    std::error_code ec;
    std::filesystem::rename(tmp, dir_ + "/card.conf", ec);
}

std::string image::get(const std::string &key, const std::string &dflt) const
{
    std::lock_guard<std::mutex> g(mu_);
    auto it = desc_.find(key);
    return it == desc_.end() ? dflt : it->second;
}

void image::set(const std::string &key, const std::string &value)
{
    std::lock_guard<std::mutex> g(mu_);
    desc_[key] = value;
    save_description();
}

blob *image::get_blob(const std::string &name, u64 size, u8 fill, u32 chunk)
{
    if (name.empty() || name.find('/') != std::string::npos || chunk == 0 || size == 0)
        return nullptr;
    std::lock_guard<std::mutex> g(mu_);
    auto it = blobs_.find(name);
    if (it != blobs_.end())
        return it->second.get();
    auto b = std::unique_ptr<blob>(new blob(size, fill, chunk));
    if (persistent()) {
        std::string why;
        if (!b->open_file(dir_ + "/" + name, &why))
            return nullptr;
    }
    return (blobs_[name] = std::move(b)).get();
}

} // namespace ncxcard

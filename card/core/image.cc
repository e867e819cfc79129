// Card images: blobs in memory or in sparse files of the image folder.
#include "card/image.h"
#include "card/file_io.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace ncxcard {
namespace {
constexpr char map_magic[8] = {'N', 'C', 'X', 'M', 'A', 'P', '1', 0};
// The fields take 21 bytes and 3 pad them to 24, where the presence bits start. Chunk c has bit c
// % 8 of byte 24 + c / 8: chunk 10 is bit 2 of byte 25.
constexpr size_t map_header = 24; // magic, size (u64), chunk (u32), fill (u8), pad

std::atomic<void (*)(const char *)> step_hook{nullptr};

void step(const std::string &what)
{
    image_step(what.c_str());
}

// Chunks of `chunk` bytes in the data extents of `fd` (below `size`) whose
// bit in `present` is clear. 0 when the file system keeps no holes (or the
// chunks are smaller than its blocks): then the data file cannot tell.
u64 unlisted_chunks(int fd, u64 size, u32 chunk, const std::vector<u8> &present)
{
    struct stat st;
    // st_blocks counts units of 512 bytes; a file with at least as many allocated bytes as its
    // length shows no holes, so its extents say nothing about what was written.
    if (fstat(fd, &st) != 0 || !st.st_blksize || chunk % st.st_blksize ||
        (u64)st.st_blocks * 512 >= (u64)st.st_size)
        return 0;
    u64 n = 0;
    off_t at = 0;
    while ((u64)at < size) {
        off_t d = lseek(fd, at, SEEK_DATA);
        if (d < 0 || (u64)d >= size) break;
        off_t h = lseek(fd, d, SEEK_HOLE);
        if (h < 0) break;
        u64 end = std::min<u64>((u64)h, size);
        // A chunk counts as soon as the extent touches it, so the start rounds down: with chunks
        // of 8192, an extent from 8192 to 20480 covers chunks 1 and 2. Chunks past the end of the
        // bit array count as unlisted.
        for (u64 c = (u64)d / chunk; c * chunk < end; c++)
            if (c / 8 >= present.size() || !(present[c / 8] & (1u << (c % 8)))) n++;
        at = (off_t)end;
    }
    return n;
}
} // namespace

void image_set_step_hook(void (*fn)(const char *step))
{
    step_hook.store(fn);
}

void image_step(const char *what)
{
    if (auto fn = step_hook.load(std::memory_order_relaxed)) fn(what);
}

// Builds the file as name.new and renames it over the name, so a process killed midway leaves the
// old file or the complete new one under that name. Returns an open descriptor that the caller
// must close, or -1 with errno set.
int make_whole_file(int dirfd, const std::string &name, const void *head, size_t head_len, u64 size,
                    bool reserve)
{
    const std::string tmp = name + ".new";
    // A leftover from a making cut short would make the O_EXCL open below fail.
    unlinkat(dirfd, tmp.c_str(), 0);
    int fd = openat(dirfd, tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    step(tmp + ": made");
    // The head goes in first, then ftruncate extends the file with a hole when size is beyond the
    // head; a size of 0 leaves just the head. A file system that cannot reserve space is accepted,
    // other fallocate errors are not.
    bool ok = (!head_len || pwrite_all(fd, head, head_len, 0)) &&
              (size <= head_len || ftruncate(fd, (off_t)size) == 0) &&
              (!reserve || fallocate(fd, 0, 0, (off_t)size) == 0 || errno == EOPNOTSUPP);
    if (ok) {
        step(tmp + ": written");
        ok = renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) == 0;
    }
    if (!ok) {
        // close and unlinkat can change errno, and the caller reports the first error.
        int e = errno;
        close(fd);
        unlinkat(dirfd, tmp.c_str(), 0);
        errno = e;
        return -1;
    }
    step(name + ": in place");
    return fd;
}

// ---------------------------------------------------------------- blob
blob::blob(u64 size, u8 fill, u32 chunk) : size_(size), fill_(fill), chunk_(chunk) {}

blob::~blob()
{
    if (data_fd_ >= 0)
        close(data_fd_);
    if (map_fd_ >= 0)
        close(map_fd_);
}

// Opens or makes the pair of files behind the blob. With neither present both are made; a map
// without data, or data with allocated blocks but no map, is refused. On failure the descriptors
// stay in the members and the destructor closes them.
bool blob::open_file(int dirfd, const std::string &dir, const std::string &name,
                     std::string *why)
{
    // Both divisions round up: 10000 bytes in chunks of 4096 need 3 chunks, and their bits 1 byte.
    u64 nchunks = (size_ + chunk_ - 1) / chunk_;
    present_.assign((nchunks + 7) / 8, 0);
    const std::string map_name = name + ".map", data_name = name + ".bin";
    const std::string map_path = dir + "/" + map_name, data_path = dir + "/" + data_name;
    auto fail = [&](const std::string &path, const std::string &what) {
        *why = path + ": " + what;
        return false;
    };
    // Never through a symbolic link: the image must not write outside itself.
    const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW;
    map_fd_ = openat(dirfd, map_name.c_str(), flags);
    if (map_fd_ < 0 && errno != ENOENT)
        return fail(map_path, strerror(errno));
    data_fd_ = openat(dirfd, data_name.c_str(), flags);
    if (data_fd_ < 0 && errno != ENOENT)
        return fail(data_path, strerror(errno));
    // Zeroed so that a data file not there yet counts as size 0 with no blocks.
    struct stat st {};
    if (data_fd_ >= 0 && fstat(data_fd_, &st) != 0)
        return fail(data_path, strerror(errno));
    // Data that is all holes was never written: nothing to lose.
    const bool has_data = data_fd_ >= 0 && st.st_blocks > 0;

    u8 hdr[map_header] = {};
    u64 old_size = 0;
    if (map_fd_ >= 0) {
        if (!pread_all(map_fd_, hdr, sizeof(hdr), 0) || memcmp(hdr, map_magic, 8))
            return fail(map_path, "damaged presence map; the image is left as it is");
        if (data_fd_ < 0) return fail(data_path, "missing while its presence map is there");
        u32 old_chunk;
        memcpy(&old_size, hdr + 8, 8);
        memcpy(&old_chunk, hdr + 16, 4);
        if (old_chunk != chunk_ || hdr[20] != fill_)
            return fail(map_path, "kept with another chunk size or fill byte");
        // The reverse case, a kept size below size_, is allowed and handled by the growth step at
        // the end.
        if (old_size > size_)
            return fail(data_path, "kept with a larger size");
        u64 old_chunks = (old_size + chunk_ - 1) / chunk_;
        std::vector<u8> old((old_chunks + 7) / 8);
        if (!old.empty() && !pread_all(map_fd_, old.data(), old.size(), map_header))
            return fail(map_path, "damaged presence map; the image is left as it is");
        // Bits are taken one by one so that written_ is counted along the way and spare bits after
        // the last old chunk are ignored.
        for (u64 c = 0; c < old_chunks; c++)
            if (old[c / 8] & (1u << (c % 8)))
                present_[c / 8] |= (u8)(1u << (c % 8)), written_++;
        // A chunk's first write puts its data before its bit and a discard
        // clears the bit before the data, so a kill leaves at most one
        // chunk between; more, and the map has lost what the data holds.
        if (u64 lost = unlisted_chunks(data_fd_, old_size, chunk_, present_); lost > 1)
            return fail(map_path, "does not list " + std::to_string(lost) + " chunks that " +
                                      data_name + " holds; the image is left as it is");
    } else if (has_data) {
        return fail(map_path,
                    "missing while " + data_name + " holds data; the image is left as it is");
    }
    // New files are made whole, then put in place: the data file first (all
    // holes, it holds nothing yet), then the map that lists nothing of it.
    memcpy(hdr, map_magic, 8);
    memcpy(hdr + 8, &size_, 8);
    memcpy(hdr + 16, &chunk_, 4);
    hdr[20] = fill_;
    if (data_fd_ < 0 || map_fd_ < 0) {
        if (data_fd_ < 0 &&
            (data_fd_ = make_whole_file(dirfd, data_name, nullptr, 0, size_, false)) < 0)
            return fail(data_path, strerror(errno));
        std::vector<u8> whole(map_header + present_.size(), 0);
        memcpy(whole.data(), hdr, map_header);
        map_fd_ = make_whole_file(dirfd, map_name, whole.data(), whole.size(), 0, false);
        if (map_fd_ < 0) return fail(map_path, strerror(errno));
        // Reached with data that was already there but had no map and no blocks; it may be shorter
        // than the blob.
        if ((u64)st.st_size < size_ && ftruncate(data_fd_, (off_t)size_) != 0)
            return fail(data_path, strerror(errno));
        return true;
    }
    // Kept smaller: it grows, the new size in the header last. The data
    // file is never cut.
    if (old_size < size_) {
        // Until the header is rewritten the map still states the old size, so a growth cut short
        // is simply run again at the next open. The data file may already have its new length by
        // then, hence the size test.
        if ((!present_.empty() &&
             !pwrite_all(map_fd_, present_.data(), present_.size(), map_header)) ||
            ((u64)st.st_size < size_ && ftruncate(data_fd_, (off_t)size_) != 0) ||
            !pwrite_all(map_fd_, hdr, sizeof(hdr), 0))
            return fail(map_path, strerror(errno));
        step(map_name + ": grown");
    }
    return true;
}

// Cuts len to what lies inside the blob and returns false if anything was cut. For a size of 100,
// offset 90 and length 20 give length 10 and false; offset 100 with length 0 gives true. Comparing
// with size_ - off avoids the overflow that off + len could have.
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

// For callers that already hold mu_, which must not be locked twice by one thread. In memory a
// chunk is written when it has a buffer, in files when its bit is set.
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

// Changes the bit in the map file first and in memory only if that worked, so a failed write
// leaves present_ and written_ as they were. Needs mu_ held exclusively, open files and a chunk
// inside the blob; the memory-only paths do not come here.
bool blob::mark(u64 chunk, bool on)
{
    u8 &byte = present_[chunk / 8];
    u8 bit = (u8)(1u << (chunk % 8));
    if (!!(byte & bit) == on)
        return true;
    u8 next = on ? (u8)(byte | bit) : (u8)(byte & ~bit);
    if (!pwrite_all(map_fd_, &next, 1, map_header + chunk / 8))
        return false;
    byte = next;
    written_ += on ? 1 : -1;
    return true;
}

void blob::chunk_read(u64 chunk, u64 off, void *buf, size_t len) const
{
    // The data file is consulted only for listed chunks, so bytes left in it by an unfinished
    // write or discard read as fill.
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

// The range must lie within one chunk, and mu_ must be held exclusively; write and discard do the
// splitting.
bool blob::chunk_write(u64 chunk, u64 off, const void *buf, size_t len)
{
    u64 base = chunk * chunk_;
    // The last chunk may be short: for 10000 bytes in chunks of 4096, chunk 2 starts at 8192 and
    // has 1808 bytes. Writing a full chunk there would lengthen the data file.
    size_t this_chunk = (size_t)std::min<u64>(chunk_, size_ - base);
    if (data_fd_ < 0) {
        auto &p = mem_[chunk];
        if (!p) {
            p.reset(new u8[chunk_]);
            memset(p.get(), fill_, chunk_);
        }
        memcpy(p.get() + off, buf, len);
        return true;
    }
    if (chunk_written_locked(chunk))
        return pwrite_all(data_fd_, buf, len, base + off);
    // The first write of a chunk writes all of it, so the rest reads as fill.
    std::vector<u8> whole(this_chunk, fill_);
    memcpy(whole.data() + off, buf, len);
    // Data before bit: stopped in between, the chunk still reads as fill, as it did before. The
    // other order would list a chunk whose contents had not arrived.
    if (!pwrite_all(data_fd_, whole.data(), whole.size(), base)) return false;
    image_step("chunk written, not yet listed");
    return mark(chunk, true);
}

// Bytes beyond the end of the blob are set to fill and make the result false, so the caller's
// buffer is filled over its full length either way.
bool blob::read(u64 off, void *buf, size_t len) const
{
    u64 n = len;
    bool whole = clip(off, n);
    if (n < len)
        memset((u8 *)buf + n, fill_, len - n);
    std::shared_lock<std::shared_mutex> lk(mu_);
    auto *p = (u8 *)buf;
    while (n) {
        // Splits at chunk borders: with chunks of 4096, 200 bytes from offset 4000 are read as 96
        // from chunk 0 and 104 from chunk 1.
        u64 c = off / chunk_, in = off % chunk_;
        size_t part = (size_t)std::min<u64>(n, chunk_ - in);
        chunk_read(c, in, p, part);
        p += part, off += part, n -= part;
    }
    return whole;
}

// Writes the part that fits and returns false if the range was cut. A file error also gives false,
// and chunks written before it keep their new data.
bool blob::write(u64 off, const void *buf, size_t len)
{
    u64 n = len;
    bool whole = clip(off, n);
    std::unique_lock<std::shared_mutex> lk(mu_);
    auto *p = (const u8 *)buf;
    while (n) {
        u64 c = off / chunk_, in = off % chunk_;
        size_t part = (size_t)std::min<u64>(n, chunk_ - in);
        if (!chunk_write(c, in, p, part))
            return false;
        p += part, off += part, n -= part;
    }
    return whole;
}

// Makes the range read as fill. Chunks covered completely are dropped from memory or from the map;
// a partly covered one is overwritten with fill, but only if it was written, since an unwritten
// one reads that way already.
bool blob::discard(u64 off, u64 len)
{
    bool whole = clip(off, len);
    std::unique_lock<std::shared_mutex> lk(mu_);
    // Unlisted chunks in a row give their space back in one hole: a hole a
    // chunk cost a NOR block erase hundreds of file-system transactions.
    u64 hole_at = 0, hole_len = 0;
    auto punch = [&] {
        if (hole_len)
            fallocate(data_fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, (off_t)hole_at,
                      (off_t)hole_len);
        hole_len = 0;
    };
    while (len) {
        u64 c = off / chunk_, in = off % chunk_;
        u64 part = std::min<u64>(len, chunk_ - in);
        // Lets a short last chunk count as completely covered when the range reaches the end of
        // the blob.
        u64 this_chunk = std::min<u64>(chunk_, size_ - c * chunk_);
        if (in == 0 && part == this_chunk) {
            if (data_fd_ < 0) {
                mem_.erase(c);
            } else if (chunk_written_locked(c)) {
                if (!mark(c, false)) {
                    punch();
                    return false;
                }
                image_step("chunk unlisted, its data still there");
                // Only adjacent chunks share a hole. With chunks of 4096 and 3, 4 and 6 listed,
                // the run starts at 12288 and grows to 8192 bytes; chunk 6 at 24576 does not
                // follow 20480, so the run is punched and a new one starts.
                if (hole_len && hole_at + hole_len != c * chunk_) punch();
                if (!hole_len) hole_at = c * chunk_;
                hole_len += this_chunk;
            }
        } else if (chunk_written_locked(c)) {
            // Ends the pending run first, so the early return below cannot skip it.
            punch();
            std::vector<u8> f((size_t)part, fill_);
            if (!chunk_write(c, in, f.data(), f.size()))
                return false;
        }
        off += part, len -= part;
    }
    punch();
    return whole;
}

// ---------------------------------------------------------------- image
image::image() = default;

image::~image()
{
    // The blobs close their files while the folder is still locked, so the next user of the image
    // does not overlap with them.
    blobs_.clear();
    if (dirfd_ >= 0)
        close(dirfd_); // drops the lock
}

// Makes the folder if needed, locks it, then reads its description, so the description is not read
// while another holder of the lock may be changing it. Returns null with *why set on failure.
std::unique_ptr<image> image::open(const std::string &dir, std::string *why)
{
    std::string dummy;
    if (!why)
        why = &dummy;
    if (dir.empty()) {
        *why = "no folder given";
        return nullptr;
    }
    // Errors here are not checked, because the open below fails and reports the reason. A symbolic
    // link is left alone for O_NOFOLLOW to refuse.
    std::error_code ec;
    if (!std::filesystem::is_symlink(dir, ec))
        std::filesystem::create_directories(dir, ec);
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *why = "cannot use folder " + dir + ": " +
               (errno == ELOOP || errno == ENOTDIR ? "not a folder (a symbolic link?)"
                                                   : strerror(errno));
        return nullptr;
    }
    // One user at a time: two cards on one image mix their state.
    if (flock_exclusive(fd) != 0) {
        *why = "image " + dir + " is in use by another card" +
               (errno == EWOULDBLOCK ? " (this or another ncx process)" + flock_holder(fd)
                                      : std::string(": ") + strerror(errno));
        close(fd);
        return nullptr;
    }
    // From here the image owns fd, so returning null closes it through the destructor.
    auto img = std::unique_ptr<image>(new image());
    img->dir_ = dir;
    img->dirfd_ = fd;
    int found = img->load_description();
    if (found < 0) {
        *why = dir + "/card.conf: not a regular file (a symbolic link or a FIFO?)";
        return nullptr;
    }
    // A new image writes its description with its first keys, whole; an
    // empty one is what a making cut short used to leave.
    img->created_ = found == 0 || img->desc_.empty();
    return img;
}

// 1 found, 0 absent, -1 unusable.
int image::load_description()
{
    // Only a regular file: a FIFO is refused before it is opened (an open for
    // reading would wait for a writer), and checked again once open.
    struct stat st;
    if (fstatat(dirfd_, "card.conf", &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode))
        return -1;
    int fd = openat(dirfd_, "card.conf", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? 0 : -1;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof(buf))) > 0)
        text.append(buf, (size_t)n);
    close(fd);
    size_t at = 0;
    // Splits each line at its first '=', so a=b=c gives key a and value b=c. Lines starting with
    // '#' or without '=' are not kept and vanish at the next save; of repeated keys the last one
    // wins.
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos)
            nl = text.size();
        std::string line = text.substr(at, nl - at);
        at = nl + 1;
        size_t eq = line.find('=');
        if (eq != std::string::npos && line[0] != '#')
            desc_[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return 1;
}

// Rewrites the description from desc_; set calls it with mu_ held. An image without a folder has
// nothing to save.
void image::save_description()
{
    if (dirfd_ < 0)
        return;
    std::string text;
    for (auto &kv : desc_)
        text += kv.first + '=' + kv.second + '\n';
    // A fresh file, never one a link points at; renamed over the old one.
    int fd = make_whole_file(dirfd_, "card.conf", text.data(), text.size(), 0, false);
    if (fd >= 0) close(fd);
}

std::string image::get(const std::string &key, const std::string &dflt) const
{
    std::lock_guard<std::mutex> g(mu_);
    auto it = desc_.find(key);
    return it == desc_.end() ? dflt : it->second;
}

void image::set(const std::string &key, const std::string &value)
{
    set({{key, value}});
}

// Stores the group with one rewrite of the file, so keys that belong together never reach it
// separately.
void image::set(const std::vector<std::pair<std::string, std::string>> &keys)
{
    std::lock_guard<std::mutex> g(mu_);
    for (const auto &kv : keys)
        desc_[kv.first] = kv.second;
    save_description();
}

// Returns the blob of that name, opening it on first use. The image owns it, so the pointer must
// not outlive the image. Later calls get the same blob and must pass the same size, fill and chunk
// size. A name with a slash is refused because the name becomes part of a file name in the folder.
blob *image::get_blob(const std::string &name, u64 size, u8 fill, u32 chunk, std::string *why)
{
    std::string dummy;
    if (!why)
        why = &dummy;
    if (name.empty() || name.find('/') != std::string::npos || chunk == 0 || size == 0) {
        *why = "bad blob '" + name + "'";
        return nullptr;
    }
    std::lock_guard<std::mutex> g(mu_);
    auto it = blobs_.find(name);
    if (it != blobs_.end()) {
        blob *b = it->second.get();
        if (b->size() != size || b->fill() != fill || b->chunk_size() != chunk) {
            *why = "blob '" + name + "' is already open with another shape";
            return nullptr;
        }
        return b;
    }
    auto b = std::unique_ptr<blob>(new blob(size, fill, chunk));
    if (persistent() && !b->open_file(dirfd_, dir_, name, why))
        return nullptr;
    // The blob joins the table only after its files opened, so a failed open leaves no entry and a
    // later call tries again.
    return (blobs_[name] = std::move(b)).get();
}

} // namespace ncxcard

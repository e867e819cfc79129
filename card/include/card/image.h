// A card's image: the folder that keeps what a powered-off card keeps (its
// flash) across restarts of the host, or memory only. State lives in named
// blobs; a small text description names the card.
//
// Safety: an image is used by one card at a time (the folder is locked while
// it is open); its files are opened without following symbolic links; data
// already in it is never truncated or rewritten on open: files that do not
// match (a missing or damaged presence map, one that lists less than its
// data file holds, another fill byte or chunk size, a smaller size) refuse
// the blob with a reason instead. Every new file (description, blob files,
// the NAND's) is made whole under a temporary name and renamed into place,
// and a new image's description is written only with its first keys, so a
// process killed at any instant leaves an image that opens: a kill leaves
// no file or a whole one.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "plat/types.h"

namespace ncxcard {

// A fixed-size byte area kept in chunks. Chunks never written (or discarded)
// read as the fill byte and take no space, in memory or on disk. Safe for
// concurrent use; file-backed blobs write through, so nothing is lost when
// the process ends abruptly.
class blob {
  public:
    ~blob();
    blob(const blob &) = delete;
    blob &operator=(const blob &) = delete;

    u64 size() const { return size_; }
    u32 chunk_size() const { return chunk_; }
    u8 fill() const { return fill_; }
    // Ranges outside the blob are cut to it; false when anything was cut,
    // or (writes) when the image file could not take the data (disk full):
    // the range then holds the old data, the new, or a mix.
    bool read(u64 off, void *buf, size_t len) const;
    bool write(u64 off, const void *buf, size_t len);
    // Back to the fill byte: whole chunks are dropped, partial ones filled.
    bool discard(u64 off, u64 len);
    bool chunk_written(u64 chunk) const;
    u64 chunks_written() const;

  private:
    friend class image;
    blob(u64 size, u8 fill, u32 chunk);
    bool open_file(int dirfd, const std::string &dir, const std::string &name, std::string *why);
    bool clip(u64 off, u64 &len) const;
    bool mark(u64 chunk, bool on); // exclusive lock held
    bool chunk_written_locked(u64 chunk) const;
    void chunk_read(u64 chunk, u64 off, void *buf, size_t len) const;
    bool chunk_write(u64 chunk, u64 off, const void *buf, size_t len);

    u64 size_;
    u8 fill_;
    u32 chunk_;
    mutable std::shared_mutex mu_;
    // Memory: the chunks themselves. File: data file and presence map file.
    std::unordered_map<u64, std::unique_ptr<u8[]>> mem_;
    int data_fd_ = -1;
    int map_fd_ = -1;
    std::vector<u8> present_; // file-backed: one bit per chunk
    u64 written_ = 0;
};

// A new file made whole under "NAME.new" (`head` written at 0, the size set,
// with `reserve` its room taken on the disk) and renamed to NAME (relative
// to `dirfd`, or a path with AT_FDCWD), replacing what is there. Its open
// descriptor, or -1 with errno set (nothing left behind).
int make_whole_file(int dirfd, const std::string &name, const void *head, size_t head_len, u64 size,
                    bool reserve);

// Test knob: called with a short name at each step of writing an image's
// files (a file made, written, put in place; a chunk's data written before
// its presence bit), so that a test can end the process there and show what
// a kill at that instant leaves. Null (the default): nothing.
void image_set_step_hook(void (*fn)(const char *step));
void image_step(const char *step);

class image {
  public:
    // An image in memory.
    image();
    // The image in folder `dir`, created when absent, locked until the image
    // goes. Null with a reason when the folder cannot be used: a symbolic
    // link, a description that is one, or a folder another image holds.
    static std::unique_ptr<image> open(const std::string &dir, std::string *why);
    ~image();

    bool persistent() const { return !dir_.empty(); }
    const std::string &dir() const { return dir_; }
    // The folder held no image before this open.
    bool created() const { return created_; }

    // The blob `name`, created at first use. A blob kept smaller grows; one
    // kept larger, with another fill byte or chunk size, or with its data or
    // presence map missing or damaged is refused. Null, with a reason naming
    // the file when `why` is given, when its files cannot be used.
    blob *get_blob(const std::string &name, u64 size, u8 fill = 0, u32 chunk = 4096,
                   std::string *why = nullptr);

    // The description: keys and values, saved at every change (a new image
    // has none on disk until the first). Several keys at once are saved
    // together.
    std::string get(const std::string &key, const std::string &dflt = "") const;
    void set(const std::string &key, const std::string &value);
    void set(const std::vector<std::pair<std::string, std::string>> &keys);

  private:
    int load_description();
    void save_description();

    std::string dir_;
    int dirfd_ = -1; // the folder, open and locked
    bool created_ = true;
    mutable std::mutex mu_;
    std::map<std::string, std::string> desc_;
    std::map<std::string, std::unique_ptr<blob>> blobs_;
};

} // namespace ncxcard

// Asynchronous events through "ncx-fmm": files that register and fetch,
// and posts.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "commands.h"
#include "fmm_client.h"
#include "plat/kernel.h"

namespace ncx
{
namespace
{

// Registered files by the operator's name for them. A file stays open (and
// the module in use) until `events close`.
std::map<std::string, int> &files()
{
    // The map is created on the first call and then shared by the later events commands, which is
    // how a name given to register is known to fetch. Nothing here locks it.
    static std::map<std::string, int> f;
    return f;
}

int find_file(const std::string &name)
{
    // Minus one stands for an unknown name, so callers can test the sign alone; handles stored in
    // the map are those of files that opened.
    auto it = files().find(name);
    return it == files().end() ? -1 : it->second;
}

bool number(const std::string &s, unsigned long long max, unsigned long long *out)
{
    return parse_number(s, 0, max, out);
}

// A fetch waits in the module; after `wait_ms` a signal ends the wait, as a
// tool's alarm would.
int fetch_with_deadline(int handle, size_t buflen, int wait_ms, fmm_event_msg *msg)
{
    // Taken before the thread starts, because inside the alarm thread current would not name the
    // task that waits in the fetch.
    task_struct *me = current;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::thread alarm([&] {
        std::unique_lock<std::mutex> lk(mu);
        // wait_for returns the value of done, so a spurious wakeup does not count as a timeout.
        // The lock is held from that check until the signal is sent; the fetching side cannot set
        // done in between.
        if (!cv.wait_for(lk, std::chrono::milliseconds(wait_ms), [&] { return done; }))
            plat::send_signal(me);
    });
    int r = fmm_event_fetch(handle, buflen, msg);
    {
        // Setting done under the lock keeps the alarm from testing it, missing the change and then
        // sleeping through the notify until the whole wait has passed.
        std::lock_guard<std::mutex> lk(mu);
        done = true;
    }
    cv.notify_one();
    // The join must come before the flush. If the fetch returns just as the time runs out, the
    // alarm may still be sending its signal; once joined, it can send no more, and the flush
    // clears what is left so that it does not interrupt a later wait. The thread also uses mu, cv
    // and done by reference, so it has to end before they do.
    alarm.join();
    flush_signals(me);
    return r;
}

int cmd_events(const args_t &args)
{
    if (args.size() < 2) return check_args(args, 2, 2) ? 0 : 1;
    const std::string &op = args[1];
    if (op == "register") {
        // events register NAME [ro]
        if (!check_args(args, 3, 4)) return 1;
        const std::string &name = args[2];
        // A second registration under one name would overwrite the stored handle and leave the
        // first file open with no name to close it by.
        if (find_file(name) >= 0) return fail("events register %s: already open", name.c_str());
        bool ro = args.size() > 3 && args[3] == "ro";
        fmm_file f(ro ? FMODE_READ : FMODE_READ | FMODE_WRITE);
        if (!f.ok())
            return fail("events register %s: %s", name.c_str(), errno_text(f.handle()).c_str());
        int r = fmm_event_register(f.handle());
        if (r < 0) return fail("events register %s: %s", name.c_str(), errno_text(r).c_str());
        // release() hands the handle to the map, so the file outlives f. The error returns above
        // leave it with f.
        files()[name] = f.release();
        printf("events %s: registered\n", name.c_str());
        return 0;
    }
    if (op == "unregister" || op == "close") {
        if (!check_args(args, 3, 3)) return 1;
        int h = find_file(args[2]);
        if (h < 0) return fail("events %s %s: no such file", op.c_str(), args[2].c_str());
        // Unregister leaves the file open and its name in the map, so the name can still be used
        // for "post via"; close gives up both.
        int r = op == "close" ? plat::chrdev_close(h) : fmm_event_unregister(h);
        // The name is dropped before the result is looked at, so it is free again even when the
        // close reports an error.
        if (op == "close") files().erase(args[2]);
        if (r < 0)
            return fail("events %s %s: %s", op.c_str(), args[2].c_str(), errno_text(r).c_str());
        printf("events %s: %s\n", args[2].c_str(), op == "close" ? "closed" : "unregistered");
        return 0;
    }
    if (op == "post") {
        // events post [via NAME] TYPE SUBTYPE [TEXT]
        size_t at = 2;
        int h = -1;
        // With "via NAME" the type moves from word 2 to word 4, and at carries that shift through
        // the rest of the parsing.
        if (args.size() > 3 && args[2] == "via") {
            h = find_file(args[3]);
            if (h < 0) return fail("events post: no file %s", args[3].c_str());
            at = 4;
        }
        // Type and subtype are required and the text is optional: 4 or 5 words in all, or 6 or 7
        // with via. The 0 to 0 range given to check_args cannot match, so it takes the failing
        // path.
        if (args.size() < at + 2 || args.size() > at + 3) return check_args(args, 0, 0) ? 0 : 1;
        unsigned long long t, st;
        if (!number(args[at], 0xffffffffull, &t) || !number(args[at + 1], 0xffffffffull, &st))
            return fail("events post: bad type or subtype '%s %s'", args[at].c_str(),
                        args[at + 1].c_str());
        u32 type = (u32)t, subtype = (u32)st;
        std::string text = args.size() > at + 2 ? args[at + 2] : "";
        int r;
        if (h >= 0) {
            r = fmm_event_post(h, type, subtype, text.data(), text.size());
        } else {
            // Without via, a file is opened for this one post and is not entered in the map. When
            // the open fails, handle() holds the error code, which becomes r.
            fmm_file f;
            r = f.ok() ? fmm_event_post(f.handle(), type, subtype, text.data(), text.size())
                       : f.handle();
        }
        if (r < 0) return fail("events post: %s", errno_text(r).c_str());
        printf("events: posted type %u subtype %u length %zu\n", type, subtype, text.size());
        return 0;
    }
    if (op == "fetch") {
        // events fetch NAME [BUFLEN [WAIT_MS]]
        if (!check_args(args, 3, 5)) return 1;
        int h = find_file(args[2]);
        if (h < 0) return fail("events fetch %s: no such file", args[2].c_str());
        unsigned long long buflen = FMM_EVENT_MAX_PAYLOAD, wait = 1000;
        if (args.size() > 3 && !number(args[3], 0xffffffffull, &buflen))
            return fail("events fetch: bad buffer length '%s'", args[3].c_str());
        // The limit is 24 hours in milliseconds (24 * 3600 * 1000), which fits the int that the
        // wait is narrowed to below.
        if (args.size() > 4 && !number(args[4], 86400000ull, &wait))
            return fail("events fetch: bad wait '%s'", args[4].c_str());
        int wait_ms = (int)wait;
        fmm_event_msg msg;
        int r = fetch_with_deadline(h, (size_t)buflen, wait_ms, &msg);
        // The deadline's signal ends the fetch with -EINTR. No event in time is a normal outcome
        // here, so the command succeeds.
        if (r == -EINTR) {
            printf("events %s: no event within %d ms\n", args[2].c_str(), wait_ms);
            return 0;
        }
        if (r < 0) return fail("events fetch %s: %s", args[2].c_str(), errno_text(r).c_str());
        printf("events %s: type %u subtype %u length %zu payload '%s'\n", args[2].c_str(), msg.type,
               msg.subtype, msg.payload.size(), msg.payload.c_str());
        return 0;
    }
    return check_args(args, 0, 0) ? 0 : 1;
}

const command_group events{{
    {"events",
     "events register NAME [ro] | unregister NAME | close NAME | post [via NAME] TYPE SUBTYPE "
     "[TEXT] | fetch NAME [BUFLEN [WAIT_MS]]",
     "asynchronous events through ncx-fmm: files registered under a NAME stay open until "
     "closed",
     cmd_events},
}};

} // namespace
} // namespace ncx

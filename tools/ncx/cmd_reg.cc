// The register tree through "ncx-fmm", and who the operator acts as.
#include <cstdio>
#include <cstdlib>

#include "commands.h"
#include "fmm_client.h"
#include "plat/cred.h"

namespace ncx
{
namespace
{

// Text, unless some byte is no text (a NUL, another control character):
// then every byte in hex, 16 a line behind their offset.
bool binary(const std::string &data)
{
    // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and fall
    // under the first test, and UTF-8 text would be dumped as hex.
    for (unsigned char c : data)
        if ((c < 0x20 && c != '\n' && c != '\r' && c != '\t') || c == 0x7f) return true;
    return false;
}

void print_text(const std::string &text)
{
    fputs(text.c_str(), stdout);
    if (!text.empty() && text.back() != '\n') fputc('\n', stdout);
}

void print_register(const std::string &feature, const std::string &reg, const std::string &data)
{
    if (!binary(data)) return print_text(data);
    printf("reg %s %s: %zu bytes\n", feature.c_str(), reg.c_str(), data.size());
    // The inner loop also stops at the end of the data, so the last line may be short: 20 bytes
    // give a line at 00000000 with 16 and one at 00000010 with 4.
    for (size_t i = 0; i < data.size(); i += 16) {
        printf("%08zx:", i);
        for (size_t j = i; j < i + 16 && j < data.size(); j++)
            printf(" %02x", (unsigned char)data[j]);
        printf("\n");
    }
}

// "features", "list" and "read" leave their result in r and text and share the error message and
// printing at the end. "write" has no text to show, so it reports and returns by itself.
int cmd_reg(const args_t &args)
{
    // args[1] may not be read before this test. The count is already known to be too small, so
    // check_args is called here for its refusal.
    if (args.size() < 2) return check_args(args, 2, 2) ? 0 : 1;
    const std::string &op = args[1];
    std::string text;
    int r;
    if (op == "features") {
        if (!check_args(args, 2, 2)) return 1;
        r = fmm_features(&text);
    } else if (op == "list") {
        if (!check_args(args, 3, 4)) return 1;
        // An omitted register is passed as an empty string.
        r = fmm_list(args[2], args.size() > 3 ? args[3] : "", &text);
    } else if (op == "read") {
        if (!check_args(args, 4, 4)) return 1;
        r = fmm_read(args[2], args[3], &text);
    } else if (op == "write") {
        if (!check_args(args, 5, 5)) return 1;
        r = fmm_write(args[2], args[3], args[4]);
        if (r < 0)
            return fail("reg write %s %s: %s", args[2].c_str(), args[3].c_str(),
                        errno_text(r).c_str());
        printf("reg %s %s: written (%d)\n", args[2].c_str(), args[3].c_str(), r);
        return 0;
    } else {
        // At least two arguments are present here, so a range of 0 to 0 cannot fit and an unknown
        // operation is refused the way a wrong count is.
        return check_args(args, 0, 0) ? 0 : 1;
    }
    if (r < 0) {
        // Puts the command back together for the message, as the number of arguments differs
        // between the operations.
        std::string what = "reg " + op;
        for (size_t i = 2; i < args.size(); i++)
            what += " " + args[i];
        return fail("%s: %s", what.c_str(), errno_text(r).c_str());
    }
    // Only a register's content is tested for binary data; the other answers are printed as text.
    if (op == "read")
        print_register(args[2], args[3], text);
    else
        print_text(text);
    return 0;
}

int cmd_as_user(const args_t &args)
{
    // The counts include the command word: 1 to 3 are the word alone, with UID, or with UID and
    // GID.
    if (!check_args(args, 1, 3)) return 1;
    // An id that is not a number must not leave the operator acting as root.
    unsigned long long u = 1000, g;
    // The bound leaves out 0xffffffff, which as a uid_t is -1, the value that POSIX calls such as
    // setreuid take as "leave unchanged".
    if (args.size() > 1 && !parse_number(args[1], 10, 0xfffffffeull, &u))
        return fail("as-user: bad user id '%s'", args[1].c_str());
    // The group follows the user unless given, so this has to come after the user id is parsed:
    // "as-user 500" gives uid 500 and gid 500.
    g = u;
    if (args.size() > 2 && !parse_number(args[2], 10, 0xfffffffeull, &g))
        return fail("as-user: bad group id '%s'", args[2].c_str());
    uid_t uid = (uid_t)u;
    gid_t gid = (gid_t)g;
    // Reached only when both ids are good; after a bad one the former credentials stay in force.
    plat::set_current_cred(plat::user_cred(uid, gid));
    printf("acting as uid %u gid %u without capabilities\n", (unsigned)uid, (unsigned)gid);
    return 0;
}

int cmd_as_root(const args_t &args)
{
    if (!check_args(args, 1, 1)) return 1;
    plat::set_current_cred(plat::root_cred());
    printf("acting as root\n");
    return 0;
}

// chmod MODE /dev/NAME (or NAME)
int cmd_chmod(const args_t &args)
{
    if (!check_args(args, 3, 3)) return 1;
    unsigned long long mode;
    // Read as octal, so "660" means 0660. The bound 07777 takes in the nine permission bits and
    // the setuid, setgid and sticky bits.
    if (!parse_number(args[1], 8, 07777, &mode))
        return fail("chmod: bad mode '%s'", args[1].c_str());
    static const std::string prefix = "/dev/";
    std::string name = args[2];
    // The prefix is optional, so "/dev/NAME" and "NAME" mean the same node; the message below puts
    // it back.
    if (name.compare(0, prefix.size(), prefix) == 0) name = name.substr(prefix.size());
    int r = plat::chrdev_chmod(name, (unsigned)mode);
    if (r < 0) return fail("chmod %s: %s", args[2].c_str(), errno_text(r).c_str());
    printf("/dev/%s: mode %04llo\n", name.c_str(), mode);
    return 0;
}

const command_group reg{{
    {"reg",
     "reg features | list FEATURE [REGISTER] | read FEATURE REGISTER | write FEATURE REGISTER "
     "TEXT",
     "the register tree through ncx-fmm", cmd_reg},
    {"as-user", "as-user [UID [GID]]",
     "act as an unprivileged user (default 1000) for the commands that follow", cmd_as_user},
    {"as-root", "as-root", "act as the administrator again (the default)", cmd_as_root},
    {"chmod", "chmod MODE /dev/NAME", "change the permission bits of a device node", cmd_chmod},
}};

} // namespace
} // namespace ncx

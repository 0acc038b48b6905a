// --out-dir of korvic-fleet: names and files.
#include "fleet_outdir.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

std::string outdir_name(int line, const std::string &host, const char *ext)
{
    static const char kHex[] = "0123456789ABCDEF";
    char num[16];
    snprintf(num, sizeof num, "%04d", line);
    std::string name = num;
    name.push_back('-');
    for (char ch : host) {
        unsigned char b = (unsigned char)ch;
        bool keep = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '.' ||
                    b == '-';
        if (keep) {
            name.push_back(ch);
        } else {
            name.push_back('%');
            name.push_back(kHex[b >> 4]);
            name.push_back(kHex[b & 15]);
        }
    }
    name += ext;
    return name;
}

int outdir_open(const std::string &path, std::string *err)
{
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        *err = path + ": " + strerror(errno);
        return -1;
    }
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) *err = path + ": " + strerror(errno);
    return fd;
}

int outdir_create(int dirfd, const std::string &name)
{
    for (;;) {
        int fd = openat(dirfd, name.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EINTR) return fd;
    }
}

bool outdir_exists(int dirfd, const std::string &name)
{
    struct stat st;
    return fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

bool outdir_remove(int dirfd, const std::string &name)
{
    return unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT;
}

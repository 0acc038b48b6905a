// Random bytes from /dev/urandom, a fresh descriptor per call.
#include <fcntl.h>
#include <unistd.h>

#include "crypto.h"

int ko_random(uint8_t *buf, size_t n)
{
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    size_t got = 0;
    int rc = 0;
    while (got < n) {
        ssize_t r = read(fd, buf + got, n - got);
        if (r <= 0) {   // end of file or an error, an interrupted read included
            rc = -1;
            break;
        }
        got += (size_t)r;
    }
    close(fd);
    return rc;
}

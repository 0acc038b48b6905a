// korvic-exec: a small ssh-like client on the public API only.
#include <stdio.h>
#include <string.h>

#include "korvic.h"

int main(int argc, char **argv)
{
    if (argc > 1 && strcmp(argv[1], "--info") == 0) {
        int ma = 0, mi = 0, pa = 0;
        korvic_version(&ma, &mi, &pa);
        printf("korvic %s (%d.%d.%d)\n", korvic_version_string(), ma, mi, pa);
        printf("read_only=%d connected=%d\n", korvic_read_only(), korvic_is_connected());
        return 0;
    }
    fprintf(stderr, "usage: korvic-exec --info\n");
    return 255;
}

/* SPDX-License-Identifier: MIT */
/* A daemon whose one call of version 1.1 is the lookup (its lookup is never
 * freed: the program exits), for dpkg-shlibdeps to give it its minimum. */
#include <daemon_helper/client_c.h>
#include <stdio.h>

int main(int argc, char** argv) {
    struct daemon_helper_lookup* lookup;
    if (argc < 2 || daemon_helper_resolve_address(NULL, argv[1], NULL, &lookup) != 0) return 1;
    printf("%d %s\n", (int)lookup->ending, lookup->name);
    return 0;
}

/* SPDX-License-Identifier: MIT */
/* A daemon that calls only functions of version 1.0 but sets an options
 * field of 1.1 (the helper's user), for dpkg-shlibdeps to give it its
 * minimum: a 1.0 library refuses such options with E2BIG. */
#include <daemon_helper/client_c.h>
#include <stdio.h>

int main(void) {
    const char* version[] = {"version", NULL};
    struct daemon_helper_options options;
    struct daemon_helper_result* result;
    int error;
    daemon_helper_options_init(&options, sizeof options);
    options.user = 65534;
    options.group = 65534;
    error = daemon_helper_run(NULL, version, &options, &result);
    if (error == 0) daemon_helper_result_free(result);
    printf("%d\n", error);
    return error;
}

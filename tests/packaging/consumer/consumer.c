/* SPDX-License-Identifier: MIT */
/* A C daemon's request to the installed helper, through the installed C
 * interface, built with cc and pkg-config alone. */
#include <daemon_helper/client_c.h>
#include <stdio.h>

int main(void) {
    const char* version[] = {"version", NULL};
    struct daemon_helper_result* result;
    int answered;
    if (daemon_helper_run(NULL, version, NULL, &result) != 0) return 1;
    answered = result->ending == DAEMON_HELPER_EXITED && result->exit_status == 0;
    if (answered)
        printf("%s answers version %s\n", daemon_helper_installed_path(), result->output);
    else
        fprintf(stderr, "consumer: %s did not answer (error %d)\n", daemon_helper_installed_path(),
                result->error);
    daemon_helper_result_free(result);
    return answered ? 0 : 1;
}

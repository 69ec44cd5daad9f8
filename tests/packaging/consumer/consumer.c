/* SPDX-License-Identifier: MIT */
/* A C daemon's request to the installed helper (or to the helper given as
 * its argument), through the installed C interface, built with cc and
 * pkg-config alone. */
#include <daemon_helper/client_c.h>
#include <stdio.h>

int main(int argc, char** argv) {
    const char* version[] = {"version", NULL};
    struct daemon_helper_command helper = {NULL, NULL, NULL};
    struct daemon_helper_result* result;
    int answered;
    helper.program = argc > 1 ? argv[1] : daemon_helper_installed_path();
    if (daemon_helper_run(&helper, version, NULL, &result) != 0) return 1;
    answered = result->ending == DAEMON_HELPER_EXITED && result->exit_status == 0;
    if (answered)
        printf("%s answers version %s\n", helper.program, result->output);
    else
        fprintf(stderr, "consumer: %s did not answer (error %d)\n", helper.program, result->error);
    daemon_helper_result_free(result);
    return answered ? 0 : 1;
}

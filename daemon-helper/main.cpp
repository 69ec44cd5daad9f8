// SPDX-License-Identifier: MIT
// Process entry of daemon-helper. Command-line arguments and the environment
// are deliberately ignored: the whole request arrives on standard input.
#include "daemon_helper.h"

int main() { return serve_request(); }

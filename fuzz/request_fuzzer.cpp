// SPDX-License-Identifier: MIT
// Coverage-guided fuzz target over the helper's whole request path: the
// fuzzer's bytes are the helper's standard input, read by the token reader
// and dispatched to both handlers, exactly as in the helper process. Lookups
// go to the resolver, so this runs only inside the DNS sandbox.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "daemon_helper.h"

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    if (std::getenv("DAEMON_HELPER_SANDBOX") == nullptr) {
        std::fprintf(stderr,
                     "request-fuzzer: run it inside scripts/sandbox, never against the machine's resolver\n");
        std::exit(1);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // fmemopen refuses an empty buffer; an empty file is the same input.
    FILE* input =
        size > 0 ? fmemopen(const_cast<std::uint8_t*>(data), size, "r") : std::fopen("/dev/null", "r");
    FILE* output = std::fopen("/dev/null", "w");
    if (input == nullptr || output == nullptr) std::abort();
    FILE* const saved_input = stdin;
    FILE* const saved_output = stdout;
    stdin = input;
    stdout = output;
    serve_request();
    stdin = saved_input;
    stdout = saved_output;
    std::fclose(input);
    std::fclose(output);
    return 0;
}

// The purge command that the helper runs as root: flushes dirty data, then drops the kernel's clean page
// cache. Prints nothing on success; on failure, a short message on standard error and a non-zero status.
#include <cstdio>

#include "Shared/Purge/PurgeShared.hpp"

int main(int argc, char** argv) {
    (void)argv;
    if (argc > 1) {
        std::fputs("usage: vornell-purge\n", stderr);
        return 2;
    }
    if (const auto failure = vornell::dropPageCache("/proc/sys/vm/drop_caches")) {
        std::fprintf(stderr, "vornell-purge: %s\n", failure->c_str());
        return 1;
    }
    return 0;
}

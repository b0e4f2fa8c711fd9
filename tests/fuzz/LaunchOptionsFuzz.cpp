#include "VornellCore/LaunchOptions.hpp"
#include "FuzzSupport.hpp"

// The input is the argument list after the program's path, the arguments separated by zero bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vornell;
    const std::string_view text = fuzz::bytes(data, size);
    std::vector<std::string> arguments{"/usr/bin/vornell"};
    size_t at = 0;
    while (at <= text.size()) {
        const size_t end = std::min(text.find('\0', at), text.size());
        arguments.emplace_back(text.substr(at, end - at));
        at = end + 1;
    }
    (void)LaunchOptions::parse(arguments);
    // Looks at the file system for a folder, never writes.
    if (const std::optional<std::string> refused = LaunchOptions::refusal(arguments)) {
        if (refused->empty() || !refused->starts_with("--")) __builtin_trap();
    }
    return 0;
}

#include "VornellCore/LaunchOptions.hpp"

#include <algorithm>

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
    // Looks at the file system for what is at the store's path, never writes.
    if (const std::optional<std::string> refused = LaunchOptions::refusal(arguments)) {
        if (!refused->starts_with("--store ")) __builtin_trap();
    }
    // Each value passed over belongs to an option given, in the same order, and says what that option takes.
    const std::vector<std::string> given = LaunchOptions::optionsGiven(arguments);
    auto next = given.begin();
    for (const LaunchOptions::PassedOver& passed : LaunchOptions::passedOver(arguments)) {
        next = std::find(next, given.end(), passed.option);
        if (next == given.end() || passed.needs.empty()) __builtin_trap();
        ++next;
    }
    return 0;
}

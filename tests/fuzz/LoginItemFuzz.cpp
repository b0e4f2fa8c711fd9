#include <algorithm>

#include "Platform/LoginItemService.hpp"
#include "FuzzSupport.hpp"

// The autostart entry in the user's configuration folder, read through the real login item. Its first line,
// when it names an absolute path in printable ASCII, is also taken as the program an entry is written for.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vornell;
    const std::string_view entry = fuzz::bytes(data, size);
    const fuzz::FixtureFolder& folder = fuzz::FixtureFolder::shared();
    const std::string relative = std::string("config/autostart/") + XDGAutostartLoginItem::entryName;

    folder.write(relative, entry);
    XDGAutostartLoginItem item(folder.path() / "config", "/usr/local/bin/vornell");
    const int64_t status = item.status();
    fuzz::require(status == LoginItemService::enabled || status == LoginItemService::notRegistered ||
                      status == LoginItemService::unreadable,
                  "the entry is enabled, switched off or unreadable");
    fuzz::require(folder.read(relative) == std::string(entry), "reading leaves the entry as it was");

    const std::string program(entry.substr(0, entry.find('\n')));
    if (program.size() > 1 && program.size() < 4096 && program[0] == '/' &&
        std::all_of(program.begin(), program.end(), [](char c) { return c >= 0x20 && c < 0x7f; })) {
        folder.write(relative, XDGAutostartLoginItem::entryText(program));
        fuzz::require(XDGAutostartLoginItem(folder.path() / "config", program).status() == LoginItemService::enabled,
                      "the entry written for a program starts that program");
    }
    return 0;
}

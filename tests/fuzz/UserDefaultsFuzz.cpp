#include "Platform/UserDefaults.hpp"
#include "VornellCore/UpdateFeed.hpp"
#include "StateFileFuzz.hpp"

// The user's defaults file ("vornell/defaults.json" under the configuration folder), read afresh on every
// question.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vornell;
    const std::string_view bytes = fuzz::bytes(data, size);
    const auto file = fuzz::stateFile("defaults.json", bytes);
    JSONFileUserDefaults defaults(file);
    const auto feed = defaults.string(UpdateFeed::feedDefaultsKey);
    (void)defaults.string("");
    (void)defaults.string("SUPublicEDKey");
    fuzz::require(defaults.string(UpdateFeed::feedDefaultsKey) == feed, "the same file answers the same");
    fuzz::requireUnchanged("defaults.json", bytes);
    // The one reader of the defaults: the update configuration.
    (void)UpdateFeed::status(InfoDictionary{}, feed);
    return 0;
}

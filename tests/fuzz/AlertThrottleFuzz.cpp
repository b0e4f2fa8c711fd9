/*
 * Loads an alert throttle from a state file holding the fuzzed bytes and checks that loading
 * leaves that file unchanged. It then saves and reloads the throttle, and every key and date must
 * survive that round trip. A final save covers writing a newly marked key.
 */
#include <cmath>

#include "VornellCore/AlertThrottle.hpp"
#include "StateFileFuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vornell;
    const std::string_view bytes = fuzz::bytes(data, size);
    const auto file = fuzz::stateFile("alert-throttle.json", bytes);
    AlertThrottle throttle = AlertThrottle::load(file);
    fuzz::requireUnchanged("alert-throttle.json", bytes);

    // The file keeps seconds since 2001, so a date read back may differ in its last bits, never in its key.
    throttle.save(fuzz::copyOf("alert-throttle.json"));
    const AlertThrottle again = AlertThrottle::load(fuzz::copyOf("alert-throttle.json"));
    fuzz::require(again.lastAlert.size() == throttle.lastAlert.size(), "every key written reads back");
    for (const auto& [key, at] : throttle.lastAlert) {
        const auto found = again.lastAlert.find(key);
        fuzz::require(found != again.lastAlert.end(), "every key written reads back");
        fuzz::require(std::abs(found->second - at) < 1e-3, "every date written reads back");
        const Date now = at + AlertThrottle::interval / 2;
        // Half an interval after its last alert, each loaded key lies inside the throttle window,
        // so its verdict must be skip.
        fuzz::require(throttle.verdict(key, now) == AlertThrottle::Verdict::skip, "a key is skipped for a day");
    }
    throttle.markAlerted("leak:org.example.Fuzzed", Date(1'800'000'000.0));
    throttle.save(fuzz::copyOf("alert-throttle.json"));
    return 0;
}

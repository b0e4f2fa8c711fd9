/*
 * Loads a fuzzed onboarding state file and checks that the load leaves the file untouched and
 * agrees with a direct decode. It then checks that a save and reload gives the same record, and
 * asks the first-run questions with an all-default permission snapshot.
 */
#include "VornellCore/Permissions.hpp"
#include "StateFileFuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vornell;
    const std::string_view bytes = fuzz::bytes(data, size);
    const auto file = fuzz::stateFile("onboarding.json", bytes);
    const OnboardingRecord record = Onboarding::load(file);
    fuzz::requireUnchanged("onboarding.json", bytes);
    // Bytes that fail to decode must load as a default-constructed record.
    fuzz::require(Onboarding::decode(bytes).value_or(OnboardingRecord{}) == record, "the file reads as its bytes decode");

    Onboarding::save(record, fuzz::copyOf("onboarding.json"));
    fuzz::require(Onboarding::load(fuzz::copyOf("onboarding.json")) == record, "what was read writes back the same");

    // What the first-run flow asks of a loaded record.
    const PermissionSnapshot permissions{};
    (void)Onboarding::shouldShowAtLaunch(record, permissions);
    (void)Onboarding::startStep(record, permissions);
    return 0;
}

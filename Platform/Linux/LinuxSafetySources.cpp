#include "Platform/SafetySources.hpp"

namespace vornell {
namespace {

// No source on this platform answers these questions yet (audio clients, inhibitors, idle hint and window
// list are later steps), so every answer is the one that keeps apps safe: nobody plays or records audio,
// holds an assertion or shows a window, and the user's idle time is unknown, which switches the
// user-active test off rather than inventing an idle user.
class LinuxSafetySources final : public SafetySources {
public:
    std::optional<uint32_t> audioProcessObjectListSize() override { return std::nullopt; }
    std::optional<std::vector<AudioObjectID>> audioProcessObjectList(uint32_t) override { return std::nullopt; }
    std::optional<int32_t> audioProcessPID(AudioObjectID) override { return std::nullopt; }
    std::optional<uint32_t> audioProcessIsRunningOutput(AudioObjectID) override { return std::nullopt; }
    std::optional<uint32_t> audioProcessIsRunningInput(AudioObjectID) override { return std::nullopt; }
    std::optional<std::string> audioProcessBundleID(AudioObjectID) override { return std::nullopt; }
    std::optional<PlistValue> assertionsByProcess() override { return std::nullopt; }
    std::optional<PlistValue> hidIdleTime() override { return std::nullopt; }
    std::optional<PlistValue> onScreenWindowList() override { return std::nullopt; }
};

}  // namespace

SafetySources& SafetySources::live() {
    static LinuxSafetySources sources;
    return sources;
}

}  // namespace vornell

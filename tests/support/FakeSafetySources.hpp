#pragma once
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Platform/SafetySources.hpp"

namespace vornell::test {

class CallLog;

// Scripted safety sources: every answer is a public field, so a test can reach each failure a platform
// call can report. Install it with `Platform::Override<SafetySources> guard(sources);`.
class FakeSafetySources final : public SafetySources {
public:
    // One audio process object; an absent field is a failing read of that property.
    struct AudioObject {
        AudioObjectID id = 0;
        std::optional<int32_t> pid = std::nullopt;
        std::optional<uint32_t> output = std::nullopt;
        std::optional<uint32_t> input = std::nullopt;
        std::optional<std::string> bundleID = std::nullopt;
    };

    FakeSafetySources() = default;
    FakeSafetySources(const FakeSafetySources&) = delete;
    FakeSafetySources& operator=(const FakeSafetySources&) = delete;

    // Lists these objects with a consistent size answer (4 bytes per object).
    void setAudioObjects(const std::vector<AudioObject>& objects);

    // Raw answers.
    std::optional<uint32_t> listSize;
    std::optional<std::vector<AudioObjectID>> objectList;
    std::map<AudioObjectID, AudioObject> objects;
    std::optional<PlistValue> assertions;
    std::optional<PlistValue> idleTime;
    std::optional<PlistValue> windows;

    // What was asked.
    std::optional<uint32_t> requestedListBytes;
    int listReads = 0;
    int assertionReads = 0;
    int idleReads = 0;
    int windowReads = 0;
    // When set, each list read is also noted there: "safety.audioObjects", "safety.assertions",
    // "safety.idleTime", "safety.windows" (the per-object reads belong to the list).
    CallLog* callLog = nullptr;

    std::optional<uint32_t> audioProcessObjectListSize() override { return listSize; }
    std::optional<std::vector<AudioObjectID>> audioProcessObjectList(uint32_t byteSize) override;
    std::optional<int32_t> audioProcessPID(AudioObjectID object) override;
    std::optional<uint32_t> audioProcessIsRunningOutput(AudioObjectID object) override;
    std::optional<uint32_t> audioProcessIsRunningInput(AudioObjectID object) override;
    std::optional<std::string> audioProcessBundleID(AudioObjectID object) override;
    std::optional<PlistValue> assertionsByProcess() override;
    std::optional<PlistValue> hidIdleTime() override;
    std::optional<PlistValue> onScreenWindowList() override;

private:
    const AudioObject* find(AudioObjectID object) const;
};

// A window-list entry with the usual keys; pass absent to leave a key out.
PlistValue windowRecord(std::optional<PlistValue> layer, std::optional<PlistValue> alpha,
                        std::optional<PlistValue> ownerPID, std::optional<PlistValue> bounds);
// A bounds dictionary {"X", "Y", "Width", "Height"} of reals.
PlistValue boundsRecord(double width, double height);

}  // namespace vornell::test

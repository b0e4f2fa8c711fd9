#pragma once
#include <memory>
#include <mutex>
#include <vector>

#include "Platform/Linux/Logind.hpp"
#include "Platform/Linux/X11Desktop.hpp"
#include "Platform/SafetySources.hpp"
#include "VornellCore/SafetyProbe.hpp"

namespace vornell {

// The Linux backend: the audio server's graph (through its dump tool), the login manager's inhibitor locks
// and idle hint, and the X server's windows and input idle time. A source that is absent answers as the
// platform call that fails: nobody plays or records audio, holds an assertion or shows a window, and the
// idle time is unknown.
class LinuxSafetySources final : public SafetySources {
public:
    // Either source may be null: the session has none.
    LinuxSafetySources(std::shared_ptr<LogindClient> logind, std::shared_ptr<X11Desktop> display);

    std::optional<uint32_t> audioProcessObjectListSize() override;
    std::optional<std::vector<AudioObjectID>> audioProcessObjectList(uint32_t byteSize) override;
    std::optional<int32_t> audioProcessPID(AudioObjectID object) override;
    std::optional<uint32_t> audioProcessIsRunningOutput(AudioObjectID object) override;
    std::optional<uint32_t> audioProcessIsRunningInput(AudioObjectID object) override;
    std::optional<std::string> audioProcessBundleID(AudioObjectID object) override;
    std::optional<PlistValue> assertionsByProcess() override;
    std::optional<PlistValue> hidIdleTime() override;
    std::optional<PlistValue> onScreenWindowList() override;

private:
    const AudioActivity* audioObject(AudioObjectID object) const;

    std::shared_ptr<LogindClient> logind_;
    std::shared_ptr<X11Desktop> display_;
    std::mutex mutex_;
    std::vector<AudioActivity> audio_;  // the last dump's clients; an object is an index into it
};

}  // namespace vornell

/*
 * Answers the platform's safety questions on Linux. Audio clients come from one audio-graph dump
 * kept under a mutex; inhibitor assertions and idle time come from the login manager; windows and
 * a fallback idle time come from the X display. A caller first asks for the audio list size, which
 * takes a fresh dump, then asks for the list and for each object's details, all answered from that
 * stored dump. Either backend may be null, and any answer that needs a missing one is empty.
 */
#include "Platform/Linux/LinuxSafetySources.hpp"

#include "VornellCore/PipeWireDump.hpp"

namespace vornell {

LinuxSafetySources::LinuxSafetySources(std::shared_ptr<LogindClient> logind, std::shared_ptr<X11Desktop> display)
    : logind_(std::move(logind)), display_(std::move(display)) {}

// The audio graph is read once per pass: the list size starts a pass, and the objects that follow are
// answered from what that one dump said.
std::optional<uint32_t> LinuxSafetySources::audioProcessObjectListSize() {
    // The dump runs before the lock is taken, so a slow dump does not block readers of the
    // previous one; only the swap is guarded.
    std::vector<AudioActivity> clients = PipeWireDump::audioProcesses();
    std::lock_guard lock(mutex_);
    audio_ = std::move(clients);
    // The size is in bytes, as for a list of fixed-size object ids: three clients give 3 *
    // sizeof(AudioObjectID).
    return static_cast<uint32_t>(audio_.size() * sizeof(AudioObjectID));
}

std::optional<std::vector<SafetySources::AudioObjectID>> LinuxSafetySources::audioProcessObjectList(uint32_t byteSize) {
    std::lock_guard lock(mutex_);
    // The byte size caps the count, and so does the number of stored clients: with 5 clients and
    // room for 3 ids, objects 0, 1 and 2 are returned.
    const size_t count = std::min<size_t>(audio_.size(), byteSize / sizeof(AudioObjectID));
    std::vector<AudioObjectID> objects(count);
    // Ids are just positions in audio_, and they mean something only until the next size call
    // replaces the dump.
    for (size_t index = 0; index < count; ++index) objects[index] = static_cast<AudioObjectID>(index);
    return objects;
}

// Takes no lock; each caller holds mutex_ around it. An id past the end, as from an older and
// longer dump, yields null.
const AudioActivity* LinuxSafetySources::audioObject(AudioObjectID object) const {
    return object < audio_.size() ? &audio_[object] : nullptr;
}

std::optional<int32_t> LinuxSafetySources::audioProcessPID(AudioObjectID object) {
    std::lock_guard lock(mutex_);
    const AudioActivity* activity = audioObject(object);
    return activity ? std::optional<int32_t>(activity->pid) : std::nullopt;
}

std::optional<uint32_t> LinuxSafetySources::audioProcessIsRunningOutput(AudioObjectID object) {
    std::lock_guard lock(mutex_);
    const AudioActivity* activity = audioObject(object);
    // The flag is reported as 1 or 0, and an unknown object gives no answer.
    return activity ? std::optional<uint32_t>(activity->output ? 1 : 0) : std::nullopt;
}

std::optional<uint32_t> LinuxSafetySources::audioProcessIsRunningInput(AudioObjectID object) {
    std::lock_guard lock(mutex_);
    const AudioActivity* activity = audioObject(object);
    return activity ? std::optional<uint32_t>(activity->input ? 1 : 0) : std::nullopt;
}

std::optional<std::string> LinuxSafetySources::audioProcessBundleID(AudioObjectID object) {
    std::lock_guard lock(mutex_);
    const AudioActivity* activity = audioObject(object);
    // An unknown object and a client without a bundle id both give no answer.
    return activity ? activity->bundleID : std::nullopt;
}

std::optional<PlistValue> LinuxSafetySources::assertionsByProcess() {
    // A missing login manager and a failed inhibitor query both read as no answer.
    if (!logind_) return std::nullopt;
    const auto inhibitors = logind_->inhibitors();
    if (!inhibitors) return std::nullopt;
    return LogindRecords::assertionsByProcess(*inhibitors);
}

std::optional<PlistValue> LinuxSafetySources::hidIdleTime() {
    if (logind_) {
        if (const std::optional<double> seconds = logind_->idleSeconds()) {
            // The login manager's idle seconds take precedence and are scaled to nanoseconds, so
            // 2.5 s becomes 2,500,000,000.
            return PlistValue::integer(static_cast<int64_t>(*seconds * 1e9));
        }
    }
    // The X server's input idle time is used only when logind is missing or has no answer; 1500 ms
    // becomes 1,500,000,000 ns.
    if (display_) {
        if (const std::optional<uint64_t> milliseconds = display_->idleMilliseconds()) {
            return PlistValue::integer(static_cast<int64_t>(*milliseconds) * 1'000'000);
        }
    }
    return std::nullopt;
}

std::optional<PlistValue> LinuxSafetySources::onScreenWindowList() {
    return display_ ? display_->onScreenWindowList() : std::nullopt;
}

SafetySources& SafetySources::live() {
    // Built on first use from the session's login manager and display, then kept for the rest of
    // the program.
    static LinuxSafetySources sources(LogindClient::session(), X11Desktop::session());
    return sources;
}

}  // namespace vornell

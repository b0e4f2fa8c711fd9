/*
 * Scripted answers for the safety sources. Tests fill the public fields, directly or through
 * setAudioObjects; each platform read returns the matching field unchanged. The list and plist
 * reads count themselves and note themselves in callLog, while the per-object property reads only
 * look up the object map.
 */
#include "support/FakeSafetySources.hpp"

#include "support/CallLog.hpp"

namespace vornell::test {

// Rebuilds both the id list and the lookup map from scratch, so no earlier object survives. A
// repeated id is listed twice, but the later entry wins in the map.
void FakeSafetySources::setAudioObjects(const std::vector<AudioObject>& list) {
    objects.clear();
    std::vector<AudioObjectID> ids;
    for (const AudioObject& object : list) {
        ids.push_back(object.id);
        objects[object.id] = object;
    }
    // The size answer is in bytes, not objects. With the 4-byte id the header describes, three
    // objects give 12.
    listSize = static_cast<uint32_t>(ids.size() * sizeof(AudioObjectID));
    objectList = std::move(ids);
}

// Returns objectList whatever byteSize asks for. A test that wants a size mismatch sets listSize
// or objectList by hand; requestedListBytes records what the caller asked for.
std::optional<std::vector<SafetySources::AudioObjectID>> FakeSafetySources::audioProcessObjectList(uint32_t byteSize) {
    requestedListBytes = byteSize;
    ++listReads;
    if (callLog) callLog->note("safety.audioObjects");
    return objectList;
}

// Yields nullptr for an id missing from the map, so each property read below fails for unknown
// objects the same way it fails for an absent field.
const FakeSafetySources::AudioObject* FakeSafetySources::find(AudioObjectID object) const {
    const auto it = objects.find(object);
    return it == objects.end() ? nullptr : &it->second;
}

std::optional<int32_t> FakeSafetySources::audioProcessPID(AudioObjectID object) {
    const AudioObject* found = find(object);
    return found ? found->pid : std::nullopt;
}

std::optional<uint32_t> FakeSafetySources::audioProcessIsRunningOutput(AudioObjectID object) {
    const AudioObject* found = find(object);
    return found ? found->output : std::nullopt;
}

std::optional<uint32_t> FakeSafetySources::audioProcessIsRunningInput(AudioObjectID object) {
    const AudioObject* found = find(object);
    return found ? found->input : std::nullopt;
}

std::optional<std::string> FakeSafetySources::audioProcessBundleID(AudioObjectID object) {
    const AudioObject* found = find(object);
    return found ? found->bundleID : std::nullopt;
}

std::optional<PlistValue> FakeSafetySources::assertionsByProcess() {
    ++assertionReads;
    if (callLog) callLog->note("safety.assertions");
    return assertions;
}

std::optional<PlistValue> FakeSafetySources::hidIdleTime() {
    ++idleReads;
    if (callLog) callLog->note("safety.idleTime");
    return idleTime;
}

std::optional<PlistValue> FakeSafetySources::onScreenWindowList() {
    ++windowReads;
    if (callLog) callLog->note("safety.windows");
    return windows;
}

// Keys are added in a fixed order, and only those given. Passing every argument absent yields an
// empty record.
PlistValue windowRecord(std::optional<PlistValue> layer, std::optional<PlistValue> alpha,
                        std::optional<PlistValue> ownerPID, std::optional<PlistValue> bounds) {
    std::vector<std::pair<std::string, PlistValue>> entries;
    if (layer) entries.emplace_back("kCGWindowLayer", *layer);
    if (alpha) entries.emplace_back("kCGWindowAlpha", *alpha);
    if (ownerPID) entries.emplace_back("kCGWindowOwnerPID", *ownerPID);
    if (bounds) entries.emplace_back("kCGWindowBounds", *bounds);
    return PlistValue::record(entries);
}

// The origin is always 0,0; only the size varies.
PlistValue boundsRecord(double width, double height) {
    return PlistValue::record({{"X", PlistValue::real(0)},
                               {"Y", PlistValue::real(0)},
                               {"Width", PlistValue::real(width)},
                               {"Height", PlistValue::real(height)}});
}

}  // namespace vornell::test

/*
 * Reads four machine-wide sources through the platform's `SafetySources` (audio process objects,
 * power assertions per process, user idle time and the on-screen window list) into one
 * `SafetySnapshot`. `SafetySnapshot::app` then folds that snapshot into an `AppSafety` for one app
 * from the identifiers of its processes. Each reader returns an empty or absent value when its
 * source fails or its reply has the wrong shape, so a snapshot is always produced. The assertion
 * map keeps every type, and only the fold narrows it to the blocking types. The rest converts
 * audio activity, assertions and app safety to and from JSON, with dates in the encoding the
 * caller passes.
 */
#include "VornellCore/SafetyProbe.hpp"

namespace vornell {
namespace {

SafetySources& sources() { return Platform::get<SafetySources>(); }

// The returned pointer points into `record`, so it is valid only while that record lives and is
// unchanged.
const PlistValue* find(const PlistRecord& record, const std::string& key) {
    const auto it = record.find(key);
    return it == record.end() ? nullptr : &it->second;
}

// Whether a window of the on-screen list is one the user can see: a normal-layer window, not (nearly)
// transparent, with an owner, and bigger than the slivers that status items and overlays leave on screen.
std::optional<int32_t> visibleOwner(const PlistRecord& window) {
    const PlistValue* layer = find(window, "kCGWindowLayer");
    // The layer must be a number that is exactly the integer 0. A missing layer, a non-number or
    // any other layer excludes the window.
    if (!layer || !layer->number() || layer->number()->exactInteger() != 0) return std::nullopt;

    // A window with no alpha, or a non-number alpha, passes this check. A number at or below 0.01,
    // or NaN, rejects it.
    if (const PlistValue* alpha = find(window, "kCGWindowAlpha"); alpha && alpha->number()) {
        if (!(alpha->number()->doubleValue() > 0.01)) return std::nullopt;
    }

    const PlistValue* owner = find(window, "kCGWindowOwnerPID");
    if (!owner || !owner->number()) return std::nullopt;

    const PlistValue* boundsValue = find(window, "kCGWindowBounds");
    if (!boundsValue) return std::nullopt;
    const std::optional<PlistRecord> bounds = textKeyedRecord(*boundsValue);
    if (!bounds) return std::nullopt;
    // A single non-number value, even for a key other than Width or Height, rejects the whole
    // window. This check also ensures that the `number()` calls below cannot be null.
    for (const auto& [key, value] : *bounds) {
        if (!value.number()) return std::nullopt;  // not a map of texts to numbers as a whole
    }
    const PlistValue* width = find(*bounds, "Width");
    const PlistValue* height = find(*bounds, "Height");
    if (!width || !height) return std::nullopt;
    // Both sides must exceed 40. A 40 × 300 window is rejected, and so is a window whose width is
    // NaN.
    if (!(width->number()->doubleValue() > 40) || !(height->number()->doubleValue() > 40)) return std::nullopt;

    return owner->number()->int32Value();
}

}  // namespace

// ---- Folding ---------------------------------------------------------------------------------------

AppSafety SafetySnapshot::app(const std::vector<int32_t>& pids) const {
    // Audio flags are ORed over all the pids. Blocking assertions are appended in the order of
    // `pids`, and any pid with a visible window marks the whole app.
    AppSafety result;
    for (const int32_t pid : pids) {
        if (const auto it = audio.find(pid); it != audio.end()) {
            result.audioOutput = result.audioOutput || it->second.output;
            result.audioInput = result.audioInput || it->second.input;
        }
        if (const auto it = assertions.find(pid); it != assertions.end()) {
            for (const PowerAssertion& assertion : it->second) {
                if (SafetyProbe::blockingAssertionTypes.contains(assertion.type)) {
                    result.sleepAssertions.push_back(assertion);
                }
            }
        }
        if (visibleWindowPids.contains(pid)) result.visibleWindow = true;
    }
    return result;
}

// ---- Reading the sources ---------------------------------------------------------------------------

std::vector<AudioActivity> SafetyProbe::audioProcesses() {
    SafetySources& source = sources();
    const std::optional<uint32_t> size = source.audioProcessObjectListSize();
    // A size smaller than one identifier means there are no objects. The request below rounds the
    // size down to a whole number of identifiers.
    if (!size || *size < sizeof(SafetySources::AudioObjectID)) return {};
    const uint32_t count = *size / sizeof(SafetySources::AudioObjectID);
    const auto objects = source.audioProcessObjectList(count * static_cast<uint32_t>(sizeof(SafetySources::AudioObjectID)));
    if (!objects) return {};

    std::vector<AudioActivity> result;
    result.reserve(objects->size());
    for (const SafetySources::AudioObjectID object : *objects) {
        const std::optional<int32_t> pid = source.audioProcessPID(object);
        // An object without a readable pid is skipped. Unreadable output or input flags count as
        // not running.
        if (!pid) continue;
        AudioActivity activity;
        activity.pid = *pid;
        const std::optional<uint32_t> output = source.audioProcessIsRunningOutput(object);
        activity.output = output && *output != 0;
        const std::optional<uint32_t> input = source.audioProcessIsRunningInput(object);
        activity.input = input && *input != 0;
        std::optional<std::string> bundleID = source.audioProcessBundleID(object);
        // An empty bundle identifier is stored as absent, the same as none.
        if (bundleID && !bundleID->empty()) activity.bundleID = std::move(bundleID);
        result.push_back(std::move(activity));
    }
    return result;
}

std::map<int32_t, std::vector<PowerAssertion>> SafetyProbe::powerAssertions() {
    const std::optional<PlistValue> reply = sources().assertionsByProcess();
    if (!reply) return {};
    const PlistValue::Dictionary* byProcess = reply->dictionary();
    if (!byProcess) return {};

    // The whole reply must have the expected shape; one stray entry makes it unreadable.
    RawProcessAssertions raw;
    raw.reserve(byProcess->size());
    for (const auto& [key, value] : *byProcess) {
        const PlistNumber* pid = key.number();
        const PlistValue::Array* list = value.array();
        if (!pid || !list) return {};
        std::vector<PlistRecord> records;
        records.reserve(list->size());
        for (const PlistValue& element : *list) {
            std::optional<PlistRecord> record = textKeyedRecord(element);
            // An element that is not a text-keyed record discards the whole reply, just as a bad
            // key or value does.
            if (!record) return {};
            records.push_back(std::move(*record));
        }
        raw.emplace_back(*pid, std::move(records));
    }
    return parseAssertions(raw);
}

std::map<int32_t, std::vector<PowerAssertion>> SafetyProbe::parseAssertions(const RawProcessAssertions& raw) {
    std::map<int32_t, std::vector<PowerAssertion>> result;
    for (const auto& [number, records] : raw) {
        const int32_t holder = number.int32Value();
        for (const PlistRecord& record : records) {
            PowerAssertion assertion;
            const PlistValue* type = find(record, "AssertType");
            // A missing or non-text type becomes "?", which is not in `blockingAssertionTypes`, so
            // the fold never counts it as blocking.
            assertion.type = type && type->text() ? *type->text() : "?";
            const PlistValue* name = find(record, "AssertName");
            assertion.name = name && name->text() ? *name->text() : "";
            if (const PlistValue* since = find(record, "AssertStartWhen"); since && since->date()) {
                assertion.heldSince = *since->date();
            }
            if (const PlistValue* behalf = find(record, "AssertionOnBehalfOfPID"); behalf && behalf->number()) {
                assertion.onBehalfOfPid = behalf->number()->int32Value();
            }
            // `operator[]` creates the holder's list on first use, so every holder appears even
            // when all its assertions are non-blocking.
            result[holder].push_back(assertion);
            // An assertion taken on behalf of another process keeps that process awake too.
            if (assertion.onBehalfOfPid && *assertion.onBehalfOfPid > 0 && *assertion.onBehalfOfPid != holder) {
                // Only a positive pid other than the holder's gets a copy, so an assertion a
                // process takes for itself is not listed twice.
                result[*assertion.onBehalfOfPid].push_back(assertion);
            }
        }
    }
    return result;
}

std::optional<double> SafetyProbe::userIdleSeconds() {
    const std::optional<PlistValue> idle = sources().hidIdleTime();
    if (!idle || !idle->number()) return std::nullopt;
    return idle->number()->doubleValue() / 1e9;  // nanoseconds
}

std::set<int32_t> SafetyProbe::visibleWindowPids() {
    const std::optional<PlistValue> list = sources().onScreenWindowList();
    // A reply that is not an array, or any element that is not a text-keyed record, gives an empty
    // set, so no app counts as having a visible window.
    if (!list || !list->array()) return {};
    std::vector<PlistRecord> windows;
    windows.reserve(list->array()->size());
    for (const PlistValue& element : *list->array()) {
        std::optional<PlistRecord> window = textKeyedRecord(element);
        if (!window) return {};
        windows.push_back(std::move(*window));
    }
    std::set<int32_t> owners;
    for (const PlistRecord& window : windows) {
        if (const std::optional<int32_t> owner = visibleOwner(window)) owners.insert(*owner);
    }
    return owners;
}

SafetySnapshot SafetyProbe::snapshot() {
    SafetySnapshot result;
    for (AudioActivity& activity : audioProcesses()) {
        // When the audio system reports several objects for one pid, the flags are ORed together
        // and the first bundle identifier present is kept.
        auto [it, inserted] = result.audio.try_emplace(activity.pid, activity);
        if (inserted) continue;
        AudioActivity& merged = it->second;
        if (!merged.bundleID) merged.bundleID = std::move(activity.bundleID);
        merged.output = merged.output || activity.output;
        merged.input = merged.input || activity.input;
    }
    result.assertions = powerAssertions();
    result.userIdleSeconds = userIdleSeconds();
    result.visibleWindowPids = visibleWindowPids();
    return result;
}

// ---- JSON ------------------------------------------------------------------------------------------

json::OrderedJson toJSON(const AudioActivity& activity) {
    json::OrderedJson object = json::OrderedJson::object();
    object["pid"] = activity.pid;
    json::setOptional(object, "bundleID", activity.bundleID);
    object["output"] = activity.output;
    object["input"] = activity.input;
    return object;
}

AudioActivity AudioActivity::fromJSON(const json::Json& object) {
    // This checks that the value is an object. The returned reference is not needed because the
    // reads below take `object` directly.
    json::object(object);
    AudioActivity activity;
    activity.pid = json::require<int32_t>(object, "pid");
    activity.bundleID = json::optional<std::string>(object, "bundleID");
    activity.output = json::require<bool>(object, "output");
    activity.input = json::require<bool>(object, "input");
    return activity;
}

json::OrderedJson toJSON(const PowerAssertion& assertion, json::DateEncoding dates) {
    json::OrderedJson object = json::OrderedJson::object();
    object["type"] = assertion.type;
    object["name"] = assertion.name;
    // `heldSince` is written only when present, and `optionalDate` reads a missing key back as
    // absent.
    if (assertion.heldSince) object["heldSince"] = json::writeDate(*assertion.heldSince, dates);
    json::setOptional(object, "onBehalfOfPid", assertion.onBehalfOfPid);
    return object;
}

PowerAssertion PowerAssertion::fromJSON(const json::Json& object, json::DateEncoding dates) {
    json::object(object);
    PowerAssertion assertion;
    assertion.type = json::require<std::string>(object, "type");
    assertion.name = json::require<std::string>(object, "name");
    assertion.heldSince = json::optionalDate(object, "heldSince", dates);
    assertion.onBehalfOfPid = json::optional<int32_t>(object, "onBehalfOfPid");
    return assertion;
}

json::OrderedJson toJSON(const AppSafety& safety, json::DateEncoding dates) {
    json::OrderedJson object = json::OrderedJson::object();
    object["audioOutput"] = safety.audioOutput;
    object["audioInput"] = safety.audioInput;
    json::OrderedJson assertions = json::OrderedJson::array();
    for (const PowerAssertion& assertion : safety.sleepAssertions) assertions.push_back(toJSON(assertion, dates));
    object["sleepAssertions"] = std::move(assertions);
    object["visibleWindow"] = safety.visibleWindow;
    return object;
}

AppSafety AppSafety::fromJSON(const json::Json& object, json::DateEncoding dates) {
    json::object(object);
    AppSafety safety;
    safety.audioOutput = json::require<bool>(object, "audioOutput");
    safety.audioInput = json::require<bool>(object, "audioInput");
    // Each assertion is decoded with the same `dates` given to this call, so it must match the
    // encoding used when the JSON was written.
    safety.sleepAssertions = json::readArray<PowerAssertion>(
        json::member(object, "sleepAssertions"),
        [&](const json::Json& item) { return PowerAssertion::fromJSON(item, dates); });
    safety.visibleWindow = json::require<bool>(object, "visibleWindow");
    return safety;
}

}  // namespace vornell

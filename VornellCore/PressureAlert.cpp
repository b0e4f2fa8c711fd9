/*
 * Reads and writes `PressureAlert` as JSON and decides which app an alert should name. `pick`
 * depends only on its arguments. It needs pressure to have been elevated for `sustained` seconds,
 * then takes the largest app by footprint, leaving out this program, Finder and protected
 * identifiers, and requires that app to reach `minBytes`. Before returning, it asks
 * `LeakActions::block` why quitting that app would be refused.
 */
#include "VornellCore/PressureAlert.hpp"

#include "VornellCore/ManualActions.hpp"
#include "VornellCore/VornellInfo.hpp"

namespace vornell {

PressureAlert PressureAlert::fromJSON(const json::Json& value) {
    const json::Json& object = json::object(value);
    PressureAlert alert;
    alert.bundleID = json::require<std::string>(object, "bundleID");
    alert.name = json::require<std::string>(object, "name");
    alert.pid = json::require<int32_t>(object, "pid");
    alert.bundlePath = json::require<std::string>(object, "bundlePath");
    alert.footprintBytes = json::require<uint64_t>(object, "footprintBytes");
    // An absent "blockedBy" leaves the reason empty; a present one must be a known reason text.
    if (const json::Json* reason = json::optionalMember(object, "blockedBy")) {
        alert.blockedBy = json::readEnum<Decision::Reason>(
            *reason, [](const std::string& text) { return fromRawValue<Decision::Reason>(text); });
    }
    return alert;
}

json::OrderedJson toJSON(const PressureAlert& alert) {
    json::OrderedJson object = json::OrderedJson::object();
    object["bundleID"] = alert.bundleID;
    object["name"] = alert.name;
    object["pid"] = alert.pid;
    object["bundlePath"] = alert.bundlePath;
    object["footprintBytes"] = alert.footprintBytes;
    // Left out rather than written as null, matching the optional read in `fromJSON`.
    if (alert.blockedBy) object["blockedBy"] = rawValue(*alert.blockedBy);
    return object;
}

std::optional<PressureAlert> PressureAlertPolicy::pick(std::optional<Date> elevatedSince, Date now,
                                                       const std::vector<Report::AppEntry>& apps,
                                                       const std::set<std::string>& protected_, bool trusted) {
    if (!elevatedSince) return std::nullopt;
    // Written as a negated test so that a NaN difference is also refused; 599 seconds of pressure
    // gives nothing, 600 goes on.
    if (!(now - *elevatedSince >= sustained)) return std::nullopt;

    const Report::AppEntry* largest = nullptr;
    for (const auto& app : apps) {
        if (app.bundleID == VornellInfo::mainBundleID || app.bundleID == "com.apple.finder" ||
            protected_.contains(app.bundleID)) {
            continue;
        }
        // The strict comparison means the first app in `apps` wins a tie.
        if (!largest || app.footprintBytes > largest->footprintBytes) largest = &app;
    }
    // `minBytes` is 2^30 bytes (1 GiB): a largest qualifying app of 900 MiB gives no alert, since
    // every other candidate is smaller still.
    if (!largest || largest->footprintBytes < minBytes) return std::nullopt;

    PressureAlert alert;
    alert.bundleID = largest->bundleID;
    alert.name = largest->name;
    alert.pid = largest->pid;
    alert.bundlePath = largest->bundlePath;
    alert.footprintBytes = largest->footprintBytes;
    alert.blockedBy = LeakActions::block(*largest, trusted);
    return alert;
}

}  // namespace vornell

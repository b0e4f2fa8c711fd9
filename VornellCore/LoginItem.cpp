/*
 * Gates every login-item query and change on the process being the installed application.
 * isAppBundle reads the main bundle's information dictionary and checks its identifier, then asks
 * whether the bundle is installed; status, statusName and set each call it first, so outside the
 * installed application the login-item service is never asked.
 */
#include "VornellCore/LoginItem.hpp"

#include "Platform/LoginItemService.hpp"
#include "Platform/MainBundle.hpp"
#include "VornellCore/VornellInfo.hpp"

namespace vornell {

bool LoginItem::isAppBundle() {
    MainBundle& bundle = Platform::get<MainBundle>();
    const auto info = bundle.infoDictionary();
    if (!info) return false;
    const auto found = info->find("CFBundleIdentifier");
    if (found == info->end()) return false;
    const auto* identifier = std::get_if<std::string>(&found->second);
    if (!identifier || *identifier != VornellInfo::mainBundleID) return false;
    return bundle.isInstalledApp();
}

int64_t LoginItem::status() {
    if (!isAppBundle()) return LoginItemService::notFound;
    return Platform::get<LoginItemService>().status();
}

std::string LoginItem::statusName() {
    if (!isAppBundle()) return "unavailable";
    // The service is asked directly rather than through status(), so isAppBundle runs only once;
    // outside the application the answer is "unavailable", not "notFound".
    switch (Platform::get<LoginItemService>().status()) {
    case LoginItemService::notRegistered: return "notRegistered";
    case LoginItemService::enabled: return "enabled";
    case LoginItemService::requiresApproval: return "requiresApproval";
    case LoginItemService::notFound: return "notFound";
    default: return "unknown";
    }
}

void LoginItem::set(bool enabled) {
    if (!isAppBundle()) return;
    LoginItemService& service = Platform::get<LoginItemService>();
    if (enabled) {
        service.registerItem();
    } else {
        service.unregisterItem();
    }
}

}  // namespace vornell

#pragma once
#include <optional>
#include <string>

#include "Platform/MainBundle.hpp"
#include "support/CallLog.hpp"

namespace vornell::test {

// The information dictionary and the installed-application answer under the test's control. Install it with
// `Platform::Override<MainBundle> guard(bundle);`; by default it is the installed application with the
// product's identifier.
class FakeMainBundle final : public MainBundle {
public:
    std::optional<InfoDictionary> info = InfoDictionary{{"CFBundleIdentifier", std::string("com.tarnwick.vornell")}};
    bool installed = true;
    int infoReads = 0;
    int installedChecks = 0;
    // When set, each installed-application check is also noted there as "bundle.isInstalledApp".
    CallLog* callLog = nullptr;

    std::optional<InfoDictionary> infoDictionary() override {
        ++infoReads;
        return info;
    }
    bool isInstalledApp() override {
        ++installedChecks;
        if (callLog) callLog->note("bundle.isInstalledApp");
        return installed;
    }
};

}  // namespace vornell::test

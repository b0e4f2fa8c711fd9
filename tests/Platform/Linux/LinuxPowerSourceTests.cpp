/*
 * Checks how LinuxPowerSource decides, from a folder of power supplies, whether the machine runs
 * on battery. Each test writes supply subfolders of attribute files into a temporary folder, and
 * current() reads them into a PowerState. The machine is on battery only when no external supply
 * is online and the first system battery in name order is discharging. The capacity is reported
 * whenever that battery's capacity parses, whatever the verdict.
 */
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/PowerSource.hpp"
#include "support/TemporaryFolder.hpp"

namespace vornell {
namespace {

// One supply folder: attribute name and content, written the way the kernel does (with a line break).
using Supply = std::pair<std::string, std::vector<std::pair<std::string, std::string>>>;

// Builds a fresh temporary tree on each call, so no case sees another case's supplies, then reads
// the state once from its root.
PowerState read(const std::vector<Supply>& supplies) {
    test::TemporaryFolder root;
    for (const auto& [name, attributes] : supplies) {
        // Each attribute becomes the file <supply>/<attribute>, holding the value plus a line
        // break, so the reader has to cope with the trailing newline, as "20\n" reading as 20
        // shows.
        for (const auto& [attribute, value] : attributes) root.write(name + "/" + attribute, value + "\n");
    }
    return LinuxPowerSource(root.path()).current();
}

// Both external supplies use the folder name ADP1, so a case holds at most one of them.
const Supply mainsOnline{"ADP1", {{"type", "Mains"}, {"online", "1"}}};
const Supply mainsOffline{"ADP1", {{"type", "Mains"}, {"online", "0"}}};

// The default name BAT0 and scope System make an internal battery; passing another name lets a
// case decide which battery folder sorts first.
Supply battery(const char* status, const char* capacity, const char* name = "BAT0") {
    return {name, {{"type", "Battery"}, {"scope", "System"}, {"status", status}, {"capacity", capacity}}};
}

TEST(LinuxPowerSource, NoSupplyOrNoFolderIsNotOnBattery) {
    EXPECT_EQ(read({}), PowerState(false));
    EXPECT_EQ(LinuxPowerSource("/nonexistent/power_supply").current(), PowerState(false));
}

TEST(LinuxPowerSource, MainsOnlyIsNotOnBattery) { EXPECT_EQ(read({mainsOnline}), PowerState(false)); }

TEST(LinuxPowerSource, DischargingBatteryWithoutExternalPowerIsOnBattery) {
    EXPECT_EQ(read({mainsOffline, battery("Discharging", "20")}), PowerState(true, 20));
    EXPECT_EQ(read({battery("Discharging", "21")}), PowerState(true, 21));
}

TEST(LinuxPowerSource, AnOnlineExternalSupplyOrANonDischargingBatteryIsNotOnBattery) {
    // The capacity is reported even when the machine is not on battery, and an online USB supply
    // counts as external power just as mains does.
    EXPECT_EQ(read({mainsOnline, battery("Discharging", "55")}), PowerState(false, 55));
    const Supply usb{"ucsi-source-psy-USBC000:001", {{"type", "USB"}, {"online", "1"}}};
    EXPECT_EQ(read({usb, battery("Discharging", "55")}), PowerState(false, 55));
    EXPECT_EQ(read({mainsOffline, battery("Charging", "80")}), PowerState(false, 80));
    EXPECT_EQ(read({mainsOffline, battery("Full", "100")}), PowerState(false, 100));
}

TEST(LinuxPowerSource, APeripheralBatteryDoesNotCount) {
    const Supply mouse{"hidpp_battery_0", {{"type", "Battery"}, {"scope", "Device"}, {"status", "Discharging"},
                                           {"capacity", "5"}}};
    EXPECT_EQ(read({mouse}), PowerState(false));
    // The internal battery is found even when the peripheral's folder sorts first.
    EXPECT_EQ(read({mouse, battery("Discharging", "64", "hidpp_battery_1x")}), PowerState(true, 64));
}

TEST(LinuxPowerSource, TheFirstInternalBatteryInNameOrderDecides) {
    // BAT0 sorts before BAT1, so its Charging status decides the verdict and the discharging BAT1
    // is ignored: not on battery, at 90 percent.
    EXPECT_EQ(read({battery("Discharging", "30", "BAT1"), battery("Charging", "90", "BAT0")}), PowerState(false, 90));
}

TEST(LinuxPowerSource, AnUnreadableCapacityIsAbsent) {
    // An empty or non-numeric capacity only drops the capacity; the battery is still found and
    // still discharging, so the verdict stays on battery.
    EXPECT_EQ(read({battery("Discharging", "")}), PowerState(true));
    EXPECT_EQ(read({battery("Discharging", "4x")}), PowerState(true));
    Supply noCapacity{"BAT0", {{"type", "Battery"}, {"status", "Discharging"}}};
    EXPECT_EQ(read({noCapacity}), PowerState(true));  // no scope attribute: an internal battery
}

}  // namespace
}  // namespace vornell

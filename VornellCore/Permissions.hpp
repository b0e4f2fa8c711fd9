#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VornellCore/Date.hpp"
#include "VornellCore/JSON.hpp"

namespace vornell {

// Atomic replacement of a file's content: a reader, or a crash or power loss, sees either the old or the
// new content, never a mix. The content is written to an unnamed temporary file where the file system
// allows it, which a killed process cannot leave behind; elsewhere to a hidden sibling named
// "." + name + ".<8 hex>.tmp", which the next write of the same file removes once no writer holds it. (An
// unnamed file too is given that name just before it replaces the file.) For a name so long that this
// would not fit the folder's limit, the name in it is cut short. Names are taken relative to the opened
// folder, so a path that can be opened can be written, however near the path limit.
struct SafeWrite {
    // Replaces a regular file, or a link (never written through: the link itself is replaced, also one that
    // leads nowhere), or makes the file. Throws std::filesystem::filesystem_error when the folder cannot be
    // created, std::system_error (generic category) when the temporary file cannot be written or the rename
    // fails, and, with nothing written, when the target is anything but a regular file or is a link to
    // something else: EISDIR for a folder, EINVAL for a device, a pipe or a socket.
    static void write(std::string_view data, const std::filesystem::path& url);
    // Creates the file holding `data`, atomically and never replacing anything: false (nothing written)
    // when something, a dangling link included, already is at `url`. Throws as `write` does.
    static bool create(std::string_view data, const std::filesystem::path& url);
    // Removes the hidden temporary siblings of `url` that writers killed part-way left behind (those a
    // live writer still holds are kept); returns the bytes they held. Only regular files named exactly as
    // the writer names them go. Never throws.
    static uint64_t removeStaleTemporaries(const std::filesystem::path& url);
};

}  // namespace vornell


namespace vornell {

// The four permissions or registrations the system depends on.
enum class PermissionKind { accessibility, notifications, loginItem, purgeHelper };

inline constexpr std::array<PermissionKind, 4> allPermissionKinds = {
    PermissionKind::accessibility, PermissionKind::notifications, PermissionKind::loginItem,
    PermissionKind::purgeHelper};

std::string_view rawValue(PermissionKind kind);
template <>
std::optional<PermissionKind> fromRawValue<PermissionKind>(std::string_view text);
// The kind's identifier: its stored text.
inline std::string_view id(PermissionKind kind) { return rawValue(kind); }
bool isRequired(PermissionKind kind);

enum class PermissionState { granted, notRequested, denied, needsApproval, off, unavailable };

std::string_view rawValue(PermissionState state);
template <>
std::optional<PermissionState> fromRawValue<PermissionState>(std::string_view text);
inline bool isGranted(PermissionState state) { return state == PermissionState::granted; }

struct PermissionSnapshot {
    PermissionState accessibility;
    PermissionState notifications;
    PermissionState loginItem;
    PermissionState purgeHelper;

    PermissionState operator[](PermissionKind kind) const;
    // The required kinds, in case order, neither granted nor unavailable.
    std::vector<PermissionKind> missingRequired() const;
    int grantedCount() const;

    // Canned states that stand in for live ones in previews; defined beside the attention item.
    static const PermissionSnapshot sample;

    static PermissionSnapshot from(bool accessibilityTrusted, const std::string& notification,
                                   const std::string& loginItem, const std::string& purgeHelper);
    static PermissionState notificationState(const std::string& status);
    // The login item's and the purge helper's registration texts.
    static PermissionState serviceState(const std::string& status);

    // An object with the four keys in field order; reading requires all four with known texts.
    json::OrderedJson toJSON() const;
    static PermissionSnapshot fromJSON(const json::Json& value);

    friend bool operator==(const PermissionSnapshot&, const PermissionSnapshot&) = default;
};

// The notification authorisation status as text: "notDetermined", "denied", "authorized", "provisional",
// "ephemeral", "unknown" or, outside the installed application, "unavailable" without asking.
struct NotificationStatus {
    // Blocks its caller for at most about `timeout` seconds; an answer that comes later is dropped.
    static std::string current(double timeout);
};

struct PermissionProbe {
    static PermissionSnapshot current(double notificationTimeout);
};

// The completion of the first-run flow, in "onboarding.json".
struct OnboardingRecord {
    std::optional<int64_t> completedVersion;
    std::optional<Date> completedAt;

    friend bool operator==(const OnboardingRecord&, const OnboardingRecord&) = default;
};

struct Onboarding {
    static constexpr int64_t currentVersion = 1;

    enum class Step : int64_t { welcome = 0, accessibility = 1, notifications = 2, loginItem = 3, purgeHelper = 4, done = 5 };
    static constexpr std::array<Step, 6> allSteps = {Step::welcome, Step::accessibility, Step::notifications,
                                                     Step::loginItem, Step::purgeHelper, Step::done};
    static std::optional<Step> step(int64_t rawValue);
    static int64_t id(Step step) { return static_cast<int64_t>(step); }
    static std::optional<PermissionKind> permission(Step step);
    static std::optional<Step> next(Step step);
    static std::optional<Step> previous(Step step);

    static std::filesystem::path url(const std::filesystem::path& forStore);
    // The empty record when the file is missing, unreadable or not a valid record.
    static OnboardingRecord load(const std::filesystem::path& from);
    // Throws the encoder's or the atomic writer's error; the file is then unchanged.
    static void save(const OnboardingRecord& record, const std::filesystem::path& to);
    static bool shouldShowAtLaunch(const OnboardingRecord& record, const PermissionSnapshot& permissions);
    static Step startStep(const OnboardingRecord& record, const PermissionSnapshot& permissions);
    static OnboardingRecord completed(Date at);

    static std::optional<OnboardingRecord> decode(std::string_view bytes);
    static std::string encode(const OnboardingRecord& record);
};

}  // namespace vornell

#include "VornellCore/Permissions.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>

#include "Platform/NotificationCenter.hpp"
#include "VornellCore/DocumentProbe.hpp"
#include "VornellCore/LoginItem.hpp"
#include "VornellCore/PurgeClient.hpp"
#include "VornellCore/Text.hpp"

namespace vornell {
namespace {

std::string freshUUIDPrefix() {
    uuid_t uuid;
    uuid_generate_random(uuid);
    char text[37];
    uuid_unparse_upper(uuid, text);
    return std::string(text, 8);
}

[[noreturn]] void throwErrno(int error, const char* what) {
    throw std::system_error(error, std::generic_category(), what);
}

// Closes the descriptor and removes the temporary file unless the write went all the way through.
class TemporaryFile {
public:
    TemporaryFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    ~TemporaryFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!committed_) ::unlink(path_.c_str());
    }
    int fd() const { return fd_; }
    void close() {
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0 && errno != EINTR) throwErrno(errno, "close");
    }
    void commit() { committed_ = true; }

private:
    std::filesystem::path path_;
    int fd_;
    bool committed_ = false;
};

void writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            throwErrno(errno, "write");
        }
        data.remove_prefix(static_cast<size_t>(written));
    }
}

void syncFolder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);  // best effort: the rename already took place
    ::close(fd);
}

}  // namespace

void SafeWrite::write(std::string_view data, const std::filesystem::path& url) {
    const std::filesystem::path folder = url.parent_path().empty() ? "." : url.parent_path();
    std::filesystem::create_directories(folder);

    const std::filesystem::path temporary =
        folder / ("." + url.filename().string() + "." + freshUUIDPrefix() + ".tmp");
    // Exclusive and without following links: a planted file or link at the temporary name is never written through.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) throwErrno(errno, "open");
    TemporaryFile file(temporary, fd);
    writeAll(file.fd(), data);
    if (::fsync(file.fd()) != 0) throwErrno(errno, "fsync");
    file.close();

    if (::rename(temporary.c_str(), url.c_str()) != 0) {
        const int error = errno;
        // ~TemporaryFile removes the temporary file.
        throwErrno(error > 0 ? error : EIO, "rename");
    }
    file.commit();
    syncFolder(folder);
}

JSONEncoder JSONEncoder::vornell() {
    return JSONEncoder{json::DateEncoding::iso8601, json::WriteOptions{.pretty = true, .escapeSlashes = false}};
}

// ---- Permissions ------------------------------------------------------------------------------------

std::string_view rawValue(PermissionKind kind) {
    switch (kind) {
    case PermissionKind::accessibility: return "accessibility";
    case PermissionKind::notifications: return "notifications";
    case PermissionKind::loginItem: return "loginItem";
    case PermissionKind::purgeHelper: return "purgeHelper";
    }
    return {};
}

template <>
std::optional<PermissionKind> fromRawValue<PermissionKind>(std::string_view text) {
    for (PermissionKind kind : allPermissionKinds) {
        if (rawValue(kind) == text) return kind;
    }
    return std::nullopt;
}

bool isRequired(PermissionKind kind) {
    return kind == PermissionKind::accessibility || kind == PermissionKind::notifications;
}

namespace {
constexpr std::array<PermissionState, 6> allPermissionStates = {
    PermissionState::granted, PermissionState::notRequested, PermissionState::denied,
    PermissionState::needsApproval, PermissionState::off, PermissionState::unavailable};
}  // namespace

std::string_view rawValue(PermissionState state) {
    switch (state) {
    case PermissionState::granted: return "granted";
    case PermissionState::notRequested: return "notRequested";
    case PermissionState::denied: return "denied";
    case PermissionState::needsApproval: return "needsApproval";
    case PermissionState::off: return "off";
    case PermissionState::unavailable: return "unavailable";
    }
    return {};
}

template <>
std::optional<PermissionState> fromRawValue<PermissionState>(std::string_view text) {
    for (PermissionState state : allPermissionStates) {
        if (rawValue(state) == text) return state;
    }
    return std::nullopt;
}

PermissionState PermissionSnapshot::operator[](PermissionKind kind) const {
    switch (kind) {
    case PermissionKind::accessibility: return accessibility;
    case PermissionKind::notifications: return notifications;
    case PermissionKind::loginItem: return loginItem;
    case PermissionKind::purgeHelper: return purgeHelper;
    }
    return PermissionState::unavailable;
}

std::vector<PermissionKind> PermissionSnapshot::missingRequired() const {
    std::vector<PermissionKind> missing;
    for (PermissionKind kind : allPermissionKinds) {
        const PermissionState state = (*this)[kind];
        if (isRequired(kind) && state != PermissionState::granted && state != PermissionState::unavailable) {
            missing.push_back(kind);
        }
    }
    return missing;
}

int PermissionSnapshot::grantedCount() const {
    int count = 0;
    for (PermissionKind kind : allPermissionKinds) count += isGranted((*this)[kind]) ? 1 : 0;
    return count;
}

PermissionState PermissionSnapshot::notificationState(const std::string& status) {
    if (status == "authorized" || status == "provisional" || status == "ephemeral") return PermissionState::granted;
    if (status == "denied") return PermissionState::denied;
    if (status == "unavailable") return PermissionState::unavailable;
    return PermissionState::notRequested;
}

PermissionState PermissionSnapshot::serviceState(const std::string& status) {
    if (status == "enabled") return PermissionState::granted;
    if (status == "requiresApproval") return PermissionState::needsApproval;
    if (status == "unavailable") return PermissionState::unavailable;
    return PermissionState::off;
}

PermissionSnapshot PermissionSnapshot::from(bool accessibilityTrusted, const std::string& notification,
                                            const std::string& loginItem, const std::string& purgeHelper) {
    return PermissionSnapshot{
        accessibilityTrusted ? PermissionState::granted : PermissionState::notRequested,
        notificationState(notification),
        serviceState(loginItem),
        serviceState(purgeHelper),
    };
}

json::OrderedJson PermissionSnapshot::toJSON() const {
    json::OrderedJson object = json::OrderedJson::object();
    for (PermissionKind kind : allPermissionKinds) object[std::string(rawValue(kind))] = rawValue((*this)[kind]);
    return object;
}

PermissionSnapshot PermissionSnapshot::fromJSON(const json::Json& value) {
    const auto state = [&](PermissionKind kind) {
        return json::readEnum<PermissionState>(json::member(value, rawValue(kind)),
                                               [](const std::string& text) { return fromRawValue<PermissionState>(text); });
    };
    return PermissionSnapshot{state(PermissionKind::accessibility), state(PermissionKind::notifications),
                              state(PermissionKind::loginItem), state(PermissionKind::purgeHelper)};
}

PermissionSnapshot PermissionProbe::current(double notificationTimeout) {
    const bool trusted = DocumentProbe::isTrusted();
    const std::string notifications = NotificationStatus::current(notificationTimeout);
    const std::string loginItem = LoginItem::statusName();
    const std::string purgeHelper = PurgeDaemon::statusName();
    return PermissionSnapshot::from(trusted, notifications, loginItem, purgeHelper);
}

std::string NotificationStatus::current(double timeout) {
    if (!LoginItem::isAppBundle()) return "unavailable";
    // The cell outlives whichever side lets go last: an answer after the time-out writes into it and nobody
    // reads it any more.
    struct Cell {
        std::mutex lock;
        std::condition_variable answered;
        std::optional<std::string> text;
    };
    auto cell = std::make_shared<Cell>();
    Platform::get<NotificationCenter>().authorizationStatus([cell](int64_t status) {
        std::string text;
        switch (status) {
        case NotificationCenter::notDetermined: text = "notDetermined"; break;
        case NotificationCenter::denied: text = "denied"; break;
        case NotificationCenter::authorized: text = "authorized"; break;
        case NotificationCenter::provisional: text = "provisional"; break;
        case NotificationCenter::ephemeral: text = "ephemeral"; break;
        default: text = "unknown"; break;
        }
        {
            std::lock_guard guard(cell->lock);
            cell->text = std::move(text);
        }
        cell->answered.notify_all();
    });
    std::unique_lock guard(cell->lock);
    if (timeout > 0) {
        // Bounded before the conversion, so an absurd time-out cannot overflow the clock's arithmetic.
        const auto wait = std::chrono::duration<double>(std::min(timeout, 86400.0));
        cell->answered.wait_for(guard, wait, [&] { return cell->text.has_value(); });
    }
    return cell->text.value_or("unknown");
}

// ---- Onboarding -------------------------------------------------------------------------------------

std::optional<Onboarding::Step> Onboarding::step(int64_t rawValue) {
    if (rawValue < 0 || rawValue > 5) return std::nullopt;
    return static_cast<Step>(rawValue);
}

std::optional<PermissionKind> Onboarding::permission(Step step) {
    switch (step) {
    case Step::accessibility: return PermissionKind::accessibility;
    case Step::notifications: return PermissionKind::notifications;
    case Step::loginItem: return PermissionKind::loginItem;
    case Step::purgeHelper: return PermissionKind::purgeHelper;
    case Step::welcome:
    case Step::done: return std::nullopt;
    }
    return std::nullopt;
}

std::optional<Onboarding::Step> Onboarding::next(Step step) {
    return step == Step::done ? std::nullopt : Onboarding::step(id(step) + 1);
}

std::optional<Onboarding::Step> Onboarding::previous(Step step) {
    return step == Step::welcome ? std::nullopt : Onboarding::step(id(step) - 1);
}

std::filesystem::path Onboarding::url(const std::filesystem::path& forStore) {
    return forStore.parent_path() / "onboarding.json";
}

std::optional<OnboardingRecord> Onboarding::decode(std::string_view bytes) {
    const auto document = json::parse(bytes);
    if (!document) return std::nullopt;
    try {
        const json::Json& object = json::object(*document);
        return OnboardingRecord{
            json::optional<int64_t>(object, "completedVersion"),
            json::optionalDate(object, "completedAt", json::DateEncoding::iso8601),
        };
    } catch (const json::DecodeError&) {
        return std::nullopt;
    }
}

std::string Onboarding::encode(const OnboardingRecord& record) {
    json::Json object = json::Json::object();
    json::setOptional(object, "completedVersion", record.completedVersion);
    if (record.completedAt) object["completedAt"] = json::writeDate(*record.completedAt, json::DateEncoding::iso8601);
    return JSONEncoder::vornell().encode(object);
}

OnboardingRecord Onboarding::load(const std::filesystem::path& from) {
    const auto bytes = Text::readFile(from);
    if (!bytes) return {};
    return decode(*bytes).value_or(OnboardingRecord{});
}

void Onboarding::save(const OnboardingRecord& record, const std::filesystem::path& to) {
    SafeWrite::write(encode(record), to);
}

bool Onboarding::shouldShowAtLaunch(const OnboardingRecord& record, const PermissionSnapshot& permissions) {
    if (record.completedVersion && *record.completedVersion >= currentVersion) return false;
    return !permissions.missingRequired().empty();
}

Onboarding::Step Onboarding::startStep(const OnboardingRecord& record, const PermissionSnapshot& permissions) {
    if (!record.completedVersion) return Step::welcome;
    const auto missing = permissions.missingRequired();
    if (missing.empty()) return Step::welcome;
    for (Step candidate : allSteps) {
        if (permission(candidate) == missing.front()) return candidate;
    }
    return Step::welcome;
}

OnboardingRecord Onboarding::completed(Date at) { return OnboardingRecord{currentVersion, at}; }

}  // namespace vornell

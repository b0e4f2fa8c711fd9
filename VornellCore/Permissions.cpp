#include "VornellCore/Permissions.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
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

// An open descriptor, closed on every path out.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_;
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

std::filesystem::path folderOf(const std::filesystem::path& url) {
    return url.parent_path().empty() ? std::filesystem::path(".") : url.parent_path();
}

// The folder a file is written in, opened once: every name in it is then taken relative to it, so that only
// a name's length counts against the limits, not that of the path to it (the temporary name is longer
// than the target's). Invalid when the folder cannot be opened; errno tells why.
Descriptor openFolder(const std::filesystem::path& url) {
    return Descriptor(::open(folderOf(url).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

void syncFolder(int folder) {
    // A folder opened only as a path cannot be synced; one the writer may not read goes unsynced.
    const Descriptor readable(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (readable) (void)::fsync(readable.get());  // best effort: the rename already took place
}

// "." + name + "." and what follows, built by appending: g++ 12 at -O3 takes a literal prepended to a
// string for an overlapping copy (a false -Wrestrict).
std::string hiddenPrefix(const std::string& name) {
    std::string prefix(1, '.');
    prefix.append(name).push_back('.');
    return prefix;
}

// The longest file name `folder` takes; the common limit when it cannot be asked.
size_t nameLimit(int folder) {
    const long limit = ::fpathconf(folder, _PC_NAME_MAX);
    return limit > 0 ? static_cast<size_t>(limit) : size_t{NAME_MAX};
}

constexpr size_t uniqueDigits = 8;
constexpr std::string_view temporarySuffix = ".tmp";

// What the temporary siblings of the file `name` in `folder` start with: "." + name + ".". The name is
// cut, at a character boundary, where the whole temporary name would not fit the folder's limit, so that
// any name the folder takes can be written; the siblings of names that share the cut part then share a
// prefix, which costs nothing, as only temporary files no writer holds are ever removed.
std::string temporaryPrefix(int folder, const std::string& name) {
    constexpr size_t added = 1 + 1 + uniqueDigits + temporarySuffix.size();
    const size_t limit = nameLimit(folder);
    if (name.size() + added <= limit || limit <= added) return hiddenPrefix(name);
    size_t cut = limit - added;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    return hiddenPrefix(name.substr(0, cut));
}

std::string temporaryName(int folder, const std::string& name) {
    return temporaryPrefix(folder, name).append(freshUUIDPrefix()).append(temporarySuffix);
}

// Only names exactly of the form the writer gives: the prefix, the eight upper-case hexadecimal digits of
// freshUUIDPrefix and ".tmp". Anything else beside the file, however alike, is someone else's.
bool isTemporarySiblingName(std::string_view name, const std::string& prefix) {
    if (name.size() != prefix.size() + uniqueDigits + temporarySuffix.size() || !name.starts_with(prefix) ||
        !name.ends_with(temporarySuffix)) {
        return false;
    }
    const std::string_view digits = name.substr(prefix.size(), uniqueDigits);
    return std::all_of(digits.begin(), digits.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

// The rename puts a regular file in the place of whatever has the target's name. A device, a pipe, a
// socket or a folder there (or at the end of a link there) is not the file the caller means to replace,
// and replacing it could take a system's device node away: nothing is written then. A link to a regular
// file, or one that leads nowhere, is itself replaced, as nothing is ever written through it.
void requireRegularTarget(int folder, const std::string& name, const std::filesystem::path& url) {
    struct stat target {};
    if (::fstatat(folder, name.c_str(), &target, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return;
        throwErrno(errno, "stat");
    }
    const bool link = S_ISLNK(target.st_mode);
    if (link && ::fstatat(folder, name.c_str(), &target, 0) != 0) return;
    if (S_ISREG(target.st_mode)) return;
    throw std::system_error(S_ISDIR(target.st_mode) ? EISDIR : EINVAL, std::generic_category(),
                            url.string() + (link ? " is a link to something other than a regular file"
                                                 : " is not a regular file"));
}

// SafeWrite::removeStaleTemporaries in the opened folder of the file `name`.
uint64_t sweepStaleTemporaries(int folder, const std::string& name) {
    uint64_t freed = 0;
    const std::string prefix = temporaryPrefix(folder, name);
    const int listed = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0) return 0;
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(listed), ::closedir);
    if (!listing) {
        ::close(listed);
        return 0;
    }
    while (const dirent* entry = ::readdir(listing.get())) {
        const char* candidate = entry->d_name;
        if (!isTemporarySiblingName(candidate, prefix)) continue;
        // Only regular files: the writer makes nothing else, so a link or anything else of that name is not
        // one of its own.
        struct stat named {};
        if (::fstatat(folder, candidate, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode)) continue;
        // A writer holds its temporary file locked until it is renamed; a lock that can be taken belonged to a
        // writer that died.
        Descriptor file(::openat(folder, candidate, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!file || ::flock(file.get(), LOCK_EX | LOCK_NB) != 0) continue;
        struct stat held {};
        if (::fstat(file.get(), &held) != 0 || held.st_ino != named.st_ino || held.st_dev != named.st_dev) continue;
        if (::unlinkat(folder, candidate, 0) == 0) freed += static_cast<uint64_t>(held.st_size);
    }
    return freed;
}

// The file's content in an unnamed file in `folder`, synced, and held under an exclusive lock so that no
// cleaner takes it for a dead writer's once it has a name. Absent when the file system has no unnamed
// files.
std::optional<Descriptor> unnamedFile(int folder, std::string_view data) {
    Descriptor file(::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644));
    if (!file) {
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return std::nullopt;
        throwErrno(errno, "open");
    }
    (void)::flock(file.get(), LOCK_EX);
    writeAll(file.get(), data);
    if (::fsync(file.get()) != 0) throwErrno(errno, "fsync");
    return file;
}

// Gives an unnamed file the name `to` in `folder`; false when something is already there, or when the name
// cannot be given this way (no /proc), which the caller treats as no unnamed file.
bool linkUnnamed(const Descriptor& file, int folder, const std::string& to, bool& exists) {
    const std::string self = "/proc/self/fd/" + std::to_string(file.get());
    if (::linkat(AT_FDCWD, self.c_str(), folder, to.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
    exists = errno == EEXIST;
    return false;
}

// A hidden temporary sibling in `folder` holding the data, synced and locked; the caller names or removes it.
struct NamedTemporary {
    int folder;
    std::string name;
    Descriptor file;
    bool keep = false;
    explicit NamedTemporary(int in) : folder(in) {}
    ~NamedTemporary() {
        if (!keep && !name.empty()) ::unlinkat(folder, name.c_str(), 0);
    }
};

void writeNamedTemporary(NamedTemporary& temporary, const std::string& target, std::string_view data) {
    for (int attempt = 0;; ++attempt) {
        temporary.name = temporaryName(temporary.folder, target);
        // Exclusive and without following links: a planted file or link at the temporary name is never
        // written through.
        temporary.file = Descriptor(::openat(temporary.folder, temporary.name.c_str(),
                                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!temporary.file) {
            temporary.name.clear();
            throwErrno(errno, "open");
        }
        (void)::flock(temporary.file.get(), LOCK_EX);
        // A cleaner that locked the file between its creation and the lock above has removed it: start over.
        struct stat held {}, named {};
        if (::fstat(temporary.file.get(), &held) == 0 &&
            ::fstatat(temporary.folder, temporary.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            held.st_ino == named.st_ino && held.st_dev == named.st_dev) {
            break;
        }
        temporary.name.clear();
        if (attempt == 3) throwErrno(ENOENT, "open");
    }
    writeAll(temporary.file.get(), data);
    if (::fsync(temporary.file.get()) != 0) throwErrno(errno, "fsync");
}

}  // namespace

uint64_t SafeWrite::removeStaleTemporaries(const std::filesystem::path& url) {
    const Descriptor folder = openFolder(url);
    return folder ? sweepStaleTemporaries(folder.get(), url.filename().string()) : 0;
}

void SafeWrite::write(std::string_view data, const std::filesystem::path& url) {
    std::filesystem::create_directories(folderOf(url));
    const Descriptor folder = openFolder(url);
    if (!folder) throwErrno(errno, "open");
    const std::string name = url.filename().string();
    requireRegularTarget(folder.get(), name, url);
    sweepStaleTemporaries(folder.get(), name);

    NamedTemporary temporary(folder.get());
    if (std::optional<Descriptor> unnamed = unnamedFile(folder.get(), data)) {
        // The unnamed file needs a name of its own to be renamed over the target; it has one only between
        // these two calls, and under its lock.
        for (int attempt = 0; attempt < 4 && temporary.name.empty(); ++attempt) {
            const std::string candidate = temporaryName(folder.get(), name);
            bool exists = false;
            if (linkUnnamed(*unnamed, folder.get(), candidate, exists)) {
                temporary.name = candidate;
            } else if (!exists) {
                break;
            }
        }
        if (!temporary.name.empty()) temporary.file = std::move(*unnamed);
    }
    if (temporary.name.empty()) writeNamedTemporary(temporary, name, data);

    // Renamed while still locked (the data is already synced): an unlocked temporary file is a dead one.
    if (::renameat(folder.get(), temporary.name.c_str(), folder.get(), name.c_str()) != 0) {
        const int error = errno;
        // ~NamedTemporary removes the temporary file.
        throwErrno(error > 0 ? error : EIO, "rename");
    }
    temporary.keep = true;
    syncFolder(folder.get());
}

bool SafeWrite::create(std::string_view data, const std::filesystem::path& url) {
    std::filesystem::create_directories(folderOf(url));
    const Descriptor folder = openFolder(url);
    if (!folder) throwErrno(errno, "open");
    const std::string name = url.filename().string();
    if (std::optional<Descriptor> unnamed = unnamedFile(folder.get(), data)) {
        bool exists = false;
        if (linkUnnamed(*unnamed, folder.get(), name, exists)) {
            syncFolder(folder.get());
            return true;
        }
        if (exists) return false;
    }
    NamedTemporary temporary(folder.get());
    writeNamedTemporary(temporary, name, data);
    // A hard link, unlike a rename, never replaces what is at the name.
    if (::linkat(folder.get(), temporary.name.c_str(), folder.get(), name.c_str(), 0) != 0) {
        if (errno == EEXIST) return false;
        throwErrno(errno, "link");
    }
    syncFolder(folder.get());
    return true;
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

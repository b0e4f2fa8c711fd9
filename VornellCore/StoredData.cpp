#include "VornellCore/StoredData.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "VornellCore/AppTracker.hpp"
#include "VornellCore/Permissions.hpp"
#include "VornellCore/PurgeLog.hpp"

namespace vornell {
namespace {

struct KindInfo {
    StoredData::Kind kind;
    std::string_view name;
    std::string_view fileName;  // empty for the store file itself
    uint64_t previewBytes;
    // The suffix of the copy a damaged file is moved to, so that a write does not destroy what it could not
    // read; empty when nothing is moved aside. The copy holds the same data as the file.
    std::string_view asideSuffix = {};
};

constexpr KindInfo kinds[] = {
    {StoredData::Kind::appTracking, "appTracking", "", 48200, AppTracker::damagedSuffix},
    {StoredData::Kind::activityLog, "activityLog", "activity-log.jsonl", 212400},
    {StoredData::Kind::purgeLog, "purgeLog", "purge-log.json", 3100, PurgeLog::damagedSuffix},
    {StoredData::Kind::leakHistory, "leakHistory", "memory-history.json", 96800},
    {StoredData::Kind::weeklyMemory, "weeklyMemory", "memory-weekly.json", 27500},
    {StoredData::Kind::runaways, "runaways", "runaways.json", 2},
    {StoredData::Kind::swapWarnings, "swapWarnings", "warnings.json", 2},
    {StoredData::Kind::alertTimes, "alertTimes", "alert-throttle.json", 410},
    {StoredData::Kind::pauses, "pauses", "control.json", 96},
    {StoredData::Kind::setup, "setup", "onboarding.json", 74},
    {StoredData::Kind::settings, "settings", "settings.json", 1240},
};

const KindInfo& info(StoredData::Kind kind) {
    for (const auto& entry : kinds) {
        if (entry.kind == kind) return entry;
    }
    return kinds[0];
}

}  // namespace

std::string_view rawValue(StoredData::Kind kind) { return info(kind).name; }

template <>
std::optional<StoredData::Kind> fromRawValue<StoredData::Kind>(std::string_view text) {
    for (const auto& entry : kinds) {
        if (entry.name == text) return entry.kind;
    }
    return std::nullopt;
}

const std::set<StoredData::Kind>& StoredData::removedByDelete() {
    static const std::set<Kind> removed{Kind::appTracking, Kind::activityLog,  Kind::purgeLog,     Kind::leakHistory,
                                        Kind::weeklyMemory, Kind::runaways,    Kind::swapWarnings, Kind::alertTimes};
    return removed;
}

std::filesystem::path StoredData::folder(const std::filesystem::path& forStore) { return forStore.parent_path(); }

std::filesystem::path StoredData::url(Kind kind, const std::filesystem::path& forStore) {
    if (kind == Kind::appTracking) return forStore;
    return folder(forStore) / info(kind).fileName;
}

std::optional<std::filesystem::path> StoredData::asideURL(Kind kind, const std::filesystem::path& forStore) {
    if (info(kind).asideSuffix.empty()) return std::nullopt;
    std::filesystem::path aside = url(kind, forStore);
    aside += info(kind).asideSuffix;
    return aside;
}

std::optional<std::string> StoredData::notAFile(const std::filesystem::path& url) {
    struct stat named {};
    // Nothing there, or nothing that can be looked at: a rename or write that follows says why, if anything.
    if (::lstat(url.c_str(), &named) != 0) return std::nullopt;
    const bool link = S_ISLNK(named.st_mode);
    // A link that leads nowhere moves, or is replaced, as a file would.
    if (link && ::stat(url.c_str(), &named) != 0) return std::nullopt;
    if (S_ISREG(named.st_mode)) return std::nullopt;
    const char* what = S_ISDIR(named.st_mode)                             ? "a folder"
                       : S_ISFIFO(named.st_mode)                          ? "a FIFO"
                       : S_ISSOCK(named.st_mode)                          ? "a socket"
                       : S_ISCHR(named.st_mode) || S_ISBLK(named.st_mode) ? "a device"
                                                                          : "a special file";
    return link ? std::string("a link to ") + what : std::string(what);
}

int StoredData::openFile(const std::filesystem::path& url, int flags, mode_t mode) {
    const int fd = ::open(url.c_str(), flags | O_NONBLOCK, mode);
    if (fd < 0) return -1;
    struct stat info {};
    int refused = 0;
    if (::fstat(fd, &info) != 0) {
        refused = errno;
    } else if (!S_ISREG(info.st_mode)) {
        refused = EINVAL;
    } else if (const int status = ::fcntl(fd, F_GETFL);
               status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
        refused = errno;
    }
    if (refused == 0) return fd;
    ::close(fd);
    errno = refused;
    return -1;
}

std::optional<std::string> StoredData::keepAsideRefusal(const std::filesystem::path& url,
                                                        const std::filesystem::path& aside) {
    // Moving a device, a FIFO or a socket could take a system's device away, and a file saved in its place
    // would take its name; nor is one at the copy's name replaced.
    if (const std::optional<std::string> what = notAFile(url)) {
        return fmt::format("{} is {}, not a regular file: it is neither kept aside nor saved over", url.string(),
                           *what);
    }
    if (const std::optional<std::string> taken = notAFile(aside)) {
        return fmt::format("{} could not be read and could not be kept as {}: that is {}, not a regular file",
                           url.string(), aside.string(), *taken);
    }
    return std::nullopt;
}

std::vector<StoredData::Item> StoredData::inventory(const std::filesystem::path& storeURL, FileManager& fileManager) {
    std::vector<Item> items;
    for (Kind kind : allCases) {
        const auto location = url(kind, storeURL);
        std::optional<uint64_t> bytes = fileManager.fileSize(location);
        // A copy moved aside holds the same kind of data and goes with the file when it is deleted, so it
        // counts in the kind's one item.
        if (const auto aside = asideURL(kind, storeURL)) {
            if (const std::optional<uint64_t> asideBytes = fileManager.fileSize(*aside)) {
                bytes = bytes.value_or(0) + *asideBytes;
            }
        }
        items.push_back(Item{kind, location, bytes});
    }
    return items;
}

std::vector<StoredData::Item> StoredData::sample(const std::filesystem::path& storeURL) {
    std::vector<Item> items;
    for (Kind kind : allCases) items.push_back(Item{kind, url(kind, storeURL), info(kind).previewBytes});
    return items;
}

StoredData::DeleteResult StoredData::deleteUsageData(const std::filesystem::path& storeURL,
                                                     FileManager& fileManager) {
    DeleteResult result;
    for (Kind kind : allCases) {
        if (!removedByDelete().contains(kind)) continue;
        const auto location = url(kind, storeURL);
        // Copies of the usage data in temporary files that a killed writer left must not outlive it, nor
        // must a damaged file that was moved aside.
        result.freedBytes += SafeWrite::removeStaleTemporaries(location);
        std::vector<std::filesystem::path> files{location};
        if (const auto aside = asideURL(kind, storeURL)) files.push_back(*aside);
        bool removed = false;
        for (const auto& file : files) {
            if (!fileManager.itemExists(file)) continue;
            const uint64_t size = fileManager.fileSize(file).value_or(0);
            try {
                fileManager.removeItem(file);
                removed = true;
                result.freedBytes += size;
            } catch (const std::filesystem::filesystem_error& error) {
                result.failed.try_emplace(kind, error.code().message());
            } catch (const std::exception& error) {
                result.failed.try_emplace(kind, error.what());
            }
        }
        if (removed) result.removed.push_back(kind);
    }
    return result;
}

}  // namespace vornell

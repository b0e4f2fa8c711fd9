#pragma once
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/FileManager.hpp"
#include "VornellCore/JSON.hpp"

namespace vornell {

// The catalogue of every file the system keeps about the user, all in the folder of the activity store.
struct StoredData {
    enum class Kind {
        appTracking,
        activityLog,
        purgeLog,
        leakHistory,
        weeklyMemory,
        runaways,
        swapWarnings,
        alertTimes,
        pauses,
        setup,
        settings,
    };
    static constexpr std::array<Kind, 11> allCases{
        Kind::appTracking, Kind::activityLog, Kind::purgeLog,    Kind::leakHistory, Kind::weeklyMemory, Kind::runaways,
        Kind::swapWarnings, Kind::alertTimes, Kind::pauses,      Kind::setup,       Kind::settings,
    };
    // The usage data: everything but the control state, the onboarding record and the settings.
    static const std::set<Kind>& removedByDelete();

    struct Item {
        Kind kind;
        std::filesystem::path url;
        std::optional<uint64_t> bytes;

        bool operator==(const Item&) const = default;
        std::string fileName() const { return url.filename().string(); }
        bool removedByDelete() const { return StoredData::removedByDelete().contains(kind); }
    };

    struct DeleteResult {
        std::vector<Kind> removed;
        std::map<Kind, std::string> failed;
        uint64_t freedBytes = 0;

        bool operator==(const DeleteResult&) const = default;
        bool ok() const { return failed.empty(); }
    };

    static std::filesystem::path folder(const std::filesystem::path& forStore);
    static std::filesystem::path url(Kind kind, const std::filesystem::path& forStore);
    // Where the kind's file is moved aside when it cannot be decoded, before a write replaces it (the purge
    // log's "purge-log.json.damaged", the store's "activity.json.damaged" for a store of that name); absent
    // for kinds whose files are never moved.
    static std::optional<std::filesystem::path> asideURL(Kind kind, const std::filesystem::path& forStore);
    // What is at `url`, when it is something a stored file is never moved aside as, nor replaced by a write:
    // "a folder", "a FIFO", "a socket", "a device", or "a link to" one of them. Absent for a regular file, a
    // link to one or to nothing (the link itself moves, never what it leads to), and nothing at all.
    static std::optional<std::string> notAFile(const std::filesystem::path& url);
    // `::open(url, flags, mode)` for writing without waiting on a FIFO or a device that was put at `url` after
    // `notAFile` looked: the descriptor is kept, in blocking mode, only when it is a regular file. -1 with
    // errno set otherwise, EINVAL when what was opened is not a regular file.
    static int openFile(const std::filesystem::path& url, int flags, mode_t mode);
    // Why the unreadable file at `url` may not be moved to `aside` (its ".damaged" name) and saved over, in a
    // sentence that names both: something that is not a file stands at one of the names. None when the move
    // may be tried.
    static std::optional<std::string> keepAsideRefusal(const std::filesystem::path& url,
                                                       const std::filesystem::path& aside);
    // One item per kind, in kind order; the size of a kind's file includes the copy moved aside.
    static std::vector<Item> inventory(const std::filesystem::path& storeURL, FileManager& fileManager);
    // The preview list with fixed sizes; reads nothing from the disk.
    static std::vector<Item> sample(const std::filesystem::path& storeURL);
    // Deletes the usage files, the copies of them moved aside and the temporary copies that interrupted
    // writes left; never throws: each failure is reported per kind (the first one, when both a file and its
    // copy fail). A kind is listed as removed when its file or its copy was.
    static DeleteResult deleteUsageData(const std::filesystem::path& storeURL, FileManager& fileManager);
};

std::string_view rawValue(StoredData::Kind kind);
template <>
std::optional<StoredData::Kind> fromRawValue<StoredData::Kind>(std::string_view text);

}  // namespace vornell

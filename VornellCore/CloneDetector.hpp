#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "VornellCore/ProcessCensus.hpp"

namespace vornell {

// Finds clone clusters in one census: many processes running one executable with one distinguishing
// argument, because they launch each other in a deep chain, because their number climbs fast, or because
// there are simply too many. Stateless and free of side effects: everything from the system comes in as
// values and as three reader functions, so it runs unchanged against recorded data.
struct CloneDetector {
    using ArgumentReader = std::function<std::vector<std::string>(int32_t pid)>;
    using FootprintReader = std::function<std::optional<uint64_t>(int32_t pid)>;
    using OwnerLookup = std::function<std::optional<std::string>(const CensusProcess& process)>;

    // A distinguishing argument longer than this many characters (as a reader counts them) is cut.
    static constexpr size_t maxArgumentCharacters = 40;

    struct Signature {
        std::string key;    // path, U+0000, the distinguishing argument (or nothing)
        std::string label;  // base name, and " " + argument when there is one

        bool operator==(const Signature&) const = default;
    };

    // The signature of one process: its executable and the first argument after the program name that is
    // neither empty nor a flag, reduced to its last path component and cut to 40 characters.
    static Signature signature(std::string_view path, const std::vector<std::string>& args);

    // The clusters of one census, self-spawning first, then by copy count. `args` is read only for path
    // groups large enough to matter, `footprint` only for clusters, `owner` only for launchers whose parent
    // is in the census; all three are called on this thread. On return `allCounts` holds every signature
    // group's key and size, which becomes the next census's history. A cluster counts as inside an app's
    // bundle when its path has a bundle's form or lies under one of `appBundlePaths` (the running apps'
    // bundle locations). Clusters of the session's own infrastructure are never offered for stopping.
    static std::vector<CloneCluster> detect(const std::vector<CensusProcess>& processes, const ArgumentReader& args,
                                            const FootprintReader& footprint, const OwnerLookup& owner,
                                            const std::optional<CensusHistory>& previous, Date now, uint32_t myUID,
                                            const CloneThresholds& thresholds,
                                            std::map<std::string, int64_t>& allCounts,
                                            const std::vector<std::string>& appBundlePaths = {});

    // Whether `path` lies inside an app bundle: a bundle's form in the path itself, or a folder of
    // `appBundlePaths` that holds it.
    static bool inAppBundle(std::string_view path, const std::vector<std::string>& appBundlePaths);

    // ---- Internal to the detector (public for its tests) ----

    using ProcessTableByPid = std::unordered_map<int32_t, const CensusProcess*>;
    using MemberSet = std::unordered_set<int32_t>;

    // The longest chain of parent and child inside a group: 1 for independent copies, 0 for no processes.
    // Loops in the parent links end the walk.
    static int64_t chainDepth(const std::vector<const CensusProcess*>& group, const MemberSet& members);

    // The launchers of a group, largest subtree first (not yet cut to three).
    static std::vector<ChainRoot> rootsOf(const std::vector<const CensusProcess*>& group, const MemberSet& members,
                                          const ProcessTableByPid& byPid, const OwnerLookup& owner);

    // The last path component, the way the platform's path handling gives it ("a/b/" gives "b", "/" stays).
    static std::string lastPathComponent(std::string_view path);
};

}  // namespace vornell

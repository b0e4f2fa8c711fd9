/*
 * Turns a process census into clone clusters. Processes are grouped by executable path first. Each
 * path group big enough to matter is split by a signature of the path plus its first non-option
 * argument. Each signature group is then judged by the depth of its parent chain, its growth since
 * the previous census and its copy count. `allCounts` is refilled with every signature group's
 * size, and a later call reads those sizes back through `previous->clusterCounts` to measure
 * growth. Clusters carry their members of this user, their top three root entries from `rootsOf`,
 * and whether ChainStop may be offered for them.
 */
#include "VornellCore/CloneDetector.hpp"

#include <algorithm>
#include <utf8proc.h>

#include "VornellCore/ChainStop.hpp"

namespace vornell {
namespace {

// The byte offset where the character (extended grapheme cluster) after the first `count` begins, or
// absent when the text has no more than `count` characters. An invalid byte counts as one character.
std::optional<size_t> offsetAfterCharacters(std::string_view text, size_t count) {
    // Walks code points with utf8proc and counts the positions where a grapheme break falls. For
    // "abcd" with count 2, the loop reaches 'c' with two characters counted and returns offset 2.
    // For "ab" with count 2 the loop ends and nothing is returned, so nothing needs cutting.
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    const auto size = static_cast<utf8proc_ssize_t>(text.size());
    utf8proc_ssize_t at = 0;
    utf8proc_int32_t previous = -1;
    utf8proc_int32_t state = 0;
    size_t characters = 0;
    while (at < size) {
        utf8proc_int32_t codepoint = 0;
        utf8proc_ssize_t length = utf8proc_iterate(bytes + at, size - at, &codepoint);
        bool startsCharacter;
        // An undecodable byte stands alone as one character. Setting `codepoint` to -1 also makes
        // the next valid code point start a new character, through the `previous < 0` test.
        if (length <= 0) {
            length = 1;
            codepoint = -1;
            startsCharacter = true;
            state = 0;
        } else {
            // The first code point always starts a character. After it, `state` carries context
            // across calls so that multi-code-point sequences such as joined emoji or flag pairs
            // stay one character.
            startsCharacter = previous < 0 || utf8proc_grapheme_break_stateful(previous, codepoint, &state);
        }
        if (startsCharacter) {
            if (characters == count) return static_cast<size_t>(at);
            ++characters;
        }
        previous = codepoint;
        at += length;
    }
    return std::nullopt;
}

// This is a plain substring test, so a bundle-like suffix anywhere in the path counts, not only at
// the end of a directory name.
bool inAppBundlePath(std::string_view path) {
    return path.find(".app/") != std::string_view::npos || path.find(".framework/") != std::string_view::npos ||
           path.find(".xpc/") != std::string_view::npos;
}

// Unsigned addition wraps, so a sum below `a` means overflow. For example, (UINT64_MAX - 1) + 5
// wraps to 3, which is below `a`, so the result is clamped to UINT64_MAX.
uint64_t saturatingAdd(uint64_t a, uint64_t b) {
    const uint64_t sum = a + b;
    return sum < a ? UINT64_MAX : sum;
}

// An absent candidate never replaces the current value. Among present values, only a strictly
// earlier one does, so the first of equal times is kept.
void keepEarliest(std::optional<uint64_t>& earliest, const std::optional<uint64_t>& candidate) {
    if (candidate && (!earliest || *candidate < *earliest)) earliest = candidate;
}

std::optional<Date> asDate(const std::optional<uint64_t>& microseconds) {
    if (!microseconds) return std::nullopt;
    return dateFromMicroseconds(*microseconds);
}

}  // namespace

// A configured bundle only matches at a path-separator boundary. After trailing slashes are
// stripped, "/Apps/Foo/" holds "/Apps/Foo/bin/x" but not "/Apps/FooBar/x", and it does not hold
// "/Apps/Foo" itself.
bool CloneDetector::inAppBundle(std::string_view path, const std::vector<std::string>& appBundlePaths) {
    if (inAppBundlePath(path)) return true;
    for (std::string_view bundle : appBundlePaths) {
        while (bundle.size() > 1 && bundle.back() == '/') bundle.remove_suffix(1);
        if (bundle.empty() || bundle == "/") continue;  // a bundle at the root would hold everything
        if (path.size() > bundle.size() && path.starts_with(bundle) && path[bundle.size()] == '/') return true;
    }
    return false;
}

// "/usr/bin/" gives "bin", "///" collapses to "/", and a name without a slash is returned
// unchanged.
std::string CloneDetector::lastPathComponent(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path == "/") return std::string(path);
    const size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The argument is the first one after the program that is non-empty and does not start with '-'.
// For example, "/usr/bin/python3" run with "-u /home/u/run.py" gets the key
// "/usr/bin/python3\0run.py" and the label "python3 run.py".
CloneDetector::Signature CloneDetector::signature(std::string_view path, const std::vector<std::string>& args) {
    const std::string base = lastPathComponent(path);
    std::optional<std::string> argument;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& candidate = args[i];
        if (candidate.empty() || candidate.front() == '-') continue;
        argument = candidate;
        break;
    }
    if (argument) {
        // The argument is shortened to its last path component and then cut to
        // `maxArgumentCharacters` characters plus an ellipsis. This lets the same script, started
        // through different paths, share one key.
        if (argument->find('/') != std::string::npos) argument = lastPathComponent(*argument);
        if (const auto cut = offsetAfterCharacters(*argument, maxArgumentCharacters)) {
            argument->resize(*cut);
            argument->append("\u2026");
        }
    }
    Signature result;
    result.key.reserve(path.size() + 1 + (argument ? argument->size() : 0));
    result.key.append(path);
    // The NUL keeps the path and the argument from running together. Without it, path "/x/a" with
    // argument "bc" would give the same key as path "/x/ab" with argument "c".
    result.key.push_back('\0');
    result.label = base;
    if (argument) {
        result.key += *argument;
        result.label += ' ';
        result.label += *argument;
    }
    return result;
}

// The depth of a process is the number of group members on its parent chain, counting itself. The
// result is the largest such depth in the group.
int64_t CloneDetector::chainDepth(const std::vector<const CensusProcess*>& group, const MemberSet& members) {
    const size_t n = group.size();
    std::unordered_map<int32_t, int32_t> parent;
    parent.reserve(n);
    for (const CensusProcess* process : group) parent.emplace(process->pid, process->ppid);

    std::unordered_map<int32_t, int64_t> memo;
    memo.reserve(n);
    std::vector<int32_t> collected;
    int64_t deepest = 0;
    for (const CensusProcess* process : group) {
        collected.clear();
        int64_t base = 0;
        int32_t current = process->pid;
        while (true) {
            if (const auto known = memo.find(current); known != memo.end()) {
                base = known->second;
                break;
            }
            const size_t collectedBefore = collected.size();
            collected.push_back(current);
            const auto up = parent.find(current);
            // The bound on the walk ends it in a loop of parent links.
            if (up != parent.end() && !members.empty() && members.count(up->second) != 0 && collectedBefore < n &&
                up->second != current) {
                current = up->second;
                continue;
            }
            // The walk stops at a parent outside the group, at a self-parent, or once the bound is
            // reached. In each of these cases the newly walked pids are counted up from 0.
            base = 0;
            break;
        }
        const auto count = static_cast<int64_t>(collected.size());
        // The topmost walked pid gets base+1 and each step down adds one. For example, with A's
        // parent outside the group, B under A and C under B, walking from C gives A=1, B=2 and
        // C=3. Later walks then stop at the memo.
        for (int64_t i = count - 1; i >= 0; --i) {
            memo[collected[static_cast<size_t>(i)]] = base + (count - i);
        }
        const auto mine = memo.find(process->pid);
        deepest = std::max(deepest, mine == memo.end() ? int64_t{1} : mine->second);
    }
    return deepest;
}

std::vector<ChainRoot> CloneDetector::rootsOf(const std::vector<const CensusProcess*>& group, const MemberSet& members,
                                              const ProcessTableByPid& byPid, const OwnerLookup& owner) {
    std::unordered_map<int32_t, int32_t> rootMemo;
    rootMemo.reserve(group.size());
    std::vector<int32_t> walked;
    // The root is the topmost group member reached by following `ppid` through `byPid`. Every pid
    // on the walk is memoised to that root, and the walk is bounded by the member count in case
    // the parent links form a loop.
    auto rootOf = [&](int32_t start) {
        walked.clear();
        int32_t current = start;
        int32_t root = start;
        while (true) {
            if (const auto known = rootMemo.find(current); known != rootMemo.end()) {
                root = known->second;
                break;
            }
            walked.push_back(current);
            const auto row = byPid.find(current);
            if (row != byPid.end() && !members.empty() && members.count(row->second->ppid) != 0 &&
                row->second->ppid != current && walked.size() <= members.size()) {
                current = row->second->ppid;
                continue;
            }
            root = current;
            break;
        }
        for (int32_t pid : walked) rootMemo[pid] = root;
        return root;
    };

    // Root counts, with the roots in the order they were first found.
    std::unordered_map<int32_t, int64_t> rootCounts;
    std::vector<int32_t> rootOrder;
    for (const CensusProcess* process : group) {
        const int32_t root = rootOf(process->pid);
        // `rootCounts` ends up holding how many group members lie under each root.
        if (rootCounts[root]++ == 0) rootOrder.push_back(root);
    }

    // The roots grouped by their parent, parents in the order first met.
    std::unordered_map<int32_t, size_t> parentIndex;
    std::vector<std::pair<int32_t, std::vector<const CensusProcess*>>> byParent;
    for (int32_t root : rootOrder) {
        const auto row = byPid.find(root);
        // A root with no row in the table has no known parent, so it is left out of the entries.
        if (row == byPid.end()) continue;
        const int32_t parentPid = row->second->ppid;
        const auto [slot, inserted] = parentIndex.emplace(parentPid, byParent.size());
        if (inserted) byParent.push_back({parentPid, {}});
        byParent[slot->second].second.push_back(row->second);
    }

    std::vector<ChainRoot> entries;
    entries.reserve(byParent.size());
    for (const auto& [parentPid, roots] : byParent) {
        ChainRoot entry;
        const CensusProcess* best = nullptr;
        int64_t bestCount = 0;
        int64_t subtree = 0;
        std::optional<uint64_t> earliest;
        for (const CensusProcess* root : roots) {
            const int64_t count = rootCounts[root->pid];
            subtree += count;
            // The reported pid is the root holding the most members. On a tie it is the lower pid,
            // so the choice does not depend on the order the roots were found.
            if (best == nullptr || count > bestCount || (count == bestCount && root->pid < best->pid)) {
                best = root;
                bestCount = count;
            }
            // The start time comes from the roots only, not from their descendants.
            keepEarliest(earliest, root->startTime);
        }
        entry.pid = best->pid;
        entry.parentPid = parentPid;
        const auto parent = byPid.find(parentPid);
        const CensusProcess* parentRow = parent == byPid.end() ? nullptr : parent->second;
        // Assigned as strings, not literals: g++ 12 at -O3 takes a literal's assignment here for an
        // overlapping copy (a false -Wrestrict).
        if (parentPid == 1) {
            entry.parentName = std::string("launchd");
        } else if (parentRow != nullptr) {
            entry.parentName = lastPathComponent(parentRow->path);
        } else {
            entry.parentName = std::string("?");
        }
        // `orphaned` means the roots hang directly off pid 1. `parentOrphaned` means their parent
        // itself does.
        entry.orphaned = parentPid == 1;
        entry.parentOrphaned = parentRow != nullptr && parentRow->ppid == 1;
        if (parentRow != nullptr && owner) entry.ownerApp = owner(*parentRow);
        entry.rootCount = static_cast<int64_t>(roots.size());
        entry.subtreeCount = subtree;
        entry.startedAt = asDate(earliest);
        entries.push_back(std::move(entry));
    }
    // Entries with equal subtree counts keep the order in which their parents were first met.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const ChainRoot& a, const ChainRoot& b) { return a.subtreeCount > b.subtreeCount; });
    return entries;
}

std::vector<CloneCluster> CloneDetector::detect(const std::vector<CensusProcess>& processes,
                                                const ArgumentReader& args, const FootprintReader& footprint,
                                                const OwnerLookup& owner,
                                                const std::optional<CensusHistory>& previous, Date now,
                                                uint32_t myUID, const CloneThresholds& thresholds,
                                                std::map<std::string, int64_t>& allCounts,
                                                const std::vector<std::string>& appBundlePaths) {
    // 1. The process table by identifier; the first row wins.
    ProcessTableByPid byPid;
    byPid.reserve(processes.size());
    for (const CensusProcess& process : processes) byPid.emplace(process.pid, &process);

    // 2. Groups smaller than every limit can never become clusters.
    const int64_t smallest =
        std::min({thresholds.minCopies, thresholds.growingMinCopies, thresholds.chainDepth});

    // 3. Path groups in the order first met; only large ones have their arguments read.
    std::unordered_map<std::string_view, size_t> pathIndex;
    // The keys are views into `processes`' path strings. They stay valid for the whole call
    // because `processes` is neither changed nor moved.
    std::vector<std::vector<const CensusProcess*>> pathGroups;
    for (const CensusProcess& process : processes) {
        const auto [slot, inserted] = pathIndex.emplace(process.path, pathGroups.size());
        if (inserted) pathGroups.emplace_back();
        pathGroups[slot->second].push_back(&process);
    }

    struct SignatureGroup {
        std::string key;
        std::string label;
        std::vector<const CensusProcess*> processes;
        std::vector<std::string> firstArguments;  // of the first process, to tell a shell running a script
    };
    std::unordered_map<std::string, size_t> signatureIndex;
    std::vector<SignatureGroup> signatureGroups;
    for (const auto& group : pathGroups) {
        // Processes in skipped path groups get no signature and never reach `allCounts`. A group
        // that was small at the previous census therefore starts from a count of 0 when growth is
        // computed.
        if (static_cast<int64_t>(group.size()) < smallest) continue;
        for (const CensusProcess* process : group) {
            // Without an argument reader every signature is path-only, so each path group becomes
            // a single signature group.
            std::vector<std::string> arguments = args ? args(process->pid) : std::vector<std::string>{};
            Signature sig = signature(group.front()->path, arguments);
            const auto found = signatureIndex.find(sig.key);
            if (found != signatureIndex.end()) {
                signatureGroups[found->second].processes.push_back(process);
                continue;
            }
            signatureIndex.emplace(sig.key, signatureGroups.size());
            signatureGroups.push_back({std::move(sig.key), std::move(sig.label), {process}, std::move(arguments)});
        }
    }

    // 4. Every group's size, for the next census to compare with.
    allCounts.clear();
    for (const SignatureGroup& group : signatureGroups) {
        allCounts[group.key] = static_cast<int64_t>(group.processes.size());
    }

    // 5. Growth needs a previous census at least five seconds back.
    std::optional<double> elapsedMinutes;
    if (previous) {
        // For example, with 20 copies now and 8 at a census 30 seconds earlier, 0.5 minutes have
        // elapsed and the growth is (20 - 8) / 0.5 = 24 per minute.
        const double minutes = (now - previous->at) / 60.0;
        if (minutes >= 1.0 / 12.0) elapsedMinutes = minutes;
    }

    // 6. Which groups are clusters, and what each one holds.
    std::vector<CloneCluster> clusters;
    for (const SignatureGroup& group : signatureGroups) {
        const auto n = static_cast<int64_t>(group.processes.size());
        // Splitting by argument can leave a signature group below every limit even when its path
        // group was large.
        if (n < smallest) continue;

        MemberSet members;
        members.reserve(group.processes.size());
        for (const CensusProcess* process : group.processes) members.insert(process->pid);
        const int64_t depth = chainDepth(group.processes, members);

        const std::string& clusterPath = group.processes.front()->path;
        const bool inApp = inAppBundle(clusterPath, appBundlePaths);
        const int64_t copyLimit = inApp ? thresholds.minCopiesInApp : thresholds.minCopies;

        std::optional<CloneCluster::Reason> reason;
        std::optional<double> growth;
        // The reasons are tried in priority order: self-spawning, then growing, then many copies.
        // Growth is only considered when a usable previous census exists, and it can be negative.
        if (elapsedMinutes) {
            int64_t previousCount = 0;
            if (const auto known = previous->clusterCounts.find(group.key); known != previous->clusterCounts.end()) {
                previousCount = known->second;
            }
            growth = static_cast<double>(n - previousCount) / *elapsedMinutes;
            if (depth >= thresholds.chainDepth) {
                reason = CloneCluster::Reason::selfSpawning;
            } else if (*growth >= thresholds.growingPerMinute && n >= thresholds.growingMinCopies) {
                reason = CloneCluster::Reason::growing;
            } else if (n >= copyLimit) {
                reason = CloneCluster::Reason::manyCopies;
            }
        } else if (depth >= thresholds.chainDepth) {
            reason = CloneCluster::Reason::selfSpawning;
        } else if (n >= copyLimit) {
            reason = CloneCluster::Reason::manyCopies;
        }
        if (!reason) continue;

        CloneCluster cluster;
        cluster.id = group.key;
        cluster.label = group.label;
        cluster.path = clusterPath;
        cluster.count = n;
        cluster.chainDepth = depth;
        cluster.inAppBundle = inApp;
        cluster.reason = *reason;
        // The growth value is left absent when there was no previous census, or when that census
        // was less than five seconds old.
        cluster.growthPerMinute = growth;

        std::optional<uint64_t> oldest;
        uint64_t footprintTotal = 0;
        for (const CensusProcess* process : group.processes) {
            keepEarliest(oldest, process->startTime);
            // The footprint covers every process in the cluster, and a missing reading adds 0.
            // Only this user's processes become members, each with its start time, for the later
            // identity check.
            if (footprint) footprintTotal = saturatingAdd(footprintTotal, footprint(process->pid).value_or(0));
            if (process->uid == myUID) cluster.members.push_back(ChainMember{process->pid, process->startTime});
        }
        cluster.footprintBytes = footprintTotal;
        cluster.oldestStart = asDate(oldest);

        std::vector<ChainRoot> roots = rootsOf(group.processes, members, byPid, owner);
        // `rootCount` keeps the full number of root entries before the list is cut to the three
        // with the largest subtrees.
        cluster.rootCount = static_cast<int64_t>(roots.size());
        if (roots.size() > 3) roots.resize(3);
        cluster.roots = std::move(roots);
        // The chain stop refuses the session's own infrastructure whatever is asked, so it is not offered.
        cluster.ownedByUser = !cluster.members.empty() && !inApp &&
                              !ChainStop::isSessionInfrastructure(clusterPath, group.firstArguments);
        clusters.push_back(std::move(cluster));
    }

    // 7. Self-spawning clusters first, then the larger ones.
    std::stable_sort(clusters.begin(), clusters.end(), [](const CloneCluster& a, const CloneCluster& b) {
        // Self-spawning clusters come first. Within each kind the larger count leads, and equal
        // counts keep the order in which their groups were first met.
        if (a.selfSpawning() != b.selfSpawning()) return a.selfSpawning();
        return a.count > b.count;
    });
    return clusters;
}

}  // namespace vornell

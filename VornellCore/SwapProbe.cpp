/*
 * Measures how much of the current user's largest processes sits in swap, from two sides that
 * share one JSON format. SwapProbe::capture scans the user's processes and keeps the largest ones.
 * It splits their pids into batches and runs the footprint tool on each batch in its own thread.
 * Each run writes a uniquely named file into a private folder, FootprintJSON::parse reads it, and
 * the results are merged under a mutex before going to SwapBreakdownBuilder. FootprintSampler::run
 * is that tool's side: it parses the same command line, reads /proc/PID/smaps and comm through
 * sample and parseSmaps, sorts mappings with category, and writes the document that encode builds.
 */
#include "VornellCore/SwapProbe.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <set>
#include <thread>

#include "Platform/Clock.hpp"
#include "Platform/PlatformProfile.hpp"
#include "Platform/ProcessSource.hpp"
#include "VornellCore/ProcessTable.hpp"
#include "VornellCore/Subprocess.hpp"
#include "VornellCore/Text.hpp"

namespace vornell {
namespace {

namespace fs = std::filesystem;

// ---- Files ----

// "-" names standard output, as it does for most tools.
bool writeWholeFile(const fs::path& path, std::string_view content) {
    const bool toStandardOutput = path == "-";
    // O_NOFOLLOW refuses a symbolic link as the last path component, and O_TRUNC empties an
    // existing file; the 0600 mode only applies when the file is created here.
    const int fd = toStandardOutput
                       ? STDOUT_FILENO
                       : ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
    if (fd < 0) return false;
    size_t written = 0;
    while (written < content.size()) {
        // write may accept fewer bytes than asked, so the loop resumes from the first unwritten
        // byte until the whole content is out.
        const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0) {
            // A write interrupted by a signal wrote nothing, so it is simply retried.
            if (errno == EINTR) continue;
            // Standard output belongs to the process and is left open; only a descriptor opened
            // here is closed.
            if (!toStandardOutput) ::close(fd);
            return false;
        }
        written += static_cast<size_t>(n);
    }
    // close can report a write error that was deferred, so for a real file its result decides
    // success.
    return toStandardOutput || ::close(fd) == 0;
}

bool isExecutableFile(const fs::path& path) {
    struct stat info {};
    // stat follows symbolic links, so a link to a regular file passes; a directory is rejected
    // even though access(X_OK) would succeed on it.
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    return ::access(path.c_str(), X_OK) == 0;
}

// A folder only this user can enter, for the tool's output files, removed with its content when the
// object goes away. Other users can neither read the files nor plant anything under their names.
class PrivateFolder {
public:
    PrivateFolder() {
        std::vector<std::string> roots;
        // TMPDIR is tried first, and only when it holds an absolute path; /tmp is always the
        // fallback.
        if (const char* tmpdir = std::getenv("TMPDIR"); tmpdir && tmpdir[0] == '/') roots.emplace_back(tmpdir);
        roots.emplace_back("/tmp");
        for (const auto& root : roots) {
            std::string pattern = (fs::path(root) / "vornell-XXXXXX").string();
            // mkdtemp replaces the XXXXXX in place in the buffer, so pattern holds the real name
            // on success. When every root fails, path_ stays empty, and callers must check path()
            // before use.
            if (::mkdtemp(pattern.data())) {  // created with mode 0700
                path_ = pattern;
                return;
            }
        }
    }
    ~PrivateFolder() {
        if (!path_) return;
        std::error_code ignored;
        fs::remove_all(*path_, ignored);
    }
    // Copying is disabled so that exactly one object removes the folder.
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;

    const std::optional<fs::path>& path() const { return path_; }

private:
    std::optional<fs::path> path_;
};

std::string newUUIDText() {
    uuid_t uuid;
    uuid_generate_random(uuid);
    // 36 characters of text plus the terminating zero that uuid_unparse_upper writes.
    char text[37];
    uuid_unparse_upper(uuid, text);
    return text;
}

// ---- The tool's JSON ----

// A byte count of the tool's output: 0 unless it is a whole number in the unsigned 64-bit range.
uint64_t byteCount(const json::Json& object, std::string_view key) {
    const auto found = object.find(key);
    // A string such as "12" is not a number here and reads 0, like a missing key.
    if (found == object.end() || !found->is_number()) return 0;
    try {
        // json::read throws DecodeError for a value that does not fit uint64_t, such as -1 or 1.5,
        // and that becomes 0.
        return json::read<uint64_t>(*found);
    } catch (const json::DecodeError&) {
        return 0;
    }
}

// ---- smaps ----

bool isMappingHeader(std::string_view line) {
    // "start-end perms offset dev inode [path]": the first field is two hexadecimal numbers.
    const size_t space = line.find(' ');
    // Without a space the line cannot have the six-field header form.
    if (space == std::string_view::npos) return false;
    const std::string_view range = line.substr(0, space);
    const size_t dash = range.find('-');
    // The dash must split the range into two non-empty parts, so "-7f00" and "7f00-" are refused.
    // Field lines such as "Swap: 0 kB" fail here because their first word has no dash and holds
    // non-hex letters.
    if (dash == std::string_view::npos || dash == 0 || dash + 1 == range.size()) return false;
    return std::all_of(range.begin(), range.end(),
                       [](char c) { return c == '-' || std::isxdigit(static_cast<unsigned char>(c)); });
}

// Splits off one space-separated word and leaves rest starting at the space after it. For rest = "
// 12 kB" it returns "12" and leaves " kB"; when only spaces remain, both are empty.
std::string_view nextField(std::string_view& rest) {
    const size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) {
        rest = {};
        return {};
    }
    rest.remove_prefix(start);
    const size_t end = rest.find(' ');
    const std::string_view field = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    return field;
}

// The value of a "Name:   123 kB" line in bytes; absent for lines of another form.
std::optional<uint64_t> kilobyteField(std::string_view line, std::string_view& name) {
    // name is set as soon as a colon is found, even if the line then turns out not to be a kB
    // line.
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    name = line.substr(0, colon);
    std::string_view rest = line.substr(colon + 1);
    const std::string_view number = nextField(rest);
    const std::string_view unit = nextField(rest);
    // Lines such as "VmFlags: rd wr" or "THPeligible: 0" have no kB unit and are skipped. For
    // "Swap:   8 kB" the result is 8 × 1024 = 8192.
    if (unit != "kB") return std::nullopt;
    uint64_t kilobytes = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), kilobytes);
    // from_chars takes no sign for an unsigned type and stops at the first non-digit, so "-3" and
    // "8x" both fail.
    if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
    // A kilobyte count beyond 2^64 / 1024 stops at the saturated top instead of wrapping.
    return swaptext::saturatingMultiply(kilobytes, 1024);
}

bool startsWithAny(std::string_view text, std::initializer_list<std::string_view> prefixes) {
    return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return text.starts_with(p); });
}

std::string lowerASCII(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::optional<int32_t> parsePid(std::string_view text) {
    int32_t pid = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
    // "0", "-7", "+7", "7a" and values beyond int32 all give no pid; from_chars accepts no leading
    // '+'.
    if (error != std::errc() || end != text.data() + text.size() || pid <= 0) return std::nullopt;
    return pid;
}

}  // namespace

// ---- FootprintJSON ----------------------------------------------------------------------------------

std::map<int32_t, MeasuredProcess> FootprintJSON::parse(std::string_view data) {
    std::map<int32_t, MeasuredProcess> result;
    const auto document = json::parse(data);
    if (!document || !document->is_object()) return result;
    const auto processes = document->find("processes");
    if (processes == document->end() || !processes->is_array()) return result;
    // All entries are checked before any is read, so a single non-object entry empties the whole
    // result rather than leaving a partial one.
    for (const auto& entry : *processes) {
        if (!entry.is_object()) return result;
    }
    for (const auto& entry : *processes) {
        const auto pidValue = entry.find("pid");
        if (pidValue == entry.end() || !pidValue->is_number()) continue;
        int32_t pid = 0;
        try {
            pid = json::read<int32_t>(*pidValue);  // a fraction or a value beyond 32 bits names no process
        } catch (const json::DecodeError&) {
            continue;
        }
        const auto nameValue = entry.find("name");
        // A missing or non-string name reads "?".
        std::string name = nameValue != entry.end() && nameValue->is_string() ? nameValue->get<std::string>() : "?";

        std::map<std::string, MeasuredProcess::Category> categories;
        const auto categoryValues = entry.find("categories");
        if (categoryValues != entry.end() && categoryValues->is_object()) {
            for (auto it = categoryValues->begin(); it != categoryValues->end(); ++it) {
                // Category values that are not objects are dropped; the other categories of the
                // process still count.
                if (!it->is_object()) continue;
                categories[it.key()] = MeasuredProcess::Category{byteCount(*it, "dirty"), byteCount(*it, "swapped")};
            }
        }
        // insert_or_assign lets a later entry with the same pid replace an earlier one.
        result.insert_or_assign(pid, MeasuredProcess(pid, std::move(name), byteCount(entry, "footprint"),
                                                     std::move(categories)));
    }
    return result;
}

// ---- SwapProbe --------------------------------------------------------------------------------------

std::vector<std::string> SwapProbe::arguments(int32_t of) {
    // A process whose arguments cannot be read, for example because it has already exited, gives
    // an empty list.
    return Platform::get<ProcessSource>().arguments(of).value_or(std::vector<std::string>{});
}

std::vector<std::vector<int32_t>> SwapProbe::batches(const std::vector<int32_t>& pids, int chunks) {
    if (pids.empty()) return {};
    // The batch count is chunks clamped to [1, pids.size()]. Example: 5 pids with chunks 2 give
    // [p0,p2,p4] and [p1,p3]; chunks 0 or below gives one batch; chunks 10 with 3 pids gives three
    // single-pid batches.
    const size_t count = std::max<size_t>(1, std::min(pids.size(), static_cast<size_t>(std::max(chunks, 0))));
    std::vector<std::vector<int32_t>> result(count);
    for (size_t i = 0; i < pids.size(); ++i) result[i % count].push_back(pids[i]);
    return result;
}

std::vector<std::string> SwapProbe::toolArguments(const fs::path& outputFile, const std::vector<int32_t>& pids) {
    // The options come first and the pids last; FootprintSampler::run accepts exactly these
    // options.
    std::vector<std::string> arguments{"--swapped", "-f", "bytes", "-j", outputFile.string()};
    arguments.reserve(arguments.size() + pids.size());
    for (int32_t pid : pids) arguments.push_back(std::to_string(pid));
    return arguments;
}

std::map<int32_t, MeasuredProcess> SwapProbe::runTool(const fs::path& toolPath, const std::vector<int32_t>& pids,
                                                      double timeout, const fs::path& folder) {
    // A fresh UUID per run keeps parallel batches that share one folder from ever writing the same
    // file.
    const fs::path outputFile = folder / ("vornell-footprint-" + newUUIDText() + ".json");
    std::map<int32_t, MeasuredProcess> result;
    // The runner has reaped the child (killed it first on a time-out) by the time it returns, so once the
    // file is removed below nothing can write it again. The exit status is not looked at: a tool that
    // complains about one pid still reports the others.
    if (Subprocess::run(toolPath.string(), toolArguments(outputFile, pids), timeout, false)) {
        // An unreadable or missing file leaves the result empty.
        if (auto content = Text::readFile(outputFile)) result = FootprintJSON::parse(*content);
    }
    std::error_code ignored;
    // Removal errors are ignored; anything left behind goes with the folder when PrivateFolder is
    // destroyed.
    fs::remove(outputFile, ignored);
    return result;
}

std::map<int32_t, MeasuredProcess> SwapProbe::measure(const std::vector<int32_t>& pids, int chunks) {
    std::map<int32_t, MeasuredProcess> merged;
    if (pids.empty()) return merged;
    const auto toolPath = Platform::get<PlatformProfile>().footprintTool();
    // No tool configured, or a path that is not an executable regular file, gives an empty map
    // without creating a folder or starting anything.
    if (!toolPath || !isExecutableFile(*toolPath)) return merged;

    // The folder outlives every worker because all threads are joined before measure returns, so
    // no run sees it vanish.
    const PrivateFolder folder;
    if (!folder.path()) return merged;

    // Only the merge is locked; runTool runs outside the lock, so the batches execute
    // concurrently.
    std::mutex lock;
    const auto runBatch = [&](const std::vector<int32_t>& batch) {
        try {
            auto result = runTool(*toolPath, batch, timeout, *folder.path());
            const std::lock_guard guard(lock);
            // try_emplace keeps the first value stored for a pid, so whichever batch merges a pid
            // first keeps it.
            for (auto& [pid, process] : result) merged.try_emplace(pid, std::move(process));
        } catch (const std::exception&) {
            // A batch that cannot be run contributes nothing; the others still count.
        }
    };

    // work stays alive until return, so the std::cref references handed to the threads remain
    // valid until join.
    const auto work = batches(pids, chunks);
    std::vector<std::thread> workers;
    workers.reserve(work.size());
    for (const auto& batch : work) {
        try {
            workers.emplace_back(runBatch, std::cref(batch));
        } catch (const std::system_error&) {
            runBatch(batch);  // no thread to spare: run it here
        }
    }
    // Every thread is joined before merged is returned and before the lock and folder are
    // destroyed.
    for (auto& worker : workers) worker.join();
    return merged;
}

SwapOverview SwapProbe::capture(uint64_t minFootprint, int maxProcesses, const std::optional<MemorySnapshot>& memory) {
    // Monotonic time, so the reported duration is not affected by clock changes.
    const double start = Clock::monotonicSeconds();
    const UserProcessScan scan = ProcessTable::scanUserProcesses(ProcessTable::currentUid(),
                                                                 ProcessScanFields{.footprint = true});
    const int32_t self = Platform::get<ProcessSource>().currentPid();

    struct Candidate {
        int32_t pid;
        uint64_t footprint;
    };
    std::vector<Candidate> candidates;
    for (const auto& sample : scan.samples()) {
        // Samples whose footprint could not be read are never measured.
        if (!sample.footprintBytes) continue;
        // The probe's own process is left out, as is anything below minFootprint.
        if (*sample.footprintBytes < minFootprint || sample.entry.pid == self) continue;
        candidates.push_back(Candidate{sample.entry.pid, *sample.footprintBytes});
    }
    // Largest footprint first; stable_sort keeps equal footprints in scan order, so the cut below
    // is repeatable.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.footprint > b.footprint; });
    // A maxProcesses of zero or below keeps nothing, and measure then returns at once.
    candidates.resize(std::min(candidates.size(), static_cast<size_t>(std::max(maxProcesses, 0))));

    std::vector<int32_t> pids;
    pids.reserve(candidates.size());
    for (const auto& candidate : candidates) pids.push_back(candidate.pid);

    const auto measured = measure(pids, chunks);
    std::map<int32_t, std::vector<std::string>> args;
    // Arguments are read only for processes the tool actually reported.
    for (const auto& [pid, process] : measured) args.emplace(pid, arguments(pid));

    const Date now = Clock::now();
    const auto apps = AppMemory::runningApps();
    const double duration = Clock::monotonicSeconds() - start;
    return SwapBreakdownBuilder::build(now, memory, apps, scan.entries(), measured, args, maxGroups, duration);
}

// ---- FootprintSampler -------------------------------------------------------------------------------

std::optional<std::string> FootprintSampler::category(std::string_view permissions, std::string_view pathname) {
    // The fourth permission character is 's' for a shared mapping and 'p' for a private one, as in
    // "rw-s".
    const bool shared = permissions.size() >= 4 && permissions[3] == 's';
    // Private memory without a name is what the C library allocates outside its main heap: large blocks
    // and the arenas of other threads.
    if (pathname.empty()) return shared ? "shared memory" : "MALLOC (anonymous)";
    if (pathname == "[heap]") return "MALLOC heap";
    if (pathname == "[stack]" || pathname.starts_with("[stack:")) return "stack";
    if (pathname.starts_with("[anon_shmem:")) return "shared memory";
    if (pathname.starts_with("[anon:")) {
        // Named anonymous memory: the C library names its allocator's arenas ("[anon: glibc: malloc arena]").
        return lowerASCII(pathname).find("malloc") != std::string::npos ? "MALLOC arena" : "anonymous memory";
    }
    // Checked after the named bracket forms above, so only the remaining bracketed names, the
    // kernel's own pages, are left out.
    if (pathname.starts_with('[')) return std::nullopt;  // [vdso], [vvar], [vsyscall]: the kernel's own pages
    // Device memory of graphics and compute drivers, and the buffers they share between processes.
    if (startsWithAny(pathname, {"/dev/dri/", "/dev/nvidia", "/dev/kfd", "/dev/mali", "/dev/kgsl", "/dev/accel/",
                                 "/dmabuf:", "anon_inode:dmabuf"})) {
        return "GPU device memory";
    }
    if (startsWithAny(pathname, {"/dev/shm/", "/memfd:", "/SYSV", "/dev/zero"})) return "shared memory";
    // "anon_inode:dmabuf" is matched by the GPU test above first, so only the other anonymous
    // inodes land here.
    if (pathname.starts_with("anon_inode:")) return "kernel objects";
    // Any other path is a file mapping, for example a shared library or a mapped data file.
    return "mapped files";
}

MeasuredProcess FootprintSampler::parseSmaps(int32_t pid, std::string name, std::string_view smaps) {
    std::map<std::string, MeasuredProcess::Category> categories;
    uint64_t footprint = 0;
    // current points into categories; std::map keeps element addresses stable on insertion, so it
    // stays valid while later mappings add categories.
    MeasuredProcess::Category* current = nullptr;
    bool sharedMapping = false;

    while (!smaps.empty()) {
        const size_t newline = smaps.find('\n');
        const std::string_view line = smaps.substr(0, newline);
        // A final line with no newline is still read, and the loop ends when the text is used up.
        smaps.remove_prefix(newline == std::string_view::npos ? smaps.size() : newline + 1);

        if (isMappingHeader(line)) {
            std::string_view rest = line;
            nextField(rest);  // address range
            const std::string_view permissions = nextField(rest);
            nextField(rest);  // offset
            nextField(rest);  // device
            nextField(rest);  // inode
            // The path is the whole remainder after the inode rather than one field, because a
            // path may contain spaces.
            const size_t pathStart = rest.find_first_not_of(' ');
            const std::string_view pathname = pathStart == std::string_view::npos ? std::string_view() : rest.substr(pathStart);
            // The shared flag is kept for the whole mapping because the Swap line comes several
            // lines after the header.
            sharedMapping = permissions.size() >= 4 && permissions[3] == 's';
            const auto name = category(permissions, pathname);
            // Kernel pages get no category, so their following field lines are skipped and count
            // neither in a category nor in the footprint.
            current = name ? &categories[*name] : nullptr;
            continue;
        }
        // Field lines before the first header, or under a skipped mapping, are ignored.
        if (!current) continue;
        std::string_view field;
        const auto bytes = kilobyteField(line, field);
        if (!bytes) continue;
        // Private_Dirty 12 kB plus Shared_Dirty 4 kB add 16384 to the category's dirty bytes.
        if (field == "Private_Dirty" || field == "Shared_Dirty") {
            current->dirty = swaptext::saturatingAdd(current->dirty, *bytes);
        } else if (field == "Swap") {
            current->swapped = swaptext::saturatingAdd(current->swapped, *bytes);
            // Swapped pages of shared memory belong to the memory object, not to this process alone.
            if (!sharedMapping) footprint = swaptext::saturatingAdd(footprint, *bytes);
        } else if (field == "Anonymous") {
            // A private mapping with Anonymous 100 kB and Swap 20 kB adds 122880 to the footprint;
            // Rss and other fields never count.
            footprint = swaptext::saturatingAdd(footprint, *bytes);
        }
    }
    return MeasuredProcess(pid, std::move(name), footprint, std::move(categories));
}

std::optional<MeasuredProcess> FootprintSampler::sample(const fs::path& procRoot, int32_t pid) {
    // procRoot is a parameter, so a fixture tree can stand in for /proc.
    const fs::path folder = procRoot / std::to_string(pid);
    const auto smaps = Text::readFile(folder / "smaps");
    // A process that has exited, or whose smaps cannot be read, is left out.
    if (!smaps) return std::nullopt;
    std::string name = "?";
    if (auto comm = Text::readFile(folder / "comm")) {
        // comm ends in one newline, which is dropped; an empty name keeps "?".
        if (!comm->empty() && comm->back() == '\n') comm->pop_back();
        if (!comm->empty()) name = Text::decodeUTF8Lossy(*comm);
    }
    return parseSmaps(pid, std::move(name), *smaps);
}

std::string FootprintSampler::encode(const std::vector<MeasuredProcess>& processes) {
    // OrderedJson keeps insertion order, so every entry lists pid, name, footprint and categories
    // in that order.
    json::OrderedJson list = json::OrderedJson::array();
    for (const auto& process : processes) {
        json::OrderedJson categories = json::OrderedJson::object();
        for (const auto& [name, values] : process.categories) {
            json::OrderedJson entry = json::OrderedJson::object();
            entry["dirty"] = values.dirty;
            entry["swapped"] = values.swapped;
            // Names go through lossy UTF-8 decoding so the JSON writer always receives valid text;
            // categories come out in std::map key order.
            categories[Text::decodeUTF8Lossy(name)] = std::move(entry);
        }
        json::OrderedJson entry = json::OrderedJson::object();
        entry["pid"] = process.pid;
        entry["name"] = Text::decodeUTF8Lossy(process.name);
        entry["footprint"] = process.footprintBytes;
        entry["categories"] = std::move(categories);
        list.push_back(std::move(entry));
    }
    json::OrderedJson document = json::OrderedJson::object();
    document["processes"] = std::move(list);
    // An empty process list still yields a valid document, {"processes": []}.
    return json::write(document) + "\n";
}

int FootprintSampler::run(const std::vector<std::string>& arguments, const fs::path& procRoot) {
    std::optional<fs::path> output;
    std::vector<int32_t> pids;
    std::set<int32_t> seen;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // Accepted and ignored, since swapped bytes are measured in every case.
        if (argument == "--swapped") continue;  // swapped bytes are always reported
        if (argument == "-f") {
            // "-f" accepts only "bytes", and a missing value is also a usage error.
            if (i + 1 >= arguments.size() || arguments[i + 1] != "bytes") return 2;
            ++i;
            continue;
        }
        if (argument == "-j") {
            // A second "-j" replaces the first output path.
            if (i + 1 >= arguments.size() || arguments[i + 1].empty()) return 2;
            output = arguments[++i];
            continue;
        }
        // Any other dash option, including a lone "-", is a usage error; "-" is only meaningful as
        // the value of "-j".
        if (argument.starts_with('-')) return 2;
        // A pid that is no process identifier at all is as unreadable as a process that has gone.
        if (auto pid = parsePid(argument); pid && seen.insert(*pid).second) pids.push_back(*pid);
    }
    // Without "-j" nothing is sampled and 2 is returned.
    if (!output) return 2;

    std::vector<MeasuredProcess> processes;
    processes.reserve(pids.size());
    for (int32_t pid : pids) {
        if (auto process = sample(procRoot, pid)) processes.push_back(std::move(*process));
    }
    // 1 only when the file cannot be written; unreadable pids never affect the status.
    return writeWholeFile(*output, encode(processes)) ? 0 : 1;
}

}  // namespace vornell

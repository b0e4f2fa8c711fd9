#include "VornellCore/Permissions.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <system_error>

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

void syncFolder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);  // best effort: the rename already took place
    ::close(fd);
}

std::filesystem::path folderOf(const std::filesystem::path& url) {
    return url.parent_path().empty() ? std::filesystem::path(".") : url.parent_path();
}

// "." + name + "." and what follows, built by appending: g++ 12 at -O3 takes a literal prepended to a
// string for an overlapping copy (a false -Wrestrict).
std::string hiddenPrefix(const std::string& name) {
    std::string prefix(1, '.');
    prefix.append(name).push_back('.');
    return prefix;
}

std::filesystem::path temporarySibling(const std::filesystem::path& url) {
    return folderOf(url) / hiddenPrefix(url.filename().string()).append(freshUUIDPrefix()).append(".tmp");
}

bool isTemporarySiblingName(const std::string& name, const std::string& of) {
    const std::string prefix = hiddenPrefix(of);
    return name.size() > prefix.size() + 4 && name.starts_with(prefix) && name.ends_with(".tmp");
}

// The file's content in an unnamed file in `folder`, synced, and held under an exclusive lock so that no
// cleaner takes it for a dead writer's once it has a name. Absent when the file system has no unnamed
// files.
std::optional<Descriptor> unnamedFile(const std::filesystem::path& folder, std::string_view data) {
    Descriptor file(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644));
    if (!file) {
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return std::nullopt;
        throwErrno(errno, "open");
    }
    (void)::flock(file.get(), LOCK_EX);
    writeAll(file.get(), data);
    if (::fsync(file.get()) != 0) throwErrno(errno, "fsync");
    return file;
}

// Gives an unnamed file the name `to`; false when something is already there, or when the name cannot be
// given this way (no /proc), which the caller treats as no unnamed file.
bool linkUnnamed(const Descriptor& file, const std::filesystem::path& to, bool& exists) {
    const std::string self = "/proc/self/fd/" + std::to_string(file.get());
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
    exists = errno == EEXIST;
    return false;
}

// A hidden temporary sibling of `url` holding `data`, synced and locked; the caller names or removes it.
struct NamedTemporary {
    std::filesystem::path path;
    Descriptor file;
    bool keep = false;
    ~NamedTemporary() {
        if (!keep && !path.empty()) ::unlink(path.c_str());
    }
};

void writeNamedTemporary(NamedTemporary& temporary, const std::filesystem::path& url, std::string_view data) {
    for (int attempt = 0;; ++attempt) {
        temporary.path = temporarySibling(url);
        // Exclusive and without following links: a planted file or link at the temporary name is never
        // written through.
        temporary.file = Descriptor(
            ::open(temporary.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!temporary.file) {
            temporary.path.clear();
            throwErrno(errno, "open");
        }
        (void)::flock(temporary.file.get(), LOCK_EX);
        // A cleaner that locked the file between its creation and the lock above has removed it: start over.
        struct stat held {}, named {};
        if (::fstat(temporary.file.get(), &held) == 0 && ::lstat(temporary.path.c_str(), &named) == 0 &&
            held.st_ino == named.st_ino && held.st_dev == named.st_dev) {
            break;
        }
        temporary.path.clear();
        if (attempt == 3) throwErrno(ENOENT, "open");
    }
    writeAll(temporary.file.get(), data);
    if (::fsync(temporary.file.get()) != 0) throwErrno(errno, "fsync");
}

}  // namespace

uint64_t SafeWrite::removeStaleTemporaries(const std::filesystem::path& url) {
    uint64_t freed = 0;
    std::error_code error;
    const std::string name = url.filename().string();
    for (std::filesystem::directory_iterator it(folderOf(url), error), end; !error && it != end; it.increment(error)) {
        const std::filesystem::path candidate = it->path();
        if (!isTemporarySiblingName(candidate.filename().string(), name)) continue;
        struct stat named {};
        if (::lstat(candidate.c_str(), &named) != 0) continue;
        if (!S_ISREG(named.st_mode)) {
            if (S_ISLNK(named.st_mode)) ::unlink(candidate.c_str());
            continue;
        }
        // A writer holds its temporary file locked until it is renamed; a lock that can be taken belonged to a
        // writer that died.
        Descriptor file(::open(candidate.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!file || ::flock(file.get(), LOCK_EX | LOCK_NB) != 0) continue;
        struct stat held {};
        if (::fstat(file.get(), &held) != 0 || held.st_ino != named.st_ino || held.st_dev != named.st_dev) continue;
        if (::unlink(candidate.c_str()) == 0) freed += static_cast<uint64_t>(held.st_size);
    }
    return freed;
}

void SafeWrite::write(std::string_view data, const std::filesystem::path& url) {
    const std::filesystem::path folder = folderOf(url);
    std::filesystem::create_directories(folder);
    removeStaleTemporaries(url);

    NamedTemporary temporary;
    if (std::optional<Descriptor> unnamed = unnamedFile(folder, data)) {
        // The unnamed file needs a name of its own to be renamed over the target; it has one only between
        // these two calls, and under its lock.
        for (int attempt = 0; attempt < 4 && temporary.path.empty(); ++attempt) {
            const std::filesystem::path name = temporarySibling(url);
            bool exists = false;
            if (linkUnnamed(*unnamed, name, exists)) {
                temporary.path = name;
            } else if (!exists) {
                break;
            }
        }
        if (!temporary.path.empty()) temporary.file = std::move(*unnamed);
    }
    if (temporary.path.empty()) writeNamedTemporary(temporary, url, data);

    // Renamed while still locked (the data is already synced): an unlocked temporary file is a dead one.
    if (::rename(temporary.path.c_str(), url.c_str()) != 0) {
        const int error = errno;
        // ~NamedTemporary removes the temporary file.
        throwErrno(error > 0 ? error : EIO, "rename");
    }
    temporary.keep = true;
    syncFolder(folder);
}

bool SafeWrite::create(std::string_view data, const std::filesystem::path& url) {
    const std::filesystem::path folder = folderOf(url);
    std::filesystem::create_directories(folder);
    if (std::optional<Descriptor> unnamed = unnamedFile(folder, data)) {
        bool exists = false;
        if (linkUnnamed(*unnamed, url, exists)) {
            syncFolder(folder);
            return true;
        }
        if (exists) return false;
    }
    NamedTemporary temporary;
    writeNamedTemporary(temporary, url, data);
    // A hard link, unlike a rename, never replaces what is at the name.
    if (::link(temporary.path.c_str(), url.c_str()) != 0) {
        if (errno == EEXIST) return false;
        throwErrno(errno, "link");
    }
    syncFolder(folder);
    return true;
}

JSONEncoder JSONEncoder::vornell() {
    return JSONEncoder{json::DateEncoding::iso8601, json::WriteOptions{.pretty = true, .escapeSlashes = false}};
}

}  // namespace vornell

#include "VornellCore/Permissions.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstring>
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

}  // namespace vornell

// The privileged purge helper. systemd starts it as root on the first connection to its socket and hands
// the socket over; the helper serves purge and version requests on it and never ends by itself. It writes
// no files, and logs one thing only, to the journal: why a purge could not start. Its only side effect is
// running the purge command, the one installed beside its own file, and only while root alone owns that
// command and its folder.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include "Shared/Purge/PurgeShared.hpp"
#include "VornellCore/Logger.hpp"

namespace {

// A purge that could not start is logged as well as answered: the member who asked sees the reply, the
// administrator who has to mend the installation finds the same text in the journal.
class JournaledRunner final : public vornell::PurgeRunning {
public:
    explicit JournaledRunner(std::shared_ptr<vornell::PurgeRunning> runner) : runner_(std::move(runner)) {}

    vornell::PurgeRunResult runPurge() override {
        auto result = runner_->runPurge();
        if (result.status == vornell::PurgeConstants::startFailedStatus) log_.error(result.output);
        return result;
    }

private:
    std::shared_ptr<vornell::PurgeRunning> runner_;
    vornell::Logger log_ = vornell::Logger::vornell("purgehelper");
};

bool isListeningStreamSocket(int fd) {
    int type = 0, listening = 0;
    socklen_t length = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) return false;
    length = sizeof listening;
    return ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening != 0;
}

}  // namespace

int main(int argc, char** argv) {
    (void)argv;
    // A client that goes away mid-reply must not end the helper.
    ::signal(SIGPIPE, SIG_IGN);

    const auto sockets = vornell::activationSockets(std::getenv("LISTEN_PID"), std::getenv("LISTEN_FDS"), ::getpid());
    // Not for the purge command, nor anything else started from here.
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    for (int fd : sockets) (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);

    if (argc > 1 || sockets.size() != 1 || !isListeningStreamSocket(sockets.front())) {
        std::fprintf(stderr,
                     "VornellPurgeHelper: no listening socket was handed over by systemd; this program is started "
                     "by %.*s, not by hand\n",
                     static_cast<int>(vornell::PurgeConstants::socketUnit.size()),
                     vornell::PurgeConstants::socketUnit.data());
        return 1;
    }

    auto service = std::make_shared<vornell::PurgeService>(
        std::make_shared<JournaledRunner>(vornell::SystemPurgeRunner::installed()));
    vornell::PurgeListenerDelegate delegate(sockets.front(), vornell::PeerRequirement::forThisProcess(), service);
    return delegate.run() ? 0 : 1;
}

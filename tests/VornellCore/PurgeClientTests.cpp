/*
 * Checks PurgeClient::purge, which is awaited as a coroutine, and PurgeDaemon's reading and
 * registering of the helper's service unit. The purge tests drive the call through a scripted
 * FakeConnection on a virtual-time loop, then through a real Unix socket to an in-process helper.
 * callInto records the outcome and counts how often the coroutine resumed, so each test can check
 * that the call finished exactly once. The daemon tests swap in a fake service and main bundle,
 * then map unit properties to status texts and registration decisions.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <variant>

#include "Platform/MainBundle.hpp"
#include "support/FakeMainBundle.hpp"
#include "VornellCore/PurgeClient.hpp"
#include "support/PurgeHelperHarness.hpp"
#include "support/TemporaryFolder.hpp"
#include "support/VirtualTime.hpp"

namespace vornell {
namespace {

namespace fs = std::filesystem;
using Outcome = std::variant<std::monostate, PurgeReply, PurgeClientError>;

// Stores either the reply or the PurgeClientError in the outcome. The resumption counter goes up
// on both paths, so a second resume would show as 2. Any other exception escapes the coroutine.
// While the outcome still holds std::monostate, the call has not finished.
asio::awaitable<void> callInto(std::shared_ptr<PurgeConnection> connection, double timeout, Outcome* outcome,
                               int* resumptions) {
    try {
        auto call = PurgeClient::purge(std::move(connection), timeout);
        PurgeReply reply = co_await std::move(call);
        *outcome = std::move(reply);
    } catch (const PurgeClientError& error) {
        *outcome = error;
    }
    ++*resumptions;
}

// A connection whose helper the test plays: it keeps the handlers and answers when told.
class FakeConnection final : public PurgeConnection, public PurgeHelperProxy {
public:
    // When false, remoteObjectProxy returns nullptr. This models an other end that does not speak
    // the protocol.
    bool speaksProtocol = true;
    bool resumed = false;
    bool invalidated = false;
    int requests = 0;
    // Kept so that a test can fire errors or replies later, even after the call has already
    // finished.
    std::function<void(std::string)> errorHandler;
    std::function<void(int32_t, std::string)> replyHandler;
    // Called inside `purge`, to answer at once.
    std::function<void(FakeConnection&)> onRequest;

    void resume() override { resumed = true; }
    // The fake serves as its own proxy, so the request arrives in purge below.
    PurgeHelperProxy* remoteObjectProxy(std::function<void(std::string)> handler) override {
        errorHandler = std::move(handler);
        return speaksProtocol ? this : nullptr;
    }
    void invalidate() override { invalidated = true; }
    // Counts requests and keeps the reply handler. onRequest runs synchronously, so a reply given
    // there arrives before purge returns.
    void purge(std::function<void(int32_t, std::string)> reply) override {
        ++requests;
        replyHandler = std::move(reply);
        if (onRequest) onRequest(*this);
    }
};

class PurgeClientTest : public ::testing::Test {
protected:
    test::VirtualTime time;
    Outcome outcome;
    int resumptions = 0;

    // Spawns the call on the virtual-time loop and runs what is ready. The call then either
    // finishes at once or waits at its first suspension.
    void start(std::shared_ptr<PurgeConnection> connection, double timeout) {
        time.loop().spawn(callInto(std::move(connection), timeout, &outcome, &resumptions));
        time.runReady();
    }
    // Real replies come from real threads: run the loop (in real time, virtual time standing still) until
    // the call has resumed.
    bool waitForOutcome(double seconds = 10) {
        // The deadline is measured in real time because replies come from socket threads, not from
        // virtual time.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (resumptions == 0 && std::chrono::steady_clock::now() < deadline) {
            // io_context::run_for returns once the context runs out of work and then stays
            // stopped. restart is needed before each further run.
            time.loop().context().restart();
            time.loop().context().run_for(std::chrono::milliseconds(5));
        }
        return resumptions > 0;
    }
};

// The reply comes inside purge. After it, the connection is resumed and invalidated. Advancing 200
// s, past the 180 s timer, must not resume the call a second time.
TEST_F(PurgeClientTest, AnImmediateReplyIsReturnedAndTheLaterTimerChangesNothing) {
    auto connection = std::make_shared<FakeConnection>();
    connection->onRequest = [](FakeConnection& c) { c.replyHandler(0, ""); };
    start(connection, 180);
    EXPECT_EQ(std::get<PurgeReply>(outcome), (PurgeReply{0, ""}));
    EXPECT_TRUE(connection->resumed);
    EXPECT_TRUE(connection->invalidated);
    time.advance(200);
    EXPECT_EQ(resumptions, 1);
    EXPECT_EQ(std::get<PurgeReply>(outcome), (PurgeReply{0, ""}));
}

// At 0.09 s the 0.1 s limit has not passed. At 0.11 s the call fails with timeout and invalidates
// the connection. The reply and the error that arrive after that are ignored.
TEST_F(PurgeClientTest, NoReplyWithinTheTimeOutFailsWithTimeoutAndALateReplyIsDropped) {
    auto connection = std::make_shared<FakeConnection>();
    start(connection, 0.1);
    time.advance(0.09);
    EXPECT_EQ(resumptions, 0);
    EXPECT_FALSE(connection->invalidated);
    time.advance(0.02);
    ASSERT_EQ(resumptions, 1);
    EXPECT_EQ(std::get<PurgeClientError>(outcome), PurgeClientError::timeout());
    EXPECT_TRUE(connection->invalidated);
    connection->replyHandler(0, "late");
    connection->errorHandler("late too");
    time.runReady();
    EXPECT_EQ(resumptions, 1);
    EXPECT_EQ(std::get<PurgeClientError>(outcome), PurgeClientError::timeout());
}

// Both handlers fire inside purge in either order. Whichever fires first decides the outcome, and
// the call resumes once.
TEST_F(PurgeClientTest, TheFirstOfErrorAndReplyWinsAndTheCallResumesOnce) {
    for (const bool errorFirst : {true, false}) {
        auto connection = std::make_shared<FakeConnection>();
        connection->onRequest = [errorFirst](FakeConnection& c) {
            if (errorFirst) c.errorHandler("Connection refused");
            c.replyHandler(0, "done");
            if (!errorFirst) c.errorHandler("Connection refused");
        };
        outcome = {};
        resumptions = 0;
        start(connection, 180);
        EXPECT_EQ(resumptions, 1);
        if (errorFirst) {
            EXPECT_EQ(std::get<PurgeClientError>(outcome), PurgeClientError::connection("Connection refused"));
        } else {
            EXPECT_EQ(std::get<PurgeReply>(outcome), (PurgeReply{0, "done"}));
        }
    }
}

// Fifty rounds in which two threads spin until go is set, then fire the reply and the error at the
// same time. Resumptions are counted only after runReady, and there must be exactly one with the
// outcome filled.
TEST_F(PurgeClientTest, RacingOutcomesFromTwoThreadsResumeTheCallOnce) {
    for (int round = 0; round < 50; ++round) {
        auto connection = std::make_shared<FakeConnection>();
        outcome = {};
        resumptions = 0;
        start(connection, 180);
        std::atomic<bool> go{false};
        std::thread a([&] {
            while (!go) {}
            connection->replyHandler(0, "reply");
        });
        std::thread b([&] {
            while (!go) {}
            connection->errorHandler("error");
        });
        go = true;
        a.join();
        b.join();
        time.runReady();
        EXPECT_EQ(resumptions, 1);
        EXPECT_FALSE(std::holds_alternative<std::monostate>(outcome));
    }
}

// A null proxy fails the call with connection("proxy") at once, before any request is sent. text()
// gives that error's printed form.
TEST_F(PurgeClientTest, AnOtherEndThatDoesNotSpeakTheProtocolFailsAtOnceWithoutARequest) {
    auto connection = std::make_shared<FakeConnection>();
    connection->speaksProtocol = false;
    start(connection, 180);
    ASSERT_EQ(resumptions, 1);
    EXPECT_EQ(std::get<PurgeClientError>(outcome), PurgeClientError::connection("proxy"));
    EXPECT_EQ(std::get<PurgeClientError>(outcome).text(), "connection(\"proxy\")");
    EXPECT_EQ(connection->requests, 0);
}

// ---- Over the socket, against the helper core --------------------------------------------------------

class PurgeClientSocketTest : public PurgeClientTest {
protected:
    // The scripted run returns status 0 with non-ASCII output. The output must reach the client
    // unchanged.
    std::shared_ptr<test::ScriptedPurgeRunner> runner =
        std::make_shared<test::ScriptedPurgeRunner>(PurgeRunResult{0, "café \xEF\xBF\xBD"});
    test::ManualClock clock;
    // The helper reads time from the manual clock, so the test sets the clock by hand to step
    // through the rate-limit window.
    test::InProcessHelper helper{runner, clock.function()};
};

TEST_F(PurgeClientSocketTest, AHelperRunningAsTheExpectedUserAnswers) {
    // The server uid passed is the test's own effective uid, so the peer check passes.
    start(std::make_shared<UnixPurgeConnection>(helper.socket(), ::geteuid()), 180);
    ASSERT_TRUE(waitForOutcome());
    EXPECT_EQ(std::get<PurgeReply>(outcome), (PurgeReply{0, "café \xEF\xBF\xBD"}));
    // The window holds across connections.
    outcome = {};
    resumptions = 0;
    // 59.9 s after the first run, still on the manual clock, the second request is refused with -2
    // and the runner has run only once.
    clock.set(59.9);
    start(std::make_shared<UnixPurgeConnection>(helper.socket(), ::geteuid()), 180);
    ASSERT_TRUE(waitForOutcome());
    EXPECT_EQ(std::get<PurgeReply>(outcome), (PurgeReply{-2, "rate limited"}));
    EXPECT_EQ(runner->runs.load(), 1);
}

// These cases give a wrong peer uid, a symlink to the real socket, and a missing path. Each ends
// in a connection error with its own text. The runner count stays at 0, so nothing reached the
// helper.
TEST_F(PurgeClientSocketTest, NothingIsSentToAnImpostorALinkOrAMissingSocket) {
    fs::create_symlink(helper.socket(), helper.folder() / "link.sock");
    struct Case {
        fs::path path;
        uid_t server;
        std::string text;
    };
    const std::vector<Case> cases{
        {helper.socket(), ::geteuid() + 1,
         "the process listening on " + helper.socket().string() + " is not the purge helper"},
        {helper.folder() / "link.sock", ::geteuid(), (helper.folder() / "link.sock").string() + " is not a socket"},
        {helper.folder() / "absent.sock", ::geteuid(), "No such file or directory"},
    };
    for (const auto& c : cases) {
        outcome = {};
        resumptions = 0;
        start(std::make_shared<UnixPurgeConnection>(c.path, c.server), 180);
        ASSERT_TRUE(waitForOutcome()) << c.path;
        EXPECT_EQ(std::get<PurgeClientError>(outcome), PurgeClientError::connection(c.text)) << c.path;
    }
    EXPECT_EQ(runner->runs.load(), 0);
}

TEST_F(PurgeClientSocketTest, ASlowPurgeEndsInATimeOutWithoutBlockingTheLoop) {
    // The runner blocks on the shared future until the end of the test. The lambda copies the
    // shared_future, so it does not refer to a local that could go away.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> running{false};
    runner->body = [&running, released] {
        running = true;
        released.wait();
        return PurgeRunResult{0, "too late"};
    };
    auto connection = std::make_shared<UnixPurgeConnection>(helper.socket(), ::geteuid());
    // The timeout is 5 s. The loop below yields until the helper thread has actually started the
    // purge.
    start(connection, 5);
    while (!running) std::this_thread::yield();
    // The loop keeps running while the call waits.
    bool ticked = false;
    // A 0.5 s timer firing during the first virtual second shows that the loop keeps running while
    // the call waits.
    auto timer = scheduleOnce(0.5, [&ticked] { ticked = true; });
    time.advance(1);
    EXPECT_TRUE(ticked);
    EXPECT_EQ(resumptions, 0);
    // 1 + 4.1 = 5.1 s passes the 5 s limit, so the call times out while the runner is still
    // blocked.
    time.advance(4.1);
    ASSERT_EQ(resumptions, 1);
    EXPECT_EQ(std::get<PurgeClientError>(outcome), PurgeClientError::timeout());
    // Unblocks the helper's runner thread so that it can finish once the test is over.
    release.set_value();
}

// ---- Registration ------------------------------------------------------------------------------------

class FakeHelperDaemonService final : public HelperDaemonService {
public:
    // nullopt models properties that cannot be read. A successful registration replaces them with
    // a loaded, enabled, active unit.
    std::optional<std::map<std::string, std::string>> current;
    int asked = 0;
    int registrations = 0;
    bool failRegistration = false;

    std::optional<std::map<std::string, std::string>> properties() override {
        ++asked;
        return current;
    }
    void registerDaemon() override {
        ++registrations;
        // A failed registration throws before it changes current.
        if (failRegistration) throw std::runtime_error("Interactive authentication required");
        current = {{"LoadState", "loaded"}, {"UnitFileState", "enabled"}, {"ActiveState", "active"}};
    }
    bool openApprovalSettings() override { return false; }
};

using Properties = std::map<std::string, std::string>;
Properties unit(std::string load, std::string file, std::string active) {
    return {{"LoadState", std::move(load)}, {"UnitFileState", std::move(file)}, {"ActiveState", std::move(active)}};
}

class PurgeDaemonTest : public ::testing::Test {
protected:
    // Every test starts outside the installed application. Tests that need to be inside set
    // installed to true.
    PurgeDaemonTest() { bundle.installed = false; }
    FakeHelperDaemonService service;
    test::FakeMainBundle bundle;
    Platform::Override<MainBundle> bundleGuard{bundle};
    Platform::Override<HelperDaemonService> serviceOverride{service};
};

// Outside the installed application the status is "unavailable", and the service is never queried.
TEST_F(PurgeDaemonTest, OutsideTheInstalledApplicationTheStatusIsUnavailableWithoutAsking) {
    service.current = unit("loaded", "enabled", "active");
    EXPECT_EQ(PurgeDaemon::statusName(), "unavailable");
    EXPECT_EQ(service.asked, 0);
}

// An enabled or enabled-runtime unit that is active maps to "enabled". A failed or disabled unit
// maps to "notRegistered", not-found to "notFound" and masked to "requiresApproval". An error
// state, empty properties and unreadable properties all map to "unknown".
TEST_F(PurgeDaemonTest, TheSocketUnitsStateMapsToTheStatusTexts) {
    bundle.installed = true;
    struct Case {
        std::optional<Properties> properties;
        std::string text;
    };
    const std::vector<Case> cases{
        {unit("loaded", "enabled", "active"), "enabled"},
        {unit("loaded", "enabled-runtime", "active"), "enabled"},
        {unit("loaded", "enabled", "failed"), "notRegistered"},
        {unit("loaded", "disabled", "inactive"), "notRegistered"},
        {unit("not-found", "", "inactive"), "notFound"},
        {unit("masked", "masked", "inactive"), "requiresApproval"},
        {unit("error", "", ""), "unknown"},
        {Properties{}, "unknown"},
        {std::nullopt, "unknown"},
    };
    for (const auto& c : cases) {
        service.current = c.properties;
        EXPECT_EQ(PurgeDaemon::statusName(), c.text);
    }
    // Status codes outside the known range, such as 7 and -1, also give "unknown".
    EXPECT_EQ(PurgeDaemon::statusText(7), "unknown");
    EXPECT_EQ(PurgeDaemon::statusText(-1), "unknown");
}

// Only the notRegistered and notFound states cause a registration. An enabled unit and a masked
// unit, which needs approval, are left as they are.
TEST_F(PurgeDaemonTest, RegistersOnlyWhatIsNotRegisteredOrNotFound) {
    struct Case {
        Properties before;
        int registrations;
    };
    const std::vector<Case> cases{
        {unit("loaded", "disabled", "inactive"), 1},
        {unit("not-found", "", "inactive"), 1},
        {unit("loaded", "enabled", "active"), 0},
        {unit("masked", "masked", "inactive"), 0},
    };
    bundle.installed = true;
    for (const auto& c : cases) {
        service.current = c.before;
        service.registrations = 0;
        PurgeDaemon::registerIfNeeded();
        EXPECT_EQ(service.registrations, c.registrations) << c.before.at("LoadState") << c.before.at("UnitFileState");
    }
    // Outside the application it still registers, and then reads "unavailable".
    bundle.installed = false;
    service.current = unit("loaded", "disabled", "inactive");
    service.registrations = 0;
    // Registration happens even outside the application, but the status read back afterwards is
    // still "unavailable".
    EXPECT_EQ(PurgeDaemon::registerIfNeeded(), "unavailable");
    EXPECT_EQ(service.registrations, 1);
}

// The fake throws from registerDaemon, and the exception reaches the caller of registerIfNeeded.
TEST_F(PurgeDaemonTest, ARegistrationFailureReachesTheCaller) {
    bundle.installed = true;
    service.current = unit("loaded", "disabled", "inactive");
    service.failRegistration = true;
    EXPECT_THROW(PurgeDaemon::registerIfNeeded(), std::runtime_error);
}

// Lines may end in "\n" or "\r\n". Blank lines, a line with an empty key ("=x") and a line without
// "=" are all skipped.
TEST(PurgeDaemonParseTest, ShowOutputIsReadAsKeyValueLines) {
    const auto properties =
        PurgeDaemon::parseShowOutput("LoadState=loaded\nUnitFileState=enabled\r\nActiveState=active\n\n=x\nnoequals\n");
    EXPECT_EQ(properties, (Properties{{"LoadState", "loaded"}, {"UnitFileState", "enabled"}, {"ActiveState", "active"}}));
}

}  // namespace
}  // namespace vornell

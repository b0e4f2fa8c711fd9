/*
 * Tests how login manager data reaches the safety checks and workspace events on Linux.
 * LogindRecords turns inhibitor locks into the power assertion reply that SafetyProbe parses.
 * LogindClient is run against a private login manager on its own bus, a bus that never answers,
 * and no bus at all. It is checked for inhibitors, idle time, and a one-minute wait before
 * retrying after a failure. LinuxWorkspaceEvents is checked for turning PrepareForSleep into
 * willSleep and didWake, and for falling back to a boot clock jump when the signal cannot be
 * watched.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <thread>

#include "Platform/Linux/LinuxSafetySources.hpp"
#include "Platform/Linux/Logind.hpp"
#include "Platform/WorkspaceEvents.hpp"
#include "VornellCore/SafetyProbe.hpp"
#include "support/FakePlatformProfile.hpp"
#include "support/FakeWorkspace.hpp"
#include "support/PrivateDesktop.hpp"
#include "support/TemporaryFolder.hpp"
#include "support/VirtualTime.hpp"

namespace vornell {
namespace {

// ---- The inhibitors as power assertions ------------------------------------------------------------

std::map<int32_t, std::vector<std::string>> assertionTypes(const std::vector<LogindInhibitor>& inhibitors) {
    // Read back the way the safety probe reads the platform's reply.
    struct Source final : SafetySources {
        // Only assertionsByProcess answers; every other source returns nullopt.
        PlistValue reply;
        std::optional<uint32_t> audioProcessObjectListSize() override { return std::nullopt; }
        std::optional<std::vector<AudioObjectID>> audioProcessObjectList(uint32_t) override { return std::nullopt; }
        std::optional<int32_t> audioProcessPID(AudioObjectID) override { return std::nullopt; }
        std::optional<uint32_t> audioProcessIsRunningOutput(AudioObjectID) override { return std::nullopt; }
        std::optional<uint32_t> audioProcessIsRunningInput(AudioObjectID) override { return std::nullopt; }
        std::optional<std::string> audioProcessBundleID(AudioObjectID) override { return std::nullopt; }
        std::optional<PlistValue> assertionsByProcess() override { return reply; }
        std::optional<PlistValue> hidIdleTime() override { return std::nullopt; }
        std::optional<PlistValue> onScreenWindowList() override { return std::nullopt; }
    } source;
    // The reply is produced from the inhibitors, then installed, so SafetyProbe parses it as it
    // would the platform's own.
    source.reply = LogindRecords::assertionsByProcess(inhibitors);
    Platform::Override<SafetySources> use(source);
    std::map<int32_t, std::vector<std::string>> result;
    for (const auto& [pid, assertions] : SafetyProbe::powerAssertions()) {
        // Each entry is joined as "type|name" so one string compares both fields.
        for (const PowerAssertion& assertion : assertions) result[pid].push_back(assertion.type + "|" + assertion.name);
    }
    return result;
}

TEST(LogindRecordsTest, OnlyBlockingSleepAndIdleLocksOfAProcessBecomeAssertions) {
    struct Case {
        const char* label;
        std::vector<LogindInhibitor> inhibitors;
        std::map<int32_t, std::vector<std::string>> expected;
    };
    // Each inhibitor lists what, who, why, mode, uid and pid. Only "block" locks with a nonzero
    // pid count. Each colon-separated "sleep" gives PreventSystemSleep and each "idle" gives
    // PreventUserIdleSystemSleep. The name is "who: why", or just who when why is empty. Locks of
    // one pid gather in input order.
    const std::vector<Case> cases = {
        {"sleep lock", {{"sleep", "Player", "Playing", "block", 1000, 42}},
         {{42, {"PreventSystemSleep|Player: Playing"}}}},
        {"idle lock without a reason", {{"idle", "Burner", "", "block", 1000, 42}},
         {{42, {"PreventUserIdleSystemSleep|Burner"}}}},
        {"both in one lock", {{"shutdown:sleep:idle", "Backup", "Copying", "block", 0, 7}},
         {{7, {"PreventSystemSleep|Backup: Copying", "PreventUserIdleSystemSleep|Backup: Copying"}}}},
        {"delay locks only postpone", {{"sleep", "NetworkManager", "Disconnect", "delay", 0, 9}}, {}},
        {"other kinds keep nothing awake", {{"handle-lid-switch:shutdown", "Desk", "Docked", "block", 0, 9}}, {}},
        {"a lock without a process", {{"sleep", "Ghost", "", "block", 0, 0}}, {}},
        {"two locks of one process",
         {{"sleep", "A", "one", "block", 0, 5}, {"idle", "B", "two", "block", 0, 6}, {"idle", "A", "three", "block", 0, 5}},
         {{5, {"PreventSystemSleep|A: one", "PreventUserIdleSystemSleep|A: three"}},
          {6, {"PreventUserIdleSystemSleep|B: two"}}}},
    };
    for (const Case& c : cases) EXPECT_EQ(assertionTypes(c.inhibitors), c.expected) << c.label;
}

// ---- Against a private login manager ---------------------------------------------------------------

uint64_t kernelMonotonicMicros() {
    // The idle-since moment handed to setSessionIdle is expressed on this clock.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Whole seconds and nanoseconds are both converted to microseconds.
    return static_cast<uint64_t>(now.tv_sec) * 1'000'000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
}

// The monotonic moment an idle span of `seconds` began, shortened to what the machine's uptime allows: a
// machine booted a minute ago (a fresh CI runner) cannot have been idle for five.
struct IdleStart {
    // Start of the idle span, in monotonic microseconds.
    uint64_t sinceMicros;
    // Length actually granted, which may be shorter than asked.
    double seconds;
};
IdleStart idleFor(uint64_t seconds) {
    const uint64_t now = kernelMonotonicMicros();
    // Capping at now - 1 keeps the start at 1 µs or later, since a start of 0 means the hint has
    // no moment. On a machine up for 40 s, asking for 300 s grants 39.999999 s.
    const uint64_t span = std::min(seconds * 1'000'000, now - 1);
    return {now - span, static_cast<double>(span) / 1e6};
}

class LogindBusTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skips rather than fails when the tools for a private bus are absent.
        if (const auto missing = test::missingBusTools()) GTEST_SKIP() << "needs a private login manager: " << *missing;
    }
};

TEST_F(LogindBusTest, InhibitorsAndIdleHintReachTheSafetyProbe) {
    test::PrivateLogind logind;
    ASSERT_TRUE(logind.ready());
    logind.inhibit("sleep:idle", "Player", "Playing", "block");
    logind.inhibit("sleep", "Updater", "Installing", "delay");
    logind.addDisplaySession(::getuid(), "c1");
    const IdleStart idleStart = idleFor(300);
    logind.setSessionIdle("c1", true, idleStart.sinceMicros);

    LinuxSafetySources sources(std::make_shared<LogindClient>(logind.address(), ::getuid()), nullptr);
    Platform::Override<SafetySources> use(sources);
    // Only the block lock stays; the delay lock is left out.
    const auto assertions = SafetyProbe::powerAssertions();
    ASSERT_EQ(assertions.size(), 1u);
    const auto& held = assertions.at(test::PrivateLogind::standInPid);
    ASSERT_EQ(held.size(), 2u);
    EXPECT_EQ(held[0].type, "PreventSystemSleep");
    EXPECT_EQ(held[1].type, "PreventUserIdleSystemSleep");
    EXPECT_EQ(held[0].name, "Player: Playing");

    const auto idle = SafetyProbe::userIdleSeconds();
    ASSERT_TRUE(idle);
    // Idle time must cover the granted span, with up to a minute of slack for slow runs.
    EXPECT_GE(*idle, idleStart.seconds);
    EXPECT_LT(*idle, idleStart.seconds + 60);

    // Active again: not idle at all.
    logind.setSessionIdle("c1", false, kernelMonotonicMicros());
    // A session that is active again reports zero, not an absent value.
    EXPECT_EQ(SafetyProbe::userIdleSeconds(), 0.0);
}

TEST_F(LogindBusTest, OneSafetyPassAsksTheAudioGraphAndTheLoginManagerOnceEach) {
    test::PrivateLogind logind;
    ASSERT_TRUE(logind.ready());
    logind.inhibit("sleep", "Player", "Playing", "block");
    logind.addDisplaySession(::getuid(), "c1");
    logind.setSessionIdle("c1", true, idleFor(60).sinceMicros);
    // The audio graph's stand-in counts its runs; it lists one client playing.
    test::TemporaryFolder folder;
    // The script appends one line per run to "runs". It prints one running audio output node
    // belonging to pid 5151.
    const auto tool = folder.write(
        "pw-dump", "#!/bin/sh\necho run >> '" + (folder / "runs").string() +
                       "'\necho '[{\"id\":40,\"type\":\"PipeWire:Interface:Node\",\"info\":{\"state\":\"running\","
                       "\"props\":{\"media.class\":\"Stream/Output/Audio\",\"application.process.id\":5151}}}]'\n");
    ::chmod(tool.c_str(), 0755);
    test::FakePlatformProfile profile;
    profile.setAudioGraphTool(tool);
    Platform::Override<PlatformProfile> useProfile(profile);
    LinuxSafetySources sources(std::make_shared<LogindClient>(logind.address(), ::getuid()), nullptr);
    Platform::Override<SafetySources> use(sources);

    // One snapshot gathers audio, assertions and idle time together.
    const SafetySnapshot snapshot = SafetyProbe::snapshot();
    EXPECT_EQ(snapshot.audio.size(), 1u);
    EXPECT_EQ(snapshot.assertions.size(), 1u);
    EXPECT_TRUE(snapshot.userIdleSeconds);
    const std::string runs = test::TemporaryFolder::read(folder / "runs");
    // Both the single line in "runs" and the per-method call counts show each source was asked
    // once for the whole snapshot.
    EXPECT_EQ(std::count(runs.begin(), runs.end(), '\n'), 1);
    EXPECT_EQ(logind.managerCalls("ListInhibitors"), 1u);
    EXPECT_EQ(logind.managerCalls("GetUser"), 1u);
}

TEST_F(LogindBusTest, AUserWithoutADisplaySessionHasNoIdleTime) {
    test::PrivateLogind logind;
    ASSERT_TRUE(logind.ready());
    logind.addDisplaySession(::getuid(), "c1");
    // This uid has no session, so there is no idle time.
    LogindClient stranger(logind.address(), ::getuid() + 1000);
    EXPECT_EQ(stranger.idleSeconds(), std::nullopt);
    // An idle hint without the moment it began says nothing.
    logind.setSessionIdle("c1", true, 0);
    LogindClient user(logind.address(), ::getuid());
    EXPECT_EQ(user.idleSeconds(), std::nullopt);
    // The inhibitor list still answers: a missing session is no missing bus.
    EXPECT_EQ(user.inhibitors(), std::vector<LogindInhibitor>{});
}

TEST_F(LogindBusTest, AMissingBusIsLookedForAgainOnlyAfterAMinute) {
    test::VirtualTime time;
    test::TemporaryFolder folder;
    const auto socket = folder / "bus";
    LogindClient client("unix:path=" + socket.string(), ::getuid());
    // The first call fails because nothing listens on the socket yet.
    EXPECT_EQ(client.inhibitors(), std::nullopt);

    test::PrivateLogind logind(socket);
    ASSERT_TRUE(logind.ready());
    time.monotonic().advance(std::chrono::seconds(59));
    // The bus is up now, but 59 s after the failure it is not asked again.
    EXPECT_EQ(client.inhibitors(), std::nullopt);
    EXPECT_EQ(client.idleSeconds(), std::nullopt);
    time.monotonic().advance(std::chrono::seconds(2));
    // 61 s after the failure the client reconnects and gets the empty list.
    EXPECT_EQ(client.inhibitors(), std::vector<LogindInhibitor>{});
}

TEST_F(LogindBusTest, PrepareForSleepBecomesSleepAndWakeAndSilencesTheClockJump) {
    test::FakeWorkspace workspace;
    Platform::Override<Workspace> useWorkspace(workspace);
    test::VirtualTime time;
    test::PrivateLogind logind;
    ASSERT_TRUE(logind.ready());

    // Both clocks start equal at 100 s; a later boottime gain reads as suspended time.
    LinuxWorkspaceEvents::BootClocks clocks{std::chrono::seconds(100), std::chrono::seconds(100)};
    LinuxWorkspaceEvents events([&] { return clocks; }, {logind.address(), std::nullopt});
    std::vector<WorkspaceNotification> seen;
    for (const auto name : {WorkspaceNotification::willSleep, WorkspaceNotification::didWake}) {
        events.addObserver(name, [&](const WorkspaceEvent& event) {
            // Events from the sleep signal carry no time.
            EXPECT_FALSE(event.at);
            seen.push_back(event.name);
        });
    }
    // The bus answers in real time: the loop is polled until the signal came through.
    const auto pumpUntil = [&](size_t count) {
        // The bus runs in real time, so this loop is bounded by a real deadline of 10 s and polls
        // every 10 ms.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (seen.size() < count && std::chrono::steady_clock::now() < deadline) {
            time.runReady();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    };
    // The match is in place once the bus has confirmed it; a round trip of ours after it proves that.
    const auto settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < settle) time.runReady();
    ASSERT_TRUE(events.watchesSleepSignal());

    logind.emitPrepareForSleep(true);
    pumpUntil(1);
    logind.emitPrepareForSleep(false);
    pumpUntil(2);
    EXPECT_EQ(seen, (std::vector{WorkspaceNotification::willSleep, WorkspaceNotification::didWake}));

    // The suspended time grew as well; the signal already told, so the clock stays quiet.
    clocks.boottime += std::chrono::seconds(600);
    // The 600 s boottime jump meets a poll, but no third event follows because the signal already
    // reported the sleep.
    time.advance(LinuxWorkspaceEvents::pollInterval + 0.1);
    EXPECT_EQ(seen.size(), 2u);
}

TEST(LogindHungBusTest, ABusThatNeverAnswersCostsOneBoundedWaitAMinute) {
    test::FakeWorkspace workspace;
    Platform::Override<Workspace> useWorkspace(workspace);
    test::VirtualTime time;
    test::TemporaryFolder folder;
    // A peer that takes the connection and then says nothing, not even to the greeting.
    const auto socket = folder / "bus";
    // The socket is bound and listening but never accepted or read. Connections succeed, yet the
    // bus greeting gets no answer.
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(listener, 4), 0);

    LogindClient client("unix:path=" + socket.string(), ::getuid());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(client.inhibitors(), std::nullopt);
    const auto first = std::chrono::steady_clock::now() - started;
    // The first call gives up within a bounded wait.
    EXPECT_LT(first, std::chrono::milliseconds(2500));
    EXPECT_EQ(client.idleSeconds(), std::nullopt);
    // The second call must return almost at once, because the failed bus is not asked again within
    // the minute.
    EXPECT_LT(std::chrono::steady_clock::now() - started - first, std::chrono::milliseconds(200))
        << "the failed bus is not asked again within the minute";

    // Sleep and wake: a bus that never confirms the watch leaves the clock to notice the sleep.
    LinuxWorkspaceEvents::BootClocks clocks{std::chrono::seconds(100), std::chrono::seconds(100)};
    LinuxWorkspaceEvents events([&] { return clocks; }, {"unix:path=" + socket.string(), std::nullopt});
    int slept = 0;
    events.addObserver(WorkspaceNotification::willSleep, [&](const WorkspaceEvent&) { ++slept; });
    time.runReady();
    // The sleep signal match is never confirmed.
    EXPECT_FALSE(events.watchesSleepSignal());
    clocks.boottime += std::chrono::seconds(600);
    time.advance(LinuxWorkspaceEvents::pollInterval + 0.1);
    // Without the signal, the boottime jump seen at the next poll reports exactly one sleep.
    EXPECT_EQ(slept, 1);
    ::close(listener);
}

TEST(LogindAbsentTest, WithoutABusEveryAnswerStaysEmpty) {
    test::TemporaryFolder folder;
    // No socket exists at this path. The window source passed is null.
    LinuxSafetySources sources(
        std::make_shared<LogindClient>("unix:path=" + (folder / "none").string(), ::getuid()), nullptr);
    Platform::Override<SafetySources> use(sources);
    test::VirtualTime time;
    EXPECT_TRUE(SafetyProbe::powerAssertions().empty());
    EXPECT_EQ(SafetyProbe::userIdleSeconds(), std::nullopt);
    // Assertions, idle time and visible windows all stay empty.
    EXPECT_TRUE(SafetyProbe::visibleWindowPids().empty());
}

}  // namespace
}  // namespace vornell

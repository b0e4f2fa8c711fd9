/*
 * Tests the purge helper from the bytes up. PurgeWire encodes and judges the 12-byte request and
 * the reply with its 8-byte header. PurgeService allows one purge per sixty-second window, timed
 * by an injected ManualClock. SystemPurgeRunner runs a shell script and returns its status and
 * trimmed output, bounded by a timeout, an output cap and an ownership check. dropPageCache,
 * PeerRequirement and activationSockets are checked on their own. Finally InProcessHelper serves
 * the whole stack over a private socket, so the window, bad requests, idle peers and overlapping
 * requests are tested end to end.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <sys/wait.h>
#include <csignal>
#include <thread>

#include "Shared/Purge/PurgeShared.hpp"
#include "support/PurgeHelperHarness.hpp"
#include "support/TemporaryFolder.hpp"

namespace vornell {
namespace {

namespace fs = std::filesystem;
using test::ManualClock;
using test::ScriptedPurgeRunner;

// Builds a byte string from integer values. Each value is narrowed to char, so 0xff becomes the
// byte with every bit set.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out += static_cast<char>(v);
    return out;
}

// Encoded once and reused by the wire tests and the listener tests, so every test compares against
// these exact 12 bytes.
const std::string purgeRequest = PurgeWire::encodeRequest(PurgeWire::Opcode::purge);
const std::string versionRequest = PurgeWire::encodeRequest(PurgeWire::Opcode::version);

// ---- Wire format -------------------------------------------------------------------------------------

TEST(PurgeWireTest, RequestsAreTheGreetingAndABigEndianOpcode) {
    // Four greeting bytes come first, then zeros, with the opcode in the last byte: purge is 1 and
    // version is 2.
    EXPECT_EQ(purgeRequest, bytes({0x56, 0x50, 0x48, 0x01, 0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(versionRequest, bytes({0x56, 0x50, 0x48, 0x01, 0, 0, 0, 0, 0, 0, 0, 2}));
}

TEST(PurgeWireTest, RequestsAreJudgedAsTheyArrive) {
    using State = PurgeWire::RequestState;
    struct Case {
        std::string input;
        State state;
    };
    // Each input is a buffer that may be only part of a request. A correct prefix is incomplete,
    // the exact 12 bytes are complete, and any wrong byte or any byte past the twelfth is invalid
    // as soon as it arrives.
    const std::vector<Case> cases{
        {"", State::incomplete},
        {bytes({0x56, 0x50}), State::incomplete},
        {purgeRequest.substr(0, 11), State::incomplete},
        {purgeRequest, State::complete},
        {versionRequest, State::complete},
        {bytes({0x57}), State::invalid},                                  // wrong at the first byte
        {bytes({0x56, 0x50, 0x48, 0x02}), State::invalid},                // another protocol version
        {bytes({0x56, 0x50, 0x48, 0x01, 0, 0, 0, 1}), State::invalid},    // reserved bytes not zero
        {bytes({0x56, 0x50, 0x48, 0x01, 0, 0, 0, 0, 0, 0, 0, 3}), State::invalid},  // unknown opcode
        {bytes({0x56, 0x50, 0x48, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}), State::invalid},
        {bytes({0x56, 0x50, 0x48, 0x01, 0, 0, 0, 0, 1, 0, 0, 1}), State::invalid},  // little-endian 1 is not 1
        {purgeRequest + "x", State::invalid},
        {"GET / HTTP/1.1\r\n", State::invalid},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PurgeWire::examineRequest(c.input), c.state) << testing::PrintToString(c.input);
    }
    // decodeRequest gives an opcode only for a complete request, so 11 bytes give nullopt.
    EXPECT_EQ(PurgeWire::decodeRequest(purgeRequest), PurgeWire::Opcode::purge);
    EXPECT_EQ(PurgeWire::decodeRequest(versionRequest), PurgeWire::Opcode::version);
    EXPECT_EQ(PurgeWire::decodeRequest(purgeRequest.substr(0, 11)), std::nullopt);
}

TEST(PurgeWireTest, RepliesCarryASignedStatusAndALengthInBigEndian) {
    // The reply is a signed 32-bit status and a 32-bit body length, both big-endian, followed by
    // the body. For example, -2 is written as ff ff ff fe.
    EXPECT_EQ(PurgeWire::encodeReply(0, "1"), bytes({0, 0, 0, 0, 0, 0, 0, 1, '1'}));
    EXPECT_EQ(PurgeWire::encodeReply(-2, ""), bytes({0xff, 0xff, 0xff, 0xfe, 0, 0, 0, 0}));
    // Decoding just the first 8 bytes gives status -2 and length 12, the byte count of "rate
    // limited".
    const auto header = PurgeWire::decodeReplyHeader(PurgeWire::encodeReply(-2, "rate limited").substr(0, 8));
    ASSERT_TRUE(header);
    EXPECT_EQ(header->status, -2);
    EXPECT_EQ(header->length, 12u);
    // A length beyond the limit is refused before anything is allocated for it.
    EXPECT_FALSE(PurgeWire::decodeReplyHeader(bytes({0, 0, 0, 0, 0, 1, 0, 1})));
    // A length of 65536 passes and 65537 is refused. Seven bytes are too short to hold a header at
    // all.
    EXPECT_TRUE(PurgeWire::decodeReplyHeader(bytes({0, 0, 0, 0, 0, 1, 0, 0})));
    EXPECT_FALSE(PurgeWire::decodeReplyHeader(bytes({0, 0, 0, 0, 0, 0, 0})));
}

TEST(PurgeWireTest, LongOutputIsCutAtTheLimitButNeverInsideACharacter) {
    const std::string ascii(70000, 'a');
    // 70000 ASCII bytes are over the limit, so exactly maxOutputLength body bytes follow the
    // 8-byte header.
    EXPECT_EQ(PurgeWire::encodeReply(0, ascii).size(), 8 + PurgeWire::maxOutputLength);
    // "é" takes two bytes and would straddle the limit: it goes entirely.
    std::string straddling(PurgeWire::maxOutputLength - 1, 'a');
    straddling += "é";
    const std::string reply = PurgeWire::encodeReply(0, straddling);
    // The maxOutputLength - 1 a's plus the two-byte character would make maxOutputLength + 1
    // bytes. Dropping the whole character leaves maxOutputLength - 1 bytes that end in 'a'.
    EXPECT_EQ(reply.size(), 8 + PurgeWire::maxOutputLength - 1);
    EXPECT_EQ(reply.back(), 'a');
}

// ---- The window --------------------------------------------------------------------------------------

TEST(PurgeServiceTest, OnePurgeInAnySixtySecondsCountedFromAcceptance) {
    auto runner = std::make_shared<ScriptedPurgeRunner>();
    ManualClock clock;
    // Every time reading comes from clock.set, so window edges such as 59.9 and 60.0 can be hit
    // exactly.
    PurgeService service(runner, clock.function());
    struct Step {
        double at;
        int32_t status;
    };
    // Accepted at 0; refused at 59.9 (the window does not move); accepted at exactly 60; a reading before
    // the last acceptance is refused; refused again until 120.
    const std::vector<Step> steps{{0, 0}, {59.9, -2}, {60.0, 0}, {30, -2}, {119.99, -2}, {120, 0}};
    int expectedRuns = 0;
    for (const auto& step : steps) {
        clock.set(step.at);
        int calls = 0;
        // 99 is a marker no answer uses. A callback that never runs leaves it in place, and the
        // status check then fails.
        int32_t status = 99;
        std::string output;
        service.purge([&](int32_t s, std::string o) {
            ++calls;
            status = s;
            output = std::move(o);
        });
        // Each purge call must answer exactly once, accepted or refused, before purge returns.
        EXPECT_EQ(calls, 1) << step.at;
        EXPECT_EQ(status, step.status) << step.at;
        if (step.status == -2) {
            EXPECT_EQ(output, "rate limited");
        } else {
            ++expectedRuns;
        }
        // runs counts only accepted purges, because refusals never reach the runner.
        EXPECT_EQ(runner->runs.load(), expectedRuns) << step.at;
    }
}

TEST(PurgeServiceTest, AFailedStartStillOpensTheWindowAndVersionNeverTouchesIt) {
    // Every run of this runner reports a start failure with status -1.
    auto runner = std::make_shared<ScriptedPurgeRunner>(PurgeRunResult{-1, "purge başlatılamadı: No such file"});
    ManualClock clock;
    PurgeService service(runner, clock.function());
    std::vector<std::pair<int32_t, std::string>> replies;
    const auto record = [&](int32_t s, std::string o) { replies.emplace_back(s, std::move(o)); };
    std::string version;
    // version is asked before the first purge and again inside the window. Neither call opens the
    // window, and the window never blocks either one.
    service.version([&](std::string v) { version = std::move(v); });
    service.purge(record);
    clock.set(10);
    service.version([&](std::string v) { version = std::move(v); });
    // At 10 seconds, the window opened by the failed start at 0 still refuses.
    service.purge(record);
    EXPECT_EQ(version, "1");
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0], std::make_pair(-1, std::string("purge başlatılamadı: No such file")));
    EXPECT_EQ(replies[1], std::make_pair(-2, std::string("rate limited")));
    EXPECT_EQ(runner->runs.load(), 1);
}

TEST(PurgeServiceTest, ConcurrentRequestsInOneWindowRunTheCommandOnce) {
    auto runner = std::make_shared<ScriptedPurgeRunner>();
    ManualClock clock;
    PurgeService service(runner, clock.function());
    std::atomic<int> accepted{0}, refused{0};
    std::vector<std::thread> threads;
    // All 16 threads read the same clock time of 0. The window check and its update must therefore
    // act as one step, so exactly one thread is accepted and the runner runs once.
    for (int i = 0; i < 16; ++i) {
        threads.emplace_back([&] {
            service.purge([&](int32_t status, std::string) { (status == 0 ? accepted : refused).fetch_add(1); });
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(accepted.load(), 1);
    EXPECT_EQ(refused.load(), 15);
    EXPECT_EQ(runner->runs.load(), 1);
}

// ---- Running the command -----------------------------------------------------------------------------

class SystemPurgeRunnerTest : public ::testing::Test {
protected:
    test::TemporaryFolder folder;

    // Writes a shell script named purge with the given body and sets owner-only mode 0700. The
    // script can then be run, and neither group nor others can write it.
    fs::path script(const std::string& body) {
        const auto path = folder.write("purge", "#!/bin/sh\n" + body + "\n");
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }
};

TEST_F(SystemPurgeRunnerTest, StatusAndBothStreamsComeBackTrimmedAndAsValidUTF8) {
    struct Case {
        std::string body;
        PurgeRunResult expected;
    };
    // Leading and trailing white space is trimmed, Unicode white space included. Text written to
    // stdout and to stderr both appear. The invalid byte 0377 becomes U+FFFD. A script killed by a
    // signal reports that signal's number as its status.
    const std::vector<Case> cases{
        {"printf '  \\n\\t done  \\n\\n'", {0, "done"}},
        {"true", {0, ""}},
        {"echo out; echo err >&2; exit 3", {3, "out\nerr"}},
        {"printf 'caf\\303\\251 \\377ok\\n'", {0, "café \xEF\xBF\xBDok"}},
        {"printf '\\342\\200\\203sp\\302\\240\\n'", {0, "sp"}},  // Unicode white space trimmed too
        {"kill -TERM $$", {SIGTERM, ""}},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh runner with a 30-second limit.
        SystemPurgeRunner runner(script(c.body), 30);
        EXPECT_EQ(runner.runPurge(), c.expected) << c.body;
    }
}

TEST_F(SystemPurgeRunnerTest, OutputLargerThanThePipeIsReadWhileTheCommandRunsAndCapped) {
    // 1 MB is far beyond a pipe's 64 KiB: waiting for the command before reading would never end.
    SystemPurgeRunner runner(script("head -c 1000000 /dev/zero | tr '\\0' 'a'; echo; exit 0"), 60);
    const auto result = runner.runPurge();
    EXPECT_EQ(result.status, 0);
    // The million a's and the newline are cut to the first defaultOutputCap bytes, which are all
    // 'a'.
    EXPECT_EQ(result.output, std::string(SystemPurgeRunner::defaultOutputCap, 'a'));
}

TEST_F(SystemPurgeRunnerTest, ACommandThatCannotStartReportsWhy) {
    // With the default arguments, a missing path and a file that cannot be run each fail to start.
    // Each reports status -1, with the system error text after the fixed prefix.
    SystemPurgeRunner missing(folder / "nowhere");
    EXPECT_EQ(missing.runPurge(), (PurgeRunResult{-1, "purge başlatılamadı: No such file or directory"}));
    const auto notExecutable = folder.write("plain", "#!/bin/sh\n");
    SystemPurgeRunner denied(notExecutable);
    EXPECT_EQ(denied.runPurge(), (PurgeRunResult{-1, "purge başlatılamadı: Permission denied"}));
}

TEST_F(SystemPurgeRunnerTest, ACommandPastItsTimeIsKilledWithWhatItStartedAndReaped) {
    // The script prints a line, leaves a sleep running in the background and then sleeps itself.
    // The 0.3-second limit ends long before either sleep does.
    SystemPurgeRunner runner(script("echo started; sleep 30 & sleep 30"), 0.3);
    const auto start = std::chrono::steady_clock::now();
    const auto result = runner.runPurge();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // The timeout kills the command with SIGKILL, and the status carries that signal. The note
    // says 0 s, because 0.3 seconds is shown in whole seconds.
    EXPECT_EQ(result.status, SIGKILL);
    EXPECT_EQ(result.output, "started\npurge stopped after 0 s");
    // waitpid for any child returns -1 only when this process has no child left, so the killed
    // command was reaped.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // nothing left to reap
}

TEST_F(SystemPurgeRunnerTest, ABackgroundProcessHoldingThePipeDoesNotHoldTheReply) {
    // The background sleep inherits the output pipe and keeps it open for 30 seconds. The reply
    // still comes as soon as the script itself exits.
    SystemPurgeRunner runner(script("sleep 30 & echo done"), 60);
    const auto start = std::chrono::steady_clock::now();
    const auto result = runner.runPurge();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(result, (PurgeRunResult{0, "done"}));
}

TEST(SystemPurgeRunnerPathTest, TheInstalledCommandLiesBesideTheRunningProgramsRealFile) {
    // installedCommand resolves /proc/self/exe to the real file and names vornell-purge in that
    // file's folder. commandBeside does the same for a path it is given.
    EXPECT_EQ(SystemPurgeRunner::installedCommand(), fs::read_symlink("/proc/self/exe").parent_path() / "vornell-purge");
    EXPECT_EQ(SystemPurgeRunner::commandBeside("/usr/libexec/vornell/VornellPurgeHelper"),
              "/usr/libexec/vornell/vornell-purge");
}

TEST_F(SystemPurgeRunnerTest, OnlyACommandThatItsOwnerAloneCanChangeIsTrusted) {
    using fs::perms;
    // trustError returns an empty string for an acceptable command, and otherwise the refusal
    // text.
    const uid_t me = ::geteuid();
    const auto good = script("true");
    const auto groupWritable = folder.write("group-writable", "#!/bin/sh\n");
    // owner_all with group_write is mode 0720, and owner_all with others_write is 0702. These are
    // the modes the refusals quote.
    fs::permissions(groupWritable, perms::owner_all | perms::group_write);
    const auto othersWritable = folder.write("others-writable", "#!/bin/sh\n");
    fs::permissions(othersWritable, perms::owner_all | perms::others_write);
    fs::create_symlink(good, folder / "link");
    fs::create_directory(folder / "a-folder");
    const auto inOpenFolder = folder.write("open/purge", "#!/bin/sh\n");
    fs::permissions(inOpenFolder, perms::owner_all);
    // The command's own mode is 0700, but its folder is 0770, so the refusal names the folder and
    // not the file.
    fs::permissions(folder / "open", perms::owner_all | perms::group_all);
    // Shows uid 0 as root and any other uid as "uid N", as the refusal texts do.
    const auto name = [](uid_t uid) { return uid == 0 ? std::string("root") : "uid " + std::to_string(uid); };
    struct Case {
        const char* name;
        fs::path command;
        uid_t owner;
        std::string refusal;
    };
    // Each case pairs a path and a required owner with the expected refusal. me + 1 is an owner
    // that differs from the files' real owner.
    const std::vector<Case> cases{
        {"owned by the owner alone", good, me, ""},
        {"owned by someone else", good, me + 1,
         good.string() + ": not owned by " + name(me + 1) + " (owner " + name(me) + ")"},
        {"writable by its group", groupWritable, me,
         groupWritable.string() + ": writable by group or others (mode 0720)"},
        {"writable by others", othersWritable, me,
         othersWritable.string() + ": writable by group or others (mode 0702)"},
        {"a link to a trusted command", folder / "link", me, (folder / "link").string() + ": is a symbolic link"},
        {"a folder", folder / "a-folder", me, (folder / "a-folder").string() + ": not a regular file"},
        {"in a folder its group can write", inOpenFolder, me,
         (folder / "open").string() + ": writable by group or others (mode 0770)"},
        {"missing", folder / "missing", me, (folder / "missing").string() + ": missing"},
        {"in a missing folder", folder / "gone/purge", me, (folder / "gone/purge").string() + ": missing"},
        {"relative", "purge", me, "purge: not an absolute path"},
        {"none", fs::path(), me, "the purge command's path is unknown"},
    };
    for (const auto& c : cases) EXPECT_EQ(SystemPurgeRunner::trustError(c.command, c.owner), c.refusal) << c.name;
}

TEST_F(SystemPurgeRunnerTest, AnUntrustedCommandIsNotStarted) {
    const auto marker = folder / "ran";
    const auto command = script("touch '" + marker.string() + "'; echo ran");
    // This constructor takes the owner to require. The group write bit is added after the runner
    // is built, so the check happens when the purge runs, not at construction.
    SystemPurgeRunner guarded(command, 30, SystemPurgeRunner::defaultOutputCap, ::geteuid());
    fs::permissions(command, fs::perms::group_write, fs::perm_options::add);
    EXPECT_EQ(guarded.runPurge(), (PurgeRunResult{-1, "purge başlatılamadı: " + command.string() +
                                                          ": writable by group or others (mode 0720)"}));
    // The marker file is absent, which shows the refused script never ran.
    EXPECT_FALSE(fs::exists(marker));
    fs::permissions(command, fs::perms::group_write, fs::perm_options::remove);
    // Once the group write bit is removed, the same runner starts the script, and the script
    // reports "ran".
    EXPECT_EQ(guarded.runPurge(), (PurgeRunResult{0, "ran"}));
    EXPECT_TRUE(fs::exists(marker));
}

// ---- The purge command's work ------------------------------------------------------------------------

TEST(DropPageCacheTest, WritesOneToTheKernelFileAndReportsFailures) {
    test::TemporaryFolder folder;
    // An empty regular file at the given path. dropPageCache writes "1" into it and returns
    // nullopt on success.
    const auto file = folder.write("drop_caches", "");
    EXPECT_EQ(dropPageCache(file), std::nullopt);
    EXPECT_EQ(test::TemporaryFolder::read(file), "1");

    // A failure comes back as a message with the path and the system error text, not as an
    // exception.
    const auto missing = dropPageCache(folder / "absent");
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, "cannot open " + (folder / "absent").string() + ": No such file or directory");

    // A link is never followed: only the kernel's own file is written.
    fs::create_symlink(file, folder / "link");
    // Any returned message, whatever its text, marks that the link was refused.
    EXPECT_TRUE(dropPageCache(folder / "link"));
}

// ---- Peers and activation ----------------------------------------------------------------------------

TEST(PeerRequirementTest, RootTheHelpersOwnUserAndTheGroupAreServed) {
    // Admitted peers are uid 0, uid 1000, and members of group 990 through the primary or a
    // supplementary group. Every other peer is refused.
    PeerRequirement requirement{1000, gid_t{990}};
    struct Case {
        PeerCredentials peer;
        bool admitted;
    };
    const std::vector<Case> cases{
        {{1, 0, 0, {}}, true},               // root
        {{1, 1000, 1000, {}}, true},         // the helper's own user
        {{1, 1001, 990, {}}, true},          // primary group
        {{1, 1001, 1001, {27, 990}}, true},  // supplementary group
        {{1, 1001, 1001, {27}}, false},
        {{1, 65534, 65534, {}}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(requirement.admits(c.peer), c.admitted) << c.peer.uid;
    PeerRequirement noGroup{1000, std::nullopt};
    // With no group set, only root and uid 1000 pass, even for a peer that is in group 990.
    EXPECT_FALSE(noGroup.admits({1, 1001, 990, {990}}));
}

// activationSockets takes the pid and descriptor-count strings and this process's pid. Descriptors
// start at 3, so a count of 2 gives 3 and 4.
TEST(ActivationSocketsTest, OnlyDescriptorsMeantForThisProcessAreTaken) {
    struct Case {
        const char* pid;
        const char* fds;
        std::vector<int> expected;
    };
    // A pid mismatch, a missing value, a count of zero or less, trailing text, a leading sign or
    // an overflowing number all give no descriptors.
    const std::vector<Case> cases{
        {"4242", "1", {3}},
        {"4242", "2", {3, 4}},
        {"4243", "1", {}},  // meant for another process (a parent that passed its environment on)
        {nullptr, "1", {}},
        {"4242", nullptr, {}},
        {"4242", "0", {}},
        {"4242", "-1", {}},
        {"4242", "1x", {}},
        {"+4242", "1", {}},
        {"4242", "99999999999999999999", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(activationSockets(c.pid, c.fds, 4242), c.expected)
            << (c.pid ? c.pid : "null") << " " << (c.fds ? c.fds : "null");
    }
}

// ---- The helper core on a private socket -------------------------------------------------------------

TEST(PurgeListenerTest, ServesTheWindowAndTheVersionOverTheSocket) {
    // Every run answers status 0 with the output "ok".
    auto runner = std::make_shared<ScriptedPurgeRunner>(PurgeRunResult{0, "ok"});
    ManualClock clock;
    // The helper serves the service on a private socket named by helper.socket(). test::exchange
    // sends one request there and returns the decoded reply, or nothing if none comes.
    test::InProcessHelper helper(runner, clock.function());

    struct Step {
        double at;
        std::string request;
        int32_t status;
        std::string output;
    };
    // The version requests at 30 and 59.95 are answered while purges within 60 seconds of 0 are
    // refused. The purge at 60.0 opens a new window, which refuses the purge at 61.
    const std::vector<Step> steps{
        {0, purgeRequest, 0, "ok"},           {30, versionRequest, 0, "1"},
        {59.9, purgeRequest, -2, "rate limited"}, {59.95, versionRequest, 0, "1"},
        {60.0, purgeRequest, 0, "ok"},        {61, purgeRequest, -2, "rate limited"},
    };
    for (const auto& step : steps) {
        clock.set(step.at);
        const auto reply = test::exchange(helper.socket(), step.request);
        ASSERT_TRUE(reply) << step.at;
        EXPECT_EQ(reply->status, step.status) << step.at;
        EXPECT_EQ(reply->output, step.output) << step.at;
    }
    // Two purges ran, the ones accepted at 0 and at 60.
    EXPECT_EQ(runner->runs.load(), 2);
}

TEST(PurgeListenerTest, AStartFailureComesBackAndTheNextRequestIsRefused) {
    auto runner = std::make_shared<ScriptedPurgeRunner>();
    ManualClock clock;
    test::TemporaryFolder nowhere;
    auto real = std::make_shared<SystemPurgeRunner>(nowhere / "missing");
    // The scripted body hands off to a real SystemPurgeRunner whose command is missing, so the
    // start failure travels the whole socket path.
    runner->body = [real] { return real->runPurge(); };
    test::InProcessHelper helper(runner, clock.function());
    const auto first = test::exchange(helper.socket(), purgeRequest);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, -1);
    EXPECT_EQ(first->output, "purge başlatılamadı: No such file or directory");
    // Ten seconds later, the window opened by the failed start still refuses.
    clock.set(10);
    const auto second = test::exchange(helper.socket(), purgeRequest);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, -2);
    EXPECT_EQ(second->output, "rate limited");
}

TEST(PurgeListenerTest, LargeCommandOutputReachesTheClientCapped) {
    test::TemporaryFolder folder;
    const auto command = folder.write("purge", "#!/bin/sh\nhead -c 300000 /dev/zero | tr '\\0' 'x'\n");
    fs::permissions(command, fs::perms::owner_all);
    ManualClock clock;
    // A real runner with a 60-second limit gets 300000 bytes of output. The reply carries exactly
    // maxOutputLength of them.
    test::InProcessHelper helper(std::make_shared<SystemPurgeRunner>(command, 60), clock.function());
    const auto reply = test::exchange(helper.socket(), purgeRequest);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 0);
    EXPECT_EQ(reply->output, std::string(PurgeWire::maxOutputLength, 'x'));
}

TEST(PurgeListenerTest, BadRequestsAreClosedWithoutAReplyAndTheHelperCarriesOn) {
    auto runner = std::make_shared<ScriptedPurgeRunner>();
    ManualClock clock;
    test::InProcessHelper helper(runner, clock.function());
    // An HTTP line, an unknown opcode 7, and a wrong byte where the protocol version goes.
    const std::vector<std::string> bad{
        "GET / HTTP/1.1\r\n\r\n",
        bytes({0x56, 0x50, 0x48, 0x01, 0, 0, 0, 0, 0, 0, 0, 7}),
        bytes({0x56, 0x50, 0x48, 0x09}),
    };
    for (const auto& request : bad) {
        const int fd = test::connectTo(helper.socket());
        ASSERT_GE(fd, 0);
        // MSG_NOSIGNAL stops a peer that has already closed from raising SIGPIPE in the test
        // process.
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        // The helper closes each such connection without sending a single reply byte.
        EXPECT_TRUE(test::closedWithoutReply(fd)) << testing::PrintToString(request);
        ::close(fd);
    }
    // Half a request, then gone.
    const int fd = test::connectTo(helper.socket());
    // Five bytes of a valid request, then the peer closes. The helper must drop it without running
    // a purge.
    ASSERT_EQ(::send(fd, purgeRequest.data(), 5, MSG_NOSIGNAL), 5);
    ::close(fd);
    EXPECT_EQ(runner->runs.load(), 0);
    // A later version request still gets its answer, so the helper survived the bad and the
    // truncated peers.
    const auto reply = test::exchange(helper.socket(), versionRequest);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->output, "1");
}

TEST(PurgeListenerTest, IdlePeersNeitherHoldOthersUpNorStayForever) {
    auto runner = std::make_shared<ScriptedPurgeRunner>();
    ManualClock clock;
    PurgeListenerDelegate::Limits limits;
    // At most 3 peers may wait at once, and each has 300 ms to send its request.
    limits.pendingConnections = 3;
    limits.ioTimeout = std::chrono::milliseconds(300);
    test::InProcessHelper helper(runner, clock.function(), limits);

    std::vector<int> idle;
    // Four idle connections are one more than the bound of 3.
    for (int i = 0; i < 4; ++i) idle.push_back(test::connectTo(helper.socket()));
    // Beyond the bound the longest-waiting peer is closed, at once.
    EXPECT_TRUE(test::closedWithoutReply(idle[0], 0.2));
    // The others wait without holding anyone up: a version request is answered meanwhile.
    const auto reply = test::exchange(helper.socket(), versionRequest);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->output, "1");
    // And their deadline ends them.
    for (size_t i = 1; i < idle.size(); ++i) EXPECT_TRUE(test::closedWithoutReply(idle[i], 5)) << i;
    for (int fd : idle) ::close(fd);
}

TEST(PurgeListenerTest, AVersionRequestIsAnsweredWhileAPurgeRuns) {
    auto runner = std::make_shared<ScriptedPurgeRunner>();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> running{false};
    // The body marks that the purge has started, then blocks until the test releases it, which
    // keeps the purge running.
    runner->body = [&running, released] {
        running = true;
        released.wait();
        return PurgeRunResult{0, "slow"};
    };
    ManualClock clock;
    test::InProcessHelper helper(runner, clock.function());
    const int slow = test::connectTo(helper.socket());
    ASSERT_EQ(::send(slow, purgeRequest.data(), purgeRequest.size(), MSG_NOSIGNAL), 12);
    while (!running) std::this_thread::yield();
    const auto version = test::exchange(helper.socket(), versionRequest);
    ASSERT_TRUE(version);
    EXPECT_EQ(version->output, "1");
    release.set_value();
    // After release, the held connection receives the purge's "slow" reply.
    const auto reply = test::readReply(slow);
    ::close(slow);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->output, "slow");
}

}  // namespace
}  // namespace vornell

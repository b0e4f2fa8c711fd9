/*
 * Tests how the JSON printed by the audio graph dump tool is parsed into PipeWireNode records,
 * folded into one AudioActivity per process, and filtered by MicCheck into microphone users. node
 * builds one node object from a state and raw property text, so each case varies only the part
 * under test. The later tests point a fake PlatformProfile at a shell script that prints chosen
 * output with a chosen exit status. They check that this process is left out and that an absent,
 * failing or unreadable tool reports no users.
 */
#include "VornellCore/PipeWireDump.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VornellCore/AlertThrottle.hpp"
#include "support/FakePlatformProfile.hpp"
#include "support/TemporaryFolder.hpp"

namespace vornell {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// A node object the way the dump tool prints one; `props` is the JSON text of its properties.
std::string node(int id, const std::string& state, const std::string& props) {
    // props is spliced in unescaped, so a case can pass malformed or oddly typed properties.
    return R"({"id":)" + std::to_string(id) + R"(,"type":"PipeWire:Interface:Node","version":3,"permissions":["r","x"],)" +
           R"("info":{"max-input-ports":0,"state":")" + state + R"(","error":null,"props":)" + props + "}}";
}

// A recorder, a player, a peak meter listening to a source, a recorder that has stopped, a device node and a
// client object: only the first counts as a microphone user.
const std::string captureDump = "[" +
    std::string(R"({"id":0,"type":"PipeWire:Interface:Core","info":{"props":{"application.process.id":1}}},)") +
    node(52, "running",
         R"({"media.class":"Stream/Input/Audio","application.process.id":4242,"pipewire.sec.pid":4242,)"
         R"("application.name":"Recorder","pipewire.access.portal.app_id":"org.example.Recorder"})") + "," +
    node(53, "running", R"({"media.class":"Stream/Output/Audio","application.process.id":5151})") + "," +
    node(54, "running",
         R"({"media.class":"Stream/Input/Audio","application.process.id":6161,"stream.monitor":true})") + "," +
    node(55, "suspended", R"({"media.class":"Stream/Input/Audio","application.process.id":7171})") + "," +
    node(56, "running", R"({"media.class":"Audio/Source","object.path":"alsa:pcm:0"})") + "," +
    R"({"id":60,"type":"PipeWire:Interface:Client","info":{"props":{"pipewire.sec.pid":4242}}})" + "]";

TEST(PipeWireDump, ReadsNodesWithClassStateProcessAndMonitorFlag) {
    // Only Node-type objects are kept, dropping the Core and Client entries; the portal app id
    // becomes bundleID.
    const auto nodes = PipeWireDump::parseNodes(captureDump);
    ASSERT_TRUE(nodes);
    // Five nodes come out of the seven entries.
    ASSERT_EQ(nodes->size(), 5u);
    EXPECT_EQ((*nodes)[0], (PipeWireNode{52, "Stream/Input/Audio", "running", 4242, false, "org.example.Recorder"}));
    EXPECT_EQ((*nodes)[1], (PipeWireNode{53, "Stream/Output/Audio", "running", 5151, false, std::nullopt}));
    EXPECT_TRUE((*nodes)[2].monitor);
    EXPECT_EQ((*nodes)[3].state, "suspended");
    EXPECT_EQ((*nodes)[4], (PipeWireNode{56, "Audio/Source", "running", std::nullopt, false, std::nullopt}));
}

TEST(PipeWireDump, OneCaptureStreamIsTheOnlyMicrophoneUser) {
    // Only running Stream/Input/Audio streams that are not monitors count as input, and
    // Stream/Output/Audio as output. The suspended recorder, the monitor stream and the device
    // node with no process are left out.
    const auto clients = PipeWireDump::audioClients(*PipeWireDump::parseNodes(captureDump));
    EXPECT_EQ(clients, (std::vector<AudioActivity>{
                           {.pid = 4242, .bundleID = "org.example.Recorder", .output = false, .input = true},
                           {.pid = 5151, .bundleID = std::nullopt, .output = true, .input = false},
                       }));
    // The second argument is our own pid, which is excluded; a user is named by its bundleID when
    // it has one.
    EXPECT_THAT(MicCheck::micUsers(clients, 1), ElementsAre("org.example.Recorder"));
    EXPECT_THAT(MicCheck::micUsers(clients, 4242), IsEmpty()) << "our own recording never mutes an alert";
}

TEST(PipeWireDump, PlaybackOnlyOrAMonitorStreamLeavesTheMicrophoneFree) {
    const std::string playback = "[" + node(53, "running", R"({"media.class":"Stream/Output/Audio","application.process.id":5151})") + "]";
    // Here stream.monitor is the text "true" rather than a boolean, and it must still mark a
    // monitor.
    const std::string monitor = "[" + node(54, "running",
        R"({"media.class":"Stream/Input/Audio","application.process.id":6161,"stream.monitor":"true"})") + "]";
    for (const std::string& dump : {playback, monitor}) {
        const auto nodes = PipeWireDump::parseNodes(dump);
        ASSERT_TRUE(nodes);
        EXPECT_THAT(MicCheck::micUsers(PipeWireDump::audioClients(*nodes), 1), IsEmpty()) << dump;
    }
}

TEST(PipeWireDump, ProcessComesFromTheClaimedIdElseFromTheSocketPeer) {
    struct Case {
        std::string props;
        std::optional<int32_t> pid;
    };
    // application.process.id wins when it is a positive integer or integer text, and unparsable
    // text falls back to pipewire.sec.pid. Zero or negative values, a value beyond the int32
    // range, and a fraction give no pid.
    const Case cases[] = {
        {R"({"application.process.id":"321","pipewire.sec.pid":9})", 321},
        {R"({"pipewire.sec.pid":9})", 9},
        {R"({"application.process.id":"3x","pipewire.sec.pid":9})", 9},
        {R"({"application.process.id":0,"pipewire.sec.pid":-4})", std::nullopt},
        {R"({"application.process.id":4294967297})", std::nullopt},
        {R"({"application.process.id":1.5})", std::nullopt},
        {R"({})", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto nodes = PipeWireDump::parseNodes("[" + node(1, "running", c.props) + "]");
        ASSERT_TRUE(nodes);
        ASSERT_EQ(nodes->size(), 1u);
        EXPECT_EQ((*nodes)[0].pid, c.pid) << c.props;
    }
}

TEST(PipeWireDump, AProcessWithSeveralStreamsIsListedOnce) {
    // Three streams from process 40 merge into one entry with both flags set.
    const std::string dump = "[" +
        node(1, "running", R"({"media.class":"Stream/Input/Audio","application.process.id":40})") + "," +
        node(2, "running", R"({"media.class":"Stream/Output/Audio","application.process.id":40})") + "," +
        node(3, "running", R"({"media.class":"Stream/Input/Audio","application.process.id":40})") + "]";
    EXPECT_EQ(PipeWireDump::audioClients(*PipeWireDump::parseNodes(dump)),
              (std::vector<AudioActivity>{{.pid = 40, .bundleID = std::nullopt, .output = true, .input = true}}));
}

TEST(PipeWireDump, OutputThatIsNotADumpReadsAsNothing) {
    // Text that is not a JSON array, or that is cut short, gives nullopt.
    EXPECT_EQ(PipeWireDump::parseNodes("pw-dump: can't connect: Host is down\n"), std::nullopt);
    EXPECT_EQ(PipeWireDump::parseNodes(""), std::nullopt);
    EXPECT_EQ(PipeWireDump::parseNodes(R"({"id":1})"), std::nullopt);
    EXPECT_EQ(PipeWireDump::parseNodes("[" + node(1, "running", "{}")), std::nullopt) << "cut short";
    // Entries of other shapes inside a list are passed over.
    const auto odd = PipeWireDump::parseNodes(R"([1,"x",null,{"type":"PipeWire:Interface:Node"},)"
                                              R"({"type":"PipeWire:Interface:Node","info":{"props":[]}}])");
    ASSERT_TRUE(odd);
    EXPECT_THAT(*odd, IsEmpty());
}

// ---- The tool ------------------------------------------------------------------------------------------

// A stand-in for the dump tool: a script that prints `output` and exits with `status`.
std::filesystem::path standIn(const test::TemporaryFolder& folder, const std::string& output, int status = 0) {
    // The quoted heredoc delimiter stops the shell from expanding anything inside output.
    const auto path = folder.write("pw-dump", "#!/bin/sh\ncat <<'DUMP'\n" + output + "\nDUMP\nexit " +
                                                  std::to_string(status) + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
}

TEST(PipeWireDump, RunsTheProfilesToolAndLeavesOutThisProcess) {
    test::TemporaryFolder folder;
    test::FakePlatformProfile profile;
    const Platform::Override<PlatformProfile> useProfile(profile);
    const std::string self = std::to_string(::getpid());
    profile.setAudioGraphTool(standIn(folder, "[" +
        node(1, "running", R"({"media.class":"Stream/Input/Audio","application.process.id":)" + self + "}") + "," +
        node(2, "running", R"({"media.class":"Stream/Input/Audio","pipewire.sec.pid":31337})") + "]"));

    // audioProcesses still includes this process; only MicCheck::live drops it and names the other
    // as "pid" plus its number, since it has no app id.
    EXPECT_EQ(PipeWireDump::audioProcesses().size(), 2u);
    EXPECT_THAT(MicCheck::live().users(), ElementsAre("pid 31337"));
}

TEST(PipeWireDump, NoToolAFailingToolOrUnreadableOutputAllowsSound) {
    test::TemporaryFolder folder;
    test::FakePlatformProfile profile;
    const Platform::Override<PlatformProfile> useProfile(profile);
    const std::string recording =
        "[" + node(2, "running", R"({"media.class":"Stream/Input/Audio","pipewire.sec.pid":31337})") + "]";

    // No tool configured, a missing path, a nonzero exit despite valid output, and non-JSON output
    // each give no microphone users.
    profile.setAudioGraphTool(std::nullopt);
    EXPECT_THAT(MicCheck::live().users(), IsEmpty());
    profile.setAudioGraphTool(folder / "not-there");
    EXPECT_THAT(MicCheck::live().users(), IsEmpty());
    profile.setAudioGraphTool(standIn(folder, recording, 1));
    EXPECT_THAT(MicCheck::live().users(), IsEmpty()) << "a failing tool's output is not trusted";
    profile.setAudioGraphTool(standIn(folder, "Error: no session"));
    EXPECT_THAT(MicCheck::live().users(), IsEmpty());
}

}  // namespace
}  // namespace vornell

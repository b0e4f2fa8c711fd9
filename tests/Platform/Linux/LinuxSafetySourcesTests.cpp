/*
 * Tests how LinuxSafetySources turns the node list printed by the audio graph tool into
 * per-process audio entries. SetUp writes a shell script named pw-dump into a temporary folder and
 * makes it executable. The script logs each run to a "runs" file and prints a fixed six-node dump.
 * The profile override points the sources at that script, and the SafetySources override lets
 * SafetyProbe reach the same sources_ object. The tests expect only running, non-monitor streams
 * with a process id to become entries, one entry per pid.
 */
#include "Platform/Linux/LinuxSafetySources.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "VornellCore/SafetyProbe.hpp"
#include "support/FakePlatformProfile.hpp"
#include "support/TemporaryFolder.hpp"

namespace vornell {
namespace {

// Splices id, state and props into one node object as raw text, so props must already be valid
// JSON; node(45, "running", "{}") gives
// {"id":45,"type":"PipeWire:Interface:Node","info":{"state":"running","props":{}}}.
std::string node(int id, const std::string& state, const std::string& props) {
    return R"({"id":)" + std::to_string(id) + R"(,"type":"PipeWire:Interface:Node","info":{"state":")" + state +
           R"(","props":)" + props + "}}";
}

// A player, a recorder whose process also plays, a monitor, a stopped recorder and a device.
const std::string dump = "[" +
    node(40, "running", R"({"media.class":"Stream/Output/Audio","application.process.id":5151,)"
                        R"("pipewire.access.portal.app_id":"org.example.Player"})") + "," +
    node(41, "running", R"({"media.class":"Stream/Input/Audio","pipewire.sec.pid":4242})") + "," +
    node(42, "running", R"({"media.class":"Stream/Output/Audio","pipewire.sec.pid":4242})") + "," +
    node(43, "running", R"({"media.class":"Stream/Input/Audio","application.process.id":6161,"stream.monitor":true})") + "," +
    node(44, "suspended", R"({"media.class":"Stream/Input/Audio","application.process.id":7171})") + "," +
    node(45, "running", R"({"media.class":"Audio/Sink","object.path":"alsa:pcm:0"})") + "]";

// Each override is declared after the object it installs, so by the language's reverse destruction
// order it is destroyed before the object it refers to.
class LinuxSafetySourcesAudioTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The stand-in tool counts its runs, so one pass is seen to read the graph once.
        tool_ = folder_.write("pw-dump", "#!/bin/sh\necho run >> '" + (folder_ / "runs").string() +
                                             "'\ncat <<'DUMP'\n" + dump + "\nDUMP\n");
        ::chmod(tool_.c_str(), 0755);
        // The script must exist and be executable before the profile names it, because any later
        // pass may run it.
        profile_.setAudioGraphTool(tool_);
    }
    size_t runs() const {
        // Each run appends one "run\n" line, so two passes leave "run\nrun\n" and a count of 2.
        const std::string text = test::TemporaryFolder::read(folder_ / "runs");
        return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    }

    test::TemporaryFolder folder_;
    std::filesystem::path tool_;
    test::FakePlatformProfile profile_;
    Platform::Override<PlatformProfile> useProfile_{profile_};
    LinuxSafetySources sources_{nullptr, nullptr};
    Platform::Override<SafetySources> useSources_{sources_};
};

TEST_F(LinuxSafetySourcesAudioTest, RunningStreamsBecomeAudioProcessObjectsFromOneDumpPerPass) {
    const SafetySnapshot snapshot = SafetyProbe::snapshot();
    EXPECT_EQ(runs(), 1u);
    // Of the six nodes, only pids 5151 and 4242 remain. Node 43 is a monitor, node 44 is
    // suspended, and node 45 is a device with no process id.
    ASSERT_EQ(snapshot.audio.size(), 2u);
    EXPECT_EQ(snapshot.audio.at(5151), (AudioActivity{5151, "org.example.Player", true, false}));
    // Nodes 41 and 42 share pid 4242 through pipewire.sec.pid and merge into one entry with both
    // flags set. Output-only 5151 sets just the first flag and keeps its portal app id.
    EXPECT_EQ(snapshot.audio.at(4242), (AudioActivity{4242, std::nullopt, true, true}));
    EXPECT_TRUE(snapshot.app({4242}).audioInput);
    // Both pids own input streams, but neither stream counts: 6161's is a monitor and 7171's is
    // suspended.
    EXPECT_FALSE(snapshot.app({6161, 7171}).audioInput);

    // Nothing is cached between passes, so a second snapshot runs the tool again.
    SafetyProbe::snapshot();
    EXPECT_EQ(runs(), 2u);
}

TEST_F(LinuxSafetySourcesAudioTest, ObjectsBeyondTheLastDumpAnswerNothing) {
    // The size is given in bytes: two objects times the size of one id.
    ASSERT_EQ(sources_.audioProcessObjectListSize(), 2 * sizeof(SafetySources::AudioObjectID));
    // A buffer of four bytes cuts the list to a single id.
    EXPECT_EQ(sources_.audioProcessObjectList(4)->size(), 1u) << "a buffer for one object holds one";
    // Ids 2 and 7 are not among the objects of the last dump, so the test expects nullopt for
    // them.
    EXPECT_EQ(sources_.audioProcessPID(2), std::nullopt);
    EXPECT_EQ(sources_.audioProcessIsRunningInput(7), std::nullopt);

    // With no tool configured, the list is empty and even id 0 has no pid. SafetyProbe then
    // reports no audio processes.
    profile_.setAudioGraphTool(std::nullopt);  // no audio server
    EXPECT_EQ(sources_.audioProcessObjectListSize(), 0u);
    EXPECT_EQ(sources_.audioProcessPID(0), std::nullopt);
    EXPECT_TRUE(SafetyProbe::audioProcesses().empty());
}

}  // namespace
}  // namespace vornell

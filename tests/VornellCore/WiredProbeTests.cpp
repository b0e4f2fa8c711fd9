#include "VornellCore/WiredProbe.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/FakeModelServer.hpp"
#include "support/FakeProcessSource.hpp"
#include "support/VirtualTime.hpp"

namespace vornell {
namespace {

constexpr uint64_t GiB = 1073741824ULL;
// 2027-01-15T08:00:00Z
const Date now(1'800'000'000.0);

struct WiredProbeTest : ::testing::Test {
    test::FakeWallClock wall{now};
    Platform::Override<WallClock> wallGuard{wall};
    test::FakeProcessSource processes;
    Platform::Override<ProcessSource> processGuard{processes};
    test::FakeModelServer server;

    void serve(std::string body, test::FakeModelServer::Reply reply = {}) {
        reply.body = std::move(body);
        server.setReply("/api/ps", reply);
    }
};

// ---- The reply variants ----------------------------------------------------------------------------------

TEST_F(WiredProbeTest, ReadsModelsWithEveryExpiryForm) {
    // 2027-01-15T09:00:00 is an hour ahead; 2028-01-16 more than a year.
    serve(R"({"models":[
        {"name":"llama3:8b","model":"llama3:8b","size":8589934592,"size_vram":5368709120,
         "expires_at":"2027-01-15T09:00:00.123456789+00:00","details":{"family":"llama"}},
        {"name":"qwen:0.5b","size":400000000,"expires_at":"2027-01-15T10:00:00Z"},
        {"name":"forever","size":100,"expires_at":"2318-06-01T00:00:00Z"},
        {"name":"a year less a second","size":101,"expires_at":"2028-01-15T07:59:59Z"},
        {"name":"exactly a year","size":102,"expires_at":"2028-01-15T08:00:00Z"},
        {"name":"past","size":103,"expires_at":"2020-01-01T00:00:00Z"},
        {"name":"garbled","size":104,"expires_at":"soon"},
        {"name":"no expiry","size":105}
    ]})");
    const auto models = WiredProbe::ollamaModels(1.0, server.baseURL());
    ASSERT_EQ(models.size(), 8u);
    EXPECT_EQ(models[0].kind, WiredSource::Kind::ollamaModel);
    EXPECT_EQ(models[0].name, "llama3:8b");
    EXPECT_EQ(models[0].runtime, "Ollama");
    EXPECT_EQ(models[0].bytes, 8 * GiB);
    EXPECT_EQ(models[0].gpuBytes, std::optional<uint64_t>(5 * GiB));
    EXPECT_EQ(models[0].pid, std::nullopt);
    ASSERT_TRUE(models[0].expiresAt);
    EXPECT_NEAR(models[0].expiresAt->secondsSince1970(), now.secondsSince1970() + 3600.123456789, 1e-5);
    EXPECT_EQ(models[0].id(), "ollamaModel:llama3:8b");
    EXPECT_EQ(models[1].gpuBytes, std::nullopt);
    EXPECT_EQ(models[1].expiresAt, std::optional<Date>(now + 7200));
    EXPECT_EQ(models[2].expiresAt, std::nullopt);  // a year or more ahead is dropped, the model stays
    EXPECT_EQ(models[3].expiresAt, std::optional<Date>(now + 31535999));
    EXPECT_EQ(models[4].expiresAt, std::nullopt);
    EXPECT_EQ(models[5].expiresAt, std::optional<Date>(Date(1577836800.0)));
    EXPECT_EQ(models[6].expiresAt, std::nullopt);
    EXPECT_EQ(models[7].expiresAt, std::nullopt);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/api/ps");
}

TEST(WiredProbeParse, UnreadableRepliesGiveNoModels) {
    const char* replies[] = {
        "",
        "not json",
        "{}",
        R"({"models":{}})",
        R"({"models":[{"size":1}]})",                          // no name
        R"({"models":[{"name":"a"}]})",                        // no size
        R"({"models":[{"name":"a","size":-1}]})",              // does not fit
        R"({"models":[{"name":"a","size":1.5}]})",             // not a whole number
        R"({"models":[{"name":"a","size":18446744073709551616}]})",
        R"({"models":[{"name":"a","size":1,"size_vram":"big"}]})",
        R"({"models":[{"name":"a","size":1,"expires_at":5}]})",
        R"({"models":[{"name":"ok","size":1},{"name":"bad"}]})",  // one bad model spoils the reply
    };
    for (const char* reply : replies) EXPECT_TRUE(WiredProbe::parseOllama(reply).empty()) << reply;

    const auto empty = WiredProbe::parseOllama(R"({"models":[]})");
    EXPECT_TRUE(empty.empty());
    const auto nulls = WiredProbe::parseOllama(R"({"models":[{"name":"a","size":7,"size_vram":null,"expires_at":null}]})");
    ASSERT_EQ(nulls.size(), 1u);
    EXPECT_EQ(nulls[0].gpuBytes, std::nullopt);
}

TEST_F(WiredProbeTest, ChunkedAndUnframedRepliesRead) {
    const std::string body = R"({"models":[{"name":"a","size":1},{"name":"b","size":2},{"name":"c","size":3}]})";
    test::FakeModelServer::Reply chunked;
    chunked.chunked = true;
    serve(body, chunked);
    EXPECT_EQ(WiredProbe::ollamaModels(1.0, server.baseURL()).size(), 3u);

    // Without a length the body ends with the connection.
    test::RawReplyServer unframed("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body);
    EXPECT_EQ(WiredProbe::ollamaModels(1.0, unframed.baseURL()).size(), 3u);
}

TEST_F(WiredProbeTest, FailedExchangesGiveNothing) {
    const std::string good = R"({"models":[{"name":"a","size":1}]})";
    {
        test::FakeModelServer::Reply error;
        error.status = 500;
        serve(good, error);
        EXPECT_TRUE(WiredProbe::ollamaModels(1.0, server.baseURL()).empty()) << "server error";
    }
    {
        // The redirect leads to a path that would answer; it is not followed.
        test::FakeModelServer::Reply redirect;
        redirect.status = 302;
        redirect.headers["Location"] = server.baseURL() + "api/elsewhere";
        serve(good, redirect);
        test::FakeModelServer::Reply target;
        target.body = good;
        server.setReply("/api/elsewhere", target);
        EXPECT_TRUE(WiredProbe::ollamaModels(1.0, server.baseURL()).empty()) << "redirect is not followed";
        ASSERT_EQ(server.requests().size(), 2u);
        EXPECT_EQ(server.requests().back().path, "/api/ps");
    }
    const std::pair<const char*, std::string> raw[] = {
        {"body shorter than announced", "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n" + good},
        {"no status line", "garbage\r\n\r\n"},
        {"conflicting lengths",
         "HTTP/1.1 200 OK\r\nContent-Length: 34\r\nContent-Length: 35\r\n\r\n" + good + " "},
        {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n"},
        {"closed before the head ends", "HTTP/1.1 200 OK\r\nContent-Length: 2"},
    };
    test::RawReplyServer rawServer;
    for (const auto& [name, reply] : raw) {
        rawServer.setReply(reply);
        EXPECT_TRUE(WiredProbe::ollamaModels(1.0, rawServer.baseURL()).empty()) << name;
    }
}

TEST_F(WiredProbeTest, RepliesOverTheCapAreRefused) {
    std::string big = R"({"models":[{"name":")" + std::string(WiredProbe::maxReplyBytes, 'x') + R"(","size":1}]})";
    serve(big);
    EXPECT_TRUE(WiredProbe::ollamaModels(2.0, server.baseURL()).empty());
    test::FakeModelServer::Reply chunked;
    chunked.chunked = true;
    serve(big, chunked);
    EXPECT_TRUE(WiredProbe::ollamaModels(2.0, server.baseURL()).empty());
    test::RawReplyServer unframed("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + big);
    EXPECT_TRUE(WiredProbe::ollamaModels(2.0, unframed.baseURL()).empty());
    // Just at the cap still reads.
    const std::string padded = R"({"models":[{"name":"a","size":1}]})";
    serve(padded + std::string(WiredProbe::maxReplyBytes - padded.size(), ' '));
    EXPECT_EQ(WiredProbe::ollamaModels(2.0, server.baseURL()).size(), 1u);
    chunked.body.clear();
    serve(padded + std::string(WiredProbe::maxReplyBytes - padded.size(), ' '), chunked);
    EXPECT_EQ(WiredProbe::ollamaModels(2.0, server.baseURL()).size(), 1u);
}

TEST_F(WiredProbeTest, ASlowServerIsGivenUpOnInTime) {
    test::FakeModelServer::Reply slow;
    slow.delaySeconds = 3;
    serve(R"({"models":[{"name":"a","size":1}]})", slow);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(WiredProbe::ollamaModels(0.2, server.baseURL()).empty());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
}

TEST(WiredProbeExchange, AServerThatTricklesIsCutAtTheOverallLimit) {
    // Each byte comes well within the 0.2 s of silence allowed, but the whole reply would take 5 s; the
    // exchange gives up at 0.2 + 1 s.
    test::RawReplyServer trickling("HTTP/1.1 200 OK\r\nX-Padding: " + std::string(40, 'x') + "\r\n\r\n");
    trickling.setTrickle(0.08);
    WiredProbe::Request request;
    request.path = "api/ps";
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(WiredProbe::syncRequest(request, 0.2, trickling.baseURL()), std::nullopt);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GT(took, std::chrono::milliseconds(1100));
    EXPECT_LT(took, std::chrono::milliseconds(3000));
}

TEST(WiredProbeExchange, NoServerAndForeignAddressesGiveNothing) {
    WiredProbe::Request request;
    request.path = "api/ps";
    // A loopback port nobody listens on: bind one, learn its number, close it.
    int port;
    {
        test::FakeModelServer gone;
        port = gone.port();
    }
    EXPECT_EQ(WiredProbe::syncRequest(request, 0.5, "http://127.0.0.1:" + std::to_string(port) + "/"), std::nullopt);
    for (const char* base : {"https://127.0.0.1:11434/", "http://localhost:11434/", "http://10.0.0.1:11434/",
                             "http://127.0.0.1:0/", "http://127.0.0.1:99999/", "127.0.0.1:11434", ""}) {
        EXPECT_EQ(WiredProbe::syncRequest(request, 0.5, base), std::nullopt) << base;
    }
}

// ---- Unloading --------------------------------------------------------------------------------------------

TEST_F(WiredProbeTest, UnloadPostsTheModelWithKeepAliveZero) {
    test::FakeModelServer::Reply ok;
    ok.body = R"({"model":"llama3:8b","done":true})";
    server.setReply("/api/generate", ok);
    EXPECT_TRUE(WiredProbe::unloadOllamaModel("llama3:8b", server.baseURL()));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/api/generate");
    EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
    EXPECT_EQ(requests[0].body, R"({"model":"llama3:8b","keep_alive":0})");

    test::FakeModelServer::Reply missing;
    missing.status = 404;
    missing.body = "model not found";
    server.setReply("/api/generate", missing);
    EXPECT_FALSE(WiredProbe::unloadOllamaModel("llama3:8b", server.baseURL()));
    // A name that needs escaping stays one JSON string.
    server.setReply("/api/generate", test::FakeModelServer::Reply{});
    EXPECT_TRUE(WiredProbe::unloadOllamaModel("a\"b\\c", server.baseURL()));
    EXPECT_EQ(server.requests().back().body, R"({"model":"a\"b\\c","keep_alive":0})");
}

// ---- Sources among the census's processes ------------------------------------------------------------------

CensusProcess process(int32_t pid, int32_t ppid, std::string path) {
    return CensusProcess(pid, ppid, 501, std::move(path), std::nullopt);
}

TEST_F(WiredProbeTest, WithoutAnOllamaProcessTheServerIsNeverAsked) {
    serve(R"({"models":[{"name":"a","size":1}]})");
    processes.add(20, "/usr/local/bin/llama-server", 2 * GiB);
    const auto sources =
        WiredProbe::sources({process(10, 1, "/usr/bin/ollamafied"), process(20, 1, "/usr/local/bin/llama-server")},
                            server.baseURL());
    EXPECT_TRUE(server.requests().empty());
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_EQ(sources[0].kind, WiredSource::Kind::modelRunner);
    EXPECT_EQ(sources[0].name, "llama-server");
    EXPECT_EQ(sources[0].runtime, "llama.cpp");
    EXPECT_EQ(sources[0].bytes, 2 * GiB);
    EXPECT_EQ(sources[0].pid, std::optional<int32_t>(20));
}

TEST_F(WiredProbeTest, ARunnerBesideTheServerAndOneUnderIt) {
    serve(R"({"models":[{"name":"llama3:8b","size":8589934592,"size_vram":5368709120}]})");
    processes.add(30, "/usr/local/bin/llama-server", 2 * GiB);  // child of the server
    processes.add(40, "/opt/lms/lms", 6 * GiB);                  // beside it
    const std::vector<CensusProcess> list = {process(10, 1, "/Applications/Ollama.App/Contents/Resources/Ollama"),
                                             process(30, 10, "/usr/local/bin/llama-server"),
                                             process(40, 1, "/opt/lms/lms")};
    const auto sources = WiredProbe::sources(list, server.baseURL());
    EXPECT_EQ(server.requests().size(), 1u);
    ASSERT_EQ(sources.size(), 2u);
    // The model sorts by its GPU figure (5 GiB), so the 6 GiB runner comes first.
    EXPECT_EQ(sources[0].name, "lms");
    EXPECT_EQ(sources[0].runtime, "LM Studio");
    EXPECT_EQ(sources[1].name, "llama3:8b");

    // Without the GPU figure the model's 8 GiB sorts first.
    serve(R"({"models":[{"name":"llama3:8b","size":8589934592}]})");
    const auto again = WiredProbe::sources(list, server.baseURL());
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0].name, "llama3:8b");
    EXPECT_EQ(again[1].name, "lms");
}

TEST_F(WiredProbeTest, RunnerThresholdNamesAndAServerThatIsDown) {
    processes.add(1, "/sbin/init");
    processes.add(50, "/usr/bin/llama-cli", GiB);               // exactly 1 GiB: kept
    processes.add(51, "/usr/bin/koboldcpp", GiB - 1);           // just below: left out
    processes.add(52, "/usr/bin/Llama-server", 4 * GiB);        // letter case differs: no runner
    processes.add(53, "/usr/bin/jan");                          // footprint unreadable
    processes.add(54, "/opt/LM Studio", 3 * GiB);
    std::vector<CensusProcess> list;
    for (int32_t pid : {50, 51, 52, 53, 54}) list.push_back(process(pid, 1, processes.process(pid)->path.value()));
    list.push_back(process(60, 1, "/usr/bin/ollama"));  // a server process, but nothing answers
    test::FakeModelServer::Reply down;
    down.status = 503;
    serve("", down);
    const auto sources = WiredProbe::sources(list, server.baseURL());
    ASSERT_EQ(sources.size(), 2u);
    EXPECT_EQ(sources[0].name, "LM Studio");
    EXPECT_EQ(sources[0].bytes, 3 * GiB);
    EXPECT_EQ(sources[1].name, "llama-cli");
    EXPECT_EQ(sources[1].bytes, GiB);
}

TEST_F(WiredProbeTest, ARunnerIsSizedByWhatItHoldsNotOnlyItsAnonymousMemory) {
    struct Case {
        std::optional<uint64_t> footprint, locked, resident, expected;
    };
    const Case cases[] = {
        {GiB / 8, GiB + GiB / 4, GiB + GiB / 2, GiB + GiB / 2},  // weights mapped from a file, locked and resident
        {GiB / 8, 2 * GiB, GiB, 2 * GiB},                        // locked beyond what is resident now
        {3 * GiB, GiB, GiB, 3 * GiB},                            // anonymous memory is the largest
        {std::nullopt, std::nullopt, 2 * GiB, 2 * GiB},          // only the resident size is readable
        {GiB / 8, 0, GiB / 4, std::nullopt},                     // small everywhere: no source
    };
    int32_t pid = 70;
    for (const auto& c : cases) {
        test::FakeProcess runner;
        runner.pid = ++pid;
        runner.path = "/usr/bin/llama-server";
        runner.footprintBytes = c.footprint;
        runner.lockedBytes = c.locked;
        runner.residentBytes = c.resident;
        processes.add(runner);
        const auto sources = WiredProbe::sources({process(pid, 1, "/usr/bin/llama-server")}, server.baseURL());
        if (!c.expected) {
            EXPECT_TRUE(sources.empty()) << pid;
            continue;
        }
        ASSERT_EQ(sources.size(), 1u) << pid;
        EXPECT_EQ(sources[0].bytes, *c.expected) << pid;
    }
}

}  // namespace
}  // namespace vornell

/*
 * Checks a notifier that posts desktop notifications over the D-Bus session bus. The argument
 * tests run without any bus. Timing tests point the bus address at a socket nobody listens on, or
 * at one that never answers. The remaining tests run a private dbus-daemon with a fake
 * notification service that can refuse calls or hold back its replies. `post` gives the service's
 * id when the notification is shown and nothing otherwise. `send` returns the answer's state
 * together with a pending handle for answers that arrive late. Each test sets
 * DBUS_SESSION_BUS_ADDRESS only for its own scope.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "Platform/Notifier.hpp"
#include "support/PrivateSessionBus.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/TemporaryFolder.hpp"

namespace vornell {
namespace {

using Arguments = SessionBusNotifier::NotifyArguments;
using test::ScopedEnvironment;

// From the cases: a true sound flag adds a sound-name hint, and a false one adds suppress-sound.
// The body has <, > and & escaped while quotes stay as they are. No id is replaced, there are no
// actions, and the expiry is -1.
TEST(SessionBusNotifierTest, ArgumentsCarryTheSoundHintAndShowTheBodyLiterally) {
    struct Case {
        DesktopNotification notification;
        std::string body;
        std::vector<Arguments::Hint> hints;
    };
    const std::vector<Case> cases = {
        {{"Memory pressure is high", "Firefox is using 2.0 GB.", true},
         "Firefox is using 2.0 GB.",
         {{"sound-name", std::string("message-new-instant")}}},
        {{"Memory pressure is high", "Firefox is using 2.0 GB.", false},
         "Firefox is using 2.0 GB.",
         {{"suppress-sound", true}}},
        // A process may name itself anything; servers that read body markup must show it as text.
        {{"Process using a lot of CPU", "<b>x</b> & <a href=\"y\">", false},
         "&lt;b&gt;x&lt;/b&gt; &amp; &lt;a href=\"y\"&gt;",
         {{"suppress-sound", true}}},
    };
    for (const Case& c : cases) {
        const Arguments call = SessionBusNotifier::arguments(c.notification);
        EXPECT_EQ(call.appName, "Vornell");
        EXPECT_EQ(call.replacesID, 0u);
        EXPECT_EQ(call.summary, c.notification.title);
        EXPECT_EQ(call.body, c.body);
        EXPECT_TRUE(call.actions.empty());
        EXPECT_EQ(call.hints, c.hints);
        EXPECT_EQ(call.expireTimeout, -1);
    }
}

// The connect is refused at once because nothing is bound at the path, so the failure must come
// well under half a second rather than after a timeout.
TEST(SessionBusNotifierTest, NoSessionBusIsNotShownAtOnce) {
    test::TemporaryFolder folder;
    ScopedEnvironment environment("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (folder / "nobody-listens").string());
    SessionBusNotifier notifier;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(notifier.post({"title", "body", true}), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
}

TEST(SessionBusNotifierTest, ASilentBusCostsNoMoreThanTheTimeOut) {
    // A socket that takes connections and never says a word, not even the handshake.
    test::TemporaryFolder folder;
    const std::string path = (folder / "silent").string();
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed and the copy leaves the last byte alone, so the path stays
    // terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ScopedEnvironment environment("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + path);

    SessionBusNotifier notifier;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(notifier.post({"title", "body", false}), std::nullopt);
    const auto took = std::chrono::steady_clock::now() - started;
    // With nobody answering, the default notifier waits close to a second before giving up: at
    // least 0.9 s and under 2.5 s.
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::milliseconds(2500));
    // A call that never got past the handshake never reached a service: nothing can show it later.
    const Notifier::Sent sent = SessionBusNotifier(100'000).send({"title", "body", false});
    // The answer is final despite the constructor argument, and no handle is returned.
    EXPECT_EQ(sent.answer.state, PostAnswer::State::notShown);
    EXPECT_FALSE(sent.pending);
    ::close(listener);
}

TEST(SessionBusNotifierTest, ShownOnlyWhenTheServiceAcceptsIt) {
    test::PrivateSessionBus bus;
    // Skipped rather than failed where no daemon can be started.
    if (!bus.ready()) GTEST_SKIP() << "dbus-daemon is not installed (Debian package dbus)";
    ScopedEnvironment environment("DBUS_SESSION_BUS_ADDRESS", bus.address());
    SessionBusNotifier notifier;

    // A bus without a notification service.
    EXPECT_EQ(notifier.post({"title", "body", true}), std::nullopt);

    test::NotificationService service(bus);
    ASSERT_TRUE(service.ready());
    // The fake service numbers the notifications it accepts from 1 in order.
    EXPECT_EQ(notifier.post({"Possible memory leak", "Editor grew from 1.0 GB to 3.0 GB in 5 hours.", true}), 1u);
    EXPECT_EQ(notifier.post({"Memory pressure is high", "a < b", false}), 2u);
    // A refused call still reaches the service and is recorded, which makes three calls below.
    service.refuse(true);
    EXPECT_EQ(notifier.post({"title", "body", true}), std::nullopt);

    const std::vector<test::NotificationService::Call> calls = service.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].appName, "Vornell");
    EXPECT_EQ(calls[0].summary, "Possible memory leak");
    EXPECT_EQ(calls[0].body, "Editor grew from 1.0 GB to 3.0 GB in 5 hours.");
    EXPECT_EQ(calls[0].hints, (std::map<std::string, test::NotificationService::Hint>{
                                  {"sound-name", std::string("message-new-instant")}}));
    EXPECT_EQ(calls[0].expireTimeout, -1);
    // Escaping happens before the call goes on the bus, so the service receives the escaped text.
    EXPECT_EQ(calls[1].body, "a &lt; b");
    EXPECT_EQ(calls[1].hints, (std::map<std::string, test::NotificationService::Hint>{{"suppress-sound", true}}));
}

TEST(SessionBusNotifierTest, APostAnsweredLateStaysPendingUntilTheAnswerComes) {
    test::PrivateSessionBus bus;
    if (!bus.ready()) GTEST_SKIP() << "dbus-daemon is not installed (Debian package dbus)";
    ScopedEnvironment environment("DBUS_SESSION_BUS_ADDRESS", bus.address());
    test::NotificationService service(bus);
    ASSERT_TRUE(service.ready());
    SessionBusNotifier notifier(100'000);
    struct Case {
        bool refuse;
        PostAnswer answer;
    };
    const std::vector<Case> cases = {
        {false, PostAnswer{PostAnswer::State::shown, 1}},
        {true, PostAnswer{PostAnswer::State::notShown, 0}},
    };
    for (const Case& c : cases) {
        // Holding delays the service's reply, so `send` returns while the answer is still pending.
        service.hold(true);
        service.refuse(c.refuse);
        const Notifier::Sent sent = notifier.send({"title", "body", false});
        ASSERT_EQ(sent.answer.state, PostAnswer::State::pending);
        ASSERT_TRUE(sent.pending);
        // `look` reports the current state without waiting.
        EXPECT_EQ(sent.pending->look().state, PostAnswer::State::pending);
        service.hold(false);
        PostAnswer answer = sent.pending->wait();
        // A single wait may end before the reply arrives, so it is retried up to 50 times.
        for (int attempt = 0; attempt < 50 && answer.state == PostAnswer::State::pending; ++attempt) {
            answer = sent.pending->wait();
        }
        // A refused call settles as not shown with id 0. An accepted one is shown with the
        // service's id.
        EXPECT_EQ(answer, c.answer) << c.refuse;
        EXPECT_EQ(sent.pending->look(), c.answer) << c.refuse;  // kept once it came
    }
    EXPECT_EQ(service.calls().size(), 2u);
    // `post` lets an unanswered call go: nothing is shown as far as it knows.
    service.hold(true);
    service.refuse(false);
    // `post` does not wait for a held reply and reports nothing shown.
    EXPECT_EQ(notifier.post({"title", "body", false}), std::nullopt);
}

}  // namespace
}  // namespace vornell

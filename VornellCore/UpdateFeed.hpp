#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "Platform/MainBundle.hpp"
#include "Platform/UserDefaults.hpp"

namespace vornell {

// Whether the update configuration (a feed address and a public signing key) is usable. Downloads nothing.
struct UpdateFeed {
    static constexpr const char* feedInfoKey = "VornellFeedURL";
    static constexpr const char* feedDefaultsKey = "VornellFeedURL";
    static constexpr const char* publicKeyInfoKey = "SUPublicEDKey";

    class Status {
    public:
        struct Ready {
            std::string feed;  // the parsed feed address
            friend bool operator==(const Ready&, const Ready&) = default;
        };
        struct InvalidFeed {
            std::string text;  // the feed text that was tried
            friend bool operator==(const InvalidFeed&, const InvalidFeed&) = default;
        };
        struct MissingFeed {
            friend bool operator==(const MissingFeed&, const MissingFeed&) = default;
        };
        struct MissingKey {
            friend bool operator==(const MissingKey&, const MissingKey&) = default;
        };
        using Value = std::variant<Ready, InvalidFeed, MissingFeed, MissingKey>;

        Status(Value value) : value_(std::move(value)) {}
        static Status ready(std::string feed) { return Status(Ready{std::move(feed)}); }
        static Status invalidFeed(std::string text) { return Status(InvalidFeed{std::move(text)}); }
        static Status missingFeed() { return Status(MissingFeed{}); }
        static Status missingKey() { return Status(MissingKey{}); }

        const Value& value() const { return value_; }
        bool isReady() const { return std::holds_alternative<Ready>(value_); }
        // "ready", "invalidFeed", "missingFeed" or "missingKey".
        std::string_view name() const;

        friend bool operator==(const Status&, const Status&) = default;

    private:
        Value value_;
    };

    static Status status(MainBundle& bundle, UserDefaults& defaults);
    static Status status(const std::optional<InfoDictionary>& info, const std::optional<std::string>& override_);
    static bool isValidPublicKey(const std::optional<std::string>& value);

    // A configured text trimmed of white space; a value that begins with "$(" (an unexpanded build
    // variable) counts as empty.
    static std::string normalized(std::string_view text);
    // A feed text as it may be shown in a shared report, whatever it holds: everything before its last "@"
    // is replaced but a known scheme at its start ("https://<redacted>@host/feed"), so no user name or
    // password in it shows, and so is every value of the query and the fragment that follow, since an
    // access token there is a password too ("https://host/feed?token=<redacted>#<redacted>"): the keys
    // stay, a field without "=" is hidden whole.
    static std::string displayText(std::string_view text);
};

}  // namespace vornell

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
    // A feed text as it may be shown in a shared report, whatever it holds: no user name or password in
    // it shows ("https://<redacted>@host/feed"), nor any value of its query or fragment, since an access
    // token there is a password too ("https://host/feed?token=<redacted>#<redacted>"): the keys stay, a
    // field without "=" is hidden whole. A user name and password are looked for before the query and the
    // fragment, in the authority or, for a password that holds a "/", up to the last "@" before them; an
    // "@" in the query or the fragment is part of a value, hidden with it.
    static std::string displayText(std::string_view text);
};

}  // namespace vornell

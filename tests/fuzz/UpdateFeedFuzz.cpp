#include <algorithm>
#include <cctype>
#include <vector>

#include "VornellCore/UpdateFeed.hpp"
#include "FuzzSupport.hpp"

// The update configuration as it is read: the feed from the user's defaults or the information dictionary,
// and the signing key beside it. The input is the feed text, then after a line holding only "--" the key.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vornell;
    const std::string_view input = fuzz::bytes(data, size);
    const size_t split = input.find("\n--\n");
    const std::string feed(input.substr(0, split));
    const std::string key = split == std::string_view::npos ? "dGhpcyBpcyBhIDMyLWJ5dGUgc2lnbmluZyBrZXkhIQ==" : std::string(input.substr(split + 4));

    const InfoDictionary info = {{UpdateFeed::feedInfoKey, feed}, {UpdateFeed::publicKeyInfoKey, key}};
    const UpdateFeed::Status fromInfo = UpdateFeed::status(info, std::nullopt);
    const UpdateFeed::Status fromDefaults = UpdateFeed::status(InfoDictionary{{UpdateFeed::publicKeyInfoKey, key}}, feed);
    fuzz::require(fromInfo == fromDefaults, "the feed reads the same from either place");
    (void)UpdateFeed::status(info, std::string("https://updates.example.com/appcast.xml"));
    (void)UpdateFeed::isValidPublicKey(key);

    const std::string normalized = UpdateFeed::normalized(feed);
    fuzz::require(UpdateFeed::normalized(normalized) == normalized, "normalizing twice changes nothing");
    if (const auto* ready = std::get_if<UpdateFeed::Status::Ready>(&fromInfo.value())) {
        fuzz::require(ready->feed == normalized, "a ready feed is the configured text");
        std::string scheme = ready->feed.substr(0, 8);
        std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
        fuzz::require(scheme == "https://", "only https");
        for (const char c : ready->feed) {
            fuzz::require(static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7f,
                          "no white space or control character in a ready feed");
        }
    }
    if (const auto* invalid = std::get_if<UpdateFeed::Status::InvalidFeed>(&fromInfo.value())) {
        fuzz::require(invalid->text == normalized && !invalid->text.empty(), "an invalid feed names what was tried");
        (void)UpdateFeed::displayText(invalid->text);
    }
    (void)UpdateFeed::displayText(feed);
    // A token added to the query or the fragment of whatever the text is never shows, nor any part of it
    // when it holds an "@" (an address as a value, or a token that happens to hold one).
    for (const std::string_view token : {"Tq7zTOKENzq7T", "Tq7z@TOKEN@zq7T", "@Tq7zTOKEN", "Tq7zTOKEN@"}) {
        std::vector<std::string_view> parts;
        for (std::string_view rest = token; !rest.empty();) {
            const size_t at = rest.find('@');
            if (at != 0) parts.push_back(rest.substr(0, at));
            rest.remove_prefix(at == std::string_view::npos ? rest.size() : at + 1);
        }
        if (std::any_of(parts.begin(), parts.end(), [&](std::string_view part) {
                return feed.find(part) != std::string::npos;
            })) {
            continue;
        }
        for (const char* key : {"?token=", "#access_token=", "?x&token=", "#x=?;token=", "?email="}) {
            const std::string shown = UpdateFeed::displayText(feed + key + std::string(token));
            for (const std::string_view part : parts) {
                fuzz::require(shown.find(part) == std::string::npos, "no value of the query or the fragment shows");
            }
        }
    }
    return 0;
}

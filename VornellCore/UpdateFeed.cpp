#include "VornellCore/UpdateFeed.hpp"

#include <glib.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "VornellCore/Text.hpp"

namespace vornell {
namespace {

std::optional<std::string> textValue(const std::optional<InfoDictionary>& info, const char* key) {
    if (!info) return std::nullopt;
    const auto found = info->find(key);
    if (found == info->end()) return std::nullopt;
    if (const auto* text = std::get_if<std::string>(&found->second)) return *text;
    return std::nullopt;
}

struct UriFree {
    void operator()(GUri* uri) const { g_uri_unref(uri); }
};

// An https address with a host, as the URL parser reads it; absent when the text is not such an address.
std::optional<std::string> httpsAddress(const std::string& text) {
    // Characters no address may hold unencoded; the parser below lets some of them through.
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7f || std::string_view("\"<>\\^`{|}").find(c) != std::string_view::npos) {
            return std::nullopt;
        }
    }
    GError* error = nullptr;
    std::unique_ptr<GUri, UriFree> uri(g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, &error));
    if (error) g_error_free(error);
    if (!uri) return std::nullopt;
    const char* scheme = g_uri_get_scheme(uri.get());
    const char* host = g_uri_get_host(uri.get());
    if (!scheme || !host || !*host) return std::nullopt;
    std::string lowered(scheme);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lowered != "https") return std::nullopt;
    return text;
}

// Standard Base64 and nothing else: the alphabet, a length that is a multiple of four, and at most two
// padding characters, only at the end.
bool isStrictBase64(std::string_view text) {
    if (text.empty() || text.size() % 4 != 0) return false;
    size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    for (size_t i = 0; i < text.size() - padding; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (!std::isalnum(c) && c != '+' && c != '/') return false;
    }
    return true;
}

}  // namespace

std::string_view UpdateFeed::Status::name() const {
    switch (value_.index()) {
    case 0: return "ready";
    case 1: return "invalidFeed";
    case 2: return "missingFeed";
    default: return "missingKey";
    }
}

std::string UpdateFeed::normalized(std::string_view text) {
    std::string trimmed = Text::trimmingWhitespace(text);
    if (trimmed.starts_with("$(")) return {};
    return trimmed;
}

bool UpdateFeed::isValidPublicKey(const std::optional<std::string>& value) {
    if (!value) return false;
    const std::string key = normalized(*value);
    if (!isStrictBase64(key)) return false;
    gsize length = 0;
    guchar* decoded = g_base64_decode(key.c_str(), &length);
    g_free(decoded);
    return length == 32;
}

UpdateFeed::Status UpdateFeed::status(const std::optional<InfoDictionary>& info,
                                      const std::optional<std::string>& override_) {
    std::optional<std::string> feed;
    for (const auto& candidate : {override_, textValue(info, feedInfoKey)}) {
        if (!candidate) continue;
        std::string text = normalized(*candidate);
        if (!text.empty()) {
            feed = std::move(text);
            break;
        }
    }
    if (!feed) return Status::missingFeed();
    const auto address = httpsAddress(*feed);
    if (!address) return Status::invalidFeed(*feed);
    if (!isValidPublicKey(textValue(info, publicKeyInfoKey))) return Status::missingKey();
    return Status::ready(*address);
}

UpdateFeed::Status UpdateFeed::status(MainBundle& bundle, UserDefaults& defaults) {
    return status(bundle.infoDictionary(), defaults.string(feedDefaultsKey));
}

namespace {

// The query or fragment `part` with every value hidden: each field between "&" and ";" keeps what stands
// before its first "=" and shows "<redacted>" for the rest; a field without "=" may be a token on its own
// and is hidden whole. Empty fields stay empty.
std::string withoutValues(std::string_view part) {
    std::string shown;
    while (true) {
        const size_t end = std::min(part.find('&'), part.find(';'));
        const std::string_view field = part.substr(0, end);
        if (!field.empty()) {
            const size_t equals = field.find('=');
            shown += equals == std::string_view::npos ? std::string("<redacted>")
                                                       : std::string(field.substr(0, equals + 1)) + "<redacted>";
        }
        if (end == std::string_view::npos) return shown;
        shown += part[end];
        part.remove_prefix(end + 1);
    }
}

// `text` with the values of its query and fragment hidden. The fragment begins at the first "#" and holds
// whatever follows, a "?" too; the query begins at the first "?" before it. A "%" escape is not decoded:
// an encoded "=" or "&" leaves more of the text hidden, never less.
std::string withoutQueryValues(std::string_view text) {
    const size_t hash = text.find('#');
    const size_t question = text.substr(0, hash).find('?');
    std::string shown(text.substr(0, std::min(question, hash)));
    if (question != std::string_view::npos) {
        shown += '?';
        shown += withoutValues(text.substr(question + 1, hash == std::string_view::npos ? hash : hash - question - 1));
    }
    if (hash != std::string_view::npos) shown += '#' + withoutValues(text.substr(hash + 1));
    return shown;
}

}  // namespace

std::string UpdateFeed::displayText(std::string_view text) {
    // A password may hold "/", "?", "#" and "@" unencoded, and a text that is no usable address has no
    // authority to go by, so whatever stands before the last "@" may be a user name or password: it is all
    // hidden but a scheme the text starts with (a name before a ":" is only taken for a scheme when it is
    // one, since "alice:secret@host" names a user). Without an "@" nothing reads as credentials. What
    // follows is shown without the values of its query and fragment, where feeds carry access tokens.
    const size_t at = text.rfind('@');
    if (at == std::string_view::npos) return withoutQueryValues(text);
    size_t kept = 0;
    if (const size_t colon = text.find(':'); colon < at) {
        std::string scheme(text.substr(0, colon));
        std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        static constexpr std::string_view schemes[] = {"https", "http", "feed",  "ftp",
                                                       "ftps",  "sftp", "file", "mailto"};
        if (std::find(std::begin(schemes), std::end(schemes), scheme) != std::end(schemes)) {
            kept = colon + 1;
            while (kept < at && text[kept] == '/') ++kept;
        }
    }
    return std::string(text.substr(0, kept)) + "<redacted>@" + withoutQueryValues(text.substr(at + 1));
}

}  // namespace vornell

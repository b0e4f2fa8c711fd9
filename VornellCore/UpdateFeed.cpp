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
// and is hidden whole, and so is the first field when `part` begins inside one. Empty fields stay empty.
std::string withoutValues(std::string_view part, bool insideField = false) {
    std::string shown;
    while (true) {
        const size_t end = std::min(part.find('&'), part.find(';'));
        const std::string_view field = part.substr(0, end);
        if (!field.empty()) {
            const size_t equals = insideField ? std::string_view::npos : field.find('=');
            shown += equals == std::string_view::npos ? std::string("<redacted>")
                                                       : std::string(field.substr(0, equals + 1)) + "<redacted>";
        }
        if (end == std::string_view::npos) return shown;
        shown += part[end];
        part.remove_prefix(end + 1);
        insideField = false;
    }
}

enum class Part { beforeQuery, query, fragment };

// `text` with the values of its query and fragment hidden; `start` is the part the text begins in. The
// fragment begins at the first "#" and holds whatever follows, a "?" too; the query begins at the first
// "?" before it. A "%" escape is not decoded: an encoded "=" or "&" leaves more of the text hidden, never
// less.
std::string withoutQueryValues(std::string_view text, Part start = Part::beforeQuery) {
    if (start == Part::fragment) return withoutValues(text, true);
    const size_t hash = text.find('#');
    std::string shown;
    if (start == Part::query) {
        shown = withoutValues(text.substr(0, hash), true);
    } else {
        const size_t question = text.substr(0, hash).find('?');
        shown = text.substr(0, std::min(question, hash));
        if (question != std::string_view::npos) {
            shown += '?';
            const size_t end = hash == std::string_view::npos ? hash : hash - question - 1;
            shown += withoutValues(text.substr(question + 1, end));
        }
    }
    if (hash != std::string_view::npos) shown += '#' + withoutValues(text.substr(hash + 1));
    return shown;
}

// The length of the known scheme, its ":" and the slashes after it that `text` starts with; 0 when it
// starts with none. A name before a ":" is only taken for a scheme when it is one, since
// "alice:secret@host" names a user.
size_t schemeLength(std::string_view text) {
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) return 0;
    std::string scheme(text.substr(0, colon));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    static constexpr std::string_view schemes[] = {"https", "http", "feed", "ftp", "ftps", "sftp", "file", "mailto"};
    if (std::find(std::begin(schemes), std::end(schemes), scheme) == std::end(schemes)) return 0;
    size_t length = colon + 1;
    while (length < text.size() && text[length] == '/') ++length;
    return length;
}

// Whether `authority` can only be a host: a name of the characters a host may hold, or an address in
// brackets, without a port. Nothing in it could be a user name and the start of a password. An empty one
// holds nothing either.
bool isHostAlone(std::string_view authority) {
    const auto all = [](std::string_view text, std::string_view others) {
        return std::all_of(text.begin(), text.end(), [others](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || others.find(c) != std::string_view::npos;
        });
    };
    if (authority.size() >= 2 && authority.front() == '[' && authority.back() == ']') {
        return all(authority.substr(1, authority.size() - 2), ":.");
    }
    return all(authority, "-._~%!$&'()*+,;=");
}

}  // namespace

std::string UpdateFeed::displayText(std::string_view text) {
    // The authority runs from the scheme's slashes to the first "/", "?" or "#", and a user name and
    // password end at its last "@". A password may hold "/", "?", "#" and "@" unencoded, though, and a text
    // that is no usable address has no authority to go by: an "@" in what reads as the path may end a
    // password too, so all before the last "@" ahead of the query and the fragment is hidden. Without an "@"
    // there nothing reads as credentials. An "@" in the query or the fragment is only part of a value, which
    // is hidden like every value there (feeds carry access tokens in them), unless what reads as the
    // authority could be a user name and the start of a password that holds a "?" or "#" ("alice:s3?cr@host"):
    // then all before that "@" is hidden too, and what follows it is hidden as the rest of a value.
    const size_t kept = schemeLength(text);
    const std::string_view rest = text.substr(kept);
    const std::string shown(text.substr(0, kept));
    const size_t lastAt = rest.rfind('@');
    const size_t queryStart = rest.find_first_of("?#");
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (lastAt != std::string_view::npos && queryStart != std::string_view::npos && lastAt > queryStart &&
        authority.find('@') == std::string_view::npos && !isHostAlone(authority)) {
        const bool inFragment = rest.substr(0, lastAt).find('#') != std::string_view::npos;
        return shown + "<redacted>@" +
               withoutQueryValues(rest.substr(lastAt + 1), inFragment ? Part::fragment : Part::query);
    }
    const size_t userEnd = rest.substr(0, queryStart).rfind('@');
    if (userEnd == std::string_view::npos) return shown + withoutQueryValues(rest);
    return shown + "<redacted>@" + withoutQueryValues(rest.substr(userEnd + 1));
}

}  // namespace vornell

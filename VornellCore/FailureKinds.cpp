/*
 * Maps raw errors into the few failure kinds the user is told about, and gives each kind a stable
 * text name. Any exception first becomes a PlatformError with a domain, a code and possibly a
 * wrapped error. SaveFailure::classify checks that error, then the error it wraps, against fixed
 * domain-and-code rules. PurgeFailure::classify reads the helper's exit status and, failing that,
 * its lowercased output text. fromRawValue searches the kinds through rawValue, so a name
 * round-trips only for kinds listed in both.
 */
#include "VornellCore/FailureKinds.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include <utf8proc.h>

namespace vornell {
namespace {

// Both standard categories carry errno values, so a std::system_error from either one is reported
// in the POSIX domain with the same code; any other category keeps its own name as the domain.
bool isPOSIXCategory(const std::error_category& category) {
    return category == std::generic_category() || category == std::system_category();
}

// One error without the one it wraps; absent when none of the rules applies to it.
std::optional<SaveFailure> saveFailureOf(const PlatformError& error) {
    // Each rule needs both the domain and the code to match, because the same number means
    // different things in different domains: POSIX 13 is noPermission, while Cocoa 13 matches
    // nothing here and ends in nullopt.
    const bool cocoa = error.domain() == PlatformError::cocoaDomain;
    const bool posix = error.domain() == PlatformError::posixDomain;
    const int64_t code = error.code();
    if (cocoa && code == 640) return SaveFailure::diskFull;  // out of space on write
    if (posix && code == 28) return SaveFailure::diskFull;   // ENOSPC
    if (cocoa && code == 513) return SaveFailure::noPermission;  // write not permitted
    if (posix && (code == 13 || code == 1 || code == 30)) return SaveFailure::noPermission;  // EACCES, EPERM, EROFS
    if (cocoa && code == 642) return SaveFailure::noPermission;  // read-only volume
    return std::nullopt;
}

// How the helper's output begins when the purge command could not be started.
constexpr std::string_view startFailurePrefix = "purge başlatılamadı";

// Lowercases every character (simple Unicode mapping); bytes that are no valid UTF-8 pass unchanged.
std::string lowercased(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    // utf8proc works on unsigned bytes; the cast only changes the view of the same buffer.
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    utf8proc_ssize_t offset = 0;
    const auto size = static_cast<utf8proc_ssize_t>(text.size());
    while (offset < size) {
        utf8proc_int32_t codepoint = 0;
        const utf8proc_ssize_t length = utf8proc_iterate(bytes + offset, size - offset, &codepoint);
        // A length of zero or less means no valid code point starts at this offset. Copying the
        // one byte and advancing by one keeps the loop moving: a stray 0xFF byte is copied as is,
        // and decoding resumes at the next byte.
        if (length <= 0) {
            result.push_back(text[static_cast<size_t>(offset)]);
            ++offset;
            continue;
        }
        utf8proc_uint8_t encoded[4];
        // A lowercased code point can take a different number of bytes than the original, so the
        // reserve above is only a hint and the result is appended rather than edited in place.
        const utf8proc_ssize_t written = utf8proc_encode_char(utf8proc_tolower(codepoint), encoded);
        result.append(reinterpret_cast<const char*>(encoded), static_cast<size_t>(written));
        offset += length;
    }
    return result;
}

}  // namespace

// ---- PlatformError --------------------------------------------------------------------------------

PlatformError::PlatformError(std::string domain, int64_t code, const std::string& description,
                             std::shared_ptr<const PlatformError> underlying)
    : std::runtime_error(description), domain_(std::move(domain)), code_(code), underlying_(std::move(underlying)) {}

PlatformError PlatformError::from(const std::exception& error) {
    // An error that is already a PlatformError is returned as a copy, with its domain, code and
    // wrapped error unchanged.
    if (const auto* platform = dynamic_cast<const PlatformError*>(&error)) return *platform;

    std::shared_ptr<const PlatformError> underlying;
    // An exception thrown with std::throw_with_nested has its nested exception converted
    // recursively through the exception_ptr overload. The underlying chain can therefore be deeper
    // than one level, even though SaveFailure::classify looks at only one.
    if (const auto* nested = dynamic_cast<const std::nested_exception*>(&error); nested && nested->nested_ptr()) {
        underlying = std::make_shared<const PlatformError>(from(nested->nested_ptr()));
    }
    if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
        const std::error_code& code = system->code();
        // std::filesystem::filesystem_error derives from std::system_error, so file-system errors
        // land here as well.
        std::string domain = isPOSIXCategory(code.category()) ? std::string(posixDomain) : code.category().name();
        return PlatformError(std::move(domain), code.value(), error.what(), std::move(underlying));
    }
    // For any other exception only the message survives. Code 0 in vornellDomain matches no save
    // rule by itself.
    return PlatformError(std::string(vornellDomain), 0, error.what(), std::move(underlying));
}

PlatformError PlatformError::from(const std::exception_ptr& error) {
    // Rethrowing is the only way to see what an exception_ptr holds. A null pointer, or a thrown
    // value not derived from std::exception, ends as a vornellDomain "unknown error" with no
    // underlying error.
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& thrown) {
            return from(thrown);
        } catch (...) {
        }
    }
    return PlatformError(std::string(vornellDomain), 0, "unknown error");
}

// ---- SaveFailure ----------------------------------------------------------------------------------

SaveFailure SaveFailure::classify(const PlatformError& error) {
    // The outer error wins, and its wrapped error is consulted only when the outer one matches no
    // rule; deeper errors are never inspected. For example, a vornellDomain error wrapping POSIX
    // 28 classifies as diskFull.
    if (auto failure = saveFailureOf(error)) return *failure;
    if (error.underlying()) {
        if (auto failure = saveFailureOf(*error.underlying())) return *failure;
    }
    return other;
}

SaveFailure SaveFailure::classify(const std::exception& error) { return classify(PlatformError::from(error)); }

SaveFailure SaveFailure::classify(const std::exception_ptr& error) { return classify(PlatformError::from(error)); }

std::string_view rawValue(SaveFailure failure) {
    switch (failure.kind()) {
        case SaveFailure::diskFull: return "diskFull";
        case SaveFailure::noPermission: return "noPermission";
        case SaveFailure::other: return "other";
    }
    // Reached only if kind_ holds a value outside the enum.
    return "other";
}

template <>
std::optional<SaveFailure> fromRawValue<SaveFailure>(std::string_view text) {
    // Tries the name of each kind in turn, so an unknown or differently cased text yields nullopt.
    for (SaveFailure failure : {SaveFailure::diskFull, SaveFailure::noPermission, SaveFailure::other}) {
        if (rawValue(failure) == text) return failure;
    }
    return std::nullopt;
}

// ---- PurgeFailure ---------------------------------------------------------------------------------

PurgeFailure PurgeFailure::classify(int32_t status, std::string_view output) {
    // Status -2 is checked first, and any status above zero is a command failure without looking
    // at the output. Zero and other negative statuses fall through to the text checks.
    if (status == -2) return tooSoon;
    if (status > 0) return commandFailed;
    // Lowercasing first lets "Timeout", "TIMEOUT" and "timeout" all match the same fragment.
    const std::string text = lowercased(output);
    const auto contains = [&text](std::string_view fragment) { return text.find(fragment) != std::string::npos; };
    // The helper's own "could not start" text comes first: the start error it quotes may well mention an
    // interruption or a connection, and that says nothing about reaching the helper.
    if (text.starts_with(startFailurePrefix)) return commandFailed;
    // Order matters: output that mentions both a timeout and a connection is timedOut, not
    // helperUnreachable.
    if (contains("timeout")) return timedOut;
    // "invalidat" is a stem, so it matches both "invalidated" and "invalidation".
    if (contains("connection") || contains("proxy") || contains("invalidat") || contains("interrupt")) {
        return helperUnreachable;
    }
    // The start-failure phrase found anywhere other than the start still means a command failure,
    // but only after the timeout and reachability checks have had their turn.
    if (contains("başlatılamadı")) return commandFailed;
    if (contains("launch")) return commandFailed;
    // classify never returns registrationFailed.
    return unknown;
}

std::string_view rawValue(PurgeFailure failure) {
    switch (failure.kind()) {
        case PurgeFailure::tooSoon: return "tooSoon";
        case PurgeFailure::timedOut: return "timedOut";
        case PurgeFailure::helperUnreachable: return "helperUnreachable";
        case PurgeFailure::registrationFailed: return "registrationFailed";
        case PurgeFailure::commandFailed: return "commandFailed";
        case PurgeFailure::unknown: return "unknown";
    }
    return "unknown";
}

template <>
std::optional<PurgeFailure> fromRawValue<PurgeFailure>(std::string_view text) {
    // The list must name every Kind for each rawValue to be found again by fromRawValue.
    static constexpr std::array<PurgeFailure::Kind, 6> all = {
        PurgeFailure::tooSoon,       PurgeFailure::timedOut,      PurgeFailure::helperUnreachable,
        PurgeFailure::registrationFailed, PurgeFailure::commandFailed, PurgeFailure::unknown};
    for (PurgeFailure failure : all) {
        if (rawValue(failure) == text) return failure;
    }
    return std::nullopt;
}

}  // namespace vornell

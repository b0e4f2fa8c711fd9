#pragma once
#include <cstdint>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "VornellCore/JSON.hpp"

namespace vornell {

// An error in the platform's own form: a domain, a code and, one level down, the error it wraps.
// Errors of the file system and the C library (`std::system_error`, `std::filesystem::filesystem_error`)
// live in the POSIX domain with their errno value as the code; `from` turns any error into this form.
class PlatformError : public std::runtime_error {
public:
    static constexpr std::string_view cocoaDomain = "NSCocoaErrorDomain";
    static constexpr std::string_view posixDomain = "NSPOSIXErrorDomain";
    // Errors that carry no platform code of their own (encoding failures and the like).
    static constexpr std::string_view vornellDomain = "VornellErrorDomain";

    PlatformError(std::string domain, int64_t code, const std::string& description,
                  std::shared_ptr<const PlatformError> underlying = nullptr);

    const std::string& domain() const { return domain_; }
    int64_t code() const { return code_; }
    // The wrapped error, when there is one.
    const std::shared_ptr<const PlatformError>& underlying() const { return underlying_; }

    // The platform form of any error. A `std::system_error` of the generic or system category is a POSIX
    // error; of another category, an error of the domain named after the category. An error thrown with
    // `std::throw_with_nested` wraps the nested one. Anything else is a `vornellDomain` error.
    static PlatformError from(const std::exception& error);
    static PlatformError from(const std::exception_ptr& error);

private:
    std::string domain_;
    int64_t code_;
    std::shared_ptr<const PlatformError> underlying_;
};

// Why a file write failed, in the few kinds the user is told about. Compared and hashed by kind.
class SaveFailure {
public:
    enum Kind { diskFull, noPermission, other };

    constexpr SaveFailure(Kind kind) : kind_(kind) {}  // NOLINT: a kind is a failure
    constexpr Kind kind() const { return kind_; }
    constexpr bool operator==(const SaveFailure&) const = default;

    // The kind of a failed write. The error decides first, then the error it wraps (that one level only).
    static SaveFailure classify(const PlatformError& error);
    static SaveFailure classify(const std::exception& error);
    static SaveFailure classify(const std::exception_ptr& error);

private:
    Kind kind_;
};

std::string_view rawValue(SaveFailure failure);
template <>
std::optional<SaveFailure> fromRawValue<SaveFailure>(std::string_view text);

// Why a purge failed, in the few kinds the user is told about. Compared and hashed by kind.
class PurgeFailure {
public:
    enum Kind { tooSoon, timedOut, helperUnreachable, registrationFailed, commandFailed, unknown };

    constexpr PurgeFailure(Kind kind) : kind_(kind) {}  // NOLINT: a kind is a failure
    constexpr Kind kind() const { return kind_; }
    constexpr bool operator==(const PurgeFailure&) const = default;

    // The kind of a purge from the helper's status number and output text.
    static PurgeFailure classify(int32_t status, std::string_view output);

    // The kind of a purge record; an absent record is `unknown`. `Record` is any record with `status`
    // and `output` members, so the purge log's record plugs in without this header knowing it.
    template <class Record>
    static PurgeFailure classify(const std::optional<Record>& record) {
        if (!record) return unknown;
        return classify(static_cast<int32_t>(record->status), std::string_view(record->output));
    }

private:
    Kind kind_;
};

std::string_view rawValue(PurgeFailure failure);
template <>
std::optional<PurgeFailure> fromRawValue<PurgeFailure>(std::string_view text);

}  // namespace vornell

template <>
struct std::hash<vornell::SaveFailure> {
    std::size_t operator()(vornell::SaveFailure failure) const noexcept {
        return std::hash<int>()(static_cast<int>(failure.kind()));
    }
};
template <>
struct std::hash<vornell::PurgeFailure> {
    std::size_t operator()(vornell::PurgeFailure failure) const noexcept {
        return std::hash<int>()(static_cast<int>(failure.kind()));
    }
};

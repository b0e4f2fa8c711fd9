/*
 * Tests how purge results and save errors are sorted into failure kinds, and how those kinds turn
 * into text and back. Purge cases pair a status and an output text with the expected PurgeFailure.
 * Save cases build chains of PlatformError from a domain, a code and an optional underlying error.
 * Each chain is classified directly, after being thrown and caught as std::exception, as
 * std::system_error or filesystem_error, and through exception_ptr, including nested exceptions.
 * Round-trip tests fix the exact, case-sensitive raw names of every kind and show that the enums
 * can be hashed.
 */
#include "VornellCore/FailureKinds.hpp"

#include <cerrno>
#include <filesystem>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <system_error>
#include <unordered_set>

#include <gtest/gtest.h>

namespace vornell {
namespace {

// Turns an error into the shared, immutable underlying link that the helpers below attach to an
// outer error, so chains of any depth can be built inline.
std::shared_ptr<const PlatformError> wrap(PlatformError error) {
    return std::make_shared<const PlatformError>(std::move(error));
}

// Builds an error in the cocoa domain. The message is always "cocoa", so cases differ only by code
// and underlying error. The posix helper below does the same for the POSIX domain.
PlatformError cocoa(int64_t code, std::shared_ptr<const PlatformError> underlying = nullptr) {
    return PlatformError(std::string(PlatformError::cocoaDomain), code, "cocoa", std::move(underlying));
}
PlatformError posix(int64_t code, std::shared_ptr<const PlatformError> underlying = nullptr) {
    return PlatformError(std::string(PlatformError::posixDomain), code, "posix", std::move(underlying));
}

// ---- PurgeFailure ---------------------------------------------------------------------------------

struct PurgeCase {
    // In the cases below, -2 gives tooSoon whatever the text, and a positive status gives
    // commandFailed. -1 leaves the decision to the output text. 0 and -3 give unknown.
    int32_t status;
    std::string output;
    PurgeFailure expected;
};

// GoogleTest finds this overload through argument-dependent lookup and uses it to name a parameter
// in failure messages instead of dumping its bytes.
void PrintTo(const PurgeCase& c, std::ostream* out) {
    *out << "status " << c.status << ", output \"" << c.output << "\" -> " << rawValue(c.expected);
}

class PurgeFailureClassify : public testing::TestWithParam<PurgeCase> {};

// Raw values are compared rather than enum values, so a failure prints readable kind names.
TEST_P(PurgeFailureClassify, FirstMatchingRuleDecides) {
    const PurgeCase& c = GetParam();
    EXPECT_EQ(rawValue(PurgeFailure::classify(c.status, c.output)), rawValue(c.expected))
        << "status " << c.status << " output \"" << c.output << "\"";
}

// The -1 rows fix the order of the text rules. A launch-failure text wins even when it also says
// "timeout" or "Interrupted", so {-1, "…başlatılamadı: Connection timeout"} is commandFailed.
// "timeout" is checked before connection words, so "timeout while the connection was open" is
// timedOut. Matching ignores case: "PROXY" and "LAUNCH" still match.
INSTANTIATE_TEST_SUITE_P(
    Rules, PurgeFailureClassify,
    testing::Values(PurgeCase{-2, "rate limited", PurgeFailure::tooSoon},
                    PurgeCase{-2, "timeout", PurgeFailure::tooSoon},  // the status wins over any text
                    PurgeCase{3, "timeout", PurgeFailure::commandFailed},
                    PurgeCase{1, "", PurgeFailure::commandFailed},
                    PurgeCase{-1, "Operation Timeout after 180s", PurgeFailure::timedOut},
                    PurgeCase{-1, "timeout while the connection was open", PurgeFailure::timedOut},
                    PurgeCase{-1, "Connection interrupted", PurgeFailure::helperUnreachable},
                    PurgeCase{-1, "remote PROXY failed", PurgeFailure::helperUnreachable},
                    PurgeCase{-1, "connection invalidated", PurgeFailure::helperUnreachable},
                    PurgeCase{-1, "invalidation of the link", PurgeFailure::helperUnreachable},
                    PurgeCase{-1, "Interrupted by peer", PurgeFailure::helperUnreachable},
                    PurgeCase{-1, "purge başlatılamadı: No such file", PurgeFailure::commandFailed},
                    PurgeCase{-1, "purge başlatılamadı: Interrupted system call", PurgeFailure::commandFailed},
                    PurgeCase{-1, "purge başlatılamadı: Connection timeout", PurgeFailure::commandFailed},
                    PurgeCase{-1, "could not LAUNCH purge", PurgeFailure::commandFailed},
                    PurgeCase{0, "", PurgeFailure::unknown},
                    PurgeCase{0, "all fine", PurgeFailure::unknown},
                    PurgeCase{-1, "something else", PurgeFailure::unknown},
                    PurgeCase{-3, "", PurgeFailure::unknown}));

// Any record with `status` and `output` members can be classified through an optional. An empty
// optional gives unknown, and a present one is classified like its two fields.
struct FakeRecord {
    int32_t status;
    std::string output;
};

TEST(PurgeFailure, RecordIsClassifiedByItsStatusAndOutput) {
    EXPECT_EQ(PurgeFailure::classify(std::optional<FakeRecord>()), PurgeFailure::unknown);
    EXPECT_EQ(PurgeFailure::classify(std::optional<FakeRecord>(FakeRecord{-2, ""})), PurgeFailure::tooSoon);
    EXPECT_EQ(PurgeFailure::classify(std::optional<FakeRecord>(FakeRecord{-1, "connection"})),
              PurgeFailure::helperUnreachable);
}

// Crosses 7 statuses with 10 texts, including texts that spell out a registration failure. No pair
// produces registrationFailed, so that kind must come from somewhere other than classify.
TEST(PurgeFailure, NoInputGivesRegistrationFailed) {
    std::unordered_set<PurgeFailure> produced;
    for (int32_t status : {-3, -2, -1, 0, 1, 2, 255}) {
        for (const char* output : {"", "timeout", "connection", "proxy", "invalidated", "interrupt", "launch",
                                   "başlatılamadı", "registration failed", "REGISTRATIONFAILED"}) {
            produced.insert(PurgeFailure::classify(status, output));
        }
    }
    EXPECT_FALSE(produced.contains(PurgeFailure::registrationFailed));
    // The five reachable kinds are tooSoon, timedOut, helperUnreachable, commandFailed and
    // unknown.
    EXPECT_EQ(produced.size(), 5u);  // every other kind is reachable
}

TEST(PurgeFailure, RawValuesRoundTripExactly) {
    const std::pair<PurgeFailure, const char*> cases[] = {
        {PurgeFailure::tooSoon, "tooSoon"},
        {PurgeFailure::timedOut, "timedOut"},
        {PurgeFailure::helperUnreachable, "helperUnreachable"},
        {PurgeFailure::registrationFailed, "registrationFailed"},
        {PurgeFailure::commandFailed, "commandFailed"},
        {PurgeFailure::unknown, "unknown"},
    };
    // Each kind's raw value is exactly its case name, and parsing that name gives the kind back.
    for (const auto& [failure, text] : cases) {
        EXPECT_EQ(rawValue(failure), text);
        EXPECT_EQ(fromRawValue<PurgeFailure>(text), failure);
    }
    // Parsing is case-exact: a different capitalisation or an empty string gives nullopt instead
    // of a close match.
    EXPECT_EQ(fromRawValue<PurgeFailure>("TimedOut"), std::nullopt);
    EXPECT_EQ(fromRawValue<PurgeFailure>("timedout"), std::nullopt);
    EXPECT_EQ(fromRawValue<PurgeFailure>(""), std::nullopt);
}

// ---- SaveFailure ----------------------------------------------------------------------------------

struct SaveCase {
    // Printed by PrintTo and appended to failures, so each row can be told apart.
    const char* name;
    PlatformError error;
    SaveFailure expected;
};

void PrintTo(const SaveCase& c, std::ostream* out) { *out << c.name << " -> " << rawValue(c.expected); }

class SaveFailureClassify : public testing::TestWithParam<SaveCase> {};

TEST_P(SaveFailureClassify, ErrorThenItsUnderlyingError) {
    const SaveCase& c = GetParam();
    // The same error must classify the same way when it arrives as a generic exception, as checked
    // below.
    EXPECT_EQ(rawValue(SaveFailure::classify(c.error)), rawValue(c.expected)) << c.name;
    // Thrown and caught as any error, the platform form survives.
    try {
        // A copy of the PlatformError is thrown and caught only as std::exception. The kind must
        // still come out the same, so classify(const std::exception&) has to recover the platform
        // domain and code from a base reference.
        throw c.error;
    } catch (const std::exception& error) {
        EXPECT_EQ(rawValue(SaveFailure::classify(error)), rawValue(c.expected)) << c.name;
    }
}

// A domain that neither the cocoa nor the POSIX rules know; any code in it classifies as other.
const std::string otherDomain = "SomeOtherDomain";

// The outer error decides first; only when it gives other is its direct underlying error
// classified. For example, cocoa(513, posix 28) stays noPermission and cocoa(512, posix 28)
// becomes diskFull. The lookup goes one level only, so posix 28 under two cocoa 512 layers is
// other. Domains are compared byte for byte, and a code counts only in its own domain.
INSTANTIATE_TEST_SUITE_P(
    Rules, SaveFailureClassify,
    testing::Values(
        SaveCase{"cocoa 640", cocoa(640), SaveFailure::diskFull},
        SaveCase{"posix 28", posix(28), SaveFailure::diskFull},
        SaveCase{"cocoa 513", cocoa(513), SaveFailure::noPermission},
        SaveCase{"posix 13", posix(13), SaveFailure::noPermission},
        SaveCase{"posix 1", posix(1), SaveFailure::noPermission},
        SaveCase{"posix 30", posix(30), SaveFailure::noPermission},
        SaveCase{"cocoa 642", cocoa(642), SaveFailure::noPermission},
        SaveCase{"posix 2", posix(2), SaveFailure::other},
        SaveCase{"cocoa 28 is not posix 28", cocoa(28), SaveFailure::other},
        SaveCase{"posix 640 is not cocoa 640", posix(640), SaveFailure::other},
        SaveCase{"other domain 640", PlatformError(otherDomain, 640, "x"), SaveFailure::other},
        SaveCase{"domain compared exactly", PlatformError("nscocoaerrordomain", 640, "x"), SaveFailure::other},
        SaveCase{"outer 513 decides over inner 28", cocoa(513, wrap(posix(28))), SaveFailure::noPermission},
        SaveCase{"outer 512, inner 28", cocoa(512, wrap(posix(28))), SaveFailure::diskFull},
        SaveCase{"outer 512, inner 30", cocoa(512, wrap(posix(30))), SaveFailure::noPermission},
        SaveCase{"outer 512, inner 2", cocoa(512, wrap(posix(2))), SaveFailure::other},
        SaveCase{"two levels down is not looked at", cocoa(512, wrap(cocoa(512, wrap(posix(28))))),
                 SaveFailure::other}));

// Errors from the generic and the system category both count as POSIX errors. A code from another
// category (here the future category) is never read as a POSIX code, even when the number happens
// to match.
TEST(SaveFailure, SystemErrorsAreInThePOSIXDomain) {
    const struct {
        std::error_code code;
        SaveFailure expected;
    } cases[] = {
        {{ENOSPC, std::generic_category()}, SaveFailure::diskFull},
        {{ENOSPC, std::system_category()}, SaveFailure::diskFull},
        {{EACCES, std::generic_category()}, SaveFailure::noPermission},
        {{EPERM, std::system_category()}, SaveFailure::noPermission},
        {{EROFS, std::generic_category()}, SaveFailure::noPermission},
        {{ENOENT, std::generic_category()}, SaveFailure::other},
        {{ENOTDIR, std::generic_category()}, SaveFailure::other},
        // Another category's 28 is no disk-full error.
        {{static_cast<int>(std::future_errc::broken_promise), std::future_category()}, SaveFailure::other},
    };
    for (const auto& c : cases) {
        // Each code is checked three ways: as a system_error, as a filesystem_error, and as that
        // filesystem_error behind an exception_ptr.
        const std::system_error system(c.code, "write");
        EXPECT_EQ(SaveFailure::classify(system), c.expected) << c.code.message();
        const std::filesystem::filesystem_error fileSystem("create_directories", "/x", c.code);
        EXPECT_EQ(SaveFailure::classify(fileSystem), c.expected) << c.code.message();
        EXPECT_EQ(SaveFailure::classify(std::make_exception_ptr(fileSystem)), c.expected) << c.code.message();
    }
}

TEST(SaveFailure, PlatformFormOfOrdinaryErrors) {
    // PlatformError::from keeps the POSIX code of a system_error and gives it no underlying error.
    const PlatformError posixForm =
        PlatformError::from(std::system_error(std::error_code(ENOSPC, std::generic_category()), "write"));
    EXPECT_EQ(posixForm.domain(), PlatformError::posixDomain);
    EXPECT_EQ(posixForm.code(), ENOSPC);
    EXPECT_EQ(posixForm.underlying(), nullptr);

    // An exception without a platform code goes to the program's own domain and keeps its what()
    // text.
    const PlatformError other = PlatformError::from(std::runtime_error("bad"));
    EXPECT_EQ(other.domain(), PlatformError::vornellDomain);
    EXPECT_STREQ(other.what(), "bad");

    // An exception_ptr holding a non-exception value, or holding nothing, gives other instead of
    // throwing.
    EXPECT_EQ(SaveFailure::classify(std::make_exception_ptr(42)), SaveFailure::other);
    EXPECT_EQ(SaveFailure::classify(std::exception_ptr()), SaveFailure::other);
}

TEST(SaveFailure, NestedExceptionIsTheUnderlyingError) {
    // Throws a system_error, then wraps it with std::throw_with_nested in a runtime_error that
    // carries no code. It returns the outer exception, so classify has to reach the nested one as
    // the underlying error.
    const auto thrownWithin = [](std::error_code inner) {
        try {
            try {
                throw std::system_error(inner, "rename");
            } catch (...) {
                std::throw_with_nested(std::runtime_error("could not save"));
            }
        } catch (...) {
            return std::current_exception();
        }
        return std::exception_ptr();
    };
    // The outer "could not save" error alone would be other; the kind comes from the nested rename
    // error.
    EXPECT_EQ(SaveFailure::classify(thrownWithin({ENOSPC, std::generic_category()})), SaveFailure::diskFull);
    EXPECT_EQ(SaveFailure::classify(thrownWithin({EROFS, std::generic_category()})), SaveFailure::noPermission);
    EXPECT_EQ(SaveFailure::classify(thrownWithin({ENOENT, std::generic_category()})), SaveFailure::other);
}

// Besides the round trip, the set below shows that std::hash is defined for SaveFailure and that
// equal kinds collapse.
TEST(SaveFailure, RawValuesRoundTripAndHashByKind) {
    const std::pair<SaveFailure, const char*> cases[] = {
        {SaveFailure::diskFull, "diskFull"},
        {SaveFailure::noPermission, "noPermission"},
        {SaveFailure::other, "other"},
    };
    for (const auto& [failure, text] : cases) {
        EXPECT_EQ(rawValue(failure), text);
        EXPECT_EQ(fromRawValue<SaveFailure>(text), failure);
    }
    EXPECT_EQ(fromRawValue<SaveFailure>("DiskFull"), std::nullopt);
    EXPECT_EQ(fromRawValue<SaveFailure>("full"), std::nullopt);

    // Two diskFull entries plus other leave two elements.
    const std::unordered_set<SaveFailure> kinds = {SaveFailure::diskFull, SaveFailure::diskFull, SaveFailure::other};
    EXPECT_EQ(kinds.size(), 2u);
}

}  // namespace
}  // namespace vornell

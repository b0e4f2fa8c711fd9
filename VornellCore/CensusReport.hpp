#pragma once
#include <cstdint>
#include <string>

#include "VornellCore/MenuContent.hpp"
#include "VornellCore/ProcessCensus.hpp"

namespace vornell {

// The Turkish text of one census for people: a summary line, one block per clone cluster, the wired-memory
// block when there is one, and the measuring time. Stateless.
struct CensusTextReport {
    static std::string render(const ProcessCensusReport& report, const Locale& locale);

    // ---- Number texts (public for their tests) ----

    // An integer with thousands grouped the locale's way ("1.000" where the decimal separator is a comma,
    // "1,000" elsewhere).
    static std::string count(int64_t value, const Locale& locale);
    // The separator that groups thousands for a locale: the locale's own.
    static std::string groupingSeparator(const Locale& locale);
    // printf "%+.0f" with the locale's decimal separator.
    static std::string signedWhole(double value, const Locale& locale);
    // printf "%.2f" with the locale's decimal separator.
    static std::string twoDecimals(double value, const Locale& locale);
};

}  // namespace vornell

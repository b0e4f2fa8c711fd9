#pragma once
#include <string>

#include "VornellCore/MenuContent.hpp"
#include "VornellCore/SwapBreakdown.hpp"

namespace vornell {

// The swap breakdown as Turkish text for a terminal: the machine's swap figures, the swap-in rate with a
// verdict, the measured total, then each group with its largest processes and its advice.
struct SwapTextReport {
    // The whole text; byte amounts use the locale's decimal separator.
    static std::string render(const SwapOverview& overview, const Locale& locale);
    static std::string kindName(SwapKind kind);
    static std::string processLabel(const SwapProcess& process);
    static std::string adviceText(const SwapGroup& group);
};

}  // namespace vornell

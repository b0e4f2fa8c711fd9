#pragma once
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "VornellCore/MenuContent.hpp"
#include "VornellCore/ProcessCensus.hpp"
#include "VornellCore/SwapBreakdown.hpp"

namespace vornell {

// The one thing the head of the menu points the user at, chosen from the menu model, the latest census
// and the latest swap overview. Pure values; not written to JSON.
class BoardAttention {
public:
    struct Clones {
        CloneCluster cluster;
        bool operator==(const Clones&) const = default;
    };
    struct SwapWarning {
        SwapDiskWarning warning;
        bool operator==(const SwapWarning&) const = default;
    };
    struct SwapHeavy {
        double bytesPerMinute = 0;
        bool operator==(const SwapHeavy&) const = default;
    };
    struct Wired {
        WiredBreakdown breakdown;
        bool operator==(const Wired&) const = default;
    };
    struct ManyProcesses {
        int64_t count = 0;
        bool operator==(const ManyProcesses&) const = default;
    };
    struct Leak {
        LeakFinding finding;
        bool operator==(const Leak&) const = default;
    };
    struct HighCPU {
        RunawayFinding finding;
        bool operator==(const HighCPU&) const = default;
    };
    struct NoAccessibility {
        bool operator==(const NoAccessibility&) const = default;
    };
    using Value = std::variant<Clones, SwapWarning, SwapHeavy, Wired, ManyProcesses, Leak, HighCPU, NoAccessibility>;

    BoardAttention(Value value) : value_(std::move(value)) {}
    static BoardAttention clones(CloneCluster cluster) { return BoardAttention(Clones{std::move(cluster)}); }
    static BoardAttention swapWarning(SwapDiskWarning warning) { return BoardAttention(SwapWarning{std::move(warning)}); }
    static BoardAttention swapHeavy(double bytesPerMinute) { return BoardAttention(SwapHeavy{bytesPerMinute}); }
    static BoardAttention wired(WiredBreakdown breakdown) { return BoardAttention(Wired{std::move(breakdown)}); }
    static BoardAttention manyProcesses(int64_t count) { return BoardAttention(ManyProcesses{count}); }
    static BoardAttention leak(LeakFinding finding) { return BoardAttention(Leak{std::move(finding)}); }
    static BoardAttention highCPU(RunawayFinding finding) { return BoardAttention(HighCPU{std::move(finding)}); }
    static BoardAttention noAccessibility() { return BoardAttention(NoAccessibility{}); }

    const Value& value() const { return value_; }
    friend bool operator==(const BoardAttention&, const BoardAttention&) = default;

    // Everything that qualifies now, most important first: clones, missing accessibility, a swap warning
    // (or else heavy swapping), large wired memory, many processes (only without clones), the fastest
    // growing leak suspect, the first runaway.
    static std::vector<BoardAttention> all(const MenuContent& content, const std::optional<ProcessCensusReport>& census,
                                           const std::optional<SwapOverview>& swap);
    // The first item of `all`, or absent.
    static std::optional<BoardAttention> pick(const MenuContent& content,
                                              const std::optional<ProcessCensusReport>& census,
                                              const std::optional<SwapOverview>& swap);

private:
    Value value_;
};

}  // namespace vornell

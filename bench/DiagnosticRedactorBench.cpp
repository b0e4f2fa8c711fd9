// The redactor over hostile texts of 100,000, 1,000,000 and 4,000,000 characters. A report line can be as long as an
// app's bundle identifier, a setting or a log message someone else wrote, so every rule must take time in
// proportion to the text: the time per character must stay about the same at both sizes.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "VornellCore/DiagnosticRedactor.hpp"

namespace {

using namespace vornell;

// A redactor with a home outside /home (so that no later rule hides what the home rule misses), a link to
// it, the user's login and full name and the computer's names.
const DiagnosticRedactor& redactor() {
    static const DiagnosticRedactor instance("/srv/people/alice", {"alice", "Alice Example"},
                                             {"workbench.local", "workbench"}, "/mnt/disk/people/alice");
    return instance;
}

// A redactor whose names begin and end with the same letter, which sends PCRE2's search for a caseless
// name's last letter on to the text's end at every place its first letter stands in the other case.
const DiagnosticRedactor& alikeRedactor() {
    static const DiagnosticRedactor instance("/srv/people/nancy", {"Nancy Obrien", "nancy", "bob"}, {"anna"});
    return instance;
}

// `piece` repeated up to `size` bytes.
std::string repeated(std::string_view piece, size_t size) {
    std::string text;
    text.reserve(size);
    while (text.size() < size) text.append(piece.substr(0, size - text.size()));
    return text;
}

// One bundle identifier without an "@": a single run of characters an e-mail address may begin with.
std::string withoutAt(size_t size) { return "com.example." + repeated("ab.c-d_e%f+g", size - 12); }

// Equal stretches of every shape that makes a rule try again and again: a run of address characters, many
// "@", a domain of dots and dashes without a top-level domain, partial homes, names in small letters only
// (whole and partial), a temporary folder that never reaches its second folder and other users' folders.
std::string mixed(size_t size) {
    const std::vector<std::string> shapes = {
        repeated("ab.c-d_e%f+g", size / 8),
        repeated("a@", size / 8),
        "x@" + repeated("a.-b-.", size / 8 - 3) + "1",
        repeated("/srv/people/alic/mnt/disk/people/alic/private/srv/people/alic", size / 8),
        repeated("alice workbench alice exampl workbench.loca ", size / 8),
        "/private/var/folders/" + repeated("xy", size / 8 - 21),
        repeated("/Users/Shared//home//run/user//tmp/user/", size / 8),
        repeated("a.b@c.d.e-f.g@", size - 7 * (size / 8)),
    };
    std::string text;
    for (const std::string& shape : shapes) text += shape;
    return text;
}

void redact(benchmark::State& state, const std::string& text, const DiagnosticRedactor& redactor = ::redactor()) {
    size_t length = 0;
    for (auto _ : state) {
        const std::string redacted = redactor.redact(text);
        length = redacted.size();
        benchmark::DoNotOptimize(redacted.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
    state.counters["characters"] = static_cast<double>(text.size());
    state.counters["redactedLength"] = static_cast<double>(length);
}

void BM_RedactWithoutAt(benchmark::State& state) { redact(state, withoutAt(static_cast<size_t>(state.range(0)))); }
BENCHMARK(BM_RedactWithoutAt)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

void BM_RedactMixed(benchmark::State& state) { redact(state, mixed(static_cast<size_t>(state.range(0)))); }
BENCHMARK(BM_RedactMixed)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// Upper-case hexadecimal: full of "B" and "A", without a small "b" or "a" ("bob", "anna").
void BM_RedactUpperCaseHex(benchmark::State& state) {
    redact(state, repeated("0123456789ABCDEF", static_cast<size_t>(state.range(0))), alikeRedactor());
}
BENCHMARK(BM_RedactUpperCaseHex)->Arg(100'000)->Arg(1'000'000)->Arg(4'000'000)->Unit(benchmark::kMillisecond);

// A short name in mixed case over and over, without a small "n" ("Nancy Obrien").
void BM_RedactNameInOneCase(benchmark::State& state) {
    redact(state, repeated("NaNcY ", static_cast<size_t>(state.range(0))), alikeRedactor());
}
BENCHMARK(BM_RedactNameInOneCase)->Arg(100'000)->Arg(1'000'000)->Arg(4'000'000)->Unit(benchmark::kMillisecond);

// The same length of plain text with each name once, for comparison.
void BM_RedactPlainWithAlikeNames(benchmark::State& state) {
    const std::string names = "Nancy Obrien, nancy, bob, anna: ";
    redact(state, names + repeated("nothing personal: 42 MB for /usr/lib/app-x, ",
                                   static_cast<size_t>(state.range(0)) - names.size()),
           alikeRedactor());
}
BENCHMARK(BM_RedactPlainWithAlikeNames)->Arg(100'000)->Arg(1'000'000)->Arg(4'000'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

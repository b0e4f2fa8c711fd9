#pragma once
#include "VornellCore/JSON.hpp"

namespace vornell {

// The schema-1 state report. Only the parts that are built so far are declared here.
struct Report {
    static constexpr int currentSchema = 1;
    // The per-app record of the whole system; defined beside the live snapshot that alone fills it.
    struct AppEntry;
};

struct ReportBuilder {
    // The writer of every JSON document the command line prints: ISO 8601 times (UTC, whole seconds, "Z"),
    // keys sorted at every level, slashes unescaped; pretty-printed only when asked.
    static JSONEncoder encoder(bool pretty);
    // The reader of such documents: times as ISO 8601 text in the same form.
    static json::DateEncoding decoder() { return json::DateEncoding::iso8601; }
};

}  // namespace vornell

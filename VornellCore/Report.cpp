#include "VornellCore/Report.hpp"

namespace vornell {

JSONEncoder ReportBuilder::encoder(bool pretty) {
    return JSONEncoder{json::DateEncoding::iso8601, json::WriteOptions{.pretty = pretty, .escapeSlashes = false}};
}

}  // namespace vornell

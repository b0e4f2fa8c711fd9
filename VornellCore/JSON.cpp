/*
 * Reads and writes JSON on top of nlohmann's types, with stricter rules than the library's own
 * conversions. Readers check the exact JSON kind and the numeric range, and throw DecodeError on
 * any mismatch. member, optionalMember and the date helpers add key lookup and date decoding on
 * top of the readers. On the writing side, sorted turns an insertion-ordered document into the
 * key-sorted Json type. write serializes either type through writeValue, which owns the layout
 * (two-space pretty indentation, optional escaped slashes) and throws EncodeError for non-finite
 * numbers and for values with no JSON form.
 */
#include "VornellCore/JSON.hpp"

#include <cmath>
#include <limits>

namespace vornell::json {
namespace {

[[noreturn]] void fail(const std::string& what) { throw DecodeError(what); }

// An integral value of any JSON number kind, exactly, or fail: fractions, and doubles beyond
// the exact range, are not integers.
template <class T>
T readInteger(const Json& value) {
    // The parser stores non-negative integers as unsigned, so most whole numbers take this branch.
    // Read as int32_t, 300 passes and 3000000000 fails.
    if (value.is_number_unsigned()) {
        const uint64_t v = value.get<uint64_t>();
        if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) fail("number out of range");
        return static_cast<T>(v);
    }
    if (value.is_number_integer()) {
        const int64_t v = value.get<int64_t>();
        // Unsigned values returned above, so v here is a signed value. For an unsigned T, only the
        // sign and the upper bound need checking.
        if constexpr (std::is_unsigned_v<T>) {
            if (v < 0) fail("negative value in an unsigned field");
            if (static_cast<uint64_t>(v) > std::numeric_limits<T>::max()) fail("number out of range");
        } else {
            if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
                v > static_cast<int64_t>(std::numeric_limits<T>::max())) {
                fail("number out of range");
            }
        }
        return static_cast<T>(v);
    }
    if (value.is_number_float()) {
        const double v = value.get<double>();
        // 3.0 is accepted as 3, while 3.5, NaN and infinity all fail.
        if (!std::isfinite(v) || std::trunc(v) != v) fail("not an integer");
        if constexpr (std::is_unsigned_v<T>) {
            if (v < 0) fail("negative value in an unsigned field");
        }
        // 2^63 and 2^64 are exact doubles; the limits are compared as such.
        if (v < static_cast<double>(std::numeric_limits<T>::min()) ||
            v >= std::ldexp(1.0, std::numeric_limits<T>::digits)) {
            fail("number out of range");
        }
        return static_cast<T>(v);
    }
    // Strings, booleans, null, objects and arrays all end here.
    fail("not a number");
}

void checkFinite(double value) {
    if (!std::isfinite(value)) throw EncodeError("non-finite number");
}

template <class J>
void writeString(std::string& out, const std::string& text, bool escapeSlashes) {
    // nlohmann escapes quotes, backslashes and control characters and replaces invalid UTF-8.
    const std::string quoted = J(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (!escapeSlashes) {
        out += quoted;
        return;
    }
    // Each slash from the text gets a backslash in front of it, so a/b becomes a\/b; quoting adds
    // no slashes of its own.
    for (char c : quoted) {
        if (c == '/') out += '\\';
        out += c;
    }
}

void writeNumber(std::string& out, double value) {
    checkFinite(value);
    // Whole doubles below 2^53 in magnitude, where every integer is exact, print without a
    // fraction or exponent. 42.0 becomes 42, while 0.5 and 1e20 go through nlohmann's dump.
    if (std::trunc(value) == value && std::fabs(value) < 9007199254740992.0) {
        out += std::to_string(static_cast<long long>(value));
        return;
    }
    out += Json(value).dump();
}

template <class J>
void writeValue(std::string& out, const J& value, const WriteOptions& options, int depth) {
    // Pretty output puts each element on its own line, indented two spaces per level; compact
    // output adds no whitespace at all.
    auto newline = [&](int level) {
        if (!options.pretty) return;
        out += '\n';
        out.append(static_cast<size_t>(level) * 2, ' ');
    };
    switch (value.type()) {
        case nlohmann::json::value_t::object: {
            // Empty containers stay on one line even when pretty, with no newline between the
            // brackets.
            if (value.empty()) {
                out += "{}";
                return;
            }
            out += '{';
            bool first = true;
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (!first) out += ',';
                first = false;
                newline(depth + 1);
                writeString<J>(out, it.key(), options.escapeSlashes);
                out += options.pretty ? " : " : ":";
                writeValue(out, it.value(), options, depth + 1);
            }
            newline(depth);
            out += '}';
            return;
        }
        case nlohmann::json::value_t::array: {
            if (value.empty()) {
                out += "[]";
                return;
            }
            out += '[';
            bool first = true;
            for (const auto& element : value) {
                if (!first) out += ',';
                first = false;
                newline(depth + 1);
                writeValue(out, element, options, depth + 1);
            }
            newline(depth);
            out += ']';
            return;
        }
        case nlohmann::json::value_t::string:
            writeString<J>(out, value.template get_ref<const std::string&>(), options.escapeSlashes);
            return;
        case nlohmann::json::value_t::number_float:
            writeNumber(out, value.template get<double>());
            return;
        case nlohmann::json::value_t::binary:
            throw EncodeError("binary values have no JSON form");
        case nlohmann::json::value_t::discarded:
            throw EncodeError("discarded value");
        default:
            // Integers, booleans and null use nlohmann's own text.
            out += value.dump();
            return;
    }
}

}  // namespace

std::optional<Json> parse(std::string_view bytes) {
    // With exceptions turned off, a syntax error or trailing content after the document yields a
    // discarded value instead of a throw.
    Json result = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (result.is_discarded()) return std::nullopt;
    return result;
}

template <>
bool read<bool>(const Json& value) {
    if (!value.is_boolean()) fail("not a boolean");
    return value.get<bool>();
}
template <>
int64_t read<int64_t>(const Json& value) { return readInteger<int64_t>(value); }
template <>
uint64_t read<uint64_t>(const Json& value) { return readInteger<uint64_t>(value); }
template <>
int32_t read<int32_t>(const Json& value) { return readInteger<int32_t>(value); }
template <>
uint32_t read<uint32_t>(const Json& value) { return readInteger<uint32_t>(value); }
template <>
double read<double>(const Json& value) {
    // Any JSON number kind is accepted, so large integers convert to double and can lose precision
    // above 2^53.
    if (!value.is_number()) fail("not a number");
    const double number = value.get<double>();
    if (!std::isfinite(number)) fail("not a finite number");
    return number;
}
template <>
std::string read<std::string>(const Json& value) {
    if (!value.is_string()) fail("not a text");
    return value.get<std::string>();
}

Date readDate(const Json& value, DateEncoding encoding) {
    const auto representable = [](Date date) {
        if (!Date::isRepresentable(date.secondsSince1970())) fail("date out of range");
        return date;
    };
    switch (encoding) {
        // Both seconds encodings reject non-finite values through read<double>, then reject dates
        // that cannot be represented.
        case DateEncoding::secondsSince1970: return representable(Date::fromSecondsSince1970(read<double>(value)));
        case DateEncoding::secondsSince2001: return representable(Date::fromSecondsSince2001(read<double>(value)));
        case DateEncoding::iso8601: {
            // The stored form is the internet date-time with whole seconds; a fraction is another form.
            const std::string text = read<std::string>(value);
            // Text with a fractional second is rejected rather than truncated to whole seconds.
            if (text.find('.') == std::string::npos) {
                if (auto date = Date::fromISO8601(text)) return *date;
            }
            fail("not an ISO 8601 date");
        }
    }
    fail("unknown date encoding");
}

const Json& object(const Json& value) {
    if (!value.is_object()) fail("not an object");
    return value;
}

const Json& array(const Json& value) {
    if (!value.is_array()) fail("not an array");
    return value;
}

const Json& member(const Json& obj, std::string_view key) {
    const Json& o = object(obj);
    auto it = o.find(key);
    if (it == o.end()) fail("missing key \"" + std::string(key) + "\"");
    return *it;
}

const Json* optionalMember(const Json& obj, std::string_view key) {
    const Json& o = object(obj);
    auto it = o.find(key);
    // A key that is present but null counts as absent, so optionalDate treats null and missing
    // alike.
    if (it == o.end() || it->is_null()) return nullptr;
    return &*it;
}

Date requireDate(const Json& obj, std::string_view key, DateEncoding encoding) {
    return readDate(member(obj, key), encoding);
}

std::optional<Date> optionalDate(const Json& obj, std::string_view key, DateEncoding encoding) {
    if (const Json* value = optionalMember(obj, key)) return readDate(*value, encoding);
    return std::nullopt;
}

Json writeDate(Date date, DateEncoding encoding) {
    // The seconds value is checked under every encoding, including iso8601, so a non-finite date
    // never produces text.
    checkFinite(date.secondsSince1970());
    switch (encoding) {
        case DateEncoding::secondsSince1970: return date.secondsSince1970();
        case DateEncoding::secondsSince2001: return date.secondsSince2001();
        case DateEncoding::iso8601: return date.iso8601();
    }
    throw EncodeError("unknown date encoding");
}

Json writeDouble(double value) {
    checkFinite(value);
    return value;
}

// Json keeps object keys sorted, so copying member by member reorders them: {"b":1,"a":2} comes
// out as {"a":2,"b":1}.
Json sorted(const OrderedJson& document) {
    switch (document.type()) {
        case nlohmann::json::value_t::object: {
            Json result = Json::object();
            for (auto it = document.begin(); it != document.end(); ++it) result[it.key()] = sorted(it.value());
            return result;
        }
        case nlohmann::json::value_t::array: {
            Json result = Json::array();
            for (const auto& element : document) result.push_back(sorted(element));
            return result;
        }
        case nlohmann::json::value_t::string: return document.get<std::string>();
        case nlohmann::json::value_t::boolean: return document.get<bool>();
        case nlohmann::json::value_t::number_unsigned: return document.get<uint64_t>();
        case nlohmann::json::value_t::number_integer: return document.get<int64_t>();
        case nlohmann::json::value_t::number_float: return document.get<double>();
        // Null, binary and discarded values all become null, so a binary value never reaches
        // writeValue's error through this path.
        default: return nullptr;
    }
}

// Both overloads share writeValue, so either key order gets the same layout and the same
// finiteness checks.
std::string write(const Json& document, WriteOptions options) {
    std::string out;
    writeValue(out, document, options, 0);
    return out;
}

std::string write(const OrderedJson& document, WriteOptions options) {
    std::string out;
    writeValue(out, document, options, 0);
    return out;
}

}  // namespace vornell::json

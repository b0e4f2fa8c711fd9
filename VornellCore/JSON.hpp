#pragma once
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "VornellCore/Date.hpp"

// The ground rules every state file and document codec follows.
//
// Reading is strict: a required key missing, a wrong type, a fraction where an integer belongs, a negative
// value in an unsigned field, a number out of range or an unknown enumeration text throws `DecodeError`,
// and the codec's caller decides what that does to the whole file. Unknown keys are ignored. An optional
// key that is missing or null reads as absent.
//
// Writing: optionals are omitted when absent (never null); non-finite numbers throw `EncodeError`;
// unsigned 64-bit values stay exact; keys are sorted (`Json`) or kept in field order (`OrderedJson`).
namespace vornell::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

struct DecodeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct EncodeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

enum class DateEncoding {
    secondsSince1970,
    secondsSince2001,  // the platform's default date encoding
    iso8601,           // whole seconds in UTC with "Z"
};

// Parses bytes as JSON; absent on a syntax error. Invalid UTF-8 inside strings is a syntax error.
std::optional<Json> parse(std::string_view bytes);

// ---- Reading values -------------------------------------------------------------------------------

template <class T>
T read(const Json& value);  // bool, int32_t, int64_t, uint32_t, uint64_t, int, double, std::string

template <>
bool read<bool>(const Json& value);
template <>
int64_t read<int64_t>(const Json& value);
template <>
uint64_t read<uint64_t>(const Json& value);
template <>
int32_t read<int32_t>(const Json& value);
template <>
uint32_t read<uint32_t>(const Json& value);
template <>
double read<double>(const Json& value);
template <>
std::string read<std::string>(const Json& value);

// A date in the encoding; DecodeError for one outside the representable span (Date::isRepresentable).
Date readDate(const Json& value, DateEncoding encoding);

// The object itself, or DecodeError when `value` is not an object.
const Json& object(const Json& value);
// The array itself, or DecodeError when `value` is not an array.
const Json& array(const Json& value);

// The member `key` of `object`; DecodeError when it is missing (or `object` is not an object).
const Json& member(const Json& object, std::string_view key);
// The member, or null when missing or null.
const Json* optionalMember(const Json& object, std::string_view key);

template <class T>
T require(const Json& object, std::string_view key) {
    return read<T>(member(object, key));
}

template <class T>
std::optional<T> optional(const Json& object, std::string_view key) {
    if (const Json* value = optionalMember(object, key)) return read<T>(*value);
    return std::nullopt;
}

Date requireDate(const Json& object, std::string_view key, DateEncoding encoding);
std::optional<Date> optionalDate(const Json& object, std::string_view key, DateEncoding encoding);

// Every element of an array, each read with `readElement`; DecodeError when any fails.
template <class T, class F>
std::vector<T> readArray(const Json& value, F readElement) {
    std::vector<T> result;
    const Json& items = array(value);
    result.reserve(items.size());
    for (const Json& item : items) result.push_back(readElement(item));
    return result;
}

// An enumeration stored as its case name: `fromText` returns the case or absent for any other text.
template <class E, class F>
E readEnum(const Json& value, F fromText) {
    const std::string text = read<std::string>(value);
    if (std::optional<E> result = fromText(text)) return *result;
    throw DecodeError("unknown case \"" + text + "\"");
}

// The same document with its keys sorted at every level.
Json sorted(const OrderedJson& document);

// ---- Writing values -------------------------------------------------------------------------------

// A date in the given encoding (a number, or ISO 8601 text). Throws EncodeError for a non-finite date.
Json writeDate(Date date, DateEncoding encoding);
// A double, or EncodeError when it is not finite.
Json writeDouble(double value);

// The items in order, each written by `writeElement`.
template <class T, class F>
OrderedJson writeArray(const std::vector<T>& items, F writeElement) {
    OrderedJson array = OrderedJson::array();
    for (const T& item : items) array.push_back(OrderedJson(writeElement(item)));
    return array;
}

template <class J, class T>
void setOptional(J& object, const char* key, const std::optional<T>& value) {
    if (value) object[key] = *value;
}

struct WriteOptions {
    bool pretty = false;         // two-space indent, one key per line, "key" : value
    bool escapeSlashes = false;  // write "/" as "\/" the way the platform's encoder does by default
};

// Serialises a document. Integral doubles print without a fraction ("3" for 3.0), the way the
// platform's encoder writes them; non-finite numbers throw EncodeError.
std::string write(const Json& document, WriteOptions options = {});
std::string write(const OrderedJson& document, WriteOptions options = {});

}  // namespace vornell::json

namespace vornell {

// Stored enumerations: `rawValue(E)` gives a case's stored text (declared beside each enumeration), and
// `fromRawValue<E>(text)` the case of a text, absent for any other text (specialised beside each enumeration).
template <class E>
std::optional<E> fromRawValue(std::string_view text);

// An encoder configuration: how dates are written and how the document is laid out. Keys are sorted when
// the codec builds a `json::Json`, kept in field order when it builds a `json::OrderedJson`.
struct JSONEncoder {
    json::DateEncoding dateEncoding = json::DateEncoding::secondsSince2001;
    json::WriteOptions options{};

    std::string encode(const json::Json& document) const { return json::write(document, options); }
    std::string encode(const json::OrderedJson& document) const { return json::write(document, options); }

    // ISO 8601 dates, pretty-printed, sorted keys: the encoding of the onboarding record.
    static JSONEncoder vornell();
};

}  // namespace vornell

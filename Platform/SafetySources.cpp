/*
 * Implements the property-list helpers: `PlistNumber` turns its integer-or-real variant into
 * 32-bit, double and exact-integer views, `PlistValue`'s factories each set the kind tag together
 * with the one member of that kind, and `textKeyedRecord` reads a dictionary with text keys as a
 * map. Setting tag and member together keeps the accessors' kind checks and the defaulted
 * comparison in step.
 */
#include "Platform/SafetySources.hpp"

#include <cmath>

namespace vornell {

int32_t PlistNumber::int32Value() const {
    int64_t whole = 0;
    if (const int64_t* integer = std::get_if<int64_t>(&value)) {
        whole = *integer;
    } else {
        // The variant holds a double here, since the integer case was taken above, so this `get`
        // cannot throw.
        const double real = std::get<double>(value);
        // -2^63 and 2^63 are exact doubles; anything outside has no 64-bit value to narrow.
        if (!std::isfinite(real) || real < -9223372036854775808.0 || real >= 9223372036854775808.0) return 0;
        whole = static_cast<int64_t>(std::trunc(real));
    }
    // Narrowing through the unsigned types keeps the low 32 bits without signed overflow:
    // 4294967297 (2^32 + 1) gives 1, and the real -1.7 truncates to -1 and gives -1.
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(whole)));
}

double PlistNumber::doubleValue() const {
    if (const int64_t* integer = std::get_if<int64_t>(&value)) return static_cast<double>(*integer);
    return std::get<double>(value);
}

std::optional<int64_t> PlistNumber::exactInteger() const {
    if (const int64_t* integer = std::get_if<int64_t>(&value)) return *integer;
    const double real = std::get<double>(value);
    // A real with a fraction gives none (3.5), while 3.0 gives 3; the range check that follows
    // keeps the cast defined.
    if (!std::isfinite(real) || std::trunc(real) != real) return std::nullopt;
    if (real < -9223372036854775808.0 || real >= 9223372036854775808.0) return std::nullopt;
    return static_cast<int64_t>(real);
}

PlistValue PlistValue::boolean(bool value) {
    PlistValue result;
    result.kind_ = Kind::boolean;
    result.boolean_ = value;
    return result;
}

PlistValue PlistValue::integer(int64_t value) {
    PlistValue result;
    result.kind_ = Kind::number;
    result.number_ = PlistNumber{value};
    return result;
}

PlistValue PlistValue::real(double value) {
    PlistValue result;
    result.kind_ = Kind::number;
    result.number_ = PlistNumber{value};
    return result;
}

PlistValue PlistValue::text(std::string value) {
    PlistValue result;
    result.kind_ = Kind::text;
    result.text_ = std::move(value);
    return result;
}

PlistValue PlistValue::date(Date value) {
    PlistValue result;
    result.kind_ = Kind::date;
    result.date_ = value;
    return result;
}

PlistValue PlistValue::array(Array value) {
    PlistValue result;
    result.kind_ = Kind::array;
    result.array_ = std::move(value);
    return result;
}

PlistValue PlistValue::dictionary(Dictionary value) {
    PlistValue result;
    result.kind_ = Kind::dictionary;
    result.dictionary_ = std::move(value);
    return result;
}

PlistValue PlistValue::record(const std::vector<std::pair<std::string, PlistValue>>& entries) {
    Dictionary dictionary;
    dictionary.reserve(entries.size());
    // Each key is wrapped as a text value, so `textKeyedRecord` reads the result back whole.
    for (const auto& [key, value] : entries) dictionary.emplace_back(PlistValue::text(key), value);
    return PlistValue::dictionary(std::move(dictionary));
}

std::optional<PlistRecord> textKeyedRecord(const PlistValue& value) {
    const PlistValue::Dictionary* dictionary = value.dictionary();
    if (!dictionary) return std::nullopt;
    PlistRecord record;
    for (const auto& [key, member] : *dictionary) {
        const std::string* name = key.text();
        // One key of another kind rejects the whole dictionary, not just that entry.
        if (!name) return std::nullopt;
        // `emplace` leaves a key already present untouched, which is why a repeated key keeps its
        // first value.
        record.emplace(*name, member);
    }
    return record;
}

}  // namespace vornell

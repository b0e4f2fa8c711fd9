#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "Platform/Platform.hpp"
#include "VornellCore/Date.hpp"

namespace vornell {

// A number as the platform's property lists carry it: an integer or a real, the kind kept, so readers can
// apply the platform's own conversions ("its 32-bit integer value", "as a double").
struct PlistNumber {
    std::variant<int64_t, double> value;

    // The 32-bit integer value the platform's number type gives: integers wrap to their low 32 bits, reals
    // are truncated toward zero first; a real that has no integer value at all (not finite, or beyond the
    // 64-bit range) gives 0.
    int32_t int32Value() const;
    double doubleValue() const;
    // The exact integer, when the number is one (a real only when it has no fraction and fits).
    std::optional<int64_t> exactInteger() const;

    bool operator==(const PlistNumber&) const = default;
};

// One value of a platform dictionary or list, as the power-management, window-server and input-system calls
// hand them over. Each kind stays distinct, so "a key that holds something else" can be represented and
// the readers' fallbacks tested. `other` stands for every kind the readers never accept (data, null, ...).
class PlistValue {
public:
    enum class Kind { other, boolean, number, text, date, array, dictionary };
    using Array = std::vector<PlistValue>;
    // Keys of any kind, in the order the platform lists them.
    using Dictionary = std::vector<std::pair<PlistValue, PlistValue>>;

    PlistValue() = default;
    static PlistValue other() { return PlistValue(); }
    static PlistValue boolean(bool value);
    static PlistValue integer(int64_t value);
    static PlistValue real(double value);
    static PlistValue text(std::string value);
    static PlistValue date(Date value);
    static PlistValue array(Array value);
    static PlistValue dictionary(Dictionary value);
    // A dictionary whose keys are all texts.
    static PlistValue record(const std::vector<std::pair<std::string, PlistValue>>& entries);

    Kind kind() const { return kind_; }
    // The value when it is of that kind; null otherwise.
    const bool* boolean() const { return kind_ == Kind::boolean ? &boolean_ : nullptr; }
    const PlistNumber* number() const { return kind_ == Kind::number ? &number_ : nullptr; }
    const std::string* text() const { return kind_ == Kind::text ? &text_ : nullptr; }
    const Date* date() const { return kind_ == Kind::date ? &date_ : nullptr; }
    const Array* array() const { return kind_ == Kind::array ? &array_ : nullptr; }
    const Dictionary* dictionary() const { return kind_ == Kind::dictionary ? &dictionary_ : nullptr; }

    // Only the member of the value's kind is ever set, so comparing all members compares the values.
    bool operator==(const PlistValue&) const = default;

private:
    // One member per kind rather than a variant: the value nests in itself, and a plain record keeps that
    // simple for every compiler.
    Kind kind_ = Kind::other;
    bool boolean_ = false;
    PlistNumber number_{int64_t{0}};
    std::string text_;
    Date date_;
    Array array_;
    Dictionary dictionary_;
};

// A text-keyed record: a dictionary that reads as a map from texts to values.
using PlistRecord = std::map<std::string, PlistValue>;

// The record of a dictionary whose keys are all texts; absent for any other value (a dictionary with one
// key of another kind does not read as a text-keyed record). A repeated key keeps its first value.
std::optional<PlistRecord> textKeyedRecord(const PlistValue& value);

// The four machine-wide sources that tell whether closing an app would interrupt something: the audio
// system's process objects, the power-management assertions, the input system's idle time and the window
// server's on-screen window list. Each answer is what the platform call hands over, unfiltered.
// Safe from any thread; one pass over the audio objects (the list size, then each object) belongs to
// one caller at a time.
class SafetySources {
public:
    using AudioObjectID = uint32_t;

    virtual ~SafetySources() = default;

    // Audio system object, process-object list property: the data size in bytes; absent when the call fails.
    virtual std::optional<uint32_t> audioProcessObjectListSize() = 0;
    // The process-object list read with a buffer of `byteSize` bytes; absent when the read fails.
    virtual std::optional<std::vector<AudioObjectID>> audioProcessObjectList(uint32_t byteSize) = 0;
    // Per audio process object; absent when the read fails.
    virtual std::optional<int32_t> audioProcessPID(AudioObjectID object) = 0;
    virtual std::optional<uint32_t> audioProcessIsRunningOutput(AudioObjectID object) = 0;
    virtual std::optional<uint32_t> audioProcessIsRunningInput(AudioObjectID object) = 0;
    // The bundle identifier text; absent when the read fails or the reference is null.
    virtual std::optional<std::string> audioProcessBundleID(AudioObjectID object) = 0;

    // Power management: the assertions by process; absent when the call fails or gives no dictionary.
    virtual std::optional<PlistValue> assertionsByProcess() = 0;

    // Input system: the "HIDIdleTime" property of the first HID system service; absent when there is no
    // such service or it has no such property.
    virtual std::optional<PlistValue> hidIdleTime() = 0;

    // Window server: the on-screen window list without desktop elements; absent when there is no list.
    virtual std::optional<PlistValue> onScreenWindowList() = 0;

    static SafetySources& live();
};

}  // namespace vornell

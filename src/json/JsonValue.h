#pragma once
// One class for every JSON value the module reads or writes. Each value
// carries a COM variant type beside its JSON kind, so a number remembers its
// integer width and signedness, single or double precision, or that it is a
// date. Objects keep their members sorted by UTF-16 code unit and, beside
// them, the names in the order they were accessed by name, which the writer
// uses to reproduce the order of a parsed document.
//
// Choices made where the behaviour is ours to decide:
//
// Reading
// - Reals are read in the "C" conventions whatever the process locale (a
//   host thread may have switched it): optional sign, decimal digits with
//   one '.', optional e/E exponent, correctly rounded. Text beyond the
//   double range gives +/-infinity, text below it +/-0, as the runtime's
//   conversion does. Hexadecimal reals and 'd' exponents are not numbers.
// - Integers beyond the signed 64-bit range but inside the unsigned one
//   (9223372036854775808 ... 18446744073709551615, or 0x8000000000000000
//   and above under AllowHexNumbers) are read as VT_UI8 instead of a
//   saturated VT_I8; text beyond both ranges keeps the saturated VT_I8.
// - A comment directly after an unquoted name ("abc/*x*/:1") ends the name
//   exactly as whitespace would: the member "abc" is created, the comment
//   is read, and a ':' is expected after it.
// - The reader works in time linear in the text; its results, messages
//   and positions are those of the character-by-character dialect.
// - The text may belong to the value being filled (its own string, or a
//   member's): it is read into a new value, which then replaces this one.
//
// Writing
// - Reals are formatted without the process locale and never cut short:
//   a value whose fixed text is long (1e308 with "%.*f") is written whole.
//   NaN and the infinities have no JSON form and are written as null.
// - `format` is read as one printf conversion for a double: literal text
//   and "%%" around one "%[flags][width][.precision]conv" with flags from
//   "-+ #0", an optional l or L, and conv one of f F e E g G a A. With
//   ".*" the options' precision is used (a negative one means the default
//   of 6, as printf treats a negative '*' precision); a format with its own
//   precision, or none, uses that (or the default) and ignores the options'
//   precision. Any other format (no conversion, two conversions, '*' width,
//   an integer or string conversion, %n) is replaced by "%.*f". Exponents
//   have at least two digits, as in C. Width and precision are capped at
//   1100, which is past the last significant digit of every double.
//   A real whose decimal expansion is an exact tie at the last written
//   digit rounds away from zero, as the platform's printf does (2.5 with
//   "%.0f" gives 3, 0.0078125 with six decimals 0.007813); %a rounds as
//   the standard conversion does.
// - Control characters U+0000 to U+001F never go out raw: \b \f \n \r \t
//   (raw under MinimalEscapes, which asks for them so) and \u00XX for the
//   others, which no reader rejects (this dialect keeps \u00XX as those six
//   characters). Under UnquotedNames a name holding one is quoted.
// - Undefined values are skipped with their separator in arrays too, so
//   the text stays valid JSON; indentation counts only written entries.
// - Under LocaleDates a date the system's formatter cannot represent is
//   written in the fixed "YYYY-MM-DD hh:mm:ss" form instead.
// - An indentation too large to hold in memory (a huge `level` or
//   `indentWidth`) throws std::length_error.
//
// Values of any depth are read, copied, written and released without
// recursion: a short text of nested brackets cannot exhaust the stack.
#include <wtypes.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "appframe/WideString.h"

namespace json {

// Parse flags.
enum ParseFlag : unsigned {
    AllowUnquotedNames = 0x01,
    AllowHexNumbers = 0x10,
    AllowLeadingZeros = 0x20,
    AllowWhitespaceControls = 0x40,
    AllowSingleQuotes = 0x80,
};

// Write flags.
enum WriteFlag : unsigned {
    UnquotedNames = 0x01,
    LocaleDates = 0x02,
    Indent = 0x04,
    IndentWithSpaces = 0x08,
    MinimalEscapes = 0x40,
    SingleQuotes = 0x80,
    NameOrder = 0x100,
};

enum class JsonKind : int32_t {
    Undefined = -1,
    Null = 0,
    String = 1,
    Number = 2,
    Boolean = 3,
    Object = 4,
    Array = 5,
};

struct JsonParseError {
    int32_t line = 1;
    int32_t column = 1;
    int32_t offset = 0;
    appframe::WideString message;
};

struct JsonWriteOptions {
    int32_t level = 0;
    int32_t indentWidth = 2;
    int32_t precision = 6;
    appframe::WideString format = L"%.*f";
};

// Names compare as sequences of unsigned 16-bit code units; a prefix sorts first.
struct NameLess {
    bool operator()(const appframe::WideString& a, const appframe::WideString& b) const noexcept;
};

class JsonValue {
public:
    using String = appframe::WideString;
    // The form objects are built from; a value keeps its members otherwise.
    using ObjectMap = std::map<String, JsonValue, NameLess>;
    using ArrayVector = std::vector<JsonValue>;

    // One member: its name and its value.
    struct Member;
    class MemberRange;
    class MemberOrder;

    // Contexts and target of one level of an ongoing parse.
    struct ParseFrame {
        int32_t context;
        int32_t state;
        JsonValue* target;
    };

    JsonValue() noexcept;
    JsonValue(const wchar_t* text);  // null gives the empty string
    JsonValue(const String& text);
    JsonValue(String&& text) noexcept;
    JsonValue(const char*) = delete;  // would silently become a boolean
    JsonValue(int32_t number);
    JsonValue(int64_t number);
    JsonValue(uint64_t number);
    JsonValue(double number);
    JsonValue(bool flag);
    explicit JsonValue(const ObjectMap& members);
    explicit JsonValue(const ArrayVector& elements);
    JsonValue(const JsonValue& other);
    JsonValue(JsonValue&& other) noexcept;
    JsonValue& operator=(const JsonValue& other);
    JsonValue& operator=(JsonValue&& other) noexcept;
    ~JsonValue();

    JsonKind kind() const noexcept { return static_cast<JsonKind>(kind_); }
    VARTYPE variantType() const noexcept { return variantType_; }
    bool isUndefined() const noexcept { return kind() == JsonKind::Undefined; }
    bool isNull() const noexcept { return kind() == JsonKind::Null; }
    bool isString() const noexcept { return kind() == JsonKind::String; }
    bool isNumber() const noexcept { return kind() == JsonKind::Number; }
    bool isBoolean() const noexcept { return kind() == JsonKind::Boolean; }
    bool isObject() const noexcept { return kind() == JsonKind::Object; }
    bool isArray() const noexcept { return kind() == JsonKind::Array; }

    // Each setter clears the value first.
    void setString(const String& text);
    void setString(String&& text);
    void setInt8(int8_t number);
    void setUInt8(uint8_t number);
    void setInt16(int16_t number);
    void setUInt16(uint16_t number);
    void setInt32(int32_t number);
    void setUInt32(uint32_t number);
    void setInt64(int64_t number);
    void setUInt64(uint64_t number);
    void setFloat(double number);  // rounded to single precision, kept as double
    void setDouble(double number);
    void setDate(double oleDate);  // VT_DATE: days since 30 December 1899
    void setBoolean(bool flag);
    void makeObject();
    void makeArray();
    void makeString();
    void clear() noexcept;

    // Payload. Each gives 0, false or empty for a value of another kind.
    const String& stringValue() const noexcept;
    // Moves a string's text out, leaving the empty string; empty for other kinds.
    String takeString() noexcept;
    bool booleanValue() const noexcept;
    // Integer subtypes exactly; reals and dates truncated toward zero and
    // saturated (NaN gives 0).
    int64_t int64Value() const noexcept;
    uint64_t uint64Value() const noexcept;
    // Any number as a double.
    double doubleValue() const noexcept;

    // Objects. `member` turns a non-object into an empty object, records the
    // name in memberOrder and returns the member, inserting an undefined one.
    JsonValue& member(const String& name);
    JsonValue& member(const wchar_t* name);
    const JsonValue* find(const String& name) const noexcept;  // null when absent
    const JsonValue* find(const wchar_t* name) const noexcept;
    JsonValue* find(const String& name) noexcept;
    JsonValue* find(const wchar_t* name) noexcept;
    MemberRange members() const noexcept;      // name order
    MemberOrder memberOrder() const noexcept;  // names in order of access by name

    // Arrays. `append` turns a non-array into an empty array first.
    JsonValue& append(const JsonValue& element);
    JsonValue& append(JsonValue&& element);
    const ArrayVector& elements() const noexcept;
    JsonValue* element(size_t index) noexcept;  // null when not an array or out of range

    // Members of an object, elements of an array, 0 otherwise.
    size_t count() const noexcept;

    // Parses `text` into this value. On failure `error` (when given) holds
    // the message and the position of the offending character. The text may
    // belong to this value: it is read before the value is replaced.
    bool parse(const String& text, unsigned flags, JsonParseError* error = nullptr);
    bool parse(const wchar_t* text, size_t length, unsigned flags, JsonParseError* error = nullptr);

    // 1 converted, 0 not (yet) a complete scalar, -1 malformed. `value` is
    // set only on 1.
    static int parseScalar(const String& text, unsigned flags, JsonValue& value);
    static int parseScalar(const wchar_t* text, size_t length, unsigned flags, JsonValue& value);
    // 1 valid (decoded holds the text), 0 incomplete, -1 malformed.
    static int decodeString(const String& text, String& decoded);

    String write(unsigned flags = 0, const JsonWriteOptions* options = nullptr) const;

    struct ObjectRep;
    class ParseStack;

private:
    friend class JsonReader;
    friend class JsonWriter;

    // Strings, arrays and objects live in the value itself: an object's
    // members are one block, its name and access orders beside them.
    static constexpr size_t kInline = sizeof(std::vector<int>) + 2 * sizeof(void*);
    union Payload {
        int64_t i;
        uint64_t u;
        double d;
        bool b;
        alignas(8) unsigned char inline_[sizeof(String) > kInline ? sizeof(String) : kInline];
    };

    String& str() noexcept;
    const String& str() const noexcept;
    ArrayVector& vec() noexcept;
    const ArrayVector& vec() const noexcept;
    ObjectRep& obj() noexcept;
    const ObjectRep& obj() const noexcept;

    void setNumber(VARTYPE type, int64_t bits) noexcept;
    void setKind(JsonKind kind, VARTYPE type) noexcept
    {
        kind_ = static_cast<int8_t>(kind);
        variantType_ = type;
    }
    void takeFrom(JsonValue& other) noexcept;  // *this is null
    void releasePayload() noexcept;
    static void copyNode(const JsonValue& source, JsonValue& target,
                         std::vector<std::pair<const JsonValue*, JsonValue*>>& pending);
    void releaseNested() noexcept;
    JsonValue& memberUnrecorded(const wchar_t* name, size_t length);
    uint32_t memberSlot(const wchar_t* name, size_t length);
    JsonValue& memberRecorded(const wchar_t* name, size_t length);
    const JsonValue* findIn(const wchar_t* name, size_t length) const noexcept;
    void swap(JsonValue& other) noexcept;

    VARTYPE variantType_;
    int8_t kind_;
    Payload payload_;
};

struct JsonValue::Member {
    String first;
    JsonValue second;
};

// The members of an object.
struct JsonValue::ObjectRep {
    struct Orders {
        std::vector<uint32_t> sorted;  // entry indices in name order; empty while entries are in name order
        std::vector<uint32_t> order;   // memberOrder beyond its leading run
    };
    std::vector<Member> entries;    // in order of insertion
    std::unique_ptr<Orders> orders;  // made only when an order is not the plain one
    uint32_t identity = 0;          // memberOrder starts with entries 0 .. identity - 1

    bool inNameOrder() const noexcept { return !orders || orders->sorted.empty(); }
    uint32_t byName(size_t k) const noexcept { return inNameOrder() ? static_cast<uint32_t>(k) : orders->sorted[k]; }
    size_t orderSize() const noexcept { return identity + (orders ? orders->order.size() : 0); }
    uint32_t orderAt(size_t k) const noexcept
    {
        return k < identity ? static_cast<uint32_t>(k) : orders->order[k - identity];
    }
    Orders& more()
    {
        if (!orders)
            orders.reset(new Orders);
        return *orders;
    }
    void record(uint32_t entry)
    {
        if ((!orders || orders->order.empty()) && entry == identity)
            ++identity;
        else
            more().order.push_back(entry);
    }
};

namespace detail {

// Walks an object's entries through one of its orders.
template <typename T, const T& (*At)(const JsonValue::ObjectRep&, size_t)>
class OrderIterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;
    OrderIterator() = default;
    OrderIterator(const JsonValue::ObjectRep* rep, size_t k) : rep_(rep), k_(k) {}
    reference operator*() const { return At(*rep_, k_); }
    pointer operator->() const { return &**this; }
    OrderIterator& operator++()
    {
        ++k_;
        return *this;
    }
    OrderIterator operator++(int)
    {
        OrderIterator was = *this;
        ++k_;
        return was;
    }
    bool operator==(const OrderIterator& other) const { return k_ == other.k_; }
    bool operator!=(const OrderIterator& other) const { return k_ != other.k_; }

private:
    const JsonValue::ObjectRep* rep_ = nullptr;
    size_t k_ = 0;
};

inline const JsonValue::Member& memberByName(const JsonValue::ObjectRep& rep, size_t k)
{
    return rep.entries[rep.byName(k)];
}

inline const JsonValue::String& nameByAccess(const JsonValue::ObjectRep& rep, size_t k)
{
    return rep.entries[rep.orderAt(k)].first;
}

}  // namespace detail

class JsonValue::MemberRange {
public:
    using const_iterator = detail::OrderIterator<Member, &detail::memberByName>;
    using iterator = const_iterator;
    using value_type = Member;

    explicit MemberRange(const ObjectRep* rep) noexcept : rep_(rep) {}
    const_iterator begin() const { return const_iterator(rep_, 0); }
    const_iterator end() const { return const_iterator(rep_, size()); }
    size_t size() const noexcept { return rep_ ? rep_->entries.size() : 0; }
    bool empty() const noexcept { return size() == 0; }

private:
    const ObjectRep* rep_;
};

class JsonValue::MemberOrder {
public:
    using const_iterator = detail::OrderIterator<String, &detail::nameByAccess>;
    using iterator = const_iterator;
    using value_type = String;

    explicit MemberOrder(const ObjectRep* rep) noexcept : rep_(rep) {}
    const_iterator begin() const { return const_iterator(rep_, 0); }
    const_iterator end() const { return const_iterator(rep_, size()); }
    size_t size() const noexcept { return rep_ ? rep_->orderSize() : 0; }
    bool empty() const noexcept { return size() == 0; }
    const String& operator[](size_t k) const { return detail::nameByAccess(*rep_, k); }
    operator std::vector<String>() const { return std::vector<String>(begin(), end()); }

    friend bool operator==(const MemberOrder& order, const std::vector<String>& names)
    {
        if (order.size() != names.size())
            return false;
        for (size_t k = 0; k < names.size(); ++k)
            if (order[k] != names[k])
                return false;
        return true;
    }

private:
    const ObjectRep* rep_;
};

inline JsonValue::MemberRange JsonValue::members() const noexcept
{
    return MemberRange(isObject() ? &obj() : nullptr);
}

inline JsonValue::MemberOrder JsonValue::memberOrder() const noexcept
{
    return MemberOrder(isObject() ? &obj() : nullptr);
}

}  // namespace json

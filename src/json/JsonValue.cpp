#include "json/JsonValue.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

namespace json {

bool NameLess::operator()(const platform::WideString& a, const platform::WideString& b) const noexcept
{
    const size_t shorter = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < shorter; ++i) {
        const auto x = static_cast<uint16_t>(a[i]);
        const auto y = static_cast<uint16_t>(b[i]);
        if (x != y)
            return x < y;
    }
    return a.size() < b.size();
}

namespace {

int64_t doubleBits(double d) noexcept
{
    int64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    return bits;
}

// IEEE round-to-nearest into single precision, without the undefined
// behaviour of converting an out-of-range double to float.
double roundToSingle(double d) noexcept
{
    if (std::isnan(d) || std::isinf(d))
        return d;
    const double magnitude = std::fabs(d);
    if (magnitude > FLT_MAX) {
        // Halfway between FLT_MAX and 2^128 rounds to infinity (ties to even).
        const double overflow = std::ldexp(1.0, 128) - std::ldexp(1.0, 103);
        const double r = magnitude >= overflow ? std::numeric_limits<double>::infinity() : FLT_MAX;
        return std::copysign(r, d);
    }
    // volatile: the x87 unit would otherwise keep the extra precision.
    volatile float single = static_cast<float>(d);
    return static_cast<double>(single);
}

}  // namespace

JsonValue::JsonValue() noexcept : variantType_(VT_NULL), kind_(JsonKind::Null), payload_{}
{
}

JsonValue::JsonValue(const wchar_t* text) : JsonValue()
{
    setString(text ? String(text) : String());
}

JsonValue::JsonValue(const String& text) : JsonValue()
{
    setString(text);
}

JsonValue::JsonValue(int32_t number) : JsonValue()
{
    setInt32(number);
}

JsonValue::JsonValue(int64_t number) : JsonValue()
{
    setInt64(number);
}

JsonValue::JsonValue(uint64_t number) : JsonValue()
{
    setUInt64(number);
}

JsonValue::JsonValue(double number) : JsonValue()
{
    setDouble(number);
}

JsonValue::JsonValue(bool flag) : JsonValue()
{
    setBoolean(flag);
}

JsonValue::JsonValue(const ObjectMap& members) : JsonValue()
{
    payload_.o = new ObjectMap(members);
    kind_ = JsonKind::Object;
    variantType_ = VT_DISPATCH;
}

JsonValue::JsonValue(const ArrayVector& elements) : JsonValue()
{
    payload_.a = new ArrayVector(elements);
    kind_ = JsonKind::Array;
    variantType_ = VT_ARRAY;
}

// Copies and releases walk the tree with a list of pending nodes instead of
// recursion, so a document nested thousands of levels deep (a long run of
// '[' is a short text) cannot exhaust the stack.
JsonValue::JsonValue(const JsonValue& other) : JsonValue()
{
    std::vector<std::pair<const JsonValue*, JsonValue*>> pending;
    try {
        copyNode(other, *this, pending);
        while (!pending.empty()) {
            const auto [source, target] = pending.back();
            pending.pop_back();
            copyNode(*source, *target, pending);
        }
    } catch (...) {
        clear();
        throw;
    }
}

// Copies one node; its container children are set up empty and queued.
// Every node is complete (kind matching payload) at every step, so a
// failure part-way leaves a tree that clear() can release.
void JsonValue::copyNode(const JsonValue& source, JsonValue& target,
                         std::vector<std::pair<const JsonValue*, JsonValue*>>& pending)
{
    auto copyChild = [&pending](const JsonValue& from, JsonValue& to) {
        if (from.kind_ == JsonKind::Object || from.kind_ == JsonKind::Array) {
            if (from.kind_ == JsonKind::Object)
                to.makeObject();
            else
                to.makeArray();
            pending.emplace_back(&from, &to);
        } else {
            to = from;
        }
    };
    switch (source.kind_) {
    case JsonKind::String:
        target.setString(*source.payload_.s);
        break;
    case JsonKind::Object: {
        if (target.kind_ != JsonKind::Object)
            target.makeObject();
        ObjectMap& map = *target.payload_.o;
        for (const auto& [name, child] : *source.payload_.o) {
            JsonValue& slot = map.emplace_hint(map.end(), name, JsonValue())->second;
            copyChild(child, slot);
        }
        break;
    }
    case JsonKind::Array: {
        if (target.kind_ != JsonKind::Array)
            target.makeArray();
        ArrayVector& vector = *target.payload_.a;
        vector.reserve(source.payload_.a->size());  // no reallocation: queued pointers stay valid
        for (const JsonValue& child : *source.payload_.a) {
            vector.emplace_back();
            copyChild(child, vector.back());
        }
        break;
    }
    default:
        target.clear();
        target.payload_ = source.payload_;
        target.kind_ = source.kind_;
        target.variantType_ = source.variantType_;
        break;
    }
    target.memberOrder_ = source.memberOrder_;
}

JsonValue::JsonValue(JsonValue&& other) noexcept
    : variantType_(other.variantType_), kind_(other.kind_), payload_(other.payload_),
      memberOrder_(std::move(other.memberOrder_))
{
    other.kind_ = JsonKind::Null;
    other.variantType_ = VT_NULL;
    other.payload_ = Payload{};
    other.memberOrder_.clear();
}

// The copy is made before the target is cleared, so assigning a value its
// own member or element is safe.
JsonValue& JsonValue::operator=(const JsonValue& other)
{
    if (this != &other) {
        JsonValue copy(other);
        clear();
        swap(copy);
    }
    return *this;
}

JsonValue& JsonValue::operator=(JsonValue&& other) noexcept
{
    if (this != &other) {
        JsonValue taken(std::move(other));
        clear();
        swap(taken);
    }
    return *this;
}

JsonValue::~JsonValue()
{
    clear();
}

void JsonValue::swap(JsonValue& other) noexcept
{
    std::swap(variantType_, other.variantType_);
    std::swap(kind_, other.kind_);
    std::swap(payload_, other.payload_);
    memberOrder_.swap(other.memberOrder_);
}

void JsonValue::clear() noexcept
{
    if (kind_ == JsonKind::Object || kind_ == JsonKind::Array)
        releaseNested();
    switch (kind_) {
    case JsonKind::String:
        delete payload_.s;
        break;
    case JsonKind::Object:
        delete payload_.o;
        break;
    case JsonKind::Array:
        delete payload_.a;
        break;
    default:
        break;
    }
    payload_ = Payload{};
    kind_ = JsonKind::Null;
    variantType_ = VT_NULL;
    memberOrder_.clear();
}

namespace {

// Moves the non-empty containers among v's children to `pending`.
void takeNested(JsonValue::ObjectMap* map, JsonValue::ArrayVector* vector, std::vector<JsonValue>& pending)
{
    auto take = [&pending](JsonValue& child) {
        if ((child.isObject() || child.isArray()) && child.count() > 0)
            pending.push_back(std::move(child));
    };
    if (map)
        for (auto& entry : *map)
            take(entry.second);
    if (vector)
        for (JsonValue& child : *vector)
            take(child);
}

}  // namespace

// Detaches nested containers level by level, so that deleting any one node
// only ever deletes leaves below it.
void JsonValue::releaseNested() noexcept
{
    try {
        std::vector<JsonValue> pending;
        takeNested(kind_ == JsonKind::Object ? payload_.o : nullptr, kind_ == JsonKind::Array ? payload_.a : nullptr,
                   pending);
        while (!pending.empty()) {
            JsonValue item(std::move(pending.back()));
            pending.pop_back();
            takeNested(item.kind_ == JsonKind::Object ? item.payload_.o : nullptr,
                       item.kind_ == JsonKind::Array ? item.payload_.a : nullptr, pending);
        }
    } catch (...) {
        // Out of memory for the list: what is left is released recursively.
    }
}

void JsonValue::setString(const String& text)
{
    String* copy = new String(text);  // before clearing: text may be our own
    clear();
    payload_.s = copy;
    kind_ = JsonKind::String;
    variantType_ = VT_BSTR;
}

void JsonValue::setNumber(VARTYPE type, int64_t bits) noexcept
{
    clear();
    payload_.i = bits;
    kind_ = JsonKind::Number;
    variantType_ = type;
}

void JsonValue::setInt8(int8_t number) { setNumber(VT_I1, number); }
void JsonValue::setUInt8(uint8_t number) { setNumber(VT_UI1, number); }
void JsonValue::setInt16(int16_t number) { setNumber(VT_I2, number); }
void JsonValue::setUInt16(uint16_t number) { setNumber(VT_UI2, number); }
void JsonValue::setInt32(int32_t number) { setNumber(VT_I4, number); }
void JsonValue::setUInt32(uint32_t number) { setNumber(VT_UI4, static_cast<int64_t>(number)); }
void JsonValue::setInt64(int64_t number) { setNumber(VT_I8, number); }
void JsonValue::setUInt64(uint64_t number) { setNumber(VT_UI8, static_cast<int64_t>(number)); }
void JsonValue::setFloat(double number) { setNumber(VT_R4, doubleBits(roundToSingle(number))); }
void JsonValue::setDouble(double number) { setNumber(VT_R8, doubleBits(number)); }
void JsonValue::setDate(double oleDate) { setNumber(VT_DATE, doubleBits(oleDate)); }

void JsonValue::setBoolean(bool flag)
{
    clear();
    payload_.b = flag;
    kind_ = JsonKind::Boolean;
    variantType_ = VT_BOOL;
}

void JsonValue::makeObject()
{
    ObjectMap* map = new ObjectMap;
    clear();
    payload_.o = map;
    kind_ = JsonKind::Object;
    variantType_ = VT_DISPATCH;
}

void JsonValue::makeArray()
{
    ArrayVector* vector = new ArrayVector;
    clear();
    payload_.a = vector;
    kind_ = JsonKind::Array;
    variantType_ = VT_ARRAY;
}

void JsonValue::makeString()
{
    setString(String());
}

const JsonValue::String& JsonValue::stringValue() const noexcept
{
    static const String empty;  // built on first use: safe during static initialisation
    return kind_ == JsonKind::String ? *payload_.s : empty;
}

bool JsonValue::booleanValue() const noexcept
{
    return kind_ == JsonKind::Boolean && payload_.b;
}

namespace {

bool isSigned(VARTYPE t)
{
    return t == VT_I1 || t == VT_I2 || t == VT_I4 || t == VT_I8;
}

bool isUnsigned(VARTYPE t)
{
    return t == VT_UI1 || t == VT_UI2 || t == VT_UI4 || t == VT_UI8;
}

bool isReal(VARTYPE t)
{
    return t == VT_R4 || t == VT_R8 || t == VT_DATE || t == VT_DECIMAL;
}

template <typename Int>
Int truncateSaturated(double d) noexcept
{
    if (std::isnan(d))
        return 0;
    // Both bounds are powers of two, exact as doubles.
    const double low = static_cast<double>(std::numeric_limits<Int>::min());
    const double high = std::ldexp(1.0, std::numeric_limits<Int>::digits);
    if (d <= low)
        return std::numeric_limits<Int>::min();
    if (d >= high)
        return std::numeric_limits<Int>::max();
    return static_cast<Int>(d);
}

}  // namespace

int64_t JsonValue::int64Value() const noexcept
{
    if (kind_ != JsonKind::Number)
        return 0;
    if (isSigned(variantType_))
        return payload_.i;
    if (isUnsigned(variantType_))
        return payload_.u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                   ? std::numeric_limits<int64_t>::max()
                   : static_cast<int64_t>(payload_.u);
    if (isReal(variantType_))
        return truncateSaturated<int64_t>(payload_.d);
    return 0;
}

uint64_t JsonValue::uint64Value() const noexcept
{
    if (kind_ != JsonKind::Number)
        return 0;
    if (isSigned(variantType_))
        return payload_.i < 0 ? 0 : static_cast<uint64_t>(payload_.i);
    if (isUnsigned(variantType_))
        return payload_.u;
    if (isReal(variantType_))
        return truncateSaturated<uint64_t>(payload_.d);
    return 0;
}

double JsonValue::doubleValue() const noexcept
{
    if (kind_ != JsonKind::Number)
        return 0.0;
    if (isSigned(variantType_))
        return static_cast<double>(payload_.i);
    if (isUnsigned(variantType_))
        return static_cast<double>(payload_.u);
    if (isReal(variantType_))
        return payload_.d;
    return 0.0;
}

JsonValue& JsonValue::member(const String& name)
{
    if (kind_ != JsonKind::Object) {
        const String kept(name);  // name may live inside this value
        makeObject();
        JsonValue& inserted = memberUnrecorded(kept);
        memberOrder_.push_back(kept);
        return inserted;
    }
    // Inserted before recording: name may be an entry of memberOrder_.
    JsonValue& found = memberUnrecorded(name);
    memberOrder_.push_back(name);
    return found;
}

JsonValue& JsonValue::memberUnrecorded(const String& name)
{
    auto [it, inserted] = payload_.o->try_emplace(name);
    if (inserted) {
        it->second.kind_ = JsonKind::Undefined;
        it->second.variantType_ = VT_EMPTY;
    }
    return it->second;
}

const JsonValue* JsonValue::find(const String& name) const noexcept
{
    if (kind_ != JsonKind::Object)
        return nullptr;
    const auto it = payload_.o->find(name);
    return it == payload_.o->end() ? nullptr : &it->second;
}

const JsonValue::ObjectMap& JsonValue::members() const noexcept
{
    static const ObjectMap empty;
    return kind_ == JsonKind::Object ? *payload_.o : empty;
}

JsonValue& JsonValue::append(const JsonValue& element)
{
    JsonValue copy(element);  // element may be this array or one of its elements
    if (kind_ != JsonKind::Array)
        makeArray();
    payload_.a->push_back(std::move(copy));
    return payload_.a->back();
}

const JsonValue::ArrayVector& JsonValue::elements() const noexcept
{
    static const ArrayVector empty;
    return kind_ == JsonKind::Array ? *payload_.a : empty;
}

size_t JsonValue::count() const noexcept
{
    if (kind_ == JsonKind::Object)
        return payload_.o->size();
    if (kind_ == JsonKind::Array)
        return payload_.a->size();
    return 0;
}

}  // namespace json

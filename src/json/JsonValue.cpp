/*
 * Stores a JSON value as a kind, a variant type and one payload block that holds either raw scalar
 * bits or a string, array or object built in place. Setters empty the value first, then build the
 * new content, then set the kind, so the kind tells which destructor the payload needs. Moves go
 * through takeFrom, which overwrites its target and so needs one that owns nothing. Object members
 * stay in slots in the order they were added, and name lookups run a binary search over them,
 * through a sorted index once name order and slot order differ.
 */
#include "json/JsonValue.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "json/JsonNames.h"
#include "win/DiagnosticLog.h"

namespace json {

static_assert(sizeof(JsonValue) <= 32, "a value stays small: arrays and member blocks hold many");

bool NameLess::operator()(const appframe::WideString& a, const appframe::WideString& b) const noexcept
{
    return detail::compareNames(a.data(), a.size(), b.data(), b.size()) < 0;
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
        // FLT_MAX is 2^128 - 2^104, so the halfway point to 2^128 is 2^128 - 2^103. A magnitude
        // between FLT_MAX and that point goes back to FLT_MAX; copysign then restores the sign
        // lost in fabs.
        const double r = magnitude >= overflow ? std::numeric_limits<double>::infinity() : FLT_MAX;
        return std::copysign(r, d);
    }
    // volatile: the x87 unit would otherwise keep the extra precision.
    volatile float single = static_cast<float>(d);
    return static_cast<double>(single);
}

}  // namespace

// The accessors str(), vec() and obj() do not check the kind, so the caller must have done so.
// launder is needed because the object was created by placement new inside raw storage.
JsonValue::String& JsonValue::str() noexcept
{
    return *std::launder(reinterpret_cast<String*>(payload_.inline_));
}

const JsonValue::String& JsonValue::str() const noexcept
{
    return *std::launder(reinterpret_cast<const String*>(payload_.inline_));
}

JsonValue::ArrayVector& JsonValue::vec() noexcept
{
    return *std::launder(reinterpret_cast<ArrayVector*>(payload_.inline_));
}

const JsonValue::ArrayVector& JsonValue::vec() const noexcept
{
    return *std::launder(reinterpret_cast<const ArrayVector*>(payload_.inline_));
}

static_assert(sizeof(JsonValue::ObjectRep) <= sizeof(JsonValue::String) ||
                  sizeof(JsonValue::ObjectRep) <= 2 * sizeof(void*) + sizeof(std::vector<int>),
              "an object's members fit in the value");

JsonValue::ObjectRep& JsonValue::obj() noexcept
{
    return *std::launder(reinterpret_cast<ObjectRep*>(payload_.inline_));
}

const JsonValue::ObjectRep& JsonValue::obj() const noexcept
{
    return *std::launder(reinterpret_cast<const ObjectRep*>(payload_.inline_));
}

JsonValue::JsonValue() noexcept : variantType_(VT_NULL), kind_(static_cast<int8_t>(JsonKind::Null)), payload_{}
{
}

JsonValue::JsonValue(const wchar_t* text) : JsonValue()
{
    // A null pointer gives an empty string, not a JSON null.
    setString(text ? String(text) : String());
}

JsonValue::JsonValue(const String& text) : JsonValue()
{
    setString(text);
}

JsonValue::JsonValue(String&& text) noexcept : JsonValue()
{
    // No clear() is needed here: the delegated constructor has just left a Null, which owns
    // nothing.
    new (payload_.inline_) String(std::move(text));
    setKind(JsonKind::String, VT_BSTR);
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
    makeObject();
    try {
        ObjectRep& rep = obj();
        rep.entries.reserve(members.size());
        // Slots filled in name order need no sorted index, so the members are appended directly
        // instead of being searched for one by one.
        for (const auto& [name, child] : members)  // the map is in name order already
            rep.entries.push_back(Member{name, child});
    } catch (...) {
        // Once the delegated constructor has returned, the destructor runs even when this body
        // throws. clear() leaves a Null behind, so that second release finds nothing to do.
        clear();
        throw;
    }
}

JsonValue::JsonValue(const ArrayVector& elements) : JsonValue()
{
    makeArray();
    try {
        vec() = elements;
    } catch (...) {
        clear();
        throw;
    }
}

// Copies and releases walk the tree with a list of pending nodes instead of
// recursion, so a document nested thousands of levels deep (a long run of
// '[' is a short text) cannot exhaust the stack.
JsonValue::JsonValue(const JsonValue& other) : JsonValue()
{
    std::vector<std::pair<const JsonValue*, JsonValue*>> pending;
    try {
        // For {"a":[1,[2]]} the first call creates an empty array under "a" and queues it. The
        // loop then copies 1 at once and queues the inner array, which the next round fills.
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
        if (from.isObject() || from.isArray()) {
            if (from.isObject())
                to.makeObject();
            else
                to.makeArray();
            // The target already has its container kind when it is queued, so copyNode later fills
            // it rather than making it anew.
            pending.emplace_back(&from, &to);
        } else {
            // The assignment runs the copy constructor again, but a leaf queues nothing, so the
            // nesting stops after that one level.
            to = from;
        }
    };
    switch (source.kind()) {
    case JsonKind::String:
        target.setString(source.str());
        break;
    case JsonKind::Object: {
        // Only the root arrives here without its kind set; nodes from the queue were prepared by
        // copyChild.
        if (!target.isObject())
            target.makeObject();
        const ObjectRep& from = source.obj();
        ObjectRep& to = target.obj();
        to.entries.reserve(from.entries.size());  // no reallocation: queued pointers stay valid
        for (const Member& entry : from.entries) {
            to.entries.push_back(Member{entry.first, JsonValue()});
            copyChild(entry.second, to.entries.back().second);
        }
        // The sorted index holds slot numbers, not pointers, so it fits the copy as it is: the
        // members were added to the same slots.
        if (from.orders)
            to.orders.reset(new ObjectRep::Orders(*from.orders));
        to.identity = from.identity;
        break;
    }
    case JsonKind::Array: {
        if (!target.isArray())
            target.makeArray();
        ArrayVector& vector = target.vec();
        vector.reserve(source.vec().size());  // no reallocation: queued pointers stay valid
        for (const JsonValue& child : source.vec()) {
            vector.emplace_back();
            copyChild(child, vector.back());
        }
        break;
    }
    // The remaining kinds own no memory, so copying the payload bits copies the value.
    default:
        target.clear();
        target.payload_ = source.payload_;
        target.kind_ = source.kind_;
        target.variantType_ = source.variantType_;
        break;
    }
}

// Moves the content of other into this value and leaves other Null. The payload here is
// overwritten without being destroyed, so this value must own nothing beforehand; callers clear it
// or start from a new one.
void JsonValue::takeFrom(JsonValue& other) noexcept
{
    switch (other.kind()) {
    case JsonKind::String:
        new (payload_.inline_) String(std::move(other.str()));
        // A moved-from object still has to be destroyed by hand, because the payload is reset
        // below without running a destructor.
        other.str().~String();
        break;
    case JsonKind::Array:
        new (payload_.inline_) ArrayVector(std::move(other.vec()));
        other.vec().~ArrayVector();
        break;
    case JsonKind::Object:
        new (payload_.inline_) ObjectRep(std::move(other.obj()));
        other.obj().~ObjectRep();
        break;
    default:
        payload_ = other.payload_;
        break;
    }
    kind_ = other.kind_;
    variantType_ = other.variantType_;
    other.payload_ = Payload{};
    other.setKind(JsonKind::Null, VT_NULL);
}

// Being noexcept matters beyond this call: std::vector then moves its elements when it grows,
// instead of copying whole subtrees.
JsonValue::JsonValue(JsonValue&& other) noexcept : JsonValue()
{
    takeFrom(other);
}

// The copy is made before the target is cleared, so assigning a value its
// own member or element is safe.
JsonValue& JsonValue::operator=(const JsonValue& other)
{
    if (this != &other) {
        // If the copy throws, the target has not been touched yet and keeps its old value.
        JsonValue copy(other);
        clear();
        takeFrom(copy);
    }
    return *this;
}

JsonValue& JsonValue::operator=(JsonValue&& other) noexcept
{
    if (this != &other) {
        // other may be a member or element of this value, as in v = std::move(*v.element(0)).
        // Taking it out first keeps it alive when clear() destroys the tree around it.
        JsonValue taken(std::move(other));
        clear();
        takeFrom(taken);
    }
    return *this;
}

JsonValue::~JsonValue()
{
    clear();
}

void JsonValue::swap(JsonValue& other) noexcept
{
    // Each takeFrom here writes to a value that the step before has just left Null, so nothing is
    // overwritten while still owned. Swapping a value with itself also works, since held carries
    // the content through.
    JsonValue held(std::move(other));
    other.takeFrom(*this);
    takeFrom(held);
}

// Destroys the content by kind and leaves a zeroed Null, so calling it twice is harmless.
// Container destructors run the destructors of their children, which is why clear() detaches
// nested containers first.
void JsonValue::releasePayload() noexcept
{
    switch (kind()) {
    case JsonKind::String:
        str().~String();
        break;
    case JsonKind::Object:
        obj().~ObjectRep();
        break;
    case JsonKind::Array:
        vec().~ArrayVector();
        break;
    default:
        break;
    }
    payload_ = Payload{};
    setKind(JsonKind::Null, VT_NULL);
}

void JsonValue::clear() noexcept
{
    if (isObject() || isArray())
        releaseNested();
    releasePayload();
}

namespace {

bool hasNested(const JsonValue& v)
{
    // Empty containers add no further depth, so they can stay in place and be destroyed along with
    // their parent.
    return (v.isObject() || v.isArray()) && v.count() > 0;
}

}  // namespace

// Detaches nested containers level by level, so that deleting any one node
// only ever deletes leaves below it.
void JsonValue::releaseNested() noexcept
{
    try {
        std::vector<JsonValue> pending;
        auto takeNested = [&pending](JsonValue& v) {
            if (v.isObject()) {
                for (Member& entry : v.obj().entries)
                    if (hasNested(entry.second))
                        pending.push_back(std::move(entry.second));
            } else if (v.isArray()) {
                for (JsonValue& child : v.vec())
                    if (hasNested(child))
                        pending.push_back(std::move(child));
            }
        };
        // For [[[1]]] this moves [[1]] to the list and leaves a Null in its place. The loop then
        // detaches [1] from that, releases the shell, and finally releases [1], so no destructor
        // goes more than one level down.
        takeNested(*this);
        while (!pending.empty()) {
            // The item must leave the list before takeNested runs, because a push there may
            // reallocate the list and move its elements.
            JsonValue item(std::move(pending.back()));
            pending.pop_back();
            takeNested(item);
            item.releasePayload();
        }
    } catch (...) {
        // Out of memory for the list: what is left is released recursively.
        win::LogCaught(L"JSON: releasing a nested value");
    }
}

void JsonValue::setString(const String& text)
{
    String copy(text);  // before clearing: text may be our own
    clear();
    new (payload_.inline_) String(std::move(copy));
    setKind(JsonKind::String, VT_BSTR);
}

void JsonValue::setString(String&& text)
{
    // text may be the string held by this value, which clear() would destroy.
    String taken(std::move(text));
    clear();
    new (payload_.inline_) String(std::move(taken));
    setKind(JsonKind::String, VT_BSTR);
}

// Stores 64 bits whatever the type: narrow integers arrive widened with their sign, so setInt8(-1)
// reads back as -1 through payload_.i. Unsigned and real types read the same bits through
// payload_.u and payload_.d.
void JsonValue::setNumber(VARTYPE type, int64_t bits) noexcept
{
    clear();
    payload_.i = bits;
    setKind(JsonKind::Number, type);
}

void JsonValue::setInt8(int8_t number) { setNumber(VT_I1, number); }
void JsonValue::setUInt8(uint8_t number) { setNumber(VT_UI1, number); }
void JsonValue::setInt16(int16_t number) { setNumber(VT_I2, number); }
void JsonValue::setUInt16(uint16_t number) { setNumber(VT_UI2, number); }
void JsonValue::setInt32(int32_t number) { setNumber(VT_I4, number); }
void JsonValue::setUInt32(uint32_t number) { setNumber(VT_UI4, static_cast<int64_t>(number)); }
void JsonValue::setInt64(int64_t number) { setNumber(VT_I8, number); }
void JsonValue::setUInt64(uint64_t number) { setNumber(VT_UI8, static_cast<int64_t>(number)); }
// The value is rounded to single precision but stored as a double, so reads need no case of their
// own for VT_R4. For example, 0.1 reads back as about 0.10000000149.
void JsonValue::setFloat(double number) { setNumber(VT_R4, doubleBits(roundToSingle(number))); }
void JsonValue::setDouble(double number) { setNumber(VT_R8, doubleBits(number)); }
void JsonValue::setDate(double oleDate) { setNumber(VT_DATE, doubleBits(oleDate)); }

void JsonValue::setBoolean(bool flag)
{
    clear();
    payload_.b = flag;
    setKind(JsonKind::Boolean, VT_BOOL);
}

// Discards any earlier content, even if the value is an object already. The kind is set only after
// construction, so a constructor that throws leaves a valid Null.
void JsonValue::makeObject()
{
    clear();
    new (payload_.inline_) ObjectRep();
    setKind(JsonKind::Object, VT_DISPATCH);
}

void JsonValue::makeArray()
{
    clear();
    new (payload_.inline_) ArrayVector();
    setKind(JsonKind::Array, VT_ARRAY);
}

void JsonValue::makeString()
{
    clear();
    new (payload_.inline_) String();
    setKind(JsonKind::String, VT_BSTR);
}

const JsonValue::String& JsonValue::stringValue() const noexcept
{
    static const String empty;  // built on first use: safe during static initialisation
    return isString() ? str() : empty;
}

JsonValue::String JsonValue::takeString() noexcept
{
    if (!isString())
        return String();
    String taken(std::move(str()));
    // A moved-from string has unspecified content. Clearing it makes the value a definite empty
    // string; its kind stays String, unlike after a move of the whole value.
    str().clear();
    return taken;
}

bool JsonValue::booleanValue() const noexcept
{
    // There is no conversion: the number 1 or the string "true" gives false.
    return isBoolean() && payload_.b;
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

// Drops the fraction and clamps to the range of Int, because converting an out-of-range double is
// undefined. NaN gives 0. For int64_t, -1.5 gives -1 and 1e19 gives 9223372036854775807; for
// uint64_t, -1.5 gives 0 and 1e19 fits unchanged.
template <typename Int>
Int truncateSaturated(double d) noexcept
{
    if (std::isnan(d))
        return 0;
    // Both bounds are powers of two, exact as doubles.
    const double low = static_cast<double>(std::numeric_limits<Int>::min());
    // max() itself, 2^63 - 1 for int64_t, is not exact as a double. The test uses the next value,
    // 2^63, and >= so that every d reaching the cast fits.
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
    if (!isNumber())
        return 0;
    if (isSigned(variantType_))
        return payload_.i;
    // Unsigned values above the signed maximum are clamped to it, where a plain cast would turn
    // 2^64 - 1 into -1.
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
    if (!isNumber())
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
    if (!isNumber())
        return 0.0;
    // Integers beyond 2^53 may lose their low digits: 9007199254740993 becomes 9007199254740992.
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
    return memberRecorded(name.data(), name.size());
}

JsonValue& JsonValue::member(const wchar_t* name)
{
    return memberRecorded(name ? name : L"", name ? std::wcslen(name) : 0);
}

// Returns the named member, adding it if absent; a value that is not an object becomes one and
// loses its content. record() is told the slot on each call, whether the member was found or
// added. The reference holds only until another member is added, which may move the entries.
JsonValue& JsonValue::memberRecorded(const wchar_t* name, size_t length)
{
    if (!isObject()) {
        const String kept(name, length);  // name may live inside this value
        makeObject();
        const uint32_t slot = memberSlot(kept.data(), kept.size());
        obj().record(slot);
        return obj().entries[slot].second;
    }
    const uint32_t slot = memberSlot(name, length);
    obj().record(slot);
    return obj().entries[slot].second;
}

// The value must be an object already, since obj() does not check. A missing member is still
// added, but record() is not called.
JsonValue& JsonValue::memberUnrecorded(const wchar_t* name, size_t length)
{
    return obj().entries[memberSlot(name, length)].second;
}

// Finds the member, or inserts an undefined one keeping the name order.
uint32_t JsonValue::memberSlot(const wchar_t* name, size_t length)
{
    ObjectRep& rep = obj();
    const size_t n = rep.entries.size();
    size_t low = 0;
    size_t high = n;
    // Searches positions in name order; byName turns a position into a slot. If the name is
    // absent, low ends as the position where it belongs.
    while (low < high) {
        const size_t middle = (low + high) / 2;
        const uint32_t slot = rep.byName(middle);
        const String& at = rep.entries[slot].first;
        const int c = detail::compareNames(at.data(), at.size(), name, length);
        if (c == 0)
            return slot;
        if (c < 0)
            low = middle + 1;
        else
            high = middle;
    }
    Member added{String(name, length), JsonValue()};  // a copy before the block may move
    // A new member starts as Undefined rather than Null, so it differs from one that was set to
    // null.
    added.second.setKind(JsonKind::Undefined, VT_EMPTY);
    // No index is needed while each new name sorts last. After b and d, adding a gives n = 2 and
    // low = 0: the index is filled as 0, 1 and becomes 2, 0, 1, while the slots stay b, d, a. Once
    // an index exists, names that sort last must be entered too.
    if (!rep.inNameOrder() || low != n) {
        std::vector<uint32_t>& sorted = rep.more().sorted;
        sorted.reserve(n + 1);
        if (sorted.empty())
            for (uint32_t k = 0; k < n; ++k)
                sorted.push_back(k);
        sorted.insert(sorted.begin() + static_cast<std::ptrdiff_t>(low), static_cast<uint32_t>(n));
    }
    rep.entries.push_back(std::move(added));
    return static_cast<uint32_t>(n);
}

// The same search as in memberSlot, but it adds nothing and does not call record(). Gives null for
// a missing name and for a value that is not an object. The pointer is good until a member is
// added.
const JsonValue* JsonValue::findIn(const wchar_t* name, size_t length) const noexcept
{
    if (!isObject())
        return nullptr;
    const ObjectRep& rep = obj();
    size_t low = 0;
    size_t high = rep.entries.size();
    while (low < high) {
        const size_t middle = (low + high) / 2;
        const Member& at = rep.entries[rep.byName(middle)];
        const int c = detail::compareNames(at.first.data(), at.first.size(), name, length);
        if (c == 0)
            return &at.second;
        if (c < 0)
            low = middle + 1;
        else
            high = middle;
    }
    return nullptr;
}

const JsonValue* JsonValue::find(const String& name) const noexcept
{
    return findIn(name.data(), name.size());
}

const JsonValue* JsonValue::find(const wchar_t* name) const noexcept
{
    // A null name looks up the empty name, matching what member() does with null.
    return name ? findIn(name, std::wcslen(name)) : findIn(L"", 0);
}

JsonValue* JsonValue::find(const String& name) noexcept
{
    return const_cast<JsonValue*>(findIn(name.data(), name.size()));
}

JsonValue* JsonValue::find(const wchar_t* name) noexcept
{
    // The cast to const selects the const overload; without it this function would call itself
    // without end.
    return const_cast<JsonValue*>(static_cast<const JsonValue*>(this)->find(name));
}

JsonValue& JsonValue::append(const JsonValue& element)
{
    JsonValue copy(element);  // element may be this array or one of its elements
    return append(std::move(copy));
}

JsonValue& JsonValue::append(JsonValue&& element)
{
    // makeArray() would destroy an element that lives inside this value, so it is taken out first.
    // Appending a moved array to itself nests it: [1] becomes [[1]].
    JsonValue taken(std::move(element));
    if (!isArray())
        makeArray();
    vec().push_back(std::move(taken));
    return vec().back();
}

const JsonValue::ArrayVector& JsonValue::elements() const noexcept
{
    static const ArrayVector empty;
    // Values of other kinds share one empty vector, so callers can loop over the result without
    // checking the kind.
    return isArray() ? vec() : empty;
}

JsonValue* JsonValue::element(size_t index) noexcept
{
    return isArray() && index < vec().size() ? &vec()[index] : nullptr;
}

// Strings and scalars count as 0, whatever the length of the string.
size_t JsonValue::count() const noexcept
{
    if (isObject())
        return obj().entries.size();
    if (isArray())
        return vec().size();
    return 0;
}

}  // namespace json

#include <windows.h>
#include <oleauto.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <unordered_set>

#include "json/JsonValue.h"
#include "json/RealText.h"

namespace json {

namespace {

using String = JsonValue::String;

// Owns a BSTR from the automation library.
class OwnedBstr {
public:
    OwnedBstr() = default;
    OwnedBstr(const OwnedBstr&) = delete;
    OwnedBstr& operator=(const OwnedBstr&) = delete;
    ~OwnedBstr() { SysFreeString(text_); }
    BSTR* receive() { return &text_; }
    String str() const { return text_ ? String(text_, SysStringLen(text_)) : String(); }

private:
    BSTR text_ = nullptr;
};

template <typename Int>
void appendInteger(String& out, Int number)
{
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, number);
    for (const char* p = digits; p != result.ptr; ++p)
        out += static_cast<wchar_t>(*p);
}

void appendTwoDigits(String& out, unsigned number, size_t width)
{
    String digits;
    appendInteger(digits, number);
    if (digits.size() < width)
        out.append(width - digits.size(), L'0');
    out += digits;
}

String fixedDate(double date)
{
    SYSTEMTIME time{};
    if (!VariantTimeToSystemTime(date, &time))
        time = SYSTEMTIME{};
    String text;
    appendTwoDigits(text, time.wYear, 4);
    text += L'-';
    appendTwoDigits(text, time.wMonth, 2);
    text += L'-';
    appendTwoDigits(text, time.wDay, 2);
    text += L' ';
    appendTwoDigits(text, time.wHour, 2);
    text += L':';
    appendTwoDigits(text, time.wMinute, 2);
    text += L':';
    appendTwoDigits(text, time.wSecond, 2);
    return text;
}

String localeDate(double date)
{
    OwnedBstr text;
    if (FAILED(VarBstrFromDate(date, LOCALE_SYSTEM_DEFAULT, LOCALE_NOUSEROVERRIDE, text.receive())))
        return fixedDate(date);
    return text.str();
}

bool contains(const String& text, wchar_t c)
{
    return text.find(c) != String::npos;
}

}  // namespace

class JsonWriter {
    using Entry = JsonValue::ObjectMap::value_type;

    // A container being written.
    struct Frame {
        const JsonValue* container;
        std::vector<const Entry*> members;  // objects: the members in writing order
        size_t next;
        long long level;  // wide enough for any caller's level plus the nesting
        bool lines;
        bool first;
    };

public:
    JsonWriter(unsigned flags, const JsonWriteOptions& options) : flags_(flags), options_(options) {}

    // Containers are walked with an explicit stack: no recursion, whatever
    // the depth of the value.
    void value(String& out, const JsonValue& root, long long level)
    {
        std::vector<Frame> stack;
        open(out, root, level, stack);
        while (!stack.empty()) {
            Frame& frame = stack.back();
            const JsonValue* child = nullptr;
            const String* name = nullptr;
            if (frame.container->kind_ == JsonKind::Object) {
                if (frame.next < frame.members.size()) {
                    name = &frame.members[frame.next]->first;
                    child = &frame.members[frame.next]->second;
                    ++frame.next;
                }
            } else {
                const JsonValue::ArrayVector& elements = *frame.container->payload_.a;
                while (frame.next < elements.size() && elements[frame.next].isUndefined())
                    ++frame.next;
                if (frame.next < elements.size())
                    child = &elements[frame.next++];
            }
            if (!child) {
                if (frame.lines)
                    newLine(out, frame.level);
                out += frame.container->kind_ == JsonKind::Object ? L'}' : L']';
                stack.pop_back();
                continue;
            }
            const long long inner = frame.lines ? frame.level + 1 : frame.level;
            if (!frame.first)
                out += L',';
            frame.first = false;
            if (frame.lines)
                newLine(out, inner);
            if (name) {
                quoted(out, *name, true);
                out += frame.lines ? L": " : L":";
            }
            open(out, *child, inner, stack);  // may reallocate the stack: frame is not used after this
        }
    }

private:
    bool indenting() const { return (flags_ & (Indent | IndentWithSpaces)) != 0; }

    void newLine(String& out, long long level)
    {
        out += L'\n';
        if (level <= 0)
            return;
        const bool spaces = (flags_ & IndentWithSpaces) != 0;
        const unsigned long long width = spaces ? (options_.indentWidth > 0 ? options_.indentWidth : 0) : 1;
        const unsigned long long units = static_cast<unsigned long long>(level) * width;
        if (units > out.max_size())
            throw std::length_error("indentation too deep");
        out.append(static_cast<size_t>(units), spaces ? L' ' : L'\t');
    }

    void number(String& out, const JsonValue& v)
    {
        switch (v.variantType_) {
        case VT_I1: case VT_I2: case VT_I4: case VT_I8:
            appendInteger(out, v.payload_.i);
            break;
        case VT_UI1: case VT_UI2: case VT_UI4: case VT_UI8:
            appendInteger(out, v.payload_.u);
            break;
        case VT_R4: case VT_R8: case VT_DECIMAL:
            if (std::isfinite(v.payload_.d))
                detail::appendReal(out, v.payload_.d, options_.format, options_.precision);
            else
                out += L"null";  // JSON has no NaN or infinity
            break;
        case VT_DATE:
            quoted(out, (flags_ & LocaleDates) ? localeDate(v.payload_.d) : fixedDate(v.payload_.d), false);
            break;
        default:
            break;
        }
    }

    void quoted(String& out, const String& text, bool isName)
    {
        const bool single = (flags_ & SingleQuotes) != 0;
        const wchar_t defaultQuote = single && !contains(text, L'\'') ? L'\'' : L'"';
        wchar_t quote = defaultQuote;
        if (text.empty()) {
            quote = single ? L'\'' : L'"';
        } else if (isName && (flags_ & UnquotedNames)) {
            if (contains(text, L'\'')) {
                quote = L'"';
            } else {
                bool bare = text != L"true" && text != L"false" && text != L"null";
                for (wchar_t c : text)
                    if (c == L'"' || c == L' ' || (c >= 0x08 && c <= 0x0D))
                        bare = false;
                if (bare)
                    quote = 0;
            }
        }
        if (quote)
            out += quote;
        const bool minimal = (flags_ & MinimalEscapes) != 0;
        for (wchar_t c : text) {
            switch (c) {
            case L'"':
                out += quote == L'\'' ? L"\"" : L"\\\"";
                break;
            case L'\\':
                out += L"\\\\";
                break;
            case L'\b':
                out += minimal ? L"\b" : L"\\b";
                break;
            case L'\f':
                out += minimal ? L"\f" : L"\\f";
                break;
            case L'\n':
                out += minimal ? L"\n" : L"\\n";
                break;
            case L'\r':
                out += minimal ? L"\r" : L"\\r";
                break;
            case L'\t':
                out += minimal ? L"\t" : L"\\t";
                break;
            default:
                out += c;
                break;
            }
        }
        if (quote)
            out += quote;
    }

    // Members in memberOrder (first mention wins), then the rest in name order.
    std::vector<const Entry*> memberSequence(const JsonValue& v)
    {
        const JsonValue::ObjectMap& map = *v.payload_.o;
        std::vector<const Entry*> sequence;
        sequence.reserve(map.size());
        if ((flags_ & NameOrder) || v.memberOrder_.empty()) {
            for (const auto& entry : map)
                sequence.push_back(&entry);
        } else {
            std::unordered_set<const Entry*> written;
            for (const String& name : v.memberOrder_) {
                const auto it = map.find(name);
                if (it != map.end() && written.insert(&*it).second)
                    sequence.push_back(&*it);
            }
            for (const auto& entry : map)
                if (!written.count(&entry))
                    sequence.push_back(&entry);
        }
        // Undefined members are left out with their separators.
        std::erase_if(sequence, [](const auto* entry) { return entry->second.isUndefined(); });
        return sequence;
    }

    // Writes a scalar whole, or the opening of a container and pushes it.
    void open(String& out, const JsonValue& v, long long level, std::vector<Frame>& stack)
    {
        switch (v.kind_) {
        case JsonKind::Null:
            out += L"null";
            break;
        case JsonKind::Boolean:
            out += v.payload_.b ? L"true" : L"false";
            break;
        case JsonKind::String:
            quoted(out, *v.payload_.s, false);
            break;
        case JsonKind::Number:
            number(out, v);
            break;
        case JsonKind::Object: {
            Frame frame{&v, memberSequence(v), 0, level, false, true};
            frame.lines = indenting() && frame.members.size() >= 2;
            out += L'{';
            stack.push_back(std::move(frame));
            break;
        }
        case JsonKind::Array: {
            size_t written = 0;
            for (const JsonValue& element : *v.payload_.a)
                if (!element.isUndefined())
                    ++written;
            out += L'[';
            stack.push_back(Frame{&v, {}, 0, level, indenting() && written >= 2, true});
            break;
        }
        default:
            break;  // undefined writes nothing
        }
    }

    const unsigned flags_;
    const JsonWriteOptions& options_;
};

JsonValue::String JsonValue::write(unsigned flags, const JsonWriteOptions* options) const
{
    const JsonWriteOptions defaults;
    const JsonWriteOptions& chosen = options ? *options : defaults;
    String out;
    JsonWriter writer(flags, chosen);
    writer.value(out, *this, chosen.level);
    return out;
}

}  // namespace json

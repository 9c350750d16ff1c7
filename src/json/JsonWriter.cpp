/*
 * Turns a JsonValue tree into JSON text. JsonValue::write picks the options and hands the root to
 * JsonWriter, whose value() drives a stack of frames: open() writes a scalar outright, or an
 * opening bracket and pushes a frame, and the loop feeds children back to open() until the frame
 * runs out and its bracket is closed. Undefined members and elements are left out with their
 * separators. Objects with a custom member order share one list that grows and shrinks with the
 * stack. The functions in the text namespace write quoted strings and integers into a buffer the
 * caller has sized beforehand.
 */
#include <windows.h>
#include <oleauto.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "json/JsonValue.h"
#include "json/JsonText.h"
#include "json/RealText.h"
#include "win/UniqueCom.h"

namespace json {

namespace {

using String = JsonValue::String;

template <typename Int>
void appendInteger(String& out, Int number)
{
    // The longest 64-bit integer takes 20 characters, as in -9223372036854775808. to_chars writes
    // no terminator, so the copy has to stop at result.ptr.
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, number);
    for (const char* p = digits; p != result.ptr; ++p)
        out += static_cast<wchar_t>(*p);
}

// Pads with zeros on the left and never cuts: 7 with width 2 gives 07, while a number longer than
// width is appended whole.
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
    // A date that can't be converted becomes an all-zero time and is written as 0000-00-00
    // 00:00:00, without an error.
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
    win::UniqueBstr text;
    if (FAILED(VarBstrFromDate(date, LOCALE_SYSTEM_DEFAULT, LOCALE_NOUSEROVERRIDE, text.put())))
        return fixedDate(date);
    // A null BSTR stands for the empty string. The length is read from the BSTR itself, not found
    // by looking for a terminator.
    return text ? String(text.get(), SysStringLen(text.get())) : String();
}

bool contains(const String& text, wchar_t c)
{
    return text.find(c) != String::npos;
}

}  // namespace

namespace text {

// The escape of one character, or 0 when it is written as it is.
// Control characters never go out raw (no reader takes them), except the
// five with short escapes under MinimalEscapes, which asks for them raw.
inline size_t escapeOf(wchar_t c, wchar_t quote, bool minimal, wchar_t* out) noexcept
{
    // out needs room for 6 characters, but only as many as the returned count are written, so
    // writeQuoted can point it straight at its output. An apostrophe falls to the default case and
    // gets no escape, which is why quoted() never puts single quotes around text that holds one.
    switch (c) {
    case L'"':
        if (quote == L'\'')
            return 0;
        out[0] = L'\\';
        out[1] = L'"';
        return 2;
    case L'\\':
        out[0] = L'\\';
        out[1] = L'\\';
        return 2;
    case L'\b': case L'\f': case L'\n': case L'\r': case L'\t':
        if (minimal)
            return 0;
        out[0] = L'\\';
        out[1] = c == L'\b' ? L'b' : c == L'\f' ? L'f' : c == L'\n' ? L'n' : c == L'\r' ? L'r' : L't';
        return 2;
    default:
        if (static_cast<unsigned>(c) >= 0x20)
            return 0;
        out[0] = L'\\';
        out[1] = L'u';
        out[2] = L'0';
        out[3] = L'0';
        out[4] = L"0123456789ABCDEF"[(c >> 4) & 0xF];
        out[5] = L"0123456789ABCDEF"[c & 0xF];
        return 6;
    }
}

// Quick test for characters that no quote style or flag escapes. False only means that escapeOf
// must decide, since a tab or a double quote may still go out raw.
inline bool plain(wchar_t c) noexcept
{
    return static_cast<unsigned>(c) >= 0x20 && c != L'"' && c != L'\\';
}

size_t quotedLength(const wchar_t* text, size_t length) noexcept
{
    size_t total = length + 2;
    wchar_t escape[6];
    for (size_t i = 0; i < length; ++i)
        if (!plain(text[i])) {
            // An escape of n characters replaces one already counted, hence n - 1. For a, line
            // feed, b the total is 3 + 2 quotes + 1 = 6, exactly what writeQuoted produces.
            const size_t n = escapeOf(text[i], L'"', false, escape);
            total += n ? n - 1 : 0;
        }
    return total;
}

// out must have room for quotedLength(text, length) characters. No terminator is written; the
// result points just past the closing quote.
wchar_t* writeQuoted(wchar_t* out, const wchar_t* text, size_t length) noexcept
{
    *out++ = L'"';
    for (size_t i = 0; i < length; ++i) {
        const wchar_t c = text[i];
        if (plain(c)) {
            *out++ = c;
            continue;
        }
        const size_t n = escapeOf(c, L'"', false, out);
        if (n)
            out += n;
        else
            *out++ = c;
    }
    *out++ = L'"';
    return out;
}

size_t integerLength(int64_t number) noexcept
{
    char digits[24];
    return static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, number).ptr - digits);
}

size_t integerLength(uint64_t number) noexcept
{
    char digits[24];
    return static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, number).ptr - digits);
}

wchar_t* writeInteger(wchar_t* out, int64_t number) noexcept
{
    char digits[24];
    const char* end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    for (const char* p = digits; p != end; ++p)
        *out++ = static_cast<wchar_t>(*p);
    return out;
}

wchar_t* writeInteger(wchar_t* out, uint64_t number) noexcept
{
    char digits[24];
    const char* end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    for (const char* p = digits; p != end; ++p)
        *out++ = static_cast<wchar_t>(*p);
    return out;
}

}  // namespace text

class JsonWriter {
    using Member = JsonValue::Member;
    using ObjectRep = JsonValue::ObjectRep;

    // How an object's members are walked.
    enum class Walk : uint8_t { NameOrder, Insertion, Listed };

    // A container being written.
    struct Frame {
        // Points into the tree being written and isn't owned, so the tree must not change until
        // value() returns.
        const JsonValue* container;
        size_t next;
        size_t listBegin;  // Listed: the entries to write are list_[listBegin, listEnd)
        size_t listEnd;
        long long level;  // wide enough for any caller's level plus the nesting
        Walk walk;
        bool lines;
        // Cleared by the first child actually written, so skipped undefined children cause no
        // comma.
        bool first;
    };

public:
    JsonWriter(unsigned flags, const JsonWriteOptions& options) : flags_(flags), options_(options) {}

    // Containers are walked with an explicit stack: no recursion, whatever
    // the depth of the value.
    void value(String& out, const JsonValue& root, long long level)
    {
        std::vector<Frame> stack;
        // A scalar root is finished here: nothing is pushed and the loop doesn't run.
        open(out, root, level, stack);
        while (!stack.empty()) {
            Frame& frame = stack.back();
            const JsonValue* child = nullptr;
            const String* name = nullptr;
            if (frame.container->isObject()) {
                const ObjectRep& rep = frame.container->obj();
                const size_t count = frame.walk == Walk::Listed ? frame.listEnd : rep.entries.size();
                while (frame.next < count) {
                    const size_t k = frame.next++;
                    const uint32_t slot = frame.walk == Walk::NameOrder ? rep.byName(k)
                                          : frame.walk == Walk::Insertion ? static_cast<uint32_t>(k)
                                                                          : list_[k];
                    const Member& entry = rep.entries[slot];
                    if (entry.second.isUndefined())
                        continue;  // left out with its separator
                    name = &entry.first;
                    child = &entry.second;
                    break;
                }
            } else {
                const JsonValue::ArrayVector& elements = frame.container->vec();
                // Undefined elements are skipped, not written as null: 1, undefined, 2 becomes
                // [1,2].
                while (frame.next < elements.size() && elements[frame.next].isUndefined())
                    ++frame.next;
                if (frame.next < elements.size())
                    child = &elements[frame.next++];
            }
            if (!child) {
                if (frame.lines)
                    newLine(out, frame.level);
                out += frame.container->isObject() ? L'}' : L']';
                // The frame being closed is the innermost one, so its list is the tail of list_
                // and the cut leaves the lists of enclosing objects intact.
                if (frame.walk == Walk::Listed)
                    list_.resize(frame.listBegin);
                stack.pop_back();
                continue;
            }
            // A container kept on one line adds no depth: for {"a":[1,2]} indented from level 0,
            // the array also opens at level 0 and its elements go to level 1.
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
        // Spaces win when both indent flags are set. Level 3 with an indentWidth of 4 gives 12
        // spaces, or 3 tabs without the spaces flag; a width of zero or less gives bare line
        // breaks.
        const bool spaces = (flags_ & IndentWithSpaces) != 0;
        const unsigned long long width = spaces ? (options_.indentWidth > 0 ? options_.indentWidth : 0) : 1;
        const unsigned long long units = static_cast<unsigned long long>(level) * width;
        if (units > out.max_size())
            throw std::length_error("indentation too deep");
        out.append(static_cast<size_t>(units), spaces ? L' ' : L'\t');
    }

    void number(String& out, const JsonValue& v)
    {
        // variantType_ tells which payload_ member holds the number: i for signed, u for unsigned,
        // d for reals, decimals and dates.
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
        // SingleQuotes gives way to double quotes when the text holds an apostrophe. Empty text
        // keeps its quotes in every mode, as nothing else would show that it is there.
        const bool single = (flags_ & SingleQuotes) != 0;
        wchar_t quote = L'"';
        if (text.empty()) {
            quote = single ? L'\'' : L'"';
        } else if (isName && (flags_ & UnquotedNames)) {
            if (contains(text, L'\'')) {
                quote = L'"';
            } else {
                // A bare true, false or null would look like a literal, and a space or double
                // quote would blur where the name ends. So id goes out bare, while null is quoted.
                bool bare = text != L"true" && text != L"false" && text != L"null";
                // A control character needs an escape, which only a quoted name has.
                for (wchar_t c : text)
                    if (c == L'"' || c == L' ' || static_cast<unsigned>(c) < 0x20)
                        bare = false;
                quote = bare ? 0 : (single ? L'\'' : L'"');
            }
        } else if (single) {
            quote = contains(text, L'\'') ? L'"' : L'\'';
        }
        if (quote)
            out += quote;
        const bool minimal = (flags_ & MinimalEscapes) != 0;
        const wchar_t* const data = text.data();
        const size_t length = text.size();
        size_t run = 0;
        wchar_t escape[6];
        for (size_t i = 0; i < length; ++i) {
            if (text::plain(data[i]))
                continue;
            const size_t n = text::escapeOf(data[i], quote, minimal, escape);
            if (!n)
                continue;
            // Unescaped stretches are appended in one go: for a"b the a goes out at i = 1, then
            // the escape, run becomes 2, and the tail b follows after the loop.
            out.append(data + run, i - run);
            out.append(escape, n);
            run = i + 1;
        }
        out.append(data + run, length - run);
        if (quote)
            out += quote;
    }

    // Writes a scalar whole, or the opening of a container and pushes it.
    void open(String& out, const JsonValue& v, long long level, std::vector<Frame>& stack)
    {
        switch (v.kind()) {
        case JsonKind::Null:
            out += L"null";
            break;
        case JsonKind::Boolean:
            out += v.payload_.b ? L"true" : L"false";
            break;
        case JsonKind::String:
            quoted(out, v.str(), false);
            break;
        case JsonKind::Number:
            number(out, v);
            break;
        case JsonKind::Object: {
            const ObjectRep& rep = v.obj();
            Frame frame{&v, 0, 0, 0, level, Walk::NameOrder, false, true};
            // Members in memberOrder (first mention wins), then the rest in name order.
            const size_t listed = rep.orderSize();
            if (!(flags_ & NameOrder) && listed > 0) {
                if (rep.orderSize() == rep.identity && rep.identity == rep.entries.size()) {
                    frame.walk = Walk::Insertion;
                } else {
                    frame.walk = Walk::Listed;
                    // next starts at listBegin, not 0, because list_ may already hold the lists of
                    // enclosing objects.
                    frame.listBegin = frame.next = list_.size();
                    std::vector<bool> written(rep.entries.size());
                    // Puts each slot in the list exactly once. With three members, an order of 2,
                    // 0, 2 and a name order of 0, 1, 2, the list becomes 2, 0, 1.
                    for (size_t k = 0; k < listed; ++k) {
                        const uint32_t slot = rep.orderAt(k);
                        if (!written[slot]) {
                            written[slot] = true;
                            list_.push_back(slot);
                        }
                    }
                    for (size_t k = 0; k < rep.entries.size(); ++k)
                        if (!written[rep.byName(k)])
                            list_.push_back(rep.byName(k));
                    frame.listEnd = list_.size();
                }
            }
            if (indenting()) {
                size_t entries = 0;
                for (const Member& entry : rep.entries)
                    entries += entry.second.isUndefined() ? 0 : 1;
                // Only members that will be written count, so one defined and one undefined member
                // still share a line.
                frame.lines = entries >= 2;
            }
            out += L'{';
            stack.push_back(frame);
            break;
        }
        case JsonKind::Array: {
            size_t written = 0;
            if (indenting())
                for (const JsonValue& element : v.vec())
                    if (!element.isUndefined())
                        ++written;
            out += L'[';
            // Arrays don't use walk, but it must not be Listed, since closing such a frame cuts
            // list_.
            stack.push_back(Frame{&v, 0, 0, 0, level, Walk::NameOrder, indenting() && written >= 2, true});
            break;
        }
        default:
            break;  // undefined writes nothing
        }
    }

    const unsigned flags_;
    const JsonWriteOptions& options_;
    std::vector<uint32_t> list_;  // the member lists of the Listed objects being written
};

JsonValue::String JsonValue::write(unsigned flags, const JsonWriteOptions* options) const
{
    // Must live as long as writer, which keeps only a reference to the chosen options.
    const JsonWriteOptions defaults;
    const JsonWriteOptions& chosen = options ? *options : defaults;
    String out;
    // Enough for a string with nothing to escape: its text plus two quotes. 128 is just a starting
    // size.
    out.reserve(isString() ? str().size() + 2 : 128);
    JsonWriter writer(flags, chosen);
    writer.value(out, *this, chosen.level);
    return out;
}

}  // namespace json

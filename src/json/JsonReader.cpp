// The lenient reader. It follows the character-by-character dialect of the
// module's peers, but never re-reads a value being collected: whether a
// quoted text is complete is decided incrementally and a bare value is
// converted once, at its terminator. The whole parse is linear in the text.
#include <cerrno>
#include <cstdlib>
#include <cwctype>

#include "json/JsonValue.h"
#include "json/RealText.h"
#include "system/Crt.h"

namespace json {

namespace {

using String = JsonValue::String;

enum Context : int32_t { CommentContext = 1, ObjectContext = 4, ArrayContext = 9 };

enum State : int32_t {
    Start = 0,
    BlockComment = 2,
    LineComment = 3,
    AfterSeparator = 5,
    QuotedName = 6,
    UnquotedName = 7,
    AfterName = 8,
    ExpectValue = 10,
    Scalar = 11,
};

bool isSpace(wchar_t c)
{
    return iswspace(c) != 0;
}

bool isControl(wchar_t c)
{
    return iswcntrl(c) != 0;
}

bool isHexDigit(wchar_t c)
{
    return (c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'F') || (c >= L'a' && c <= L'f');
}

// The escape check of a quoted text that only ever grows at its end, asked
// again each time a closing quote may have been reached. Escapes already
// resolved are not scanned again.
class QuotedText {
public:
    void reset()
    {
        position_ = 0;
        decoded_.clear();
        malformed_ = false;
    }

    // As decodeString over text[0, length); `text` extends the text of the
    // previous call.
    int check(const wchar_t* text, size_t length)
    {
        if (malformed_)
            return -1;  // the bad escape stays in every longer text
        while (position_ < length) {
            const wchar_t c = text[position_];
            if (c != L'\\') {
                decoded_ += c;
                ++position_;
                continue;
            }
            if (position_ + 1 >= length)
                return 0;
            const wchar_t e = text[position_ + 1];
            wchar_t replacement = 0;
            switch (e) {
            case L'"': replacement = L'"'; break;
            case L'\\': replacement = L'\\'; break;
            case L'b': replacement = L'\b'; break;
            case L'f': replacement = L'\f'; break;
            case L'n': replacement = L'\n'; break;
            case L'r': replacement = L'\r'; break;
            case L't': replacement = L'\t'; break;
            case L'/':
                decoded_.append(text + position_, 2);
                position_ += 2;
                continue;
            case L'u':
                if (length - position_ - 2 < 4)
                    return 0;
                for (size_t k = 2; k < 6; ++k) {
                    if (!isHexDigit(text[position_ + k])) {
                        malformed_ = true;
                        return -1;
                    }
                }
                decoded_.append(text + position_, 6);
                position_ += 6;
                continue;
            default:
                malformed_ = true;
                return -1;
            }
            decoded_ += replacement;
            position_ += 2;
        }
        return 1;
    }

    String take()
    {
        String result;
        result.swap(decoded_);
        reset();
        return result;
    }

private:
    size_t position_ = 0;
    String decoded_;
    bool malformed_ = false;
};

void trim(const wchar_t*& text, size_t& length)
{
    while (length > 0 && isSpace(text[0])) {
        ++text;
        --length;
    }
    while (length > 0 && isSpace(text[length - 1]))
        --length;
}

bool equals(const wchar_t* text, size_t length, const wchar_t* word)
{
    size_t i = 0;
    for (; i < length; ++i)
        if (word[i] == 0 || word[i] != text[i])
            return false;
    return word[i] == 0;
}

int parseInteger(const String& t, unsigned flags, JsonValue& value)
{
    int radix = 10;
    if (t.size() > 1 && t[0] == L'0') {
        if (t[1] == L'x' || t[1] == L'X') {
            if (!(flags & AllowHexNumbers))
                return -1;
            radix = 16;
        } else {
            if (!(flags & AllowLeadingZeros) || !(t[1] >= L'0' && t[1] <= L'9'))
                return -1;
        }
    }
    const wchar_t* begin = t.c_str();
    const wchar_t* const end = begin + t.size();
    wchar_t* stop = nullptr;
    const int savedErrno = errno;
    errno = 0;
    const long long s = sys::crt::ToInt64(begin, &stop, radix);
    const bool signedOverflow = errno == ERANGE;
    const bool signedWhole = stop == end;
    bool unsignedWhole = false;
    unsigned long long u = 0;
    // Past the signed range, the unsigned one may still hold the value.
    if (!signedWhole || signedOverflow) {
        errno = 0;
        u = sys::crt::ToUInt64(begin, &stop, radix);
        unsignedWhole = stop == end && (signedWhole ? errno != ERANGE && t[0] != L'-' : true);
    }
    errno = savedErrno;
    if (unsignedWhole && (!signedWhole || signedOverflow)) {
        if (u <= 0xFFu)
            value.setUInt8(static_cast<uint8_t>(u));
        else if (u <= 0xFFFFu)
            value.setUInt16(static_cast<uint16_t>(u));
        else if (u <= 0xFFFFFFFFu)
            value.setUInt32(static_cast<uint32_t>(u));
        else
            value.setUInt64(u);
        return 1;
    }
    if (signedWhole) {
        if (s >= -128 && s <= 127)
            value.setInt8(static_cast<int8_t>(s));
        else if (s >= -32768 && s <= 32767)
            value.setInt16(static_cast<int16_t>(s));
        else if (s >= -2147483647LL - 1 && s <= 2147483647LL)
            value.setInt32(static_cast<int32_t>(s));
        else
            value.setInt64(s);
        return 1;
    }
    return 0;
}

}  // namespace

int JsonValue::decodeString(const String& text, String& decoded)
{
    QuotedText quoted;
    quoted.reset();
    const int result = quoted.check(text.data(), text.size());
    if (result == 1)
        decoded = quoted.take();
    return result;
}

int JsonValue::parseScalar(const String& text, unsigned flags, JsonValue& value)
{
    return parseScalar(text.data(), text.size(), flags, value);
}

int JsonValue::parseScalar(const wchar_t* text, size_t length, unsigned flags, JsonValue& value)
{
    trim(text, length);
    if (length == 0)
        return 0;
    if (equals(text, length, L"true") || equals(text, length, L"false")) {
        value.setBoolean(text[0] == L't');
        return 1;
    }
    if (equals(text, length, L"null")) {
        value.clear();
        return 1;
    }
    const wchar_t first = text[0];
    const wchar_t last = length >= 2 ? text[length - 1] : 0;
    if (first == L'"' || (first == L'\'' && last == L'\'' && (flags & AllowSingleQuotes))) {
        if (last != first)
            return 0;
        String decoded;
        const int result = decodeString(String(text + 1, length - 2), decoded);
        if (result == 1)
            value.setString(decoded);
        return result;
    }
    if (last == L'"')
        return 0;
    const String t(text, length);
    if (t.find(L'.') == String::npos)
        return parseInteger(t, flags, value);
    double real = 0.0;
    if (!detail::readReal(text, length, real))
        return 0;
    // The positive single-precision range, FLT_MIN to FLT_MAX.
    if (real >= 1.1754943508222875e-38 && real <= 3.4028234663852886e38)
        value.setFloat(real);
    else
        value.setDouble(real);
    return 1;
}

class JsonReader {
public:
    JsonReader(JsonValue& root, const wchar_t* text, size_t length, unsigned flags, JsonParseError* error)
        : root_(root), stack_(root.parseStack_), text_(text), length_(length), flags_(flags), error_(error)
    {
    }

    bool run()
    {
        for (size_t i = 0; i < length_ && !failed_; ++i) {
            const wchar_t c = text_[i];
            index_ = i;
            if (isControl(c)) {
                if (!(flags_ & AllowWhitespaceControls)) {
                    fail(L"Invalid whitespace character.");
                    break;
                }
                if (!isSpace(c)) {
                    fail(L"Invalid control character.");
                    break;
                }
            }
            if (rootStarted_ && stack_.empty() && !isSpace(c)) {
                fail(L"Invalid character after a matching close.");
                break;
            }
            if (stack_.empty())
                atRoot(c);
            else if (stack_.back().context == CommentContext)
                inComment(c);
            else if (stack_.back().context == ObjectContext)
                inObject(c);
            else
                inArray(c);
            previous_ = c;
        }
        if (!failed_ && !stack_.empty()) {
            root_.clear();
            stack_.clear();
            index_ = length_;
            fail(L"Invalid format, matching closing character not found.");
        }
        stack_.clear();
        return !failed_;
    }

    static void report(JsonParseError* error, const wchar_t* text, size_t offset, const wchar_t* message)
    {
        if (!error)
            return;
        int32_t line = 1;
        size_t lineStart = 0;
        for (size_t i = 0; i < offset; ++i) {
            if (text[i] == L'\n') {
                ++line;
                lineStart = i + 1;
            }
        }
        error->message = message;
        error->offset = static_cast<int32_t>(offset);
        error->line = line;
        error->column = static_cast<int32_t>(offset - lineStart + 1);
    }

private:
    using Frame = JsonValue::ParseFrame;

    void fail(const wchar_t* message)
    {
        failed_ = true;
        report(error_, text_, index_, message);
    }

    void push(int32_t context, int32_t state, JsonValue* target)
    {
        stack_.push_back(Frame{context, state, target});
    }

    void close()
    {
        stack_.pop_back();
        if (!stack_.empty())
            stack_.back().state = Start;
    }

    bool opensQuoted(wchar_t c) const
    {
        return c == L'"' || (c == L'\'' && (flags_ & AllowSingleQuotes));
    }

    void atRoot(wchar_t c)
    {
        if (c == L'/') {
            push(CommentContext, Start, nullptr);
        } else if (c == L'[') {
            root_.makeArray();
            push(ArrayContext, Start, &root_);
            rootStarted_ = true;
        } else if (c == L'{') {
            root_.makeObject();
            push(ObjectContext, Start, &root_);
            rootStarted_ = true;
        } else if (!isSpace(c)) {
            fail(L"Invalid first character, expected array, object or comment.");
        }
    }

    void inComment(wchar_t c)
    {
        Frame& frame = stack_.back();
        switch (frame.state) {
        case Start:
            if (c == L'*')
                frame.state = BlockComment;
            else if (c == L'/')
                frame.state = LineComment;
            else
                fail(L"Invalid comment block.");
            break;
        case BlockComment:
            if (c == L'/' && previous_ == L'*')
                stack_.pop_back();
            break;
        default:
            if (c == L'\n' || c == L'\r')
                stack_.pop_back();
            break;
        }
    }

    // Starts collecting a value whose first character is c.
    void beginScalar(wchar_t c)
    {
        quote_ = opensQuoted(c) ? c : 0;
        quoted_.reset();
    }

    // Decides the value collected so far in `raw`, whose last character c
    // has just been added. 1: `value` holds it; 0: go on; -1: failed.
    int endScalar(const String& raw, wchar_t c, wchar_t closing, JsonValue& value)
    {
        int result;
        bool terminator = false;
        if (quote_) {
            if (c != quote_)
                return 0;  // a quoted text can only end at its own quote
            result = quoted_.check(raw.data() + 1, raw.size() - 2);
            if (result == 1)
                value.setString(quoted_.take());
        } else {
            if (c != L',' && c != closing)
                return 0;
            terminator = true;
            result = JsonValue::parseScalar(raw.data(), raw.size() - 1, flags_, value);
        }
        if (result == -1) {
            fail(L"Invalid string format.");
            return -1;
        }
        if (result == 0 && terminator) {
            fail(L"Invalid end of string.");
            return -1;
        }
        return result;
    }

    void inObject(wchar_t c)
    {
        Frame& frame = stack_.back();
        JsonValue& object = *frame.target;
        switch (frame.state) {
        case Start:
        case AfterSeparator:
            if (c == L'"' || c == L'\'') {
                if (c == L'\'' && !(flags_ & AllowSingleQuotes)) {
                    fail(L"Invalid single quote.");
                    break;
                }
                frame.state = QuotedName;
                nameQuote_ = c;
                name_.clear();
                quoted_.reset();
            } else if (c == L',') {
                if (object.count() == 0)
                    fail(L"Invalid separator at start of object.");
                else if (frame.state == AfterSeparator)
                    fail(L"Invalid extra separator, expected object name.");
                else {
                    frame.state = AfterSeparator;
                    name_.clear();
                }
            } else if (c == L'/') {
                push(CommentContext, Start, nullptr);
            } else if (c == L'}') {
                if (frame.state == AfterSeparator)
                    fail(L"Invalid end of object, expected another object name after separator.");
                else
                    close();
            } else if (isSpace(c)) {
            } else if (flags_ & AllowUnquotedNames) {
                frame.state = UnquotedName;
                name_.assign(1, c);
            } else {
                fail(L"Invalid unquoted object name.");
            }
            break;
        case QuotedName:
            if (c == nameQuote_ && quoted_.check(name_.data(), name_.size()) == 1) {
                name_ = quoted_.take();
                frame.state = AfterName;
            } else {
                name_ += c;
            }
            break;
        case UnquotedName:
            if (c == L':') {
                object.member(name_).clear();
                frame.state = ExpectValue;
            } else if (isSpace(c)) {
                object.member(name_).clear();
                frame.state = AfterName;
            } else if ((c == L'*' || c == L'/') && previous_ == L'/' && name_.size() > 1) {
                // A comment ends the name as whitespace would.
                name_.pop_back();
                object.member(name_).clear();
                frame.state = AfterName;
                push(CommentContext, c == L'*' ? BlockComment : LineComment, nullptr);
            } else {
                name_ += c;
            }
            break;
        case AfterName:
            if (c == L'/') {
                push(CommentContext, Start, nullptr);
            } else if (c == L':') {
                object.member(name_).clear();
                frame.state = ExpectValue;
            } else if (!isSpace(c)) {
                fail(L"Invalid end of object name, expected colon not found.");
            }
            break;
        case ExpectValue:
            if (c == L'/') {
                push(CommentContext, Start, nullptr);
            } else if (isSpace(c)) {
            } else if (c == L'{' || c == L'[') {
                JsonValue& child = object.memberUnrecorded(name_);
                name_.clear();
                if (c == L'{') {
                    child.makeObject();
                    push(ObjectContext, Start, &child);
                } else {
                    child.makeArray();
                    push(ArrayContext, Start, &child);
                }
            } else {
                member_ = &object.memberUnrecorded(name_);
                member_->setString(String(1, c));
                frame.state = Scalar;
                beginScalar(c);
            }
            break;
        case Scalar: {
            String& raw = *member_->payload_.s;
            raw += c;
            JsonValue converted;
            if (endScalar(raw, c, L'}', converted) != 1)
                break;
            *member_ = std::move(converted);
            member_ = nullptr;
            name_.clear();
            frame.state = c == L',' ? AfterSeparator : Start;
            if (c == L'}' && !quote_)
                close();
            break;
        }
        default:
            break;
        }
    }

    void inArray(wchar_t c)
    {
        Frame& frame = stack_.back();
        JsonValue& array = *frame.target;
        switch (frame.state) {
        case Start:
        case ExpectValue:
            if (c == L'{' || c == L'[') {
                JsonValue& child = array.append(JsonValue());
                if (c == L'{') {
                    child.makeObject();
                    push(ObjectContext, Start, &child);
                } else {
                    child.makeArray();
                    push(ArrayContext, Start, &child);
                }
            } else if (c == L',') {
                if (array.count() == 0)
                    fail(L"Invalid separator at start of array.");
                else if (frame.state == ExpectValue)
                    fail(L"Invalid extra separator, expected value.");
                else
                    frame.state = ExpectValue;
            } else if (c == L']') {
                if (frame.state == ExpectValue)
                    fail(L"Invalid end of array, expected another value after separator.");
                else
                    close();
            } else if (c == L'/') {
                push(CommentContext, Start, nullptr);
            } else if (isSpace(c)) {
            } else {
                scalar_.assign(1, c);
                frame.state = Scalar;
                beginScalar(c);
            }
            break;
        case Scalar: {
            scalar_ += c;
            JsonValue converted;
            if (endScalar(scalar_, c, L']', converted) != 1)
                break;
            array.payload_.a->push_back(std::move(converted));
            scalar_.clear();
            frame.state = c == L',' ? ExpectValue : Start;
            if (c == L']' && !quote_)
                close();
            break;
        }
        default:
            break;
        }
    }

    JsonValue& root_;
    std::vector<Frame>& stack_;
    const wchar_t* const text_;
    const size_t length_;
    const unsigned flags_;
    JsonParseError* const error_;

    String name_;
    wchar_t nameQuote_ = 0;
    String scalar_;
    JsonValue* member_ = nullptr;
    wchar_t quote_ = 0;  // quote of the value being collected, 0 for a bare one
    QuotedText quoted_;
    wchar_t previous_ = 0;
    bool rootStarted_ = false;
    bool failed_ = false;
    size_t index_ = 0;
};

bool JsonValue::parse(const String& text, unsigned flags, JsonParseError* error)
{
    return parse(text.data(), text.size(), flags, error);
}

bool JsonValue::parse(const wchar_t* text, size_t length, unsigned flags, JsonParseError* error)
{
    clear();
    parseStack_.clear();
    if (error) {
        error->message.clear();
        error->line = 1;
        error->column = 1;
        error->offset = 0;
    }
    if (!text || length == 0) {
        JsonReader::report(error, text, 0, L"Empty string.");
        return false;
    }
    JsonReader reader(*this, text, length, flags, error);
    return reader.run();
}

}  // namespace json

/*
 * Reads JSON text into a JsonValue tree, one character at a time and without looking ahead.
 * ReferenceParse makes a Reference for one text; its Run() refuses stray control characters and
 * anything after the root, then Step() passes the character to the frame on top of a stack, which
 * is a comment, an object or an array. Frames write straight into the caller's tree, while the
 * name and scalar being gathered are shared by all levels. The first failure ends the loop and
 * records message, offset, line and column.
 */
#include "json/ReferenceReader.h"

#include <cwctype>
#include <vector>

using json::JsonValue;

namespace jsontest {

namespace {

struct Frame {
    int context;  // 1 comment, 4 object, 9 array
    // Comment: 0 after the first slash, 2 block, 3 line. Object: 0 before a name or after a value,
    // 5 after a comma, 6 in a quoted name, 7 in an unquoted name, 8 before the colon, 10 before
    // the value, 11 in a scalar. Array: 0 before or after an element, 10 after a comma, 11 in a
    // scalar.
    int state;
    // Points into the tree, and is null for a comment. It stays valid because a parent gets no new
    // member or element while its child is open.
    JsonValue* target;
};

std::wstring Trim(const std::wstring& s)
{
    size_t b = 0, e = s.size();
    while (b < e && iswspace(s[b]))
        ++b;
    while (e > b && iswspace(s[e - 1]))
        --e;
    return s.substr(b, e - b);
}

class Reference {
public:
    Reference(const std::wstring& text, unsigned flags, JsonValue& root, json::JsonParseError& error)
        : text_(text), flags_(flags), root_(root), error_(error)
    {
    }

    bool Run()
    {
        root_.clear();
        error_ = json::JsonParseError();
        if (text_.empty()) {
            Fail(0, L"Empty string.");
            return false;
        }
        for (size_t i = 0; i < text_.size(); ++i) {
            if (failed_)
                break;
            const wchar_t c = text_[i];
            i_ = i;
            // Applies inside strings as well. Tabs and line breaks are control characters too, so
            // without AllowWhitespaceControls even a tab between two values fails.
            if (iswcntrl(c)) {
                if (flags_ & json::AllowWhitespaceControls) {
                    if (!iswspace(c)) {
                        Fail(i, L"Invalid control character.");
                        break;
                    }
                } else {
                    Fail(i, L"Invalid whitespace character.");
                    break;
                }
            }
            // An empty stack after the root has started means that the root is closed. Only
            // whitespace may follow, so even a comment there is an error.
            if (rootStarted_ && stack_.empty() && !iswspace(c)) {
                Fail(i, L"Invalid character after a matching close.");
                break;
            }
            Step(c);
            // Updated after Step(), so that during a step it still holds the character before the
            // current one, which the comment checks need.
            previous_ = c;
        }
        // Something is still open at the end of the text. The partly built tree is dropped, unlike
        // after a failure in the loop, which leaves what was read so far.
        if (!failed_ && !stack_.empty()) {
            root_.clear();
            stack_.clear();
            Fail(text_.size(), L"Invalid format, matching closing character not found.");
        }
        return !failed_;
    }

private:
    void Fail(size_t offset, const wchar_t* message)
    {
        failed_ = true;
        error_.message = message;
        error_.offset = static_cast<int>(offset);
        int line = 1;
        size_t lineStart = 0;
        for (size_t k = 0; k < offset; ++k)
            if (text_[k] == L'\n') {
                ++line;
                lineStart = k + 1;
            }
        error_.line = line;
        error_.column = static_cast<int>(offset - lineStart) + 1;
    }

    // Ends an object or array and puts its parent back in state 0, as after a finished value. The
    // caller's frame reference is dead afterwards. Comments are popped directly instead, so the
    // container goes on in the state it had.
    void Close()
    {
        stack_.pop_back();
        if (!stack_.empty())
            stack_.back().state = 0;
    }

    // Looks only at the first character, so it is already true while the string is still
    // incomplete.
    bool Quoted(const std::wstring& t) const
    {
        return !t.empty() && (t[0] == L'"' || (t[0] == L'\'' && (flags_ & json::AllowSingleQuotes)));
    }

    JsonValue& Existing(JsonValue& object)
    {
        // At a value the member always exists: the ':' created it.
        return *const_cast<JsonValue*>(object.find(name_));
    }

    void Step(wchar_t c)
    {
        if (stack_.empty()) {
            if (c == L'/')
                stack_.push_back({1, 0, nullptr});
            else if (c == L'[') {
                root_.makeArray();
                stack_.push_back({9, 0, &root_});
                rootStarted_ = true;
            } else if (c == L'{') {
                root_.makeObject();
                stack_.push_back({4, 0, &root_});
                rootStarted_ = true;
            } else if (!iswspace(c))
                Fail(i_, L"Invalid first character, expected array, object or comment.");
            return;
        }
        Frame& f = stack_.back();
        if (f.context == 1) {
            if (f.state == 0) {
                if (c == L'*')
                    f.state = 2;
                else if (c == L'/')
                    f.state = 3;
                else
                    Fail(i_, L"Invalid comment block.");
            } else if (f.state == 2) {
                if (c == L'/' && previous_ == L'*')
                    stack_.pop_back();
            } else if (c == L'\n' || c == L'\r') {
                // Run() refuses line breaks unless AllowWhitespaceControls is set, so a line
                // comment can end only under that flag.
                stack_.pop_back();
            }
            return;
        }
        if (f.context == 4)
            Object(f, c);
        else
            Array(f, c);
    }

    void Object(Frame& f, wchar_t c)
    {
        JsonValue& o = *f.target;
        switch (f.state) {
        case 0:
        case 5:
            if (c == L'"') {
                f.state = 6;
                quote_ = c;
            } else if (c == L'\'') {
                if (flags_ & json::AllowSingleQuotes) {
                    f.state = 6;
                    quote_ = c;
                } else
                    Fail(i_, L"Invalid single quote.");
            } else if (c == L',') {
                if (o.count() == 0)
                    Fail(i_, L"Invalid separator at start of object.");
                else if (f.state == 5)
                    Fail(i_, L"Invalid extra separator, expected object name.");
                else {
                    f.state = 5;
                    name_.clear();
                }
            } else if (c == L'/') {
                stack_.push_back({1, 0, nullptr});
            } else if (c == L'}') {
                if (f.state == 5)
                    Fail(i_, L"Invalid end of object, expected another object name after separator.");
                else
                    Close();
            } else if (iswspace(c)) {
            } else if (flags_ & json::AllowUnquotedNames) {
                f.state = 7;
                name_ = std::wstring(1, c);
            } else
                Fail(i_, L"Invalid unquoted object name.");
            break;
        case 6:
            if (c == quote_) {
                std::wstring decoded;
                // A quote ends the name only if the text gathered so far decodes. Otherwise the
                // quote becomes part of the name and reading goes on.
                if (JsonValue::decodeString(std::wstring(name_), decoded) == 1) {
                    name_ = decoded;
                    f.state = 8;
                } else
                    name_ += c;
            } else
                name_ += c;
            break;
        case 7:
            if (c == L':') {
                // Creates the member before its value is read. A repeated name finds the old
                // member and empties it, so the last value wins.
                o.member(name_).clear();
                f.state = 10;
            } else if (iswspace(c)) {
                o.member(name_).clear();
                f.state = 8;
            } else if ((c == L'*' || c == L'/') && previous_ == L'/') {
                // The slash was already added to the name before the next character showed that it
                // opens a comment, so it is taken off again.
                name_.pop_back();
                o.member(name_).clear();
                // Set before the push, which may move the stack's storage and leave f dangling.
                f.state = 8;
                stack_.push_back({1, c == L'*' ? 2 : 3, nullptr});
            } else
                name_ += c;
            break;
        case 8:
            if (c == L'/')
                stack_.push_back({1, 0, nullptr});
            else if (c == L':') {
                o.member(name_).clear();
                f.state = 10;
            } else if (!iswspace(c))
                Fail(i_, L"Invalid end of object name, expected colon not found.");
            break;
        case 10:
            if (c == L'/')
                stack_.push_back({1, 0, nullptr});
            else if (iswspace(c)) {
            } else if (c == L'{' || c == L'[') {
                JsonValue& m = Existing(o);
                // Comes after Existing(), which looks the member up by this name. The child then
                // gathers its own names in the same string. The state stays 10 until Close()
                // resets it.
                name_.clear();
                if (c == L'{') {
                    m.makeObject();
                    stack_.push_back({4, 0, &m});
                } else {
                    m.makeArray();
                    stack_.push_back({9, 0, &m});
                }
            } else {
                JsonValue& m = Existing(o);
                // The member itself holds the raw text of the scalar until it is complete, and is
                // then overwritten with the parsed value.
                m.setString(std::wstring(1, c));
                f.state = 11;
            }
            break;
        case 11: {
            JsonValue& m = Existing(o);
            m.setString(m.stringValue() + c);
            std::wstring t = Trim(m.stringValue());
            if (t.empty())
                break;
            const bool quoted = Quoted(t);
            bool terminator = false;
            // An unquoted scalar ends only at a comma or closing brace, not at whitespace. With 12
            // followed by a comma, the gathered text is cut back to 12 before parsing. Inside
            // quotes both characters are ordinary text.
            if (!quoted && (c == L',' || c == L'}')) {
                terminator = true;
                t.pop_back();
            }
            if (!quoted && !terminator)
                break;
            JsonValue v;
            // 1 means a complete value and -1 a definite error. Any other result lets a quoted
            // string grow by another character, but is an error once a terminator has been seen.
            const int r = JsonValue::parseScalar(t, flags_, v);
            if (r == -1)
                Fail(i_, L"Invalid string format.");
            else if (r == 1) {
                m = v;
                name_.clear();
                // A comma that ended the scalar is already used up, so a name must follow. After a
                // quoted string the state is 0 and its comma is still to come. Set before Close(),
                // which removes this frame.
                f.state = c == L',' ? 5 : 0;
                if (c == L'}')
                    Close();
            } else if (terminator)
                Fail(i_, L"Invalid end of string.");
            break;
        }
        }
    }

    void Array(Frame& f, wchar_t c)
    {
        JsonValue& a = *f.target;
        switch (f.state) {
        case 0:
        case 10:
            if (c == L'{' || c == L'[') {
                // The empty element is added first and made a container in place, so that the new
                // frame points at the stored element and not at a copy.
                JsonValue& e = a.append(JsonValue());
                if (c == L'{') {
                    e.makeObject();
                    stack_.push_back({4, 0, &e});
                } else {
                    e.makeArray();
                    stack_.push_back({9, 0, &e});
                }
            } else if (c == L',') {
                if (a.count() == 0)
                    Fail(i_, L"Invalid separator at start of array.");
                else if (f.state == 10)
                    Fail(i_, L"Invalid extra separator, expected value.");
                else
                    f.state = 10;
            } else if (c == L']') {
                if (f.state == 10)
                    Fail(i_, L"Invalid end of array, expected another value after separator.");
                else
                    Close();
            } else if (c == L'/')
                stack_.push_back({1, 0, nullptr});
            else if (iswspace(c)) {
            } else {
                // Gathered outside the array, which gets an element only once the value has
                // parsed.
                scalar_ = std::wstring(1, c);
                f.state = 11;
            }
            break;
        case 11: {
            scalar_ += c;
            std::wstring t = Trim(scalar_);
            if (t.empty())
                break;
            const bool quoted = Quoted(t);
            bool terminator = false;
            if (!quoted && (c == L',' || c == L']')) {
                terminator = true;
                t.pop_back();
            }
            if (!quoted && !terminator)
                break;
            JsonValue v;
            const int r = JsonValue::parseScalar(t, flags_, v);
            if (r == -1)
                Fail(i_, L"Invalid string format.");
            else if (r == 1) {
                a.append(v);
                scalar_.clear();
                // For [1,2] the comma ends the 1 and leads to state 10, where a closing bracket
                // would be refused. The bracket after the 2 ends both that scalar and the array.
                f.state = c == L',' ? 10 : 0;
                if (c == L']')
                    Close();
            } else if (terminator)
                Fail(i_, L"Invalid end of string.");
            break;
        }
        }
    }

    const std::wstring& text_;
    const unsigned flags_;
    JsonValue& root_;
    json::JsonParseError& error_;
    // Adding a frame can move the others, so no reference to a frame may be used after a push.
    std::vector<Frame> stack_;
    std::wstring name_;
    wchar_t quote_ = 0;
    std::wstring scalar_;
    wchar_t previous_ = 0;
    // Stays true once the root has opened, which tells an empty stack before the root from one
    // after it.
    bool rootStarted_ = false;
    bool failed_ = false;
    size_t i_ = 0;
};

}  // namespace

// Overwrites both value and error, whatever they held, and returns true if no failure was
// recorded.
bool ReferenceParse(const std::wstring& text, unsigned flags, JsonValue& value, json::JsonParseError& error)
{
    return Reference(text, flags, value, error).Run();
}

}  // namespace jsontest

// The lenient reader. It follows the character-by-character dialect of the
// module's peers, but looks at each character once: a quoted text is read
// in one sweep up to its closing quote (escapes resolved on the way, as the
// dialect would resolve them at each quote it tries), a bare value up to its
// terminator, and each is converted once, straight into the value. The
// whole parse is linear in the text.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cwctype>
#include <memory>

#include "json/JsonValue.h"
#include "json/RealText.h"
#include "win/Crt.h"

namespace json {

namespace {

using String = JsonValue::String;

// What the frame on top of the stack is inside of; it decides which handler gets the next
// character.
enum Context : int32_t { CommentContext = 1, ObjectContext = 4, ArrayContext = 9 };

// Where a frame stands. Start covers both a container just opened and one that has finished a
// value; the element count tells the two apart when a comma comes. Objects go through the name
// states to ExpectValue, while an array uses ExpectValue for the place after a comma.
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

// The runtime library's classification, asked once per block of 256 code
// units and kept: it does not depend on the locale, and asking it for every
// character would cost more than all the rest of the reading.
enum : uint8_t { SpaceClass = 1, ControlClass = 2 };

// The entries of a block mean something only once its state in blocks is not 0, so they are read
// through classOf.
std::atomic<uint8_t> classes[65536];
// Per block: 0 not asked yet, 1 asked, 3 asked and holding neither.
std::atomic<uint8_t> blocks[256];

// Several threads may fill the same block at once; each stores the same values, so no lock is
// needed.
uint8_t fillClasses(unsigned block) noexcept
{
    bool plain = true;
    for (unsigned k = 0; k < 256; ++k) {
        const auto c = static_cast<wchar_t>((block << 8) | k);
        const uint8_t v = (iswspace(c) ? SpaceClass : 0) | (iswcntrl(c) ? ControlClass : 0);
        plain = plain && v == 0;
        classes[(block << 8) | k].store(v, std::memory_order_relaxed);
    }
    const uint8_t state = plain ? 3 : 1;
    // Stored last and with release order: a thread that sees the state through the acquire load in
    // blockOf also sees the class values above.
    blocks[block].store(state, std::memory_order_release);
    return state;
}

inline uint8_t blockOf(unsigned unit) noexcept
{
    const uint8_t state = blocks[unit >> 8].load(std::memory_order_acquire);
    return state ? state : fillClasses(unit >> 8);
}

inline uint8_t classOf(wchar_t c) noexcept
{
    const unsigned unit = static_cast<uint16_t>(c);
    return blockOf(unit) == 3 ? 0 : classes[unit].load(std::memory_order_relaxed);
}

inline bool isSpace(wchar_t c) noexcept
{
    return (classOf(c) & SpaceClass) != 0;
}

// Printable ASCII is neither space nor control, whatever the classification.
inline bool isPlainAscii(wchar_t c) noexcept
{
    return c > 0x20 && c < 0x7F;
}

// Inside a text only control characters, the quote and the backslash need
// a second look; in bulk: ASCII by a table, the rest by its block.
enum : uint8_t { StopDouble = 1, StopSingle = 2, StopBackslash = 4, StopControl = 8 };

constexpr struct AsciiStops {
    uint8_t of[128];
    constexpr AsciiStops() : of{}
    {
        for (int c = 0; c < 0x20; ++c)
            of[c] = StopControl;
        of[0x7F] = StopControl;
        // Each quote has its own bit, so a text in double quotes passes over single quotes in
        // bulk, and the other way round.
        of[static_cast<int>('"')] = StopDouble;
        of[static_cast<int>('\'')] = StopSingle;
        of[static_cast<int>('\\')] = StopBackslash;
    }
} asciiStops;

// True when c can be taken as it is inside a text quoted with `quoteStop`.
inline bool passes(wchar_t c, uint8_t stops) noexcept
{
    const unsigned unit = static_cast<uint16_t>(c);
    if (unit < 128)
        return !(asciiStops.of[unit] & stops);
    // False only asks for a closer look, it refuses nothing. The letter 0xE9 shares block 0 with
    // the ASCII control characters, so it stops the bulk scan and is then put to admit on its own.
    return blockOf(unit) == 3;
}

bool isHexDigit(wchar_t c)
{
    return (c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'F') || (c >= L'a' && c <= L'f');
}

// decodeString over text[0, length).
int decodeText(const wchar_t* text, size_t length, String& decoded)
{
    // Returns 1 when all was decoded, 0 when the text ends inside an escape and -1 for a bad
    // escape. run marks the start of the stretch not yet copied, so plain characters are appended
    // in runs rather than singly. After 0 or -1 decoded holds a partial text.
    decoded.clear();
    size_t run = 0;
    size_t i = 0;
    while (i < length) {
        if (text[i] != L'\\') {
            ++i;
            continue;
        }
        decoded.append(text + run, i - run);
        if (i + 1 >= length)
            return 0;
        wchar_t replacement = 0;
        switch (text[i + 1]) {
        case L'"': replacement = L'"'; break;
        case L'\\': replacement = L'\\'; break;
        case L'b': replacement = L'\b'; break;
        case L'f': replacement = L'\f'; break;
        case L'n': replacement = L'\n'; break;
        case L'r': replacement = L'\r'; break;
        case L't': replacement = L'\t'; break;
        // This escape keeps its backslash: both characters go into the result.
        case L'/':
            decoded.append(text + i, 2);
            i += 2;
            run = i;
            continue;
        case L'u':
            if (length - i - 2 < 4)
                return 0;
            for (size_t k = 2; k < 6; ++k)
                if (!isHexDigit(text[i + k]))
                    return -1;
            decoded.append(text + i, 6);
            i += 6;
            run = i;
            continue;
        default:
            return -1;
        }
        decoded += replacement;
        i += 2;
        run = i;
    }
    decoded.append(text + run, length - run);
    return 1;
}

void trim(const wchar_t*& text, size_t& length)
{
    // Moves the caller's own pointer and length; a text of nothing but spaces ends with length 0.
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

void setSigned(JsonValue& value, long long s)
{
    // Picks the narrowest signed type: 127 is stored in 8 bits, 128 in 16, 40000 in 32 and
    // 2147483648 in 64.
    if (s >= -128 && s <= 127)
        value.setInt8(static_cast<int8_t>(s));
    else if (s >= -32768 && s <= 32767)
        value.setInt16(static_cast<int16_t>(s));
    else if (s >= -2147483647LL - 1 && s <= 2147483647LL)
        value.setInt32(static_cast<int32_t>(s));
    else
        value.setInt64(s);
}

int parseInteger(const wchar_t* text, size_t length, unsigned flags, JsonValue& value)
{
    // Returns 1 with value set, 0 for text that is not a whole number and -1 for a prefix the
    // flags do not allow. The text must not be empty, which parseScalar ensures.
    int radix = 10;
    if (length > 1 && text[0] == L'0') {
        if (text[1] == L'x' || text[1] == L'X') {
            if (!(flags & AllowHexNumbers))
                return -1;
            radix = 16;
        } else {
            // The radix stays 10 here: 010 under AllowLeadingZeros is ten, not octal eight.
            if (!(flags & AllowLeadingZeros) || !(text[1] >= L'0' && text[1] <= L'9'))
                return -1;
        }
    }
    // Up to 18 ASCII digits cannot overflow: the runtime's conversion would
    // give the same number.
    if (radix == 10) {
        size_t k = text[0] == L'-' || text[0] == L'+' ? 1 : 0;
        const size_t digits = length - k;
        // Eighteen nines are below 2^63, so neither the sum nor its negation overflows. A
        // character that is no digit leaves the loop early and hands the text to the general
        // conversion below.
        if (digits >= 1 && digits <= 18) {
            long long s = 0;
            for (; k < length; ++k) {
                const wchar_t c = text[k];
                if (c < L'0' || c > L'9')
                    break;
                s = s * 10 + (c - L'0');
            }
            if (k == length) {
                setSigned(value, text[0] == L'-' ? -s : s);
                return 1;
            }
        }
    }
    const String t(text, length);  // the runtime's conversions need the terminator
    const wchar_t* begin = t.c_str();
    const wchar_t* const end = begin + t.size();
    wchar_t* stop = nullptr;
    // Overflow is read from errno, so it is cleared before each conversion and the caller's value
    // is put back afterwards.
    const int savedErrno = errno;
    errno = 0;
    const long long s = win::crt::ToInt64(begin, &stop, radix);
    const bool signedOverflow = errno == ERANGE;
    const bool signedWhole = stop == end;
    bool unsignedWhole = false;
    unsigned long long u = 0;
    // Past the signed range, the unsigned one may still hold the value.
    if (!signedWhole || signedOverflow) {
        // 9223372036854775808 is one past the signed maximum and is taken here as unsigned. An
        // overflowing number with a leading minus is not, since the unsigned conversion would wrap
        // it to a positive one.
        errno = 0;
        u = win::crt::ToUInt64(begin, &stop, radix);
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
    // A number beyond both ranges still counts as whole and keeps what the signed conversion
    // returned.
    if (signedWhole) {
        setSigned(value, s);
        return 1;
    }
    return 0;
}

}  // namespace

int JsonValue::decodeString(const String& text, String& decoded)
{
    // Decoded apart from the output, so decoded keeps its old content on failure and may be the
    // same string as text.
    String result;
    const int code = decodeText(text.data(), text.size(), result);
    if (code == 1)
        decoded.swap(result);
    return code;
}

int JsonValue::parseScalar(const String& text, unsigned flags, JsonValue& value)
{
    return parseScalar(text.data(), text.size(), flags, value);
}

int JsonValue::parseScalar(const wchar_t* text, size_t length, unsigned flags, JsonValue& value)
{
    // Returns 1 with value set, 0 for a text that is incomplete or no known value and -1 for one
    // that is malformed; value is left alone unless the result is 1. The tests run from the fixed
    // words over quoted text to numbers.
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
    // A text of one character has last 0, so a lone quote returns 0 before length - 2 could go
    // below zero.
    const wchar_t last = length >= 2 ? text[length - 1] : 0;
    if (first == L'"' || (first == L'\'' && last == L'\'' && (flags & AllowSingleQuotes))) {
        if (last != first)
            return 0;
        String decoded;
        const int result = decodeText(text + 1, length - 2, decoded);
        if (result == 1)
            value.setString(std::move(decoded));
        return result;
    }
    if (last == L'"')
        return 0;
    // Only a dot makes the text a real number; anything else left has to convert completely as an
    // integer.
    bool dot = false;
    for (size_t k = 0; k < length && !dot; ++k)
        dot = text[k] == L'.';
    if (!dot)
        return parseInteger(text, length, flags, value);
    // 0.5 is stored through setFloat, while -0.5 and 0.0 lie outside the positive range below and
    // go through setDouble.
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

// The frames of one parse: a few on the spot, more on the heap.
class JsonValue::ParseStack {
public:
    ParseStack() = default;
    ParseStack(const ParseStack&) = delete;
    ParseStack& operator=(const ParseStack&) = delete;

    bool empty() const noexcept { return size_ == 0; }
    JsonValue::ParseFrame& back() noexcept { return data()[size_ - 1]; }
    void push(const JsonValue::ParseFrame& frame)
    {
        // The first 32 frames sit in local_. The 33rd push copies them to more_, and from then on
        // more_.size() equals size_. A reference from back() must not be used after a push.
        if (more_.empty() && size_ < kLocal) {
            local_[size_++] = frame;
            return;
        }
        if (more_.empty())
            more_.assign(local_, local_ + size_);  // from now on every frame lives here
        more_.push_back(frame);
        ++size_;
    }
    void pop() noexcept
    {
        // When more_ runs empty size_ is 0 as well, so falling back to local_ loses no frame.
        --size_;
        if (!more_.empty())
            more_.pop_back();
    }
    void clear() noexcept
    {
        size_ = 0;
        more_.clear();
    }

private:
    JsonValue::ParseFrame* data() noexcept { return more_.empty() ? local_ : more_.data(); }

    static constexpr size_t kLocal = 32;
    JsonValue::ParseFrame local_[kLocal];
    std::vector<JsonValue::ParseFrame> more_;
    size_t size_ = 0;
};

// Reads one text into root_ with a stack of open containers and comments. run classifies the
// character at i and hands it to the handler for the top frame; a handler consumes one character
// or a whole stretch, such as a quoted text, and returns the index to go on at. Returning length_
// ends the loop, either because failAt was called or because the text ran out with a frame still
// open. Frames point to values inside the tree, which stay put because a container does not grow
// while a child of it is being read.
class JsonReader {
public:
    JsonReader(JsonValue& root, JsonValue::ParseStack& stack, const wchar_t* text, size_t length, unsigned flags,
               JsonParseError* error)
        : root_(root), stack_(stack), text_(text), length_(length), flags_(flags), error_(error)
    {
    }
    JsonReader(const JsonReader&) = delete;
    JsonReader& operator=(const JsonReader&) = delete;

    bool run()
    {
        size_t i = 0;
        while (i < length_ && !failed_) {
            const wchar_t c = text_[i];
            const uint8_t cls = isPlainAscii(c) ? 0 : classOf(c);
            if (!admit(i, cls))
                break;
            // After the root has closed only whitespace may follow; a comment there is refused
            // too, though comments before the root are read.
            if (rootStarted_ && stack_.empty() && !(cls & SpaceClass)) {
                failAt(i, L"Invalid character after a matching close.");
                break;
            }
            if (stack_.empty())
                i = atRoot(i, c, cls);
            else if (stack_.back().context == CommentContext)
                i = inComment(i, c);
            else if (stack_.back().context == ObjectContext)
                i = inObject(i, c, cls);
            else
                i = inArray(i, c, cls);
        }
        // Handlers that run out of text just return length_; the frame left open is what turns
        // that into an error here. The tree is dropped in this case, while after other failures
        // root_ keeps what was read so far.
        if (!failed_ && !stack_.empty()) {
            root_.clear();
            stack_.clear();
            failAt(length_, L"Invalid format, matching closing character not found.");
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
    using Member = JsonValue::Member;

    // How a quoted text ended.
    enum class Quoted { Closed, Failed, TextEnded };

    void failAt(size_t index, const wchar_t* message)
    {
        // rawEnd_ starts as the index of the failure; callers that count the character there as
        // part of the text move it on by one after this call.
        failed_ = true;
        rawEnd_ = index;
        report(error_, text_, index, message);
    }

    // The rule every character passes first: control characters are
    // allowed only as whitespace, and only under AllowWhitespaceControls.
    bool admit(size_t index, uint8_t cls)
    {
        if (!(cls & ControlClass))
            return true;
        // A tab is both control and space, so it passes with the flag set; without the flag even a
        // line feed between two members fails.
        if (!(flags_ & AllowWhitespaceControls))
            failAt(index, L"Invalid whitespace character.");
        else if (!(cls & SpaceClass))
            failAt(index, L"Invalid control character.");
        else
            return true;
        return false;
    }

    bool admitAt(size_t index)
    {
        const wchar_t c = text_[index];
        return isPlainAscii(c) || admit(index, classOf(c));
    }

    wchar_t previous(size_t i) const { return i > 0 ? text_[i - 1] : 0; }

    // Pushing can move the frames, so a Frame reference taken earlier must not be used afterwards;
    // handlers set the old frame's state first.
    void push(int32_t context, int32_t state, JsonValue* target) { stack_.push(Frame{context, state, target}); }

    void close()
    {
        // Ends a container: the parent has now finished a value and goes back to Start. Comments
        // are popped without this, so that the state they interrupted stays as it was.
        stack_.pop();
        if (!stack_.empty())
            stack_.back().state = Start;
    }

    bool opensQuoted(wchar_t c) const { return c == L'"' || (c == L'\'' && (flags_ & AllowSingleQuotes)); }

    // Reads a quoted text whose opening quote q is at `open`, as the dialect
    // does when it tries every quote q met as the end: a quote inside an
    // unfinished escape goes on, a bad escape fails (a name keeps reading)
    // at the next quote. On Closed, `close` is the closing quote and the
    // text is text_[open + 1, close) unless `escaped_`, when it is buffer_.
    Quoted readQuoted(size_t open, wchar_t q, bool isName, size_t& close)
    {
        const wchar_t* const t = text_;
        const size_t n = length_;
        const uint8_t stops = (q == L'"' ? StopDouble : StopSingle) | StopBackslash | StopControl;
        escaped_ = false;
        size_t j = open + 1;
        // Without escapes the text stays where it is.
        for (;;) {
            while (j < n && passes(t[j], stops))
                ++j;
            if (j >= n)
                return Quoted::TextEnded;
            const wchar_t c = t[j];
            if (c == q) {
                close = j;
                return Quoted::Closed;
            }
            if (c == L'\\')
                break;
            if (!admit(j, classOf(c)))
                return Quoted::Failed;
            ++j;
        }
        // From the first escape on, the text is decoded into the buffer,
        // which never needs more than the rest of the text: no escape is
        // longer decoded than written.
        escaped_ = true;
        // Counts the characters before the first backslash: in "ab\n" with open 0, j is 3 and used
        // is 2.
        size_t used = j - open - 1;
        reserve(std::min(n - open, used + 4096));
        std::copy(t + open + 1, t + j, buffer_.get());
        for (;;) {
            {
                wchar_t* const out = buffer_.get();
                // The loop ends at the end of the text or when the buffer is full, whichever is
                // nearer, so one comparison guards both t and out.
                const size_t stopAt = std::min(n, j + (capacity_ - used));
                while (j < stopAt && passes(t[j], stops))
                    out[used++] = t[j++];
            }
            if (j >= n)
                return Quoted::TextEnded;
            // The longest escape writes six characters, so with six free no case below needs a
            // check of its own. After growing, out is fetched anew because the buffer has moved.
            if (capacity_ - used < 6) {
                // At least doubling keeps the total copying in proportion to the text's length.
                reserve(std::max(2 * capacity_, used + 6));
                continue;
            }
            wchar_t* const out = buffer_.get();
            const wchar_t c = t[j];
            if (c == q) {
                decoded_ = used;
                close = j;
                return Quoted::Closed;
            }
            if (c != L'\\') {
                if (!admit(j, classOf(c)))
                    return Quoted::Failed;
                out[used++] = c;
                ++j;
                continue;
            }
            if (j + 1 >= n)
                return Quoted::TextEnded;
            if (!admitAt(j + 1))
                return Quoted::Failed;
            bool malformed = false;
            switch (t[j + 1]) {
            case L'"': out[used++] = L'"'; break;
            case L'\\': out[used++] = L'\\'; break;
            case L'b': out[used++] = L'\b'; break;
            case L'f': out[used++] = L'\f'; break;
            case L'n': out[used++] = L'\n'; break;
            case L'r': out[used++] = L'\r'; break;
            case L't': out[used++] = L'\t'; break;
            case L'/':
                out[used++] = L'\\';
                out[used++] = L'/';
                break;
            case L'u': {
                // A quote among the four digits is tried while fewer than
                // four follow: incomplete, so reading goes on.
                bool hex = true;
                for (size_t k = j + 2; k < j + 6; ++k) {
                    if (k >= n)
                        return Quoted::TextEnded;
                    if (!admitAt(k))
                        return Quoted::Failed;
                    hex = hex && isHexDigit(t[k]);
                }
                if (hex)
                    for (size_t k = j; k < j + 6; ++k)
                        out[used++] = t[k];
                else
                    malformed = true;
                // With the common step of 2 below this passes the six characters of the escape.
                j += 4;
                break;
            }
            default:
                malformed = true;  // a quote right after the backslash was tried and went on
                break;
            }
            j += 2;
            if (malformed)
                return malformedRest(j, q, isName, close);
        }
    }

    // Room for at least `wanted` decoded characters, keeping those there.
    void reserve(size_t wanted)
    {
        if (wanted <= capacity_)
            return;
        std::unique_ptr<wchar_t[]> larger(new wchar_t[wanted]);
        if (buffer_)
            std::copy(buffer_.get(), buffer_.get() + capacity_, larger.get());
        buffer_ = std::move(larger);
        capacity_ = wanted;
    }

    // After a bad escape: a value fails at its next quote; a name never ends.
    Quoted malformedRest(size_t j, wchar_t q, bool isName, size_t& close)
    {
        // No quote can end a name once it has a bad escape, so the scan goes to the end of the
        // text and run reports the missing close. Control characters are still refused on the way.
        for (; j < length_; ++j) {
            if (!admitAt(j))
                return Quoted::Failed;
            if (text_[j] == q && !isName) {
                close = j;
                failAt(j, L"Invalid string format.");
                rawEnd_ = j + 1;  // the quote that was tried is part of the text
                return Quoted::Failed;
            }
        }
        return Quoted::TextEnded;
    }

    // A bare value from `start` up to its terminator (',' or `closer`).
    // Returns the terminator's index, or length_ (text ended or failed).
    size_t scanBare(size_t start)
    {
        // The other container's closer does not end the value: in an object a ] is collected as
        // part of it.
        const wchar_t closer = stack_.back().context == ObjectContext ? L'}' : L']';
        size_t j = start + 1;
        for (; j < length_; ++j) {
            const wchar_t c = text_[j];
            if (c == L',' || c == closer)
                return j;
            if (!isPlainAscii(c) && c != L' ' && !admit(j, classOf(c)))
                return j;
        }
        return j;
    }

    // Converts the bare text [start, end) ended by the terminator at end.
    // 1: `value` holds it; otherwise failed.
    int convertBare(size_t start, size_t end, JsonValue& value)
    {
        const int result = JsonValue::parseScalar(text_ + start, end - start, flags_, value);
        if (result == -1)
            failAt(end, L"Invalid string format.");
        else if (result == 0)
            failAt(end, L"Invalid end of string.");
        rawEnd_ = end + 1;  // the terminator is part of the text
        return result;
    }

    size_t atRoot(size_t i, wchar_t c, uint8_t cls)
    {
        // Only a container can be the root, so a bare 1 or "x" is refused. A comment leaves
        // rootStarted_ false, and the search for the root goes on after it.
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
        } else if (!(cls & SpaceClass)) {
            failAt(i, L"Invalid first character, expected array, object or comment.");
        }
        return i + 1;
    }

    size_t inComment(size_t i, wchar_t c)
    {
        Frame& frame = stack_.back();
        switch (frame.state) {
        // The slash that pushed this frame is already consumed; the next character has to be * or
        // /.
        case Start:
            if (c == L'*')
                frame.state = BlockComment;
            else if (c == L'/')
                frame.state = LineComment;
            else
                failAt(i, L"Invalid comment block.");
            return i + 1;
        case BlockComment:
            for (; i < length_; ++i) {
                const wchar_t d = text_[i];
                if (!admitAt(i))
                    return length_;
                if (d == L'/' && previous(i) == L'*') {
                    stack_.pop();
                    return i + 1;
                }
            }
            return i;
        default:
            for (; i < length_; ++i) {
                const wchar_t d = text_[i];
                if (!admitAt(i))
                    return length_;
                if (d == L'\n' || d == L'\r') {
                    stack_.pop();
                    return i + 1;
                }
            }
            // A line comment that meets the end of the text without a line end stays on the stack,
            // and run reports it like an unclosed block comment.
            return i;
        }
    }

    // The member of `object` named by the name just read.
    uint32_t memberSlot(JsonValue& object)
    {
        JsonValue::ObjectRep& rep = object.obj();
        if (rep.entries.capacity() == 0)
            rep.entries.reserve(8);
        // An escaped name lives in buffer_, which the next escaped text overwrites, so the slot
        // has to be found before the value is read.
        return escapedName_ ? object.memberSlot(buffer_.get(), decoded_)
                            : object.memberSlot(text_ + nameBegin_, nameLength_);
    }

    void nameFromText(size_t begin, size_t length)
    {
        escapedName_ = false;
        nameBegin_ = begin;
        nameLength_ = length;
    }

    // ':' after a name: the member is created (recorded in memberOrder) as null.
    void memberAtColon(JsonValue& object)
    {
        // The slot is kept as an index, since entries may move when it grows. Clearing drops any
        // value the slot already held.
        const uint32_t slot = memberSlot(object);
        object.obj().record(slot);
        object.obj().entries[slot].second.clear();
        memberIndex_ = slot;
    }

    // One index serves every depth: it is used from the colon to the start of the value, and a
    // nested object overwrites it only after its parent has taken the reference to the child.
    JsonValue& currentMember(JsonValue& object) { return object.obj().entries[memberIndex_].second; }

    size_t inObject(size_t i, wchar_t c, uint8_t cls)
    {
        Frame& frame = stack_.back();
        JsonValue& object = *frame.target;
        switch (frame.state) {
        case Start:
        case AfterSeparator:
            if (c == L'"' || c == L'\'') {
                if (c == L'\'' && !(flags_ & AllowSingleQuotes)) {
                    failAt(i, L"Invalid single quote.");
                    return i + 1;
                }
                frame.state = QuotedName;
                size_t closeAt = 0;
                const Quoted how = readQuoted(i, c, true, closeAt);
                // Any result but Closed ends the reading: a failure is already reported, and a
                // name that runs to the end of the text leaves this frame open for run to report.
                if (how != Quoted::Closed)
                    return length_;
                if (escaped_) {
                    escapedName_ = true;
                } else {
                    nameFromText(i + 1, closeAt - i - 1);
                }
                frame.state = AfterName;
                return closeAt + 1;
            }
            // A comma needs a member before it and a name after it, so {,} and {"a":1,,} and
            // {"a":1,} all fail. A comment in between does not change the state.
            if (c == L',') {
                if (object.count() == 0)
                    failAt(i, L"Invalid separator at start of object.");
                else if (frame.state == AfterSeparator)
                    failAt(i, L"Invalid extra separator, expected object name.");
                else
                    frame.state = AfterSeparator;
            } else if (c == L'/') {
                push(CommentContext, Start, nullptr);
            } else if (c == L'}') {
                if (frame.state == AfterSeparator)
                    failAt(i, L"Invalid end of object, expected another object name after separator.");
                else
                    close();
            } else if (cls & SpaceClass) {
            } else if (flags_ & AllowUnquotedNames) {
                // The first character is not checked further; the name runs to a colon, whitespace
                // or the start of a comment.
                frame.state = UnquotedName;
                unquotedStart_ = i;
            } else {
                failAt(i, L"Invalid unquoted object name.");
            }
            return i + 1;
        case UnquotedName:
            if (c == L':') {
                nameFromText(unquotedStart_, i - unquotedStart_);
                memberAtColon(object);
                frame.state = ExpectValue;
            } else if (cls & SpaceClass) {
                nameFromText(unquotedStart_, i - unquotedStart_);
                memberAtColon(object);
                frame.state = AfterName;
            } else if ((c == L'*' || c == L'/') && previous(i) == L'/') {
                // A comment ends the name as whitespace would.
                nameFromText(unquotedStart_, i - 1 - unquotedStart_);
                memberAtColon(object);
                frame.state = AfterName;
                push(CommentContext, c == L'*' ? BlockComment : LineComment, nullptr);
            }
            return i + 1;
        case AfterName:
            if (c == L'/') {
                push(CommentContext, Start, nullptr);
            } else if (c == L':') {
                // A quoted name becomes a member only here; without the colon nothing is added.
                memberAtColon(object);
                frame.state = ExpectValue;
            } else if (!(cls & SpaceClass)) {
                failAt(i, L"Invalid end of object name, expected colon not found.");
            }
            return i + 1;
        case ExpectValue:
            if (c == L'/') {
                push(CommentContext, Start, nullptr);
            } else if (cls & SpaceClass) {
            } else if (c == L'{' || c == L'[') {
                // The child is read in place inside its parent. This frame stays in ExpectValue
                // until close sets it back to Start.
                JsonValue& child = currentMember(object);
                if (c == L'{') {
                    child.makeObject();
                    push(ObjectContext, Start, &child);
                } else {
                    child.makeArray();
                    push(ArrayContext, Start, &child);
                }
            } else {
                frame.state = Scalar;
                return objectValue(i, c, object);
            }
            return i + 1;
        default:
            return i + 1;
        }
    }

    // A member's value starting at i; the member keeps its raw text when it fails.
    size_t objectValue(size_t i, wchar_t c, JsonValue& object)
    {
        if (opensQuoted(c)) {
            size_t closeAt = 0;
            const Quoted how = readQuoted(i, c, false, closeAt);
            if (how == Quoted::Closed) {
                setText(currentMember(object), i + 1, closeAt);
                stack_.back().state = Start;
                return closeAt + 1;
            }
            // A text that simply ends keeps nothing, since run then clears the whole tree.
            if (how == Quoted::Failed)
                keepRaw(object, i);
            return length_;
        }
        const size_t end = scanBare(i);
        if (failed_) {
            keepRaw(object, i);
            return length_;
        }
        if (end >= length_)
            return length_;
        JsonValue& value = currentMember(object);
        if (convertBare(i, end, value) != 1) {
            keepRaw(object, i);
            return length_;
        }
        const wchar_t terminator = text_[end];
        // A bare value has consumed its terminator, so the comma or brace takes effect here
        // instead of in inObject: in {"a":1,"b":2} the comma leads straight to AfterSeparator and
        // the brace closes the object.
        stack_.back().state = terminator == L',' ? AfterSeparator : Start;
        if (terminator == L'}')
            close();
        return end + 1;
    }

    // After a failure inside a member's value: the text collected so far.
    void keepRaw(JsonValue& object, size_t start)
    {
        // With {"a":tru} the failed conversion leaves the member holding tru}, terminator
        // included, so the result shows the text that was refused.
        currentMember(object).setString(String(text_ + start, rawEnd_ - start));
    }

    void setText(JsonValue& value, size_t begin, size_t end)
    {
        // escaped_ describes the last readQuoted, so this has to run before another text is read.
        if (escaped_)
            value.setString(String(buffer_.get(), decoded_));
        else
            value.setString(String(text_ + begin, end - begin));
    }

    size_t inArray(size_t i, wchar_t c, uint8_t cls)
    {
        Frame& frame = stack_.back();
        JsonValue& array = *frame.target;
        switch (frame.state) {
        case Start:
        case ExpectValue:
            if (c == L'{' || c == L'[') {
                JsonValue::ArrayVector& elements = array.vec();
                elements.emplace_back();
                JsonValue& child = elements.back();
                if (c == L'{') {
                    child.makeObject();
                    push(ObjectContext, Start, &child);
                } else {
                    child.makeArray();
                    push(ArrayContext, Start, &child);
                }
            } else if (c == L',') {
                // [,] and [1,,2] fail here, [1,] on the bracket below.
                if (array.count() == 0)
                    failAt(i, L"Invalid separator at start of array.");
                else if (frame.state == ExpectValue)
                    failAt(i, L"Invalid extra separator, expected value.");
                else
                    frame.state = ExpectValue;
            } else if (c == L']') {
                if (frame.state == ExpectValue)
                    failAt(i, L"Invalid end of array, expected another value after separator.");
                else
                    close();
            } else if (c == L'/') {
                push(CommentContext, Start, nullptr);
            } else if (cls & SpaceClass) {
            } else {
                frame.state = Scalar;
                return arrayValue(i, c, array);
            }
            return i + 1;
        default:
            return i + 1;
        }
    }

    size_t arrayValue(size_t i, wchar_t c, JsonValue& array)
    {
        if (opensQuoted(c)) {
            size_t closeAt = 0;
            // Unlike an object member, a failed element adds nothing to the array.
            if (readQuoted(i, c, false, closeAt) != Quoted::Closed)
                return length_;
            JsonValue::ArrayVector& elements = array.vec();
            elements.emplace_back();
            setText(elements.back(), i + 1, closeAt);
            stack_.back().state = Start;
            return closeAt + 1;
        }
        const size_t end = scanBare(i);
        if (failed_ || end >= length_)
            return length_;
        JsonValue converted;
        if (convertBare(i, end, converted) != 1)
            return length_;
        array.vec().push_back(std::move(converted));
        const wchar_t terminator = text_[end];
        // As in objectValue, the terminator is already consumed, so a comma or bracket is acted on
        // here.
        stack_.back().state = terminator == L',' ? ExpectValue : Start;
        if (terminator == L']')
            close();
        return end + 1;
    }

    JsonValue& root_;
    JsonValue::ParseStack& stack_;
    const wchar_t* const text_;
    const size_t length_;
    const unsigned flags_;
    JsonParseError* const error_;

    std::unique_ptr<wchar_t[]> buffer_;  // a decoded text with escapes: decoded_ characters
    size_t capacity_ = 0;
    size_t decoded_ = 0;
    bool escaped_ = false;
    bool escapedName_ = false;  // the name is in buffer_
    size_t nameBegin_ = 0;      // otherwise a stretch of the text
    size_t nameLength_ = 0;
    size_t unquotedStart_ = 0;
    uint32_t memberIndex_ = 0;
    size_t rawEnd_ = 0;  // end of the text a failed value had collected
    // Tells an empty stack before the root from one after it.
    bool rootStarted_ = false;
    bool failed_ = false;
};

bool JsonValue::parse(const String& text, unsigned flags, JsonParseError* error)
{
    return parse(text.data(), text.size(), flags, error);
}

bool JsonValue::parse(const wchar_t* text, size_t length, unsigned flags, JsonParseError* error)
{
    if (error) {
        error->message.clear();
        error->line = 1;
        error->column = 1;
        error->offset = 0;
    }
    if (!text || length == 0) {
        clear();
        JsonReader::report(error, text, 0, L"Empty string.");
        return false;
    }
    // Read into a value of its own first: the text may belong to this one.
    JsonValue result;
    bool parsed;
    {
        // The frames point into result, so stack and reader end before its content is moved out.
        ParseStack stack;
        JsonReader reader(result, stack, text, length, flags, error);
        parsed = reader.run();
    }
    // Done after a failure as well: this value then loses its old content and takes over what
    // result still holds.
    clear();
    takeFrom(result);
    return parsed;
}

}  // namespace json

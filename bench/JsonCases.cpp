// Cases 1 and 2: writing a request and parsing a reply, against RapidJSON
// (UTF-16 throughout, like the module) and nlohmann::json (UTF-8).
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "Cases.h"
#include "Harness.h"
#include "ipc/Messages.h"
#include "json/JsonValue.h"

namespace bench {
namespace {

using WDocument = rapidjson::GenericDocument<rapidjson::UTF16<>>;
using WValue = rapidjson::GenericValue<rapidjson::UTF16<>>;
using WBuffer = rapidjson::GenericStringBuffer<rapidjson::UTF16<>>;
using WWriter = rapidjson::Writer<WBuffer, rapidjson::UTF16<>, rapidjson::UTF16<>>;

// Both the messages and the reference writers take the identifier from here. The texts compared in
// RunWritingCases match only while they share one value.
const wchar_t* const kIdentifier = L"{6F1C2A4E-93B7-4D0A-8E51-2C7F0B9D3A10}";

// --- Case 1: requests ------------------------------------------------------

struct Button {
    std::wstring text;
    int id;
    int type;
};
struct Box {
    std::wstring text;
    int id;
    bool checked;
};
// The single source of content for all three writers: BoxMessage, RapidBox and NlohmannBox read
// the same instance. The default lists hold 3 buttons and 2 check boxes, a count that the row
// label in RunWritingCases spells out by hand, so change both together.
struct BoxRequest {
    std::wstring header = L"Updates are waiting";
    std::wstring message = L"Seven updates are ready to install. Restart the computer now?";
    std::wstring captionStyle = L"caption-warning";
    std::wstring messageStyle = L"message-default";
    long long showTime = 30000;
    int icon = 2;
    std::vector<Button> buttons{{L"Restart now", 1, 1}, {L"Later", 2, 0}, {L"Details", 3, 0}};
    std::vector<Box> boxes{{L"Do not ask again", 10, false}, {L"Install optional updates", 11, true}};
};

// Sets only the identifier and the request type. RapidCheck and NlohmannCheck write three members,
// including a Check of -1, and the text comparison expects BuildModuleRequest to produce that same
// member from this message.
ipc::ModuleMessage CheckMessage()
{
    ipc::ModuleMessage m;
    m.moduleIdentificator = kIdentifier;
    m.moduleRequest = ipc::kRequestCheck;
    return m;
}

// Fills the message from r through c_str(), so a text with an embedded null would be handed over
// only up to it. Both callers declare the BoxRequest before the message, so r outlives the message
// built from it.
ipc::ModuleMessage BoxMessage(const BoxRequest& r)
{
    ipc::ModuleMessage m;
    m.moduleIdentificator = kIdentifier;
    // The same 11 is written as a literal in RapidBox and NlohmannBox; all three have to agree or
    // the texts differ.
    m.moduleRequest = 11;
    m.messageBox.messageHeader = r.header.c_str();
    m.messageBox.message = r.message.c_str();
    m.messageBox.captionStyle = r.captionStyle.c_str();
    m.messageBox.messageStyle = r.messageStyle.c_str();
    m.messageBox.showTimeInMS = r.showTime;
    m.messageBox.icon = r.icon;
    for (const Button& b : r.buttons)
        m.messageBox.buttons.push_back({b.text.c_str(), b.id, b.type});
    for (const Box& b : r.boxes)
        m.messageBox.checkBoxes.push_back({b.text.c_str(), b.id, b.checked});
    return m;
}

// Passes the length explicitly, so the writer neither scans for a terminator nor stops at an
// embedded null.
void RapidString(WWriter& w, const std::wstring& s)
{
    w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
}

// Writes the members in ascending key order, because the writer emits them in call order while
// nlohmann::json sorts them. Reordering the calls would break the text comparison.
std::wstring RapidCheck(const std::wstring& identifier)
{
    WBuffer buffer;
    WWriter w(buffer);
    w.StartObject();
    w.Key(L"Check");
    w.Int(-1);
    w.Key(L"ModuleIdentificator");
    RapidString(w, identifier);
    w.Key(L"ModuleRequest");
    w.Int(1);
    w.EndObject();
    // GetSize() counts bytes, while the wstring constructor wants characters, hence the division.
    // The check text has 93 characters, so with a two-byte wchar_t the buffer reports 186 and 186
    // / 2 gives 93 again.
    return std::wstring(buffer.GetString(), buffer.GetSize() / sizeof(wchar_t));
}

// Streams the request straight to the buffer with no document in between. Keys go out in ascending
// order at each level (BTID, BTTX, BTTY inside a button; CBCH, CBID, CBTX inside a box), which is
// the order NlohmannBox gets from its sorted objects. A new member must be inserted at its sorted
// place.
std::wstring RapidBox(const std::wstring& identifier, const BoxRequest& r)
{
    WBuffer buffer;
    WWriter w(buffer);
    w.StartObject();
    w.Key(L"Buttons");
    w.StartArray();
    for (const Button& b : r.buttons) {
        w.StartObject();
        w.Key(L"BTID");
        // Button numbers are written unsigned: the int is sign-extended to 64 bits and then
        // reinterpreted, so 3 prints as 3 but -1 would print as 18446744073709551615. NlohmannBox
        // casts the same way.
        w.Uint64(static_cast<std::uint64_t>(static_cast<std::int64_t>(b.id)));
        w.Key(L"BTTX");
        RapidString(w, b.text);
        w.Key(L"BTTY");
        w.Uint64(static_cast<std::uint64_t>(static_cast<std::int64_t>(b.type)));
        w.EndObject();
    }
    w.EndArray();
    w.Key(L"CaptionStyle");
    RapidString(w, r.captionStyle);
    w.Key(L"CheckBoxes");
    w.StartArray();
    for (const Box& b : r.boxes) {
        w.StartObject();
        w.Key(L"CBCH");
        w.Bool(b.checked);
        w.Key(L"CBID");
        // Unlike the button ids, check box ids stay signed, so -1 would print as -1.
        w.Int64(b.id);
        w.Key(L"CBTX");
        RapidString(w, b.text);
        w.EndObject();
    }
    w.EndArray();
    w.Key(L"Icon");
    w.Int64(r.icon);
    w.Key(L"Message");
    RapidString(w, r.message);
    w.Key(L"MessageHeader");
    RapidString(w, r.header);
    w.Key(L"MessageStyle");
    RapidString(w, r.messageStyle);
    w.Key(L"ModuleIdentificator");
    RapidString(w, identifier);
    w.Key(L"ModuleRequest");
    w.Int(11);
    w.Key(L"ShowTimeInMS");
    w.Int64(r.showTime);
    w.EndObject();
    return std::wstring(buffer.GetString(), buffer.GetSize() / sizeof(wchar_t));
}

// The json value starts as null and becomes an object at the first operator[]. Its members live in
// a map sorted by key, so dump() prints Check, ModuleIdentificator, ModuleRequest whatever the
// order of the assignments.
std::string NlohmannCheck(const std::string& identifier)
{
    nlohmann::json j;
    j["Check"] = -1;
    j["ModuleIdentificator"] = identifier;
    j["ModuleRequest"] = 1;
    return j.dump();
}

// UTF-8 copies of the BoxRequest texts, converted once before timing so that the conversion is not
// charged to nlohmann. The two vectors run parallel to buttons and boxes: entry i belongs to
// button or box i.
struct Utf8Box {
    std::string header, message, captionStyle, messageStyle;
    std::vector<std::string> buttonTexts, boxTexts;
};

// Builds the whole tree and then dumps it, taking numbers and flags from r and texts from u. It
// indexes u by positions in r without a check, so u must hold at least as many button and box
// texts as r has entries.
std::string NlohmannBox(const std::string& identifier, const BoxRequest& r, const Utf8Box& u)
{
    nlohmann::json j;
    // Created explicitly as an array so that an empty list dumps as [], as RapidBox writes it; a
    // default json would dump as null.
    nlohmann::json buttons = nlohmann::json::array();
    for (size_t i = 0; i < r.buttons.size(); ++i) {
        nlohmann::json b;
        b["BTID"] = static_cast<std::uint64_t>(static_cast<std::int64_t>(r.buttons[i].id));
        b["BTTX"] = u.buttonTexts[i];
        b["BTTY"] = static_cast<std::uint64_t>(static_cast<std::int64_t>(r.buttons[i].type));
        // Moving hands the finished object to the array without a deep copy, which would add
        // allocations to the count and time to the measurement.
        buttons.push_back(std::move(b));
    }
    j["Buttons"] = std::move(buttons);
    j["CaptionStyle"] = u.captionStyle;
    nlohmann::json boxes = nlohmann::json::array();
    for (size_t i = 0; i < r.boxes.size(); ++i) {
        nlohmann::json b;
        b["CBCH"] = r.boxes[i].checked;
        b["CBID"] = static_cast<std::int64_t>(r.boxes[i].id);
        b["CBTX"] = u.boxTexts[i];
        boxes.push_back(std::move(b));
    }
    j["CheckBoxes"] = std::move(boxes);
    j["Icon"] = static_cast<std::int64_t>(r.icon);
    j["Message"] = u.message;
    j["MessageHeader"] = u.header;
    j["MessageStyle"] = u.messageStyle;
    j["ModuleIdentificator"] = identifier;
    j["ModuleRequest"] = 11;
    j["ShowTimeInMS"] = r.showTime;
    return j.dump();
}

// Copies by the string's own length, not up to a terminator, so the comparison with the reference
// covers the full text.
std::wstring Wide(const KxOSAL::KxString& s)
{
    return std::wstring(static_cast<const wchar_t*>(s), static_cast<size_t>(s.GetLength()));
}

// --- Case 2: replies -------------------------------------------------------

enum class Style { Plain, Escapes, NonAscii };

const char* StyleName(Style s)
{
    switch (s) {
    case Style::Plain: return "plain";
    case Style::Escapes: return "escape-heavy";
    default: return "non-ASCII";
    }
}

// Pieces a text is filled with; each stays whole, so escapes are never cut.
std::vector<std::wstring> Pieces(Style s)
{
    switch (s) {
    case Style::Plain:
        return {L"The ", L"service ", L"reported ", L"seven ", L"pending ", L"updates; ", L"restart ", L"required. "};
    case Style::Escapes:
        // These pieces are pasted unchanged between JSON quotes, so they must already be escaped
        // JSON. The source is escaped twice: four backslashes here are two in the reply, which
        // decode to one.
        return {L"C:\\\\Program Files\\\\Vendor\\\\", L"\\\"quoted\\\" ", L"line\\n", L"tab\\t", L"caf\\u00e9 ",
                L"\\/slash ", L"\\u20ac5 "};
    default:
        return {L"Обновления ", L"ожидают ", L"установки; ", L"更新を待機中 ", L"Ενημερώσεις ", L"€ ", L"ß "};
    }
}

// Returns exactly `units` characters. It cycles through the pieces, stops at the first one that
// does not fit, even if a later one would, and pads with x. For 20 plain units: "The " and
// "service " make 12, "reported " would make 21, so 8 x follow. Since out never exceeds units, the
// subtraction for the padding cannot wrap; zero units give an empty string.
std::wstring Fill(Style s, size_t units)
{
    const std::vector<std::wstring> pieces = Pieces(s);
    std::wstring out;
    for (size_t i = 0; out.size() < units; ++i) {
        const std::wstring& p = pieces[i % pieces.size()];
        if (out.size() + p.size() > units)
            break;
        out += p;
    }
    out.append(units - out.size(), L'x');
    return out;
}

// A reply of exactly `bytes` bytes of UTF-16 text.
std::wstring MakeReply(size_t bytes, Style s)
{
    const std::wstring head = L"[{\"ModuleRequest\":1,\"ResultDescription\":\"";
    const std::wstring mid1 = L"\",\"ResultDetails\":\"";
    const std::wstring mid2 = L"\",\"ResultLevel\":75.5,\"ResultText\":\"";
    const std::wstring tail = L"\"}]";
    // Sizes are given in bytes but built in two-byte units, so an odd byte count is rounded down.
    const size_t units = bytes / 2;
    const size_t fixed = head.size() + mid1.size() + mid2.size() + tail.size();
    // The fixed parts take 98 units, so the size is met only from 196 bytes up. Below that, free
    // is held at 0 instead of wrapping around, and the reply is the bare 196-byte frame with three
    // empty texts.
    const size_t free = units > fixed ? units - fixed : 0;
    // The text and the description are capped and the details take the rest, so large replies grow
    // in one string. At 256 bytes, 128 - 98 leaves 30 units: 5 for the text, 7 for the
    // description, 18 for the details. At 4096 bytes, 1950 are free and split into 40, 200 and
    // 1710.
    const size_t text = std::min<size_t>(free / 6, 40);
    const size_t description = std::min<size_t>(free / 4, 200);
    const size_t details = free - text - description;
    return head + Fill(s, description) + mid1 + Fill(s, details) + mid2 + Fill(s, text) + tail;
}

// The growth rows: a reply up to 64 KB; beyond, an array of 64 KB replies'
// objects, so the document grows in members and strings, not in one text.
std::wstring MakeGrowthDocument(size_t bytes)
{
    if (bytes <= 65536)
        return MakeReply(bytes, Style::Plain);
    const std::wstring one = MakeReply(65536, Style::Plain);
    const std::wstring object = one.substr(1, one.size() - 2);  // without the array's brackets
    std::wstring out = L"[";
    // The 2 reserves room for a comma and the closing bracket, so the result never exceeds `bytes`
    // but may fall short of it. For 1 MB, each object has 32766 units and 16 of them fit: with
    // commas and brackets that is 524273 units, or 1048546 bytes, 30 under the request.
    while ((out.size() + object.size() + 2) * 2 <= bytes)
        out += (out.size() > 1 ? L"," : L"") + object;
    return out + L"]";
}

// One median time per parser, for the same text. TimeBareParse and TimeReplyParse both return it,
// and the callers form the ratios.
struct ParseRefs {
    double ours;
    double rapid;
    double nlohmann;
};

// Shared by every direct JsonValue::parse call here, so the timed, counted and profiled figures
// describe the same parsing mode.
constexpr unsigned kReplyFlags = json::AllowSingleQuotes | json::AllowWhitespaceControls;

// Times parsing alone, without reading any member. Each pass builds a new document and destroys
// it, so allocation and release are part of the figure for all three parsers.
ParseRefs TimeBareParse(const std::wstring& text, const std::string& utf8)
{
    ParseRefs r{};
    {
        std::vector<Loop> loops;
        // The loops capture the texts by reference, so they have to run before this function
        // returns. The medians come back in the order of the pushes, and the indexes below depend
        // on it.
        loops.push_back(LoopOf([&] {
            json::JsonValue v;
            const bool ok = v.parse(text, kReplyFlags);
            Keep(ok);
            Keep(v);
        }));
        loops.push_back(LoopOf([&] {
            WDocument d;
            d.Parse(text.c_str());
            Keep(d.HasParseError());
            Keep(d);
        }));
        loops.push_back(LoopOf([&] {
            // This overload throws on malformed JSON, so utf8 must be valid; the RapidJSON loop
            // would only record an error.
            nlohmann::json j = nlohmann::json::parse(utf8);
            Keep(j);
        }));
        const std::vector<double> medians = TimeTogether(std::move(loops));
        r.ours = medians[0];
        r.rapid = medians[1];
        r.nlohmann = medians[2];
    }
    return r;
}

// Returns an empty string when the member is missing or is not a string, so an absent text and an
// empty one look alike to the caller. FindMember is used because operator[] asserts on a missing
// name.
std::wstring RapidMember(const WValue& object, const wchar_t* name)
{
    auto it = object.FindMember(name);
    if (it == object.MemberEnd() || !it->value.IsString())
        return {};
    return std::wstring(it->value.GetString(), it->value.GetStringLength());
}

struct PlainReply {
    double level = 0;
    std::wstring text, description, details;
};

struct Utf8Reply {
    double level = 0;
    std::string text, description, details;
};

// Times the complete step from text to filled reply. The KxString is built once outside the loops,
// so creating it is not charged to ParseModuleReply. Its length is an int, which limits the text
// to INT_MAX characters.
ParseRefs TimeReplyParse(const std::wstring& text, const std::string& utf8)
{
    ParseRefs r{};
    const KxOSAL::KxString kx(text.c_str(), static_cast<int>(text.size()));
    // The references do the same work by hand: parse, check the shape,
    // take the members.
    {
        std::vector<Loop> loops;
        loops.push_back(LoopOf([&] {
            ipc::ModuleReply reply = ipc::ParseModuleReply(kx);
            Keep(reply);
        }));
        loops.push_back(LoopOf([&] {
            WDocument d;
            d.Parse(text.c_str());
            PlainReply out;
            // Only an array holding exactly one object is taken apart. Any other shape leaves out
            // at its defaults, as does a single missing or mistyped member for its own field.
            if (!d.HasParseError() && d.IsArray() && d.Size() == 1 && d[0].IsObject()) {
                const WValue& o = d[0];
                auto level = o.FindMember(L"ResultLevel");
                if (level != o.MemberEnd() && level->value.IsNumber())
                    out.level = level->value.GetDouble();
                out.text = RapidMember(o, L"ResultText");
                out.description = RapidMember(o, L"ResultDescription");
                out.details = RapidMember(o, L"ResultDetails");
            }
            Keep(out);
        }));
        loops.push_back(LoopOf([&] {
            // The false turns exceptions off: bad input yields a discarded value, for which
            // is_array() is false, so out keeps its defaults just as it does in the RapidJSON
            // loop.
            nlohmann::json j = nlohmann::json::parse(utf8, nullptr, false);
            Utf8Reply out;
            if (j.is_array() && j.size() == 1 && j[0].is_object()) {
                const nlohmann::json& o = j[0];
                auto take = [&](const char* name, std::string& target) {
                    auto it = o.find(name);
                    if (it != o.end() && it->is_string())
                        target = it->get<std::string>();
                };
                auto level = o.find("ResultLevel");
                if (level != o.end() && level->is_number())
                    out.level = level->get<double>();
                take("ResultText", out.text);
                take("ResultDescription", out.description);
                take("ResultDetails", out.details);
            }
            Keep(out);
        }));
        const std::vector<double> medians = TimeTogether(std::move(loops));
        r.ours = medians[0];
        r.rapid = medians[1];
        r.nlohmann = medians[2];
    }
    return r;
}

// Compares the module's reader with RapidJSON field by field, outside any timing. After the error
// check it indexes without further tests, so the text must be an array whose first element is an
// object with a numeric ResultLevel, as MakeReply produces. Comparing doubles with == works
// because 75.5 has an exact binary form.
bool SameParse(const std::wstring& text)
{
    const ipc::ModuleReply ours = ipc::ParseModuleReply(KxOSAL::KxString(text.c_str(), static_cast<int>(text.size())));
    WDocument d;
    d.Parse(text.c_str());
    if (d.HasParseError())
        return false;
    const WValue& o = d[0];
    return ours.resultLevel == o[L"ResultLevel"].GetDouble() && ours.resultText == RapidMember(o, L"ResultText") &&
           ours.resultDescription == RapidMember(o, L"ResultDescription") &&
           ours.resultDetails == RapidMember(o, L"ResultDetails");
}

}  // namespace

// Runs one named case under the profiler and returns true, or returns false for an unknown name so
// that the caller can try elsewhere. All inputs are prepared before the name is looked at, which
// keeps their construction out of the profiled bodies.
bool ProfileJsonCase(const std::string& name)
{
    const std::wstring text = MakeReply(4096, Style::Plain);
    const std::wstring huge = MakeGrowthDocument(1 << 20);
    const KxOSAL::KxString kx(text.c_str(), static_cast<int>(text.size()));
    const BoxRequest box;
    const ipc::ModuleMessage boxMessage = BoxMessage(box);
    const ipc::ModuleMessage check = CheckMessage();
    if (name == "parse4k")
        Profile("JsonValue::parse, 4 KB plain", [&] {
            json::JsonValue v;
            Keep(v.parse(text, kReplyFlags));
        }, 3.0);
    else if (name == "parse1m")
        Profile("JsonValue::parse, 1 MB", [&] {
            json::JsonValue v;
            Keep(v.parse(huge, kReplyFlags));
        }, 3.0);
    else if (name == "reply4k")
        Profile("ParseModuleReply, 4 KB plain", [&] { Keep(ipc::ParseModuleReply(kx)); }, 3.0);
    else if (name == "build-box")
        Profile("BuildModuleRequest, type 11", [&] { Keep(ipc::BuildModuleRequest(boxMessage)); }, 3.0);
    else if (name == "build-check")
        Profile("BuildModuleRequest, check", [&] { Keep(ipc::BuildModuleRequest(check)); }, 3.0);
    else
        return false;
    return true;
}

// For each request it first compares the three texts, then times the three builders together, then
// counts allocations in separate runs, and prints one row. A mismatch does not stop the run: the
// texts go to stderr and the row says NO.
void RunWritingCases()
{
    std::printf("## 1. Writing a request\n\n");
    const BoxRequest box;
    const std::wstring identifier = kIdentifier;
    const std::string identifier8 = ToUtf8(identifier);
    Utf8Box box8{ToUtf8(box.header), ToUtf8(box.message), ToUtf8(box.captionStyle), ToUtf8(box.messageStyle), {}, {}};
    for (const Button& b : box.buttons)
        box8.buttonTexts.push_back(ToUtf8(b.text));
    for (const Box& b : box.boxes)
        box8.boxTexts.push_back(ToUtf8(b.text));

    const ipc::ModuleMessage check = CheckMessage();
    const ipc::ModuleMessage boxMessage = BoxMessage(box);

    // The message pointers borrow check and boxMessage, which must outlive the array. The
    // reference texts are built once here for the comparison only; the timed loops build their
    // own.
    struct Case {
        const char* name;
        const ipc::ModuleMessage* message;
        std::wstring rapidText;
        std::string nlohmannText;
    };
    Case cases[] = {
        {"check (type 1)", &check, RapidCheck(identifier), NlohmannCheck(identifier8)},
        {"message box (type 11), 3 buttons, 2 check boxes", &boxMessage, RapidBox(identifier, box),
         NlohmannBox(identifier8, box, box8)},
    };
    Header({"request", "bytes (UTF-8)", "same text as RapidJSON / nlohmann", "BuildModuleRequest",
            "RapidJSON Writer", "ratio (target <= 1.2x)", "nlohmann dump", "ratio",
            "operator new calls: ours / nlohmann"});
    for (Case& c : cases) {
        const std::wstring ours = Wide(ipc::BuildModuleRequest(*c.message));
        const bool sameRapid = ours == c.rapidText;
        const bool sameNlohmann = ToUtf8(ours) == c.nlohmannText;
        if (!sameRapid || !sameNlohmann)
            std::fprintf(stderr, "texts differ:\n ours  %s\n rapid %s\n nloh  %s\n", ToUtf8(ours).c_str(),
                         ToUtf8(c.rapidText).c_str(), c.nlohmannText.c_str());
        const ipc::ModuleMessage& message = *c.message;
        // The address of the message decides which reference builder runs. Any message other than
        // check is treated as the box, so a further case needs its own branch in the loops and in
        // the allocation count.
        const bool isCheck = c.message == &check;
        double tOurs = 0.0;
        double tRapid = 0.0;
        double tNlohmann = 0.0;
        {
            std::vector<Loop> loops;
            loops.push_back(LoopOf([&] {
                KxOSAL::KxString text = ipc::BuildModuleRequest(message);
                Keep(text);
            }));
            loops.push_back(LoopOf([&] {
                std::wstring text = isCheck ? RapidCheck(identifier) : RapidBox(identifier, box);
                Keep(text);
            }));
            loops.push_back(LoopOf([&] {
                std::string text = isCheck ? NlohmannCheck(identifier8) : NlohmannBox(identifier8, box, box8);
                Keep(text);
            }));
            const std::vector<double> medians = TimeTogether(std::move(loops));
            tOurs = medians[0];
            tRapid = medians[1];
            tNlohmann = medians[2];
        }
        const long long aOurs = CountAllocations([&] {
            KxOSAL::KxString text = ipc::BuildModuleRequest(message);
            Keep(text);
        });
        const long long aNlohmann = CountAllocations([&] {
            std::string text = isCheck ? NlohmannCheck(identifier8) : NlohmannBox(identifier8, box, box8);
            Keep(text);
        });
        // The cells must follow the nine headings above in order. The size is that of our own text
        // in UTF-8, not of the UTF-16 text actually built.
        Row({c.name, std::to_string(ToUtf8(ours).size()),
             std::string(sameRapid ? "yes" : "NO") + " / " + (sameNlohmann ? "yes" : "NO"), FormatTime(tOurs),
             FormatTime(tRapid), FormatRatio(tOurs, tRapid), FormatTime(tNlohmann), FormatRatio(tOurs, tNlohmann),
             std::to_string(aOurs) + " / " + std::to_string(aNlohmann)});
    }
    // A yardstick for the allocation column: this time multiplied by a row's count gives a rough
    // idea of how much of its time goes into the heap.
    const double heap = TimeOp([] {
        void* p = ::operator new(32);
        Keep(p);
        ::operator delete(p);
    });
    std::printf("\nOne operator new + delete of 32 bytes in this process: %s.\n", FormatTime(heap).c_str());
    std::printf("BuildModuleRequest gets the message record ready made (its texts are KxString); the\n"
                "references write the same members from std::wstring / std::string fields and return the\n"
                "text as a std::wstring (RapidJSON) or std::string (nlohmann, UTF-8). RapidJSON allocates\n"
                "with malloc in a few chunks, which the operator new count does not see.\n\n");
}

// Every size and style gives two rows, one for the full reply and one for the bare parse, both
// from the same text. The growth table then repeats the bare parse on three plain documents to see
// whether time rises in proportion to size.
void RunParsingCases()
{
    std::printf("## 2. Parsing a reply\n\n");
    std::printf("Replies are `[{...}]` with ModuleRequest, ResultLevel and three result texts; sizes are\n"
                "bytes of UTF-16 text. RapidJSON parses the UTF-16 text into a GenericDocument<UTF16<>>;\n"
                "nlohmann::json parses the UTF-8 form. The reply rows add taking the members out (into\n"
                "std::wstring for RapidJSON, std::string for nlohmann). The escape-heavy texts hold \\\", \\\\, \\n,\n"
                "\\t, \\/ and \\u escapes; the module's reader keeps \\/ and \\u as written, RapidJSON decodes them.\n\n");
    Header({"reply", "what", "ours", "RapidJSON UTF-16", "ratio (target <= 2x, 4 KB <= 1.5x)", "nlohmann UTF-8",
            "ratio (target < 1x)",
            "operator new calls: ours / nlohmann"});
    const size_t sizes[] = {256, 1024, 4096};
    const Style styles[] = {Style::Plain, Style::Escapes, Style::NonAscii};
    for (size_t bytes : sizes) {
        for (Style s : styles) {
            const std::wstring text = MakeReply(bytes, s);
            const std::string utf8 = ToUtf8(text);
            char name[96];
            // The reader keeps \u and \/ escapes as written (its dialect), so
            // only the other texts can be compared with RapidJSON's.
            const char* check = s == Style::Escapes ? "" : SameParse(text) ? "" : " (RESULTS DIFFER)";
            // Prints the size the text really has, not the one requested. Both rows of this text
            // share the name.
            std::snprintf(name, sizeof name, "%zu B %s%s", text.size() * 2, StyleName(s), check);
            const ParseRefs reply = TimeReplyParse(text, utf8);
            const KxOSAL::KxString kx(text.c_str(), static_cast<int>(text.size()));
            // Counted apart from the timing. Only the bare parse is counted for nlohmann, which is
            // why the reply row shows a dash on that side.
            const long long aReply = CountAllocations([&] {
                ipc::ModuleReply r = ipc::ParseModuleReply(kx);
                Keep(r);
            });
            const long long aParse = CountAllocations([&] {
                json::JsonValue v;
                Keep(v.parse(text, kReplyFlags));
            });
            const long long aNlohmann = CountAllocations([&] {
                nlohmann::json j = nlohmann::json::parse(utf8);
                Keep(j);
            });
            Row({name, "ParseModuleReply", FormatTime(reply.ours), FormatTime(reply.rapid),
                 FormatRatio(reply.ours, reply.rapid), FormatTime(reply.nlohmann),
                 FormatRatio(reply.ours, reply.nlohmann), std::to_string(aReply) + " / -"});
            const ParseRefs bare = TimeBareParse(text, utf8);
            Row({name, "JsonValue::parse", FormatTime(bare.ours), FormatTime(bare.rapid),
                 FormatRatio(bare.ours, bare.rapid), FormatTime(bare.nlohmann), FormatRatio(bare.ours, bare.nlohmann),
                 std::to_string(aParse) + " / " + std::to_string(aNlohmann)});
        }
    }

    std::printf("\n### Growth with size (long strings, plain)\n\n");
    Header({"document", "JsonValue::parse", "per byte", "RapidJSON per byte", "nlohmann per byte"});
    // These three and their timings stay in named variables because the row table below keeps
    // pointers to them.
    const std::wstring small = MakeGrowthDocument(4096);
    const std::wstring large = MakeGrowthDocument(65536);
    const std::wstring huge = MakeGrowthDocument(1 << 20);
    const ParseRefs tSmall = TimeBareParse(small, ToUtf8(small));
    const ParseRefs tLarge = TimeBareParse(large, ToUtf8(large));
    const ParseRefs tHuge = TimeBareParse(huge, ToUtf8(huge));
    // Divides by the UTF-16 size for all three parsers, so the columns compare the same document.
    // The nlohmann figure is therefore not per byte it reads: the 4 KB document is plain ASCII, so
    // its UTF-8 form is only 2048 bytes but is still divided by 4096.
    auto perByte = [](double ns, const std::wstring& t) { return ns / static_cast<double>(t.size() * 2); };
    auto cell = [](double v) {
        char text[32];
        std::snprintf(text, sizeof text, "%.3f ns", v);
        return std::string(text);
    };
    const std::pair<const char*, std::pair<const ParseRefs*, const std::wstring*>> rows[] = {
        {"4 KB", {&tSmall, &small}}, {"64 KB", {&tLarge, &large}}, {"1 MB", {&tHuge, &huge}}};
    for (const auto& [label, row] : rows)
        Row({label, FormatTime(row.first->ours), cell(perByte(row.first->ours, *row.second)),
             cell(perByte(row.first->rapid, *row.second)), cell(perByte(row.first->nlohmann, *row.second))});
    // 65536 / 4096 is 16, so 1.0 means time grows exactly with size. If 4 KB took 2 us and 64 KB
    // took 40 us, the result would be 40 / 32 = 1.25, over the target.
    std::printf("\n64 KB time / (16 x 4 KB time): ours %.2f (target <= 1.2), RapidJSON %.2f, nlohmann %.2f\n",
                tLarge.ours / (16 * tSmall.ours), tLarge.rapid / (16 * tSmall.rapid),
                tLarge.nlohmann / (16 * tSmall.nlohmann));
    // The factor 256 is 1048576 / 4096. The document is 30 bytes shorter than that, too little to
    // show in two decimals.
    std::printf("1 MB time / (256 x 4 KB time): ours %.2f, RapidJSON %.2f, nlohmann %.2f\n\n",
                tHuge.ours / (256 * tSmall.ours), tHuge.rapid / (256 * tSmall.rapid),
                tHuge.nlohmann / (256 * tSmall.nlohmann));
}

}  // namespace bench

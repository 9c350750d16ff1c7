/*
 * Turns a JsonValue tree into one line of text so that tests can compare and print whole trees.
 * Dump walks the tree recursively and passes strings and member names through Show, which keeps
 * the output in printable ASCII.
 */
#include "json/JsonTestSupport.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace jsontest {

std::string Show(const std::wstring& text)
{
    std::string out;
    for (wchar_t c : text) {
        if (c >= 0x20 && c < 0x7F && c != L'\\') {
            out += static_cast<char>(c);
        } else {
            char buffer[12];
            std::snprintf(buffer, sizeof buffer, "\\u%04X", static_cast<unsigned>(c));
            out += buffer;
        }
    }
    return out;
}

std::string Dump(const json::JsonValue& value, bool withOrder)
{
    char buffer[64];
    switch (value.kind()) {
    case json::JsonKind::Undefined:
        return "undefined";
    case json::JsonKind::Null:
        return "null";
    case json::JsonKind::Boolean:
        return value.booleanValue() ? "true" : "false";
    case json::JsonKind::String: {
        std::string out(1, '"');
        out += Show(value.stringValue());
        out += '"';
        return out;
    }
    case json::JsonKind::Number: {
        const VARTYPE t = value.variantType();
        // Floating kinds print their 64 bits beside the decimal form, which tells 0.0 from -0.0
        // and one NaN from another. The variant type comes first, so an integer 1 and a real 1.0
        // differ.
        if (t == VT_R4 || t == VT_R8 || t == VT_DATE || t == VT_DECIMAL) {
            const double d = value.doubleValue();
            unsigned long long bits;
            std::memcpy(&bits, &d, sizeof bits);
            if (std::isfinite(d))
                std::snprintf(buffer, sizeof buffer, "vt%u:%.17g(%016llx)", t, d, bits);
            else
                std::snprintf(buffer, sizeof buffer, "vt%u:%s(%016llx)", t,
                              std::isnan(d) ? "nan" : d < 0 ? "-inf" : "inf", bits);
        } else if (t == VT_UI1 || t == VT_UI2 || t == VT_UI4 || t == VT_UI8) {
            std::snprintf(buffer, sizeof buffer, "vt%u:%llu", t, value.uint64Value());
        } else {
            std::snprintf(buffer, sizeof buffer, "vt%u:%lld", t, value.int64Value());
        }
        return buffer;
    }
    case json::JsonKind::Object: {
        std::string out = "{";
        if (withOrder) {
            out += "<";
            // Lists the names in their stored order, because the loop over members() below does
            // not show it.
            for (const auto& name : value.memberOrder()) {
                out += Show(name);
                out += '|';
            }
            out += ">";
        }
        for (const auto& [name, member] : value.members()) {
            out += '"';
            out += Show(name);
            out += "\"=";
            out += Dump(member, withOrder);
            out += ';';
        }
        return out + "}";
    }
    case json::JsonKind::Array: {
        std::string out = "[";
        for (const auto& element : value.elements()) {
            out += Dump(element, withOrder);
            out += ';';
        }
        return out + "]";
    }
    }
    // Reached only if kind() holds a value outside the cases above.
    return "?";
}

}  // namespace jsontest

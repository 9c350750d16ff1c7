/*
 * Turns a module's sub-result records into the text of one JSON array, with an object for each
 * record in list order; an empty list gives an array without elements.
 */
#include "ipc/SubResults.h"

#include "json/JsonValue.h"

namespace ipc {

appframe::WideString SubResultsToJson(const SubResultList& records)
{
    json::JsonValue array;
    array.makeArray();
    for (const SubResultRecord& record : records) {
        json::JsonValue::ObjectMap members;
        json::JsonValue level;
        level.setDouble(record.level);
        json::JsonValue type;
        type.setInt32(record.type);
        members.emplace(L"SRLevel", level);
        members.emplace(L"SRText", json::JsonValue(record.text));
        members.emplace(L"SRType", type);
        array.append(json::JsonValue(members));
    }
    return array.write();
}

}  // namespace ipc

#pragma once
// The module's localised texts: Texts.ini (or its language variant) beside
// the host program, read once per process.
#include <map>

#include "appframe/CriticalSection.h"
#include "appframe/WideString.h"

namespace config {

// Section -> key -> text; section names and keys in lower case, texts as
// read with each backslash + "n" made a line feed.
class TextStore {
public:
    using Section = std::map<appframe::WideString, appframe::WideString>;

    // Loads the file on the first call; later calls return at once. A
    // missing file leaves the store empty.
    void Load();
    // The raw text, or empty; names compared without regard to case.
    appframe::WideString Find(const appframe::WideString& section, const appframe::WideString& key) const;

    // Replaces the content by that of one file; a missing file leaves the
    // store empty.
    void LoadFrom(const appframe::WideString& file);
    size_t SectionCount() const { return sections_.size(); }

private:
    appframe::CriticalSection lock_;
    bool loadStarted_ = false;
    std::map<appframe::WideString, Section> sections_;
};

// The process-wide store (one of the library's ordered objects).
TextStore& TheTextStore();

// The Texts.ini to load: host folder\language\Texts.ini or its variant,
// else Texts_EN.ini there.
appframe::WideString TextFilePath();

void LoadTextStore();
appframe::WideString LookupText(const appframe::WideString& key, const appframe::WideString& section,
                                bool fillPlaceholders);
// Module section (this library's file name when moduleName is empty), then
// the host's section, then "general"; a text found nowhere is logged and
// comes back empty.
appframe::WideString LoadLocalizedString(const appframe::WideString& id, bool fillPlaceholders,
                                         const appframe::WideString& moduleName);

// Lower case as the store keeps names.
appframe::WideString ToLowerText(appframe::WideString text);

}  // namespace config

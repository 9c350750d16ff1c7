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
    using Section = std::map<platform::WideString, platform::WideString>;

    // Loads the file on the first call; later calls return at once. A
    // missing file leaves the store empty.
    void Load();
    // The raw text, or empty; names compared without regard to case.
    platform::WideString Find(const platform::WideString& section, const platform::WideString& key) const;

    // Replaces the content by that of one file; a missing file leaves the
    // store empty.
    void LoadFrom(const platform::WideString& file);
    size_t SectionCount() const { return sections_.size(); }

private:
    platform::CriticalSection lock_;
    bool loadStarted_ = false;
    std::map<platform::WideString, Section> sections_;
};

// The process-wide store (one of the library's ordered objects).
TextStore& TheTextStore();

// The Texts.ini to load: host folder\language\Texts.ini or its variant,
// else Texts_EN.ini there.
platform::WideString TextFilePath();

void LoadTextStore();
platform::WideString LookupText(const platform::WideString& key, const platform::WideString& section,
                                bool fillPlaceholders);
// Module section (this library's file name when moduleName is empty), then
// the host's section, then "general"; a text found nowhere is logged and
// comes back empty.
platform::WideString LoadLocalizedString(const platform::WideString& id, bool fillPlaceholders,
                                         const platform::WideString& moduleName);

// Lower case as the store keeps names.
platform::WideString ToLowerText(platform::WideString text);

}  // namespace config

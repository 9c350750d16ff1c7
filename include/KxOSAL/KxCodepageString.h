// KxOSAL converters between UTF-16 and 8-bit text in an explicit code page.
#pragma once

#include "KxOSAL/KxOSALConfig.h"

namespace KxOSAL {

// A Windows code-page number; values other than the named ones are passed
// to the platform unchanged.
enum KxCodepages : int {
    CodepageAnsi = 0,
    CodepageUTF8 = 65001,
    CodepageASCII = 65002,  // 7-bit, converted by the library: others become '?'
};

class KXOSAL_CLASS KxBaseString {
public:
    KxBaseString();
    KxBaseString(const KxBaseString& other);
    KXOSAL_SLOT0(KxBaseString)
    KXOSAL_ALLOCATION
    KxBaseString& operator=(const KxBaseString& other);

    virtual int GetLength() const = 0;
    bool IsEmpty() const;
};

// 8-bit text in m_eCodepage. An empty text is stored as null.
class KXOSAL_CLASS KxAString : public KxBaseString {
public:
    KxAString(KxCodepages codepage = CodepageAnsi, KxCodepages inputCodepage = CodepageAnsi);
    KxAString(const char* text, KxCodepages codepage = CodepageAnsi, KxCodepages inputCodepage = CodepageAnsi);
    KxAString(const wchar_t* text, KxCodepages codepage = CodepageAnsi);
    KxAString(KxAString* other, KxCodepages codepage);
    KxAString(const KxAString& other);
    KXOSAL_SLOT0_OVERRIDE(KxAString)

    KxAString& operator=(const KxAString& other);
    KxAString& operator=(const char* text);
    KxAString& operator=(const wchar_t* text);
    operator const char*() const;

    // Length in bytes.
    int GetLength() const override;

    // A work buffer owned by this object; n = 0 means the current length.
    char* GetBuffer(unsigned int n);
    // Takes the work buffer back as input in m_eInputCodepage.
    void ReleaseBuffer();

    static char m_gszEmpty[4];

private:
    friend class KxWString;
    static char* Convert(const wchar_t* text, KxCodepages codepage);
    static char* Convert(const char* text, KxCodepages from, KxCodepages to);
    void SetText(char* text);
    void DropBuffer();

    char* m_pszText;
    KxCodepages m_eCodepage;
    KxCodepages m_eInputCodepage;
    char* m_pszBuffer;
};

// UTF-16 text; m_eCodepage is the code page of 8-bit input.
class KXOSAL_CLASS KxWString : public KxBaseString {
public:
    KxWString(KxCodepages codepage = CodepageAnsi);
    KxWString(const char* text, KxCodepages codepage = CodepageAnsi);
    KxWString(const wchar_t* text);
    KxWString(KxAString* text);
    KxWString(const KxWString& other);
    KXOSAL_SLOT0_OVERRIDE(KxWString)

    KxWString& operator=(const KxWString& other);
    KxWString& operator=(const char* text);
    KxWString& operator=(const wchar_t* text);
    operator const wchar_t*() const;

    // Length in UTF-16 code units.
    int GetLength() const override;

    wchar_t* GetBuffer(unsigned int n);
    // Takes the work buffer back as UTF-16 text.
    void ReleaseBuffer();

    static wchar_t m_gwszEmpty[2];

private:
    friend class KxAString;
    static wchar_t* Convert(const char* text, KxCodepages codepage);
    static wchar_t* Convert(const wchar_t* text);
    void SetText(wchar_t* text);
    void DropBuffer();

    wchar_t* m_pwszText;
    KxCodepages m_eCodepage;
    wchar_t* m_pwszBuffer;
};

}  // namespace KxOSAL

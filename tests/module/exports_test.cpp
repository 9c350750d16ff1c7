// The text buffer protocol and a fresh module's answers, through the
// exports of the loaded DLL.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "CorvidRemoteModule.h"

namespace {

// Each test gets its own load of the DLL and one fresh instance, reached only through function
// pointers looked up by export name. When an assertion in SetUp fails, GoogleTest skips the test
// body but still runs TearDown, which is why the members start as null and are checked there.
class ModuleExports : public ::testing::Test {
protected:
    void SetUp() override
    {
        library = LoadLibraryW(L"CorvidRemoteModule.dll");
        ASSERT_NE(library, nullptr);
        create = reinterpret_cast<CorvidCreateInstanceFn>(GetProcAddress(library, "CreateInstanceOfModule"));
        destroy = reinterpret_cast<CorvidDestroyInstanceFn>(GetProcAddress(library, "DestroyInstanceOfModule"));
        getIdentifier = reinterpret_cast<CorvidGetTextFn>(GetProcAddress(library, "GetIdentifierOfModule"));
        getResultText = reinterpret_cast<CorvidGetTextFn>(GetProcAddress(library, "GetResultTextOfModule"));
        getSubResults = reinterpret_cast<CorvidGetTextFn>(GetProcAddress(library, "GetSubResultsAsJSONOfModule"));
        module = create();
        ASSERT_NE(module, nullptr);
    }

    void TearDown() override
    {
        // The instance goes first: destroy points into the DLL and can't be called once the
        // library is unloaded.
        if (module)
            destroy(module);
        if (library)
            FreeLibrary(library);
    }

    HMODULE library = nullptr;
    CorvidCreateInstanceFn create = nullptr;
    CorvidDestroyInstanceFn destroy = nullptr;
    CorvidGetTextFn getIdentifier = nullptr;
    CorvidGetTextFn getResultText = nullptr;
    CorvidGetTextFn getSubResults = nullptr;
    CorvidModule* module = nullptr;
};

// One call of a text getter and what it must return and write. With withBuffer false the getter
// receives null, whatever the capacity says.
struct BufferCase {
    const char* name;
    bool withBuffer;
    int capacity;
    int expectedResult;
    const wchar_t* expectedText;  // null: the buffer must stay untouched
};

constexpr wchar_t kGuard = 0xBEEF;

// Runs one case with guard characters on both sides of the buffer.
void RunCase(CorvidGetTextFn getter, CorvidModule* module, const BufferCase& c)
{
    SCOPED_TRACE(c.name);
    wchar_t storage[64];
    std::fill(std::begin(storage), std::end(storage), kGuard);
    // Eight guards lie in front and 56 characters remain from here on, so even a capacity of 40
    // leaves 16 guards behind the buffer.
    wchar_t* buffer = storage + 8;
    const int result = getter(module, c.withBuffer ? buffer : nullptr, c.capacity);
    EXPECT_EQ(result, c.expectedResult);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(storage[i], kGuard) << "written before the buffer at " << i - 8;
    // Must return before the text comparison: an untouched buffer has no terminator to stop at.
    if (c.expectedText == nullptr) {
        for (wchar_t ch : storage)
            EXPECT_EQ(ch, kGuard) << "a size query wrote into the buffer";
        return;
    }
    EXPECT_EQ(std::wstring(buffer), c.expectedText);
    // Counts the terminator, so "Corv" uses 5 and the guards are checked from index 5. This also
    // catches writes that stay within the capacity but go beyond the terminator.
    const int used = static_cast<int>(wcslen(c.expectedText)) + 1;
    for (int i = used; i < 64 - 8; ++i)
        EXPECT_EQ(buffer[i], kGuard) << "written past the terminator at " << i;
}

TEST_F(ModuleExports, TextBufferProtocol)
{
    // "CorvidRemoteModule" has 18 characters.
    const BufferCase cases[] = {
        {"null buffer", false, 40, 19, nullptr},
        {"capacity 0", true, 0, 19, nullptr},
        {"negative capacity", true, -5, 19, nullptr},
        {"capacity 1", true, 1, 1, L""},
        {"too small", true, 5, 5, L"Corv"},
        {"exact size", true, 19, 19, L"CorvidRemoteModule"},
        {"larger", true, 40, 19, L"CorvidRemoteModule"},
    };
    // A size query returns 18 + 1 = 19; a copy returns the characters written with the terminator,
    // so capacity 5 gives four letters and 5.
    for (const BufferCase& c : cases)
        RunCase(getIdentifier, module, c);
}

TEST_F(ModuleExports, SubResultsReturnTheFullLengthAfterACopy)
{
    // A size query counts the terminator (3 for "[]"), but a copy returns the full length without
    // it, even when the text was cut. A result equal to or above the capacity therefore means a
    // cut: 2 at capacity 2 is cut, 2 at capacity 3 is complete.
    const BufferCase cases[] = {
        {"null buffer", false, 40, 3, nullptr},
        {"capacity 0", true, 0, 3, nullptr},
        {"negative capacity", true, -1, 3, nullptr},
        {"capacity 1", true, 1, 2, L""},
        {"too small", true, 2, 2, L"["},
        {"exact size", true, 3, 2, L"[]"},
        {"larger", true, 40, 2, L"[]"},
    };
    for (const BufferCase& c : cases)
        RunCase(getSubResults, module, c);
}

TEST_F(ModuleExports, FreshModuleAnswers)
{
    auto getType = reinterpret_cast<CorvidGetModuleTypeFn>(GetProcAddress(library, "GetModuleTypeOfModule"));
    auto getLevel = reinterpret_cast<CorvidGetResultLevelFn>(GetProcAddress(library, "GetResultLevelOfModule"));
    EXPECT_EQ(getType(module), 783);
    EXPECT_EQ(getLevel(module), 0.0);
    // An empty text still needs room for its terminator, hence 1.
    EXPECT_EQ(getResultText(module, nullptr, 0), 1);
    // Filled with x so that a zero in front proves the getter wrote the terminator.
    wchar_t buffer[4] = {L'x', L'x', L'x', L'x'};
    EXPECT_EQ(getResultText(module, buffer, 4), 1);
    EXPECT_EQ(buffer[0], L'\0');
}

TEST_F(ModuleExports, InstancesAreIndependent)
{
    CorvidModule* other = create();
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, module);
    wchar_t text[32];
    EXPECT_EQ(getIdentifier(other, text, 32), 19);
    // Destroying the second instance must leave the first able to answer, which the last call
    // shows.
    destroy(other);
    EXPECT_EQ(getIdentifier(module, text, 32), 19);
}

}  // namespace

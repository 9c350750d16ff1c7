// Stands in for the System Restore program: records that it ran, after a
// short while, so a caller that waits for it sees the record.
#include <windows.h>

#include <string>

int main()
{
    Sleep(300);
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    const std::wstring marker = std::wstring(temp) + L"corvid-stand-in-rstrui.txt";
    HANDLE file = CreateFileW(marker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 1;
    const char text[] = "ran";
    DWORD written = 0;
    WriteFile(file, text, 3, &written, nullptr);
    CloseHandle(file);
    return 0;
}

// A client process for the tests: sends COUNT echo requests with text that
// needs more than one byte per character in UTF-8 and checks each reply.
// Exit code 0 when every reply was right.
//
//   rly_test_client.exe LIBRARY TARGET COUNT ID
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "RelayIpc.h"

template <class F>
F Entry(HMODULE module, const char* name)
{
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

int wmain(int argc, wchar_t** argv)
{
    if (argc < 5)
        return 2;
    HMODULE library = LoadLibraryW(argv[1]);
    if (!library)
        return 3;
    auto create = Entry<RelayCreateClientFn>(library, "CreateClientInstance");
    auto destroy = Entry<RelayDestroyClientFn>(library, "DestroyClientInstance");
    RelayClient* client = create ? create() : nullptr;
    if (!client || !destroy)
        return 3;
    int count = _wtoi(argv[3]);
    int failures = 0;
    for (int i = 0; i < count; ++i) {
        std::wstring text = L"echo:" + std::wstring(argv[4]) + L"-" + std::to_wstring(i) + L"-\u00e4\u20ac\U0001F600";
        int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                    nullptr);
        std::string bytes(n, '\0');
        WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), bytes.data(), n, nullptr,
                            nullptr);
        std::vector<wchar_t> reply(4096, L'\0');
        uint32_t size = 8192;
        bool ok = client->SendRequest(argv[2], bytes.data(), static_cast<uint32_t>(bytes.size()), reply.data(),
                                      &size, 20000);
        if (!ok || std::wstring(reply.data(), size / 2) != text) {
            std::fprintf(stderr, "rly_test_client: request %d failed (%d, %lu)\n", i, ok, GetLastError());
            ++failures;
        }
    }
    destroy(client);
    FreeLibrary(library);
    return failures == 0 ? 0 : 1;
}

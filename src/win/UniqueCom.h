#pragma once
// Owners of the COM family of resources, of the same shape as Unique.h:
// COM initialised on this thread, an interface reference, task-allocator
// memory and a BSTR.
//
//   win::UniqueComInit com(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
//   win::UniqueCom<IShellItem> item;  Make(IID_IShellItem, item.put_void());
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include "win/Unique.h"

namespace win {

// CoInitializeEx's result: balanced by CoUninitialize only when it succeeded
// (S_FALSE, already initialised, counts too).
struct ComInitTraits {
    using Type = HRESULT;
    static constexpr HRESULT Invalid() { return E_FAIL; }
    static bool IsValid(HRESULT result) { return SUCCEEDED(result); }
    static void Close(HRESULT) { CoUninitialize(); }
};
using UniqueComInit = UniqueAny<ComInitTraits>;

// One reference to a COM interface.
template <typename T>
struct ComTraits : NullIsEmpty<T*> {
    static void Close(T* object) { object->Release(); }
};
template <typename T>
class UniqueCom : public UniqueAny<ComTraits<T>> {
public:
    using UniqueAny<ComTraits<T>>::UniqueAny;
    T* operator->() const { return this->get(); }
    // For the out parameter of the calls that hand out any interface.
    void** put_void() { return reinterpret_cast<void**>(this->put()); }
};

// Memory of the COM task allocator (texts the shell hands out, for one).
template <typename T>
struct CoTaskMemTraits : NullIsEmpty<T> {
    static void Close(T memory) { CoTaskMemFree(memory); }
};
template <typename T = void*>
using UniqueCoTaskMem = UniqueAny<CoTaskMemTraits<T>>;

// A string of the automation library.
struct BstrTraits : NullIsEmpty<BSTR> {
    static void Close(BSTR text) { SysFreeString(text); }
};
using UniqueBstr = UniqueAny<BstrTraits>;

}  // namespace win

#include "platform/threadname.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace lks {

void nameThisThread(const std::string& name, const std::string& shortName) {
#if defined(_WIN32)
    // Looked up at run time: Windows before 10 (1607) has no SetThreadDescription, and a
    // direct call would keep the launcher from starting there at all.
    using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    const auto setDescription =
        kernel ? reinterpret_cast<SetThreadDescriptionFn>(
                     reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")))
               : nullptr;
    if (setDescription) {
        setDescription(GetCurrentThread(), std::wstring(name.begin(), name.end()).c_str());
    }
    (void)shortName;
#elif defined(__APPLE__)
    pthread_setname_np(name.c_str());
    (void)shortName;
#else
    pthread_setname_np(pthread_self(), shortName.c_str());
    (void)name;
#endif
}

} // namespace lks

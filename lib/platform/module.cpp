// Run-time libraries on the dynamic loader.
#include "platform/module.h"

#include <dlfcn.h>

namespace plat {

HMODULE LoadLibrary(const char* path, std::string* error) {
    // Clears any earlier loader error, so the dlerror read after a failed dlopen gives this call's
    // reason rather than a stale one.
    dlerror();
    HMODULE module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr && error != nullptr) {
        const char* why = dlerror();
        *error = why != nullptr ? why : "cannot be loaded";
    }
    return module;
}

void* GetProcAddress(HMODULE module, const char* name) {
    return module != nullptr ? dlsym(module, name) : nullptr;
}

void FreeLibrary(HMODULE module) {
    if (module != nullptr) dlclose(module);
}

std::string GetModuleFileName(const void* address) {
    Dl_info info{};
    // dladdr returns 0 when no loaded object holds `address`; either case gives the empty string.
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return {};
    return info.dli_fname;
}

}  // namespace plat

// Shared libraries loaded at run time: what LoadLibrary, GetProcAddress,
// FreeLibrary and GetModuleFileName do for a control-panel host and the
// modules it loads.
//
//   std::string error;
//   plat::HMODULE module = plat::LoadLibrary("/usr/lib/twquay/TwQuayCfgCPL.cpl", &error);
//   auto proc = reinterpret_cast<APPLET_PROC>(plat::GetProcAddress(module, "CPlApplet"));
//   ...
//   plat::FreeLibrary(module);
#pragma once

#include <string>

namespace plat {

using HMODULE = void*;

// Loads the library at `path` with all its symbols resolved now and kept
// to itself; null with the loader's reason in *error on failure.
HMODULE LoadLibrary(const char* path, std::string* error);

// An exported symbol of the library; null when it has none of that name.
void* GetProcAddress(HMODULE module, const char* name);

void FreeLibrary(HMODULE module);

// The file of the program or library that holds `address` (a function or
// object of it), as it was loaded; empty when unknown.
std::string GetModuleFileName(const void* address);

}  // namespace plat

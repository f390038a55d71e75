#pragma once

// Whether this test program runs under wine rather than on Windows. The
// few tests that meet what only wine does differently skip there and say
// why; nothing else may.

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace orv_test {

inline bool under_wine() {
#ifdef _WIN32
  const HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

// Why a test of certificate verification cannot run under wine.
inline constexpr const char* kWineAcceptsAnyCertificate =
    "wine's Schannel accepts any certificate, whatever CA file it is given";

}  // namespace orv_test

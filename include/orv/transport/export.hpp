#pragma once

/// @file
/// The symbol visibility of the library's public API, the same file for every
/// build and every platform.
///
/// - `ORV_TRANSPORT_STATIC_DEFINE`: the library is (or is used as) a static
///   library; nothing is exported or imported. The build defines it for its
///   users (CMake package and pkg-config) when it builds a static library.
/// - `ORV_TRANSPORT_BUILDING_DLL`: defined only while the shared library itself
///   is compiled; on Windows it turns the imports into exports.

#if defined(ORV_TRANSPORT_STATIC_DEFINE)
#define ORV_TRANSPORT_EXPORT
#define ORV_TRANSPORT_NO_EXPORT
#elif defined(_WIN32) || defined(__CYGWIN__)
#if defined(ORV_TRANSPORT_BUILDING_DLL)
#define ORV_TRANSPORT_EXPORT __declspec(dllexport)
#else
#define ORV_TRANSPORT_EXPORT __declspec(dllimport)
#endif
#define ORV_TRANSPORT_NO_EXPORT
#elif defined(__GNUC__) || defined(__clang__)
#define ORV_TRANSPORT_EXPORT __attribute__((visibility("default")))
#define ORV_TRANSPORT_NO_EXPORT __attribute__((visibility("hidden")))
#else
#define ORV_TRANSPORT_EXPORT
#define ORV_TRANSPORT_NO_EXPORT
#endif

// Symbol export helpers shared by the platform libraries' interface headers.
//
// Every library builds with hidden visibility and names what it exports through one macro of
// its own (AO_ACTIVEOBJECT_API, QEL2_CLIENT_API, ...). Those macros are made from the two
// below, which expand to the right attribute for each toolchain and to nothing elsewhere.
#pragma once

#if defined(_WIN32) || defined(__CYGWIN__)
#define KIV_DLL_EXPORT __declspec(dllexport)
#define KIV_DLL_IMPORT __declspec(dllimport)
#elif defined(__GNUC__) || defined(__clang__)
#define KIV_DLL_EXPORT __attribute__((visibility("default")))
#define KIV_DLL_IMPORT __attribute__((visibility("default")))
#else
#define KIV_DLL_EXPORT
#define KIV_DLL_IMPORT
#endif

// spinPause(): tells the processor that the caller is in a spin-wait loop, where it has such a
// hint. Internal to the active-object stand-in.
#pragma once

#if defined(__i386__) || defined(__x86_64__) || defined(_M_IX86) || defined(_M_X64)
#include <immintrin.h>
#define KIV_AO_HAVE_PAUSE 1
#endif

namespace kiv::iface::ao {

inline void spinPause() {
#if defined(KIV_AO_HAVE_PAUSE)
  _mm_pause();
#endif
}

}  // namespace kiv::iface::ao

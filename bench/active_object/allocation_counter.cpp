// Replacements of the global allocation and deallocation functions that count allocations.
#include "allocation_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

// The C library's own aligned allocation, which the replacements forward to.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the C library's name for it
extern "C" void* __libc_memalign(std::size_t alignment, std::size_t size);

namespace kiv::bench {
namespace {

// Constant-initialised, so allocations made by other files' static constructors before main are
// counted correctly.
std::atomic<std::uint64_t> allocations{0};

// Serves the operators without an alignment argument. The count goes up before malloc is tried, so
// a failed attempt counts too. Null is handed back, leaving each operator to throw or return it.
void* allocate(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which operator new would take for exhaustion and turn into
  // bad_alloc, so a request for 0 bytes asks for 1.
  return std::malloc(size == 0 ? 1 : size);
}

void* allocateAligned(std::size_t size, std::align_val_t alignment) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  // Goes straight to the C library's function, because aligned_alloc is replaced below and would
  // count the same allocation a second time.
  return __libc_memalign(static_cast<std::size_t>(alignment), size == 0 ? 1 : size);
}

}  // namespace

// Relaxed order suffices for a plain tally. The difference between two calls includes what other
// threads allocated in between.
std::uint64_t allocationCount() { return allocations.load(std::memory_order_relaxed); }

}  // namespace kiv::bench

// Passes size through unchanged, zero included, and reports failure by returning null as C callers
// expect.
extern "C" void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  kiv::bench::allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(alignment, size);
}

// The throwing forms must never return null, so a null from the helper becomes bad_alloc; the
// nothrow forms below pass it on.
void* operator new(std::size_t size) {
  if (void* memory = kiv::bench::allocate(size)) return memory;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* memory = kiv::bench::allocate(size)) return memory;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return kiv::bench::allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return kiv::bench::allocate(size);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  if (void* memory = kiv::bench::allocateAligned(size, alignment)) return memory;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  if (void* memory = kiv::bench::allocateAligned(size, alignment)) return memory;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return kiv::bench::allocateAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return kiv::bench::allocateAligned(size, alignment);
}

// Every form of delete ends in free, which in glibc releases memory from malloc and from
// __libc_memalign alike, so size and alignment can be ignored. Keep these in step with the
// operators above: a new that took memory elsewhere would break them.
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(memory);
}
void operator delete[](void* memory, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(memory);
}

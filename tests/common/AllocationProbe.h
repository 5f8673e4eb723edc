#pragma once

// Counts the heap allocations and frees that a thread makes while it is marked as the audio
// thread, in any build. Include it in exactly one source file of a test program: it takes over
// the process's allocator entry points.
//
// Under AddressSanitizer every malloc and free of the process passes through the sanitizer's
// hooks. Otherwise malloc, calloc, realloc, the aligned forms and free are defined here on top of
// the C library's own, so operator new and Qt's allocations are counted alike.

#include <atomic>
#include <cstddef>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#define TALLOWMERE_ALLOCATION_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TALLOWMERE_ALLOCATION_HOOKS 1
#endif
#endif

namespace AllocationProbe {

inline thread_local bool t_counting = false;
inline std::atomic<long> g_count{0};

inline void note()
{
    if (t_counting)
        g_count.fetch_add(1, std::memory_order_relaxed);
}

inline long count() { return g_count.load(std::memory_order_relaxed); }
inline void reset() { g_count.store(0, std::memory_order_relaxed); }

// Marks the current thread as the audio thread for its lifetime.
struct Scope
{
    Scope() { t_counting = true; }
    ~Scope() { t_counting = false; }
};

// True when an allocation made inside a scope is seen. The pointers pass through volatile
// variables, so the optimiser cannot drop the allocations as unused.
inline bool works()
{
    reset();
    {
        Scope scope;
        void *volatile raw = std::malloc(24);
        std::free(raw);
        int *volatile object = new int(1);
        delete object;
    }
    const bool seen = count() >= 4;
    reset();
    return seen;
}

} // namespace AllocationProbe

#ifdef TALLOWMERE_ALLOCATION_HOOKS
// Declared here: GCC's runtime exports it, but ships no header for it.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void *, size_t),
                                                          void (*freeHook)(const volatile void *));
namespace AllocationProbe {
inline void mallocHook(const volatile void *, size_t) { note(); }
inline void freeHook(const volatile void *) { note(); }
inline const int g_hooksInstalled = __sanitizer_install_malloc_and_free_hooks(&mallocHook, &freeHook);
} // namespace AllocationProbe
#else
extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *pointer, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void __libc_free(void *pointer);

void *malloc(size_t size)
{
    AllocationProbe::note();
    return __libc_malloc(size);
}
void *calloc(size_t count, size_t size)
{
    AllocationProbe::note();
    return __libc_calloc(count, size);
}
void *realloc(void *pointer, size_t size)
{
    AllocationProbe::note();
    return __libc_realloc(pointer, size);
}
void *memalign(size_t alignment, size_t size)
{
    AllocationProbe::note();
    return __libc_memalign(alignment, size);
}
void *aligned_alloc(size_t alignment, size_t size)
{
    AllocationProbe::note();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void **result, size_t alignment, size_t size)
{
    AllocationProbe::note();
    void *pointer = __libc_memalign(alignment, size);
    if (!pointer)
        return 12; // ENOMEM
    *result = pointer;
    return 0;
}
void free(void *pointer)
{
    if (pointer)
        AllocationProbe::note();
    __libc_free(pointer);
}
}
#endif

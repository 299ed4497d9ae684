// Replacement global allocation functions that count every allocation on the
// thread that makes it. They forward to malloc and free; a failed allocation
// ends the program, as nothing here is written to survive it.
#include "alloc_count.h"

#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

// A thread_local counter needs no locking, and its constant zero start makes it usable by
// allocations that run before main or early in a new thread. A plain integer also allocates
// nothing itself, so counting cannot recurse into operator new.
thread_local std::uint64_t t_allocations = 0;

void* allocate(std::size_t size)
{
    ++t_allocations;
    // A zero size is raised to one because malloc(0) may return null, which the check below would
    // take for exhausted memory.
    void* p = std::malloc(size ? size : 1);
    if (!p) {
        std::fputs("qirdome_bench: out of memory\n", stderr);
        std::abort();
    }
    return p;
}

void* allocateAligned(std::size_t size, std::align_val_t alignment)
{
    ++t_allocations;
    std::size_t align = static_cast<std::size_t>(alignment);
    // posix_memalign accepts only a power of two that is a multiple of the pointer size, so with
    // 8-byte pointers a request for 4 is raised to 8.
    if (align < sizeof(void*))
        align = sizeof(void*);
    void* p = nullptr;
    if (posix_memalign(&p, align, size ? size : 1) != 0) {
        std::fputs("qirdome_bench: out of memory\n", stderr);
        std::abort();
    }
    return p;
}

}  // namespace

namespace bench {

std::uint64_t threadAllocations()
{
    // A running total that is never reset: callers read it before and after the measured work and
    // subtract.
    return t_allocations;
}

}  // namespace bench

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
// The nothrow forms never return null either, since allocate aborts before it could.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t a) { return allocateAligned(size, a); }
void* operator new[](std::size_t size, std::align_val_t a) { return allocateAligned(size, a); }
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept
{
    return allocateAligned(size, a);
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept
{
    return allocateAligned(size, a);
}

// Every form of delete can ignore size and alignment, because memory from malloc and from
// posix_memalign is released by the same free. An allocator added above must keep to that.
// Releases are not counted.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

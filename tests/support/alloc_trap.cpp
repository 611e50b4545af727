#include "alloc_trap.h"

#include <cstdlib>

#if defined(_WIN32)
#include <windows.h>

#include <atomic>
#include <cstdint>

// MinGW's thread_local allocates on a thread's first use, so the trap keeps its per-thread word in
// a slot of Windows' own: 0 disarmed, else 1 + twice the allocations seen.
namespace {
std::atomic<DWORD> trap_slot{TLS_OUT_OF_INDEXES};

DWORD slot() {
    DWORD index = trap_slot.load();
    if (index != TLS_OUT_OF_INDEXES) return index;
    DWORD fresh = TlsAlloc();
    if (!trap_slot.compare_exchange_strong(index, fresh)) {
        TlsFree(fresh);
        return index;
    }
    return fresh;
}
std::uintptr_t trap_word() {
    const DWORD index = trap_slot.load();
    return index == TLS_OUT_OF_INDEXES ? 0 : reinterpret_cast<std::uintptr_t>(TlsGetValue(index));
}
void set_trap_word(std::uintptr_t word) {
    TlsSetValue(slot(), reinterpret_cast<void*>(word));
}

// Keeps the caller's last-error code, which the slot calls would otherwise overwrite.
inline void note_allocation() {
    const DWORD last_error = GetLastError();
    const std::uintptr_t word = trap_word();
    if (word != 0) set_trap_word(word + 2);
    SetLastError(last_error);
}

// The C runtime's own entry points, found once; the lookup itself allocates nothing.
template <class Fn>
Fn runtime_entry(std::atomic<Fn>& cache, const char* name) {
    Fn fn = cache.load(std::memory_order_acquire);
    if (fn == nullptr) {
        fn = reinterpret_cast<Fn>(
            reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("msvcrt.dll"), name)));
        cache.store(fn, std::memory_order_release);
    }
    return fn;
}
using malloc_fn = void*(__cdecl*)(std::size_t);
using calloc_fn = void*(__cdecl*)(std::size_t, std::size_t);
using realloc_fn = void*(__cdecl*)(void*, std::size_t);
std::atomic<malloc_fn> runtime_malloc{nullptr};
std::atomic<calloc_fn> runtime_calloc{nullptr};
std::atomic<realloc_fn> runtime_realloc{nullptr};
}  // namespace

// Every operator new of the statically linked C++ runtime ends in this malloc.
extern "C" {
void* __cdecl malloc(std::size_t n) {
    note_allocation();
    return runtime_entry(runtime_malloc, "malloc")(n);
}
void* __cdecl calloc(std::size_t n, std::size_t size) {
    note_allocation();
    return runtime_entry(runtime_calloc, "calloc")(n, size);
}
void* __cdecl realloc(void* p, std::size_t n) {
    note_allocation();
    return runtime_entry(runtime_realloc, "realloc")(p, n);
}
}

namespace zet::test {

alloc_trap::alloc_trap() {
    set_trap_word(1);
}

alloc_trap::~alloc_trap() {
    set_trap_word(0);
}

std::size_t alloc_trap::count() const {
    const std::uintptr_t word = trap_word();
    return word == 0 ? 0 : static_cast<std::size_t>(word >> 1);
}

}  // namespace zet::test

#else

namespace {
thread_local bool trap_armed = false;
thread_local std::size_t trap_count = 0;

inline void note_allocation() {
    if (trap_armed) ++trap_count;
}
}  // namespace

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers own malloc; they call these hooks on every allocation and release. The hook is
// declared here because GCC ships the runtime that has it but not its header.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                                         void (*)(const volatile void*));
namespace {
void on_malloc(const volatile void*, std::size_t) {
    note_allocation();
}
void on_free(const volatile void*) {}
[[maybe_unused]] const int hooks_installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
}  // namespace
#else
// Interpose glibc's allocator entry points.
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);

void* malloc(std::size_t n) {
    note_allocation();
    return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t size) {
    note_allocation();
    return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t n) {
    note_allocation();
    return __libc_realloc(p, n);
}
void* memalign(std::size_t align, std::size_t n) {
    note_allocation();
    return __libc_memalign(align, n);
}
void* aligned_alloc(std::size_t align, std::size_t n) {
    note_allocation();
    return __libc_memalign(align, n);
}
int posix_memalign(void** out, std::size_t align, std::size_t n) {
    note_allocation();
    void* p = __libc_memalign(align, n);
    if (p == nullptr) return 12;  // ENOMEM
    *out = p;
    return 0;
}
}
#endif

namespace zet::test {

alloc_trap::alloc_trap() {
    trap_count = 0;
    trap_armed = true;
}

alloc_trap::~alloc_trap() {
    trap_armed = false;
}

std::size_t alloc_trap::count() const {
    return trap_count;
}

}  // namespace zet::test

#endif

#pragma once

#include <malloc.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <system_error>

#if defined(__SANITIZE_ADDRESS__)
#define XP_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define XP_TEST_ASAN 1
#endif
#endif
#ifdef XP_TEST_ASAN
// From the sanitizer runtime (sanitizer/allocator_interface.h, which not every compiler ships).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace pelta::testing {

// Descriptors this process holds open (files, sockets, pipes), as /proc/self/fd lists them.
inline int OpenDescriptors() {
    int count = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
         it.increment(ec))
        ++count;
    return count;
}

// Bytes of heap in use right now. AddressSanitizer replaces malloc, so it is asked instead.
inline int64_t HeapInUse() {
#ifdef XP_TEST_ASAN
    return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#else
    return static_cast<int64_t>(::mallinfo2().uordblks);
#endif
}

}  // namespace pelta::testing

#pragma once
// Whether this build uses AddressSanitizer. A server built with it (as the tests and the soak
// program are, in the same build) keeps freed memory in quarantine: its resident memory grows by
// design, and says nothing about leaks.

namespace test {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

}  // namespace test

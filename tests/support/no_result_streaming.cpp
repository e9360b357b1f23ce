// Linked into the tests only where they are linked statically (under
// emulation). GoogleTest can stream its results to a socket
// (--gtest_stream_result_to), for which it calls getaddrinfo, and the C
// library warns at link time of every static use of getaddrinfo. These
// tests never stream their results, so the call is wrapped and refused.

#include <netdb.h>

// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" int __wrap_getaddrinfo(const char*, const char*, const addrinfo*, addrinfo**) {
    return EAI_FAIL;
}

/* Preloaded into indiserver by the INDI tests. indiserver 1.9.9 listens on
 * every interface and has no option to choose one; this turns a bind to
 * the wildcard address into a bind to loopback, so the test server is never
 * reachable from the network. It then drops itself from the environment,
 * so the drivers indiserver starts do not inherit it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

__attribute__((constructor)) static void forget_preload(void)
{
    unsetenv("LD_PRELOAD");
}

int bind(int fd, const struct sockaddr* addr, socklen_t len)
{
    static int (*real_bind)(int, const struct sockaddr*, socklen_t);
    if (!real_bind)
        real_bind = (int (*)(int, const struct sockaddr*, socklen_t))dlsym(RTLD_NEXT, "bind");
    if (addr && addr->sa_family == AF_INET && len >= (socklen_t)sizeof(struct sockaddr_in)) {
        struct sockaddr_in in;
        memcpy(&in, addr, sizeof in);
        if (in.sin_addr.s_addr == htonl(INADDR_ANY)) {
            in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            return real_bind(fd, (const struct sockaddr*)&in, sizeof in);
        }
    }
    if (addr && addr->sa_family == AF_INET6 && len >= (socklen_t)sizeof(struct sockaddr_in6)) {
        struct sockaddr_in6 in6;
        memcpy(&in6, addr, sizeof in6);
        if (memcmp(&in6.sin6_addr, &in6addr_any, sizeof in6.sin6_addr) == 0) {
            in6.sin6_addr = in6addr_loopback;
            return real_bind(fd, (const struct sockaddr*)&in6, sizeof in6);
        }
    }
    return real_bind(fd, addr, len);
}

/* Makes the name lookup of one test name slow, so that tests can give up on an exchange
 * while its lookup still runs. Loaded with LD_PRELOAD into a test program (natively) or
 * into Wine, whose resolver goes through the host's getaddrinfo. A lookup of the name in
 * VINTREL_SLOW_LOOKUP (compared without regard to case) waits VINTREL_SLOW_LOOKUP_MS
 * milliseconds (5000 when unset) and then answers as a lookup of 127.0.0.1 would; every
 * other lookup goes straight to the real getaddrinfo. Built with the host's C compiler
 * for both targets, since Wine itself runs on the host. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <netdb.h>
#include <stdlib.h>
#include <strings.h>
#include <time.h>

typedef int (*getaddrinfo_fn)(const char*, const char*, const struct addrinfo*,
                              struct addrinfo**);

static getaddrinfo_fn real_getaddrinfo;

__attribute__((constructor)) static void bind_real(void) {
  real_getaddrinfo = (getaddrinfo_fn)dlsym(RTLD_NEXT, "getaddrinfo");
}

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                struct addrinfo** res) {
  const char* slow = getenv("VINTREL_SLOW_LOOKUP");
  if (node != NULL && slow != NULL && slow[0] != '\0' && strcasecmp(node, slow) == 0) {
    const char* ms = getenv("VINTREL_SLOW_LOOKUP_MS");
    long wait = ms != NULL ? atol(ms) : 5000;
    struct timespec t = {wait / 1000, (wait % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0) {
    }
    node = "127.0.0.1";
  }
  if (real_getaddrinfo == NULL) bind_real();
  if (real_getaddrinfo == NULL) return EAI_FAIL;
  return real_getaddrinfo(node, service, hints, res);
}

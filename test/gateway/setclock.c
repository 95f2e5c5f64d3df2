/* Sets the emulated gateway's clock to SECONDS since 1970 and prints what the
 * clock then says. Built with a 64-bit time_t: the guest's own tools (busybox,
 * python3) have a 32-bit one and cannot set a time past 2038-01-19. */
#define _FILE_OFFSET_BITS 64
#define _TIME_BITS 64
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: setclock SECONDS\n");
        return 2;
    }
    struct timespec ts = {strtoll(argv[1], NULL, 10), 0};
    if (clock_settime(CLOCK_REALTIME, &ts) != 0) {
        perror("setclock");
        return 1;
    }
    clock_gettime(CLOCK_REALTIME, &ts);
    printf("%lld\n", (long long)ts.tv_sec);
    return 0;
}

/* A statically linked program: the loader cannot preload the emulator into it. */
#include <stdio.h>
int main(void) {
    puts("static probe ran");
    return 0;
}

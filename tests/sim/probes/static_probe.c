/* A statically linked program: the loader cannot preload the emulator into
 * it. It only prints, and makes the file its argument names (a file of the
 * test's own), so that a test sees whether it ran. */
#include <stdio.h>
int main(int argc, char** argv) {
    puts("static probe ran");
    if (argc > 1) {
        FILE* f = fopen(argv[1], "w");
        if (f) fclose(f);
    }
    return 0;
}

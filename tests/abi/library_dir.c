/* The library finds TQNORM beside its own file: neither the working
 * directory nor the host program's directory counts, not even when the
 * library was loaded by a relative path and the host then changes directory.
 *   library_dir LIBRARY EXPECTED_CODE [DIRECTORY_TO_ENTER_AFTER_LOADING] */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "taliqor.h"

typedef int32_t (*initial_fn)(int8_t, int32_t, const int8_t *, int32_t, float, int8_t, uint8_t);
typedef int32_t (*final_fn)(int32_t);

int main(int argc, char **argv) {
    void *lib;
    initial_fn initial;
    final_fn final;
    const int8_t order[2] = {0, 1};
    int32_t got, want;
    if (argc != 3 && argc != 4) return 2;
    want = atoi(argv[2]);
    lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (lib == NULL) {
        fprintf(stderr, "%s\n", dlerror());
        return 2;
    }
    initial = (initial_fn)dlsym(lib, "Taliqor_2Ch_Initial");
    final = (final_fn)dlsym(lib, "Taliqor_2Ch_Final");
    if (initial == NULL || final == NULL) return 2;
    if (argc == 4 && chdir(argv[3]) != 0) {
        perror(argv[3]);
        return 2;
    }
    got = initial(1, 0, order, 256, 30.0f, 0, 0);
    if (got > 0) final(got);
    printf("Initial gave %d, expected %d\n", got, want);
    dlclose(lib);
    return got == want ? 0 : 1;
}

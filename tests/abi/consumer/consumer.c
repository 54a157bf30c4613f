/* A host built against an installed taliqor: opens a session from the
 * installed library and its installed database. */
#include <stdio.h>

#include <taliqor.h>

int main(void) {
    const int8_t order[2] = {17, 18};
    float zap[2][10], zrp[2][10], zpr[2][10], zaa[10], zco[10], zpha[10];
    const float eeg[2] = {3.0f, -2.0f};
    int32_t h = Taliqor_2Ch_Initial(1, 0, order, 256, 30.0f, 0, 0);
    if (h < 1) {
        fprintf(stderr, "Initial failed: %d\n", h);
        return 1;
    }
    if (Taliqor_2Ch_ComputeOutput(h, eeg, zap, zrp, zpr, zaa, zco, zpha) != 1) return 1;
    if (Taliqor_2Ch_Final(h) != 1) return 1;
    puts("consumer: session opened, fed and closed");
    return 0;
}

// A session opened on a database the caller already holds in memory, for the
// project's own tools: they read a database once, check what it covers and
// score against those same bytes.  Not one of the library's entry points; the
// tools library exports it under its own name.
#pragma once
#include <cstdint>

#include "../norms/norms.h"

namespace tq {

// As the nch-channel Initial, with the norms read from image instead of
// TQNORM; an nch other than 2, 4 or 19 is refused as a channel order.
int32_t OpenSessionOn(const NormImage *image, int32_t nch, int8_t OEM, int32_t hardware, const int8_t *chOrder,
                      int32_t sr, float age, int8_t eyesStatus);

}  // namespace tq

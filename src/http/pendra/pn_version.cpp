// The exported functions that tell a host which library it runs with, which
// may be later than the header it was built against.
#include "pendra/pendra.h"

#define PN_EXPORT extern "C" __attribute__((visibility("default")))

static_assert(PENDRA_VERSION_NUMBER ==
                  PENDRA_VERSION_MAJOR * 1000000 + PENDRA_VERSION_MINOR * 1000 + PENDRA_VERSION_PATCH,
              "the version number spells the version's three parts");

PN_EXPORT uint32_t PNVersionNumber(void) { return PENDRA_VERSION_NUMBER; }

PN_EXPORT const char* PNVersionString(void) { return PENDRA_VERSION_STRING; }

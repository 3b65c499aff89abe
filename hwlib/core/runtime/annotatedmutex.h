// The annotated mutexes live with the helpers the library shares with the stand-ins and the
// USB simulator, so that the `tsa` pass checks their locking by the same rules.
#pragma once

#include "annotated_mutex.h"

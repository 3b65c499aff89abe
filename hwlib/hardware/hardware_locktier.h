// The levels of the instruments' lock tier (the locking rule in hardware/hardware.h says what
// each level holds and why), written so that clang's ordering analysis can check them.
//
// Nothing locks the marks below: each level is a pair of them, chained highest first, and a lock
// declared IN_LOCK_TIER(level) lies between its level's pair. The `tsa` build (-Wthread-safety
// with -Wthread-safety-beta) then refuses a lock of one level taken while a lock of a lower level
// is held, and a cycle in the marks. It sees only what one function body nests (the locks it
// takes, and those its REQUIRES say it is entered with); a lock taken inside a called function is
// not checked against the caller's, and locks of one level (two instruments' run locks, or the
// same lock of two members) are not ordered at all. A mark that code tried to lock would not
// link: they are declared only.
#pragma once

#include "core/runtime/annotatedmutex.h"

namespace Morvak {

struct LockTier {
    // 1. A front object's call lock.
    static Mutex call ACQUIRED_BEFORE(callEnd);
    static Mutex callEnd ACQUIRED_BEFORE(frontRun);
    // 2. Front locks held across calls into the instrument below.
    static Mutex frontRun ACQUIRED_BEFORE(frontRunEnd);
    static Mutex frontRunEnd ACQUIRED_BEFORE(driverRun);
    // 3. A driver's run lock.
    static Mutex driverRun ACQUIRED_BEFORE(driverRunEnd);
    static Mutex driverRunEnd ACQUIRED_BEFORE(driverStatus);
    // 3a. A driver's trigger status lock.
    static Mutex driverStatus ACQUIRED_BEFORE(driverStatusEnd);
    static Mutex driverStatusEnd ACQUIRED_BEFORE(generator);
    // 4. A generator driver's lock.
    static Mutex generator ACQUIRED_BEFORE(generatorEnd);
    static Mutex generatorEnd ACQUIRED_BEFORE(synthesizer);
    // 5. A clock synthesizer's sequence lock.
    static Mutex synthesizer ACQUIRED_BEFORE(synthesizerEnd);
    static Mutex synthesizerEnd ACQUIRED_BEFORE(exchange);
    // 6. A USB controller's exchange lock; only the stand-ins' own locks (behind their C
    //    interface, out of the analysis' sight) come after it.
    static Mutex exchange ACQUIRED_BEFORE(exchangeEnd);
    static Mutex exchangeEnd;
};

} // namespace Morvak

// Places a lock at a level of the tier: after every lock of the levels above, before every lock
// of the levels below.
#define IN_LOCK_TIER(level)                                                                                  \
    ACQUIRED_AFTER(::Morvak::LockTier::level) ACQUIRED_BEFORE(::Morvak::LockTier::level##End)

// The one way a stand-in for a subsystem that is not built yet says so: a
// single line per function, the first time it is called.  Callable from
// anywhere.
#pragma once

#include <cstdio>

inline void say_absent(bool& said, const char* function, const char* subsystem, const char* note) {
    if (said) return;
    said = true;
    printf("%s: absent (%s)%s%s\n", function, subsystem, note ? "; " : "", note ? note : "");
}

#define ABSENT_NOTE(subsystem, note)                  \
    do {                                              \
        static bool said_ = false;                    \
        say_absent(said_, __func__, subsystem, note); \
    } while (0)
#define ABSENT(subsystem) ABSENT_NOTE(subsystem, nullptr)

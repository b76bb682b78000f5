// The hooks that the assembly gives the floors below: where lower code tells
// higher code of an event or asks it for something, it calls through a hook
// that is installed here, once, first in static_init_all.  The unit tests
// install the same hooks before their first test.
#pragma once

// Installs every hook; calling it again changes nothing.
void assembly_hooks_install();

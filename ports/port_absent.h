// What the port manager needs from modules that are not part of the program
// yet, and the port manager's own links to the settings and the job rows.
// Each absent entry point is a stub in ports/port_absent.cpp that says the
// module is absent and reports nothing as done; the module that builds the
// real one removes its stub and declaration here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/buffer.h"

class PeripheralIO;

// Epson interface port: its two private job counters; 0 when it has none.
int epson_port_job_counters(PeripheralIO* port, int* first, int* second);

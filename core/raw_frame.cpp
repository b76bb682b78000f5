// Raw Ethernet frames.  Until the frame layer is built, a task's send context
// is an empty record.
#include "core/raw_frame.h"

#include <new>

struct RawFrame {
    int unused = 0;
};

RawFrame* raw_frame_create() { return new (std::nothrow) RawFrame; }
void raw_frame_destroy(RawFrame* rf) { delete rf; }

void raw_frame_free(BufDesc*) {}

// Raw Ethernet frames: the receive ring and every task's send context.
#pragma once

struct RawFrame;

// A task's send context, made with the task and freed at its exit.
RawFrame* raw_frame_create();
void raw_frame_destroy(RawFrame* rf);

struct BufDesc;
// Gives a received frame's buffer back to the raw receive ring.
void raw_frame_free(BufDesc* d);

// The board's button: task "buttond", which runs the lamp test and watches the
// button device through the poll manager, and what a press does.  The button
// driver delivers one character per press: '0' for a short press, '1' for a
// long one.
//
// Kernel context, except buttond_task (task only).
#pragma once

#include <cstdint>

// Requests of the button driver "/dev/button0": its five-word configuration.
constexpr unsigned long BUTTON_GET_CONFIG = 0x80145c00;
constexpr unsigned long BUTTON_SET_CONFIG = 0x40145c01;

// Opens the button and checks its configuration; creates task "buttond".
// Returns its id, or -1 (no button, or the driver refused the configuration).
int buttond_start();

// Task "buttond" (task only): the lamp test, the port LEDs, then it waits for
// the stop request 0x400000.  arg2 is the button's descriptor.
void buttond_task(intptr_t arg1, intptr_t arg2);

// The button's connection: the device in the read set, with button_event as
// its poll callback.  0 when watched, -1 when not; remove leaves the device
// open for its caller to close.
int button_poll_add(int fd);
void button_poll_remove(int fd);

// The poll callback of the button's connection (a ConnCallback): reads up to
// 32 bytes and acts on the first.  Runs in the kernel context; it may create
// tasks and request a shut-down but never waits.
void button_event(int fd, int readable, void* data);
// The action of one button character: '0' starts task "WPS" (when the WLAN is
// the active interface and wifi_mode is 4) and task "SPg3", which prints the
// status page; '1' lights all LEDs and requests factory defaults; anything
// else does nothing.
void button_action(char c);

// The service table's entries: which servers listen on which ports, with
// their task names, stacks and connection limits, opened by the poll manager
// once the network is ready (core/poll.h), and the host board's test
// services after them.
#pragma once

struct ConnectionManager;

// The table: reloads the IP access list, then opens the standard services in
// their order and the test services.  Kernel context (the poll step).
void service_table_open(ConnectionManager* m);

// Host board: extra services for tests, opened after the standard table
// (app/host/test_services.cpp; a no-op on the real board).
void board_test_services(ConnectionManager* m);

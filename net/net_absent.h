// The network parts that are not built yet: what the network bring-up, the
// network start, the raw frame intake, the service table and the shut-down
// call of them.
//
// Each function is a stand-in in net/net_absent.cpp: it says once on standard
// output that its subsystem is absent and never reports success for work it
// did not do (a task it would start is not started: -1).  When a subsystem is
// built, its function moves to that module's header and leaves this file.
// Every network part is built now, so none stands in here.
#pragma once

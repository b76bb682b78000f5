// Starting a program as a child of the running program.
#include "core/child_process.h"

#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <initializer_list>

// Builds the file actions and attributes first, calls posix_spawn only when every file action was
// added, and destroys both objects on every path, so the result is the first nonzero error number
// or posix_spawn's own.
int child_spawn(const char* program, char* const argv[], int out_fd, pid_t* pid) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    int rc = 0;
    if (out_fd >= 0) rc = posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    // Runs in the child after the dup2, so only descriptors 0, 1 and 2 survive, and out_fd itself
    // is closed when it is 3 or above.
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGUSR1, SIGUSR2, SIGHUP}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);
    // Without these flags posix_spawn ignores the mask, defaults and group set above.
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    if (rc == 0) rc = posix_spawn(pid, program, &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return rc;
}

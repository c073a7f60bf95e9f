// Whatever a test process starts or makes goes when that process ends, however it ends: a failed
// assertion, a crash, or the SIGKILL of the test runner at its time limit, which runs no destructor.
//
// Each test process gets a sweeper of its own, a process started before main() that is no child of
// the test (so a runner that kills the test's process tree does not take it too). Everything the test
// starts inherits a variable naming that test process; once the test process has ended, the sweeper
// kills every process still carrying it (the agent, its web view's processes, a browser, servers,
// helpers that went into the background) and removes the folders registered with it. The same start
// gives the test process a private XDG_RUNTIME_DIR, so sockets that programs put there (the agent's
// show-id socket) never meet another test's under a fixed name.
#pragma once

#include <sys/types.h>

#include <string>

namespace test_support {

// Taken just before fork(): the test's pid when the main thread forks, else 0. The parent-death signal
// follows the thread that forked, and a child must not die with a helper thread that started it, so
// children of other threads rely on the sweeper alone.
pid_t forking_test_pid();
// Called in the child right after fork() with forking_test_pid()'s value: the child is killed when the
// test process dies, and ends at once if the test died before this call.
void end_with_test_process(pid_t test_pid);

// `path` is removed, with everything in it, once the test process has ended (also when the test
// removed it already: a program of the test that was still ending may have made it again).
void remove_after_test(const std::string& path);

// The value that marks this test process's descendants (the variable VCA_TEST_PROCESS).
const std::string& test_process_mark();

}  // namespace test_support

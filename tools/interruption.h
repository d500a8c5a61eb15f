// The demo's answer to SIGINT, SIGTERM and SIGHUP: the signal is noted, and the burst stops at
// its next call of the service, so that what it made is removed as at its end.
#ifndef FILE_OPERATE_TOOLS_INTERRUPTION_H_
#define FILE_OPERATE_TOOLS_INTERRUPTION_H_

// While alive, SIGINT, SIGTERM and SIGHUP are caught (system calls that they interrupt are
// restarted) and the first of them is kept; one that the caller ignores (as nohup does SIGHUP)
// stays ignored. The earlier dispositions come back at the end. One at a time.
class InterruptionScope {
 public:
  InterruptionScope();
  ~InterruptionScope();
  InterruptionScope(const InterruptionScope&) = delete;
  InterruptionScope& operator=(const InterruptionScope&) = delete;
};

// The number of the first signal caught, or 0 while none has come.
int InterruptingSignal();

// "SIGINT", "SIGTERM", "SIGHUP".
const char* SignalName(int signal);

// Ends the process by `signal`, as the signal itself would have ended it, once the demo has
// removed what it made and said so: the default action is restored, the signal unblocked and
// raised again. A shell learns so that its child was stopped by the signal, not that it exited
// (bash stops a loop whose command SIGINT killed, and goes on after one that exited 130).
// Returns only where the signal does not end the process.
void EndBySignal(int signal);

#endif  // FILE_OPERATE_TOOLS_INTERRUPTION_H_

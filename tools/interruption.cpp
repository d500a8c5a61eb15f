/*
 * The handler only stores a signal number in a global, which callers poll through
 * InterruptingSignal. The constructor clears that number before installing the handler; the
 * destructor restores the saved dispositions but leaves the number readable.
 */
#include "interruption.h"

#include <csignal>
#include <iterator>

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

volatile std::sig_atomic_t g_signal = 0;
// Entry i belongs to kSignals[i]. A nested scope would overwrite these with NoteSignal, losing the
// caller's dispositions.
struct sigaction g_previous[std::size(kSignals)];

void NoteSignal(int signal) {
  if (g_signal == 0) {
    g_signal = signal;
  }
}

}  // namespace

InterruptionScope::InterruptionScope() {
  g_signal = 0;
  struct sigaction action {};
  action.sa_handler = NoteSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < std::size(kSignals); ++i) {
    ::sigaction(kSignals[i], &action, &g_previous[i]);
    if (g_previous[i].sa_handler == SIG_IGN) {
      ::sigaction(kSignals[i], &g_previous[i], nullptr);  // Ignored by the caller (nohup): kept so.
    }
  }
}

InterruptionScope::~InterruptionScope() {
  for (size_t i = 0; i < std::size(kSignals); ++i) {
    ::sigaction(kSignals[i], &g_previous[i], nullptr);
  }
}

int InterruptingSignal() { return g_signal; }

const char* SignalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "a signal";
  }
}

void EndBySignal(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
  // The default action must already be set here: a pending instance of the signal is delivered as
  // soon as it is unblocked, before raise.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signal);
}

#pragma once

#include <csignal>
#include <string>
#include <sys/types.h>

#include "domain.h"

namespace launchctl {

// Signals the commands send to a job's supervisor.
inline constexpr int kRestartSignal = SIGUSR1;  // kickstart -k: stop and start again
inline constexpr int kStartSignal = SIGUSR2;    // kickstart: start unless running

// Starts a detached supervisor for `label` (a new session, no inherited
// descriptors) by executing this program again with the supervise command.
// Returns once the supervisor has reported itself in the job's status.
void startSupervisor(const Domain& domain, const std::string& label);

// Runs in the supervisor process: starts the job's program as the property
// list asks (RunAtLoad, KeepAlive with the throttle interval), restarts it on
// kickstart, and stops it with its process group on SIGTERM.
int superviseJob(Domain& domain, const std::string& label);

// Sends SIGTERM to the supervisor and waits for it to go.
void stopSupervisor(const Domain& domain, const std::string& label);

bool isProcessAlive(pid_t pid);

}  // namespace launchctl

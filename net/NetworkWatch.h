// The local IPv4 address the kernel would use to reach a destination, and the watch of
// the machine's address and route changes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "T_CallBackThread.h"

// The local address of the interface that routes toward `destination` (a dotted address)
// whose own subnet holds the next hop; "127.0.0.1" when no interface routes there.
// `description` receives the chosen interface's name.
std::string GetBestLocalAddress(const std::string& destination, std::string& description);
std::string GetBestLocalAddress(const std::string& destination);

// The two running watchers (route changes, then address changes); destroying them stops
// and joins their threads. `handler` runs in a watcher's thread, possibly once per
// watcher for one change.
using TNetworkWatch = std::vector<std::unique_ptr<TCallBackThread>>;
TNetworkWatch StartNetworkWatch(const TCallBackThread::THandler& handler);

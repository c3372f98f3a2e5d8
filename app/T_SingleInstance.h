// One user agent per user: an exclusive flock on a lock file in the user's runtime folder.
// The kernel drops the lock when the process ends, however it ends, so a crash never
// leaves a stale lock behind. The file itself stays; removing it would let a second
// process lock a fresh file while the first still holds the old one.
#pragma once

#include <string>

#include "T_FileDescriptor.h"

// $XDG_RUNTIME_DIR ending with '/'. Without it (a bare root shell, a test namespace) a
// private folder /tmp/vidiv-<uid>/ is made, owned by the user with mode 0700; an empty
// text when that folder exists with the wrong owner or mode.
std::string RuntimeFolder();

// The lock file's path: the runtime folder + "PthtLobhNYWwfrD.lock".
std::string SingleInstanceLockPath();

class TSingleInstance {
public:
    explicit TSingleInstance(std::string path = SingleInstanceLockPath());

    // True when this process now holds the lock (or already held it); false when another
    // process holds it or the file cannot be opened (see GetLastError).
    bool Acquire();
    bool IsHeld() const { return FHandle.IsValid(); }
    // True when Acquire failed only because another process holds the lock.
    bool IsTakenByOther() const { return FTakenByOther; }
    const std::string& GetLastError() const { return FLastError; }
    const std::string& GetPath() const { return FPath; }

private:
    std::string FPath;
    TFileDescriptor FHandle;
    bool FTakenByOther = false;
    std::string FLastError;
};

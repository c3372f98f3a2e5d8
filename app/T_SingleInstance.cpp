#include "T_SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// The fallback folder must be ours alone: another user could otherwise pre-create it and
// read or replace our socket.
bool PrivateFolder(const std::string& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) return false;
    return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 0077) == 0;
}

}  // namespace

std::string RuntimeFolder() {
    const char* value = std::getenv("XDG_RUNTIME_DIR");
    if (value && value[0] == '/') {
        std::string folder = value;
        if (folder.back() != '/') folder += '/';
        return folder;
    }
    const std::string folder = "/tmp/vidiv-" + std::to_string(::geteuid());
    return PrivateFolder(folder) ? folder + "/" : std::string();
}

std::string SingleInstanceLockPath() {
    const std::string folder = RuntimeFolder();
    return folder.empty() ? std::string() : folder + "PthtLobhNYWwfrD.lock";
}

TSingleInstance::TSingleInstance(std::string path) : FPath(std::move(path)) {}

bool TSingleInstance::Acquire() {
    if (FHandle.IsValid()) return true;
    FTakenByOther = false;
    if (FPath.empty()) {
        FLastError = "no private runtime folder for the lock file";
        return false;
    }
    // Close-on-exec: a program we start (the sound panel) must not inherit the lock and
    // keep a second instance out after we end.
    TFileDescriptor file(::open(FPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!file.IsValid()) {
        FLastError = "cannot open " + FPath + ": " + std::strerror(errno);
        return false;
    }
    if (::flock(file.Get(), LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        FTakenByOther = error == EWOULDBLOCK;
        FLastError = FTakenByOther ? "another instance is running"
                                   : "cannot lock " + FPath + ": " + std::strerror(error);
        return false;
    }
    FHandle = std::move(file);
    FLastError.clear();
    return true;
}

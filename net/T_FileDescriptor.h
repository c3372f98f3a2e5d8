// Sole ownership of a Linux file descriptor (socket, netlink socket, eventfd): closed when
// the owner goes, never twice.
#pragma once

class TFileDescriptor {
public:
    TFileDescriptor() = default;
    explicit TFileDescriptor(int fd) : FFd(fd) {}
    ~TFileDescriptor() { Close(); }
    TFileDescriptor(const TFileDescriptor&) = delete;
    TFileDescriptor& operator=(const TFileDescriptor&) = delete;
    TFileDescriptor(TFileDescriptor&& other) noexcept : FFd(other.Release()) {}
    TFileDescriptor& operator=(TFileDescriptor&& other) noexcept;

    int Get() const { return FFd; }
    bool IsValid() const { return FFd >= 0; }
    // Gives the descriptor up without closing it.
    int Release();
    // Closes the descriptor; the errno of a failed close, 0 on success or when empty.
    int Close();

private:
    int FFd = -1;
};

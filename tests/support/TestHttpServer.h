// A one-route HTTP server on 127.0.0.1 and a port of the kernel's choosing, answering
// every GET with a fixed status and body; for tests of HTTP clients.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The constructor opens, binds and listens before starting the thread, so a client can connect as
// soon as the object exists. The destructor stops and joins the thread before closing the socket.
class TTestHttpServer {
public:
    TTestHttpServer(int status, std::string body) : FStatus(status), FBody(std::move(body)) {
        FSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(FSocket, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(FSocket, reinterpret_cast<sockaddr*>(&address), &length);
        FPort = ntohs(address.sin_port);
        ::listen(FSocket, 8);
        // Started last, after FSocket and FPort are set, because Serve reads FSocket from its own
        // thread.
        FThread = std::thread([this] { Serve(); });
    }
    ~TTestHttpServer() {
        FStop = true;
        ::shutdown(FSocket, SHUT_RDWR);
        FThread.join();
        ::close(FSocket);
    }

    // "127.0.0.1:port" (no scheme).
    std::string Address() const { return "127.0.0.1:" + std::to_string(FPort); }
    std::vector<std::string> RequestLines() {
        // Returns a copy taken under the lock, because Serve appends from its own thread.
        std::lock_guard guard(FLock);
        return FRequests;
    }

private:
    void Serve() {
        while (!FStop) {
            pollfd fd{FSocket, POLLIN, 0};
            // The 100 ms timeout bounds how long a set FStop goes unnoticed. Timeouts and poll
            // errors just loop again.
            if (::poll(&fd, 1, 100) <= 0) continue;
            int client = ::accept4(FSocket, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            std::string request;
            char buffer[2048];
            // Reads only up to the blank line after the headers. If the peer closes or recv fails,
            // the partial request is still recorded and answered.
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                request.append(buffer, static_cast<size_t>(n));
            }
            {
                std::lock_guard guard(FLock);
                // Only the request line is kept, for example "GET /path HTTP/1.1".
                FRequests.push_back(request.substr(0, request.find("\r\n")));
            }
            std::string answer =
                "HTTP/1.1 " + std::to_string(FStatus) + (FStatus < 400 ? " OK" : " Error") +
                "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(FBody.size()) +
                "\r\nConnection: close\r\n\r\n" + FBody;
            ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
            ::close(client);
        }
    }

    int FStatus;
    std::string FBody;
    int FSocket = -1;
    uint16_t FPort = 0;
    std::atomic<bool> FStop{false};
    std::mutex FLock;
    std::vector<std::string> FRequests;
    std::thread FThread;
};

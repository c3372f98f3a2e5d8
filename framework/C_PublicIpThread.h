// One public address detection, run on a thread of its own.
#pragma once

#include <thread>

class CSystemSettings;

class CPublicIpThread {
public:
    explicit CPublicIpThread(CSystemSettings& settings);
    ~CPublicIpThread();  // waits for the lookup to end (bounded by the HTTP time-out)

    void Start();
    void Wait();

private:
    CSystemSettings& Settings;
    std::jthread Thread;
};

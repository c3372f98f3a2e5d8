/*
 * Runs one RunDetection call of the given settings on a jthread. Wait and the destructor join it.
 */
#include "C_PublicIpThread.h"

#include "C_SystemSettings.h"

CPublicIpThread::CPublicIpThread(CSystemSettings& settings) : Settings(settings) {}

CPublicIpThread::~CPublicIpThread() {
    Wait();
}

void CPublicIpThread::Start() {
    // Start does nothing while a previous thread is still joinable, even a finished one, so each
    // object runs at most one detection.
    if (!Thread.joinable()) Thread = std::jthread([this] { Settings.RunDetection(); });
}

void CPublicIpThread::Wait() {
    if (Thread.joinable()) Thread.join();
}

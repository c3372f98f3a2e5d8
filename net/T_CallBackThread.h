// A thread that waits for one kind of change of the machine's network (its address table
// or its route table) and calls the owner's handler, in this thread, after each change.
#pragma once

#include <functional>
#include <stop_token>
#include <thread>

#include "C_Object.h"
#include "T_FileDescriptor.h"

class TCallBackThread : public CObject {
public:
    enum class TChange { Address, Route };
    using THandler = std::function<void()>;

    // Opens the kernel's change notification in the calling thread's network namespace.
    TCallBackThread(TChange change, THandler handler);
    // Stops and joins the thread.
    ~TCallBackThread() override;

    std::string GetDefaultName() const override {
        return FChange == TChange::Address ? "ADDR WATCH" : "ROUTE WATCH";
    }

    // Starts waiting; false (last error set) when the notification could not be opened.
    bool Start();
    // Ends the wait and joins the thread; the handler is not called after this returns.
    void Stop();
    bool IsRunning() const;

private:
    void Execute(std::stop_token stop);

    const TChange FChange;
    THandler FHandler;
    TFileDescriptor FNotification;  // rtnetlink socket subscribed to the change group
    TFileDescriptor FWake;          // eventfd written by Stop
    int FOpenError = 0;
    std::jthread FThread;
};

// A descriptor that a thread waiting in poll() can be woken through (an eventfd), so a
// device thread stops at once instead of at its next time-out.
#pragma once

class TWakeEvent {
public:
    TWakeEvent();
    ~TWakeEvent();
    TWakeEvent(const TWakeEvent&) = delete;
    TWakeEvent& operator=(const TWakeEvent&) = delete;

    bool IsValid() const { return Fd >= 0; }
    int Descriptor() const { return Fd; }
    void Signal();
    // Takes back every signal given so far.
    void Clear();

private:
    int Fd = -1;
};

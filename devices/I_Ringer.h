// What rings on an ordinary sound card: a named sound played in a loop until stopped.
#pragma once

#include <string>

class IRinger {
public:
    virtual ~IRinger() = default;
    // Starts looping the named sound; the same name again keeps the ring that plays, a
    // different one replaces it. False when the sound cannot be played.
    virtual bool Ring(const std::string& soundName) = 0;
    // Stops the ring; returns once it no longer plays.
    virtual void Stop() = 0;
    virtual bool IsRinging() const = 0;
};

// Root of the framework: every object has a name, a numeric identifier and the text of
// its last failure.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

class CObject {
public:
    explicit CObject(int32_t id = 0);
    CObject(const CObject&) = delete;
    CObject& operator=(const CObject&) = delete;
    virtual ~CObject() = default;

    // The class name followed by "_obj" unless a class names itself.
    virtual std::string GetDefaultName() const;
    virtual bool SetLastError(const std::string& text);
    virtual std::string GetName() const;
    virtual std::string GetTitle() const;

    int32_t GetID() const { return ID; }
    void SetName(const std::string& name);
    // Returns the last error text and clears it.
    std::string TakeLastError();
    std::string GetLastError() const;

protected:
    int32_t ID;

private:
    mutable std::mutex FTextLock;  // the error text may be set from another thread
    std::string FLastError;
    std::string FName;  // empty until set: the default name is asked lazily, since a
                        // constructor cannot reach the derived class's override
};

// First-in first-out queue of object references; every message server's input queue.
// It holds references only and never destroys what it holds.
#pragma once

#include <deque>
#include <mutex>

#include "C_Object.h"

class CObjectQueue : public CObject {
public:
    CObjectQueue();

    std::string GetDefaultName() const override { return "ObjQueue"; }

    bool Init();
    virtual bool Push(CObject* item);
    bool Pop(CObject*& item);
    int32_t GetCount() const;

protected:
    mutable std::recursive_mutex Lock;
    // A deque keeps Pop constant-time; the order and the count are what matter.
    std::deque<CObject*> Items;
    int32_t Count = 0;
};

/*
 * Implements the root object's naming and error text. A name given by SetName wins; otherwise the
 * runtime class name is demangled and "_obj" is appended. The error text is set, read or taken
 * under the same mutex that guards the name.
 */
#include "C_Object.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

CObject::CObject(int32_t id) : ID(id) {}

std::string CObject::GetDefaultName() const {
    int status = 0;
    // __cxa_demangle allocates its result with malloc, so it is released with free. If demangling
    // fails (status not 0), the raw mangled name from typeid is used instead.
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(typeid(*this).name(), nullptr, nullptr, &status), std::free);
    std::string name = (status == 0 && demangled) ? demangled.get() : typeid(*this).name();
    return name + "_obj";
}

bool CObject::SetLastError(const std::string& text) {
    std::lock_guard guard(FTextLock);
    FLastError = text;
    return true;
}

std::string CObject::GetName() const {
    {
        std::lock_guard guard(FTextLock);
        if (!FName.empty()) return FName;
    }
    // The lock is released before this virtual call, so an override that calls GetName or SetName
    // does not deadlock on the non-recursive mutex.
    return GetDefaultName();
}

std::string CObject::GetTitle() const {
    return GetName();
}

void CObject::SetName(const std::string& name) {
    std::lock_guard guard(FTextLock);
    FName = name;
}

std::string CObject::TakeLastError() {
    std::lock_guard guard(FTextLock);
    std::string text;
    // Swapping hands back the text and leaves FLastError empty in one step under the lock.
    text.swap(FLastError);
    return text;
}

std::string CObject::GetLastError() const {
    std::lock_guard guard(FTextLock);
    return FLastError;
}

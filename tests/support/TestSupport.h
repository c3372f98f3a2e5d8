// Small fixtures shared by the unit tests: a temporary folder, a factory whose clock is
// driven by hand and whose log goes to that folder, and a readable log.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "C_Clock.h"
#include "C_DataLayer.h"
#include "C_Factory.h"
#include "C_TxtLogger.h"

// A folder that exists for the life of the object.
class TTempDir {
public:
    TTempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vidiv-test-XXXXXX");
        char* made = ::mkdtemp(pattern.data());
        FPath = made ? made : pattern;
        FPath += '/';
    }
    ~TTempDir() {
        std::error_code error;
        std::filesystem::permissions(FPath, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, error);
        std::filesystem::remove_all(FPath, error);
    }
    TTempDir(const TTempDir&) = delete;
    TTempDir& operator=(const TTempDir&) = delete;

    // Ends with '/'.
    const std::string& Path() const { return FPath; }

private:
    std::string FPath;
};

inline std::string ReadFile(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void WriteFile(const std::string& name, const std::string& text) {
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out << text;
}

// A framework factory for tests: the system clock ticks only when the test calls
// Tick(), the log goes to a temporary folder, and a data layer can be plugged in.
class TTestFactory : public CFactory {
public:
    // The log goes to `logFolder` when given (so a test can read it after the factory
    // is gone), else to a folder of the factory's own.
    explicit TTestFactory(bool withLogger = true, const std::string& logFolder = "") {
        SetManualClock(true);
        if (withLogger)
            Logger =
                std::make_unique<CTxtLogger>(logFolder.empty() ? FDir.Path() : logFolder, "Test");
    }
    ~TTestFactory() override {
        DestroyAll();
        DataLayer.reset();
        Logger.reset();  // before the folder goes
    }

    void SetDataLayer(std::unique_ptr<CDataLayer> dataLayer) { DataLayer = std::move(dataLayer); }
    void Tick(int count = 1) {
        for (int i = 0; i < count; ++i)
            GetSystemClock()->DoClock();
    }
    // Everything logged so far.
    std::string LogText() {
        if (!Logger) return {};
        Logger->Flush();
        return ReadFile(Logger->GetFileName());
    }
    const std::string& Folder() const { return FDir.Path(); }

private:
    TTempDir FDir;
};

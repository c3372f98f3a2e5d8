// The user agent's factory: supplies the logger and the configuration data layer and
// chooses the user agent's classes for the system settings and the services of the
// network, protocol and media layers.
#pragma once

#include <string>

#include "C_Factory.h"

class CUADataLayer;

class CUAFactory : public CFactory {
public:
    // `mainWindow` is the window that created the factory (may be absent).
    explicit CUAFactory(CObject* mainWindow);
    // Tests give their own folders for the configuration, the log and the program.
    CUAFactory(CObject* mainWindow, const std::string& configFolder, const std::string& stateFolder,
               const std::string& programFolder);
    ~CUAFactory() override;

    std::string GetDefaultName() const override { return "UserAgentFactory"; }
    CTxtLogger* GetLogger() override;
    CDataLayer* GetDataLayer() override;
    // The data layer with its user agent operations.
    CUADataLayer* GetUADataLayer();
    // Destroys the data layer so that the next request reads the file again.
    void DropDataLayer();
    std::unique_ptr<CSystemSettings> CreateSystemSettings() override;
    CConverter* GetConverter() override;

private:
    CObject* MainWindow;
    std::string FConfigFolder;
    std::string FStateFolder;
    std::string FProgramFolder;
};

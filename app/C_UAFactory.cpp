#include "C_UAFactory.h"

#include "AppFolders.h"
#include "C_Converter.h"
#include "C_TxtLogger.h"
#include "C_UADataLayer.h"
#include "C_UASystemSettings.h"
#include "DateTime.h"
#include "Utilities.h"

CUAFactory::CUAFactory(CObject* mainWindow)
    : CUAFactory(mainWindow, ConfigFolder(), StateFolder(), ProgramFolder()) {}

CUAFactory::CUAFactory(CObject* mainWindow, const std::string& configFolder,
                       const std::string& stateFolder, const std::string& programFolder)
    : MainWindow(mainWindow),
      FConfigFolder(configFolder),
      FStateFolder(stateFolder),
      FProgramFolder(programFolder) {}

CUAFactory::~CUAFactory() {
    DestroyAll();
}

CTxtLogger* CUAFactory::GetLogger() {
    if (CTxtLogger* logger = CFactory::GetLogger()) return logger;
    if (IsDestroying()) return nullptr;
    std::lock_guard guard(ServicesLock);
    if (!Logger) {
        try {
            Logger = std::make_unique<CTxtLogger>(FStateFolder, "UALog");
            Logger->WriteLine(GetName(), Now(), 0, "Logger lazy initialization OK.");
        } catch (...) {
            Logger.reset();
        }
    }
    return Logger.get();
}

CDataLayer* CUAFactory::GetDataLayer() {
    return GetUADataLayer();
}

CUADataLayer* CUAFactory::GetUADataLayer() {
    std::lock_guard guard(ServicesLock);
    if (!DataLayer && !IsDestroying()) {
        try {
            auto dataLayer = std::make_unique<CUADataLayer>(FConfigFolder, FProgramFolder);
            AttachLogger(dataLayer.get());
            DataLayer = std::move(dataLayer);
        } catch (...) {
            SetLastError("Exception on \"GetDataLayer\"");
        }
    }
    return static_cast<CUADataLayer*>(DataLayer.get());
}

void CUAFactory::DropDataLayer() {
    std::lock_guard guard(ServicesLock);
    DataLayer.reset();
}

std::unique_ptr<CSystemSettings> CUAFactory::CreateSystemSettings() {
    return std::make_unique<CUASystemSettings>(NewId());
}

CConverter* CUAFactory::GetConverter() {
    std::lock_guard guard(ServicesLock);
    if (!Converter && !IsDestroying()) {
        // The codec plug-ins sit in "codec/" beside the program (or where the program
        // was installed); a factory given another program folder looks there.
        Converter = std::make_unique<CConverter>(FProgramFolder == ProgramFolder()
                                                     ? CConverter::DefaultCodecFolder()
                                                     : FProgramFolder + "codec/");
    }
    return static_cast<CConverter*>(Converter.get());
}

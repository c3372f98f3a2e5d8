// The program's entry: for now it brings up the factory and its logger and ends.
#include <cstdio>
#include <cstring>

#include "C_TxtLogger.h"
#include "C_UAFactory.h"
#include "Utilities.h"

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("VIDIV %s\n", GetOwnVersionText().c_str());
            return 0;
        }
    }
    CUAFactory factory(nullptr);
    CTxtLogger* logger = factory.GetLogger();
    factory.GetDataLayer();
    if (logger) std::printf("log: %s\n", logger->GetFileName().c_str());
    return 0;
}

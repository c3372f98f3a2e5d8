// Pins down where the audio controller finds its ring-back file: beside the program in the
// build tree, in the installed data folder for a program installed under bin/. Playing the
// file is left to the controller tests.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "C_AudioController.h"
#include "support/TestSupport.h"

namespace {

TEST(FreeToneFileTest, BesideTheProgramThenTheInstalledDataFolder) {
    TTempDir root;
    const std::string program = root.Path() + "bin/";
    std::filesystem::create_directories(program);
    // With neither file the name beside the program stays, so a failure names it.
    EXPECT_EQ(CAudioController::FreeToneFileFor(program), program + "free_tone.wav");

    std::filesystem::create_directories(root.Path() + "share/vidiv");
    WriteFile(root.Path() + "share/vidiv/free_tone.wav", "RIFF");
    EXPECT_EQ(CAudioController::FreeToneFileFor(program),
              root.Path() + "share/vidiv/free_tone.wav");
    EXPECT_EQ(CAudioController::FreeToneFileFor(root.Path() + "bin"),
              root.Path() + "share/vidiv/free_tone.wav");

    // A folder of that name is not the file.
    std::filesystem::create_directories(program + "free_tone.wav");
    EXPECT_EQ(CAudioController::FreeToneFileFor(program),
              root.Path() + "share/vidiv/free_tone.wav");
    std::filesystem::remove(program + "free_tone.wav");

    WriteFile(program + "free_tone.wav", "RIFF");
    EXPECT_EQ(CAudioController::FreeToneFileFor(program), program + "free_tone.wav");
}

}  // namespace

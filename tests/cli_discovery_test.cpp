// Where sonivera looks for its configuration and instruments when none is named.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/discovery.h"
#include "support/recorder.h"

namespace {

namespace fs = std::filesystem;

// Paths are compared as files: separators differ between systems.
::testing::AssertionResult same_file(const std::string& found, const std::string& expected) {
    // The error-code form of equivalent returns false when a path does not exist, where the other
    // form would throw, so a wrong answer ends in the failure message with both paths. The empty
    // check comes first because "" is how the lookups report that nothing was found.
    std::error_code ec;
    if (!found.empty() && fs::equivalent(found, expected, ec)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "found '" << found << "', expected '" << expected << "'";
}

// A set of empty places under one temporary directory; `create` puts a file
// into one of them.
class DiscoveryTest : public ::testing::Test {
protected:
    // Google Test builds a new fixture for each test, so files created by one test are gone in the
    // next. The directories exist from the start but hold no files, which makes every later hit
    // the work of a create call.
    void SetUp() override {
        for (const char* d : {"env", "cwd", "xdg/sonivera", "home/.config/sonivera", "etc", "sf2", "sf3", "bin",
                              "share/sonivera"})
            fs::create_directories(fs::path(dir.path()) / d);
        // Two places name a file outright, this one and system_config; the others are directories,
        // under which the lookups add names of their own. Neither named file exists yet.
        places.config_from_environment = dir.file("env/named.cfg");
        places.current_directory = dir.file("cwd");
        places.xdg_config_home = dir.file("xdg");
        places.home = dir.file("home");
        places.system_config = dir.file("etc/sonivera.cfg");
        places.system_soundfont_directory = dir.file("sf2");
        places.system_compressed_soundfont_directory = dir.file("sf3");
        places.executable_directory = dir.file("bin");
    }

    // One byte is enough content, since the tests check which path is returned and not what the
    // file says. The parent directory must already exist from SetUp.
    std::string create(const std::string& name) {
        dir.write(name, std::string("x"));
        return dir.file(name);
    }

    TempDir dir;
    DiscoveryPlaces places;
};

// Here config_from_environment and system_config hold names of files that were not created, so a
// lookup that returned a name without checking the disk would fail.
TEST_F(DiscoveryTest, NothingFoundGivesEmptyNames) {
    EXPECT_EQ(find_configuration(places), "");
    EXPECT_EQ(find_system_soundfont(places), "");
    EXPECT_EQ(find_builtin_bank(places), "");
}

// Nothing is deleted between the steps, so at the end four candidates exist together and the one
// named by the environment must beat the other three.
TEST_F(DiscoveryTest, ConfigurationPlacesAreTriedInOrder) {
    // Filled from the last place to the first: each new file must win.
    std::string system = create("etc/sonivera.cfg");
    EXPECT_TRUE(same_file(find_configuration(places), system));
    std::string xdg = create("xdg/sonivera/sonivera.cfg");
    EXPECT_TRUE(same_file(find_configuration(places), xdg));
    std::string here = create("cwd/sonivera.cfg");
    EXPECT_TRUE(same_file(find_configuration(places), here));
    std::string named = create("env/named.cfg");
    EXPECT_TRUE(same_file(find_configuration(places), named));
}

TEST_F(DiscoveryTest, HomeConfigIsUsedWhenXdgConfigHomeIsUnset) {
    places.xdg_config_home.clear();
    std::string in_home = create("home/.config/sonivera/sonivera.cfg");
    EXPECT_TRUE(same_file(find_configuration(places), in_home));
    // A set XDG_CONFIG_HOME replaces ~/.config even when nothing is there.
    places.xdg_config_home = dir.file("xdg");
    // The file under home still exists at this point, so the empty result shows that home is
    // skipped as soon as xdg_config_home is set.
    EXPECT_EQ(find_configuration(places), "");
}

// Two ways of having no usable name are checked against the same system file: a name whose file is
// missing, then an empty name.
TEST_F(DiscoveryTest, EnvironmentNamingAMissingFileFallsThrough) {
    std::string system = create("etc/sonivera.cfg");
    places.config_from_environment = dir.file("env/missing.cfg");
    EXPECT_TRUE(same_file(find_configuration(places), system));
    places.config_from_environment.clear();
    EXPECT_TRUE(same_file(find_configuration(places), system));
}

// A bare existence check would accept this directory and return it as the configuration; the
// lookup has to ask for a file.
TEST_F(DiscoveryTest, DirectoryNamedLikeTheConfigurationIsNotAConfiguration) {
    fs::create_directories(fs::path(places.current_directory) / CONFIG_FILE_NAME);
    EXPECT_EQ(find_configuration(places), "");
}

// AGM.sf2 sorts before default-GM.sf2, so a plain choice by name order would return the wrong one.
// The default name has to be tried before the ordered search.
TEST_F(DiscoveryTest, DefaultGeneralMidiSoundFontComesFirst) {
    create("sf2/AGM.sf2");
    std::string preferred = create("sf2/default-GM.sf2");
    EXPECT_TRUE(same_file(find_system_soundfont(places), preferred));
}

// ZZGM.sf2 is created before BankGM.sf2, so creation order cannot give the right answer by luck.
// GM-notes.txt has GM in its name but the wrong extension.
TEST_F(DiscoveryTest, OtherGeneralMidiSoundFontsInNameOrder) {
    create("sf2/Other.sf2");    // not General MIDI by its name
    create("sf2/ZZGM.sf2");
    std::string first = create("sf2/BankGM.sf2");
    create("sf2/GM-notes.txt");
    EXPECT_TRUE(same_file(find_system_soundfont(places), first));
}

// Compressed General MIDI SoundFonts come after the uncompressed ones, by the
// same rules in their own directory.
TEST_F(DiscoveryTest, CompressedSoundFontsAreTakenAfterTheUncompressedOnes) {
    // Names are relative to the temporary directory. The last row holds an .sf2 file and a text
    // file in the sf3 directory, and neither may be taken from there.
    struct Case {
        std::vector<std::string> files;
        std::string expected;  // empty: none
    } cases[] = {
        {{"sf3/FluidGM.sf3", "sf3/default-GM.sf3"}, "sf3/default-GM.sf3"},
        {{"sf3/ZZGM.sf3", "sf3/BankGM.sf3", "sf3/Other.sf3"}, "sf3/BankGM.sf3"},
        {{"sf3/default-GM.sf3", "sf2/BankGM.sf2"}, "sf2/BankGM.sf2"},
        {{"sf3/default-GM.sf3", "sf2/default-GM.sf2"}, "sf2/default-GM.sf2"},
        {{"sf3/default-GM.sf2", "sf3/GM.txt"}, ""},
    };
    // The rows share one fixture, so both directories are emptied and made again each time.
    // Otherwise default-GM.sf3 from the first row would still be there in the second and win over
    // BankGM.sf3.
    for (const Case& c : cases) {
        for (const char* d : {"sf2", "sf3"}) {
            fs::remove_all(fs::path(dir.path()) / d);
            fs::create_directories(fs::path(dir.path()) / d);
        }
        for (const std::string& f : c.files) create(f);
        if (c.expected.empty()) {
            EXPECT_EQ(find_system_soundfont(places), "") << c.files.front();
        } else {
            EXPECT_TRUE(same_file(find_system_soundfont(places), dir.file(c.expected))) << c.files.front();
        }
    }
}

// SetUp points no place at share/sonivera. It lies next to bin, so the installed bank has to be
// found by going up from executable_directory. The second file then shows that the program's own
// directory is tried first.
TEST_F(DiscoveryTest, BuiltinBankBesideTheProgramThenInTheInstallTree) {
    std::string installed = create(std::string("share/sonivera/") + BUILTIN_BANK_NAME);
    EXPECT_TRUE(same_file(find_builtin_bank(places), installed));
    std::string beside = create(std::string("bin/") + BUILTIN_BANK_NAME);
    EXPECT_TRUE(same_file(find_builtin_bank(places), beside));
}

}  // namespace

/*
 * Pins down the pure string functions that take a calibration id from a file name and sort saved
 * paths by their form. No file is touched: each test walks a table of inputs or checks a few
 * directly. The tables matter most where two rules apply to one path, since they fix which rule
 * wins.
 */
#include "plugin/calibration/calibration_paths.h"

#include <gtest/gtest.h>

using namespace RezovErizo;

namespace
{
struct IdCase
{
    const char* fileName;
    const char* expectedId;
};

// The kind is held as an int, to which the PathKind constants convert without a cast.
struct PathCase
{
    const char* path;
    int expectedKind;
};
} // namespace

TEST (CalibrationIdFromFileName, TakesTheEightHexDigitsAfterThePrefix)
{
    // The prefix has 12 characters and the id 8, so a name of 20 characters ends right after the
    // id and is refused; one more character, whatever it is, suffices. The id is returned in lower
    // case.
    const IdCase cases[] = {
        { "calibration_0A1B2C3D_20240305_141500.tessaly-recipe", "0a1b2c3d" },
        { "calibration_0a1b2c3d_v2_20240305_141500.tessaly-recipe", "0a1b2c3d" },
        { "calibration_0a1b2c3dx", "0a1b2c3d" },  // 21 characters: enough
        { "calibration_0a1b2c3d", "" },           // 20 characters: too short
        { "Calibration_0a1b2c3d_20240305.npz", "" }, // the prefix is case-sensitive
        { "calibration_0a1b2c3g_20240305.npz", "" }, // g is no hex digit
        { "calibration_2024-03-05_141500.tessaly-recipe", "" },
        { "room.npz", "" },
        { "", "" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (calibrationIdFromFileName (c.fileName), juce::String (c.expectedId)) << c.fileName;
}

TEST (ClassifyPath, TellsLocalAbsolutePathsFromForeignOnes)
{
    // Several rows match two rules. A device prefix wins over the dot component in "\\.\pipe\x",
    // and a dot segment wins over both the leading slash and the missing one. "\\?x" stays a
    // network path because no separator follows the question mark.
    const PathCase cases[] = {
        { "", PathKind::empty },
        { "/Users/a/x.tessaly-recipe", PathKind::localAbsolute },
        { "/Users/a/.hidden/x.npz", PathKind::localAbsolute },
        { "C:\\x.tessaly-recipe", PathKind::unusable },
        { "relative/x.npz", PathKind::unusable },
        { "/Users/a\tb/x.npz", PathKind::unusable },
        { "/Users/a\x7f/x.npz", PathKind::unusable },
        { "\\\\server\\share\\x", PathKind::network },
        { "//server/share/x", PathKind::network },
        { "//", PathKind::network },
        { "\\\\?", PathKind::network },
        { "\\\\?x", PathKind::network },
        { "\\\\?\\C:\\x", PathKind::devicePrefix },
        { "\\\\.\\pipe\\x", PathKind::devicePrefix },
        { "/Users/a/../x", PathKind::dotSegment },
        { "/Users/a/. /x", PathKind::dotSegment },
        { "x\\..\\y", PathKind::dotSegment },
    };
    for (const auto& c : cases)
        EXPECT_EQ (classifyPath (c.path), c.expectedKind) << c.path;
}

TEST (HasDotSegment, FindsComponentsMadeOnlyOfDotsAndSpaces)
{
    // Both slashes separate components. A component needs at least one dot beside its spaces, so "
    // ." counts and " " does not.
    EXPECT_TRUE (hasDotSegment ("/a/.../b"));
    EXPECT_TRUE (hasDotSegment ("a\\ .\\b"));
    EXPECT_TRUE (hasDotSegment (".."));
    EXPECT_FALSE (hasDotSegment ("/a/.x/b"));
    EXPECT_FALSE (hasDotSegment ("/a/ /b"));
    EXPECT_FALSE (hasDotSegment ("/a/b.c"));
}

TEST (ClassifyPathForm, NamesTheFormThatMessagesAndRefusalsUse)
{
    struct FormCase
    {
        const char* path;
        const char* form;
    };
    // Forward slashes form a device path as backslashes do. A control character also wins over the
    // network form, as the last row shows.
    const FormCase cases[] = {
        { "", "empty" },
        { "/home/a/x.tessaly-recipe", "local-absolute" },
        { "//host/x", "unc" },
        { "//?/x", "device" },
        { "\\\\.\\x", "device" },
        { "//?", "unc" }, // three characters are too few for the device form
        { "/home/a/../x", "dot-segment" },
        { "x.tessaly-recipe", "not-absolute" },
        { "/home/a\nb", "not-absolute" }, // a control character wins over the leading slash
        { "//host/\x01", "not-absolute" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (classifyPathForm (c.path), juce::String (c.form)) << c.path;
}

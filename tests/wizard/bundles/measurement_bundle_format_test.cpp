// The measurement bundle format: its path and name rules, the manifest rules in their
// order, the folder checks (links, FIFOs, sizes, the marker) and the status texts.

#include "support/temp_home.h"
#include "wizard/bundles/measurement_bundle_format.h"

#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>
#include <unistd.h>

using namespace RezovErizo::Wizard;

namespace
{
// Has the shape of a SHA-256 digest, 32 bytes as 64 hex digits, but belongs to no content. That is
// enough here because no member file exists in these tests to compare it with.
const juce::String digest64 = juce::String::repeatedString ("a", 64);

// Builds one entry whose remaining fields all pass, so a case that changes a single field fails
// for that field alone. The two names are parameters because entries of one manifest may share
// neither.
juce::var entryObject (const juce::String& path, const juce::String& basename)
{
    // The var returned at the end holds a counted reference to this object and frees it with the
    // last copy.
    auto* entry = new juce::DynamicObject();
    entry->setProperty (BundleKeys::relativePath, path);
    entry->setProperty (BundleKeys::serverBasename, basename);
    entry->setProperty (BundleKeys::positionId, "p1");
    entry->setProperty (BundleKeys::channelName, "Left");
    entry->setProperty (BundleKeys::sha256, digest64);
    entry->setProperty (BundleKeys::sizeBytes, 1000);
    entry->setProperty (BundleKeys::storedBytes, 400);
    return juce::var (entry);
}

/** A manifest that passes, with two entries. */
juce::var goodManifest()
{
    // Copies of a juce var share the object they hold, so this function builds every object anew.
    // A change made to one returned manifest can't show up in another.
    auto* metadata = new juce::DynamicObject();
    metadata->setProperty ("measurement_name", "Living room");
    auto* root = new juce::DynamicObject();
    root->setProperty (BundleKeys::formatVersion, 1);
    root->setProperty (BundleKeys::createdAt, "2026-03-01T14:05:09.250+01:00");
    root->setProperty (BundleKeys::wizardVersion, "1.0.0");
    root->setProperty (BundleKeys::submitMetadata, juce::var (metadata));
    root->setProperty (BundleKeys::files, juce::Array<juce::var> { entryObject ("files/000000.gz", "000000.wav"),
                                                                   entryObject ("files/000001.gz", "geo/000001.wav") });
    return juce::var (root);
}

// Returns a reference into the array that the root holds, so writing through it changes the
// manifest itself, including replacing the whole entry by a value of another type. The root must
// still have an array of files and the index must exist in it.
juce::var& entryAt (juce::var& root, int index) { return root[BundleKeys::files].getArray()->getReference (index); }

// Goes through JSON text instead of handing over the var, so the parser sees numbers, missing keys
// and wrong types as it would in a file. The parsed manifest is dropped, since the callers only
// compare the status.
BundleStatus parse (const juce::var& root)
{
    MeasurementBundleManifest manifest;
    return parseBundleManifest (juce::JSON::toString (root), manifest);
}

// Gives {"b": {"c": {"measurementId": "m1"}}}. Stored under "a" in the metadata, the forbidden key
// ends up at a.b.c.measurementId, which a search of the top level alone would miss.
juce::var nestedIdentity()
{
    auto* inner = new juce::DynamicObject();
    inner->setProperty ("measurementId", "m1");
    auto* middle = new juce::DynamicObject();
    middle->setProperty ("c", juce::var (inner));
    auto* outer = new juce::DynamicObject();
    outer->setProperty ("b", juce::var (middle));
    return juce::var (outer);
}
} // namespace

TEST (BundleFormat, RelativePathsAndServerNames)
{
    // The length limit is pinned from both sides: 200 characters pass and 201 don't. The refused
    // paths cover empty segments (a leading, trailing or doubled slash), segments of one or two
    // dots, and characters outside the accepted set, such as a backslash, a colon, a space or an
    // accented letter. Dots inside a longer segment are fine, as in "b-c_d.e".
    const std::pair<juce::String, bool> paths[] {
        { "files/000007.gz", true },
        { "a/b-c_d.e", true },
        { juce::String::repeatedString ("a", 200), true },
        { juce::String::repeatedString ("a", 201), false },
        { "", false },
        { "a/../b", false },
        { "..", false },
        { "a/./b", false },
        { "a//b", false },
        { "/a", false },
        { "a/", false },
        { "a\\b", false },
        { "c:a", false },
        { "a b", false },
        { juce::String::fromUTF8 ("caf\xc3\xa9"), false },
    };
    for (const auto& [path, safe] : paths)
        EXPECT_EQ (isSafeBundleRelativePath (path), safe) << path;

    // A recording is named by exactly six digits and a lower-case ".wav", with at most one "geo/"
    // in front. The JSON names are tied to their place: "geo/manifest.json" passes, but
    // "envelopes.json" passes only without the folder. Letter case counts for the extension of
    // both kinds.
    const std::pair<juce::String, bool> names[] {
        { "000001.wav", true },
        { "geo/123456.wav", true },
        { "envelopes.json", true },
        { "arrivals.json", true },
        { "geo/manifest.json", true },
        { "1.wav", false },
        { "0000001.wav", false },
        { "00001.wav", false },
        { "abcdef.wav", false },
        { "000001.WAV", false },
        { "geo/manifest.JSON", false },
        { "geo/envelopes.json", false },
        { "geo/geo/000001.wav", false },
        { "x/000001.wav", false },
    };
    for (const auto& [name, accepted] : names)
        EXPECT_EQ (isBundleServerBasename (name), accepted) << name;

    // The number is padded with zeros to six digits, so 7 becomes "files/000007.gz".
    EXPECT_EQ (bundleMemberPath (0), "files/000000.gz");
    EXPECT_EQ (bundleMemberPath (7), "files/000007.gz");
}

TEST (BundleFormat, ManifestRulesInTheirOrderFirstFailureWins)
{
    // One change to a manifest that passes, and the status it must lead to. The name is what a
    // failure message shows.
    struct Case
    {
        const char* name;
        std::function<void (juce::var&)> change;
        BundleStatus expected;
    };
    // Returns a function that holds its own copy of the value and sets it on the root later, once
    // the loop has made the manifest it applies to.
    const auto set = [] (const char* key, juce::var value) {
        return [key, value] (juce::var& root) { root.getDynamicObject()->setProperty (key, value); };
    };
    // The same for a field of one entry, which is looked up only when the change runs.
    const auto setEntry = [] (int index, const char* key, juce::var value) {
        return [index, key, value] (juce::var& root) { entryAt (root, index).getDynamicObject()->setProperty (key, value); };
    };
    // Some pairs of cases mark a boundary. A sizeBytes of 4 GiB (4294967296) passes and 5 GiB
    // (5368709120) doesn't; 1e300 is far beyond any 64-bit integer and must be refused, not
    // converted, while 1000.7 is accepted. An empty channel name is allowed, but a position of
    // spaces counts as missing. Identity names are matched exactly, so "measurementID" passes
    // where "measurementId" doesn't.
    const Case cases[] {
        { "the good manifest", [] (juce::var&) {}, BundleStatus::ok },
        { "version 2", set (BundleKeys::formatVersion, 2), BundleStatus::versionTooNew },
        { "version 0", set (BundleKeys::formatVersion, 0), BundleStatus::versionMismatch },
        { "version -1", set (BundleKeys::formatVersion, -1), BundleStatus::versionMismatch },
        { "version as text", set (BundleKeys::formatVersion, "1"), BundleStatus::versionMismatch },
        { "version missing", [] (juce::var& r) { r.getDynamicObject()->removeProperty (BundleKeys::formatVersion); }, BundleStatus::versionMismatch },
        { "version 2 before an identity field", [] (juce::var& r) {
             // Two rules are broken at once. The expected status shows that the version is judged
             // before the search for identity fields, so a newer format is reported as such
             // whatever else it contains.
             r.getDynamicObject()->setProperty (BundleKeys::formatVersion, 2);
             r.getDynamicObject()->setProperty ("baseUrl", "x");
         },
          BundleStatus::versionTooNew },
        { "measurementId three levels inside the metadata", [] (juce::var& r) {
             r[BundleKeys::submitMetadata].getDynamicObject()->setProperty ("a", nestedIdentity());
         },
          BundleStatus::forbiddenIdentityField },
        { "userEmailHash in an object inside an array", [] (juce::var& r) {
             // The list starts with a plain number and has the object second, so the search has to
             // enter arrays and carry on past values that hold nothing to search.
             auto* o = new juce::DynamicObject();
             o->setProperty ("userEmailHash", "h");
             r[BundleKeys::submitMetadata].getDynamicObject()->setProperty ("list", juce::Array<juce::var> { 1, juce::var (o) });
         },
          BundleStatus::forbiddenIdentityField },
        { "baseUrl in an entry", setEntry (1, "baseUrl", "https://x"), BundleStatus::forbiddenIdentityField },
        { "a look-alike name", setEntry (0, "measurementID", "m"), BundleStatus::ok },
        { "metadata missing", [] (juce::var& r) { r.getDynamicObject()->removeProperty (BundleKeys::submitMetadata); }, BundleStatus::missingMetadata },
        { "metadata an array", set (BundleKeys::submitMetadata, juce::Array<juce::var> {}), BundleStatus::missingMetadata },
        { "files not an array", set (BundleKeys::files, "x"), BundleStatus::manifestUnparseable },
        { "files empty", set (BundleKeys::files, juce::Array<juce::var> {}), BundleStatus::noFiles },
        { "9901 files", [] (juce::var& r) {
             // The elements are plain numbers, and a single one of those would give
             // manifestUnparseable, as the next case shows. Getting tooManyFiles instead means
             // that the count is checked before any entry is looked at.
             juce::Array<juce::var> many;
             for (int i = 0; i < 9901; ++i)
                 many.add (i);
             r.getDynamicObject()->setProperty (BundleKeys::files, many);
         },
          BundleStatus::tooManyFiles },
        { "an entry not an object", [] (juce::var& r) { entryAt (r, 1) = 5; }, BundleStatus::manifestUnparseable },
        { "empty channel name", setEntry (0, BundleKeys::channelName, ""), BundleStatus::ok },
        { "blank position", setEntry (0, BundleKeys::positionId, "   "), BundleStatus::rowIncomplete },
        { "path as a number", setEntry (0, BundleKeys::relativePath, 5), BundleStatus::rowIncomplete },
        { "sizeBytes 0", setEntry (0, BundleKeys::sizeBytes, 0), BundleStatus::rowIncomplete },
        { "storedBytes missing", [] (juce::var& r) { entryAt (r, 0).getDynamicObject()->removeProperty (BundleKeys::storedBytes); }, BundleStatus::rowIncomplete },
        { "sizeBytes 1e300", setEntry (0, BundleKeys::sizeBytes, 1e300), BundleStatus::rowIncomplete },
        { "sizeBytes 5 GiB", setEntry (0, BundleKeys::sizeBytes, juce::int64 (5) << 30), BundleStatus::rowIncomplete },
        { "sizeBytes 4 GiB", setEntry (0, BundleKeys::sizeBytes, juce::int64 (4) << 30), BundleStatus::ok },
        { "a fractional size", setEntry (0, BundleKeys::sizeBytes, 1000.7), BundleStatus::ok },
        { "a two-dot path", setEntry (0, BundleKeys::relativePath, "files/../x.gz"), BundleStatus::unsafeRelativePath },
        { "an upper-case wav", setEntry (0, BundleKeys::serverBasename, "000001.WAV"), BundleStatus::unsafeServerBasename },
        { "duplicate server name", setEntry (1, BundleKeys::serverBasename, "000000.wav"), BundleStatus::duplicateServerBasename },
        { "duplicate path", setEntry (1, BundleKeys::relativePath, "files/000000.gz"), BundleStatus::duplicateRelativePath },
        { "the first failing entry decides", [] (juce::var& r) {
             // Entry 0 has a bad size and entry 1 a bad path; the next case swaps them. The
             // expected status follows entry 0 both times, so the rules must run entry by entry.
             // Checking one rule across all entries first would give the same status in both
             // cases.
             entryAt (r, 0).getDynamicObject()->setProperty (BundleKeys::sizeBytes, 0);
             entryAt (r, 1).getDynamicObject()->setProperty (BundleKeys::relativePath, "..");
         },
          BundleStatus::rowIncomplete },
        { "the first failing entry decides, the other way", [] (juce::var& r) {
             entryAt (r, 0).getDynamicObject()->setProperty (BundleKeys::relativePath, "..");
             entryAt (r, 1).getDynamicObject()->setProperty (BundleKeys::sizeBytes, 0);
         },
          BundleStatus::unsafeRelativePath },
        { "the root an array", [] (juce::var& r) { r = juce::Array<juce::var> { 1 }; }, BundleStatus::manifestUnparseable },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Every case starts from a new manifest, so the changes of earlier cases don't add up.
        auto root = goodManifest();
        c.change (root);
        // Compares the names and not the enum values, so a failure prints a readable status.
        EXPECT_EQ (bundleStatusName (parse (root)), bundleStatusName (c.expected));
    }

    // These can't be built from a var, so they go in as raw bytes with a length. The deep nesting
    // would exhaust the stack of a parser that recurses without a limit. The bytes FF and FE occur
    // nowhere in valid UTF-8, and "{} {}" checks that text after the first complete value is not
    // ignored.
    const std::pair<std::string, const char*> texts[] {
        { "", "empty" },
        { "{\"bundleFormatVersion\": 1,}", "a trailing comma" },
        { std::string (100000, '['), "100,000 nested arrays" },
        { "{\"bundleFormatVersion\": 1, \"x\": \"\xff\xfe\"}", "invalid UTF-8" },
        { "{} {}", "two values" },
    };
    for (const auto& [text, name] : texts)
    {
        MeasurementBundleManifest manifest;
        // At this level empty text is merely unparseable. The separate status manifestEmpty comes
        // from reading a folder, where a manifest of 0 bytes is told apart.
        EXPECT_EQ (parseBundleManifest (text.data(), text.size(), manifest), BundleStatus::manifestUnparseable) << name;
    }
}

TEST (BundleFormat, TheWrittenTextReadsBackWithKeysInOrderAndCrLf)
{
    MeasurementBundleManifest manifest;
    ASSERT_EQ (parseBundleManifest (juce::JSON::toString (goodManifest()), manifest), BundleStatus::ok);
    ASSERT_EQ (manifest.files.size(), 2u);
    // The line break and the quotes have to be escaped in the written text. A raw line feed would
    // also fail the line break check below.
    manifest.files[1].channelName = "Line\nbreak \"quoted\"";
    // 3221225489, which is more than a signed 32-bit integer holds but still below the size limit,
    // so a narrowing anywhere on the way out or back would show.
    manifest.files[1].sizeBytes = (juce::int64 (3) << 30) + 17;

    const auto text = buildBundleManifestText (manifest);
    EXPECT_TRUE (text.contains ("\r\n"));
    // Once every CR LF pair is taken out, a line feed that remains must have stood alone.
    EXPECT_FALSE (text.replace ("\r\n", "").containsChar ('\n'));
    // Starts below any valid index, so the first key may stand anywhere. A missing key gives -1
    // from indexOf, which is never greater than the last position, and so fails too.
    int last = -1;
    for (const auto* key : { BundleKeys::formatVersion, BundleKeys::createdAt, BundleKeys::wizardVersion, BundleKeys::submitMetadata,
                             BundleKeys::files, BundleKeys::relativePath, BundleKeys::serverBasename, BundleKeys::positionId,
                             BundleKeys::channelName, BundleKeys::sha256, BundleKeys::sizeBytes, BundleKeys::storedBytes })
    {
        // Finds the first occurrence, so the entry keys are checked in the first entry. The quotes
        // on both sides stop "files" from matching the start of "files/000000.gz".
        const int at = text.indexOf ("\"" + juce::String (key) + "\"");
        EXPECT_GT (at, last) << key;
        last = at;
    }

    // A second manifest receives the result, so nothing from the one that was written can make the
    // comparisons pass.
    MeasurementBundleManifest back;
    ASSERT_EQ (parseBundleManifest (text, back), BundleStatus::ok);
    EXPECT_EQ (back.createdAtIso, manifest.createdAtIso);
    EXPECT_EQ (back.wizardVersion, "1.0.0");
    EXPECT_EQ (back.submitMetadata["measurement_name"].toString(), "Living room");
    ASSERT_EQ (back.files.size(), 2u);
    EXPECT_EQ (back.files[1].channelName, manifest.files[1].channelName);
    EXPECT_EQ (back.files[1].sizeBytes, manifest.files[1].sizeBytes);
    EXPECT_EQ (back.files[1].storedBytes, 400);
    EXPECT_EQ (back.files[1].serverBasename, "geo/000001.wav");
}

namespace
{
/** A bundle folder written as the writer would: manifest text and its digest. */
struct BundleFolder
{
    BundleFolder()
    {
        folder.createDirectory();
        manifestText = juce::JSON::toString (goodManifest()).replace ("\n", "\r\n");
        // The null line ending makes JUCE write the text unchanged. The marker is the digest of
        // this same string, so any conversion on the way to disk would make the two disagree.
        manifestFile().replaceWithText (manifestText, false, false, nullptr);
        markerFile().replaceWithText (sha256HexOfText (manifestText), false, false, nullptr);
    }
    juce::File manifestFile() const { return folder.getChildFile (BundleNames::manifest); }
    juce::File markerFile() const { return folder.getChildFile (BundleNames::marker); }
    BundleStatus read() const
    {
        MeasurementBundleManifest manifest;
        return readMeasurementBundle (folder, manifest);
    }

    // Must stay declared before the folder, whose initialiser uses it; members are initialised in
    // the order of their declaration.
    RezovErizo::Testing::TempHome home;
    juce::File folder = home.home().getChildFile ("Living room.velkobundle");
    juce::String manifestText;
};
} // namespace

TEST (BundleFormat, TheFolderChecksComeInTheirOrder)
{
    struct Case
    {
        const char* name;
        std::function<void (BundleFolder&)> change;
        BundleStatus expected;
    };
    // Replaces only the marker. The manifest stays as written, so the outcome depends on the
    // marker's text alone.
    const auto writeMarker = [] (juce::String text) {
        return [text] (BundleFolder& b) { b.markerFile().replaceWithText (text, false, false, nullptr); };
    };
    const Case cases[] {
        { "as written", [] (BundleFolder&) {}, BundleStatus::ok },
        { "marker upper case with a line break", [] (BundleFolder& b) {
             // The digest is still the right one. Upper-case hex digits and a line break at the
             // end must not count as a difference.
             b.markerFile().replaceWithText (sha256HexOfText (b.manifestText).toUpperCase() + "\n", false, false, nullptr);
         },
          BundleStatus::ok },
        { "no marker", [] (BundleFolder& b) { b.markerFile().deleteFile(); }, BundleStatus::markerMissing },
        { "marker a folder", [] (BundleFolder& b) { b.markerFile().deleteFile(); b.markerFile().createDirectory(); }, BundleStatus::markerMissing },
        { "marker a link to a good marker", [] (BundleFolder& b) {
             // The real marker is moved out of the bundle and linked back, so reading through the
             // link would find the right digest and give ok. Only a check of the entry itself,
             // without following the link, reports it as missing.
             const auto real = b.home.home().getChildFile ("real-marker");
             b.markerFile().moveFileTo (real);
             ASSERT_EQ (::symlink (real.getFullPathName().toRawUTF8(), b.markerFile().getFullPathName().toRawUTF8()), 0);
         },
          BundleStatus::markerMissing },
        { "marker a FIFO", [] (BundleFolder& b) {
             // An ordinary open of a FIFO for reading waits until somebody opens it for writing,
             // and nobody does here. The reader has to notice the kind of file without such an
             // open, or this case would hang instead of failing.
             b.markerFile().deleteFile();
             ASSERT_EQ (::mkfifo (b.markerFile().getFullPathName().toRawUTF8(), 0600), 0);
         },
          BundleStatus::markerMissing },
        { "marker of other bytes", writeMarker (sha256HexOfText ("other")), BundleStatus::markerMismatch },
        { "marker with the digest after 4 KiB of spaces", writeMarker (juce::String::repeatedString (" ", 5000) + "x"), BundleStatus::markerMismatch },
        { "no manifest", [] (BundleFolder& b) { b.manifestFile().deleteFile(); }, BundleStatus::manifestMissing },
        { "manifest a link to the real one", [] (BundleFolder& b) {
             // As with the marker, the content behind the link is intact and matches, so the
             // status can only come from the entry being a link.
             const auto real = b.home.home().getChildFile ("real-manifest.json");
             b.manifestFile().moveFileTo (real);
             ASSERT_EQ (::symlink (real.getFullPathName().toRawUTF8(), b.manifestFile().getFullPathName().toRawUTF8()), 0);
         },
          BundleStatus::manifestMissing },
        { "manifest a FIFO", [] (BundleFolder& b) {
             // Reading the manifest must not block on a FIFO either.
             b.manifestFile().deleteFile();
             ASSERT_EQ (::mkfifo (b.manifestFile().getFullPathName().toRawUTF8(), 0600), 0);
         },
          BundleStatus::manifestMissing },
        { "manifest of 0 bytes", [] (BundleFolder& b) { b.manifestFile().replaceWithText ({}); }, BundleStatus::manifestEmpty },
        { "manifest 32 MiB and one byte, before the marker", [] (BundleFolder& b) {
             // With the marker gone as well, markerMissing would be the other possible answer.
             // Expecting manifestTooLarge shows that the manifest's size is checked first, before
             // the marker is looked for.
             b.markerFile().deleteFile();
             juce::FileOutputStream out (b.manifestFile());
             // A FileOutputStream on an existing file starts at its end. Going back to the start
             // and truncating makes the file exactly one byte larger than the limit, without the
             // old manifest in front.
             out.setPosition (0);
             out.truncate();
             out.writeRepeatedByte (' ', static_cast<std::size_t> (maxBundleManifestBytes) + 1);
         },
          BundleStatus::manifestTooLarge },
        { "manifest not JSON, marker matching", [] (BundleFolder& b) {
             // The marker is made to match the new content; otherwise the digest check would end
             // the read before the parser saw the text.
             b.manifestFile().replaceWithText ("not json");
             b.markerFile().replaceWithText (sha256HexOfText ("not json"));
         },
          BundleStatus::manifestUnparseable },
        { "a plain file for the folder", [] (BundleFolder& b) {
             // The folder has to go first, so that a plain file can take its path.
             b.folder.deleteRecursively();
             b.folder.replaceWithText ("x");
         },
          BundleStatus::notADirectory },
        { "no folder", [] (BundleFolder& b) { b.folder.deleteRecursively(); }, BundleStatus::notADirectory },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // A new folder in its own temporary home for every case, as most changes destroy part of
        // it.
        BundleFolder bundle;
        c.change (bundle);
        EXPECT_EQ (bundleStatusName (bundle.read()), bundleStatusName (c.expected));
    }

    MeasurementBundleManifest manifest;
    // A default juce::File has an empty path, and must be refused like any other path that isn't a
    // folder.
    EXPECT_EQ (readMeasurementBundle (juce::File(), manifest), BundleStatus::notADirectory);
    BundleFolder good;
    ASSERT_EQ (readMeasurementBundle (good.folder, manifest), BundleStatus::ok);
    EXPECT_EQ (manifest.files.size(), 2u);
    EXPECT_EQ (manifest.files[0].relativePath, "files/000000.gz");
}

TEST (BundleFormat, StatusNamesAndThePagesTexts)
{
    EXPECT_EQ (bundleStatusName (BundleStatus::ok), "ok");
    EXPECT_EQ (bundleStatusName (BundleStatus::manifestEmpty), "manifest_empty");
    EXPECT_EQ (bundleStatusName (BundleStatus::memberNotGzipFramed), "member_not_gzip_framed");
    // Numbers without a status, above or below the known ones, get a name too, so a raw value can
    // be logged without a check beforehand.
    EXPECT_EQ (bundleStatusName (29), "unknown");
    EXPECT_EQ (bundleStatusName (-1), "unknown");

    // The expected texts are written out in full here, so a change of wording in the program has
    // to be made in this test as well.
    const juce::String unreadable = "This measurement bundle can't be read. Make a new bundle with the current version of the Ondrel, and check that it finished copying.";
    const juce::String notUnpacked = "The bundle could not be unpacked on this computer. Check there is free space on the system drive, then try again.";
    const juce::String inflatedPastItsSize = "A recording in this bundle unpacks to more or less data than the bundle records for it, so the bundle was not unpacked. The bundle is damaged or was altered: make a new bundle with the current version of the Ondrel.";
    const juce::String nothingToSave = "There are no recordings left to save. Record at least one position first.";
    const juce::String tooNew = "This bundle was made by a newer version of the Ondrel. Update this computer's wizard, then upload it again.";
    const juce::String notEmpty = "That folder already contains something else. Choose a different name.";
    // The dash is given as its three UTF-8 bytes, so the text has to be decoded with fromUTF8.
    const auto staging = juce::String::fromUTF8 ("The bundle can't be saved there. Choose a folder outside the wizard's temporary files \xe2\x80\x94 your Documents folder or a USB stick, for example.");
    // A status can need two texts, because the user is doing something different in each
    // direction. For noFiles, saving means that nothing was recorded, while unpacking means that
    // the bundle is unreadable.
    struct Case
    {
        BundleStatus status;
        juce::String writing, unpacking;
    };
    // Statuses without a text of their own fall back to the unreadable message in both directions.
    // That includes 40, which is no enumerator, while ok gives an empty text.
    const Case cases[] {
        { BundleStatus::ok, {}, {} },
        { BundleStatus::versionTooNew, tooNew, tooNew },
        { BundleStatus::notEnoughFreeSpace, "There is not enough free space on that drive for this measurement bundle.",
          "There is not enough free space on this computer to unpack the bundle. Free some space and try again." },
        { BundleStatus::destinationNotEmpty, notEmpty, notEmpty },
        { BundleStatus::unsafeStagingLocation, staging, staging },
        { BundleStatus::noFiles, nothingToSave, unreadable },
        { BundleStatus::memberMissing, nothingToSave, unreadable },
        { BundleStatus::writeFailed, "The bundle could not be written to that folder. Check the drive is still connected and not write-protected, then try again.", notUnpacked },
        { BundleStatus::expandedSizeMismatch, unreadable, inflatedPastItsSize },
        { BundleStatus::markerMismatch, unreadable, unreadable },
        { BundleStatus::cancelled, unreadable, unreadable },
        { static_cast<BundleStatus> (40), unreadable, unreadable },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (bundleStatusName (c.status));
        // The second argument picks the direction: false for writing a bundle, true for unpacking
        // one.
        EXPECT_EQ (bundleUserMessage (c.status, false), c.writing);
        EXPECT_EQ (bundleUserMessage (c.status, true), c.unpacking);
    }
}

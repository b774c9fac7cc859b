// The settings model on real files: defaults, a round trip, the clamps and fallbacks of the
// reader, files that cannot be read (kept byte-identical, copied aside), a failed save (the old
// file stays), the status record, the page's edits and the stored matrices.

#include "desktop/settings/settings.h"

#include "common/files/atomic_file_writer.h"
#include "common/text/strict_json.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <optional>
#include <thread>

namespace
{
using namespace velko::vasq;

// A parse failure is recorded but does not stop the test, because a function that returns a value
// cannot use the ASSERT macros. The caller then goes on with whatever value came back.
juce::var parse (const juce::String& text)
{
    juce::var v;
    EXPECT_TRUE (RezovErizo::parseStrictJson (text, v).wasOk()) << text;
    return v;
}

// Puts a value on one line without spaces, so a string comparison checks values, types and the
// order of the keys together.
juce::String compact (const juce::var& v)
{
    return juce::JSON::toString (v, juce::JSON::FormatOptions {}.withSpacing (juce::JSON::Spacing::none));
}

// Shared base of the tests that touch the disk. Its status and detail are the out parameters of
// the loads, so they describe the most recent load that was given them.
class SettingsFileTest : public ::testing::Test
{
protected:
    // Asked anew at each call instead of stored. The answer depends on the temporary home being in
    // place, which holds once the fixture is built.
    juce::File file() const { return Settings::defaultFile(); }

    // Replaces the settings file by the text and loads it, which overwrites status and detail. A
    // test that needs exact bytes or the keep flag has to write the file or call the loader
    // itself.
    Settings loadText (const juce::String& text)
    {
        // The folder may not exist yet in a new home, and writing the file does not create it.
        file().getParentDirectory().createDirectory();
        EXPECT_TRUE (file().replaceWithText (text));
        return Settings::loadFromFile (file(), &status, &detail);
    }

    // Takes a new listing at each call. The copies lie in the same folder as the file, so no
    // subfolder is searched.
    juce::Array<juce::File> corruptCopies() const
    {
        return file().getParentDirectory().findChildFiles (juce::File::findFiles, false, "settings.json.corrupt-*");
    }

    // GoogleTest builds a new fixture for each test, so each one starts in a home of its own and
    // finds no file or copy left by another.
    RezovErizo::Testing::TempHome home;
    juce::String status, detail;
};

TEST_F (SettingsFileTest, TheFileLivesInTheConfigFolder)
{
    EXPECT_EQ (file(), home.home().getChildFile (".config/RezovErizo/Vasq/settings.json"))
        << file().getFullPathName();
}

TEST_F (SettingsFileTest, NoFileGivesTheFreshSettings)
{
    const auto s = Settings::loadFromFile (file(), &status, &detail);
    EXPECT_EQ (status, "reset");
    EXPECT_EQ (detail, "no settings file yet: defaults");
    EXPECT_EQ (s.systemAudio.mode, SystemAudioMode::macProcessTap);
    EXPECT_EQ (s.lastTab, "tessaly");
    EXPECT_EQ (s.powerMode, "eco");
    EXPECT_TRUE (s.checkForUpdates.enabled);
    EXPECT_EQ (s.checkForUpdates.lastCheckEpoch, 0);
    EXPECT_TRUE (s.enabled);
    EXPECT_EQ (s.sink.outputRingPeriods, 2);
    // Compared as text, so this also pins that the update settings are written as an object with
    // the enabled member first.
    EXPECT_EQ (compact (Settings::toVar (s)[juce::Identifier ("checkForUpdates")]),
               R"({"enabled":true,"lastCheckEpoch":0})");
    EXPECT_FALSE (file().exists()) << "loading writes nothing";
    ASSERT_EQ (s.inputs.size(), 1u);
    EXPECT_EQ (s.inputs[0].id + "/" + s.inputs[0].driver, "sys/macTap");
    ASSERT_EQ (s.outputs.size(), 1u);
    EXPECT_EQ (s.outputs[0].id + "/" + s.outputs[0].driver + "/" + s.outputs[0].deviceId, "out/coreAudio/");
    // The optional must hold an empty string. That differs from an optional holding nothing, which
    // this comparison would refuse.
    EXPECT_EQ (s.outputs[0].juceType, std::optional<juce::String> (juce::String()));

    // A folder where the file should be counts as no file.
    file().createDirectory();
    Settings::loadFromFile (file(), &status, &detail);
    EXPECT_EQ (status, "reset");
}

TEST_F (SettingsFileTest, EveryFieldSurvivesASaveAndALoad)
{
    // The routing fields follow from the rows: an ALSA output, an APO insert on an endpoint
    // (switched off) and a Core Audio input.
    auto s = Settings::fresh();
    // This value does not survive. The APO row below names the device "in", and that is what the
    // expected routing fields hold after the rows are applied.
    s.systemAudio.insertEndpointId = "endpoint";
    Settings::Row out;
    out.id = "out";
    out.driver = "alsa";
    out.deviceId = "hw:1";
    out.sampleRate = 48000.0;
    out.periodFrames = 256;
    out.juceType = "ALSA";
    out.options = parse (R"({"colour":"blue","nested":{"a":[1,2]}})");
    s.outputs = { out };
    Settings::Row apo;
    apo.id = "sys";
    apo.driver = "apoInsert";
    apo.deviceId = "in";
    // The ring periods belong to this input row, yet they reach the expected routing fields as 3,
    // although the row is switched off.
    apo.ringPeriods = 3;
    apo.usesOutputDevice = false;
    // A disabled system row turns the mode into off, while its device and its ring periods are
    // still carried into the fields.
    apo.enabled = false;
    Settings::Row mic;
    mic.id = "hw";
    mic.driver = "coreAudio";
    mic.deviceId = "mic-1";
    s.inputs = { apo, mic };
    s.lastChoices.inputs["wasapiSystem"] = "cap";
    // The rows were set by hand, so the routing fields still describe the fresh settings. These
    // two calls bring both sides together, and the round trip below starts from that agreed state.
    Settings::refreshRows (s);
    Settings::applyRoutingFromRows (s);
    ASSERT_TRUE (Settings::routingInSync (s));
    EXPECT_EQ (Settings::currentRouting (s), (RoutingFields { SystemAudioMode::off, "ALSA", "hw:1", 48000.0, 256, 3,
                                                              "mic-1", true, "cap", "in" }));
    // Only the wasapiSystem choice was entered by hand. The others were recorded from the drivers
    // and devices of the rows, and the disabled APO row counts as well.
    EXPECT_EQ (compact (Settings::toVar (s)[juce::Identifier ("lastChoices")]),
               R"({"inputs":{"apoInsert":"in","coreAudio":"mic-1","wasapiSystem":"cap"},"outputs":{"alsa":"hw:1"}})");
    // A matrix is stored under the type and the id of its output joined by a bar, here the ALSA
    // output hw:1 from above. The bar alone in the next value stands for the empty key.
    s.matrices = parse (R"({"ALSA|hw:1":{"rows":2,"cols":2,"cells":[["sys:0",0]]}})");
    s.matricesOut = parse (R"({"|":{"rows":2,"cols":2,"cells":[]}})");
    s.midi = parse (R"({"mappings":[{"cc":7}]})");
    s.startOnLogin = true;
    s.checkForUpdates = { false, 1700000000 };
    s.loaderState = "QUJD";
    s.loaderBypass = true;
    s.enabled = false;
    s.powerMode = "performance";
    s.lastTab = "routing";
    s.previousDefaultSink = "speakers";
    // The two rates differ, and they differ again for the input below, so members swapped on the
    // way to the file or back would show.
    s.macOutputRate = { "uid-out", 44100.0, 48000.0 };
    s.macInputRate = { "uid-in", 96000.0, 48000.0 };

    ASSERT_TRUE (Settings::saveToFile (s, file()));
    const auto text = file().loadFileAsString();
    EXPECT_TRUE (text.contains ("\r\n"));
    // With the CR LF pairs taken out, a line feed that is left over had no carriage return before
    // it.
    EXPECT_FALSE (text.replace ("\r\n", "").containsChar ('\n')) << "every line ends in CR LF";

    const auto back = Settings::loadFromFile (file(), &status, &detail);
    EXPECT_EQ (status, "ok");
    EXPECT_EQ (detail, "loaded " + file().getFullPathName());
    // A field that toVar itself left out would be missing on both sides and pass here. The checks
    // that follow therefore read some row members directly.
    EXPECT_EQ (compact (Settings::toVar (back)), compact (Settings::toVar (s)));
    ASSERT_EQ (back.outputs.size(), 1u);
    EXPECT_EQ (compact (back.outputs[0].options), R"({"colour":"blue","nested":{"a":[1,2]}})");
    ASSERT_EQ (back.inputs.size(), 2u);
    EXPECT_EQ (back.inputs[0].ringPeriods, 3);
    EXPECT_FALSE (back.inputs[0].usesOutputDevice);
    EXPECT_FALSE (back.inputs[0].enabled);

    // The keys in the file's order.
    juce::StringArray keys;
    // Kept in a named variable because the loop walks properties owned by this value. A temporary
    // would be gone before the first pass.
    const auto written = parse (text);
    for (const auto& p : written.getDynamicObject()->getProperties())
        keys.add (p.name.toString());
    // A DynamicObject keeps its properties in the order they were added, so this list is the order
    // in the text. A new key in the writer has to be added here and in the Python test below.
    EXPECT_EQ (keys.joinIntoString (","),
               "schemaVersion,sink,preferredSampleRate,preferredPeriodFrames,outputRingPeriods,hwInput,systemAudio,"
               "inputs,outputs,lastChoices,matrices,matricesOut,midi,startOnLogin,checkForUpdates,loaderState,"
               "loaderBypass,enabled,powerMode,lastTab,previousDefaultSink,macOutputRate,macInputRate");
}

TEST_F (SettingsFileTest, ValuesOutOfRangeAreClampedAndWrongTypesFallBack)
{
    // One small JSON text and the check of the settings it yields. An ASSERT inside a check leaves
    // just that lambda, and the loop goes on with the next case.
    struct Case
    {
        const char* json;
        std::function<void (const Settings&)> check;
    };
    // Numbers are limited to their range: a rate of -5 becomes 0 and 1000000 becomes 768000, while
    // ring periods of 9 become 3 and of 0 become 1. The string "48000" is not converted and gives
    // 0. The boolean true counts as the number 1, since the default would have been 2. A huge
    // 1e300 lands on the upper bound of 8192 and does not overflow.
    const std::vector<Case> cases {
        { R"({"schemaVersion":7})", [] (const Settings& s) { EXPECT_EQ (s.schemaVersion, 2); } },
        { R"({"preferredSampleRate":-5})", [] (const Settings& s) { EXPECT_EQ (s.sink.preferredSampleRate, 0.0); } },
        { R"({"preferredSampleRate":1000000})",
          [] (const Settings& s) { EXPECT_EQ (s.sink.preferredSampleRate, 768000.0); } },
        { R"({"preferredSampleRate":"48000"})",
          [] (const Settings& s) { EXPECT_EQ (s.sink.preferredSampleRate, 0.0); } },
        { R"({"outputRingPeriods":9})", [] (const Settings& s) { EXPECT_EQ (s.sink.outputRingPeriods, 3); } },
        { R"({"outputRingPeriods":0})", [] (const Settings& s) { EXPECT_EQ (s.sink.outputRingPeriods, 1); } },
        { R"({"outputRingPeriods":true})", [] (const Settings& s) { EXPECT_EQ (s.sink.outputRingPeriods, 1); } },
        { R"({"preferredPeriodFrames":10000})",
          [] (const Settings& s) { EXPECT_EQ (s.sink.preferredPeriodFrames, 8192); } },
        { R"({"preferredPeriodFrames":1e300})",
          [] (const Settings& s) { EXPECT_EQ (s.sink.preferredPeriodFrames, 8192); } },
        { R"({"checkForUpdates":false})",
          [] (const Settings& s) {
              // A bare boolean in place of the object is accepted and sets the enabled member. The
              // time of the last check keeps its default of 0.
              EXPECT_FALSE (s.checkForUpdates.enabled);
              EXPECT_EQ (s.checkForUpdates.lastCheckEpoch, 0);
          } },
        { R"({"checkForUpdates":{"lastCheckEpoch":99999999999999999999}})",
          [] (const Settings& s) {
              // The number is larger than 64 bits can hold. It is cut to the present time in
              // seconds and not reset to 0, which the second check shows; that check needs a
              // machine clock past 1700000000.
              EXPECT_LE (s.checkForUpdates.lastCheckEpoch, juce::Time::currentTimeMillis() / 1000);
              EXPECT_GT (s.checkForUpdates.lastCheckEpoch, 1700000000);
          } },
        { R"({"checkForUpdates":{"lastCheckEpoch":-3}})",
          [] (const Settings& s) { EXPECT_EQ (s.checkForUpdates.lastCheckEpoch, 0); } },
        { R"({"powerMode":"Performance","lastTab":"midi"})",
          [] (const Settings& s) {
              // The names are matched with their case, so "Performance" is unknown and falls back
              // to the default, as the unknown tab name does.
              EXPECT_EQ (s.powerMode, "eco");
              EXPECT_EQ (s.lastTab, "tessaly");
          } },
        { R"({"systemAudio":{"mode":"pulse"}})",
          [] (const Settings& s) { EXPECT_EQ (s.systemAudio.mode, SystemAudioMode::macProcessTap); } },
        { R"({"systemAudio":{"mode":"off"},"hwInput":{"enabled":1}})",
          [] (const Settings& s) {
              // The number 1 is accepted for a boolean. The mode, a known name here, is taken as
              // written, unlike "pulse" in the case before.
              EXPECT_EQ (s.systemAudio.mode, SystemAudioMode::off);
              EXPECT_TRUE (s.hwInput.enabled);
          } },
        { R"({"macOutputRate":{"uid":"u","originalRate":-1,"setRate":"x"}})",
          [] (const Settings& s) {
              // Each member falls back on its own: the negative rate and the string become 0,
              // while the valid uid beside them is kept.
              EXPECT_EQ (s.macOutputRate.uid, "u");
              EXPECT_EQ (s.macOutputRate.originalRate, 0.0);
              EXPECT_EQ (s.macOutputRate.setRate, 0.0);
          } },
        { R"({"lastChoices":{"inputs":{"coreAudio":"m","alsa":"","asio":3}}})",
          [] (const Settings& s) {
              // An empty device id and a number are no choices, so of the three entries just the
              // one for coreAudio is kept.
              EXPECT_EQ (s.lastChoices.inputs.size(), 1u);
              EXPECT_EQ (s.lastChoices.inputs.at ("coreAudio"), "m");
          } },
        { R"({"midi":[1],"matrices":5})",
          [] (const Settings& s) {
              // These members have to be objects. An array or a number in their place becomes an
              // empty object, not void.
              EXPECT_EQ (compact (s.midi), "{}");
              EXPECT_EQ (compact (s.matrices), "{}");
          } },
        { R"({"inputs":[{"driver":"macTap"},{"driver":"coreAudio"},{"driver":"auto"},7],"outputs":[{"driver":"alsa","enabled":false}]})",
          [] (const Settings& s) {
              // The entry 7 is no object and is dropped, which leaves three of four rows. A
              // missing id is filled in from the driver: macTap gives sys and coreAudio gives hw.
              // The driver auto can serve either role, so its id stays empty.
              ASSERT_EQ (s.inputs.size(), 3u);
              EXPECT_EQ (s.inputs[0].id, "sys");
              EXPECT_EQ (s.inputs[1].id, "hw");
              EXPECT_EQ (s.inputs[2].id, "");
              ASSERT_EQ (s.outputs.size(), 1u);
              EXPECT_EQ (s.outputs[0].id, "out");
              EXPECT_TRUE (s.outputs[0].enabled) << "an output row is always enabled";
          } },
        { R"({"outputRingPeriods":3,"inputs":[{"id":"sys","driver":"apoInsert"}]})",
          [] (const Settings& s) {
              // The row names no ring periods of its own and takes the 3 from the top level of the
              // same file.
              ASSERT_EQ (s.inputs.size(), 1u);
              EXPECT_EQ (s.inputs[0].ringPeriods, 3) << "the file's ring periods are the default";
          } },
        { R"({"inputs":[],"outputs":[{"driver":"alsa","options":{"sampleRate":44100,"periodFrames":99999}}]})",
          [] (const Settings& s) {
              // The rate and the period are stored among the options but read into typed members,
              // with the same limits: 99999 frames become 8192. Once they are taken out nothing is
              // left, and the options are then void, not an empty object.
              ASSERT_EQ (s.outputs.size(), 1u);
              EXPECT_EQ (s.outputs[0].sampleRate, 44100.0);
              EXPECT_EQ (s.outputs[0].periodFrames, 8192);
              EXPECT_TRUE (s.outputs[0].options.isVoid()) << "only typed members: no options left";
          } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.json);
        const auto s = loadText (c.json);
        // A value that is limited or replaced does not make the file corrupt; the load still
        // counts as a good one.
        EXPECT_EQ (status, "ok");
        c.check (s);
    }
}

TEST_F (SettingsFileTest, AnUnreadableFileIsKeptByteIdenticalAndCopiedAside)
{
    // An empty file, top-level values that are no container, a cut-off object, text after the end
    // and single quotes. The string and the number are valid JSON by themselves and still count as
    // unreadable here.
    const std::vector<juce::String> bodies { "", "\"a string\"", "42", "{\"sink\":", "{\"a\":1} trailing",
                                             "{'single':1}" };
    for (const auto& body : bodies)
    {
        SCOPED_TRACE (body);
        // Removes the copy of the round before, so that the one copy expected below belongs to
        // this body.
        for (auto& f : corruptCopies())
            f.deleteFile();
        const auto s = loadText (body);
        EXPECT_EQ (status, "corrupt");
        EXPECT_TRUE (detail.startsWith ("unparsable, defaults used: ")) << detail;
        // The prefix must be followed by some reason. Its wording is left open here.
        EXPECT_GT (detail.length(), juce::String ("unparsable, defaults used: ").length());
        EXPECT_EQ (s.systemAudio.mode, SystemAudioMode::macProcessTap);
        EXPECT_EQ (file().loadFileAsString(), body) << "the file itself stays as it was";
        const auto copies = corruptCopies();
        ASSERT_EQ (copies.size(), 1);
        EXPECT_EQ (copies[0].loadFileAsString(), body);
    }
}

TEST_F (SettingsFileTest, NestingPastTheBoundBadUtf8AndAFifoAreCorrupt)
{
    // Well-formed JSON, 300 arrays inside one another, so it is the depth alone that gets the file
    // refused.
    const std::string deep = std::string (300, '[') + std::string (300, ']');
    // Held as plain bytes, since a juce::String is meant for valid text and could not be relied on
    // to carry these sequences unchanged.
    const std::vector<std::string> bodies {
        "{\"midi\":" + deep + "}",
        "{\"lastTab\":\"\xff\"}",         // not UTF-8
        "{\"lastTab\":\"\xc0\xaf\"}",     // an overlong encoding
        "{\"lastTab\":\"\xed\xa0\x80\"}", // a surrogate
    };
    for (const auto& body : bodies)
    {
        // The size is traced because the bytes may not print. The four bodies differ in length, so
        // the number still tells which one failed.
        SCOPED_TRACE (body.size());
        for (auto& f : corruptCopies())
            f.deleteFile();
        file().getParentDirectory().createDirectory();
        // Written as data, so the bytes reach the disk without any text conversion.
        ASSERT_TRUE (file().replaceWithData (body.data(), body.size()));
        const auto s = Settings::loadFromFile (file(), &status, &detail);
        EXPECT_EQ (status, "corrupt");
        EXPECT_TRUE (detail.startsWith ("unparsable, defaults used: ")) << detail;
        EXPECT_EQ (s.lastTab, "tessaly");
        juce::MemoryBlock kept;
        ASSERT_TRUE (file().loadFileAsData (kept));
        // Compared as bytes again. Reading the file as text could hide a change in the invalid
        // sequences.
        EXPECT_EQ (std::string (static_cast<const char*> (kept.getData()), kept.getSize()), body) << "nothing lost";
        const auto copies = corruptCopies();
        ASSERT_EQ (copies.size(), 1);
        juce::MemoryBlock copied;
        ASSERT_TRUE (copies[0].loadFileAsData (copied));
        EXPECT_EQ (copied, kept);
    }

    // A FIFO in the file's place is never opened for a blocking read.
    file().deleteFile();
    for (auto& f : corruptCopies())
        f.deleteFile();
    // The path has to be free for mkfifo, hence the deletion above. Nothing writes to this FIFO,
    // so a loader that opened it for a blocking read would hang the test here.
    ASSERT_EQ (::mkfifo (file().getFullPathName().toRawUTF8(), 0600), 0);
    Settings::loadFromFile (file(), &status, &detail);
    EXPECT_EQ (status, "corrupt");
    EXPECT_TRUE (corruptCopies().isEmpty()) << "only a regular file's bytes are copied";
    file().deleteFile();
}

/** Runs work on a thread of its own that has lost the power to read past file modes (the
    test may run as root): capabilities are per thread on Linux. */
template <typename Work>
void withoutReadOverride (Work&& work)
{
    // The work and the locals are captured by reference, which holds because the thread is joined
    // before this function returns. The calling thread keeps its own capabilities.
    std::thread reader ([&] {
        // A pid of 0 means the calling thread. Version 3 of the interface splits the capability
        // set over two structures of 32 bits each, so the array needs two elements.
        __user_cap_header_struct header { _LINUX_CAPABILITY_VERSION_3, 0 };
        __user_cap_data_struct data[2] {};
        if (::syscall (SYS_capget, &header, data) == 0)
        {
            // The division picks the structure and the remainder the bit. CAP_DAC_OVERRIDE is 1
            // and CAP_DAC_READ_SEARCH is 2, so bits 1 and 2 of the first element are cleared. Just
            // the effective set changes, and giving up a capability needs no privilege, so this
            // works for an ordinary user too.
            for (const int cap : { CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH })
                data[cap / 32].effective &= ~(1u << (cap % 32));
            EXPECT_EQ (::syscall (SYS_capset, &header, data), 0);
        }
        work();
    });
    // Waits for the work, so the caller can read the variables it wrote as soon as this function
    // returns.
    reader.join();
}

TEST_F (SettingsFileTest, AFileThatCanBeNeitherReadNorCopiedIsNeverSavedOver)
{
    // Both values differ from the defaults. A load that got at the content after all would show
    // "routing" as the last tab.
    const std::string body = "{\"lastTab\":\"routing\",\"enabled\":false}";
    struct Case
    {
        const char* name;
        bool fifo; // else a file of mode 000
    };
    for (const auto& c : { Case { "a file of mode 000", false }, Case { "a FIFO in the file's place", true } })
    {
        SCOPED_TRACE (c.name);
        // Removes what the case before left. Deleting needs rights on the folder, not on the file,
        // so mode 000 does not stand in the way.
        file().deleteFile();
        for (auto& f : corruptCopies())
            f.deleteFile();
        file().getParentDirectory().createDirectory();
        if (c.fifo)
            ASSERT_EQ (::mkfifo (file().getFullPathName().toRawUTF8(), 0600), 0);
        else
        {
            // The content has to be written before the mode is taken away, and it is compared
            // again once the file is readable.
            ASSERT_TRUE (file().replaceWithData (body.data(), body.size()));
            ASSERT_EQ (::chmod (file().getFullPathName().toRawUTF8(), 0), 0);
        }
        // Both start as the opposite of what is expected, so a call that leaves its result unset
        // fails the test.
        bool keep = false, mayReplace = true;
        Settings loaded;
        // The load and the question before a save both run without the override. As root they
        // would otherwise read the file of mode 000, and the case would test nothing.
        withoutReadOverride ([&] {
            // The last argument reports that the file could be neither read nor copied and so must
            // be kept.
            loaded = Settings::loadFromFile (file(), &status, &detail, &keep);
            mayReplace = Settings::keepAsideBeforeSave (file());
        });
        EXPECT_TRUE (keep);
        EXPECT_FALSE (mayReplace) << "still unreadable: no save may replace it";
        EXPECT_EQ (status, "corrupt");
        EXPECT_TRUE (detail.startsWith ("unparsable, defaults used: ")) << detail;
        // The fixed ending tells this case apart from a broken file whose copy was made.
        EXPECT_TRUE (detail.endsWith (Settings::unreadableTail)) << detail;
        EXPECT_EQ (loaded.lastTab, "tessaly") << "the run goes on with the defaults";
        EXPECT_TRUE (corruptCopies().isEmpty());
        if (c.fifo)
        {
            file().deleteFile();
            EXPECT_TRUE (Settings::keepAsideBeforeSave (file())) << "a file that is gone loses nothing";
            // The rest of the round needs a regular file with content, which the FIFO case does
            // not have.
            continue;
        }
        // Readable again: it is copied aside, byte for byte, before a save may replace it.
        ASSERT_EQ (::chmod (file().getFullPathName().toRawUTF8(), 0600), 0);
        // Still without the override, so the success comes from the restored mode 0600 and not
        // from the rights of root.
        withoutReadOverride ([&] { mayReplace = Settings::keepAsideBeforeSave (file()); });
        EXPECT_TRUE (mayReplace);
        const auto copies = corruptCopies();
        ASSERT_EQ (copies.size(), 1);
        EXPECT_EQ (copies[0].loadFileAsString().toStdString(), body);
        // Making the copy does not move or change the file. Replacing it is left to the save that
        // follows.
        EXPECT_EQ (file().loadFileAsString().toStdString(), body) << "the file itself is untouched";
    }

    // A readable broken file is copied at load: nothing is held back.
    bool keep = true;
    file().deleteFile();
    loadText ("{broken");
    // loadText passes no keep flag, so the file is loaded a second time with it. The flag starts
    // as true, which means the load has to clear it.
    Settings::loadFromFile (file(), &status, &detail, &keep);
    EXPECT_FALSE (keep);
}

TEST_F (SettingsFileTest, TheFileParsesWithPythonAndRoundTripsByteForByte)
{
    auto s = Settings::fresh();
    // The options mix decoded non-ASCII text, a fraction, a very small number, an integer, a null
    // and an empty object, values that a writer could easily change on the way.
    s.inputs[0].options = parse (R"({"label":"Syst\u00e8me \u266b","weights":[0.125,1e-7,3],"nested":{"z":null,"a":{}}})");
    s.outputs[0].deviceId = "spk";
    s.outputs[0].sampleRate = 44100.5;
    s.outputs[0].options = parse (R"({"colour":"blue"})");
    Settings::commitEdited (s, s);
    ASSERT_TRUE (Settings::saveToFile (s, file()));

    // Python's own reader: the key order, CR LF on every line, and the options as written.
    const juce::String script = R"(
import json, sys
raw = open(sys.argv[1], 'rb').read()
lines = raw.split(b'\n')
assert all(l.endswith(b'\r') for l in lines[:-1]), 'a line without CR'
doc = json.loads(raw.decode('utf-8'))
print(','.join(doc.keys()))
print(json.dumps(doc['inputs'][0]['options'], sort_keys=True, ensure_ascii=True))
print(json.dumps(doc['outputs'][0], sort_keys=True))
)";
    juce::ChildProcess python;
    // The arguments go over as a list without a shell, so the line breaks and quotes of the script
    // need no escaping. With -c the file's path arrives as sys.argv[1].
    ASSERT_TRUE (python.start (juce::StringArray { "/usr/bin/python3", "-c", script, file().getFullPathName() }));
    // The output is read to its end before the wait. JUCE captures the error stream as well by
    // default, so a Python traceback appears in the failure message below.
    const auto output = python.readAllProcessOutput();
    ASSERT_TRUE (python.waitForProcessToFinish (60000));
    ASSERT_EQ (python.getExitCode(), 0u) << output;
    const auto lines = juce::StringArray::fromLines (output.trim());
    // One line for each print of the script: the keys, the options of the input and the whole
    // output row.
    ASSERT_EQ (lines.size(), 3) << output;
    EXPECT_EQ (lines[0], "schemaVersion,sink,preferredSampleRate,preferredPeriodFrames,outputRingPeriods,hwInput,"
                         "systemAudio,inputs,outputs,lastChoices,matrices,matricesOut,midi,startOnLogin,"
                         "checkForUpdates,loaderState,loaderBypass,enabled,powerMode,lastTab,previousDefaultSink,"
                         "macOutputRate,macInputRate");
    // Python sorts the keys here, so this line says nothing about their order in the file. It
    // shows that 3 stayed an integer, that the small number kept its value (Python prints 1e-07)
    // and that the two characters came through intact.
    EXPECT_EQ (lines[1], R"({"label": "Syst\u00e8me \u266b", "nested": {"a": {}, "z": null}, "weights": [0.125, 1e-07, 3]})");
    // In the file the type, the period and the rate of a row lie inside its options next to
    // foreign members such as the colour. The loader takes them out again, so both sides have to
    // agree on these names.
    EXPECT_EQ (lines[2], R"({"deviceId": "spk", "driver": "coreAudio", "enabled": true, "id": "out", )"
                         R"("options": {"colour": "blue", "juceType": "", "periodFrames": 0, "sampleRate": 44100.5}})");

    // Loading and saving again changes no byte.
    juce::MemoryBlock first, second;
    ASSERT_TRUE (file().loadFileAsData (first));
    const auto back = Settings::loadFromFile (file(), &status, &detail);
    EXPECT_EQ (status, "ok");
    ASSERT_TRUE (Settings::saveToFile (back, file()));
    ASSERT_TRUE (file().loadFileAsData (second));
    // Holds only if each number is printed the same way after being read back, 44100.5 included,
    // and the key order is kept.
    EXPECT_EQ (first, second);
}

TEST_F (SettingsFileTest, RowsComeFromTheFieldsOrDecideThem)
{
    // A file without rows: built from its routing fields.
    auto s = loadText (R"({"sink":{"type":"CoreAudio","id":"spk"},"hwInput":{"id":"mic","enabled":true},)"
                       R"("systemAudio":{"mode":"captureDevice","captureDeviceId":"cable"}})");
    EXPECT_EQ (status, "ok");
    ASSERT_EQ (s.inputs.size(), 2u);
    // The mode captureDevice turns into a wasapiSystem row that carries the capture device. The
    // hardware input names no driver and becomes an auto row.
    EXPECT_EQ (s.inputs[0].id + "/" + s.inputs[0].driver + "/" + s.inputs[0].deviceId, "sys/wasapiSystem/cable");
    EXPECT_EQ (s.inputs[1].id + "/" + s.inputs[1].driver + "/" + s.inputs[1].deviceId, "hw/auto/mic");
    ASSERT_EQ (s.outputs.size(), 1u);
    EXPECT_EQ (s.outputs[0].deviceId, "spk");
    EXPECT_TRUE (Settings::routingInSync (s));

    // A file with rows: the rows decide, and a missing output row comes from the fields.
    s = loadText (R"({"sink":{"type":"CoreAudio","id":"spk"},"systemAudio":{"mode":"off"},"hwInput":{"id":"x"},)"
                  R"("inputs":[{"id":"sys","driver":"macTap"}],"outputs":[]})");
    // The fields in this file say off, but the macTap row overrules them.
    EXPECT_EQ (s.systemAudio.mode, SystemAudioMode::macProcessTap);
    EXPECT_EQ (s.hwInput.id, "") << "no hardware row, no hardware input";
    // An empty output list counts as missing, so one row is built from the sink fields.
    ASSERT_EQ (s.outputs.size(), 1u);
    EXPECT_EQ (s.outputs[0].deviceId, "spk");
    EXPECT_TRUE (Settings::routingInSync (s));
}

TEST_F (SettingsFileTest, AFileTooLargeToReadIsKeptAndCopiedAside)
{
    // The text around the filler makes the file 18 bytes larger than the bound. It is valid JSON
    // otherwise, so the size alone gets it refused.
    const std::string big = "{\"loaderState\":\"" + std::string (Settings::maxFileBytes, 'A') + "\"}";
    file().getParentDirectory().createDirectory();
    ASSERT_TRUE (file().replaceWithData (big.data(), big.size()));
    Settings::loadFromFile (file(), &status, &detail);
    EXPECT_EQ (status, "corrupt");
    EXPECT_EQ (file().getSize(), (juce::int64) big.size());
    // Only its start is copied, with a note of the whole size beside the copy.
    const auto copies = corruptCopies();
    ASSERT_EQ (copies.size(), 1);
    EXPECT_EQ (copies[0].getSize(), (juce::int64) Settings::maxCorruptCopyBytes);
    EXPECT_EQ (copies[0].loadFileAsString(), juce::String (big.substr (0, Settings::maxCorruptCopyBytes)));
    const auto notes = file().getParentDirectory().findChildFiles (juce::File::findFiles, false, "settings.json.size-*.txt");
    ASSERT_EQ (notes.size(), 1);
    // The number 1048576 is written out here, so a change of maxCorruptCopyBytes has to be made in
    // this text as well.
    EXPECT_EQ (notes[0].loadFileAsString(), copies[0].getFileName() + " holds the first 1048576 of "
                                                + juce::String ((juce::int64) big.size()) + " bytes of "
                                                + file().getFullPathName() + "\r\n");
}

// A sparse file of 2 GiB is refused for its size and copied aside by its first MiB alone.
TEST_F (SettingsFileTest, AHugeSparseFileIsCopiedAsideCut)
{
    file().getParentDirectory().createDirectory();
    ASSERT_TRUE (file().replaceWithText ("{\"lastTab\":\"routing\","));
    // Growing a file by truncate adds a hole that reads as zeros and takes almost no disk space.
    // The cast comes before the shift because 2 << 30 is 2147483648, one more than an int of 32
    // bits holds.
    ASSERT_EQ (::truncate (file().getFullPathName().toRawUTF8(), (off_t) 2 << 30), 0);
    const auto s = Settings::loadFromFile (file(), &status, &detail);
    EXPECT_EQ (status, "corrupt");
    EXPECT_EQ (s.lastTab, "tessaly");
    EXPECT_EQ (file().getSize(), (juce::int64) 2 << 30) << "the file itself stays";
    const auto copies = corruptCopies();
    ASSERT_EQ (copies.size(), 1);
    // A copy of the whole file would write the 2 GiB out, so the bound on the copy matters as much
    // as the one on reading.
    EXPECT_EQ (copies[0].getSize(), (juce::int64) Settings::maxCorruptCopyBytes);
    file().deleteFile();
}

// A file broken again at every start is copied aside a few times, not once per start.
TEST_F (SettingsFileTest, AFewCopiesOfBrokenFilesAtMost)
{
    // Copies that earlier starts left (the name's number is the second they were made).
    file().getParentDirectory().createDirectory();
    // Makes one copy fewer than the bound allows, which leaves room for exactly one more.
    for (int i = 1; i < Settings::maxCorruptCopies; ++i)
        ASSERT_TRUE (file().getSiblingFile ("settings.json.corrupt-" + juce::String (1000 + i)).replaceWithText ("old"));
    loadText ("{broken");
    EXPECT_EQ (status, "corrupt");
    ASSERT_EQ (corruptCopies().size(), Settings::maxCorruptCopies);
    // Counts the copies that hold the new text. The total alone would not tell whether the new
    // file was copied at all.
    int fresh = 0;
    for (const auto& copy : corruptCopies())
        fresh += copy.loadFileAsString() == "{broken" ? 1 : 0;
    EXPECT_EQ (fresh, 1);

    // At the bound, later starts add none; the file itself is kept as always.
    loadText ("{broken again");
    EXPECT_EQ (status, "corrupt");
    EXPECT_EQ (corruptCopies().size(), Settings::maxCorruptCopies);
    EXPECT_EQ (file().loadFileAsString(), "{broken again");
}

// A top-level array gives the fresh settings, and the next save would overwrite it: it is
// copied aside first, as a broken file is.
TEST_F (SettingsFileTest, ATopLevelArrayGivesTheFreshSettings)
{
    // Unlike a top-level string or number, an array is reported as ok, so the status gives no hint
    // that its content was not used.
    const auto s = loadText ("[1,2]");
    EXPECT_EQ (status, "ok");
    EXPECT_EQ (compact (Settings::toVar (s)), compact (Settings::toVar (Settings::fresh())));
    const auto copies = corruptCopies();
    ASSERT_EQ (copies.size(), 1);
    EXPECT_EQ (copies[0].loadFileAsString(), "[1,2]");
    EXPECT_EQ (file().loadFileAsString(), "[1,2]");
}

// Rows beyond what an edit makes (a second row of an input id, more than two rows of ids no
// edit makes, output rows past the second) are left out with the duplicate-row text and never
// written back.
TEST_F (SettingsFileTest, RowsBeyondWhatAnEditMakesAreLeftOut)
{
    // Builds a JSON array that repeats one row the given number of times.
    const auto rows = [] (const char* row, int count) {
        juce::StringArray list;
        for (int i = 0; i < count; ++i)
            list.add (row);
        return "[" + list.joinIntoString (",") + "]";
    };
    // The ids are listed in the order in which the rows are kept. The message is the one for the
    // rows left out, and it is not compared when none are.
    struct Case
    {
        juce::String inputs, outputs;
        juce::StringArray keptIds;
        int outputsKept;
        int leftOut;
        const char* message;
    };
    const auto sys = R"({"id":"sys","driver":"macTap"})";
    const auto hw = R"({"id":"hw","driver":"coreAudio","deviceId":"m"})";
    const auto out = R"({"id":"out","driver":"coreAudio","deviceId":"d"})";
    // In the case of a, b, c and hw the ids a and b use up the two places for unknown ids, so c is
    // left out. The hw row behind it is still kept, because known ids do not take those places. Of
    // 10000 outputs two stay and 9998 are left out.
    const std::vector<Case> cases {
        { "[" + juce::String (sys) + "," + hw + "]", rows (out, 1), { "sys", "hw" }, 1, 0, "" },
        { rows (sys, 3000), rows (out, 1), { "sys" }, 1, 2999, "Two rows are the system audio source. Remove one of them." },
        { "[" + juce::String (hw) + "," + hw + "," + sys + "]", rows (out, 1), { "hw", "sys" }, 1, 1,
          "Two rows are the hardware input. Remove one of them." },
        { "[" + juce::String (sys) + R"(,{"id":"x","driver":"auto"},)" + hw + "]", rows (out, 1), { "sys", "x", "hw" }, 1, 0, "" },
        { R"([{"id":"a","driver":"auto"},{"id":"b","driver":"auto"},{"id":"c","driver":"auto"},)" + juce::String (hw) + "]",
          rows (out, 1), { "a", "b", "hw" }, 1, 1, "Another row already uses the id 'c'. Remove one of them." },
        { rows (sys, 1), rows (out, 10000), { "sys" }, 2, 9998, "Another row already uses the id 'out'. Remove one of them." },
    };
    for (const auto& c : cases)
    {
        // Cut to 80 characters, since thousands of repeated rows would flood a failure message.
        SCOPED_TRACE (c.inputs.substring (0, 80));
        const auto s = loadText (R"({"inputs":)" + c.inputs + R"(,"outputs":)" + c.outputs + "}");
        EXPECT_EQ (status, "ok");
        juce::StringArray ids;
        for (const auto& row : s.inputs)
            ids.add (row.id);
        EXPECT_EQ (ids, c.keptIds);
        EXPECT_EQ ((int) s.outputs.size(), c.outputsKept);
        EXPECT_GE (s.rowsLeftOut.count, std::min (c.leftOut, 4096)); // the reader's bound cuts first
        // The count is checked as a range and not exactly: for 9998 surplus rows anything from
        // 4096 to 9999 passes.
        EXPECT_LE (s.rowsLeftOut.count, c.leftOut + 1);
        if (c.leftOut > 0)
            EXPECT_EQ (s.rowsLeftOut.message, c.message);

        // Written back with the kept rows alone: a few KiB whatever the file held.
        ASSERT_TRUE (Settings::saveToFile (s, file()));
        EXPECT_LT (file().getSize(), 8192);
        const auto back = Settings::loadFromFile (file(), &status, &detail);
        // The surplus rows are gone from the new file, so a second load has nothing to leave out.
        EXPECT_EQ (back.rowsLeftOut.count, 0);
        EXPECT_EQ (back.inputs.size(), s.inputs.size());
    }
}

TEST_F (SettingsFileTest, AFailedSaveKeepsTheOldFileAndReportsSaveFailed)
{
    auto s = Settings::fresh();
    // Puts down the good file that the failed save must leave in place.
    ASSERT_TRUE (Settings::saveToFile (s, file()));
    const auto old = file().loadFileAsString();

    status = "ok";
    detail = "loaded";
    // The write fails midway: its temporary file vanishes before the rename.
    RezovErizo::AtomicFileWriter::setTemporaryFileObserver ([] (const juce::File& temp) { temp.deleteFile(); });
    // Changes the content, so a save that went through after all would show in the comparison with
    // the old text.
    s.loaderState = "changed";
    const bool saved = Settings::saveToFile (s, file());
    // The observer is set on the class and not on one save, so it has to be cleared before
    // anything else is written. The checks come after this line for that reason.
    RezovErizo::AtomicFileWriter::setTemporaryFileObserver ({});
    EXPECT_FALSE (saved);
    // Saving and recording are separate steps. saveToFile just returns its result, and this call
    // turns it into the status and the detail.
    recordSettingsSave (saved, true, file(), status, detail);
    EXPECT_EQ (status, "saveFailed");
    EXPECT_EQ (detail, "could not write " + file().getFullPathName());
    EXPECT_EQ (file().loadFileAsString(), old);
}

TEST_F (SettingsFileTest, ASaveOverAFolderFailsAndLeavesItAlone)
{
    // Works as root too: a folder cannot be renamed over by a file.
    file().getChildFile ("keep").create();
    // Creating the file "keep" above made settings.json itself a folder with content, and the save
    // finds that folder at its target path.
    EXPECT_FALSE (Settings::saveToFile (Settings::fresh(), file()));
    EXPECT_TRUE (file().getChildFile ("keep").existsAsFile());
}

TEST (SettingsStatus, SavesMoveTheStatusAsRecorded)
{
    // The test creates no such file; the path is needed for the expected detail texts.
    const juce::File f ("/tmp/x/settings.json");
    // The status before the save, its outcome, whether the user asked for it, and the status and
    // detail expected afterwards. A detail of "d" means that the text was left alone.
    struct Case
    {
        const char* before;
        bool saved, userEdit;
        const char* after;
        const char* detail;
    };
    // A good save made without the user leaves "reset" as it is, while one made by the user turns
    // it into "ok". "corrupt" stays through a good save, so the broken file is not forgotten.
    // "saveFailed" is cleared by a good save even when the user did not ask for it.
    const std::vector<Case> cases {
        { "reset", true, false, "reset", "d" },
        { "reset", true, true, "ok", "saved /tmp/x/settings.json" },
        // A user's choice that could not be saved is said, also before the first save.
        { "reset", false, true, "saveFailed", "could not write /tmp/x/settings.json" },
        { "reset", false, false, "reset", "d" },
        { "corrupt", true, true, "corrupt", "d" },
        // After an unreadable file the user's edit that could not be saved is said too.
        { "corrupt", false, true, "saveFailed", "could not write /tmp/x/settings.json" },
        { "corrupt", false, false, "corrupt", "d" },
        { "ok", true, false, "ok", "d" },
        { "ok", false, false, "saveFailed", "could not write /tmp/x/settings.json" },
        { "saveFailed", true, false, "ok", "saved /tmp/x/settings.json" },
        { "saveFailed", false, true, "saveFailed", "could not write /tmp/x/settings.json" },
    };
    for (const auto& c : cases)
    {
        juce::String status = c.before, detail = "d";
        recordSettingsSave (c.saved, c.userEdit, f, status, detail);
        EXPECT_EQ (status, c.after) << c.before << " " << c.saved << " " << c.userEdit;
        EXPECT_EQ (detail, c.detail) << c.before;
    }
}

TEST (SettingsEdits, ThePagesEditsMergeOneLevelDeep)
{
    auto s = Settings::fresh();
    // The page cannot set the time of the last check: the edit reports no change and the value
    // stays 0.
    EXPECT_TRUE (Settings::applyEdits (s, parse (R"({"checkForUpdates":{"lastCheckEpoch":5}})")).isEmpty());
    EXPECT_EQ (s.checkForUpdates.lastCheckEpoch, 0);

    // The returned list names the top-level keys that changed, not the members inside them.
    EXPECT_EQ (Settings::applyEdits (s, parse (R"({"checkForUpdates":false})")), juce::StringArray ("checkForUpdates"));
    EXPECT_FALSE (s.checkForUpdates.enabled);

    EXPECT_TRUE (Settings::applyEdits (s, parse (R"({"noSuchKey":1})")).isEmpty());
    // These keys exist in the file, but an edit from the page does not change them and does not
    // report them either.
    EXPECT_TRUE (Settings::applyEdits (s, parse (R"({"loaderState":"x","lastTab":"routing","midi":{}})")).isEmpty());
    EXPECT_TRUE (Settings::applyEdits (s, parse ("[1]")).isEmpty());

    // The edit names one member of hwInput, so the other has to keep its value. The keys come back
    // in the order of the file, with the rows and the last choices that changed as a consequence
    // among them.
    const auto changed = Settings::applyEdits (s, parse (R"({"hwInput":{"id":"mic"},"powerMode":"performance"})"));
    // A routing change rebuilds the rows: the hardware input gets its row and its last choice.
    EXPECT_EQ (changed, juce::StringArray ("hwInput", "inputs", "lastChoices", "powerMode"));
    EXPECT_EQ (s.hwInput.id, "mic");
    EXPECT_FALSE (s.hwInput.enabled) << "the other member of the object stays";
    ASSERT_EQ (s.inputs.size(), 2u);
    EXPECT_EQ (s.inputs[1].id + "/" + s.inputs[1].driver + "/" + s.inputs[1].deviceId, "hw/auto/mic");
    EXPECT_TRUE (Settings::routingInSync (s));
    EXPECT_EQ (s.powerMode, "performance");

    // Values pass through the reader's rules.
    EXPECT_EQ (Settings::applyEdits (s, parse (R"({"outputRingPeriods":40})")), juce::StringArray ("outputRingPeriods"));
    // 40 is limited to 3, as it would be on loading. The default was 2, so this still counts as a
    // change.
    EXPECT_EQ (s.sink.outputRingPeriods, 3);
}

TEST (SettingsEdits, AnOutputParameterMovesTheOutputRow)
{
    // The rows are kept (the options member survives, which a rebuild would drop); only the
    // first output row's rate moves.
    auto s = Settings::fresh();
    s.outputs[0].deviceId = "spk";
    s.inputs[0].options = parse (R"({"note":"kept"})");
    Settings::commitEdited (s, s);
    // Taken after the commit, so the comparison below covers just what the edit of the rate does.
    const auto inputsBefore = compact (Settings::toVar (s)[juce::Identifier ("inputs")]);
    const auto changed = Settings::applyEdits (s, parse (R"({"preferredSampleRate":96000})"));
    // The list also names outputs, because the first output row carries the rate as well.
    EXPECT_EQ (changed, juce::StringArray ("preferredSampleRate", "outputs"));
    ASSERT_EQ (s.outputs.size(), 1u);
    EXPECT_EQ (s.outputs[0].sampleRate, 96000.0);
    EXPECT_EQ (s.outputs[0].deviceId, "spk");
    EXPECT_EQ (compact (Settings::toVar (s)[juce::Identifier ("inputs")]), inputsBefore);
    EXPECT_TRUE (Settings::routingInSync (s));

    // A wrong-typed rate keeps the value the rows had.
    EXPECT_TRUE (Settings::applyEdits (s, parse (R"({"preferredSampleRate":"fast"})")).isEmpty());
    // This differs from loading, where a rate of the wrong type becomes 0: an edit keeps the value
    // that was there.
    EXPECT_EQ (s.outputs[0].sampleRate, 96000.0);
}

TEST (SettingsMatrices, StoredUnderTheirKeysWithTheEmptyKeyAsBar)
{
    Settings s; // "matrices" void
    // Asking for a matrix while none are stored gives void and does not need an object to be
    // there.
    EXPECT_TRUE (Settings::matrixFor (s, "").isVoid());
    Settings::setMatrixFor (s, "", parse (R"({"rows":1,"cols":1,"cells":[]})"));
    EXPECT_EQ (compact (s.matrices), R"({"|":{"rows":1,"cols":1,"cells":[]}})");
    EXPECT_EQ (compact (Settings::matrixFor (s, "")), R"({"rows":1,"cols":1,"cells":[]})");
    EXPECT_TRUE (Settings::matrixFor (s, "ALSA|hw:0").isVoid());

    s.matrices = 3; // a number first becomes an object
    Settings::setMatrixFor (s, "ALSA|hw:0", parse ("{}"));
    // The number is replaced by a new object, so the entry stored under the bar before is gone
    // too.
    EXPECT_EQ (compact (s.matrices), R"({"ALSA|hw:0":{}})");
}

TEST (SettingsMatrices, StaleCellsGoWithTheirDevice)
{
    // Three outputs with cells of the system source (sys) and of the hardware input (hw). The
    // entries ["hw:2"] and 5 are not complete cells and show what happens to such content.
    const auto stored = R"({"apo|x":{"rows":2,"cols":2,"cells":[["sys:0",0],["hw:0",1]]},)"
                        R"("ALSA|a":{"rows":2,"cols":2,"cells":[["sys:1",0],["hw:1",1],["hw:2"],5]},)"
                        R"("asio|r":{"rows":1,"cols":1,"cells":[["sys:0",0]]}})";
    auto before = Settings::fresh();
    before.lastChoices.inputs["wasapiSystem"] = "mic";
    auto after = before;
    after.matrices = parse (stored);
    after.hwInput.id = "mic"; // recorded only under a system kind: the cells are stale
    // Compares the devices of the two states and removes cells in the second one. The hardware
    // input went from none to "mic", so sys cells stay, while hw:0 and hw:1 go from both outputs
    // that have them. The incomplete entries are left as they are.
    Settings::purgeStaleMatrixCells (before, after);
    EXPECT_EQ (compact (after.matrices),
               R"({"apo|x":{"rows":2,"cols":2,"cells":[["sys:0",0]]},"ALSA|a":{"rows":2,"cols":2,"cells":[["sys:1",0],["hw:2"],5]},)"
               R"("asio|r":{"rows":1,"cols":1,"cells":[["sys:0",0]]}})");

    after.matrices = parse (stored);
    after.hwInput.id.clear();
    after.systemAudio.captureDeviceId = "cable";
    // Now the capture device has changed. The sys:1 cell goes for the ALSA output, but the sys:0
    // cells under apo and asio stay, so the effect depends on the type in front of the bar.
    Settings::purgeStaleMatrixCells (before, after);
    EXPECT_EQ (compact (after.matrices),
               R"({"apo|x":{"rows":2,"cols":2,"cells":[["sys:0",0],["hw:0",1]]},"ALSA|a":{"rows":2,"cols":2,"cells":[["hw:1",1],["hw:2"],5]},)"
               R"("asio|r":{"rows":1,"cols":1,"cells":[["sys:0",0]]}})");

    // The arguments are the old id, the last choices of the inputs and the new id. Going from none
    // to "mic" does not matter when "mic" was already the last choice of a hardware driver
    // (coreAudio or auto), but a wasapiSystem choice does not count. Replacing one device by
    // another matters, while keeping or clearing it does not.
    EXPECT_FALSE (Settings::hardwareInputChangeMatters ("", { { "coreAudio", "mic" } }, "mic"));
    EXPECT_FALSE (Settings::hardwareInputChangeMatters ("", { { "auto", "mic" } }, "mic"));
    EXPECT_TRUE (Settings::hardwareInputChangeMatters ("", { { "wasapiSystem", "mic" } }, "mic"));
    EXPECT_TRUE (Settings::hardwareInputChangeMatters ("old", {}, "mic"));
    EXPECT_FALSE (Settings::hardwareInputChangeMatters ("mic", {}, "mic"));
    EXPECT_FALSE (Settings::hardwareInputChangeMatters ("old", {}, ""));
}

TEST (SettingsDrivers, TheTableAnswersPerSide)
{
    using Side = DriverInfo::Side;
    EXPECT_TRUE (driverSupportedOn ("auto", Side::source, "mac"));
    EXPECT_FALSE (driverSupportedOn ("asio", Side::output, "mac"));
    EXPECT_TRUE (driverSupportedOn ("coreAudio", Side::source, "mac"));
    EXPECT_TRUE (driverSupportedOn ("alsa", Side::output, "linux"));
    // The lookup goes by name and side together. wasapi serves as an output driver in the tests
    // below but is no source, so nothing is found here.
    EXPECT_EQ (findDriverInfo ("wasapi", Side::source), nullptr);
    EXPECT_EQ (juceTypeName ("coreAudio", false), "CoreAudio");
    // The second argument selects the exclusive mode, which has a type name of its own.
    EXPECT_EQ (juceTypeName ("wasapi", true), "Windows Audio (Exclusive Mode)");
    EXPECT_EQ (outputDriverPlatform ("pipewire"), "linux");
    EXPECT_EQ (platformLabel ("beos"), "");
}

// Builds a row with just these members set. The others keep their defaults, so a test has to add a
// problem or a type itself.
Settings::Row makeRow (const char* id, const char* driver, const char* device = "")
{
    Settings::Row r;
    r.id = id;
    r.driver = driver;
    r.deviceId = device;
    return r;
}

TEST (SettingsValidity, RolesDeviceTypesAndTheOutputTupleKey)
{
    auto s = Settings::fresh();
    // One row for each way to a role: the id sys outweighs the coreAudio driver, the wasapiSystem
    // driver makes the unknown id x a system source, auto leaves the role open as "any", and an
    // unknown driver gives an empty role.
    s.inputs = { makeRow ("sys", "coreAudio"), makeRow ("x", "wasapiSystem"), makeRow ("y", "auto"),
                 makeRow ("z", "nonsense") };
    s.inputs[3].problem = "bad";
    s.outputs = { makeRow ("out", "coreAudio", "dev-1") };
    auto v = Settings::validity (s);
    juce::StringArray roles;
    for (const auto& row : *v["inputs"].getArray())
        roles.add (row["role"].toString());
    EXPECT_EQ (roles.joinIntoString (","), "system,system,any,");
    EXPECT_EQ (v["inputs"][3]["invalidReason"].toString(), "bad");
    EXPECT_EQ (v["outputs"][0]["sinkType"].toString(), "CoreAudio");
    EXPECT_EQ (v["outputs"][0]["sinkId"].toString(), "dev-1");
    // With a single output the key is the type and the id with a bar between them, the same form
    // under which the matrices are stored.
    EXPECT_EQ (v["outputTupleKey"].toString(), "CoreAudio|dev-1");

    // A row with a problem does not count; no valid output gives the empty key, stored as "|".
    s.outputs[0].problem = "no";
    EXPECT_EQ (Settings::validity (s)["outputTupleKey"].toString(), "");

    // Several outputs: "+" before each part, "%" and "+" escaped inside the parts.
    s.outputs = { makeRow ("out", "alsa", "a+b"), makeRow ("out", "pipewire", "50%") };
    s.outputs[1].juceType = "PipeWire+";
    // Traced through: "a+b" becomes a%2Bb, "PipeWire+" becomes PipeWire%2B and "50%" becomes
    // 50%25. After that a bare plus can only start a part. The type set on the second row is used
    // in place of the name its driver would give.
    EXPECT_EQ (Settings::validity (s)["outputTupleKey"].toString(), "+ALSA|a%2Bb+PipeWire%2B|50%25");
}

TEST (SettingsValidity, SourceDevicesFollowTheirMode)
{
    const auto mac = makeRow ("out", "coreAudio", "spk");
    const auto tap = makeRow ("sys", "macTap");
    // The arguments are the source row, the output row or null, the chosen device and the default
    // output device. An empty answer means that the choice is accepted.
    EXPECT_EQ (Settings::checkSourceDevice (tap, &mac, "mic", ""), "This source has no device to choose.");
    EXPECT_EQ (Settings::checkSourceDevice (tap, &mac, "", ""), "");
    // The same auto driver resolves by role and output: with a Core Audio output the system source
    // has no device, while the hardware input has its own.
    EXPECT_EQ (Settings::sourceDeviceModeFor (makeRow ("sys", "auto"), &mac), SourceDeviceMode::none);
    EXPECT_EQ (Settings::sourceDeviceModeFor (makeRow ("hw", "auto"), &mac), SourceDeviceMode::own);
    EXPECT_EQ (Settings::sourceDeviceModeFor (makeRow ("hw", "coreAudio"), &mac), SourceDeviceMode::own);

    const auto wasapi = makeRow ("out", "wasapi", "spk");
    const auto apo = makeRow ("sys", "apoInsert");
    // With a WASAPI output the auto system source follows the output device, in contrast to the
    // Core Audio case above.
    EXPECT_EQ (Settings::sourceDeviceModeFor (makeRow ("sys", "auto"), &wasapi), SourceDeviceMode::output);
    EXPECT_EQ (Settings::checkSourceDevice (apo, &wasapi, "spk", ""), "");
    EXPECT_EQ (Settings::checkSourceDevice (apo, &wasapi, "other", ""),
               "APO insert uses the output device. Choose it as the output, or switch this source to Capture device.");
    const auto wasapiDefault = makeRow ("out", "wasapi");
    // The output row names no device here, so the default output device given last takes its place
    // in the comparison.
    EXPECT_EQ (Settings::checkSourceDevice (apo, &wasapiDefault, "spk", "spk"), "");
    // Without an output row there is nothing to follow: an empty choice passes and a named device
    // is refused.
    EXPECT_EQ (Settings::checkSourceDevice (apo, nullptr, "", ""), "");
    EXPECT_NE (Settings::checkSourceDevice (apo, nullptr, "x", ""), "");

    EXPECT_TRUE (isSourceDriver ("auto"));
    EXPECT_TRUE (isSourceDriver ("macTap"));
    EXPECT_TRUE (isSourceDriver ("coreAudio"));
    // wasapi is a known driver but for outputs alone, so it gets the same answer as a name that
    // does not exist.
    EXPECT_FALSE (isSourceDriver ("wasapi"));
    EXPECT_FALSE (isSourceDriver ("nope"));
}
} // namespace

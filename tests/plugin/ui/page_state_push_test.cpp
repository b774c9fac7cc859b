// The page's state record: which groups a push carries (forced, unforced, after one
// change), what a processor without a calibration or knob client reports, the latency
// option labels and the height hints of channel names.

#include "page_host_test_support.h"

#include "plugin/ui/page_state_groups.h"
#include "plugin/ui/page_settings.h"
#include "plugin/ui/page_state_push.h"

#include <cstdlib>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;

// The page receives each push as a call guarded by this test, so a page that has not defined
// onState evaluates it without effect. The text must match what makeScript emits character for
// character, because recordOf both checks it and cuts it off.
constexpr const char* statePrefix = "if(window.nativeBridge&&window.nativeBridge.onState)window.nativeBridge.onState(";

/** The record a push script carries; void for an empty script. */
juce::var recordOf (const juce::String& script)
{
    // An empty script is a valid answer meaning there is nothing to send, so it skips the format
    // checks below, and fieldsOf then yields an empty list.
    if (script.isEmpty())
        return {};
    EXPECT_TRUE (script.startsWith (statePrefix)) << script;
    EXPECT_TRUE (script.endsWith (")"));
    // With the prefix gone, only the bracket that closes the call follows the JSON:
    // {"volume":0.5}) becomes {"volume":0.5}.
    return juce::JSON::parse (script.fromFirstOccurrenceOf (statePrefix, false, false).dropLastCharacters (1));
}

// Names come back in the order the record holds them, so comparing the result with a StringArray
// checks the order as well as the set. Anything that is not an object gives an empty list.
juce::StringArray fieldsOf (const juce::var& record)
{
    juce::StringArray names;
    if (const auto* object = record.getDynamicObject())
        for (const auto& property : object->getProperties())
            names.add (property.name.toString());
    return names;
}

// Each test starts with a plain processor whose GPU verdict is already published and a push object
// that has already sent one forced record. Tests of unforced pushes therefore measure changes
// against that earlier record, not against a blank state.
class PageStatePushTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // No OpenCL: the GPU probe answers at once, and the engine group stays as it is.
        setenv ("REZOVERIZO_OPENCL_LIBRARY", "librezoverizo-no-opencl.so", 1);
    }

    void SetUp() override
    {
        processor = makeProcessor (ChannelVariant::plain);
        runOnMessageThread ([this] { push = std::make_unique<PageStatePush> (*processor); });
        // The first push asks for the GPU probe; its verdict changes the engine group once.
        makeScript (true);
        // A verdict arriving later could change the engine group between two unforced pushes, and
        // the tests that expect an empty second script would fail at random. A timeout here is
        // fatal, so the test body does not run.
        ASSERT_TRUE (waitUntil ([this] { return processor->core().engineModes.gpuCapability->isPublished(); }));
        flushMessages();
    }

    void TearDown() override
    {
        // The push object was built on the processor, so it goes first, and on the message thread
        // where it was created and used.
        runOnMessageThread ([this] { push.reset(); });
        processor.reset();
    }

    // The script is written through a reference to a local, which relies on runOnMessageThread
    // returning only after the lambda has run.
    juce::String makeScript (bool force)
    {
        juce::String script;
        runOnMessageThread ([&] { script = push->makeScript (force); });
        return script;
    }

    ProcessorPtr processor;
    std::unique_ptr<PageStatePush> push;
};

TEST_F (PageStatePushTest, AForcedPushCarriesEveryGroupWithTheBuildInformation)
{
    const auto record = recordOf (makeScript (true));
    const auto fields = fieldsOf (record);
    for (const auto* name : { "configLoaded", "volume", "calibrationResolveFailureName", "authState", "authEmail", "userEQ",
                              "meterInputNames", "meterOutputSolo", "gpuResolved", "latencyOptions", "missCount",
                              "engineDiagnostics", "snapshots", "routingText", "routingTitle", "buildInfo", "appVersion",
                              "installerVersionPlatform", "installerVersionUrl", "downloadPageUrl", "hostId", "isAAX" })
        EXPECT_TRUE (fields.contains (name)) << name;

    const auto buildInfo = record["buildInfo"].toString();
    EXPECT_TRUE (buildInfo.startsWith ("Version 1.0.0345\nBuilt ")) << buildInfo;
    const auto built = buildInfo.fromFirstOccurrenceOf ("\nBuilt ", false, false);
    // Only the shape is checked, since the time differs from build to build: 4+1+2+1+2 characters
    // of date, a space and 2+1+2+1+2 of time make 19, which puts the space at index 10 and the
    // first colon at 13.
    EXPECT_EQ (built.length(), 19) << built;
    EXPECT_TRUE (built.containsOnly ("0123456789-: ") && built[4] == '-' && built[10] == ' ' && built[13] == ':') << built;
    EXPECT_EQ (record["appVersion"].toString(), "1.0.0345");
    EXPECT_EQ (record["installerVersionPlatform"].toString(), "linux");
    EXPECT_EQ (record["hostId"].toString(), "");
    EXPECT_FALSE (static_cast<bool> (record["isAAX"]));

    EXPECT_FALSE (static_cast<bool> (record["configLoaded"]));
    EXPECT_EQ (record["routingText"].toString(), "Load a configuration file to see routing information");
    EXPECT_EQ (record["routingTitle"].toString(), "Active Routes");
    EXPECT_EQ (record["engineActive"].toString(), "cpu");
    // A missing member and an explicit null both count as having no diagnostics.
    EXPECT_TRUE (record["engineDiagnostics"].isVoid() || record["engineDiagnostics"].isUndefined()
                 || juce::JSON::toString (record["engineDiagnostics"]) == "null");
    EXPECT_EQ (record["authState"].toString(), "none");
}

// The variables change after the push object was built, so the addresses must be read again for a
// push. A null entry means the variable is unset. A plain http or javascript scheme, a space in
// the address and a scheme with no host each fall back to the default.
TEST_F (PageStatePushTest, TheReleaseAddressesAreSettingsThatMustBeHttps)
{
    struct Case
    {
        const char* installer;
        const char* download;
        const char* expectedInstaller;
        const char* expectedDownload;
    };
    const Case cases[] = {
        { nullptr, nullptr, "https://www.rezoverizo.com/installer-version.json", "https://www.rezoverizo.com/download" },
        { "https://updates.example.test/v.json", "https://example.test/get", "https://updates.example.test/v.json", "https://example.test/get" },
        { "http://updates.example.test/v.json", "javascript:alert(1)", "https://www.rezoverizo.com/installer-version.json", "https://www.rezoverizo.com/download" },
        { "https://a.test/x y", "https://", "https://www.rezoverizo.com/installer-version.json", "https://www.rezoverizo.com/download" },
    };
    for (const auto& c : cases)
    {
        for (const auto& [variable, value] : { std::pair { PageSettings::installerVersionVariable, c.installer },
                                               std::pair { PageSettings::downloadPageVariable, c.download } })
        {
            if (value == nullptr)
                unsetenv (variable);
            else
                setenv (variable, value, 1);
        }
        const auto record = recordOf (makeScript (true));
        EXPECT_EQ (record["installerVersionUrl"].toString(), c.expectedInstaller) << (c.installer ? c.installer : "unset");
        EXPECT_EQ (record["downloadPageUrl"].toString(), c.expectedDownload) << (c.download ? c.download : "unset");
    }
    // The environment belongs to the whole process, so later tests would otherwise see the last
    // case's values.
    unsetenv (PageSettings::installerVersionVariable);
    unsetenv (PageSettings::downloadPageVariable);
}

TEST_F (PageStatePushTest, UnforcedPushesSendOnlyWhatChanged)
{
    // This push may still carry groups that changed since SetUp, so only the absence of the build
    // is checked. It also sets the baseline for the empty script expected next.
    const auto first = recordOf (makeScript (false));
    EXPECT_FALSE (fieldsOf (first).contains ("buildInfo")) << "an unforced push never carries the build";
    EXPECT_EQ (makeScript (false), "") << "nothing changed: nothing is evaluated";

    auto& volume = *processor->core().hostParams.volumeParam;
    // The host-side setter takes a normalised value, hence the conversion of the plain 0.5.
    volume.setValueNotifyingHost (volume.convertTo0to1 (0.5f));
    const auto record = recordOf (makeScript (false));
    // One changed value resends its whole group, in this order, and no other group. A field added
    // to the group or moved within it has to be changed here too.
    EXPECT_EQ (fieldsOf (record), juce::StringArray ({ "configLoaded", "configFileName", "configFilePath", "volume", "bypass",
                                                       "gainLimit", "dim", "dimAmountDb", "mute", "knob", "linkedSync",
                                                       "zoom", "autoBypassRendering", "showExtraChannels", "spectrumSource",
                                                       "meterFullscreen", "hostSampleRate",
                                                       "calibrationResolveFailureName" }));
    EXPECT_NEAR (static_cast<double> (record["volume"]), 0.5, 1e-6);
    EXPECT_EQ (makeScript (false), "");
}

TEST_F (PageStatePushTest, AForcedPushAfterUnforcedOnesSendsEverythingAgain)
{
    makeScript (false);
    // Proves that nothing is pending, so the full record that follows can only come from the force
    // flag.
    ASSERT_EQ (makeScript (false), "");
    const auto fields = fieldsOf (recordOf (makeScript (true)));
    EXPECT_TRUE (fields.contains ("volume") && fields.contains ("routingText") && fields.contains ("buildInfo"));
}

TEST_F (PageStatePushTest, WithoutAKnobClientTheKnobBlockIsThatOfAHelperThatIsNotRunning)
{
    const auto knob = recordOf (makeScript (true))["knob"];
    EXPECT_EQ (fieldsOf (knob), juce::StringArray ({ "helperStartOffer", "helperStartEnabled", "status", "kind", "firmware",
                                                     "firmwareState", "firmwarePercent", "registered", "target", "followed",
                                                     "pairOffer", "pairOfferShort", "canPairRadio", "pairing", "os" }))
        << "no knob list was received, so there is no knobs member";
    EXPECT_EQ (knob["status"].toString(), "Velko helper not running");
    EXPECT_EQ (knob["kind"].toString(), "none");
    EXPECT_EQ (knob["os"].toString(), "linux");
    // A missing member also converts to false, so isBool is what proves that the field was sent.
    // The string checks below use isString for the same reason.
    for (const auto* name : { "helperStartOffer", "helperStartEnabled", "registered", "target", "followed", "canPairRadio" })
        EXPECT_TRUE (knob[name].isBool() && ! static_cast<bool> (knob[name])) << name;
    for (const auto* name : { "firmware", "pairOffer", "pairOfferShort" })
        EXPECT_TRUE (knob[name].isString() && knob[name].toString().isEmpty()) << name;
    EXPECT_EQ (static_cast<int> (knob["firmwareState"]), 0);
    EXPECT_EQ (static_cast<int> (knob["firmwarePercent"]), 0);

    const auto pairing = knob["pairing"];
    EXPECT_EQ (fieldsOf (pairing), juce::StringArray ({ "state", "message", "mark", "dots", "keepCode", "cancel", "open", "btTrigger" }));
    EXPECT_EQ (pairing["state"].toString(), "idle");
    EXPECT_EQ (pairing["message"].toString(), "");
    EXPECT_EQ (pairing["mark"].toString(), "");
    for (const auto* name : { "dots", "keepCode", "cancel", "open" })
        EXPECT_TRUE (pairing[name].isBool() && ! static_cast<bool> (pairing[name])) << name;
    // The one flag of the pairing block that is true while idle.
    EXPECT_TRUE (pairing["btTrigger"].isBool() && static_cast<bool> (pairing["btTrigger"]));
}

TEST (LatencyOptionLabels, BlocksWithTheirTimeWhenTheRateIsKnown)
{
    struct Case
    {
        int q;
        int block;
        double rate;
        const char* text;
        double ms;
    };
    // The time is q * block / rate: 1 * 512 / 48000 s is 10.667 ms, shown as 10.7. A zero block
    // size, or a rate of zero or NaN, leaves the bare block count and 0 ms, and a q of zero or
    // below reads "Off".
    for (const auto& c : { Case { 0, 512, 48000.0, "Off", 0.0 }, Case { 1, 512, 48000.0, "10.7 ms (1 block)", 10.666666666666666 },
                           Case { 2, 512, 48000.0, "21.3 ms (2 blocks)", 21.333333333333332 },
                           Case { 4, 512, 0.0, "4 blocks", 0.0 }, Case { 1, 0, 48000.0, "1 block", 0.0 },
                           Case { 3, 256, std::numeric_limits<double>::quiet_NaN(), "3 blocks", 0.0 },
                           Case { -1, 512, 48000.0, "Off", 0.0 } })
    {
        EXPECT_EQ (PageStateGroups::latencyOptionText (c.q, c.block, c.rate), c.text) << c.q;
        // A NaN result would fail this comparison, so an unusable rate has to give a real zero.
        EXPECT_NEAR (PageStateGroups::latencyOptionMs (c.q, c.block, c.rate), c.ms, 1e-9) << c.q;
    }
}

TEST (ChannelHeightHints, NamesOfHeightLoudspeakersIgnoringCase)
{
    // The hint may come from a word within a longer name, as in "Height R", or from a short form
    // such as "TML" or "VHL". Plain positions such as "Left" or "Rear" must not match.
    for (const auto& [name, height] : std::vector<std::pair<const char*, bool>> {
             { "Top Front Left", true }, { "TML", true }, { "Left", false }, { "Height R", true }, { "overhead", true },
             { "LFE", false }, { "Centre", false }, { "VHL", true }, { "Rear", false } })
        EXPECT_EQ (PageStateGroups::isHeightChannelName (name), height) << name;
}
} // namespace

// The page's start of live localization: the slot plan, the request values, the start
// marker's wait, the re-anchoring of the taus, the delay budget, the loopback guard and the
// run's start, against the recording localizer and loopback engine.

#include "faked_session_controller.h"
#include "wizard/session_files/session_files.h"
#include "wizard/clock/session_timing.h"

#include <cmath>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;
using Wizard::LiveLocateRun;
using Wizard::WebWizardController;
using Probe = ControllerProbe;

class LiveLocateStartTest : public FakedSessionController
{
protected:
    LiveLocateStartTest() { devices.sampleRate = 48000.0; }

    // The start and the ticks run the controller's timer by hand: its real ticks are stopped
    // in the same message-thread turn that started them.
    void start (const juce::var& request)
    {
        onController ([&] (WebWizardController& c) {
            Probe::startLocalization (c, request);
            c.stopTimer();
        });
    }

    void tick (int count = 1)
    {
        onController ([count] (WebWizardController& c) {
            for (int i = 0; i < count; ++i)
            {
                c.timerCallback();
                c.stopTimer();
            }
        });
    }

    void start (const char* json) { start (juce::JSON::parse (json)); }

    const std::vector<Wizard::LocalizationController::StartParams>& started() const { return parts.localization->started; }

    /** Four speakers in the plane on channels 0..3 with the given taus (s). */
    static juce::var fourSpeakers (std::vector<double> taus)
    {
        juce::Array<juce::var> speakers;
        const double positions[4][2] = { { -1.5, 2.5 }, { 1.5, 2.5 }, { -1.8, -1.5 }, { 1.8, -1.5 } };
        for (int k = 0; k < 4; ++k)
        {
            auto* s = new juce::DynamicObject();
            s->setProperty ("ch", k);
            s->setProperty ("x", positions[k][0]);
            s->setProperty ("y", positions[k][1]);
            s->setProperty ("z", 1.0);
            if (k < static_cast<int> (taus.size()))
                s->setProperty ("tau", taus[static_cast<std::size_t> (k)]);
            speakers.add (juce::var (s));
        }
        auto* request = new juce::DynamicObject();
        request->setProperty ("speakers", speakers);
        request->setProperty ("dim", 2);
        return juce::var (request);
    }

    void addGeoRow (int channel, juce::var ping)
    {
        onController ([&] (WebWizardController& c) {
            auto* row = new juce::DynamicObject();
            row->setProperty ("parkedChannel", channel);
            if (! ping.isVoid())
                row->setProperty ("loopback_ping_samples", ping);
            Probe::sessionFiles (c).geoArrivals.add (juce::var (row));
        });
    }

    juce::String currentKey()
    {
        juce::String key;
        onController ([&] (WebWizardController&) { key = devices.timingEpochKey(); });
        return key;
    }
};

TEST_F (LiveLocateStartTest, TheSlotPlanSkipsBadAndTakenChannelsOnACopyOfTheRequest)
{
    struct Case
    {
        const char* name;
        const char* request;
        std::vector<int> channels;
        std::vector<const char*> warnings;
    };
    const Case cases[] = {
        { "duplicate, out of range and missing",
          R"({"dim": 0, "speakers": [{"ch": 3}, {"ch": 3}, {"ch": 70}, {}]})",
          { 3 },
          { "startLocalization: skipping output channel 3 (already taken by the speaker in slot 0) -- it cannot take a localisation slot",
            "startLocalization: skipping output channel 70 (outside 0..63) -- it cannot take a localisation slot",
            "startLocalization: skipping output channel -1 (outside 0..63) -- it cannot take a localisation slot" } },
        { "nothing to skip", R"({"dim": 0, "speakers": [{"ch": 5}, {"ch": 2}, {"ch": 9}]})", { 5, 2, 9 }, {} },
        { "a negative channel", R"({"dim": 0, "speakers": [{"ch": -4}, {"ch": 63}]})", { 63 },
          { "startLocalization: skipping output channel -4 (outside 0..63) -- it cannot take a localisation slot" } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        parts.localization->started.clear();
        const int skipsBefore = linesStartingWith ("startLocalization: skipping output channel ");
        const auto request = juce::JSON::parse (c.request);
        const auto pageSpeakers = request["speakers"].getArray()->size();
        start (request);
        ASSERT_EQ (started().size(), 1u);
        EXPECT_EQ (std::vector<int> (started()[0].outputChannels.begin(), started()[0].outputChannels.end()), c.channels);
        EXPECT_EQ (linesStartingWith ("startLocalization: skipping output channel ") - skipsBefore, static_cast<int> (c.warnings.size()));
        for (const auto* warning : c.warnings)
            EXPECT_TRUE (logLines().contains (warning)) << warning;
        EXPECT_EQ (request["speakers"].getArray()->size(), pageSpeakers) << "the page's request is not changed";
        onController ([] (WebWizardController& controller) { Probe::resetLiveLocateState (controller); });
    }
}

TEST_F (LiveLocateStartTest, RequestValuesFollowTheirDefaultsTheMaskAndTheWholeTauRule)
{
    struct Case
    {
        const char* name;
        const char* request;
        std::vector<double> taus;
        std::vector<double> refPeaks; // NaN: none for that slot; empty: emptied
        bool maskWarning;
    };
    const double none = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        { "the mask band keeps the peaks",
          R"({"dim": 0, "band": [500, 8000], "speakers": [{"ch": 0, "ref_peak": 0.5, "tau": 0.0012}, {"ch": 1, "ref_peak": 0, "tau": 0.0015}, {"ch": 2, "ref_peak": -1, "tau": 0.002}]})",
          { 0.0012, 0.0015, 0.002 }, { 0.5, none, none }, false },
        { "another band empties them",
          R"({"dim": 0, "band": [400, 8000], "speakers": [{"ch": 0, "ref_peak": 0.5}]})", {}, {}, true },
        { "a one-element band is ignored",
          R"({"dim": 0, "band": [400], "speakers": [{"ch": 0, "ref_peak": 0.5}]})", {}, { 0.5 }, false },
        { "one tau missing drops them all",
          R"({"dim": 0, "speakers": [{"ch": 0, "tau": 0.0012}, {"ch": 1, "tau": 0.0015}, {"ch": 2}]})", {}, { none, none, none }, false },
        { "an integer 0 tau counts",
          R"({"dim": 0, "speakers": [{"ch": 0, "tau": 0}, {"ch": 1, "tau": 0.0015}]})", { 0.0, 0.0015 }, { none, none }, false },
    };
    const juce::String maskLine = "startLocalization: live band differs from the MLP reference mask; gain law inert (payload band 400.0-8000.0 Hz vs mask 500.0-8000.0 Hz)";
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        parts.localization->started.clear();
        const int warnedBefore = linesStartingWith (maskLine);
        start (c.request);
        ASSERT_EQ (started().size(), 1u);
        const auto& params = started()[0];
        EXPECT_EQ (params.taus, c.taus);
        ASSERT_EQ (params.refPeaks.size(), c.refPeaks.size());
        for (std::size_t k = 0; k < c.refPeaks.size(); ++k)
            EXPECT_TRUE (std::isnan (c.refPeaks[k]) ? std::isnan (params.refPeaks[k]) : params.refPeaks[k] == c.refPeaks[k]) << k;
        EXPECT_EQ (linesStartingWith (maskLine) - warnedBefore, c.maskWarning ? 1 : 0);
        EXPECT_EQ (params.micChannel, 0);
        EXPECT_EQ (params.dims, 0);
        EXPECT_NEAR (params.amplitude, 0.1f * 0.354f, 1e-7f) << "the page's headroom times the probe level";
        onController ([] (WebWizardController& controller) { Probe::resetLiveLocateState (controller); });
    }
}

TEST_F (LiveLocateStartTest, AStartWaitsForItsMarkerAndAnotherStartIsIgnoredMeanwhile)
{
    useLoopbackOnSplitRig();
    for (int k = 0; k < 3; ++k)
        addGeoRow (k, 400.0 + k);
    parts.loopback->windowSeconds = 0.3;
    start (R"({"speakers": [{"ch": 0}, {"ch": 1}, {"ch": 2}]})");
    EXPECT_TRUE (liveLocateRun().liveLocalizationActive);
    EXPECT_EQ (parts.loopback->pingsArmed, 1);
    EXPECT_EQ (linesStartingWith ("startLocalization: loopback rig - emitting one timing marker at 0 to anchor this run's taus, if the payload turns out to carry a complete tau vector (3 of 3 speakers carry their own park-time row ping; the rest have no reference at all); waiting up to 19 ticks (0.63 s) for its ping."), 1);

    start (R"({"speakers": [{"ch": 4}, {"ch": 5}, {"ch": 6}]})");
    EXPECT_EQ (linesStartingWith ("startLocalization: ignored - a start request is already waiting for its loopback anchor marker."), 1);
    EXPECT_TRUE (started().empty());

    tick (18);
    EXPECT_TRUE (liveLocateRun().liveLocalizationActive);
    EXPECT_TRUE (started().empty());
    tick();
    EXPECT_EQ (linesStartingWith ("startLocalization: the start marker's capture window did not fill in 19 ticks - no loopback start anchor for this run."), 1);
    ASSERT_EQ (started().size(), 1u) << "the waiting request is started once, the ignored one never";
    EXPECT_EQ (started()[0].outputChannels[0], 0);
    EXPECT_FALSE (liveLocateRun().startMarkerPhaseDone) << "the run's start closes the anchor cycle";
    EXPECT_EQ (parts.loopback->pingsArmed, 1);
}

TEST_F (LiveLocateStartTest, AReturnedMarkerReanchorsEveryTauOrNone)
{
    // Three slots; the rows of channels 0 and 1 carry their own pings, channel 2's none.
    struct Case
    {
        const char* name;
        bool sessionReference;
        bool reanchored;
    };
    const Case cases[] = { { "no session reference", false, false }, { "session reference L", true, true } };
    const double fs = 48000.0, pingStart = 1000.0, latency = 700.0;
    const std::vector<double> taus { 0.001, 0.002, 0.003 };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        parts.localization->started.clear();
        onController ([&] (WebWizardController& controller) {
            Probe::sessionFiles (controller).geoArrivals.clear();
            Probe::resetLiveLocateState (controller);
        });
        useLoopbackOnSplitRig();
        addGeoRow (0, 400.0);
        addGeoRow (1, 500.0);
        addGeoRow (2, juce::var());
        if (c.sessionReference)
            onController ([&] (WebWizardController&) { parts.loopback->addLatencySample (latency); });
        auto& run = liveLocateRun();
        onController ([&] (WebWizardController&) {
            run.startMarkerPhaseDone = true; // the re-entry after the marker came back
            run.pingStartValid = true;
            run.pingStart = pingStart;
        });
        auto request = juce::JSON::parse (R"({"dim": 1, "speakers": [{"ch": 0, "tau": 0.001}, {"ch": 1, "tau": 0.002}, {"ch": 2, "tau": 0.003}]})");
        request.getDynamicObject()->setProperty ("tau_epoch_key", currentKey());
        start (request);
        ASSERT_EQ (started().size(), 1u);
        const auto& got = started()[0].taus;
        ASSERT_EQ (got.size(), 3u);
        if (c.reanchored)
        {
            EXPECT_DOUBLE_EQ (got[0], taus[0] + (pingStart - 400.0) / fs);
            EXPECT_DOUBLE_EQ (got[1], taus[1] + (pingStart - 500.0) / fs);
            EXPECT_DOUBLE_EQ (got[2], taus[2] + (pingStart - latency) / fs) << "the session reference stands in for the missing ping";
            EXPECT_TRUE (parts.localization->loopbackAnchorArmed.load());
            EXPECT_EQ (parts.localization->loopbackRowPings.load(), 2);
        }
        else
        {
            EXPECT_EQ (got, taus);
            EXPECT_TRUE (logLines().contains ("startLocalization: the loopback marker returned (ping_start 1000.0 samples) but the taus were NOT re-anchored - 2 of 3 speakers carry their own row ping and there is no session-wide reference for the rest, so part of the vector would be on this stream and part on an older one. The solve differences the taus, so a partial re-anchor is not a timeline: the run starts exactly as it does today."));
            EXPECT_FALSE (parts.localization->loopbackAnchorArmed.load());
        }
    }
}

TEST_F (LiveLocateStartTest, TheDelayBudgetScalesTheCyclicPeriodAndRefusesWhatNoPeriodCarries)
{
    // Cyclic with current taus, four slots at 48 kHz: the chain delay is the flight bound
    // ((mic range + 1 m) / 343) plus 1.5 ms and one sample; the usable slots of L = 16384,
    // 32768 and 65536 are 76.81, 153.60 and 307.21 ms.
    struct Case
    {
        double micRangeM;
        int order; // 0: refused
        int weakTicks;
    };
    const Case cases[] = { { 20.0, 14, 60 }, { 40.0, 15, 80 }, { 80.0, 16, 121 }, { 120.0, 0, 60 } };
    devices.currentDevice = true;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.micRangeM);
        parts.localization->started.clear();
        const auto scaledBefore = events ("onLocalizationPeriodScaled").size();
        auto request = fourSpeakers ({ 0.001, 0.002, 0.003, 0.004 });
        request.getDynamicObject()->setProperty ("tau_epoch_key", currentKey());
        request.getDynamicObject()->setProperty ("mic_range_max_m", c.micRangeM);
        start (request);
        if (c.order == 0)
        {
            EXPECT_TRUE (started().empty());
            const auto refused = events ("onLocalizationRefused");
            ASSERT_EQ (refused.size(), 1u);
            const auto& payload = refused[0];
            EXPECT_EQ (payload["reason"], juce::var ("delay_budget"));
            EXPECT_NEAR (static_cast<double> (payload["budget_ms"]), (121.0 / 343.0 + 0.0015 + 1.0 / 48000.0) * 1000.0, 1e-9);
            EXPECT_NEAR (static_cast<double> (payload["window_ms"]), 14746.0 / 48.0, 1e-9);
            EXPECT_EQ (payload["scheme"], juce::var ("cyclic"));
            EXPECT_FALSE (static_cast<bool> (payload["stale"]));
            EXPECT_FALSE (static_cast<bool> (payload["fixable_by_repark"]));
            EXPECT_FALSE (static_cast<bool> (payload["suggest_zc"]));
            EXPECT_EQ (static_cast<int> (payload["period_order"]), 16);
            EXPECT_TRUE (static_cast<bool> (payload["period_max"]));
            EXPECT_EQ (linesStartingWith (juce::String::fromUTF8 ("startLocalization: refusing \xe2\x80\x94 delay budget 354.29 ms exceeds the 307.21 ms usable slot (scheme=cyclic, tau epoch=current (compensated), K=4, L=65536 (x4; tried 16384/32768/65536: usable 76.81/153.60/307.21 ms), stride=16384, sr=48000 Hz, zc budget ")),
                       1);
            continue;
        }
        ASSERT_EQ (started().size(), 1u);
        EXPECT_EQ (started()[0].periodOrder, c.order);
        EXPECT_TRUE (started()[0].tauCurrent);
        EXPECT_FALSE (started()[0].delayVerified);
        EXPECT_EQ (liveLocateRun().weakTickLimit, c.weakTicks);
        const auto scaled = events ("onLocalizationPeriodScaled");
        EXPECT_EQ (scaled.size() - scaledBefore, c.order > 14 ? 1u : 0u);
        if (c.order == 15)
        {
            EXPECT_EQ (static_cast<int> (scaled.back()["order"]), 15);
            EXPECT_EQ (static_cast<int> (scaled.back()["factor"]), 2);
            EXPECT_NEAR (static_cast<double> (scaled.back()["period_ms"]), 682.6666666666666, 1e-9);
            EXPECT_NEAR (static_cast<double> (scaled.back()["first_fix_s"]), 1.4826666666666666, 1e-9);
        }
        onController ([] (WebWizardController& controller) { Probe::resetLiveLocateState (controller); });
    }
}

TEST_F (LiveLocateStartTest, StaleTausFallBackToZadoffChuInsteadOfBeingRefused)
{
    devices.currentDevice = true;
    struct Case
    {
        const char* name;
        const char* scheme;
        double tauMax;
        bool fallback;
    };
    // Stale taus (no epoch key): the cyclic budget is tau max plus the flight bound against
    // a 76.81 ms slot; Zadoff-Chu's whole period has 307.21 ms.
    const Case cases[] = { { "stale cyclic that fits zc", "cyclic", 0.1, true }, { "stale zc", "zc", 0.5, false } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        parts.localization->started.clear();
        const auto fallbacksBefore = events ("onLocalizationSchemeFallback").size();
        auto request = fourSpeakers ({ 0.001, 0.002, 0.003, c.tauMax });
        request.getDynamicObject()->setProperty ("scheme", c.scheme);
        request.getDynamicObject()->setProperty ("mic_range_max_m", 2.0);
        start (request);
        ASSERT_EQ (started().size(), 1u) << "never refused";
        EXPECT_TRUE (started()[0].zadoffChu);
        EXPECT_EQ (started()[0].periodOrder, 14);
        EXPECT_FALSE (started()[0].delayVerified);
        const auto fallbacks = events ("onLocalizationSchemeFallback");
        ASSERT_EQ (fallbacks.size() - fallbacksBefore, c.fallback ? 1u : 0u);
        if (c.fallback)
            EXPECT_EQ (juce::JSON::toString (fallbacks.back(), true), R"({"from": "cyclic", "to": "zc"})");
        EXPECT_GE (linesStartingWith ("startLocalization: this run is Zadoff-Chu with stale tau magnitudes"), 1);
        EXPECT_TRUE (events ("onLocalizationRefused").empty());
        onController ([] (WebWizardController& controller) { Probe::resetLiveLocateState (controller); });
    }
}

TEST_F (LiveLocateStartTest, TooFewSpeakersStopOrRefuseOnTheEpoch)
{
    // Three speakers in three dimensions: enough in absolute mode, one short for TDOA.
    struct Case
    {
        const char* name;
        bool split;
        const char* event;
        const char* payload;
    };
    const Case cases[] = {
        { "TDOA", false, "onLocalizationStopped", nullptr },
        { "absolute not granted on a split rig", true, "onLocalizationRefused", R"({"reason": "epoch", "aligned": false, "aligned_reason": "no_fit"})" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        parts.localization->started.clear();
        onController ([&] (WebWizardController&) {
            state.deviceSelection.split = c.split;
            state.deviceSelection.inputDeviceName = "Mic";
            state.deviceSelection.outputDeviceName = c.split ? "Speakers" : "Mic";
        });
        const auto before = events (c.event).size();
        auto request = juce::JSON::parse (R"({"dim": 3, "speakers": [{"ch": 0, "tau": 0.001}, {"ch": 1, "tau": 0.002}, {"ch": 2, "tau": 0.003}]})");
        if (c.split)
        {
            request.getDynamicObject()->setProperty ("absolute", true);
            request.getDynamicObject()->setProperty ("epoch_key", currentKey());
        }
        start (request);
        EXPECT_TRUE (started().empty());
        const auto sent = events (c.event);
        ASSERT_EQ (sent.size() - before, 1u);
        if (c.payload != nullptr)
            EXPECT_EQ (juce::JSON::toString (sent.back(), true), c.payload);
    }
    EXPECT_EQ (linesStartingWith ("startLocalization: 3 speakers < 4 required (TDOA); refusing"), 1);
    EXPECT_EQ (linesStartingWith (juce::String::fromUTF8 ("startLocalization: 3 speakers < 4 required (absolute requested but ineligible \xe2\x80\x94 epoch/clock mismatch); refusing")), 1);

    // Single device, matching key, complete taus: absolute is granted and three speakers do.
    parts.localization->started.clear();
    onController ([&] (WebWizardController&) { state.deviceSelection.split = false; });
    auto request = juce::JSON::parse (R"({"dim": 3, "absolute": true, "speakers": [{"ch": 0, "tau": 0.001}, {"ch": 1, "tau": 0.002}, {"ch": 2, "tau": 0.003}]})");
    request.getDynamicObject()->setProperty ("epoch_key", currentKey());
    start (request);
    ASSERT_EQ (started().size(), 1u);
    EXPECT_TRUE (started()[0].absolute);
    EXPECT_EQ (linesStartingWith ("startLocalization: split rig, absolute requested"), 1) << "only the split rig's check logs";
}

TEST_F (LiveLocateStartTest, APairsAbsoluteModeFollowsItsClockFitAndItsRowsAlignment)
{
    // Three speakers in three dimensions on a running pair: only absolute mode carries them, so a
    // refused grant shows as the epoch refusal with the reason that withheld it.
    Wizard::PairClockFit good;
    good.pointCount = 11;
    good.inputAllHardware = good.outputAllHardware = true;
    good.stepTestRan = true;
    good.referenceTimeNs = 2'000'000'000;
    good.firstStampNs = 1'000'000'000;
    good.lastStampNs = 3'000'000'000;
    good.sigmaOffsetFrames = 0.2;
    struct Case
    {
        const char* name;
        std::function<void (Wizard::PairClockFit&)> change;
        bool fit;
        int heldSteps;
        const char* unalignedReason; // a row of channel 1 not aligned, with this reason; null: all aligned
        const char* verdict;          // the live map's word in the log line
        const char* refusedFor;       // the refusal's aligned_reason; null: absolute granted
    };
    const Case cases[] = {
        { "a good fit", {}, true, 0, nullptr, "ok", nullptr },
        { "ten stamps", [] (Wizard::PairClockFit& f) { f.pointCount = 10; }, true, 0, nullptr, "few_stamps", "few_stamps" },
        { "no fit", {}, false, 0, nullptr, "no_fit", "no_fit" },
        { "an unknown spread", [] (Wizard::PairClockFit& f) { f.sigmaOffsetFrames = std::nan (""); }, true, 0, nullptr, "no_fit", "no_fit" },
        { "a step held in the window", {}, true, 1, nullptr, "steps", "steps" },
        { "a step in the fit", [] (Wizard::PairClockFit& f) { f.stepCount = 1; }, true, 0, nullptr, "steps", "steps" },
        { "no step test", [] (Wizard::PairClockFit& f) { f.stepTestRan = false; }, true, 0, nullptr, "step_test", "step_test" },
        { "host-time stamps", [] (Wizard::PairClockFit& f) { f.inputAllHardware = false; }, true, 0, nullptr, "quality", "quality" },
        { "a row on a long baseline", {}, true, 0, "long_baseline", "ok", "long_baseline" },
        { "a row with no reason", {}, true, 0, "", "ok", "no_fit" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        parts.localization->started.clear();
        clearScripts();
        auto fit = good;
        if (c.change)
            c.change (fit);
        onController ([&] (WebWizardController& controller) {
            state.deviceSelection.split = true;
            state.deviceSelection.inputDeviceName = "Mic";
            state.deviceSelection.outputDeviceName = "Speakers";
            devices.pairRunning = true;
            devices.pairFit = c.fit ? std::optional<Wizard::PairClockFit> (fit) : std::nullopt;
            devices.pairFitHeldSteps = c.heldSteps;
            auto& arrivals = Probe::sessionFiles (controller).geoArrivals;
            arrivals.clear();
            for (int channel = 0; channel < 3; ++channel)
            {
                auto* row = new juce::DynamicObject();
                row->setProperty ("parkedChannel", channel);
                const bool aligned = c.unalignedReason == nullptr || channel != 1;
                row->setProperty ("aligned_clock", aligned);
                if (! aligned && juce::String (c.unalignedReason).isNotEmpty())
                    row->setProperty ("aligned_reason", c.unalignedReason);
                arrivals.add (juce::var (row));
            }
        });
        auto request = juce::JSON::parse (R"({"dim": 3, "absolute": true, "speakers": [{"ch": 0, "tau": 0.001}, {"ch": 1, "tau": 0.002}, {"ch": 2, "tau": 0.003}]})");
        request.getDynamicObject()->setProperty ("epoch_key", currentKey());
        start (request);

        const auto rows = c.unalignedReason == nullptr ? juce::String ("all true")
                                                       : "NOT all true (" + juce::String (c.refusedFor) + ")";
        const auto expectedStart = juce::String ("startLocalization: split rig, absolute requested - two-stream pair; live map ") + c.verdict + " (sigma_row ";
        const auto expectedEnd = "used rows aligned_clock " + rows + " -> " + (c.refusedFor == nullptr ? "absolute" : "refused for absolute");
        bool logged = false;
        for (const auto& line : logLines())
            logged = logged || (line.startsWith (expectedStart) && line.endsWith (expectedEnd));
        EXPECT_TRUE (logged) << expectedStart << " ... " << expectedEnd;

        if (c.refusedFor == nullptr)
        {
            ASSERT_EQ (started().size(), 1u);
            EXPECT_TRUE (started()[0].absolute);
            EXPECT_TRUE (events ("onLocalizationRefused").empty());
        }
        else
        {
            EXPECT_TRUE (started().empty());
            const auto refused = events ("onLocalizationRefused");
            ASSERT_EQ (refused.size(), 1u);
            EXPECT_EQ (juce::JSON::toString (refused[0], true),
                       juce::String (R"({"reason": "epoch", "aligned": false, "aligned_reason": ")") + c.refusedFor + "\"}");
        }
        onController ([] (WebWizardController& controller) {
            if (Probe::localization (controller) != nullptr && Probe::localization (controller)->isRunning())
                Probe::localization (controller)->stop();
            Probe::resetLiveLocateState (controller);
        });
    }
}

TEST_F (LiveLocateStartTest, TheLoopbackGuardDisarmsOnAChannelCollision)
{
    struct Case
    {
        const char* name;
        bool speakerThreeEnabled;
        int microphoneChannel;
        bool inForce;
    };
    const Case cases[] = {
        { "loopback output on an enabled speaker", true, 0, false },
        { "loopback input on the microphone", false, 1, false },
        { "no collision", false, 0, true },
    };
    useLoopbackOnSplitRig();
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        bool inForce = false;
        const int warnedBefore = linesStartingWith ("WebWizard: loopback timing-ref DISARMED");
        onController ([&] (WebWizardController& controller) {
            Probe::timingState (controller).loopbackOutputChannel = 3;
            state.speakerTable.enabled = { true, true, true, c.speakerThreeEnabled };
            state.micInputChannel = c.microphoneChannel;
            inForce = Probe::disarmLoopbackTimingRefOnCollision (controller);
        });
        EXPECT_EQ (inForce, c.inForce);
        EXPECT_EQ (linesStartingWith ("WebWizard: loopback timing-ref DISARMED") - warnedBefore, c.inForce ? 0 : 1);
    }
    EXPECT_TRUE (logLines().contains (juce::String::fromUTF8 ("WebWizard: loopback timing-ref DISARMED for this capture \xe2\x80\x94 channel collision (out=3, in=1)")));
}

TEST_F (LiveLocateStartTest, AStartTheLocalizerRefusesStopsThePage)
{
    parts.localization->startResult = false;
    start (R"({"dim": 0, "speakers": [{"ch": 0}]})");
    EXPECT_EQ (started().size(), 1u);
    EXPECT_EQ (events ("onLocalizationStopped").size(), 1u);
    EXPECT_TRUE (events ("onLocalizationRefused").empty());
    EXPECT_EQ (linesStartingWith (juce::String::fromUTF8 ("startLocalization: controller failed to start \xe2\x80\x94 resetting the UI")), 1);
}

TEST_F (LiveLocateStartTest, ClockSyncPointsAreSizedFromTheDefaultDrift)
{
    // A split rig that is not run as a pair and answers "clock": the sync points arm. With no
    // drift fit the bound is 2000 ppm (96 samples/s at 48 kHz); a 128-sample block gives a
    // 200-sample gate slack, so half of it lasts 100 / 96 s.
    onController ([&] (WebWizardController&) {
        state.deviceSelection.split = true;
        state.deviceSelection.inputDeviceName = "Mic";
        state.deviceSelection.outputDeviceName = "Speakers";
        Wizard::WizardAudioDeviceManager::OpenDeviceFacts facts;
        facts.bufferSize = 128;
        devices.facts = facts;
        devices.timingAnchor.valid = true;
        devices.timingAnchor.method = juce::String ("clock");
        devices.timingAnchor.timingFit = true;
        devices.timingAnchor.epoch = 4;
        devices.timingAnchor.offset = 321.5;
    });
    start (R"({"dim": 0, "speakers": [{"ch": 0}]})");
    ASSERT_EQ (started().size(), 1u);
    EXPECT_TRUE (parts.localization->clockSyncAnchorArmed.load());
    EXPECT_DOUBLE_EQ (parts.localization->driftSlackPerSecond.load(), 96.0);
    EXPECT_EQ (linesStartingWith ("startLocalization: device-clock sync points ARMED - T_s 1.042 s (1041.67 ms) from drift 2000.0 ppm against half of the 200-sample gate slack"), 1);
    const auto& run = liveLocateRun();
    EXPECT_TRUE (run.clockSyncEnabled);
    EXPECT_EQ (run.referenceEpoch, 4);
    EXPECT_EQ (run.baseOffset, 321.5);
    EXPECT_NEAR (run.clockIntervalMs, 100.0 / 96.0 * 1000.0, 1e-9);
}
} // namespace

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;

TEST (LiveLocateRunStateTest, AWindowClosedWhileAStartWaitsLeavesTheNextWindowFree)
{
    auto first = std::make_unique<HeadlessWizardController>();
    runOnMessageThread ([&] {
        auto& run = ControllerProbe::liveLocateRun (*first->controller);
        run.liveLocalizationActive = true;
        run.pendingStart = juce::JSON::parse (R"({"speakers": [{"ch": 0}]})");
    });
    HeadlessWizardController second;
    first.reset();
    runOnMessageThread ([&] {
        const auto& run = ControllerProbe::liveLocateRun (*second.controller);
        EXPECT_FALSE (run.liveLocalizationActive) << "a new window starts with no start waiting";
        EXPECT_TRUE (run.pendingStart.isVoid());
    });
}
} // namespace

#pragma once

#include "plugin/processor/page_sink.h"
#include "plugin/processor/processor_listener.h"
#include "plugin/ui/meter_feed.h"
#include "plugin/ui/page_sign_in.h"
#include "plugin/ui/page_state_push.h"
#include "plugin/ui/spectrum_handoff.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <limits>
#include <memory>

class RezovErizoProcessor;

/** The plug-in's editor: a window for the processor's web view (the page), sized from
    the page's logical size, the UI zoom and the page's viewport, and the driver of what
    the page receives periodically: meters, spectrum frames and the state record; the
    sign-in screen's events come from its PageSignIn.

    The web view is made once the editor has a native window (a peer): the 100 ms attach
    timer then has the processor create it, shows it filling the editor, navigates it to
    the page and pushes the whole state; from then on the timer ticks every 50 ms (meters
    each tick, the state every tenth tick or one tick after a host parameter changed).
    While the editor is out of sight (the desktop host's other tabs, a minimised plug-in
    window) the meters and the spectrum stay home: nobody sees them, and each push would
    cost the web view a round trip; the first tick in sight sends this moment's levels.
    When no view could be made the editor shows a short message instead. Destroying the
    editor destroys the view: the next editor loads the page anew.

    Threads: the message thread for everything, except parameterValueChanged (any thread,
    also the audio thread: it only compares with and keeps listenedValues and sets
    stateDirty) and configurationChanged / parameterChanged (any thread: they
    post to the message thread, guarded by a SafePointer). The processor reaches the open
    editor through its activeEditor and, while the view exists, as its PageSink. */
class RezovErizoWebEditor : public juce::AudioProcessorEditor,
                            public ProcessorListener,
                            public juce::Timer,
                            public juce::AudioProcessorParameter::Listener,
                            public RezovErizo::PageSink
{
public:
    static constexpr int kAttachIntervalMs = 100;
    static constexpr int kTickIntervalMs = 50;
    static constexpr int kStateTicks = 10;
    /** The pending calibration update's heartbeat: every 10 s. */
    static constexpr int kHeartbeatTicks = 200;
    static constexpr int kFallbackInset = 40;
    static constexpr juce::uint32 kBackgroundColour = 0xff1c1c1e;
    static constexpr juce::uint32 kFallbackTextColour = 0xff86868b;

    explicit RezovErizoWebEditor (RezovErizoProcessor& processor);
    ~RezovErizoWebEditor() override;

    //==============================================================================
    void parentHierarchyChanged() override;
    void paint (juce::Graphics& g) override;
    void resized() override;
    void timerCallback() override;

    void configurationChanged() override;
    void parameterChanged (const juce::String& parameterId) override;
    void parameterValueChanged (int parameterIndex, float newValue) override;
    void parameterGestureChanged (int parameterIndex, bool gestureIsStarting) override;

    /** Scans the calibrations folder; the page gets the list when the scan ends. */
    void scanAndPushLocalCalibrations();

    //==============================================================================
    // PageSink

    /** Runs a script in the web view, without a result; nothing without a view. */
    void evaluateJavascript (const juce::String& script) override;
    /** Sends the page's state record (only the changed groups unless forced), then the
        notices that waited for a page. Nothing without a view. */
    void pushState (bool force) override;
    /** Sets the size limits from the zoom and the view mode; with restoreLogicalSize the
        editor grows to its logical size. Never shrinks the editor. */
    void updateSizeLimits (bool restoreLogicalSize) override;
    /** The logical size becomes the default of the current zoom, and the editor takes it. */
    void applyZoom() override;

    /** Resizes the editor to its logical size times the viewport scale, within the limits. */
    void applyLogicalSize();

    //==============================================================================
    // The editor's page functions (registered with the page's natives). Each works on
    // the open editor when there is one; setZoom stores the zoom in any case.
    using Args = juce::Array<juce::var>;
    static void setEditorLogicalSize (RezovErizoProcessor& processor, const Args& args);
    static void reportViewport (RezovErizoProcessor& processor, const Args& args);
    static void setZoom (RezovErizoProcessor& processor, const Args& args);
    static void setUserEqState (RezovErizoProcessor& processor, const Args& args);

    int getLogicalWidth() const noexcept { return logicalWidth; }
    int getLogicalHeight() const noexcept { return logicalHeight; }
    bool isShowingFallback() const noexcept { return fallbackLabel != nullptr; }

    /** How many web views an editor starts for its page, its first included, when their
        children end (stop taking the page's pushes, or go); then the fallback message. */
    static constexpr int kMaxPageStarts = 4;

private:
    void attach();
    /** The page's web view child has ended: the view goes, and a new one is attached. */
    void restartPage();
    void showFallback();
    void tick();
    void pushStateSoon();
    /** Sets the logical size to the default of the current zoom. */
    void resetLogicalSize();
    void setLimits();

    RezovErizoProcessor& processor;
    std::unique_ptr<juce::Label> fallbackLabel;
    bool browserAttached = false;
    bool closing = false;
    std::atomic<bool> stateDirty { false };
    static constexpr float kNoValue = std::numeric_limits<float>::quiet_NaN();
    /** The last value parameterValueChanged saw of volume, bypass and dim (NaN: none yet). */
    std::array<std::atomic<float>, 3> listenedValues { kNoValue, kNoValue, kNoValue };
    int tickCount = 0;
    int pageStarts = 0;
    /** A forced state push met a child that lagged: the next push is forced. */
    bool forcePending = false;
    /** Whether the last tick found the editor showing (the meters went out). */
    bool pageInSight = true;
    RezovErizo::PageStatePush statePush;
    RezovErizo::MeterFeed meters;
    RezovErizo::SpectrumHandoff spectrum;
    /** The sign-in screen's events and the state after each session change. */
    RezovErizo::PageSignIn signInPage;
    double viewportScaleX = 0.0;
    double viewportScaleY = 0.0;
    int logicalWidth = 0;
    int logicalHeight = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (RezovErizoWebEditor)
};

/*
 * Runs the editor window around the page host's web view, from the first native peer to teardown.
 * One timer drives it: attach() has the view created once there is a peer, and from then on tick()
 * sends state, levels and spectrum frames. Page functions find the editor through activeEditor,
 * host callbacks through the listener registrations that the constructor makes and the destructor
 * undoes. The view belongs to the page host, so browserAttached and persistentBrowserCreated have
 * to change together with it.
 */
#include "plugin/ui/rezoverizo_web_editor.h"

#include "common/web/guarded_web_browser.h"
#include "plugin/processor/rezoverizo_processor.h"
#include "plugin/ui/editor_sizing.h"
#include "plugin/ui/page_settings.h"

#include <cmath>
#include <utility>

namespace Sizing = RezovErizo::EditorSizing;

namespace
{
/** The host parameters whose changes the state shows within a tick. */
std::array<juce::AudioProcessorParameter*, 3> listenedParameters (RezovErizoProcessor::Core& core)
{
    // The order decides which slot of listenedValues belongs to which parameter, since
    // parameterValueChanged uses one index for both. An entry may be null, so callers test each
    // before use.
    return { core.hostParams.volumeParam, core.hostParams.bypassParam, core.hostParams.dimParam };
}

const juce::var* argumentAt (const juce::Array<juce::var>& args, int index)
{
    return index < args.size() ? &args.getReference (index) : nullptr;
}

bool isMessageThread()
{
    return juce::MessageManager::existsAndIsCurrentThread();
}
} // namespace

RezovErizoWebEditor::RezovErizoWebEditor (RezovErizoProcessor& processorToShow)
    : juce::AudioProcessorEditor (processorToShow),
      processor (processorToShow),
      statePush (processorToShow),
      signInPage (processorToShow.core().signIn, processorToShow.core().pageEvents,
                  [&core = processorToShow.core()] { core.cloud.list.fetchAndPushCalibrations(); },
                  [&core = processorToShow.core()] (const juce::String& heldToken) {
                      core.cloud.list.fetchOwedCalibrations (heldToken);
                  })
{
    processor.pageHost().activeEditor.exchange (this);

    resetLogicalSize();
    setSize (logicalWidth, logicalHeight);
    setResizable (true, true);
    updateSizeLimits (false);
    setOpaque (true);

    auto& core = processor.core();
    core.notices.addProcessorListener (this);
    for (auto* parameter : listenedParameters (core))
        if (parameter != nullptr)
            parameter->addListener (this);
    // A sign-in or sign-out made by another program since the last check shows at once.
    core.signIn.checkStoredSignIn();
}

RezovErizoWebEditor::~RezovErizoWebEditor()
{
    // Cleared first: a page function that runs from here on finds no editor and leaves the
    // half-destroyed one alone.
    processor.pageHost().activeEditor.exchange (nullptr);
    stopTimer();

    auto& core = processor.core();
    core.spectrumAnalyzer.editorAttached.store (false);
    core.spectrumAnalyzer.pageRequested.store (false);
    core.spectrumAnalyzer.updateRunState();

    // The out-of-memory notice the page saw for this build stays dismissed.
    auto& engine = core.calibration.engine;
    const int seen = engine.acknowledgedBuilds[RezovErizo::EngineModes::kOomNoticeSeenSlot].load();
    // Zero means no notice was seen. With seen 3 and buildsStarted 3 the dismissed slot becomes 3;
    // if a fourth build has started, nothing is stored, as the notice belonged to an older build.
    if (seen != 0 && seen == engine.buildsStarted.load())
        engine.acknowledgedBuilds[RezovErizo::EngineModes::kOomNoticeDismissedSlot].store (seen);

    processor.pageHost().hostWindowRecord.nativeHandle.store (nullptr);
    processor.pageHost().hostWindowRecord.hostKeyState.store (0);

    for (auto* parameter : listenedParameters (core))
        if (parameter != nullptr)
            parameter->removeListener (this);
    core.notices.removeProcessorListener (this);
    core.localFiles.closeChooser();
    core.snapshotTransfer.closeDialog(); // its answer would reach a page that is gone

    // Set before the view is taken down, in case that calls back into the editor: resized() and
    // restartPage() then return at once, and attach() creates no new view.
    closing = true;
    core.attachPage (nullptr);
    if (processor.pageHost().persistentBrowser != nullptr)
    {
        removeChildComponent (processor.pageHost().persistentBrowser.get());
        browserAttached = false;
        processor.pageHost().persistentBrowser.reset();
    }
    else
    {
        browserAttached = false;
    }
    // Lets the next editor's attach() create a view; left true, it would skip the creation and
    // show the fallback message.
    processor.pageHost().persistentBrowserCreated = false;
}

//==============================================================================
void RezovErizoWebEditor::parentHierarchyChanged()
{
    auto* peer = getPeer();
    processor.pageHost().hostWindowRecord.nativeHandle.store (peer != nullptr ? peer->getNativeHandle() : nullptr);
    if (browserAttached || peer == nullptr)
        return;
    startTimer (kAttachIntervalMs);
}

void RezovErizoWebEditor::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (kBackgroundColour));
}

void RezovErizoWebEditor::resized()
{
    if (closing)
        return;
    // The view fills the editor, the message keeps a margin. At a width of 800 the label gets 800
    // - 2 * 40 = 720; at 60 the negative result becomes 0.
    if (processor.pageHost().persistentBrowser != nullptr)
        processor.pageHost().persistentBrowser->setBounds (0, 0, getWidth(), getHeight());
    else if (fallbackLabel != nullptr)
        fallbackLabel->setBounds (kFallbackInset, kFallbackInset, std::max (0, getWidth() - 2 * kFallbackInset),
                                  std::max (0, getHeight() - 2 * kFallbackInset));
}

void RezovErizoWebEditor::timerCallback()
{
    if (browserAttached)
        tick();
    else
        attach();
}

void RezovErizoWebEditor::attach()
{
    // Reached from the timer and directly from restartPage(). With neither peer nor view the timer
    // stays stopped until parentHierarchyChanged() finds a peer and starts it again.
    stopTimer();
    auto* peer = getPeer();
    if (! browserAttached && ! closing && peer != nullptr)
    {
        // Set before the outcome is known and kept when no view could be made, so that
        // parentHierarchyChanged() does not start the timer again and the message stays.
        browserAttached = true;
        processor.pageHost().hostWindowRecord.nativeHandle.store (peer->getNativeHandle());
        if (! processor.pageHost().persistentBrowserCreated)
            processor.createPersistentBrowser();

        auto& core = processor.core();
        if (auto* browser = processor.pageHost().persistentBrowser.get())
        {
            ++pageStarts;
            // The callback can hold a bare this because the destructor destroys the view before
            // the editor's members go.
            browser->onChildEnded = [this] { restartPage(); };
            browser->setVisible (true);
            addAndMakeVisible (browser);
            browser->setBounds (0, 0, getWidth(), getHeight());
            core.spectrumAnalyzer.editorAttached.store (true);
            core.spectrumAnalyzer.updateRunState();
            spectrum.start (core);
            browser->goToURL (juce::WebBrowserComponent::getResourceProviderRoot());
            // The page is this editor's from here on: events and the parked notices go to it.
            core.attachPage (this);
            // Forced, since a freshly loaded page has received nothing and a record of changes
            // alone would leave it incomplete.
            pushState (true);
        }
        else
        {
            showFallback();
        }
    }
    if (processor.pageHost().persistentBrowser != nullptr)
        startTimer (kTickIntervalMs);
}

void RezovErizoWebEditor::showFallback()
{
    fallbackLabel = std::make_unique<juce::Label> ("error",
                                                   juce::String ("The embedded web view could not start.\n")
                                                       + "Please reopen the plugin, or contact "
                                                       + RezovErizo::PageSettings::supportEmail() + "\n"
                                                       + "if this persists.");
    fallbackLabel->setJustificationType (juce::Justification::centred);
    fallbackLabel->setFont (juce::FontOptions (15.0f));
    fallbackLabel->setColour (juce::Label::textColourId, juce::Colour (kFallbackTextColour));
    addAndMakeVisible (*fallbackLabel);
    resized();
}

void RezovErizoWebEditor::restartPage()
{
    if (closing)
        return;
    stopTimer();
    auto& host = processor.pageHost();
    processor.core().attachPage (nullptr);
    if (host.persistentBrowser != nullptr)
        removeChildComponent (host.persistentBrowser.get());
    host.persistentBrowser.reset();
    host.persistentBrowserCreated = false;
    browserAttached = false;
    meters.resend();
    // pageStarts counts the views started. With a limit of 4, the ends of views 1 to 3 each lead
    // to another start; the end of view 4 finds 4 >= 4 and leaves the message.
    if (pageStarts >= kMaxPageStarts)
    {
        // The editor stays with its message, as one whose view never started.
        browserAttached = true;
        // Both flags are set although there is no view: a later window change then cannot start
        // the attach timer, and with it a fifth view.
        host.persistentBrowserCreated = true;
        showFallback();
        return;
    }
    attach();
}

void RezovErizoWebEditor::tick()
{
    ++tickCount;
    // The exchange stands first in the condition, so the flag is cleared on every tick, and before
    // the push, so a change arriving while the state is composed sets it again for the next tick.
    // Without changes the push comes every 10 * 50 = 500 ms.
    if (stateDirty.exchange (false) || tickCount % kStateTicks == 0)
        pushState (false);
    // Comes ahead of the checks for a view and for visibility, so the heartbeat goes on while the
    // editor is hidden.
    if (tickCount % kHeartbeatTicks == 0)
        processor.core().cloud.update.refreshCalibrationUpdateHeartbeat();

    auto* browser = processor.pageHost().persistentBrowser.get();
    if (browser == nullptr)
        return;

    auto& core = processor.core();
    const bool silent = meters.takeLevels (core);
    const bool inSight = isShowing();
    // Catches the change from hidden to showing, so the resend happens once per return;
    // pageInSight may be updated only after this test.
    if (inSight && ! pageInSight)
        meters.resend();
    pageInSight = inSight;
    if (! inSight)
        return;
    if (browser->isBehind())
    {
        // The page's child lags: levels and frames are only worth their moment, so none pile up
        // behind those it has not taken yet; the next tick it keeps up with sends them afresh.
        meters.resend();
        return;
    }
    // May push the state itself when the analyser has a new configuration; that script then goes
    // to the view before this tick's frame.
    spectrum.tick (core, silent, statePush.spectrumSent(), [this] { pushState (false); });

    // Both scripts go out in one call, so the view is asked once per tick: meters A and spectrum B
    // become A;B.
    auto script = meters.takeScript();
    if (script.isNotEmpty() && spectrum.hasScript())
        script << ";" << spectrum.script();
    else if (script.isEmpty() && spectrum.hasScript())
        script = spectrum.script();
    if (script.isNotEmpty())
        browser->evaluateScript (script);
}

//==============================================================================
void RezovErizoWebEditor::pushStateSoon()
{
    if (isMessageThread())
    {
        pushState (false);
        return;
    }
    juce::MessageManager::callAsync ([safe = juce::Component::SafePointer<RezovErizoWebEditor> (this)] {
        if (safe != nullptr)
            safe->pushState (false);
    });
}

void RezovErizoWebEditor::configurationChanged()
{
    pushStateSoon();
}

void RezovErizoWebEditor::parameterChanged (const juce::String& parameterId)
{
    if (parameterId == "volume" || parameterId == "bypass" || parameterId == "dim" || parameterId == "dimAmount")
        pushStateSoon();
}

void RezovErizoWebEditor::parameterValueChanged (int parameterIndex, float newValue)
{
    // An LV2 host's enabled port sets the bypass parameter before every block, nearly
    // always to the value it has: only a value that differs from the last one seen makes
    // the state dirty (else the whole state would be composed on every tick).
    const auto parameters = listenedParameters (processor.core());
    // An index that matches no entry falls out of the loop and marks the state dirty too, which
    // costs a push but misses no change.
    for (std::size_t i = 0; i < parameters.size(); ++i)
    {
        if (parameters[i] == nullptr || parameters[i]->getParameterIndex() != parameterIndex)
            continue;
        // With bypass sent as 0 before every block, the first call compares NaN with 0, finds them
        // unequal and stores 0; each later 0 returns here.
        if (listenedValues[i].load (std::memory_order_relaxed) == newValue)
            return;
        listenedValues[i].store (newValue, std::memory_order_relaxed);
        break;
    }
    stateDirty.store (true);
}

void RezovErizoWebEditor::parameterGestureChanged (int, bool)
{
}

void RezovErizoWebEditor::scanAndPushLocalCalibrations()
{
    processor.core().localCalibrations.scanAndPush();
}

//==============================================================================
void RezovErizoWebEditor::evaluateJavascript (const juce::String& script)
{
    if (auto* browser = processor.pageHost().persistentBrowser.get())
        browser->evaluateScript (script);
}

void RezovErizoWebEditor::pushState (bool force)
{
    auto* browser = processor.pageHost().persistentBrowser.get();
    if (browser == nullptr)
        return;
    if (browser->isBehind())
    {
        // Only the newest state goes to a child that lags: the next tick after it has caught
        // up composes it (against what was sent, so no change is lost).
        forcePending = forcePending || force;
        stateDirty.store (true);
        return;
    }
    // Makes good a forced push that was put off: pushState (true) against a lagging child leaves
    // forcePending set, and the first pushState (false) after it has caught up composes the whole
    // record.
    const auto script = statePush.makeScript (force || std::exchange (forcePending, false));
    if (script.isNotEmpty())
        browser->evaluateScript (script);

    // Notices that found no page when they happened.
    auto& core = processor.core();
    core.applyChain.flushPendingEngineWarning();
    core.notices.flushParkedWarnings();
    const auto unresolved = core.calibration.configManager.getUnresolvedName();
    if (unresolved.isNotEmpty() && unresolved != core.notices.reportedResolveFailureName)
        core.notices.showCalibrationResolveFailed (unresolved);
    if (core.notices.pendingCalibrationGateReason.isNotEmpty())
    {
        // Copied and cleared before it is shown, so a pushState() reached during that call would
        // find no reason left to show twice.
        const auto reason = core.notices.pendingCalibrationGateReason;
        core.notices.pendingCalibrationGateReason.clear();
        core.notices.showCalibrationGateBlocked (reason);
    }
}

//==============================================================================
void RezovErizoWebEditor::resetLogicalSize()
{
    const auto size = Sizing::defaultLogicalSize (processor.core().meteringPage.uiZoom);
    logicalWidth = size.width;
    logicalHeight = size.height;
}

void RezovErizoWebEditor::setLimits()
{
    const auto minimum = Sizing::currentMinimum (processor.core().meteringPage.uiZoom, processor.core().meteringPage.meterFullscreen);
    // Each maximum is raised to its minimum where needed, so the range is never inverted: with a
    // minimum width of 2000 and a maximumWidth of 1800, both limits would be 2000.
    setResizeLimits (std::max (minimum.width, 0), std::max (minimum.height, 0), std::max (Sizing::maximumWidth, minimum.width),
                     std::max (Sizing::maximumHeight, minimum.height));
}

void RezovErizoWebEditor::updateSizeLimits (bool restoreLogicalSize)
{
    setLimits();
    auto& core = processor.core();
    if (core.meteringPage.meterFullscreen)
        return;

    const auto minimum = Sizing::currentMinimum (core.meteringPage.uiZoom, false);
    int targetWidth = minimum.width, targetHeight = minimum.height;
    if (restoreLogicalSize)
    {
        // Turns page units into window pixels: a logical width of 800 at an effective scale of
        // 1.25 gives 1000.
        const auto w = (int) std::lround (logicalWidth * Sizing::effectiveScale (viewportScaleX));
        const auto h = (int) std::lround (logicalHeight * Sizing::effectiveScale (viewportScaleY));
        // A logical size below the minimum is ignored and the minimum stays the target; a larger
        // one is capped at the maximum.
        if (w >= minimum.width)
            targetWidth = std::min (w, Sizing::maximumWidth);
        if (h >= minimum.height)
            targetHeight = std::min (h, Sizing::maximumHeight);
    }
    if (getWidth() < targetWidth || getHeight() < targetHeight)
        setSize (std::max (getWidth(), targetWidth), std::max (getHeight(), targetHeight));

    // Under AAX a call without restoreLogicalSize goes on to the exact logical size, which can
    // also make the editor smaller.
    if (! restoreLogicalSize && processor.wrapperType == juce::AudioProcessor::wrapperType_AAX)
        applyLogicalSize();
}

void RezovErizoWebEditor::applyLogicalSize()
{
    if (logicalWidth <= 0 || logicalHeight <= 0)
        resetLogicalSize();
    const auto minimum = Sizing::currentMinimum (processor.core().meteringPage.uiZoom, processor.core().meteringPage.meterFullscreen);
    const int w = Sizing::fitWidth ((int) std::lround (logicalWidth * Sizing::effectiveScale (viewportScaleX)), minimum);
    const int h = Sizing::fitHeight ((int) std::lround (logicalHeight * Sizing::effectiveScale (viewportScaleY)), minimum);
    if (w != getWidth() || h != getHeight())
        setSize (w, h);
}

// uiZoom must already hold the new zoom, because the logical size and the limits are both derived
// from it before the window is resized. In meter fullscreen the window is not resized to the new
// logical size.
void RezovErizoWebEditor::applyZoom()
{
    resetLogicalSize();
    setLimits();
    if (! processor.core().meteringPage.meterFullscreen)
        applyLogicalSize();
}

//==============================================================================
void RezovErizoWebEditor::setEditorLogicalSize (RezovErizoProcessor& processor, const Args& args)
{
    auto* editor = processor.pageHost().activeEditor.load();
    if (editor == nullptr)
        return;
    const auto* widthArg = argumentAt (args, 0);
    const auto* heightArg = argumentAt (args, 1);
    auto& core = processor.core();
    const auto minimum = Sizing::currentMinimum (core.meteringPage.uiZoom, core.meteringPage.meterFullscreen);
    const int w = Sizing::fitWidth (widthArg != nullptr ? static_cast<int> (*widthArg) : 0, minimum);
    const int h = Sizing::fitHeight (heightArg != nullptr ? static_cast<int> (*heightArg) : 0, minimum);
    if (w != editor->getWidth() || h != editor->getHeight())
        editor->setSize (w, h);
    if (! core.meteringPage.meterFullscreen)
    {
        // The inverse of applyLogicalSize(): 1000 pixels at an effective scale of 1.25 are stored
        // as 800. Sizes set in fullscreen are not stored, so the earlier logical size is still
        // there afterwards.
        editor->logicalWidth = Sizing::fitWidth ((int) std::lround (w / Sizing::effectiveScale (editor->viewportScaleX)), minimum);
        editor->logicalHeight = Sizing::fitHeight ((int) std::lround (h / Sizing::effectiveScale (editor->viewportScaleY)), minimum);
    }
}

void RezovErizoWebEditor::reportViewport (RezovErizoProcessor& processor, const Args& args)
{
    auto* editor = processor.pageHost().activeEditor.load();
    const double innerWidth = args.size() >= 1 ? static_cast<double> (args.getReference (0)) : 0.0;
    const double innerHeight = args.size() >= 2 ? static_cast<double> (args.getReference (1)) : 0.0;
    // Written as ! (x > 0.0) so that NaN is refused along with zero and negative values, before
    // the divisions below.
    if (editor == nullptr || ! (innerWidth > 0.0) || ! (innerHeight > 0.0))
        return;
    editor->viewportScaleX = editor->getWidth() / innerWidth;
    editor->viewportScaleY = editor->getHeight() / innerHeight;

    auto& core = processor.core();
    if (processor.wrapperType != juce::AudioProcessor::wrapperType_AAX || core.meteringPage.meterFullscreen)
        return;
    if (editor->logicalWidth <= 0 || editor->logicalHeight <= 0)
        editor->resetLogicalSize();
    // Differences up to the tolerance are accepted, so small ones, such as those from rounding to
    // whole pixels, cause no resize.
    if (std::abs (innerWidth - editor->logicalWidth) > Sizing::viewportTolerance
        || std::abs (innerHeight - editor->logicalHeight) > Sizing::viewportTolerance)
        editor->applyLogicalSize();
}

void RezovErizoWebEditor::setZoom (RezovErizoProcessor& processor, const Args& args)
{
    const float zoom = args.isEmpty() ? 0.0f : static_cast<float> (args.getReference (0));
    // Stored before applyZoom(), which reads it back; with no editor open, the next one starts
    // from it.
    processor.core().meteringPage.uiZoom = Sizing::clampZoom (zoom);
    if (auto* editor = processor.pageHost().activeEditor.load())
        editor->applyZoom();
}

void RezovErizoWebEditor::setUserEqState (RezovErizoProcessor& processor, const Args& args)
{
    if (args.isEmpty())
        return;
    const auto& arg = args.getReference (0);
    // Refused before the conversion, because JSON::toString would turn such a value into non-empty
    // text that passes the check below.
    if (arg.isVoid() || arg.isUndefined())
        return;
    const auto text = arg.isString() ? arg.toString() : juce::JSON::toString (arg);
    if (text.isEmpty())
        return;
    auto& core = processor.core();
    core.calibration.userEq.setStateJsonIfChanged (text, false);
    // The named scope object lives to the end of the function, so publishLinked runs inside it and
    // the state change above does not.
    const RezovErizo::LinkedUserEditScope userEdit;
    core.linked.publishLinked (RezovErizo::LinkedField::UserEq, 0);
}

#pragma once

#include "wizard/shell/safe_timer.h"

#include <juce_gui_extra/juce_gui_extra.h>

namespace RezovErizo::Wizard
{
class WizardDebugLogger;
class WizardSessionFactory;

/** The page's zoom ("getZoom", "setZoom"): the setting, held within the allowed range, and its
    save. A burst of changes (a pinch, a held key) is written once, after it settles; teardown
    writes a change still waiting at once.

    The settings are asked of the session factory at each use, so that they load when the page
    first asks for them.

    Threads: the message thread only; no lock. The factory and the logger outlive this object. */
class PageZoom
{
public:
    static constexpr int saveDelayMs = 500;

    PageZoom (WizardSessionFactory& sessionParts, WizardDebugLogger* logger);

    void nativeGetZoom (const juce::Array<juce::var>& args, juce::WebBrowserComponent::NativeFunctionCompletion completion);
    /** args[0]: the zoom factor; anything but a number is ignored. Completes with no value. */
    void nativeSetZoom (const juce::Array<juce::var>& args, juce::WebBrowserComponent::NativeFunctionCompletion completion);

    /** Writes a change still waiting for its delayed save now, and drops that save. */
    void flush();

private:
    void saveIfPending();

    WizardSessionFactory& sessionParts;
    WizardDebugLogger* logger;
    SafeTimer saveTimer;
    bool savePending = false; // a change waits for saveTimer's save

    JUCE_DECLARE_NON_COPYABLE (PageZoom)
};
} // namespace RezovErizo::Wizard

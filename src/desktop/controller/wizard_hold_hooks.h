#pragma once

#include "desktop/wizard_hold/wizard_channel_posix.h"

#include <juce_core/juce_core.h>

namespace velko::vasq
{
class VasqController;

/** The application's handler of one wizard channel request: refuses it with "Tessaly Desktop is
    quitting" when there is no controller or it quits, with "Tessaly Desktop is starting" before
    the controller has made its wizard hold, and otherwise hands it to the hold. Message thread. */
void answerWizardRequest (VasqController* controller, const juce::String& requestLine, const wizardchannel::ReplyFn& reply);
} // namespace velko::vasq

// Ondrel's entry point. JUCE's Linux web view restarts this program as its WebKit child
// ("--juce-gtkwebkitfork-child"), which START_JUCE_APPLICATION handles before the
// application starts.

#include "wizard/app/wizard_application.h"

START_JUCE_APPLICATION (RezovErizo::Wizard::WizardApplication)

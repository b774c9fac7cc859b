#pragma once

#include "wizard/device_selection/device_identity_rules.h"

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard::DeviceReopenRules
{
/** What the reopen rules decided for the two sides of the stored selection: the endpoint to open on each
    side (empty: nothing to open), whether it is rebound under another identifier, and why a side was
    refused. A value: callers copy it into their callbacks. */
struct Resolution
{
    bool incomplete = false;  // a side has no endpoint name to open
    bool inputGone = false;   // inputName is empty although the selection names an input device
    bool outputGone = false;
    bool inputRebound = false; // the input is opened under another identifier than the stored one
    bool outputRebound = false;
    juce::String inputName;
    juce::String outputName;
    juce::String inputIdentifier; // the chosen endpoint's identifier (when rebound)
    juce::String outputIdentifier;
    bool inputOtherKind = false; // back, but connected another way
    bool outputOtherKind = false;
    bool inputOtherUnit = false; // the stored identifier is listed again, on another unit
    bool outputOtherUnit = false;
    bool oneDeviceRefused = false; // one device would reopen as two units; nothing is rebound
    bool inputUnlistedByName = false; // set by the lost-device reopen: no stored identifier and the name is not listed
    bool outputUnlistedByName = false;
    DeviceIdentityRules::SideResolution input;
    DeviceIdentityRules::SideResolution output;

    /** A side is gone or not listed by name: nothing can be opened as selected. */
    bool unlisted() const { return inputGone || outputGone || inputUnlistedByName || outputUnlistedByName; }
    bool rebound() const { return inputRebound || outputRebound; }
};
} // namespace RezovErizo::Wizard::DeviceReopenRules

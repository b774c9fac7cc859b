#include "plugin/processor/input_spectrum_analyzer.h"

namespace RezovErizo
{
InputSpectrumAnalyzer::InputSpectrumAnalyzer() : juce::Thread ("Velko Spectrum")
{
}

InputSpectrumAnalyzer::~InputSpectrumAnalyzer()
{
    signalThreadShouldExit();
    notify();
    stopThread (kStopWaitMs);
}

void InputSpectrumAnalyzer::updateRunState()
{
    if (enabled.load() && pageActive.load())
    {
        if (! isThreadRunning())
            startThread();
        return;
    }
    signalThreadShouldExit();
    notify();
    stopThread (kStopWaitMs);
}

void InputSpectrumAnalyzer::run()
{
    while (! threadShouldExit())
        wait (kStopWaitMs);
}
} // namespace RezovErizo

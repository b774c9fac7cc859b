#pragma once

#include <juce_core/juce_core.h>

#include <atomic>

namespace RezovErizo
{
/** The processor's spectrum analyser behind the user-EQ graph: its thread ("Velko
    Spectrum") runs only while the analyser is enabled and the page shows the spectrum,
    and is stopped within kStopWaitMs otherwise. The editor's spectrum feed reads what it
    gathers; until the editor exists the thread only waits to be stopped.

    Threads: setEnabled, setPageActive and updateRunState on the message thread;
    isRunning anywhere. Constructed not started; the destructor stops the thread. */
class InputSpectrumAnalyzer final : private juce::Thread
{
public:
    static constexpr int kStopWaitMs = 250;

    InputSpectrumAnalyzer();
    ~InputSpectrumAnalyzer() override;

    void setEnabled (bool on) noexcept { enabled.store (on); }
    bool isEnabled() const noexcept { return enabled.load(); }
    void setPageActive (bool on) noexcept { pageActive.store (on); }
    bool isPageActive() const noexcept { return pageActive.load(); }

    /** Starts the thread when enabled and shown on the page, else stops it. */
    void updateRunState();

    bool isRunning() const noexcept { return isThreadRunning(); }

private:
    void run() override;

    std::atomic<bool> enabled { true };
    std::atomic<bool> pageActive { false };
};
} // namespace RezovErizo

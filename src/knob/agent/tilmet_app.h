#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <memory>

namespace RezovErizo
{
class KnobEngine;

/** Tilmet, the knob helper: a windowless application that owns the one knob engine and
    carries out the engine's request to restart the whole helper through launchctl
    ("kickstart -k" of its own agent), carrying on with a fresh engine when the restart
    leaves this process running.

    Threads: initialise, shutdown and performRestart run on the message thread and are the
    only ones that replace the engine; requestRestart may be called from any thread and
    touches only restartPosted and the message queue. */
class TilmetApp : public juce::JUCEApplication
{
public:
    TilmetApp();
    ~TilmetApp() override;

    const juce::String getApplicationName() override { return "Tilmet"; }
    const juce::String getApplicationVersion() override { return REZOVERIZO_KNOB_VERSION_TEXT; }
    /** One instance per user is kept by the runtime-folder lock that main claims, not by
        JUCE's lock file in the shared temporary folder. */
    bool moreThanOneInstanceAllowed() override { return true; }
    void initialise (const juce::String& commandLine) override;
    void shutdown() override;
    void anotherInstanceStarted (const juce::String&) override {}
    void systemRequestedQuit() override { quit(); }

    /** Posts one restart to the message thread; later calls do nothing until it is over. */
    void requestRestart();

    /** The launchctl to run: $REZOVERIZO_LAUNCHCTL_PATH when absolute, else the launchd
        stand-in installed beside this program (install_layout.h), else the system's. */
    static juce::String launchctlPath();

    /** "gui/<uid>/com.rezoverizo.tilmet". */
    static juce::String serviceTarget();

    KnobEngine* currentEngine() const noexcept { return engine.get(); }
    bool isRestartPosted() const noexcept { return restartPosted.load(); }

    /** Set while performRestart waits for launchctl: a SIGTERM then ends the process at
        once, as launchd's kickstart -k means to. */
    static std::atomic<bool> restarting;

private:
    void performRestart();
    std::unique_ptr<KnobEngine> makeEngine();

    std::unique_ptr<KnobEngine> engine;
    std::atomic<bool> restartPosted { false };
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>> (true);
};
} // namespace RezovErizo

#pragma once

#include <juce_core/juce_core.h>

#include <sys/types.h>

namespace RezovErizo::Testing
{
/** One of our helper executables run as a child process for multi-process
    tests. It inherits this process's environment, so a TempHome made before
    starting it gives the child the same HOME and XDG folders. Commands go to
    its standard input one per line; it answers one line per command on its
    standard output. Standard error is collected separately. */
class HelperProcess
{
public:
    /** environment: variables the child gets beside (or instead of) the inherited ones,
        for a child whose settings this process must not take itself. */
    HelperProcess (const juce::String& executable, const juce::StringArray& arguments = {},
                   const juce::StringPairArray& environment = {});
    ~HelperProcess();

    HelperProcess (const HelperProcess&) = delete;
    HelperProcess& operator= (const HelperProcess&) = delete;

    bool isRunning() const noexcept { return pid > 0; }

    /** Sends one command line. */
    bool send (const juce::String& line);

    /** The next output line, or an empty text on time-out or end of output. */
    juce::String readLine (int timeoutMs);

    /** Sends a command and returns its answer line. */
    juce::String request (const juce::String& line, int timeoutMs = 10000);

    /** Kills the child with SIGKILL and reaps it. */
    void killHard();

    /** Closes its input and waits for it to end; returns the exit status or -1. */
    int finish (int timeoutMs = 10000);

    /** After finish: the signal that ended the child, 0 when it exited by itself. */
    int terminatingSignal() const noexcept { return endSignal; }

    /** Everything the child wrote to standard error so far (after finish: all of it). */
    juce::String errorOutput();

private:
    void drainErrors (int timeoutMs);
    void reap();

    pid_t pid = -1;
    int endSignal = 0;
    int toChild = -1;
    int fromChild = -1;
    int errorsFromChild = -1;
    juce::MemoryBlock pendingOutput;
    juce::MemoryOutputStream errors;
};

/** Full path of a helper executable built next to the tests. */
juce::String helperExecutable (const char* builtPath);
} // namespace RezovErizo::Testing

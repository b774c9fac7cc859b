#pragma once

#include <juce_gui_extra/juce_gui_extra.h>

#include <utility>

namespace RezovErizo
{
/** One native function of the plug-in page as the web view registers it: its name, and
    its handler, which runs on the message thread with the page's arguments and calls its
    completion once. Guarded functions answer the page true or false. */
struct PageNative
{
    const char* name = nullptr;
    bool guarded = false;
    juce::WebBrowserComponent::NativeFunction function;
};

/** The guarded form: operation takes the arguments (one juce::var holding the array) and
    returns whether it succeeded; the page's promise resolves with that, or with false
    when the operation throws (anything at all). The next call runs as usual. */
template <typename Operation>
PageNative totalSnapshotNativeFn (const char* name, Operation&& operation)
{
    return { name, true,
             [operation = std::forward<Operation> (operation)] (const juce::Array<juce::var>& args,
                                                               juce::WebBrowserComponent::NativeFunctionCompletion completion) {
                 bool result = false;
                 try
                 {
                     result = operation (juce::var (args));
                 }
                 catch (...)
                 {
                     result = false;
                 }
                 completion (result);
             } };
}
} // namespace RezovErizo

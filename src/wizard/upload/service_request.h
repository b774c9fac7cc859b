#pragma once

#include "common/network/network_helper.h"

#include <juce_events/juce_events.h>

#include <functional>
#include <type_traits>
#include <utility>

namespace RezovErizo::Wizard
{
inline bool isSuccessStatus (int status) noexcept
{
    return status >= 200 && status < 300;
}

/** Sends one service request on a detached worker of its own and hands its answer to
    `answer` on the message thread, while the owner still exists (a weak reference; a late
    answer to a gone owner is dropped, as is one posted while the message loop is quitting).
    The request holds only its own copies. A worker that cannot start is not reported.
    Called on the message thread. */
template <typename Owner>
void launchServiceRequest (Owner* owner, std::function<NetworkHelper::Response()> request,
                           std::type_identity_t<std::function<void (Owner&, const NetworkHelper::Response&)>> answer)
{
    juce::WeakReference<Owner> weak (owner);
    juce::Thread::launch ([weak, request = std::move (request), answer = std::move (answer)] {
        const auto response = request();
        juce::MessageManager::callAsync ([weak, answer, response] {
            if (auto* self = weak.get())
                answer (*self, response);
        });
    });
}
} // namespace RezovErizo::Wizard

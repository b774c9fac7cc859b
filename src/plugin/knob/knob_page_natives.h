#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

namespace RezovErizo::KnobPlugin
{
class KnobTick;
class TilmetStart;
class TilmetStartLink;

/** The plug-in page's nine knob functions: each turns a click into a frame for Tilmet
    (sent only while the knob client is registered), updates the pairing fields the knob
    panel shows while an answer is pending, or steps the Tilmet start decision. Without
    a knob client nothing is sent and the pairing fields stay; the target wish and the
    panel flag are stored all the same.

    Arguments come as the page passed them (a missing one is false or empty). Message
    thread, like the knob tick whose state they share; a short-lived object made per
    call. */
class KnobPageNatives
{
public:
    using Args = juce::Array<juce::var>;

    /** The instance's page and linked sync. Message thread. */
    class Page
    {
    public:
        virtual ~Page() = default;
        /** The knob tick's clock. */
        virtual std::int64_t nowMs() = 0;
        /** Pushes the page state when an editor is open. */
        virtual void pushPageState() = 0;
        /** Switches linked sync between the instances. */
        virtual void republishLinkedIfSynced (bool on) = 0;
    };

    KnobPageNatives (KnobTick& tick, TilmetStart& start, TilmetStartLink& link, Page& page) noexcept
        : tick (tick), start (start), link (link), page (page)
    {
    }

    void setKnobTarget (const Args& args);
    void setLinkedSync (const Args& args);
    void knobControllerShown (const Args& args);
    void startTilmet (const Args& args);
    void forgetKnob (const Args& args);
    void selectKnobHere (const Args& args);
    void forgetKnobId (const Args& args);
    void confirmKnobPair (const Args& args);
    void setKnobRadioPairing (const Args& args);

private:
    /** Sends a frame when the client is registered; false otherwise. */
    bool sendIfRegistered (std::uint8_t type, const std::uint8_t* payload, size_t size);

    KnobTick& tick;
    TilmetStart& start;
    TilmetStartLink& link;
    Page& page;
};
} // namespace RezovErizo::KnobPlugin

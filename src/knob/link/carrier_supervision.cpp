#include "knob/link/carrier_supervision.h"

#include "knob/link/orskel_diagnostics.h"

#include <cstring>
#include <sys/time.h>

namespace RezovErizo::Orskel
{
namespace
{
constexpr uint32_t radioBits = (1u << KnobCarrierId::wifi) | (1u << KnobCarrierId::ble);

// The words that mean the carrier's platform stack is missing; "radio-off" is not one.
bool isMissingStack (const char* word)
{
    if (word == nullptr)
        return false;
    for (const char* missing : { "no-adapter", "no-stack", "no-bluez", "no-bus" })
        if (std::strcmp (word, missing) == 0)
            return true;
    return false;
}
} // namespace

CarrierSupervision::CarrierSupervision (SharedState& s, Sink& relay, const CarrierTable& table, FrameHandler& frames,
                                        Clock wall)
    : shared (s), sink (relay), carriers (table), handler (frames), wallClock (std::move (wall))
{
    if (! wallClock)
        wallClock = systemWallClockMs;
}

int64_t CarrierSupervision::systemWallClockMs()
{
    timeval now {};
    ::gettimeofday (&now, nullptr);
    return static_cast<int64_t> (now.tv_sec) * 1000 + now.tv_usec / 1000;
}

bool CarrierSupervision::isRadioCarrier (const OrskelTransport& carrier)
{
    return (bitOf (carrier) & radioBits) != 0;
}

void CarrierSupervision::firstStart()
{
    const uint32_t mask = shared.carrierMask.load();
    carriers.forEach ([this, mask] (OrskelTransport& carrier) {
        const std::string name = carrier.name();
        const uint32_t bit = bitOf (carrier);
        if ((mask & bit) == 0)
            diagnostic ("orskel: " + name
                        + " built but NOT started (it is not in the mask this child started with; the parent's first "
                          "L_CARRIER_MASK decides)");
        else if (carrier.start())
        {
            diagnostic ("orskel: " + name + " started");
            startedMask |= bit;
        }
        else
        {
            diagnostic ("orskel: " + name + " unavailable on this host \xe2\x80\x94 retried once a minute while it is wanted");
            retryMask |= bit;
        }
    });
    saidUnavailableMask = retryMask;
    nextRetryAt = nextReprobeAt = wallClock() + minuteMs;
}

void CarrierSupervision::tick (int64_t monotonicNow)
{
    wantedMask = shared.carrierMask.load();
    handler.runOrderPass(); // hands a changed allowlist on first, then the orders
    const bool windowClosedNow = windowStep();
    radioPowerStep();
    const int64_t now = wallClock();
    retryStep (now);
    const bool reprobed = reprobeStep (now);
    if ((startedMask | retryMask) != wantedMask)
        startAndStopStep (windowClosedNow, reprobed);
    statusStep (monotonicNow);
}

bool CarrierSupervision::windowStep()
{
    const bool open = (shared.pairWindowWord.load() & 1u) != 0;
    if (open == appliedWindowOpen)
        return false;
    diagnostic (std::string ("orskel: the parent's radio pairing window is ")
                + (open ? "OPEN \xe2\x80\x94 Wi-Fi may also open ONE knob advertising pairing=1 (known knobs stay up)" : "CLOSED"));
    carriers.forEach ([open] (OrskelTransport& carrier) { carrier.setPairingWindow (open); });
    appliedWindowOpen = open;
    return ! open;
}

void CarrierSupervision::radioPowerStep()
{
    const uint32_t word = shared.pairWindowWord.load();
    const uint32_t number = word >> 2;
    const bool click = (word & 3u) == 3u;
    bool ask = false;
    if (number != windowNumberSeen)
    {
        windowNumberSeen = number;
        if (click)
            ask = true;
        else
            radioAsked = false;
    }
    else
        ask = click && ! radioAsked;
    if (! ask)
        return;
    diagnostic ("orskel: the parent's window is the user's Pair click \xe2\x80\x94 asking Bluetooth to power the radio (once this "
                "window)");
    carriers.forEach ([] (OrskelTransport& carrier) { carrier.requestRadioPower(); });
    radioAsked = true;
}

void CarrierSupervision::retryStep (int64_t now)
{
    retryMask &= wantedMask;
    if (retryMask == 0)
    {
        nextRetryAt = now + minuteMs;
        return;
    }
    if (now < nextRetryAt)
        return;
    retryMask = 0;
    nextRetryAt = now + minuteMs;
    if (! retrySaid)
    {
        diagnostic ("orskel: a carrier refused to start and is still wanted \xe2\x80\x94 retrying it once a minute from here on "
                    "(said once; the retry keeps running)");
        retrySaid = true;
    }
}

bool CarrierSupervision::reprobeStep (int64_t now)
{
    if (now < nextReprobeAt)
        return false;
    nextReprobeAt = now + minuteMs;
    OrskelTransport* chosen = nullptr;
    carriers.forEach ([this, &chosen] (OrskelTransport& carrier) {
        const uint32_t bit = bitOf (carrier);
        if (chosen == nullptr && (wantedMask & bit) != 0 && (startedMask & bit) != 0 && ! carrier.hasLiveLink()
            && isMissingStack (carrier.statusWord()))
            chosen = &carrier;
    });
    if (chosen == nullptr)
        return false;
    diagnostic (std::string ("orskel: carrier ") + chosen->name() + " reports \"" + chosen->statusWord()
                + "\" and is wanted \xe2\x80\x94 re-probing (stop/start)");
    chosen->stop();
    if (! chosen->start())
    {
        startedMask &= ~bitOf (*chosen);
        retryMask |= bitOf (*chosen);
    }
    return true;
}

void CarrierSupervision::startAndStopStep (bool windowClosedNow, bool reprobed)
{
    if (appliedWindowOpen)
        windowClosedStops = 0;
    else if (windowClosedNow)
        windowClosedStops |= startedMask & radioBits;

    bool stoppedOne = reprobed;
    carriers.forEach ([this, &stoppedOne] (OrskelTransport& carrier) {
        const uint32_t bit = bitOf (carrier);
        const std::string name = carrier.name();
        if ((wantedMask & bit) != 0 && (startedMask & bit) == 0 && (retryMask & bit) == 0)
        {
            if (carrier.start())
            {
                saidUnavailableMask &= ~bit;
                startedMask |= bit;
                const char* reason = ! isRadioCarrier (carrier) ? " STARTED (it is in every carrier mask)"
                                     : appliedWindowOpen        ? " STARTED (the parent's radio pairing window is open)"
                                                                : " STARTED (the parent has a pairing record)";
                diagnostic ("orskel: carrier " + name + reason);
            }
            else
            {
                retryMask |= bit;
                if ((saidUnavailableMask & bit) == 0)
                {
                    saidUnavailableMask |= bit;
                    diagnostic ("orskel: carrier " + name
                                + " could not start \xe2\x80\x94 unavailable on this host; retried once a minute while it is "
                                  "wanted (said once until it starts)");
                }
            }
        }
        else if ((wantedMask & bit) == 0 && (startedMask & bit) != 0 && ! stoppedOne)
        {
            const bool windowClosed = isRadioCarrier (carrier) && (windowClosedStops & bit) != 0;
            diagnostic ("orskel: carrier " + name
                        + (windowClosed ? " STOPPED (the parent's radio pairing window closed)"
                                        : " STOPPED (the parent has no pairing record)"));
            carrier.stop();
            windowClosedStops &= ~bit;
            startedMask &= ~bit;
            stoppedOne = true;
        }
    });
}

void CarrierSupervision::statusStep (int64_t monotonicNow)
{
    carriers.forEach ([this, monotonicNow] (OrskelTransport& carrier) {
        carrier.tick (monotonicNow);
        const char* word = carrier.statusWord();
        const int id = carrier.carrierId();
        if (word == nullptr || *word == 0 || id < 1 || id > 3)
            return;
        auto& last = lastStatusWord[id - 1];
        if (statusReported[id - 1] && last == word)
            return;
        sink.carrierNote (id, 1, false, 0, word);
        last = word;
        statusReported[id - 1] = true;
    });
}
} // namespace RezovErizo::Orskel

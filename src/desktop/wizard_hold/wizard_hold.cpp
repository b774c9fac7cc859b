/*
 * Decides when the engine must let go of its devices for the wizard, and records a hold in a stamp
 * file so that it survives a restart of the application. Requests arrive in handleRequest, lease
 * changes in watchLease and the stored stamp in loadHoldFile; the outcome is a Transition passed
 * to transition, the one place that changes state and runs the restart and insert hooks. The stamp
 * describes the current hold and has meaning only while the state is held. leaseLive is probed
 * again before a decision rests on it. Nothing here locks, so the calls must come from one thread.
 */
#include "desktop/wizard_hold/wizard_hold.h"

#include "common/files/atomic_file_writer.h"

#include <cmath>

namespace velko::vasq
{
namespace
{
// With original 44100, set 48000 and now 44100 the differences are 0 and 3900, so the change is
// reported. If set is also 44100 nothing was changed, and if now is still 48000 nothing was
// restored; both give nullopt. Differences under 0.5 count as equal, and a rate of zero or less
// counts as unknown.
std::optional<RateChange> restoredRate (const ReleaseFacts::Rate& rate)
{
    // Present only when the engine had really changed the rate and the device is back at the old one.
    if (rate.rateNow > 0.0 && rate.originalRate > 0.0 && rate.uid.isNotEmpty()
        && std::abs (rate.rateNow - rate.originalRate) < 0.5 && std::abs (rate.setRate - rate.originalRate) >= 0.5)
        return RateChange { rate.uid, rate.setRate, rate.rateNow };
    return std::nullopt;
}

juce::String compactJson (const juce::var& value)
{
    return juce::JSON::toString (value, juce::JSON::FormatOptions {}
                                            .withSpacing (juce::JSON::Spacing::none)
                                            .withMaxDecimalPlaces (15)
                                            .withEncoding (juce::JSON::Encoding::utf8));
}
} // namespace

HoldChanges holdChangesFromReleaseFacts (const ReleaseFacts& f)
{
    HoldChanges changes;
    changes.engine_was_running = f.engineWasRunning;
    changes.mode = f.mode;
    changes.sink_type = f.sinkType;
    changes.sink_key = f.sinkKey;
    if (f.engineWasRunning)
    {
        // The sink comes first and repeated labels are skipped: sink A with sources A and B gives
        // A, B.
        if (f.sinkLabel.isNotEmpty())
            changes.devices.add (f.sinkLabel);
        for (const auto& label : f.sourceLabels)
            if (label.isNotEmpty())
                changes.devices.addIfNotAlreadyThere (label);
    }
    changes.apo_keepalive_closed = f.keepAliveExisted && f.keepAliveWasOpen;
    changes.shuttle_released = f.keepAliveExisted;
    changes.mac_tap_destroyed = f.engineWasRunning && f.tapWasActive;
    changes.mac_rate_restored = restoredRate (f.outputRate);
    changes.mac_in_rate_restored = restoredRate (f.inputRate);
    if (f.defaultOutputRestored && f.restoredDefaultOutput.isNotEmpty())
        changes.linux_default_restored = f.restoredDefaultOutput;
    return changes;
}

const char* WizardHold::stateName (State s) noexcept
{
    switch (s)
    {
        case State::leaseBlocked: return "leaseBlocked";
        case State::held: return "held";
        case State::restoredUnderLease: return "restoredUnderLease";
        case State::free:
        default: return "free";
    }
}

const char* WizardHold::restartReasonText (int reason) noexcept
{
    switch (reason)
    {
        case settingsChange: return "a settings change";
        case deviceChange: return "a device change";
        case insertActionRestart: return "an insert action's restart";
        case tapNeedRestart: return "a tap-need restart";
        case quit: return "quit";
        default: return "a restart";
    }
}

WizardHold::WizardHold (const juce::File& file, Hooks newHooks) : holdFile (file), hooks (std::move (newHooks)) {}

void WizardHold::log (const juce::String& line) const
{
    if (hooks.log)
        hooks.log (line);
}

// Without a hook, or with a probe result other than held, the lease counts as gone.
bool WizardHold::probeLive() const { return hooks.probeLease && hooks.probeLease() == LeaseProbe::held; }

// Applies a decision in a fixed order: the state first, so that hooks which ask see the new one;
// then the file, the inserts and the stamp; the restart and the notification last. With newState
// equal to the current state and no flags set, it calls no hook.
void WizardHold::transition (const Transition& t, const char* why)
{
    const auto old = state;
    state = t.newState;

    if (t.deleteHoldFile && holdFile.getFullPathName().isNotEmpty() && holdFile.existsAsFile())
        if (! holdFile.deleteFile())
            log ("wizard hold: could not delete " + holdFile.getFullPathName());

    // Must run before the stamp is cleared below, because the list of removed inserts lives in it.
    if (t.putBackInserts && hooks.putBackInserts)
    {
        log (juce::String ("wizard hold: putting back the inserts the hold removed (") + why + ")");
        hooks.putBackInserts (stamp.changed.inserts_removed);
    }

    if (state != State::held)
        stamp = Stamp();

    if (state != old)
    {
        restartsHeldLogged = 0;
        log (juce::String ("wizard hold: ") + stateName (old) + " -> " + stateName (state) + " (" + why + ")");
    }

    if (t.restart && hooks.restart)
    {
        // runLater is handed the restart to call at a time of its choosing; without it the restart
        // runs right here, before stateChanged.
        if (hooks.runLater)
            hooks.runLater (hooks.restart);
        else
            hooks.restart();
    }

    if (state != old && hooks.stateChanged)
        hooks.stateChanged();
}

// Probes the lease and lets the result drive the state, so it has to be called repeatedly to
// notice a change. A live lease only moves free to leaseBlocked; a lost one brings each state back
// to free.
void WizardHold::watchLease()
{
    const auto wasLive = leaseLive;
    leaseLive = probeLive();

    Transition t;
    t.newState = state;
    if (leaseLive)
    {
        // restoredUnderLease stays as it is while the lease lives, so an engine restored by
        // request is not blocked again.
        if (state == State::free)
            t.newState = State::leaseBlocked;
    }
    else
    {
        t.newState = State::free;
        // A blocked engine is restarted unless it is already running; a missing engineRunning hook
        // counts as not running. restoredUnderLease asks for no restart, as restore has done so
        // already.
        if (state == State::leaseBlocked)
            t.restart = ! (hooks.engineRunning && hooks.engineRunning());
        else if (state == State::held)
        {
            t.deleteHoldFile = true;
            t.restart = true;
            t.putBackInserts = ! stamp.changed.inserts_removed.isEmpty();
        }
    }

    if (leaseLive != wasLive || t.newState != state)
        log (juce::String ("wizard hold: lease ") + (leaseLive ? "alive" : "gone") + " (" + stateName (state) + " -> "
             + stateName (t.newState) + ")");
    transition (t, leaseLive ? "lease seen" : "lease lost");
}

// Notes a restart that will not happen: the transition it builds keeps the state and has no
// restart flag.
void WizardHold::holdRestart (int reason)
{
    if (devicesHeld() && reason >= 0 && reason < 32)
    {
        // One bit per reason, so a reason repeated within the same state is logged once; reason 2
        // uses bit value 4. The range test above keeps the shift within 32 bits.
        const auto bit = juce::uint32 { 1 } << reason;
        if ((restartsHeldLogged & bit) == 0)
        {
            restartsHeldLogged |= bit;
            log (juce::String ("wizard hold: ") + restartReasonText (reason) + " is held until the Ondrel is done (hold wins)");
        }
    }
    Transition t;
    t.newState = state;
    transition (t, restartReasonText (reason));
}

void WizardHold::loadHoldFile()
{
    leaseLive = probeLive();

    if (! holdFile.existsAsFile())
    {
        Transition t;
        t.newState = leaseLive ? State::leaseBlocked : State::free;
        transition (t, "start");
        if (state == State::leaseBlocked)
            log ("wizard hold: the Ondrel's lease is alive at start -- the engine does not start until it ends");
        return;
    }

    // Filled by check and copied to the member only on success, so a half-read file never becomes
    // the current stamp.
    Stamp read;
    juce::String error;
    const auto check = [&] {
        juce::var object;
        // A stamp longer than a line would be refused by the reader; do not load more than that.
        if (holdFile.getSize() > (juce::int64) wizardchannel::maxLineBytes + 2)
        {
            error = "line too long";
            return false;
        }
        if (! wizardchannel::parseJsonObject (holdFile.loadFileAsString(), object, error))
            return false;
        std::int64_t number = 0;
        if (! wizardchannel::readInt64 (object.getProperty ("v", {}), number) || number != 1)
        {
            error = "v: not 1";
            return false;
        }
        if (! wizardchannel::isPrintableId (object.getProperty ("hold_id", {})))
        {
            error = "hold_id: missing";
            return false;
        }
        read.holdId = object.getProperty ("hold_id", {}).toString();
        if (! wizardchannel::readInt64 (object.getProperty ("wizard_pid", {}), read.wizardPid))
        {
            error = "wizard_pid: missing";
            return false;
        }
        if (! wizardchannel::readInt64 (object.getProperty ("wizard_start_epoch_ms", {}), read.wizardStartEpochMs))
            read.wizardStartEpochMs = 0;
        if (! wizardchannel::readInt64 (object.getProperty ("started_epoch_ms", {}), read.heldAtMs))
            read.heldAtMs = 0;
        const auto pending = object.getProperty ("removal_pending", {});
        read.removingInserts = pending.isBool() && (bool) pending;
        return parseHoldChanges (object.getProperty ("changed", {}), read.changed, error);
    };

    if (! check())
    {
        log ("wizard hold: unreadable stamp " + holdFile.getFullPathName() + " (" + error + ") -- deleted");
        holdFile.deleteFile();
        return;
    }

    // Set before transition, which reads the inserts to put back from it.
    stamp = read;
    log ("wizard hold: stamp " + stamp.holdId + " (wizard pid " + juce::String (stamp.wizardPid) + ") found at start, lease "
         + (leaseLive ? "alive -> staying released" : "gone -> restoring"));
    Transition t;
    // A live lease resumes the hold under its stored id, so a later restore with that id still
    // matches. With the lease gone the file is removed and the inserts go back, with no restart
    // asked for.
    if (leaseLive)
        t.newState = State::held;
    else
    {
        t.newState = State::free;
        t.deleteHoldFile = true;
        t.putBackInserts = ! stamp.changed.inserts_removed.isEmpty();
    }
    transition (t, "start with stamp");
    if (state != State::held)
        stamp = Stamp();
}

// Saves the stamp in the form loadHoldFile reads, so the member names must stay the same in both;
// started_epoch_ms carries heldAtMs and removal_pending carries removingInserts. The outcome is
// kept in saveStatus as well as returned.
bool WizardHold::writeHoldFile()
{
    const auto folder = holdFile.getParentDirectory();
    if (! folder.isDirectory() && ! folder.createDirectory().wasOk())
    {
        saveStatus = "saveFailed";
        return false;
    }

    auto* object = new juce::DynamicObject();
    object->setProperty ("v", 1);
    object->setProperty ("hold_id", stamp.holdId);
    object->setProperty ("wizard_pid", (juce::int64) stamp.wizardPid);
    object->setProperty ("wizard_start_epoch_ms", (juce::int64) stamp.wizardStartEpochMs);
    object->setProperty ("started_epoch_ms", (juce::int64) stamp.heldAtMs);
    object->setProperty ("removal_pending", stamp.removingInserts);
    object->setProperty ("changed", RezovErizo::VasqWizard::holdChangesToVar (stamp.changed));
    const auto text = compactJson (juce::var (object)) + "\r\n";

    const bool written = RezovErizo::AtomicFileWriter::replaceContent (holdFile, text.toRawUTF8(), text.getNumBytesAsUTF8(),
                                                                       RezovErizo::AtomicFileWriter::Access::ownerOnly);
    saveStatus = written ? "ok" : "saveFailed";
    return written;
}

WizardHold::ReleaseProbe WizardHold::probeReleaseFacts (bool removeInserts)
{
    leaseLive = probeLive();
    return { hooks.insertActionBusy && hooks.insertActionBusy(), leaseLive, removeInserts };
}

// The order of the tests is the order of precedence. A missing lease wins over an existing hold,
// and an existing hold wins over a busy insert action, so a repeated release during such an action
// still gets its hold id back.
WizardHold::Transition WizardHold::decideRelease (State current, const ReleaseProbe& facts)
{
    Transition t;
    t.newState = current;
    if (! facts.leaseLive)
        t.step = Step::noLease;
    else if (current == State::held)
        t.step = Step::alreadyHeld;
    else if (facts.insertActionBusy)
        t.step = Step::busy;
    else
    {
        t.step = Step::hold;
        t.newState = State::held;
        t.removeInserts = facts.removeInserts;
    }
    return t;
}

void WizardHold::sendReply (const wizardchannel::ReplyFn& reply, const WizardReply& record, WizardReply::Op op)
{
    if (reply)
        reply (record.toJsonLine (op));
}

void WizardHold::handleRequest (const juce::String& requestLine, const wizardchannel::ReplyFn& reply)
{
    const auto request = WizardRequest::parse (requestLine);
    if (! request.ok)
    {
        WizardReply refused;
        refused.id = request.id;
        refused.error = request.error;
        refused.detail = request.detail;
        log (juce::String ("wizard request refused: ") + RezovErizo::VasqWizard::replyErrorName (request.error) + " ("
             + request.detail + ")");
        sendReply (reply, refused, request.op);
        return;
    }
    // Comes after the request check, so a malformed request keeps its own error even while
    // quitting.
    if (shuttingDown)
    {
        if (reply)
            reply (WizardReply::refusal (requestLine, "Tessaly Desktop is quitting"));
        return;
    }
    switch (request.op)
    {
        case WizardRequest::Op::release: release (request, reply); break;
        case WizardRequest::Op::restore: restore (request, reply); break;
        case WizardRequest::Op::status:
        default: status (request, reply); break;
    }
}

void WizardHold::release (const WizardRequest& request, const wizardchannel::ReplyFn& reply)
{
    using Error = WizardReply::Error;
    WizardReply answer;
    answer.id = request.id;
    const auto refuse = [&] (Error kind, const juce::String& detail) {
        answer.ok = false;
        answer.error = kind;
        answer.detail = detail;
        sendReply (reply, answer, request.op);
    };

    // parse has checked only the pattern of the lease; here it must equal the name this host
    // expects.
    if (request.lease != hooks.leaseName)
    {
        log ("wizard release refused: lease " + request.lease + " != " + hooks.leaseName);
        return refuse (Error::bad_request, "lease: not this user's Ondrel lease");
    }
    if (request.remove_inserts && ! hooks.insertRemovalSupported)
        return refuse (Error::unsupported, "remove_inserts: the APO insert exists on Windows only");
    if (insertRemovalRunning)
        return refuse (Error::busy, "a release that removes the insert is still running");

    const auto decision = decideRelease (state, probeReleaseFacts (request.remove_inserts));
    switch (decision.step)
    {
        case Step::noLease:
            log ("wizard release refused: no live lease");
            return refuse (Error::bad_request, "the Ondrel's lease is not held (take it before Release)");
        // A second release gets the existing id and changes; the stamp keeps the process id of the
        // first request.
        case Step::alreadyHeld:
            log ("wizard release: already held (" + stamp.holdId + ")");
            answer.ok = true;
            answer.hold_id = stamp.holdId;
            answer.changed = stamp.changed;
            return sendReply (reply, answer, request.op);
        case Step::busy:
            log ("wizard release refused: busy (an insert action is running)");
            return refuse (Error::busy, "an insert action is running in Tessaly Desktop");
        case Step::hold: break;
        case Step::none:
        default: return refuse (Error::internal, "unexpected hold step");
    }

    // The state is held, and stateChanged has run, before the facts are collected and the new
    // stamp is filled. A stateChanged hook therefore must not expect the new hold id yet.
    transition (decision, "release");
    const auto facts = hooks.releaseFacts ? hooks.releaseFacts() : ReleaseFacts();
    stamp = Stamp();
    // A dashed UUID has 36 characters, all of them accepted by isPrintableId, so the id can be
    // read back from the file and matched in a restore request.
    stamp.holdId = juce::Uuid().toDashedString();
    stamp.wizardPid = request.wizard_pid;
    stamp.wizardStartEpochMs = request.wizard_start_epoch_ms;
    stamp.heldAtMs = juce::Time::currentTimeMillis();
    stamp.changed = holdChangesFromReleaseFacts (facts);
    log ("wizard release: held " + stamp.holdId + " for wizard pid " + juce::String (stamp.wizardPid) + " (engine was "
         + (facts.engineWasRunning ? "running" : "not running") + ", devices: "
         + (stamp.changed.devices.isEmpty() ? juce::String ("none") : stamp.changed.devices.joinIntoString (", ")) + ")");

    // Insert removal exists only where the insert does; insertRemovalSupported refused it above.
    if (! writeHoldFile())
        log ("wizard hold: could not write " + holdFile.getFullPathName()
             + " (the hold is in force; a Vasq restart would not see it)");
    // The reply is ok even when the file could not be written, and it goes out after the attempt,
    // so a client that sees ok does not race with the write.
    answer.ok = true;
    answer.hold_id = stamp.holdId;
    answer.changed = stamp.changed;
    sendReply (reply, answer, request.op);
}

void WizardHold::restore (const WizardRequest& request, const wizardchannel::ReplyFn& reply)
{
    leaseLive = probeLive();
    Transition t;
    t.newState = state;
    WizardReply answer;
    answer.id = request.id;
    answer.ok = true;

    // Only the id of the current hold counts. A repeated restore finds the state no longer held
    // and takes the else branch, which still answers ok but restarts nothing.
    if (state == State::held && ! insertRemovalRunning && request.hold_id == stamp.holdId)
    {
        // Going to free under a live lease would let the next watchLease move on to leaseBlocked,
        // so restoredUnderLease marks the lease as already dealt with until it ends.
        t.newState = leaseLive ? State::restoredUnderLease : State::free;
        t.deleteHoldFile = true;
        t.restart = true;
        t.putBackInserts = ! stamp.changed.inserts_removed.isEmpty();
        answer.restarted = true;
        log ("wizard restore " + request.hold_id + ": restarting from the current settings");
    }
    else
    {
        log ("wizard restore " + request.hold_id + ": unknown or stale hold (nothing to do)");
    }
    transition (t, "restore");
    sendReply (reply, answer, request.op);
}

void WizardHold::status (const WizardRequest& request, const wizardchannel::ReplyFn& reply)
{
    WizardReply answer;
    answer.id = request.id;
    answer.ok = true;
    if (insertRemovalRunning)
        answer.insert_busy = true;
    else
    {
        leaseLive = probeLive();
        // Uses the same tests as decideRelease, so it is true when a release would meet the busy
        // step; a held state or a missing lease would give another answer first.
        answer.insert_busy = hooks.insertActionBusy && hooks.insertActionBusy() && state != State::held && leaseLive;
    }
    answer.held = state == State::held;
    answer.lease_blocked = state == State::leaseBlocked;
    if (answer.held)
    {
        answer.hold_id = stamp.holdId;
        answer.wizard_pid = stamp.wizardPid;
    }
    answer.engine_running = hooks.engineRunning && hooks.engineRunning();
    sendReply (reply, answer, request.op);
}
} // namespace velko::vasq

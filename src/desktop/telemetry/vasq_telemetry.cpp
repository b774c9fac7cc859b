#include "desktop/telemetry/vasq_telemetry.h"

#include "common/crash/crash_consent.h"
#include "common/crash/crash_upload.h"
#include "common/files/atomic_file_writer.h"
#include "common/files/outside_file.h"
#include "common/network/client_identity.h"
#include "common/text/line_ends.h"
#include "common/text/strict_json.h"
#include "desktop/telemetry/telemetry_report.h"
#include "desktop/telemetry/telemetry_transport.h"
#include "platform/host_clock.h"

#include <algorithm>
#include <limits>

namespace velko::vasq::telemetry
{
namespace
{
constexpr std::int64_t uptimeForSnapshotMs = 7200000;  // two hours
constexpr std::int64_t longestTimerWaitMs = 97200000;  // 27 hours
constexpr std::int64_t closedFlagHorizonMs = 93600000; // 26 hours
constexpr std::int64_t staleAfterMs = 93600000;        // the service's clock off by 26 hours
constexpr std::int64_t randomDelayRangeMs = 3600000;   // within the first hour of the check
constexpr std::int64_t restartWindowMs = 600000;       // ten minutes
constexpr std::size_t restartsForLoop = 5;
constexpr int failuresPerDay = 5;
constexpr std::int64_t sameFailureSpacingMs = 59999;
constexpr std::uint64_t maxStateFileBytes = 65536;
constexpr std::size_t maxFlagBodyBytes = 65536;

const juce::Identifier schemaKey ("schema"), installIdKey ("installId"), perfSentBuildKey ("perfSentBuild"),
    perfSentEpochKey ("perfSentEpoch"), failSentKey ("failSent"), dayKey ("day"), countKey ("count");

bool isIntegerVar (const juce::var& v)
{
    return v.isInt() || v.isInt64();
}

std::int64_t periodFor (std::int64_t wantedMs)
{
    return wantedMs <= 1000 ? 1000 : wantedMs;
}

/** Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil). */
std::int64_t daysFromCivil (std::int64_t y, int m, int d)
{
    y -= m <= 2 ? 1 : 0;
    const auto era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = y - era * 400;
    const auto doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const auto doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void civilFromDays (std::int64_t z, std::int64_t& y, int& m, int& d)
{
    z += 719468;
    const auto era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = z - era * 146097;
    const auto yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const auto doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const auto mp = (5 * doy + 2) / 153;
    d = (int) (doy - (153 * mp + 2) / 5 + 1);
    m = (int) (mp < 10 ? mp + 3 : mp - 9);
    y = yoe + era * 400 + (m <= 2 ? 1 : 0);
}

std::int64_t floorDiv (std::int64_t a, std::int64_t b)
{
    return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0);
}

juce::String twoDigits (std::int64_t v)
{
    return juce::String (v).paddedLeft ('0', 2);
}

/** Runs fn on the message thread through the given poster, only while alive is still true
    there. The service pointer a caller captures in fn is touched only after that check. */
void postGuarded (const std::function<void (VasqTelemetry::Job)>& runOnMessageThread, std::shared_ptr<std::atomic<bool>> alive,
                  VasqTelemetry::Job fn)
{
    auto wrapper = [alive = std::move (alive), fn = std::move (fn)] {
        if (alive->load())
            fn();
    };
    if (runOnMessageThread)
        runOnMessageThread (std::move (wrapper));
    else
        juce::MessageManager::callAsync (std::move (wrapper));
}
} // namespace

const char* FlagReading::stateName (int state)
{
    static const char* const names[] = { "open", "closed", "unreachable", "unparseable", "stale" };
    return state >= 0 && state < 5 ? names[state] : "?";
}

//==============================================================================
juce::String utcDayText (std::int64_t ms)
{
    std::int64_t y = 0;
    int m = 0, d = 0;
    civilFromDays (floorDiv (ms, 86400000), y, m, d);
    return juce::String (y) + "-" + twoDigits (m) + "-" + twoDigits (d);
}

juce::String isoTimestamp (std::int64_t ms)
{
    const auto seconds = floorDiv (ms, 1000) - floorDiv (ms, 86400000) * 86400;
    return utcDayText (ms) + "T" + twoDigits (seconds / 3600) + ":" + twoDigits (seconds / 60 % 60) + ":"
         + twoDigits (seconds % 60) + "Z";
}

std::int64_t parseIsoUtc (const juce::String& text)
{
    if (text.length() != 20)
        return 0;
    for (int i = 0; i < 20; ++i)
    {
        const auto c = text[i];
        const bool ok = i == 4 || i == 7   ? c == '-'
                      : i == 10            ? c == 'T'
                      : i == 13 || i == 16 ? c == ':'
                      : i == 19            ? c == 'Z'
                                           : (c >= '0' && c <= '9');
        if (! ok)
            return 0;
    }
    const auto field = [&] (int start, int length) { return text.substring (start, start + length).getIntValue(); };
    const int year = field (0, 4), month = field (5, 2), day = field (8, 2);
    const int hour = field (11, 2), minute = field (14, 2), second = field (17, 2);
    if (year < 2000 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return 0;
    // A day past the month's end rolls into the next month.
    const auto days = daysFromCivil (year, month, 1) + day - 1;
    return ((days * 24 + hour) * 60 + minute) * 60000 + (std::int64_t) second * 1000;
}

juce::String newInstallId()
{
    return juce::Uuid().toDashedString().toLowerCase();
}

bool isInstallId (const juce::String& text)
{
    if (text.length() != 36)
        return false;
    for (int i = 0; i < 36; ++i)
    {
        const auto c = text[i];
        const bool ok = i == 8 || i == 13 || i == 18 || i == 23 ? c == '-'
                      : i == 14                                 ? c == '4'
                                                                : ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
        if (! ok)
            return false;
    }
    return true;
}

StateValues readStateFile (const juce::File& file)
{
    StateValues values;
    if (file == juce::File() || ! file.existsAsFile())
        return values;
    juce::var root;
    if (RezovErizo::OutsideFile::readJson (file, maxStateFileBytes, root).failed() || ! root.isObject())
        return values;

    const auto id = root[installIdKey];
    if (id.isString() && isInstallId (id.toString()))
        values.installId = id.toString();
    const auto build = root[perfSentBuildKey];
    if (build.isString())
        values.perfSentBuild = build.toString().substring (0, 32);
    const auto epoch = root[perfSentEpochKey];
    if (isIntegerVar (epoch))
        values.perfSentEpoch = (juce::int64) epoch;
    const auto failSent = root[failSentKey];
    if (failSent.isObject())
    {
        const auto day = failSent[dayKey];
        if (day.isString())
            values.failSentDay = day.toString().substring (0, 10);
        const auto count = failSent[countKey];
        if (isIntegerVar (count))
            values.failSentCount = (int) std::clamp<juce::int64> ((juce::int64) count, 0, 1000000);
    }
    return values;
}

void writeStateFile (const StateValues& values, const juce::File& file)
{
    if (file == juce::File())
        return;
    file.getParentDirectory().createDirectory();

    auto failSent = juce::var (new juce::DynamicObject());
    failSent.getDynamicObject()->setProperty (dayKey, values.failSentDay);
    failSent.getDynamicObject()->setProperty (countKey, values.failSentCount);
    auto root = juce::var (new juce::DynamicObject());
    auto* o = root.getDynamicObject();
    o->setProperty (schemaKey, 1);
    o->setProperty (installIdKey, values.installId);
    o->setProperty (perfSentBuildKey, values.perfSentBuild);
    o->setProperty (perfSentEpochKey, (juce::int64) values.perfSentEpoch);
    o->setProperty (failSentKey, failSent);

    const auto text = RezovErizo::withLineEnds (juce::JSON::toString (root));
    const auto utf8 = text.toStdString();
    // A failed write keeps the old file; the values in memory stay either way.
    RezovErizo::AtomicFileWriter::replaceContent (file, utf8.data(), utf8.size(), RezovErizo::AtomicFileWriter::Access::ownerOnly);
}

FlagReading parseFlagDocument (const HttpResult& answer, std::int64_t nowMs)
{
    FlagReading reading;
    if (answer.status != 200)
        return reading;
    reading.state = FlagReading::unparseable;
    const auto root = RezovErizo::parseStrictJsonOrVoid (answer.body, maxFlagBodyBytes);
    if (! root.isObject())
        return reading;
    const auto schema = root["schema"];
    const auto flag = root["vasqPerformance"];
    const auto asOfText = root["asOf"];
    if (! isIntegerVar (schema) || (juce::int64) schema != 1 || ! flag.isObject() || ! flag["state"].isString()
        || ! asOfText.isString())
        return reading;
    const auto asOf = parseIsoUtc (asOfText.toString());
    const auto state = flag["state"].toString();
    if (asOf < 1 || (state != "open" && state != "closed"))
        return reading;

    const auto reasonVar = flag["reason"];
    const auto reason = reasonVar.isString() ? reasonVar.toString().substring (0, 16) : juce::String();
    if (std::abs (nowMs - asOf) > staleAfterMs)
        return { FlagReading::stale, 0, asOf, reason };
    if (state == "open")
        return { FlagReading::open, 0, asOf, reason };
    const auto untilVar = flag["until"];
    return { FlagReading::closed, untilVar.isString() ? parseIsoUtc (untilVar.toString()) : 0, asOf, reason };
}

bool admitFailure (FailureBudget& budget, const juce::String& kind, const juce::String& subtype, const juce::String& detail,
                   std::int64_t nowMs)
{
    const auto budgetKey = kind + "|" + subtype;
    const auto detailUtf8 = detail.toStdString();
    const auto detailKey = budgetKey + "|" + juce::String::fromUTF8 (detailUtf8.data(), (int) std::min<std::size_t> (200, detailUtf8.size()));
    if (budget.blocked)
        return false;
    if (const auto it = budget.lastByKey.find (budgetKey); it != budget.lastByKey.end() && nowMs - it->second <= sameFailureSpacingMs)
        return false;
    if (budget.seenToday.count (detailKey) != 0)
        return false;
    budget.lastByKey[budgetKey] = nowMs;
    budget.seenToday.insert (detailKey);
    return true;
}

void normaliseReportKind (juce::String& kind, juce::String& subtype)
{
    static const std::set<std::pair<juce::String, juce::String>> reportable {
        { "snapshot", "uptime" },
        { "failure", "engine_start_failed" },
        { "failure", "engine_restart_loop" },
        { "failure", "insert_failed" },
        { "failure", "tap_permission_stuck" },
        { "other", "other" },
    };
    if (reportable.count ({ kind, subtype }) == 0)
        kind = subtype = "other";
}

//==============================================================================
VasqTelemetry::Deps VasqTelemetry::liveDeps (const juce::File& settingsFile, const juce::String& build)
{
    Deps d;
    d.hasConsent = [] { return RezovErizo::readCrashConsent(); };
    d.consentAnswered = [] { return RezovErizo::crashConsentAsked(); };
    d.monotonicMs = [] { return (std::int64_t) (RezovErizo::Platform::hostClockNanos() / 1000000); };
    d.epochMs = [] { return (std::int64_t) juce::Time::currentTimeMillis(); };

    // One token for both transports: the destructor's cancelHttp ends the exchange in flight
    // and every later one.
    auto token = std::make_shared<CancelToken>();
    const auto client = RezovErizo::Wizard::makeClientIdentifier ("vasq", build);
    d.fetchText = [token] (const juce::String& url) { return TelemetryTransport::fetchText (url, *token); };
    d.postJson = [token, client] (const juce::String& url, const juce::String& body, const juce::String& installId,
                                  const juce::String& accessToken) {
        return TelemetryTransport::postJson (url, body, installId, client, accessToken, *token);
    };
    d.cancelHttp = [token] { token->cancel(); };
    d.uploadCrashReports = [] (const Token& signIn, const juce::String& context) {
        RezovErizo::uploadPendingCrashReports (false, signIn.accessToken, signIn.email, context);
    };

    d.wordSource = [] { return MachineFacts::identifyingWords(); };
    d.stateFile = settingsFile.getSiblingFile ("telemetry_state.json");
    d.reportEndpoint = telemetryReportUrl();
    d.flagEndpoint = telemetryFlagUrl();
    d.allowedInBuild = true;
    d.uploadCrashReportsOnStart = true;
    d.buildNote = "release build";
    d.build = build;
    d.os = "macOS";
    d.osVersion = MachineFacts::osVersion();
    d.arch = MachineFacts::arch();
    d.cpu = MachineFacts::cpu();
    d.ramMb = MachineFacts::ramMb();
    d.client = client;
    d.useTimer = true;
    return d;
}

//==============================================================================
VasqTelemetry::Worker::Worker() : juce::Thread ("VASQ telemetry", stackBytes) {}

VasqTelemetry::Worker::~Worker()
{
    // Stopped by its flag and joined: a timed stop would cancel the thread inside C++ code.
    exiting = true;
    signalThreadShouldExit();
    {
        const std::lock_guard<std::mutex> lock (wakeMutex);
        wake = true;
    }
    wakeCondition.notify_all();
    waitForThreadToExit (-1);
    const std::lock_guard<std::mutex> lock (queueMutex);
    queue.clear();
}

bool VasqTelemetry::Worker::post (Job job)
{
    const std::lock_guard<std::mutex> lock (queueMutex);
    if (queue.size() >= maxQueued || exiting)
        return false;
    queue.push_back (std::move (job));
    if (! isThreadRunning())
        startThread (juce::Thread::Priority::background);
    {
        const std::lock_guard<std::mutex> wakeLock (wakeMutex);
        wake = true;
    }
    wakeCondition.notify_all();
    return true;
}

void VasqTelemetry::Worker::run()
{
    while (! threadShouldExit())
    {
        Job job;
        {
            const std::lock_guard<std::mutex> lock (queueMutex);
            if (! queue.empty())
            {
                job = std::move (queue.front());
                queue.pop_front();
            }
        }
        if (job)
        {
            job();
            continue;
        }
        std::unique_lock<std::mutex> lock (wakeMutex);
        wakeCondition.wait (lock, [this] { return wake; });
        wake = false;
    }
}

//==============================================================================
VasqTelemetry::VasqTelemetry (Deps d) : deps (std::move (d))
{
    if (! deps.setLogRingEnabled)
        deps.setLogRingEnabled = [] (bool on) { HostLog::setRingEnabled (on); };
    if (! deps.takeLogRing)
        deps.takeLogRing = [] { return HostLog::ringSnapshot(); };
    lazyTokens = std::make_shared<LazyTokens> (deps.wordSource);
    alive = std::make_shared<std::atomic<bool>> (true);

    const auto values = readStateFile (deps.stateFile);
    installId = values.installId;
    perfSentBuild = values.perfSentBuild;
    perfSentEpoch = values.perfSentEpoch;
    failSentDay = values.failSentDay;
    failSentCount = values.failSentCount;
    startMs = deps.monotonicMs ? deps.monotonicMs() : 0;
}

VasqTelemetry::~VasqTelemetry()
{
    stopTimer();
    if (mode == 2)
        mode = 1;
    deps.setLogRingEnabled (false);
    if (started)
        mode = 0;
    started = false;
    alive->store (false);
    if (deps.cancelHttp)
        deps.cancelHttp();
    worker.reset();
}

StateValues VasqTelemetry::stateValues() const
{
    return { installId, perfSentBuild, perfSentEpoch, failSentDay, failSentCount };
}

void VasqTelemetry::saveState()
{
    writeStateFile (stateValues(), deps.stateFile);
}

void VasqTelemetry::rearm (std::int64_t periodMs)
{
    if (deps.useTimer)
        startTimer ((int) periodFor (periodMs));
}

void VasqTelemetry::start()
{
    if (started || refused)
        return;
    if (! deps.allowedInBuild)
    {
        switchOff (deps.buildNote);
        return;
    }
    if (! deps.hasConsent || ! deps.hasConsent())
    {
        switchOff ("no diagnostics consent");
        return;
    }
    started = true;
    mode = 1;
    why = deps.buildNote;
    if (installId.isEmpty())
    {
        installId = newInstallId();
        saveState();
    }
    HostLog::log ("telemetry", "on (" + why + "); reading the performance flag");

    if (deps.uploadCrashReportsOnStart && deps.uploadCrashReports)
    {
        Job upload = [upload = deps.uploadCrashReports, token = deps.currentToken, consent = deps.hasConsent,
                      context = "VASQ " + deps.build + " diag=" + installId] {
            if (consent && consent())
                upload (token ? token() : Token(), context);
        };
        if (deps.runDetached)
            deps.runDetached (std::move (upload));
        else
            juce::Thread::launch (juce::Thread::Priority::background, std::move (upload));
    }

    readFlag ([this] (const FlagReading& reading) {
        if (reading.state == FlagReading::open)
            ensureInstallId();
    });

    if (deps.useTimer)
    {
        const auto now = deps.monotonicMs ? deps.monotonicMs() : 0;
        startTimer ((int) periodFor (std::min (startMs + uptimeForSnapshotMs - now, uptimeForSnapshotMs)));
    }
}

void VasqTelemetry::switchOff (const juce::String& reason)
{
    stopTimer();
    if (mode == 2)
        mode = 1;
    deps.setLogRingEnabled (false);
    mode = 0;
    started = false;
    why = reason;
}

void VasqTelemetry::timerCallback()
{
    checkUptime();
}

void VasqTelemetry::checkUptime()
{
    if (! started)
        return;
    const auto up = deps.monotonicMs() - startMs;
    if (up < uptimeForSnapshotMs)
    {
        rearm (uptimeForSnapshotMs - up);
        return;
    }
    stopTimer();
    if (! deps.hasConsent || ! deps.hasConsent())
    {
        switchOff ("no diagnostics consent");
        return;
    }
    if (flagCheckInFlight || uptimeSnapshotDone || perfSentBuild == deps.build)
        return;
    const auto now = deps.epochMs();
    if (now < nextFlagCheckMs)
    {
        rearm (std::min (nextFlagCheckMs - now, longestTimerWaitMs));
        return;
    }
    flagCheckInFlight = true;
    readFlag ([this] (const FlagReading& reading) { uptimeFlagArrived (reading); });
}

void VasqTelemetry::uptimeFlagArrived (const FlagReading& reading)
{
    flagCheckInFlight = false;
    if (! started)
        return;
    if (reading.state == FlagReading::open && collectAndSend ("snapshot", "uptime"))
    {
        uptimeSnapshotDone = true;
        nextFlagCheckMs = 0;
        return;
    }
    const auto now = deps.epochMs();
    std::int64_t delay = 0;
    if (deps.randomDelayMs)
        delay = deps.randomDelayMs();
    else
    {
        juce::Random random;
        random.setSeedRandomly();
        delay = random.nextInt ((int) randomDelayRangeMs);
    }
    auto next = (now / 86400000 + 1) * 86400000;
    if (reading.state == FlagReading::closed && now < reading.until)
        next = std::min (now + closedFlagHorizonMs, reading.until);
    next += std::clamp<std::int64_t> (delay, 0, randomDelayRangeMs);
    nextFlagCheckMs = next;
    if (started)
        rearm (std::min (next - now, longestTimerWaitMs));
}

void VasqTelemetry::readFlag (std::function<void (const FlagReading&)> callback)
{
    const auto now = deps.epochMs();
    if (haveFlag && lastFlag.state == FlagReading::closed && lastFlag.until > now)
    {
        callback (lastFlag);
        return;
    }
    if (deps.flagEndpoint.isEmpty())
    {
        haveFlag = true;
        lastFlag = FlagReading();
        callback (lastFlag);
        return;
    }
    // The job holds copies only; the service is touched on the message thread, after alive.
    Job job = [alive = alive, url = deps.flagEndpoint, fetch = deps.fetchText, clock = deps.epochMs, post = deps.runOnMessageThread,
               self = this, callback] {
        const auto answer = fetch ? fetch (url) : HttpResult();
        const auto reading = parseFlagDocument (answer, clock());
        if (! alive->load())
            return;
        postGuarded (post, alive, [self, reading, callback] { self->flagArrived (reading, callback); });
    };
    if (! postToWorker (std::move (job)))
        callback (FlagReading());
}

void VasqTelemetry::flagArrived (const FlagReading& reading, const std::function<void (const FlagReading&)>& callback)
{
    haveFlag = true;
    lastFlag = reading;
    if (reading.state != FlagReading::open)
    {
        if (mode == 2)
            mode = 1;
        deps.setLogRingEnabled (false);
    }
    callback (reading);
}

void VasqTelemetry::noteFailure (const juce::String& subtypeIn, const juce::String& detail)
{
    if (! started)
        return;
    if (! deps.hasConsent || ! deps.hasConsent())
    {
        switchOff ("no diagnostics consent");
        return;
    }
    const auto today = utcDayText (deps.epochMs());
    if (today != budgetDay)
    {
        budgetDay = today;
        failureBudget.lastByKey.clear();
        failureBudget.seenToday.clear();
    }
    juce::String kind = "failure", subtype = subtypeIn;
    normaliseReportKind (kind, subtype);

    auto trial = failureBudget;
    if (trial.blocked || ! (failSentCount < failuresPerDay || failSentDay != today)
        || ! admitFailure (trial, kind, subtype, detail, deps.monotonicMs()))
        return;
    readFlag ([this, kind, subtype, detail] (const FlagReading& reading) { failureFlagArrived (reading, kind, subtype, detail); });
}

void VasqTelemetry::failureFlagArrived (const FlagReading& reading, const juce::String& kind, const juce::String& subtype,
                                        const juce::String& detail)
{
    if (reading.state != FlagReading::open)
    {
        // A retry within 60 s is refused as well.
        failureBudget.lastByKey[kind + "|" + subtype] = deps.monotonicMs();
        return;
    }
    const auto keptLastByKey = failureBudget.lastByKey;
    const auto keptSeenToday = failureBudget.seenToday;
    const auto today = utcDayText (deps.epochMs());
    if (failureBudget.blocked || ! deps.hasConsent || ! deps.hasConsent()
        || ! (failSentCount < failuresPerDay || failSentDay != today)
        || ! admitFailure (failureBudget, kind, subtype, detail, deps.monotonicMs()))
        return;
    if (! collectAndSend (kind, subtype))
    {
        failureBudget.lastByKey = keptLastByKey;
        failureBudget.seenToday = keptSeenToday;
    }
}

void VasqTelemetry::noteRestart()
{
    if (! started)
        return;
    const auto now = deps.monotonicMs();
    restartTimes.push_back (now);
    while (! restartTimes.empty() && now - restartTimes.front() > restartWindowMs)
        restartTimes.pop_front();
    if (restartTimes.size() >= restartsForLoop)
    {
        restartTimes.clear();
        noteFailure ("engine_restart_loop", "5 restarts in 10 min");
    }
}

void VasqTelemetry::onMessage (Job fn) const
{
    postGuarded (deps.runOnMessageThread, alive, std::move (fn));
}

bool VasqTelemetry::postToWorker (Job job)
{
    if (deps.runOnWorker)
    {
        deps.runOnWorker (std::move (job));
        return true;
    }
    if (worker == nullptr)
        worker = std::make_unique<Worker>();
    return worker->post (std::move (job));
}

void VasqTelemetry::ensureInstallId()
{
    if (! started || (deps.hasConsent && ! deps.hasConsent()))
        return;
    if (installId.isEmpty())
    {
        installId = newInstallId();
        saveState();
    }
    if (mode != 2)
    {
        deps.setLogRingEnabled (true);
        mode = 2;
    }
}

bool VasqTelemetry::collectAndSend (const juce::String& kind, const juce::String& subtype)
{
    if (! started || refused || ! deps.hasConsent || ! deps.hasConsent())
        return false;
    ensureInstallId();
    if (installId.isEmpty())
        return false;

    ReportSnapshot snapshot;
    snapshot.kind = kind;
    snapshot.subtype = subtype;
    snapshot.build = deps.build;
    snapshot.os = deps.os;
    snapshot.osVersion = deps.osVersion;
    snapshot.arch = deps.arch;
    snapshot.cpu = deps.cpu;
    snapshot.client = deps.client;
    snapshot.ramMb = (std::int32_t) std::clamp<std::int64_t> (deps.ramMb, 0, std::numeric_limits<std::int32_t>::max());
    snapshot.uptimeMs = deps.monotonicMs() - startMs;
    snapshot.log = deps.takeLogRing();
    if (deps.engineStatus)
        snapshot.status = deps.engineStatus();

    // The job holds copies only, and reaches the service through its own copies of the
    // message-thread poster and alive: the service is touched there, after alive was checked.
    Job job = [self = this, alive = alive, snapshot = std::move (snapshot), tokens = lazyTokens, url = deps.reportEndpoint,
               id = installId, consent = deps.hasConsent, post = deps.postJson, signIn = deps.currentToken,
               toMessageThread = deps.runOnMessageThread, kind] {
        const auto& words = tokens->words();
        const auto payload = buildPayload (snapshot, words, [&alive] { return ! alive->load(); });
        if (payload.isEmpty() || ! alive->load())
            return;
        int status = 0;
        if (consent && consent() && post)
            status = post (url, payload, id, signIn ? signIn().accessToken : juce::String());
        if (! alive->load())
            return;
        postGuarded (toMessageThread, alive, [self, kind, status] { self->reportArrived (kind, status); });
    };
    const bool queued = postToWorker (std::move (job));
    if (queued && kind == "failure")
    {
        const auto today = utcDayText (deps.epochMs());
        if (today != failSentDay)
        {
            failSentDay = today;
            failSentCount = 1;
        }
        else
            ++failSentCount;
        saveState();
    }
    return queued;
}

void VasqTelemetry::reportArrived (const juce::String& kind, int status)
{
    const bool sent = status >= 200 && status <= 299;
    const bool refusedHere = status == 403 || status == 404 || status == 410;
    lastKind = kind;
    lastReportMs = deps.epochMs();
    lastOutcome = sent ? "sent" : refusedHere ? "refused"
                                              : "dropped";
    if (refusedHere)
    {
        refused = true;
        failureBudget.blocked = true;
        switchOff ("the server refused VASQ telemetry (HTTP " + juce::String (status) + ")");
        return;
    }
    if (sent && kind == "snapshot")
    {
        perfSentBuild = deps.build;
        perfSentEpoch = deps.epochMs() / 1000;
        saveState();
    }
}
} // namespace velko::vasq::telemetry

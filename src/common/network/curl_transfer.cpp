#include "common/network/curl_transfer.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

namespace RezovErizo::Wizard
{
namespace
{
constexpr long maxPollWaitMs = 1000;
constexpr long long presizeLimitBytes = 268435456; // 256 MiB
constexpr std::size_t firstBlockBytes = std::size_t { 64 } << 10;
constexpr std::size_t blockBytes = std::size_t { 8 } << 20;

void initialiseLibcurlOnce()
{
    static const bool initialised = curl_global_init (CURL_GLOBAL_DEFAULT) == CURLE_OK;
    juce::ignoreUnused (initialised);
}

bool isRedirectStatus (long status) noexcept
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Failures that name a problem with a certificate (the server's, its issuer's, or
// the local trust store): sending again gets the same answer.
bool isCertificateFailure (CURLcode code) noexcept
{
    switch (code)
    {
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return true;
        default:
            return false;
    }
}

// Header bytes are read one byte per character (ISO 8859-1): any byte sequence
// gives a valid text.
juce::String latin1Text (const char* bytes, std::size_t size)
{
    juce::String text;
    text.preallocateBytes (size * 2);
    for (std::size_t i = 0; i < size; ++i)
        text += juce::String::charToString (static_cast<juce::juce_wchar> (static_cast<unsigned char> (bytes[i])));
    return text;
}
} // namespace

//==============================================================================
/** What libcurl's callbacks fill in during one perform. */
struct CurlTransfer::State
{
    const Request* request = nullptr;
    CURL* easy = nullptr;
    Result result;
    std::size_t received = 0;
    // The body as it arrives, in blocks that are filled and never moved: a block grown by
    // reallocation is copied, the old and the new one held at once, so a body near the
    // bound would hold twice it. The first block holds an announced length whole; the
    // rest grow with the body up to blockBytes each. Only the last one has room left.
    std::vector<juce::MemoryBlock> blocks;
    std::size_t lastBlockUsed = 0;
    long long lastProgress = 0;
    bool headersComplete = false;
    bool skipBody = false;   // a redirect: its body is not wanted
    bool tooLarge = false;
    Clock::time_point lastBodyByteAt; // or when the headers arrived, before any

    void headersArrived()
    {
        headersComplete = true;
        lastBodyByteAt = Clock::now();

        long status = 0;
        curl_easy_getinfo (easy, CURLINFO_RESPONSE_CODE, &status);
        result.status = static_cast<int> (status);

        curl_off_t length = -1;
        if (curl_easy_getinfo (easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK)
            result.announcedLength = length >= 0 ? static_cast<long long> (length) : -1;

        if (isRedirectStatus (status) && result.headers["Location"].isNotEmpty())
        {
            skipBody = true;
            return;
        }

        const auto limit = request->maxBodyBytes;
        if (limit > 0 && ! request->keepBodyPrefix && result.announcedLength > static_cast<long long> (limit))
        {
            tooLarge = true;
            return;
        }

        if (result.announcedLength >= 1 && result.announcedLength <= presizeLimitBytes
            && (limit == 0 || result.announcedLength <= static_cast<long long> (limit)))
        {
            // A length this process cannot set aside at once: the body then comes in growing blocks.
            try
            {
                blocks.emplace_back (static_cast<std::size_t> (result.announcedLength));
            }
            catch (const std::bad_alloc&)
            {
                blocks.clear();
            }
        }

        if (request->progress)
            request->progress (0, result.announcedLength > 0 ? result.announcedLength : -1);
    }

    // False ends the transfer.
    bool header (const char* data, std::size_t size)
    {
        if (headersComplete)
            return true; // trailers

        const auto line = latin1Text (data, size).trimEnd();

        if (line.isEmpty())
        {
            long status = 0;
            curl_easy_getinfo (easy, CURLINFO_RESPONSE_CODE, &status);

            // The headers of an interim answer (100 Continue) are not the answer's.
            if (status >= 100 && status < 200)
                return true;

            headersArrived();
            return ! tooLarge;
        }

        if (line.startsWithIgnoreCase ("HTTP/"))
        {
            result.headers.clear(); // a new answer begins (after an interim one)
            return true;
        }

        const auto colon = line.indexOfChar (':');
        if (colon <= 0)
            return true;

        const auto name = line.substring (0, colon).trim();
        const auto value = line.substring (colon + 1).trim();
        const auto previous = result.headers[name];
        result.headers.set (name, previous.isNotEmpty() ? previous + "," + value : value);
        return true;
    }

    bool write (const char* data, std::size_t size)
    {
        if (skipBody || tooLarge)
            return false;

        const auto limit = request->maxBodyBytes;
        if (limit > 0 && received + size > limit)
        {
            if (request->keepBodyPrefix)
                append (data, limit - received);
            tooLarge = true;
            return false;
        }

        // An exception must not cross libcurl's C frames: a body this process cannot
        // hold ends the transfer as one too large for it.
        try
        {
            append (data, size);
        }
        catch (const std::bad_alloc&)
        {
            tooLarge = true;
            return false;
        }
        if (size > 0)
            lastBodyByteAt = Clock::now();
        reportProgress (false);
        return true;
    }

    // Counts and offsets stay 64-bit all the way (MemoryBlock::copyFrom takes an int
    // offset, which a body past 2 GiB would overflow).
    void append (const char* data, std::size_t size)
    {
        while (size > 0)
        {
            if (blocks.empty() || lastBlockUsed == blocks.back().getSize())
            {
                // Growing with what came so far: a small body takes a small block.
                auto room = std::clamp (received, firstBlockBytes, blockBytes);
                if (const auto limit = request->maxBodyBytes; limit > 0)
                    room = std::min (room, std::max (limit - received, size));
                blocks.emplace_back (room);
                lastBlockUsed = 0;
            }
            auto& block = blocks.back();
            const auto n = std::min (size, block.getSize() - lastBlockUsed);
            std::memcpy (static_cast<char*> (block.getData()) + lastBlockUsed, data, n);
            lastBlockUsed += n;
            received += n;
            data += n;
            size -= n;
        }
    }

    /** The body whole, in one block of its size: a single block is handed over as it is;
        blocks are copied in turn, each freed once copied, so the body is held about once. */
    juce::MemoryBlock takeBody()
    {
        juce::MemoryBlock body;
        if (blocks.size() == 1 && lastBlockUsed == blocks.front().getSize())
        {
            body.swapWith (blocks.front());
        }
        else if (received > 0)
        {
            body.setSize (received);
            std::size_t at = 0;
            for (std::size_t i = 0; i < blocks.size(); ++i)
            {
                const auto used = i + 1 == blocks.size() ? lastBlockUsed : blocks[i].getSize();
                std::memcpy (static_cast<char*> (body.getData()) + at, blocks[i].getData(), used);
                at += used;
                blocks[i].reset();
            }
        }
        blocks.clear();
        lastBlockUsed = 0;
        return body;
    }

    void reportProgress (bool atEnd)
    {
        const auto total = result.announcedLength;
        const auto done = static_cast<long long> (received);

        if (! request->progress || (total <= 0 && ! request->progressWithoutLength) || done == lastProgress)
            return;

        if (atEnd || done - lastProgress >= progressStepBytes)
        {
            lastProgress = done;
            request->progress (done, total);
        }
    }

    static size_t onHeader (char* data, size_t size, size_t count, void* state)
    {
        return static_cast<State*> (state)->header (data, size * count) ? size * count : 0;
    }

    static size_t onWrite (char* data, size_t size, size_t count, void* state)
    {
        return static_cast<State*> (state)->write (data, size * count) ? size * count : CURL_WRITEFUNC_ERROR;
    }
};

//==============================================================================
CurlTransfer::CurlTransfer()
{
    initialiseLibcurlOnce();
    easy = curl_easy_init();
    multi = curl_multi_init();
}

CurlTransfer::~CurlTransfer()
{
    if (multi != nullptr && easy != nullptr)
        curl_multi_remove_handle (multi, easy);
    if (easy != nullptr)
        curl_easy_cleanup (easy);
    if (multi != nullptr)
        curl_multi_cleanup (multi);
}

void CurlTransfer::abort() noexcept
{
    aborted.store (true);
    if (multi != nullptr)
        curl_multi_wakeup (multi);
}

CurlTransfer::Result CurlTransfer::perform (const Request& request)
{
    State state;
    state.request = &request;
    state.easy = easy;
    auto& result = state.result;

    if (easy == nullptr || multi == nullptr)
    {
        result.reason = "libcurl could not be initialised";
        return result;
    }

    char errorText[CURL_ERROR_SIZE] {};
    const auto address = request.url.toStdString();
    const auto userAgent = std::string ("curl/") + curl_version_info (CURLVERSION_NOW)->version;

    curl_easy_setopt (easy, CURLOPT_URL, address.c_str());
    curl_easy_setopt (easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt (easy, CURLOPT_NOSIGNAL, 1L);
    // A cancelled exchange must not wait for a name look-up still running.
    curl_easy_setopt (easy, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt (easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt (easy, CURLOPT_USERAGENT, userAgent.c_str());
    curl_easy_setopt (easy, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt (easy, CURLOPT_HEADERFUNCTION, &State::onHeader);
    curl_easy_setopt (easy, CURLOPT_HEADERDATA, &state);
    curl_easy_setopt (easy, CURLOPT_WRITEFUNCTION, &State::onWrite);
    curl_easy_setopt (easy, CURLOPT_WRITEDATA, &state);

    const bool hasBody = request.body != nullptr && ! request.body->isEmpty();
    if (hasBody)
    {
        curl_easy_setopt (easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t> (request.body->getSize()));
        curl_easy_setopt (easy, CURLOPT_POSTFIELDS, request.body->getData());
    }
    else if (request.method == "POST")
    {
        curl_easy_setopt (easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t> (0));
        curl_easy_setopt (easy, CURLOPT_POSTFIELDS, "");
    }

    if (request.method == "HEAD")
        curl_easy_setopt (easy, CURLOPT_NOBODY, 1L);
    else if (request.method == "GET" && ! hasBody)
        curl_easy_setopt (easy, CURLOPT_HTTPGET, 1L);
    else if (request.method != "POST")
        curl_easy_setopt (easy, CURLOPT_CUSTOMREQUEST, request.method.toRawUTF8());

    if (request.scope == DeadlineScope::untilHeaders)
    {
        curl_easy_setopt (easy, CURLOPT_LOW_SPEED_LIMIT, minimumBodyBytesPerSecond);
        curl_easy_setopt (easy, CURLOPT_LOW_SPEED_TIME, static_cast<long> (std::max (1, (request.timeoutMs + 999) / 1000)));
    }

    curl_slist* headers = nullptr;
    // No "Expect: 100-continue" round trip before a body.
    headers = curl_slist_append (headers, "Expect:");
    for (const auto& line : request.headerLines)
        headers = curl_slist_append (headers, line.toRawUTF8());
    curl_easy_setopt (easy, CURLOPT_HTTPHEADER, headers);

    const auto finish = [&] (Outcome outcome, CURLcode code) {
        curl_multi_remove_handle (multi, easy);
        curl_easy_setopt (easy, CURLOPT_HTTPHEADER, nullptr);
        curl_slist_free_all (headers);

        // Once connected, the request may have reached the service whatever came after.
        curl_off_t connectMicros = 0, uploaded = 0;
        long requestBytes = 0;
        curl_easy_getinfo (easy, CURLINFO_CONNECT_TIME_T, &connectMicros);
        curl_easy_getinfo (easy, CURLINFO_REQUEST_SIZE, &requestBytes);
        curl_easy_getinfo (easy, CURLINFO_SIZE_UPLOAD_T, &uploaded);
        result.connected = connectMicros > 0 || requestBytes > 0 || uploaded > 0 || state.headersComplete;
        result.bodyBytesSent = static_cast<long long> (uploaded);
        if ((outcome == Outcome::noAnswer || outcome == Outcome::timedOut) && ! result.connected)
            outcome = Outcome::notConnected;

        result.outcome = outcome;
        if (outcome == Outcome::timedOut && state.headersComplete && request.scope == DeadlineScope::untilHeaders)
        {
            const auto lowSpeedMs = std::max (1000, ((request.timeoutMs + 999) / 1000) * 1000);
            result.bodyStalled = Clock::now() - state.lastBodyByteAt >= std::chrono::milliseconds (std::max (1000, lowSpeedMs / 2));
        }
        if (outcome != Outcome::complete && outcome != Outcome::cancelled)
            result.reason = errorText[0] != 0 ? juce::String (errorText) : juce::String (curl_easy_strerror (code));
        curl_easy_setopt (easy, CURLOPT_ERRORBUFFER, nullptr);

        if (outcome == Outcome::complete)
            state.reportProgress (true);
        result.received = static_cast<long long> (state.received);
        const bool keptPrefix = outcome == Outcome::tooLarge && request.keepBodyPrefix;
        if (outcome == Outcome::complete || keptPrefix)
        {
            // A body this process cannot hold whole is one too large for it.
            try
            {
                result.body = state.takeBody();
            }
            catch (const std::bad_alloc&)
            {
                state.blocks.clear();
                result.outcome = Outcome::tooLarge;
            }
        }
        state.blocks.clear();
        return std::move (result);
    };

    if (aborted.load())
        return finish (Outcome::cancelled, CURLE_ABORTED_BY_CALLBACK);

    if (curl_multi_add_handle (multi, easy) != CURLM_OK)
        return finish (Outcome::noAnswer, CURLE_FAILED_INIT);

    for (;;)
    {
        int running = 0;
        if (curl_multi_perform (multi, &running) != CURLM_OK)
            return finish (Outcome::noAnswer, CURLE_FAILED_INIT);

        if (running == 0)
            break;

        if (aborted.load())
            return finish (Outcome::cancelled, CURLE_ABORTED_BY_CALLBACK);

        auto waitMs = maxPollWaitMs;

        if (request.scope == DeadlineScope::wholeExchange || ! state.headersComplete)
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (request.deadline - Clock::now()).count();
            if (left <= 0)
            {
                std::snprintf (errorText, sizeof (errorText), "no whole answer within %d ms", request.timeoutMs);
                return finish (Outcome::timedOut, CURLE_OPERATION_TIMEDOUT);
            }
            waitMs = std::min<long> (waitMs, static_cast<long> (left));
        }

        curl_multi_poll (multi, nullptr, 0, static_cast<int> (waitMs), nullptr);
    }

    CURLcode code = CURLE_OK;
    int queued = 0;
    while (auto* message = curl_multi_info_read (multi, &queued))
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy)
            code = message->data.result;

    if (code == CURLE_OK || (state.skipBody && code == CURLE_WRITE_ERROR))
        return finish (Outcome::complete, code);
    if (state.tooLarge)
        return finish (Outcome::tooLarge, code);
    if (code == CURLE_OPERATION_TIMEDOUT)
        return finish (Outcome::timedOut, code);
    if (isCertificateFailure (code))
        return finish (Outcome::tlsFailure, code);
    if (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL)
        return finish (Outcome::refused, code);
    if (code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY)
        return finish (Outcome::notConnected, code);
    return finish (state.headersComplete ? Outcome::cutShort : Outcome::noAnswer, code);
}
} // namespace RezovErizo::Wizard

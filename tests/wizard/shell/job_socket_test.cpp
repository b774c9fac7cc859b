// A submitted measurement's job followed over the stand-in's job socket, as the page
// follows it: the wizard reaches the service only through the front that serves the
// socket, hands the page the socket's address and token, and downloads the calibration
// once the socket says the job is complete. A socket lost mid-job is picked up again by
// the status resync.

#include "job_service_fixture.h"

#include "support/sample_calibration.h"
#include "support/standin_job_sockets.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/socket.h>
#include <sys/time.h>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;
using Step = StandinJobSocketStep;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

/** What the page's side of one job socket met. */
struct SocketOutcome
{
    // Each entry is one text message parsed as JSON, in the order of arrival. Text that does not
    // parse leaves a void var here, so its fields read as empty strings.
    std::vector<juce::var> messages;
    int closeCode = 0;    // the service's close code; 0 when it did not close
    bool dropped = false; // the connection ended without a close
};

/** Opens a job socket as the page does (the auth message first) and reads up to
    `wanted` messages, then closes; the service's close or drop ends it sooner. */
SocketOutcome followJob (const juce::String& wsUrl, const juce::String& token, std::size_t wanted)
{
    SocketOutcome outcome;
    const auto rest = wsUrl.fromFirstOccurrenceOf ("ws://", false, false);
    const auto hostAndPort = rest.upToFirstOccurrenceOf ("/", false, false);
    const auto path = rest.fromFirstOccurrenceOf ("/", true, false);
    const auto port = hostAndPort.fromLastOccurrenceOf (":", false, false).getIntValue();

    asio::io_context io;
    websocket::stream<asio::ip::tcp::socket> ws (io);
    beast::error_code ec;
    // The connection goes to the loopback address whatever host the URL names; only the port is
    // taken from the URL. The host text is used further down, as the handshake's Host header.
    ws.next_layer().connect ({ asio::ip::make_address ("127.0.0.1"), static_cast<unsigned short> (port) }, ec);
    if (ec)
    {
        ADD_FAILURE() << "no connection to " << wsUrl << ": " << ec.message();
        return outcome;
    }
    // A generous deadline on every read: a socket that says nothing fails the case.
    const timeval deadline { 60, 0 };
    ::setsockopt (ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof (deadline));
    ws.handshake (hostAndPort.toStdString(), path.toStdString(), ec);
    if (ec)
    {
        ADD_FAILURE() << "no handshake with " << wsUrl << ": " << ec.message();
        return outcome;
    }
    // Selects text frames for what is written from here on, since the auth message is JSON text.
    ws.text (true);
    juce::DynamicObject::Ptr message = new juce::DynamicObject();
    message->setProperty ("type", "auth");
    message->setProperty ("token", token);
    ws.write (asio::buffer (juce::JSON::toString (juce::var (message.get()), true).toStdString()), ec);

    beast::flat_buffer buffer;
    // The error code of the auth write guards the loop too. The count is checked before each read,
    // so a close or drop that follows the last wanted message goes unnoticed: a caller that wants
    // to see how the socket ends must ask for more messages than it expects.
    while (! ec && outcome.messages.size() < wanted)
    {
        ws.read (buffer, ec);
        // Beast reports a received close frame as the error `closed` and keeps the peer's code in
        // reason(). Any other read error means that no close frame came, which is what a scripted
        // drop looks like.
        if (ec == websocket::error::closed)
            outcome.closeCode = ws.reason().code;
        else if (ec)
            outcome.dropped = true;
        else
            outcome.messages.push_back (juce::JSON::parse (juce::String (beast::buffers_to_string (buffer.data()))));
        // A read appends to the buffer, so without this the next message would be parsed together
        // with the one before it.
        buffer.consume (buffer.size());
    }
    // Reached without an error only when enough messages came, so this side starts the close.
    // After an error the stream is over already. What this close itself returns does not change
    // the outcome.
    if (! ec)
        ws.close (websocket::close_code::normal, ec);
    return outcome;
}

class JobSocketTest : public JobServiceTest
{
public:
    std::string serviceBaseUrl() override { return front.start() ? front.baseUrl() : std::string(); }

    void TearDown() override
    {
        wizard.reset();
        front.stop();
        JobServiceTest::TearDown();
    }

    // Counts the hand-overs recorded since the scripts were last cleared, not those of the whole
    // test.
    bool socketsHanded (std::size_t count)
    {
        return waitUntil ([&] { return sockets().size() >= count; }, 90000);
    }

    StandinJobSockets front { standin };
};

TEST_F (JobSocketTest, TheHandedOverSocketCarriesTheJobToItsCompletionAndTheDownload)
{
    front.setTokenCheck ([this] (const std::string& token) { return token == account.accessToken(); });
    // Each inner list is the script of one connection to the job. This job gets a single
    // connection that plays all three steps.
    front.script ("job-1", { { Step::queued (2, 40, 3), Step::processing (0.5), Step::completed ("job-1") } });
    const std::string recipe = sampleCalibrationBytes (-3, 0, "ABCDEF1234");
    auto download = StandinAnswer::bytes (200, recipe);
    // The id is padded with spaces here, and the saved file's name is expected to hold it trimmed,
    // in lower case and cut to eight characters: " ABCDEF1234 " gives "abcdef12".
    download.headers = { { "X-Velko-Calibration-Id", " ABCDEF1234 " } };
    standin.script ("GET", "/api/jobs/job-1/calibration", { download });
    bind();
    haveRecordings();

    wizard->call ("startUpload", { "Room", "Cal" });
    ASSERT_TRUE (socketsHanded (1));
    const auto handed = sockets()[0];
    EXPECT_EQ (handed["wsUrl"].toString(), juce::String (front.socketUrl ("job-1")));
    EXPECT_EQ (handed["jobId"].toString(), "job-1");

    // Three messages are scripted and three are wanted, so the helper closes the socket itself
    // after the completion.
    const auto outcome = followJob (handed["wsUrl"].toString(), handed["token"].toString(), 3);
    ASSERT_EQ (outcome.messages.size(), 3u);
    EXPECT_EQ (outcome.messages[0]["status"].toString(), "queued");
    EXPECT_EQ (static_cast<int> (outcome.messages[0]["position"]), 2);
    EXPECT_EQ (outcome.messages[1]["status"].toString(), "processing");
    EXPECT_DOUBLE_EQ (static_cast<double> (outcome.messages[1]["progress"]), 0.5);
    EXPECT_EQ (outcome.messages[2]["status"].toString(), "completed");
    EXPECT_EQ (outcome.messages[2]["job_id"].toString(), "job-1");
    const auto connections = front.connections();
    ASSERT_EQ (connections.size(), 1u);
    EXPECT_TRUE (connections[0].authenticated);
    EXPECT_EQ (connections[0].token, account.accessToken());

    // Reporting the completion is the page's part: the job id from the socket's last message goes
    // back to the wizard, and the download follows from this call.
    wizard->call ("jobCompleted", { outcome.messages[2]["job_id"] });
    // An error ends the wait as well, so a failed download shows its payload in the assertion
    // below instead of running into the timeout.
    ASSERT_TRUE (waitUntil ([this] {
        const auto updates = jobUpdates();
        return ! updates.empty()
               && (updates.back()["status"].toString() == "complete" || updates.back()["status"].toString() == "error");
    }, 90000));
    const auto last = jobUpdates().back();
    ASSERT_EQ (last["status"].toString(), "complete") << juce::JSON::toString (last, true);
    const juce::File saved (last["calibrationPath"].toString());
    EXPECT_TRUE (saved.getFileName().startsWith ("calibration_abcdef12_")) << saved.getFileName();
    juce::MemoryBlock bytes;
    ASSERT_TRUE (saved.loadFileAsData (bytes));
    EXPECT_EQ (std::string (static_cast<const char*> (bytes.getData()), bytes.getSize()), recipe);
    EXPECT_FALSE (wizard->realUploads->hasActiveMeasurement());

    // Every request went through the front; only the download named the client.
    EXPECT_GE (front.relayedCount(), 1u);
    // Comparing the whole list checks two things at once: the download names the client exactly
    // once, and no other request since bind() carries the header.
    std::vector<std::string> named;
    for (const auto& request : standin.requests())
        if (request.hasHeader ("X-Velko-Client"))
            named.push_back (request.method + " " + request.path + " " + request.header ("X-Velko-Client"));
    EXPECT_EQ (named, std::vector<std::string> { "GET /api/jobs/job-1/calibration wizard_mac_1.0.0341" });
}

TEST_F (JobSocketTest, ASocketLostMidJobIsResynchronisedAndHandedOverAgain)
{
    // The first connection reports 0.3 and drops, the second completes. The status answer says
    // 0.4, so the progress seen later shows that it came from the resync and not from the socket.
    front.script ("job-1", { { Step::processing (0.3), Step::drop() }, { Step::completed ("job-1") } });
    standin.script ("GET", "/api/jobs/job-1", { StandinAnswer::jobStatus ("processing", "0.4") });
    bind();
    haveRecordings();

    wizard->call ("startUpload", { "Room" });
    ASSERT_TRUE (socketsHanded (1));
    // Two messages are wanted although one comes: the second read is the one that meets the drop.
    // With one wanted, the helper would stop before it and `dropped` would stay false.
    const auto lost = followJob (sockets()[0]["wsUrl"].toString(), sockets()[0]["token"].toString(), 2);
    ASSERT_EQ (lost.messages.size(), 1u);
    EXPECT_EQ (lost.messages[0]["status"].toString(), "processing");
    EXPECT_TRUE (lost.dropped);

    // Forgets the first hand-over, so the counts below start at zero and sockets()[0] is the new
    // socket.
    wizard->clearScripts();
    const auto result = answerOf ("resyncJobStatus", {}, 90000);
    EXPECT_TRUE (static_cast<bool> (result["ok"]));
    EXPECT_EQ (result["reason"].toString(), "live");
    EXPECT_EQ (standin.requestCount ("GET", "/api/jobs/job-1"), 1u);
    const auto updates = jobUpdates();
    ASSERT_EQ (updates.size(), 1u);
    EXPECT_DOUBLE_EQ (static_cast<double> (updates[0]["progress"]), 0.4);
    ASSERT_TRUE (socketsHanded (1));

    const auto resumed = followJob (sockets()[0]["wsUrl"].toString(), sockets()[0]["token"].toString(), 1);
    ASSERT_EQ (resumed.messages.size(), 1u);
    EXPECT_EQ (resumed.messages[0]["status"].toString(), "completed");
    EXPECT_EQ (front.connectionCount ("job-1"), 2u);
}

TEST_F (JobSocketTest, TheSocketRefusesOtherTokensAndEndsAsScripted)
{
    front.setTokenCheck ([this] (const std::string& token) { return token == account.accessToken(); });
    // Only job-f has a script, and only for one connection. The refused token in the first case
    // must not use it up, or the last case would have nothing to play.
    front.script ("job-f", { { Step::ping(), Step::failed ("bad mic"), Step::close (1000) } });
    struct Case
    {
        const char* name;
        const char* job;
        bool rightToken;
        std::vector<const char*> statuses; // of the messages, "" for one without a status
        int closeCode;
    };
    const Case cases[] = {
        { "a token the service does not take", "job-f", false, {}, 4001 },
        { "a job the service does not know", "job-x", true, {}, 4404 },
        { "a failed job", "job-f", true, { "", "failed" }, 1000 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto token = c.rightToken ? juce::String (account.accessToken()) : juce::String ("stale-token");
        // Five is more than any case sends, so reading goes on until the service closes and the
        // close code is seen.
        const auto outcome = followJob (front.socketUrl (c.job), token, 5);
        std::vector<std::string> statuses;
        for (const auto& message : outcome.messages)
            statuses.push_back (message["status"].toString().toStdString());
        EXPECT_EQ (statuses, std::vector<std::string> (c.statuses.begin(), c.statuses.end()));
        EXPECT_EQ (outcome.closeCode, c.closeCode);
        EXPECT_FALSE (outcome.dropped);
        // The unknown job still counts as authenticated: its token was accepted before the socket
        // was closed with 4404.
        EXPECT_EQ (front.connections().back().authenticated, c.rightToken);
    }
    // The last connection is the failed job's. Its one recorded frame is the auth message, the
    // only thing the helper writes before the close.
    EXPECT_EQ (front.connections().back().frames.size(), 1u);
    // Nothing of the sockets reached the service's log.
    EXPECT_EQ (standin.requestCount(), 0u);
}
} // namespace

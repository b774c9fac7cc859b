#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace RezovErizo::Testing
{
/** The desktop host's end of the wizard channel for tests: a Unix-domain stream socket bound
    under path + ".tmp", given mode 0600 and renamed into place, that reads one request line per
    connection, logs it, and answers by script: the reply whole, in 512-byte pieces, or bytes
    without a line feed (an oversized reply), or no reply with the socket kept open (silent) or
    closed at once. Connections are served one after another on the stand-in's own thread;
    the script and the log are guarded by its mutex, so tests read them from any thread. */
class WizardChannelStandIn
{
public:
    enum class Delivery
    {
        whole,     // the reply bytes in one write
        pieces512, // the reply bytes in writes of 512 bytes, with a pause between them
        silent,    // no reply; the connection stays open until the client goes or the stand-in stops
        closed,    // no reply; the connection is closed at once
    };

    struct Reply
    {
        Delivery delivery = Delivery::whole;
        std::string bytes; // what is written (a reply line ends in "\n" unless a test wants it not to)
    };

    /** The reply for one request line (given without its line feed). */
    using Script = std::function<Reply (const std::string& requestLine)>;

    explicit WizardChannelStandIn (std::string socketPath, Script script = {});
    ~WizardChannelStandIn();

    /** Binds and listens (backlog as given); false with errno's text in error(). */
    bool start (int backlog = 8);
    void stop();
    /** Listens but never accepts: connections wait in the backlog. */
    void setAccepting (bool accepting);

    void setScript (Script script);
    std::vector<std::string> requestLines() const;
    int connections() const;
    const std::string& error() const { return failure; }
    const std::string& path() const { return socketPath; }

    /** The "id" member of a request line ("" when it has none). */
    static std::string idOf (const std::string& requestLine);
    /** A reply line {"v":1,"id":<the request's id>,...rest} with its line feed; rest starts with ",". */
    static std::string replyTo (const std::string& requestLine, const std::string& rest);

private:
    void run();
    void serve (int connection);

    std::string socketPath;
    std::string failure;
    int listener = -1;
    int wakeRead = -1, wakeWrite = -1;
    std::thread thread;
    mutable std::mutex mutex;
    Script script;
    bool accepting = true;
    std::vector<std::string> lines;
    int accepted = 0;
};
} // namespace RezovErizo::Testing

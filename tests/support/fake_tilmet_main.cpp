// The fake knob helper as a program of its own, for tests that need it in another
// process (a plug-in host started by the test reaches it through the runtime folder of
// the environment both inherit). One command per line on standard input:
//
//   probe ok|not-ok|silence   how probes are answered
//   register <id>             the instance id L_REGISTER is answered with (0: no answer)
//   hold on|off               hold back the replies to frames (off answers the held ones)
//   send <hex>                send these bytes as a frame to the newest connection
//   frames                    the count of frames received, then each in hex
//   open                      the count of open connections
//   replies                   the count of replies to our frames
//   close                     close every connection
//   quit
#include "support/fake_tilmet.h"
#include "support/peer_commands.h"

#include <iomanip>
#include <iostream>
#include <sstream>

using RezovErizo::Testing::FakeTilmet;

namespace
{
std::vector<uint8_t> fromHex (const std::string& text)
{
    std::vector<uint8_t> bytes;
    for (size_t at = 0; at + 1 < text.size(); at += 2)
        bytes.push_back (static_cast<uint8_t> (std::stoi (text.substr (at, 2), nullptr, 16)));
    return bytes;
}

std::string toHex (const std::vector<uint8_t>& bytes)
{
    std::ostringstream text;
    for (auto byte : bytes)
        text << std::hex << std::setw (2) << std::setfill ('0') << static_cast<int> (byte);
    return text.str();
}
} // namespace

int main()
{
    FakeTilmet tilmet;
    if (! tilmet.isListening())
    {
        std::cout << "error " << tilmet.error() << std::endl;
        return 1;
    }

    using namespace RezovErizo::Testing;
    const PeerCommands commands {
        { "probe", [&] (std::istream& in, std::ostream& out) {
              std::string how;
              in >> how;
              tilmet.setProbeAnswer (how == "silence" ? FakeTilmet::ProbeAnswer::silence
                                     : how == "not-ok" ? FakeTilmet::ProbeAnswer::notOk
                                                       : FakeTilmet::ProbeAnswer::ok);
              out << "ok";
          } },
        { "register", [&] (std::istream& in, std::ostream& out) {
              uint32_t id = 0;
              in >> id;
              tilmet.setRegisteredId (id);
              out << "ok";
          } },
        { "hold", [&] (std::istream& in, std::ostream& out) {
              std::string how;
              in >> how;
              tilmet.holdReplies (how == "on");
              out << "ok";
          } },
        { "send", [&] (std::istream& in, std::ostream& out) {
              std::string hex;
              in >> hex;
              out << (tilmet.sendFrame (fromHex (hex)) ? "sent" : "no connection");
          } },
        { "frames", [&] (std::istream&, std::ostream& out) {
              const auto frames = tilmet.frames();
              out << frames.size();
              for (auto& frame : frames)
                  out << ' ' << toHex (frame);
          } },
        { "open", [&] (std::istream&, std::ostream& out) { out << tilmet.openConnections(); } },
        { "replies", [&] (std::istream&, std::ostream& out) { out << tilmet.repliesReceived(); } },
        { "close", [&] (std::istream&, std::ostream& out) {
              tilmet.closeConnections();
              out << "closed";
          } },
    };
    runPeerCommands ("ready", commands);
    return 0;
}

// Serves the stand-in's job sockets on loopback, for page tests that follow a job over
// them:
//
//   standin_job_service [--token TOKEN] --job ID STEPS [--job ID STEPS ...]
//
// STEPS is one connection's script, steps separated by ","; a job given again gets the
// next connection's script (the last one repeats). Steps: queued:POSITION,
// processing:FRACTION, completed, failed:MESSAGE, ping, hold, drop, close:CODE. With
// --token only that token is taken, else any non-empty one.
//
// The first line on standard output is the service's base address ("http://..."), once
// it serves. A line "release" on standard input lets held sockets go on; at the end of
// standard input it stops and writes one line per socket connection:
// "JOB TOKEN authenticated|refused STEPS-DONE", then exits 0.

#include "support/standin_job_sockets.h"

#include <iostream>
#include <map>
#include <sstream>

namespace
{
using RezovErizo::Testing::StandinJobSockets;
using RezovErizo::Testing::StandinJobSocketStep;
using RezovErizo::Testing::StandinService;

int usage (const std::string& why)
{
    std::cerr << "standin_job_service: " << why
              << "\nusage: standin_job_service [--token TOKEN] --job ID STEPS [--job ID STEPS ...]\n";
    return 2;
}

bool parseStep (const std::string& text, StandinJobSocketStep& step)
{
    const auto colon = text.find (':');
    const auto name = text.substr (0, colon);
    const auto value = colon == std::string::npos ? std::string() : text.substr (colon + 1);
    try
    {
        if (name == "queued")
            step = StandinJobSocketStep::queued (std::stoi (value), 60, std::stoi (value));
        else if (name == "processing")
            step = StandinJobSocketStep::processing (std::stod (value));
        else if (name == "failed")
            step = StandinJobSocketStep::failed (value);
        else if (name == "ping")
            step = StandinJobSocketStep::ping();
        else if (name == "hold")
            step = StandinJobSocketStep::hold();
        else if (name == "drop")
            step = StandinJobSocketStep::drop();
        else if (name == "close")
            step = StandinJobSocketStep::close (std::stoi (value));
        else
            return false;
        return true;
    }
    catch (const std::exception&)
    {
        return false;
    }
}
} // namespace

int main (int argc, char** argv)
{
    std::map<std::string, std::vector<StandinJobSockets::Script>> jobs;
    std::string token;
    for (int i = 1; i < argc; ++i)
    {
        const std::string option = argv[i];
        if (option == "--token" && i + 1 < argc)
        {
            token = argv[++i];
        }
        else if (option == "--job" && i + 2 < argc)
        {
            const std::string job = argv[i + 1];
            StandinJobSockets::Script script;
            std::istringstream steps (argv[i + 2]);
            for (std::string text; std::getline (steps, text, ',');)
            {
                StandinJobSocketStep step;
                if (text == "completed")
                    step = StandinJobSocketStep::completed (job);
                else if (! parseStep (text, step))
                    return usage ("unknown step \"" + text + "\"");
                script.push_back (step);
            }
            jobs[job].push_back (std::move (script));
            i += 2;
        }
        else
        {
            return usage ("unknown option \"" + option + "\"");
        }
    }
    if (jobs.empty())
        return usage ("no job");

    StandinService service;
    StandinJobSockets front (service);
    if (! service.start() || ! front.start())
    {
        std::cerr << "standin_job_service: no loopback port to serve on\n";
        return 1;
    }
    for (auto& [job, scripts] : jobs)
        front.script (job, std::move (scripts));
    if (! token.empty())
        front.setTokenCheck ([token] (const std::string& given) { return given == token; });
    std::cout << front.baseUrl() << std::endl;

    for (std::string line; std::getline (std::cin, line);)
        if (line == "release")
            front.releaseJobSockets();

    front.stop();
    service.stop();
    for (const auto& connection : front.connections())
        std::cout << connection.jobId << " " << (connection.token.empty() ? "-" : connection.token) << " "
                  << (connection.authenticated ? "authenticated" : "refused") << " " << connection.stepsDone << "\n";
    return 0;
}

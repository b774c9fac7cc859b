#include "platform/launchctl/agent_file.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace RezovErizo::Platform
{
namespace
{
constexpr const char* kSuffix = ".desktop";

std::string trimmed (const std::string& text)
{
    const auto first = text.find_first_not_of (" \t\r");
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of (" \t\r");
    return text.substr (first, last - first + 1);
}

/** The key file's value escapes: \s, \n, \t, \r and \\. */
std::string unescapedValue (const std::string& value)
{
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i)
    {
        if (value[i] != '\\' || i + 1 == value.size())
        {
            out += value[i];
            continue;
        }
        switch (value[++i])
        {
            case 's': out += ' '; break;
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case '\\': out += '\\'; break;
            default:
                out += '\\';
                out += value[i];
                break;
        }
    }
    return out;
}

/** Field codes stand for files or URLs the desktop would pass; an agent gets none. */
std::string withoutFieldCodes (const std::string& word)
{
    std::string out;
    for (std::size_t i = 0; i < word.size(); ++i)
    {
        if (word[i] != '%' || i + 1 == word.size())
            out += word[i];
        else if (word[++i] == '%')
            out += '%';
    }
    return out;
}

bool readSmallRegularFile (const std::string& path, std::string& text, int& error)
{
    const int fd = ::open (path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
    {
        error = errno;
        return false;
    }
    struct stat info
    {};
    if (::fstat (fd, &info) != 0 || ! S_ISREG (info.st_mode) || info.st_size > AgentFile::kMaxFileBytes)
    {
        ::close (fd);
        error = EINVAL;
        return false;
    }
    char buffer[4096];
    for (;;)
    {
        const auto got = ::read (fd, buffer, sizeof (buffer));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
        {
            error = errno;
            ::close (fd);
            return false;
        }
        if (got == 0)
            break;
        text.append (buffer, static_cast<std::size_t> (got));
        if (text.size() > static_cast<std::size_t> (AgentFile::kMaxFileBytes))
        {
            ::close (fd);
            error = EINVAL;
            return false;
        }
    }
    ::close (fd);
    return true;
}
} // namespace

bool AgentFile::isValidLabel (const std::string& label)
{
    if (label.empty() || label.size() > 200 || label[0] == '.')
        return false;
    for (const char c : label)
    {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
        if (! allowed)
            return false;
    }
    return true;
}

std::vector<std::string> AgentFile::splitCommand (const std::string& value)
{
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    bool quoted = false;
    for (std::size_t i = 0; i < value.size(); ++i)
    {
        const char c = value[i];
        if (quoted)
        {
            if (c == '"')
                quoted = false;
            else if (c == '\\' && i + 1 < value.size() && std::strchr ("\"`$\\", value[i + 1]) != nullptr)
                word += value[++i];
            else
                word += c;
        }
        else if (c == ' ' || c == '\t' || c == '\n')
        {
            if (inWord)
                words.push_back (withoutFieldCodes (word));
            word.clear();
            inWord = false;
        }
        else
        {
            inWord = true;
            if (c == '"')
                quoted = true;
            else
                word += c;
        }
    }
    if (quoted)
        return {};
    if (inWord)
        words.push_back (withoutFieldCodes (word));

    // A word that was only a field code is gone altogether.
    std::vector<std::string> kept;
    for (auto& w : words)
        if (! w.empty())
            kept.push_back (std::move (w));
    return kept;
}

std::string AgentFile::execValue (const std::vector<std::string>& command)
{
    const auto plain = [] (const std::string& word) {
        if (word.empty())
            return false;
        for (const char c : word)
            if (! ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || std::strchr ("-_=.,/", c) != nullptr))
                return false;
        return true;
    };
    std::string line;
    for (std::size_t n = 0; n < command.size(); ++n)
    {
        const auto& word = command[n];
        if (n > 0)
            line += ' ';
        if (n > 0 && plain (word))
        {
            line += word;
            continue;
        }
        line += '"';
        for (const char c : word)
        {
            if (c == '"' || c == '`' || c == '$' || c == '\\')
                line += '\\';
            if (c == '%')
                line += '%';
            line += c;
        }
        line += '"';
    }
    // The key file's own escape comes on top of the Exec rules: every backslash doubled.
    std::string escaped;
    for (const char c : line)
    {
        if (c == '\\')
            escaped += '\\';
        escaped += c;
    }
    return escaped;
}

std::string AgentFile::entryText (const std::string& name, const std::vector<std::string>& command)
{
    return "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + execValue (command) + "\n";
}

bool AgentFile::read (const std::string& path, AgentFile& agent, int& error)
{
    const auto slash = path.find_last_of ('/');
    const auto name = slash == std::string::npos ? path : path.substr (slash + 1);
    const auto suffixLength = std::strlen (kSuffix);
    if (name.size() <= suffixLength || name.compare (name.size() - suffixLength, suffixLength, kSuffix) != 0)
    {
        error = EINVAL;
        return false;
    }
    agent = {};
    agent.label = name.substr (0, name.size() - suffixLength);
    if (! isValidLabel (agent.label))
    {
        error = EINVAL;
        return false;
    }

    std::string text;
    if (! readSmallRegularFile (path, text, error))
        return false;

    bool inEntry = false;
    bool sawEntry = false;
    std::size_t start = 0;
    while (start <= text.size())
    {
        auto end = text.find ('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const auto line = trimmed (text.substr (start, end - start));
        start = end + 1;

        if (line.empty() || line[0] == '#')
            continue;
        if (line[0] == '[')
        {
            inEntry = line == "[Desktop Entry]";
            sawEntry = sawEntry || inEntry;
            continue;
        }
        const auto equals = line.find ('=');
        if (! inEntry || equals == std::string::npos)
            continue;
        const auto key = trimmed (line.substr (0, equals));
        const auto value = trimmed (line.substr (equals + 1));
        if (key == "Exec")
            agent.command = splitCommand (unescapedValue (value));
        else if (key == "Hidden")
            agent.hidden = value == "true";
    }

    if (! sawEntry || agent.command.empty())
    {
        error = EINVAL;
        return false;
    }
    return true;
}
} // namespace RezovErizo::Platform

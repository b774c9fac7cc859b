/*
 * Answers DNS-SD browses and record queries from tables that the test edits. Starting one creates
 * an operation in the shared state with the answers already known queued on it; later edits queue
 * more, and each push raises the operation's eventfd. The thread that waits on this descriptor
 * calls processResult, which takes the queue under the lock and runs the handlers after releasing
 * it. Fronts and operation handles share ownership of the state, so they may outlive the object
 * the test holds.
 */
#include "support/simulated_dns_service_discovery.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <set>

namespace RezovErizo::Testing
{
namespace DnsSd = Platform::DnsSd;

namespace
{
// Makes names comparable the DNS way: ASCII letters lose their case and one final dot is dropped,
// so "Desk.Local." and "desk.local" both become "desk.local". Other bytes, such as those of UTF-8
// text, stay as they are.
std::string nameKey (std::string name)
{
    if (! name.empty() && name.back() == '.')
        name.pop_back();
    for (auto& c : name)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char> (c - 'A' + 'a');
    return name;
}

// Owns copies of its name and data, so an answer still waiting is not affected when the test
// changes or removes the record.
struct PendingAnswer
{
    uint32_t flags = 0;
    uint32_t interfaceIndex = 0;
    int32_t error = 0;
    // Set for error answers, which carry no instance or record name.
    bool noNames = false;
    std::string name; // instance name, or the record's full name
    uint16_t recordType = 0;
    std::vector<uint8_t> data;
};

// Shared by the state's map and the caller's handle. The lock guards pending; the other fields are
// set before the operation enters the map and then stay the same.
struct Operation
{
    bool browse = true;
    std::string key; // queries: the followed name's key
    uint16_t recordType = 0;
    int fd = -1;
    std::vector<PendingAnswer> pending;
    Platform::DnsServiceDiscovery::BrowseHandler browseHandler;
    Platform::DnsServiceDiscovery::RecordHandler recordHandler;
};

// Browse answers carry this type and domain whatever the caller asked for.
constexpr const char* browsedType = "_doridazir._oru.";
constexpr const char* browsedDomain = "local.";
} // namespace

// The lock guards all the other members. push and tellQueries do not take it themselves: the
// caller must hold it.
struct SimulatedDnsServiceDiscovery::State
{
    mutable std::mutex lock;
    std::map<uint64_t, std::shared_ptr<Operation>> operations;
    uint64_t nextId = 1;
    bool running = true;
    bool refused = false;
    std::set<std::pair<std::string, uint32_t>> instances;
    // Keeps the name as the test spelled it, while the map's key holds the normalised form.
    struct Record
    {
        std::string name;
        std::vector<uint8_t> data;
    };
    std::map<std::pair<std::string, uint16_t>, Record> records;
    std::vector<int64_t> attempts;
    std::function<int64_t()> clock;

    void push (Operation& operation, PendingAnswer answer)
    {
        operation.pending.push_back (std::move (answer));
        // An eventfd takes 8-byte integers and adds them up: two pushes make 2, and a single read
        // brings it back to 0. The descriptor thus stays readable while answers wait.
        const uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write (operation.fd, &one, sizeof (one));
    }

    void tellQueries (const std::string& name, uint16_t type, uint32_t flags, const std::vector<uint8_t>& data)
    {
        // A query matches by normalised name and exact type; the answer carries the name as the
        // test passed it.
        for (auto& [id, operation] : operations)
            if (! operation->browse && operation->key == nameKey (name) && operation->recordType == type)
            {
                PendingAnswer answer;
                answer.flags = flags;
                answer.interfaceIndex = 2;
                answer.name = name;
                answer.recordType = type;
                answer.data = data;
                push (*operation, std::move (answer));
            }
    }
};

namespace
{
// The caller's handle to a running operation; destroying it is what ends the operation.
class SimulatedOperation final : public Platform::DnsSdOperation
{
public:
    SimulatedOperation (std::shared_ptr<SimulatedDnsServiceDiscovery::State> s, uint64_t i, std::shared_ptr<Operation> o)
        : state (std::move (s)), id (i), operation (std::move (o))
    {
    }

    ~SimulatedOperation() override
    {
        std::lock_guard<std::mutex> held (state->lock);
        // Leaves the map before the descriptor is closed, all under the lock, so no push can write
        // to a closed number that the system may have given out again.
        state->operations.erase (id);
        ::close (operation->fd);
    }

    int descriptor() const override { return operation->fd; }

    int32_t processResult() override
    {
        std::vector<PendingAnswer> answers;
        {
            std::lock_guard<std::mutex> held (state->lock);
            // Taking the queue and clearing the counter under one lock loses no wake-up: a push
            // comes either before, and is taken now, or after, and raises the descriptor again.
            // The descriptor does not block, so a call with nothing waiting returns at once.
            answers.swap (operation->pending);
            uint64_t count = 0;
            [[maybe_unused]] const auto got = ::read (operation->fd, &count, sizeof (count));
        }
        // The lock is free here, so a handler may start or end other operations. It must not
        // destroy this handle, which the loop still uses.
        for (const auto& a : answers)
        {
            if (operation->browse)
            {
                Platform::DnsSdBrowseAnswer answer;
                answer.flags = a.flags;
                answer.interfaceIndex = a.interfaceIndex;
                answer.error = a.error;
                if (! a.noNames)
                {
                    // The pointers lead into the local answers and are valid only during the
                    // handler's call; a handler that needs the text later must copy it.
                    answer.name = a.name.c_str();
                    answer.type = browsedType;
                    answer.domain = browsedDomain;
                }
                operation->browseHandler (answer);
            }
            else
            {
                Platform::DnsSdRecordAnswer answer;
                answer.flags = a.flags;
                answer.interfaceIndex = a.interfaceIndex;
                answer.error = a.error;
                answer.fullName = a.noNames ? nullptr : a.name.c_str();
                answer.recordType = a.recordType;
                answer.data = a.data.data();
                answer.length = a.data.size();
                operation->recordHandler (answer);
            }
        }
        // Errors such as a stopped daemon reach the handler in the answer's error field, not
        // through this result.
        return DnsSd::errNoError;
    }

private:
    std::shared_ptr<SimulatedDnsServiceDiscovery::State> state;
    uint64_t id;
    std::shared_ptr<Operation> operation;
};

class Front final : public Platform::DnsServiceDiscovery
{
public:
    explicit Front (std::shared_ptr<SimulatedDnsServiceDiscovery::State> s) : state (std::move (s)) {}

    int32_t browse (const char*, const char*, BrowseHandler handler, std::unique_ptr<Platform::DnsSdOperation>& out) override
    {
        // Comes before the lock: if out still holds an earlier operation, its destructor takes the
        // same lock and would deadlock below.
        out.reset();
        std::lock_guard<std::mutex> held (state->lock);
        // Noted before the checks, so failed attempts count too. The clock runs under the lock and
        // must not call back into the simulation.
        state->attempts.push_back (state->clock ? state->clock() : 0);
        // The stopped daemon is checked before the policy: with both set, the caller gets
        // errUnknown.
        if (! state->running)
            return DnsSd::errUnknown;
        if (state->refused)
            return DnsSd::errPolicyDenied;
        auto operation = std::make_shared<Operation>();
        operation->browse = true;
        operation->browseHandler = std::move (handler);
        operation->fd = ::eventfd (0, EFD_NONBLOCK | EFD_CLOEXEC);
        // The known instances are queued and the operation registered under one lock, so an
        // instance added at the same time is told once, neither missed nor doubled.
        for (const auto& [name, interfaceIndex] : state->instances)
        {
            PendingAnswer answer;
            answer.flags = DnsSd::flagAdd;
            answer.interfaceIndex = interfaceIndex;
            answer.name = name;
            state->push (*operation, std::move (answer));
        }
        const uint64_t id = state->nextId++;
        state->operations[id] = operation;
        out = std::make_unique<SimulatedOperation> (state, id, operation);
        return DnsSd::errNoError;
    }

    int32_t queryRecord (const char* fullName, uint16_t recordType, RecordHandler handler,
                         std::unique_ptr<Platform::DnsSdOperation>& out) override
    {
        // Reset ahead of the lock for the same reason as in browse.
        out.reset();
        std::lock_guard<std::mutex> held (state->lock);
        // The policy refusal is not looked at here: it applies to browses, and queries go on
        // working.
        if (! state->running)
            return DnsSd::errUnknown;
        auto operation = std::make_shared<Operation>();
        operation->browse = false;
        operation->key = nameKey (fullName);
        operation->recordType = recordType;
        operation->recordHandler = std::move (handler);
        operation->fd = ::eventfd (0, EFD_NONBLOCK | EFD_CLOEXEC);
        const auto record = state->records.find ({ operation->key, recordType });
        // Without a record the query still starts, and stays silent until setRecord supplies one;
        // no negative answer is sent.
        if (record != state->records.end())
        {
            PendingAnswer answer;
            answer.flags = DnsSd::flagAdd;
            answer.interfaceIndex = 2;
            answer.name = record->second.name;
            answer.recordType = recordType;
            answer.data = record->second.data;
            state->push (*operation, std::move (answer));
        }
        const uint64_t id = state->nextId++;
        state->operations[id] = operation;
        out = std::make_unique<SimulatedOperation> (state, id, operation);
        return DnsSd::errNoError;
    }

private:
    std::shared_ptr<SimulatedDnsServiceDiscovery::State> state;
};
} // namespace

SimulatedDnsServiceDiscovery::SimulatedDnsServiceDiscovery() : state (std::make_shared<State>()) {}
SimulatedDnsServiceDiscovery::~SimulatedDnsServiceDiscovery() = default;

std::unique_ptr<Platform::DnsServiceDiscovery> SimulatedDnsServiceDiscovery::makeDiscovery()
{
    // Fronts made by repeated calls share one state and see the same instances and records.
    return std::make_unique<Front> (state);
}

void SimulatedDnsServiceDiscovery::setClock (std::function<int64_t()> clock)
{
    std::lock_guard<std::mutex> held (state->lock);
    state->clock = std::move (clock);
}

void SimulatedDnsServiceDiscovery::addInstance (const std::string& name, uint32_t interfaceIndex)
{
    std::lock_guard<std::mutex> held (state->lock);
    // The pair is the identity: one name on interfaces 2 and 3 makes two entries and two answers.
    // Adding a pair again changes nothing in the set, but running browses are told again.
    state->instances.insert ({ name, interfaceIndex });
    for (auto& [id, operation] : state->operations)
        if (operation->browse)
        {
            PendingAnswer answer;
            answer.flags = DnsSd::flagAdd;
            answer.interfaceIndex = interfaceIndex;
            answer.name = name;
            state->push (*operation, std::move (answer));
        }
}

void SimulatedDnsServiceDiscovery::removeInstance (const std::string& name, uint32_t interfaceIndex)
{
    std::lock_guard<std::mutex> held (state->lock);
    state->instances.erase ({ name, interfaceIndex });
    for (auto& [id, operation] : state->operations)
        if (operation->browse)
        {
            // The flags stay 0, and the missing Add flag is what marks a removal. Browses are told
            // even if the instance was never added.
            PendingAnswer answer;
            answer.interfaceIndex = interfaceIndex;
            answer.name = name;
            state->push (*operation, std::move (answer));
        }
}

void SimulatedDnsServiceDiscovery::setRecord (const std::string& name, uint16_t type, const std::vector<uint8_t>& data)
{
    std::lock_guard<std::mutex> held (state->lock);
    state->records[{ nameKey (name), type }] = { name, data };
    // A replacement arrives as another Add answer with the new data, without a removal of the old
    // record before it.
    state->tellQueries (name, type, DnsSd::flagAdd, data);
}

void SimulatedDnsServiceDiscovery::removeRecord (const std::string& name, uint16_t type)
{
    std::lock_guard<std::mutex> held (state->lock);
    const auto found = state->records.find ({ nameKey (name), type });
    if (found == state->records.end())
        return;
    // Copied before the erase, because the removal answer still carries the old data.
    const auto data = found->second.data;
    state->records.erase (found);
    state->tellQueries (name, type, 0, data);
}

void SimulatedDnsServiceDiscovery::stopDaemon()
{
    std::lock_guard<std::mutex> held (state->lock);
    state->running = false;
    // Browses and queries both get the error but stay registered until their handles are
    // destroyed. Instances and records are kept, so a browse after startDaemon finds them again.
    for (auto& [id, operation] : state->operations)
    {
        PendingAnswer answer;
        answer.error = DnsSd::errServiceNotRunning;
        answer.noNames = true;
        state->push (*operation, std::move (answer));
    }
}

void SimulatedDnsServiceDiscovery::startDaemon()
{
    std::lock_guard<std::mutex> held (state->lock);
    // Lets new operations start and tells the earlier ones nothing. A policy refusal stays in
    // force.
    state->running = true;
}

void SimulatedDnsServiceDiscovery::refuseByPolicy()
{
    std::lock_guard<std::mutex> held (state->lock);
    // Nothing in this class takes the refusal back, so a test that needs browses again uses a new
    // simulation.
    state->refused = true;
    for (auto& [id, operation] : state->operations)
        if (operation->browse)
        {
            PendingAnswer answer;
            answer.error = DnsSd::errPolicyDenied;
            answer.noNames = true;
            state->push (*operation, std::move (answer));
        }
}

std::vector<int64_t> SimulatedDnsServiceDiscovery::browseAttempts() const
{
    std::lock_guard<std::mutex> held (state->lock);
    return state->attempts;
}

size_t SimulatedDnsServiceDiscovery::runningOperations() const
{
    std::lock_guard<std::mutex> held (state->lock);
    // Counts handles not yet destroyed, including operations that were already told of an error.
    return state->operations.size();
}

std::vector<uint8_t> SimulatedDnsServiceDiscovery::srvData (uint16_t port, const std::string& target)
{
    // The port goes high byte first: 5353 is 0x14E9 and gives 0x14, 0xE9.
    std::vector<uint8_t> data { 0, 0, 0, 0, static_cast<uint8_t> (port >> 8), static_cast<uint8_t> (port & 0xFF) };
    size_t start = 0;
    // Writes the target as DNS labels, each after its length: "desk.local." gives 4 desk 5 local
    // and then the closing 0. Without the final dot the last label ends at the end of the text and
    // the bytes are the same. DNS limits a label to 63 bytes, which the caller must keep to.
    while (start < target.size())
    {
        auto dot = target.find ('.', start);
        if (dot == std::string::npos)
            dot = target.size();
        data.push_back (static_cast<uint8_t> (dot - start));
        data.insert (data.end(), target.begin() + static_cast<long> (start), target.begin() + static_cast<long> (dot));
        start = dot + 1;
    }
    data.push_back (0);
    return data;
}

std::vector<uint8_t> SimulatedDnsServiceDiscovery::txtData (const std::vector<std::string>& strings)
{
    std::vector<uint8_t> data;
    for (const auto& text : strings)
    {
        // The length is one byte, so a string may have at most 255 bytes. "a=1" followed by an
        // empty string gives 3, a, =, 1, 0; an empty list gives no bytes at all.
        data.push_back (static_cast<uint8_t> (text.size()));
        data.insert (data.end(), text.begin(), text.end());
    }
    return data;
}

std::vector<uint8_t> SimulatedDnsServiceDiscovery::addressData (uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    // The first octet comes first, the network order in which an A record holds an IPv4 address.
    return { a, b, c, d };
}
} // namespace RezovErizo::Testing

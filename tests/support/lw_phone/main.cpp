// lw-phone: the kit's phone side as a command-line program, for end-to-end tests that need a
// paired phone outside their own process.
//
//   lw-phone pair --url <invite URL> --state <file> [--name <device name>] [--relay <ws URL>]
//       pairs with the invite's proof, calls hello, stores the device identity and the
//       computer's key in the state file, prints the hello reply's JSON
//   lw-phone ask --host <h> --port <p> --host-key <base64url> --state <file> [--name <n>] [--relay <ws URL>]
//       asks the user at the computer: prints the six-digit code on standard error, waits for
//       the answer, stores the state and prints the hello reply's JSON
//   lw-phone call --state <file> --json '<Call JSON>' [--relay <ws URL>]
//       connects as the paired device and prints the reply's JSON (an error reply too)
//   lw-phone subscribe --state <file> --topics machine,runs --seconds <n> [--relay <ws URL>]
//       prints the JSON of each event received for n seconds, one per line
//   lw-phone forward --state <file> --port <port on the computer> --port-file <file> [--relay <ws URL>]
//       like `ssh -L`: listens on 127.0.0.1 (a free port, written to the port file once it
//       listens) and carries each connection made to it through its own port forward to that
//       port on the computer, until stopped. The local side's end of sending reaches the
//       computer's server as an end of sending; the forward's end closes the local connection.
//       What the computer sends is written to the local connection as it comes, so a local
//       reader that stops makes this phone stop reading its link.
//
// --relay connects through a WebSocket URL instead of the computer's address. Exit status 0 on
// success; otherwise 1 with one sentence on standard error.

#include "kit/link/identity.h"
#include "kit/link/pairing_invite.h"
#include "kit/link/peer.h"
#include "kit/wire/json_coding.h"
#include "kit/wire/message.h"
#include "platform/dispatch.h"
#include "tests/support/phone_state.h"

#include <arpa/inet.h>
#include <boost/asio/io_context.hpp>
#include <charconv>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstdio>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace lw {
namespace {

using namespace std::chrono_literals;
using test::loadPhoneState;
using test::PhoneState;
using test::savePhoneState;

constexpr auto connectTimeout = 10s;
constexpr auto callTimeout = 30s;
constexpr std::string_view platformName = "lw-phone";

// A failure with the one sentence to show.
struct Failure : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

using Options = std::map<std::string, std::string>;

Options parseOptions(int argc, char** argv)
{
    Options options;
    for (int i = 2; i < argc; ++i) {
        const std::string key = argv[i];
        if (key.rfind("--", 0) != 0 || i + 1 >= argc) {
            throw Failure("Unexpected argument \"" + key +
                          "\"; see the usage at the top of lw-phone's source.");
        }
        options[key.substr(2)] = argv[++i];
    }
    return options;
}

const std::string& required(const Options& options, const std::string& key)
{
    const auto it = options.find(key);
    if (it == options.end() || it->second.empty()) {
        throw Failure("The option --" + key + " is required.");
    }
    return it->second;
}

std::optional<std::string> optional(const Options& options, const std::string& key)
{
    const auto it = options.find(key);
    return it == options.end() ? std::nullopt : std::optional(it->second);
}

unsigned numberOf(std::string_view text, unsigned largest, std::string_view what)
{
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || value == 0 || value > largest) {
        throw Failure("\"" + std::string(text) + "\" is not " + std::string(what) + ".");
    }
    return value;
}

std::uint16_t portOf(std::string_view text)
{
    return static_cast<std::uint16_t>(numberOf(text, 65535, "a port number"));
}

// "<address>:<port>", with an IPv6 address in brackets.
std::pair<std::string, std::uint16_t> splitAddress(const std::string& address)
{
    const auto colon = address.rfind(':');
    if (colon == std::string::npos) {
        throw Failure("The invite's address \"" + address + "\" has no port.");
    }
    std::string host = address.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    return {host, portOf(std::string_view(address).substr(colon + 1))};
}

// The sentence for a failed connection: the kit's own sentences as they are, socket errors
// with where they happened.
std::string sentenceOf(const Peer::ConnectResult& result, const std::string& where)
{
    const auto& category = result.error.category();
    if (category == peerCategory() || handshakeFailureOf(result.error)) {
        return result.errorText;
    }
    return "Couldn't reach the Mac at " + where + ": " + result.error.message() + ".";
}

struct Connected
{
    Peer::ConnectResult result;
    std::string host;
    std::uint16_t port = 0;
};

// Connects to each place in turn until one answers; a refusal by the computer stops at once.
Connected connect(const Identity& device, const std::string& name, const Peer::Target& target,
                  const std::vector<std::string>& addresses, const std::optional<std::string>& relay,
                  Peer::PhoneAskHandler onAsk)
{
    auto executor = ioContext().get_executor();
    if (relay) {
        auto result = Peer::connectAndWait(Link::connect(executor, std::string_view(*relay)), device, target,
                                           name, std::string(platformName), connectTimeout, onAsk);
        if (!result) {
            throw Failure(sentenceOf(result, *relay));
        }
        return {std::move(result), {}, 0};
    }
    if (addresses.empty()) {
        throw Failure("There is no address to reach the Mac at.");
    }
    std::string lastFailure;
    for (const auto& address : addresses) {
        const auto [host, port] = splitAddress(address);
        auto result = Peer::connectAndWait(Link::connect(executor, host, port), device, target, name,
                                           std::string(platformName), connectTimeout, onAsk);
        if (result) {
            return {std::move(result), host, port};
        }
        lastFailure = sentenceOf(result, address);
        if (result.error.category() == peerCategory() || handshakeFailureOf(result.error)) {
            // The computer was reached and answered: another address would not change that.
            if (result.error != make_error_code(PeerError::timedOut) &&
                result.error != make_error_code(PeerError::networkConnectionLost)) {
                break;
            }
        }
    }
    throw Failure(lastFailure);
}

// Closes the peer and waits until its link has let go, so the process ends with nothing in
// flight.
void finish(const std::shared_ptr<Peer>& peer)
{
    auto ended = std::make_shared<std::promise<void>>();
    Peer::Handlers handlers;
    handlers.onClose = [ended](std::error_code) { ended->set_value(); };
    peer->install(std::move(handlers));
    peer->close();
    (void)ended->get_future().wait_for(5s);
}

void printLine(const std::string& text)
{
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::cout << text << '\n' << std::flush;
}

PhoneState stateAfterPairing(const Identity& device, const std::string& name, const Data& hostKey,
                             const Connected& connected, const std::optional<std::string>& relay)
{
    PhoneState state;
    const auto raw = device.rawRepresentation();
    state.device.assign(raw.bytes().begin(), raw.bytes().end());
    state.name = name;
    state.hostKey = hostKey;
    state.hostId = fingerprint(hostKey);
    if (!connected.host.empty()) {
        state.host = connected.host;
        state.port = connected.port;
    }
    state.relay = relay;
    return state;
}

Identity identityOf(const std::optional<PhoneState>& state)
{
    return state ? Identity::fromRawRepresentation(state->device) : Identity::generate();
}

int pair(const Options& options)
{
    const auto invite = PairingInvite::fromUrl(required(options, "url"));
    if (!invite) {
        throw Failure("That is not a pairing invite.");
    }
    const std::string stateFile = required(options, "state");
    const auto previous = loadPhoneState(stateFile);
    const auto device = identityOf(previous);
    const std::string name = optional(options, "name").value_or(previous ? previous->name : "lw-phone");
    const auto relay = optional(options, "relay");
    auto connected = connect(device, name, {invite->hostKey, invite->token}, invite->addresses, relay, {});
    savePhoneState(stateFile, stateAfterPairing(device, name, invite->hostKey, connected, relay));
    printLine(encodeReply(ReplyCase::Hello{connected.result.host}));
    finish(connected.result.peer);
    return 0;
}

int ask(const Options& options)
{
    const auto hostKey = base64urlDecode(required(options, "host-key"));
    if (!hostKey || hostKey->size() != 32) {
        throw Failure("The host key is not 32 bytes of base64url.");
    }
    const std::string stateFile = required(options, "state");
    const auto previous = loadPhoneState(stateFile);
    const auto device = identityOf(previous);
    const std::string name = optional(options, "name").value_or(previous ? previous->name : "lw-phone");
    const auto relay = optional(options, "relay");
    std::vector<std::string> addresses;
    if (!relay) {
        addresses.push_back(required(options, "host") + ":" +
                            std::to_string(portOf(required(options, "port"))));
    }
    auto connected = connect(device, name, {*hostKey, std::nullopt}, addresses, relay,
                             [](std::string code) { std::cerr << code << std::endl; });
    savePhoneState(stateFile, stateAfterPairing(device, name, *hostKey, connected, relay));
    printLine(encodeReply(ReplyCase::Hello{connected.result.host}));
    finish(connected.result.peer);
    return 0;
}

// Connects as the paired device the state file describes.
Connected reconnect(const Options& options)
{
    const auto state = loadPhoneState(required(options, "state"));
    if (!state) {
        throw Failure("There is no state file yet; pair first.");
    }
    const auto relay = optional(options, "relay") ? optional(options, "relay") : state->relay;
    std::vector<std::string> addresses;
    if (state->host && state->port) {
        addresses.push_back(*state->host + ":" + std::to_string(*state->port));
    }
    return connect(Identity::fromRawRepresentation(state->device), state->name,
                   {state->hostKey, std::nullopt}, addresses, relay, {});
}

int call(const Options& options)
{
    Call request;
    try {
        request = decodeCall(required(options, "json"));
    } catch (const json::DecodingError& error) {
        throw Failure("The call is not valid: " + std::string(error.what()));
    }
    auto connected = reconnect(options);
    Reply reply;
    try {
        reply = connected.result.peer->callAndWait(std::move(request), callTimeout);
    } catch (const std::system_error& error) {
        finish(connected.result.peer);
        throw Failure(error.code().message());
    }
    printLine(encodeReply(reply));
    finish(connected.result.peer);
    return 0;
}

int subscribe(const Options& options)
{
    std::vector<Topic> topics;
    std::string_view list = required(options, "topics");
    while (!list.empty()) {
        const auto comma = list.find(',');
        const auto item = list.substr(0, comma);
        if (item == "machine") {
            topics.push_back(Topic::machine);
        } else if (item == "runs") {
            topics.push_back(Topic::runs);
        } else {
            throw Failure("\"" + std::string(item) + "\" is not a topic (machine, runs).");
        }
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    }
    const auto seconds = numberOf(required(options, "seconds"), 86400, "a number of seconds");
    auto connected = reconnect(options);
    auto ended = std::make_shared<std::promise<void>>();
    Peer::Handlers handlers;
    handlers.onEvent = [](Event event) { printLine(encodeEvent(event)); };
    handlers.onClose = [ended](std::error_code) { ended->set_value(); };
    const auto& peer = connected.result.peer;
    peer->install(std::move(handlers));
    peer->subscribe(topics);
    auto future = ended->get_future();
    if (future.wait_for(std::chrono::seconds{seconds}) == std::future_status::ready) {
        throw Failure("The connection to the Mac was lost.");
    }
    peer->close();
    (void)future.wait_for(5s);
    return 0;
}

// The local connections of `forward`, by channel, with what is left of each.
class LocalConnections
{
public:
    // Bytes that came before the answer with the channel are written first.
    void add(std::uint32_t channel, int fd)
    {
        Data early;
        {
            std::lock_guard lock(m_lock);
            m_fds[channel] = Open{fd, 2};
            early = std::move(m_early[channel]);
            m_early.erase(channel);
        }
        write(channel, early);
    }

    // The computer's bytes for the channel, written whole (a slow local reader holds up the link).
    void write(std::uint32_t channel, const Data& bytes)
    {
        int fd = -1;
        {
            std::lock_guard lock(m_lock);
            const auto found = m_fds.find(channel);
            if (found == m_fds.end()) {
                // A server that speaks first can be quicker than the answer to forwardOpen.
                if (!m_finished.contains(channel)) {
                    auto& early = m_early[channel];
                    early.insert(early.end(), bytes.begin(), bytes.end());
                }
                return;
            }
            fd = found->second.fd;
        }
        std::size_t done = 0;
        while (fd >= 0 && done < bytes.size()) {
            const ssize_t count = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count <= 0) {
                return;
            }
            done += static_cast<std::size_t>(count);
        }
    }

    // The forward ended: the local side hears the end.
    void ended(std::uint32_t channel)
    {
        const int fd = find(channel);
        if (fd >= 0) {
            ::shutdown(fd, SHUT_WR);
            release(channel);
        }
    }

    // One of the two users of the channel's socket is done with it; the last one closes it.
    void release(std::uint32_t channel)
    {
        std::lock_guard lock(m_lock);
        const auto found = m_fds.find(channel);
        if (found != m_fds.end() && --found->second.users == 0) {
            ::close(found->second.fd);
            m_fds.erase(found);
            m_finished.insert(channel);
        }
    }

private:
    struct Open
    {
        int fd = -1;
        int users = 0;
    };

    int find(std::uint32_t channel)
    {
        std::lock_guard lock(m_lock);
        const auto found = m_fds.find(channel);
        return found == m_fds.end() ? -1 : found->second.fd;
    }

    std::mutex m_lock;
    std::map<std::uint32_t, Open> m_fds;
    std::map<std::uint32_t, Data> m_early;
    std::set<std::uint32_t> m_finished;
};

// Waits until no more than `level` bytes of the channel wait on the link: the phone holds to
// the same bound as the computer, so a fast local sender cannot fill the link's queue.
void waitDrained(Peer& peer, std::uint32_t channel, std::size_t level)
{
    auto drained = std::make_shared<std::promise<void>>();
    peer.whenStreamDrained(channel, level, [drained] { drained->set_value(); });
    auto future = drained->get_future();
    while (future.wait_for(1s) != std::future_status::ready) {
        if (peer.isClosed()) {
            return;
        }
    }
}

// Reads one local connection and sends it on the channel until the local side ends.
void carryLocal(const std::shared_ptr<Peer>& peer, std::uint32_t channel, int fd,
                const std::shared_ptr<LocalConnections>& connections)
{
    constexpr std::size_t pauseAbove = 4 * 1024 * 1024;
    constexpr std::size_t resumeAt = 1024 * 1024;
    std::vector<std::uint8_t> buffer(256 * 1024);
    for (;;) {
        const ssize_t count = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count == 0) {
            peer->sendStream(channel, {}); // the end of sending, passed on
            break;
        }
        if (count < 0) {
            peer->call(CallCase::ForwardClose{channel}, callTimeout, [](std::error_code, Reply) {});
            break;
        }
        if (peer->sendStream(channel, Data(buffer.begin(), buffer.begin() + count)) > pauseAbove) {
            waitDrained(*peer, channel, resumeAt);
        }
    }
    connections->release(channel);
}

int forward(const Options& options)
{
    const auto port = portOf(required(options, "port"));
    const std::string portFile = required(options, "port-file");
    auto connected = reconnect(options);
    const auto peer = connected.result.peer;
    auto connections = std::make_shared<LocalConnections>();
    auto ended = std::make_shared<std::promise<void>>();
    Peer::Handlers handlers;
    handlers.onStream = [connections](std::uint32_t channel, Data bytes) { connections->write(channel, bytes); };
    handlers.onEvent = [connections](Event event) {
        if (const auto* closed = std::get_if<EventCase::ChannelClosed>(&event)) {
            connections->ended(closed->_0);
        }
    };
    handlers.onClose = [ended](std::error_code) { ended->set_value(); };
    peer->install(std::move(handlers));

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 16) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        throw Failure("Couldn't listen on 127.0.0.1: " + std::string(std::strerror(errno)));
    }
    {
        const std::string temporary = portFile + ".part";
        std::ofstream(temporary) << ntohs(address.sin_port) << '\n';
        std::filesystem::rename(temporary, portFile);
    }
    std::thread([peer, ended] {
        (void)ended->get_future().wait();
        std::cerr << "The connection to the Mac was lost." << std::endl;
        std::_Exit(1);
    }).detach();
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw Failure("Couldn't accept a local connection: " + std::string(std::strerror(errno)));
        }
        Reply reply;
        try {
            reply = peer->callAndWait(CallCase::ForwardOpen{port}, callTimeout);
        } catch (const std::system_error& error) {
            ::close(fd);
            throw Failure(error.code().message());
        }
        const auto* channel = std::get_if<ReplyCase::Channel>(&reply);
        if (channel == nullptr) {
            std::cerr << encodeReply(reply) << std::endl;
            ::close(fd);
            continue;
        }
        connections->add(channel->_0, fd);
        std::thread(carryLocal, peer, channel->_0, fd, connections).detach();
    }
}

int run(int argc, char** argv)
{
    if (argc < 2) {
        throw Failure("Say what to do: pair, ask, call, subscribe or forward.");
    }
    const std::string command = argv[1];
    const auto options = parseOptions(argc, argv);
    if (command == "pair") {
        return pair(options);
    }
    if (command == "ask") {
        return ask(options);
    }
    if (command == "call") {
        return call(options);
    }
    if (command == "subscribe") {
        return subscribe(options);
    }
    if (command == "forward") {
        return forward(options);
    }
    throw Failure("\"" + command + "\" is not a command: pair, ask, call, subscribe or forward.");
}

} // namespace
} // namespace lw

int main(int argc, char** argv)
{
    try {
        return lw::run(argc, argv);
    } catch (const std::exception& error) {
        std::string sentence = error.what();
        if (!sentence.empty() && sentence.back() != '.') {
            sentence += '.';
        }
        std::cerr << sentence << std::endl;
        return 1;
    }
}
